// A fixture for tests that talk to the fake OPC server in its own process: a private registry
// naming the test server program as the class's local server, a private runtime directory
// (so every test starts its own server) and the multithreaded apartment.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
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

// The socket a class is offered on in this process's runtime directory.
inline std::string SocketOf(REFCLSID clsid) {
  return com::RuntimeDirectory() + "/" + com::GuidToString(clsid) + ".sock";
}

// A connection that speaks frames by hand: a minimal or hostile peer of a class's server.
// Frames: u32 payload length, u8 kind (1 call, 2 one-way, 3 reply, 4 fault, 5 release), u8 0,
// u16 0, u64 call id, then the payload. Waits are bounded by a real-time hang guard.
class RawClient {
 public:
  // Connects at once unless told to wait for Connect (the socket is made now either way).
  explicit RawClient(const std::string &socketPath, bool connectNow = true) : path_(socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectNow && !Connect()) {
      close(fd_);
      fd_ = -1;
    }
  }
  bool Connect() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  static std::vector<uint8_t> Frame(uint8_t kind, uint64_t id, const std::vector<uint8_t> &payload,
                                    uint32_t announced = ~0u) {
    std::vector<uint8_t> f(16, 0);
    uint32_t len = announced != ~0u ? announced : uint32_t(payload.size());
    std::memcpy(f.data(), &len, 4);
    f[4] = kind;
    std::memcpy(f.data() + 8, &id, 8);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  }
  // The payload of a call: object id, interface id, method, arguments.
  static std::vector<uint8_t> Call(uint64_t oid, const IID &iid, uint32_t method,
                                   const std::vector<uint8_t> &args = {}) {
    std::vector<uint8_t> p(28);
    std::memcpy(p.data(), &oid, 8);
    PutGuid(p.data() + 8, iid);
    std::memcpy(p.data() + 24, &method, 4);
    p.insert(p.end(), args.begin(), args.end());
    return p;
  }
  // The activator's GetClassObject(clsid, iid) (object 0, method 0).
  static std::vector<uint8_t> GetClassObject(REFCLSID clsid, const IID &iid) {
    std::vector<uint8_t> args(32);
    PutGuid(args.data(), clsid);
    PutGuid(args.data() + 16, iid);
    return Call(0, IID_IUnknown, 0, args);
  }
  static std::vector<uint8_t> GuidBytes(const GUID &g) {
    std::vector<uint8_t> b(16);
    PutGuid(b.data(), g);
    return b;
  }

  bool SendBytes(const std::vector<uint8_t> &b) {
    return fd_ >= 0 && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }
  bool Send(uint8_t kind, uint64_t id, const std::vector<uint8_t> &payload) {
    return SendBytes(Frame(kind, id, payload));
  }
  // Reads one frame; false when the peer closed or nothing came within the guard.
  bool Read(uint8_t *kind, uint64_t *id, std::vector<uint8_t> *payload,
            std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    uint8_t h[16];
    if (!ReadAll(h, 16, guard)) return false;
    uint32_t len;
    std::memcpy(&len, h, 4);
    *kind = h[4];
    std::memcpy(id, h + 8, 8);
    payload->resize(len);
    return ReadAll(payload->data(), len, guard);
  }
  // One call and its answer: the HRESULT of a fault, or of a reply's first four bytes (the
  // reply's payload to *reply). E_ABORT when no answer came.
  HRESULT Roundtrip(uint64_t id, const std::vector<uint8_t> &call,
                    std::vector<uint8_t> *reply = nullptr, uint8_t *kindOut = nullptr) {
    if (!Send(1, id, call)) return E_ABORT;
    uint8_t kind = 0;
    uint64_t got = 0;
    std::vector<uint8_t> p;
    if (!Read(&kind, &got, &p) || got != id || p.size() < 4) return E_ABORT;
    if (kindOut) *kindOut = kind;
    HRESULT hr;
    std::memcpy(&hr, p.data(), 4);
    if (reply) *reply = std::move(p);
    return hr;
  }
  // Activates clsid as iid; the object id given (0 on failure).
  uint64_t Activate(REFCLSID clsid, const IID &iid, uint64_t callId = 1) {
    std::vector<uint8_t> r;
    if (Roundtrip(callId, GetClassObject(clsid, iid), &r) != S_OK || r.size() != 4 + 1 + 8 + 16)
      return 0;
    uint64_t oid;
    std::memcpy(&oid, r.data() + 5, 8);
    return oid;
  }
  // True once the server closed the connection (what it still sends is read and dropped).
  bool WaitClosed(std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + guard;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }

 private:
  static void PutGuid(uint8_t *p, const GUID &g) {
    std::memcpy(p, &g.Data1, 4);
    std::memcpy(p + 4, &g.Data2, 2);
    std::memcpy(p + 6, &g.Data3, 2);
    std::memcpy(p + 8, g.Data4, 8);
  }
  bool ReadAll(uint8_t *p, size_t n, std::chrono::milliseconds guard) {
    auto end = std::chrono::steady_clock::now() + guard;
    while (n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, int(left.count())) <= 0) continue;
      ssize_t r = recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  std::string path_;
  int fd_ = -1;
};

// A line of /proc/<pid>/status as a number ("VmRSS" in kB, "Threads"); -1 when missing.
inline long ProcStatus(int pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace rpctest
