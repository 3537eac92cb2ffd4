/*
 * Runs the live side of an OPC group: a thread compares the items with their tags at the update
 * rate and sends the changes to the client's sinks. Each cycle goes from RefreshGroup, which drops
 * removed items, reads devices in single-thread mode and flags changes, to FireDataChange, which
 * collects and clears the flags and calls the sinks outside the item lock. The tag value lock is
 * always taken inside the item lock here. The thread shares ownership of the core, so the core can
 * outlive its COM shell, and a separate reaper joins the threads handed to it.
 */
#include "opc/server/group_core.h"

#include <cmath>
#include <cstring>
#include <deque>

#include "com/objbase.h"
#include "opc/server/da1_stream.h"
#include "tagdb/document/document.h"
#include "win32/time.h"
#include "win32/trace.h"

// ---- items and topics

COPCItem::COPCItem(ORS485Tag *t, ODevice *d) : tag(t), device(d) {
  VariantInit(&cached);
  GetSystemTimeAsFileTime(&timestamp);
  tag->AddRef();
}

COPCItem::~COPCItem() {
  VariantClear(&cached);
  tag->Release();
}

// The topic holds the device reference; COPCItem keeps only a plain device pointer.
OTopic::OTopic(ODevice *d) : device(d) {
  if (device) device->AddRef();
}

OTopic::~OTopic() {
  if (device) device->Release();
}

// ---- the data-callback connection point

HRESULT DataCallbackPoint::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
  *ppv = static_cast<IConnectionPoint *>(this);
  AddRef();
  return S_OK;
}

HRESULT DataCallbackPoint::Advise(IUnknown *sink, DWORD *cookie) {
  HRESULT hr = inner_.Advise(sink, cookie);
  if (SUCCEEDED(hr)) {
    {
      // Flagging every active item makes the next cycle send the new sink the full set of values,
      // not just later changes. Wake then cuts the current pause short.
      CLockGuard lock(core_->itemLock);
      core_->MarkActiveChangedLocked();
    }
    core_->Wake();
  }
  return hr;
}

// ---- the reaper

namespace {
// Joins finished threads on a worker of its own, so whoever hands one over never waits for it. The
// destructor lets the worker empty the queue first, because Run returns only when nothing is
// queued.
class ThreadReaper {
 public:
  ~ThreadReaper() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  void Hand(std::thread t) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(t));
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    // A thread being joined has already left the queue, so busy_ must be zero too before all
    // teardowns are done.
    cv_.wait(l, [&] { return queue_.empty() && busy_ == 0; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to join
      std::thread t = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      // The join may take long; without the unlock, Hand would block its caller for that time.
      l.unlock();
      t.join();
      l.lock();
      --busy_;
      cv_.notify_all();
    }
  }
  std::mutex mu_;  // rank: a leaf
  std::condition_variable cv_;
  std::deque<std::thread> queue_;  // [mu_]
  int busy_ = 0;                   // [mu_]
  bool stop_ = false;              // [mu_]
  std::thread worker_;             // [mu_]
};

ThreadReaper &Reaper() {
  static ThreadReaper r;
  return r;
}

