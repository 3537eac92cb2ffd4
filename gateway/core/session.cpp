#include "session.h"

#include "win32/time.h"
#include "win32/trace.h"

CGatewaySession::CGatewaySession(const CLSID &server, DWORD updateRateMs)
    : client_(server, updateRateMs),
      engine_(space_, [this](CWriteRequest w) { Push(std::move(w)); }) {}

CGatewaySession::~CGatewaySession() { Disconnect(); }

HRESULT CGatewaySession::Connect(const std::vector<std::string> &newItems,
                                 std::vector<std::string> *refused) {
  const HRESULT hr = client_.ConnectServer();
  if (FAILED(hr)) return hr;
  space_.CreateTables();
  for (const auto &m : space_.Mappings()) {
    DWORD access = 0;
    auto r = client_.AddItem(m->itemId, &access);
    m->SetItem(r);
    if (!r) {
      if (refused) refused->push_back(m->itemId);
      continue;
    }
    m->access = access;
    if (!space_.Enter(m.get()) && refused) refused->push_back(m->itemId);
  }
  MapNewItems(newItems, refused);
  return S_OK;
}

void CGatewaySession::MapNewItems(const std::vector<std::string> &newItems,
                                  std::vector<std::string> *refused) {
  for (const auto &id : newItems) {
    DWORD access = 0;
    auto r = client_.AddItem(id, &access);
    if (!r || !space_.MapNewItem(r, access)) {
      if (refused) refused->push_back(id);
      QTRACE(kTraceOpc, "gateway: %s not mapped", id.c_str());
    }
  }
}

void CGatewaySession::Disconnect() {
  space_.DestroyTables();
  for (const auto &m : space_.Mappings()) m->SetItem(nullptr);
  client_.Disconnect();
  std::lock_guard<std::mutex> lk(mu_);
  writes_.clear();
}

void CGatewaySession::Push(CWriteRequest w) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    writes_.push_back(std::move(w));
    cv_.notify_all();
  }
  if (notify_) notify_();
}

bool CGatewaySession::WaitForWrite(DWORD ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return ClockWaitFor(lk, cv_, ms, [&] { return !writes_.empty(); });
}

std::vector<CGatewaySession::WriteFailure> CGatewaySession::DrainWrites(size_t *taken) {
  std::deque<CWriteRequest> work;
  {
    std::lock_guard<std::mutex> lk(mu_);
    work.swap(writes_);
  }
  if (taken) *taken = work.size();
  std::vector<WriteFailure> failed;
  for (auto &w : work) {
    const HRESULT hr = client_.WriteItemValue(*w.item, w.value.get());
    if (FAILED(hr)) failed.push_back({w.item->ItemId(), hr});
  }
  return failed;
}
