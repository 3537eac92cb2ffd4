// A fixture for tests that talk to the fake OPC server in its own process: a private registry
// naming the test server program as the class's local server, a private runtime directory
// (so every test starts its own server) and the multithreaded apartment.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/utf.h"
#include "opc/opcda.h"
#include "peers/opc/fake_opc.h"
#include "support/test_env.h"
#include "win32/registry.h"

namespace rpctest {

inline std::string ClassKey() {
  return "CLSID\\" + com::GuidToString(fakeopc::CLSID_FakeOpcServer) + "\\LocalServer32";
}

class RpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ASSERT_TRUE(reg::WriteString(HKEY_CLASSES_ROOT, ClassKey(), "", COM_TEST_SERVER));
    com::SetActivationTimeout(20000);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  com::ComPtr<IOPCServer> NewServer() {
    com::ComPtr<IOPCServer> s;
    HRESULT hr =
        CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, 0x17, IID_IOPCServer, s.put_void());
    EXPECT_EQ(hr, S_OK);
    return s;
  }

  // The server's status: {module lock count, live task blocks, pid}.
  struct Status {
    HRESULT hr;
    DWORD locks = 0, blocks = 0;
    int pid = 0;
  };
  static Status StatusOf(IOPCServer *s) {
    Status out{};
    OPCSERVERSTATUS *st = nullptr;
    out.hr = s->GetStatus(&st);
    if (SUCCEEDED(out.hr) && st) {
      out.locks = st->dwGroupCount;
      out.blocks = st->dwBandWidth;
      std::string v = com::Utf16ToUtf8(st->szVendorInfo ? st->szVendorInfo : u"");
      if (v.rfind("pid=", 0) == 0) out.pid = std::atoi(v.c_str() + 4);
      CoTaskMemFree(st->szVendorInfo);
      CoTaskMemFree(st);
    }
    return out;
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
};

// Waits (up to limit) until pred holds; returns whether it did.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A data callback that records what arrives and on which thread.
class DataSink : public com::Object<DataSink, IOPCDataCallback> {
 public:
  struct Value {
    OPCHANDLE h;
    VARTYPE vt;
    double num;
    std::u16string text;
    WORD quality;
  };
  HRESULT OnDataChange(DWORD tid, OPCHANDLE group, HRESULT, HRESULT, DWORD count, OPCHANDLE *h,
                       VARIANT *v, WORD *q, FILETIME *, HRESULT *) override {
    Record(changes, tid, group, count, h, v, q);
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD tid, OPCHANDLE group, HRESULT, HRESULT, DWORD count, OPCHANDLE *h,
                         VARIANT *v, WORD *q, FILETIME *, HRESULT *) override {
    Record(reads, tid, group, count, h, v, q);
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD tid, OPCHANDLE, HRESULT, DWORD count, OPCHANDLE *,
                          HRESULT *errs) override {
    std::lock_guard<std::mutex> g(mu);
    threads.push_back(std::this_thread::get_id());
    writeTids.push_back(tid);
    for (DWORD i = 0; i < count; ++i) writeErrors.push_back(errs[i]);
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD tid, OPCHANDLE) override {
    std::lock_guard<std::mutex> g(mu);
    threads.push_back(std::this_thread::get_id());
    cancels.push_back(tid);
    return S_OK;
  }
  std::mutex mu;
  std::vector<Value> changes, reads;
  std::vector<DWORD> tids, writeTids, cancels;
  std::vector<HRESULT> writeErrors;
  std::vector<OPCHANDLE> groups;
  std::vector<std::thread::id> threads;

 private:
  void Record(std::vector<Value> &to, DWORD tid, OPCHANDLE group, DWORD count, OPCHANDLE *h,
              VARIANT *v, WORD *q) {
    std::lock_guard<std::mutex> g(mu);
    threads.push_back(std::this_thread::get_id());
    tids.push_back(tid);
    groups.push_back(group);
    for (DWORD i = 0; i < count; ++i) {
      Value x{h[i], v[i].vt, 0, {}, q[i]};
      if (v[i].vt == VT_I4) x.num = v[i].lVal;
      if (v[i].vt == VT_R8) x.num = v[i].dblVal;
      if (v[i].vt == VT_BSTR) x.text = std::u16string(com::BstrView(v[i].bstrVal));
      to.push_back(x);
    }
  }
};

// A group with the four items added (client handles 1 to 4).
struct GroupWithItems {
  com::ComPtr<IOPCGroupStateMgt> group;
  OPCHANDLE hGroup = 0;
  OPCHANDLE items[4] = {};
};

inline GroupWithItems MakeGroup(IOPCServer *server, const char16_t *name = u"Qorv") {
  GroupWithItems g;
  DWORD revised = 0;
  HRESULT hr =
      server->AddGroup(name, TRUE, 300, 1324, nullptr, nullptr, 0, &g.hGroup, &revised,
                       IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(g.group.put()));
  EXPECT_EQ(hr, S_OK);
  if (FAILED(hr)) return g;
  com::ComPtr<IOPCItemMgt> mgt;
  EXPECT_EQ(g.group.As(&mgt), S_OK);
  const char16_t *ids[] = {u"Dev.Int", u"Dev.Real", u"Dev.Text", u"Dev.Arr"};
  OPCITEMDEF defs[4] = {};
  std::u16string path;
  for (int i = 0; i < 4; ++i) {
    defs[i].szAccessPath = path.data();
    defs[i].szItemID = const_cast<WCHAR *>(ids[i]);
    defs[i].bActive = TRUE;
    defs[i].hClient = OPCHANDLE(i + 1);
  }
  OPCITEMRESULT *res = nullptr;
  HRESULT *errs = nullptr;
  EXPECT_EQ(mgt->AddItems(4, defs, &res, &errs), S_OK);
  if (res && errs) {
    for (int i = 0; i < 4; ++i) {
      g.items[i] = res[i].hServer;
      CoTaskMemFree(res[i].pBlob);
    }
  }
  CoTaskMemFree(res);
  CoTaskMemFree(errs);
  return g;
}

}  // namespace rpctest