// Equal for the change test: same type and same value; floating-point values bit for bit (so
// NaN equals itself), strings with case, arrays element by element.
bool SameValue(const VARIANT &a, const VARIANT &b) {
  if (a.vt != b.vt) return false;
  if (a.vt & VT_ARRAY) {
    SAFEARRAY *x = a.parray, *y = b.parray;
    if (!x || !y) return x == y;
    if (SafeArrayGetDim(x) != 1 || SafeArrayGetDim(y) != 1) return false;
    // These defaults describe an empty array, for which the loop below does not run.
    LONG lx = 0, ux = -1, ly = 0, uy = -1;
    SafeArrayGetLBound(x, 1, &lx);
    SafeArrayGetUBound(x, 1, &ux);
    SafeArrayGetLBound(y, 1, &ly);
    SafeArrayGetUBound(y, 1, &uy);
    if (lx != ly || ux != uy) return false;
    VARTYPE elem = VARTYPE(a.vt & VT_TYPEMASK);
    for (LONG i = lx; i <= ux; ++i) {
      VARIANT ex, ey;
      VariantInit(&ex);
      VariantInit(&ey);
      bool same = true;
      if (elem == VT_VARIANT) {
        SafeArrayGetElement(x, &i, &ex);
        SafeArrayGetElement(y, &i, &ey);
      } else {
        // The element is written straight into the variant's union, whose members share one
        // address. With the type set first, SameValue can compare it and VariantClear can free a
        // string copy.
        ex.vt = ey.vt = elem;
        if (FAILED(SafeArrayGetElement(x, &i, &ex.llVal)) ||
            FAILED(SafeArrayGetElement(y, &i, &ey.llVal)))
          same = false;
      }
      same = same && SameValue(ex, ey);
      VariantClear(&ex);
      VariantClear(&ey);
      if (!same) return false;
    }
    return true;
  }
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_R8:
    case VT_DATE:
      return std::memcmp(&a.dblVal, &b.dblVal, sizeof(double)) == 0;
    case VT_R4:
      return std::memcmp(&a.fltVal, &b.fltVal, sizeof(float)) == 0;
    case VT_BSTR:
      return com::BstrView(a.bstrVal) == com::BstrView(b.bstrVal);
    default:
      return VarCmp(&a, &b, 0x0400, 0) == VARCMP_EQ;
  }
}
}  // namespace

void WaitForGroupTeardowns() { Reaper().WaitIdle(); }
void ReapThread(std::thread t) { Reaper().Hand(std::move(t)); }

// ---- the core

GroupCore::GroupCore(CDoc *d, std::shared_ptr<ServerLink> l) : doc(d), link(std::move(l)) {}

GroupCore::~GroupCore() {
  {
    CLockGuard lock(itemLock);
    queue.clear();
    pending.clear();
    items.Entries().clear();
    topics.clear();
  }
  // Tied to this core's own attach, not to the present m_clientUpdate, so the document sees one
  // deletion for each creation it was told of.
  if (attachedPolling_ && doc) doc->OnOpcGroupDeleted();
}

void GroupCore::AttachPolling() {
  if (doc && doc->m_clientUpdate == 0) {
    doc->OnOpcGroupCreated();
    attachedPolling_ = true;
  }
}

// The thread's shared_ptr keeps the core alive until UpdateThreadProc returns, even if the group
// object has gone.
std::thread GroupCore::StartThread(std::shared_ptr<GroupCore> self) {
  return std::thread(&GroupCore::UpdateThreadProc, std::move(self));
}

void GroupCore::Wake() {
  {
    std::lock_guard<std::mutex> g(wakeMu_);
    // Set under the mutex, so a wake that comes before Pause is remembered and makes that Pause
    // return at once.
    wake_ = true;
  }
  wakeCv_.notify_all();
}

void GroupCore::Stop() {
  {
    std::lock_guard<std::mutex> g(wakeMu_);
    stop_ = true;
  }
  wakeCv_.notify_all();
}

bool GroupCore::Stopping() {
  std::lock_guard<std::mutex> g(wakeMu_);
  return stop_;
}

// Waits up to ms, or until Wake or Stop. False means the thread must end; a wake is used up by the
// pause it ends.
bool GroupCore::Pause(DWORD ms) {
  std::unique_lock<std::mutex> l(wakeMu_);
  ClockWaitFor(l, wakeCv_, ms, [&] { return stop_ || wake_; });
  wake_ = false;
  return !stop_;
}

void GroupCore::AttachShell(DataCallbackPoint *point) {
  std::lock_guard<std::mutex> g(shellMu_);
  point_ = point;
}

void GroupCore::DetachShell() {
  // FireDataChange uses point_ only under this mutex, so once this returns the update thread can
  // no longer reach the shell's connection point.
  std::lock_guard<std::mutex> g(shellMu_);
  point_ = nullptr;
}

void GroupCore::AddToScanListLocked(COPCItem &item) {
  for (auto &t : topics)
    if (t->device == item.device) {
      CDoc::InsertIntoScanList(item.tag, t->scanList);
      return;
    }
  topics.push_back(std::make_unique<OTopic>(item.device));
  CDoc::InsertIntoScanList(item.tag, topics.back()->scanList);
}

void GroupCore::RemoveFromScanListLocked(COPCItem &item) {
  // The caller already holds the item lock; RefreshGroup and CompareLocked nest the two locks in
  // the same order, which prevents a deadlock.
  CLockGuard values(g_tagValueLock);
  for (auto &t : topics)
    if (t->device == item.device) {
      for (auto it = t->scanList.begin(); it != t->scanList.end(); ++it)
        if (*it == item.tag) {
          t->scanList.erase(it);
          return;
        }
    }
}

void GroupCore::MarkActiveChangedLocked() {
  for (auto &kv : items.Entries())
    if (kv.second->active) kv.second->changed = true;
}

void GroupCore::CompareLocked(COPCItem &item) {
  ORS485Tag *tag = item.tag;
  CLockGuard values(g_tagValueLock);
  const VARIANT &now = tag->m_value;
  if (!SameValue(item.cached, now)) {
    double d = tag->m_pAnalog ? tag->m_pAnalog->m_deadband : 0;
    bool take = true;
    if (d != 0 && tag->m_scaling && tag->m_pAnalog && item.cached.vt == now.vt &&
        (now.vt == VT_R8 || now.vt == VT_R4)) {
      // The deadband is a percentage of the engineering range: 2 with a range of 0 to 50 gives a
      // band of 1.0. From a cached 10.0, 11.0 is not taken but 11.2 is. The cache keeps the last
      // value taken, so a slow drift through 10.6 to 11.2 is still reported.
      double band = d * (tag->m_pAnalog->m_engHigh - tag->m_pAnalog->m_engLow) * 0.01;
      double diff = now.vt == VT_R8 ? std::fabs(item.cached.dblVal - now.dblVal)
                                    : std::fabs(double(item.cached.fltVal - now.fltVal));
      take = diff > band;
    }
    if (take && SUCCEEDED(VariantCopy(&item.cached, &now))) item.changed = true;
  }
  // Quality has no deadband: any difference flags the item, even when the value change was held
  // back.
  if (tag->m_quality != item.quality) {
    item.quality = tag->m_quality;
    item.changed = true;
  }
  if (item.changed) item.timestamp = tag->m_timestamp;
  item.compared = true;
}

BOOL GroupCore::RefreshGroup() {
  std::vector<std::shared_ptr<COPCItem>> drained;
  std::vector<std::pair<ODevice *, OTagList>> reads;
  {
    CLockGuard lock(itemLock);
    while (!pending.empty()) {
      std::shared_ptr<COPCItem> item = std::move(pending.front());
      pending.pop_front();
      if (item->active) RemoveFromScanListLocked(*item);
      drained.push_back(std::move(item));  // deleted after the lock is let go
    }
    // The lock's block ends before drained is destroyed, so on this early return too the removed
    // items are freed outside the lock.
    if (items.Count() == 0) return FALSE;
    if (doc && doc->m_clientUpdate == 1) {
      // Single-thread mode: read copies of the scan lists, with no lock held.
      CLockGuard values(g_tagValueLock);
      for (auto &t : topics)
        if (!t->scanList.empty()) reads.emplace_back(t->device, t->scanList);
    }
  }
  drained.clear();
  for (auto &r : reads)
    if (r.first) r.first->ReadTags(r.second, 0);
  BOOL changed = FALSE;
  // Taken afresh after the device reads, so the loop sees items added or removed meanwhile.
  CLockGuard lock(itemLock);
  for (auto &kv : items.Entries()) {
    CompareLocked(*kv.second);
    if (kv.second->changed) changed = TRUE;
  }
  return changed;
}

bool GroupCore::FireDataChange() {
  bool streams = false;
  std::vector<ItemState> states;
  {
    // The changed flags are collected and cleared in one hold: a change flagged after it (by
    // the next comparison, or by a new sink's Advise) is delivered by the next cycle.
    CLockGuard lock(itemLock);
    streams = adviseSinks[kSlotData] || adviseSinks[kSlotDataTime];
    for (auto &kv : items.Entries()) {
      COPCItem &it = *kv.second;
      if (it.changed && it.active && it.compared) states.push_back(StateOfLocked(it, false));
      // An item not yet compared keeps its flag, so it is sent only once it holds a real
      // comparison result. Flags are cleared even with no sink; Advise sets them again.
      if (it.compared) it.changed = false;
    }
  }
  // The sinks are taken after the flags: a sink advised before they were collected is among
  // them, and one advised later has marked the items changed again.
  std::vector<com::ComPtr<IOPCDataCallback>> sinks;
  {
    std::lock_guard<std::mutex> g(shellMu_);
    if (point_ && callbacksEnabled) sinks = point_->Sinks();
  }
  if (states.empty() || (sinks.empty() && !streams)) return false;
  const DWORD count = DWORD(states.size());
  const OPCHANDLE group = clientGroup;
  if (!sinks.empty()) {
    std::vector<OPCHANDLE> handles(count);
    std::vector<VARIANT> values(count);
    std::vector<WORD> qualities(count);
    std::vector<FILETIME> times(count);
    std::vector<HRESULT> errors(count);
    HRESULT masterQuality = S_OK, masterError = S_OK;
    for (DWORD i = 0; i < count; ++i) {
      handles[i] = states[i].client;
      values[i] = states[i].value;  // borrowed; the states clear them
      qualities[i] = states[i].quality;
      times[i] = states[i].timestamp;
      errors[i] = states[i].error;
      if (qualities[i] != 0xC0) masterQuality = S_FALSE;
      if (errors[i] != S_OK) masterError = S_FALSE;
    }
    for (auto &sink : sinks) {
      // An exception leaving the thread function would end the whole process.
      try {
        HRESULT hr =
            sink->OnDataChange(0, group, masterQuality, masterError, count, handles.data(),
                               values.data(), qualities.data(), times.data(), errors.data());
        if (FAILED(hr)) QTRACE(kTraceOpc, "OnDataChange: the sink answered 0x%08X", unsigned(hr));
      } catch (...) {
        QTRACE(kTraceOpc, "OnDataChange: the sink threw; the other sinks are still called");
      }
    }
  }
  if (streams) {
    for (Slot slot : {kSlotData, kSlotDataTime}) {
      std::vector<uint8_t> bytes;
      {
        CLockGuard lock(itemLock);
        // Checked again for each slot, since a sink may have gone since the flags were collected.
        if (!adviseSinks[slot]) continue;
      }
      std::vector<da1::StreamItem> out(count);
      for (DWORD i = 0; i < count; ++i)
        out[i] = {states[i].client, states[i].quality, states[i].timestamp, &states[i].value};
      SendStream(slot, da1::DataStream(slot == kSlotDataTime, group, 0, out));
    }
  }
  return true;
}

void GroupCore::UpdateThreadProc(std::shared_ptr<GroupCore> core) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    QTRACE(kTraceOpc, "group update thread: cannot join the multithreaded apartment");
    return;
  }
  while (!core->Stopping()) {
    const DWORD start = GetTickCount();
    if (core->active) {
      BOOL changed;
      {
        CLockGuard lock(core->refreshLock);
        changed = core->RefreshGroup();
      }
      // Catches flags set after RefreshGroup let go of the item lock, such as those from a new
      // sink's Advise.
      if (!changed) {
        CLockGuard lock(core->itemLock);
        for (auto &kv : core->items.Entries())
          if (kv.second->changed) changed = TRUE;
      }
      if (changed && core->FireDataChange()) {
        com::ComPtr<COPCServerBase> server;
        {
          // The server pointer is tested and referenced in one hold, so it cannot go in between.
          // The ComPtr takes over that reference, and the server is called after the lock is
          // released.
          CLockGuard lock(g_serverListLock);
          if (core->link && core->link->server && core->link->server->TryAddRefLocked())
            server = com::ComPtr<COPCServerBase>(core->link->server, false);
        }
        if (server) server->TouchLastUpdateTime();
      }
    }
    const DWORD now = GetTickCount();
    // With a rate of 1000 and 300 ms spent, the pause is 700 ms. When the tick count wraps past
    // zero, elapsed counts as 0 and a full period is waited. An overlong cycle skips the pause,
    // and the loop condition still notices a stop.
    const DWORD elapsed = now < start ? 0 : now - start;
    const DWORD rate = core->updateRate;
    if (elapsed < rate && !core->Pause(rate - elapsed)) break;
  }
  CoUninitialize();
}
