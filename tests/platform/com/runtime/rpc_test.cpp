// The object RPC across processes: activation, identity, callbacks, disconnection, peers that
// die, apartments and malformed traffic.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "platform/com/runtime/fault_server.h"
#include "platform/com/runtime/rpc_fixture.h"
#include "win32/trace.h"

using com::ComPtr;
using namespace rpctest;

namespace {

class RpcTest : public RpcFixture {};

TEST_F(RpcTest, ActivationStartsTheServerAndQueriesKeepOneIdentity) {
  ComPtr<IUnknown> unk;
  ASSERT_EQ(
      CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, 0x17, IID_IUnknown, unk.put_void()),
      S_OK);
  ComPtr<IOPCServer> server;
  ComPtr<IOPCCommon> common;
  ComPtr<IOPCItemProperties> props;
  ASSERT_EQ(unk.As(&server), S_OK);
  ASSERT_EQ(unk.As(&common), S_OK);
  ASSERT_EQ(server.As(&props), S_OK);
  for (IUnknown *p : {static_cast<IUnknown *>(server.get()), static_cast<IUnknown *>(common.get()),
                      static_cast<IUnknown *>(props.get())}) {
    ComPtr<IUnknown> id;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, id.put_void()), S_OK);
    EXPECT_EQ(id.get(), unk.get());
  }
  ComPtr<IOPCItemMgt> notThere;
  EXPECT_EQ(unk.As(&notThere), E_NOINTERFACE);
  EXPECT_EQ(notThere.get(), nullptr);
  Status st = StatusOf(server.get());
  ASSERT_EQ(st.hr, S_OK);
  EXPECT_NE(st.pid, getpid());
  EXPECT_EQ(st.locks, 1u);  // one server object, nothing else
}

TEST_F(RpcTest, TwoClientsAtOnceStartOneServerProcess) {
  std::vector<int> pids(2);
  std::vector<ComPtr<IOPCServer>> servers(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      if (SUCCEEDED(CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, CLSCTX_LOCAL_SERVER,
                                     IID_IOPCServer, servers[i].put_void())))
        pids[i] = StatusOf(servers[i].get()).pid;
    });
  for (auto &t : ts) t.join();
  EXPECT_GT(pids[0], 0);
  EXPECT_EQ(pids[0], pids[1]);
}

TEST_F(RpcTest, ActivationFailures) {
  // A registered program that never offers the class.
  ASSERT_TRUE(reg::WriteString(HKEY_CLASSES_ROOT, ClassKey(), "", "/bin/true"));
  com::SetActivationTimeout(300);
  ComPtr<IUnknown> unk;
  EXPECT_EQ(CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IUnknown, unk.put_void()),
            CO_E_SERVER_EXEC_FAILURE);
  // A program that does not exist.
  ASSERT_TRUE(
      reg::WriteString(HKEY_CLASSES_ROOT, ClassKey(), "", runtime_.file("no-such-program")));
  EXPECT_EQ(CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IUnknown, unk.put_void()),
            CO_E_SERVER_EXEC_FAILURE);
  // No registration at all, and in-process only.
  RegDeleteTreeA(HKEY_CLASSES_ROOT,
                 ("CLSID\\" + com::GuidToString(fakeopc::CLSID_FakeOpcServer)).c_str());
  EXPECT_EQ(CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IUnknown, unk.put_void()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IUnknown, unk.put_void()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(unk.get(), nullptr);
}

TEST_F(RpcTest, DataCallbackAdviseSinkAndShutdownSinkAreCalledBack) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);

  // OPC DA 2.0: the group's connection point.
  auto sink = com::MakeObject<DataSink>();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.group.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  ComPtr<IOPCAsyncIO2> async;
  ASSERT_EQ(g.group.As(&async), S_OK);
  DWORD cancel = 0;
  ASSERT_EQ(async->Refresh2(OPC_DS_CACHE, 77, &cancel), S_OK);
  {
    std::lock_guard<std::mutex> l(sink->mu);
    ASSERT_EQ(sink->changes.size(), 4u);
    EXPECT_EQ(sink->tids, std::vector<DWORD>{77});
    EXPECT_EQ(sink->groups, std::vector<OPCHANDLE>{1324});
    EXPECT_EQ(sink->changes[0].h, 1u);
    EXPECT_EQ(sink->changes[0].vt, VT_I4);
    EXPECT_EQ(sink->changes[0].num, 42);
    EXPECT_EQ(sink->changes[1].num, 2.5);
    EXPECT_EQ(sink->changes[2].text, u"hello");
    EXPECT_EQ(sink->changes[3].vt, VT_ARRAY | VT_I2);
    EXPECT_EQ(sink->changes[0].quality, OPC_QUALITY_GOOD);
  }
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  // The server lets go of its proxy; the release travels one-way.
  EXPECT_TRUE(Eventually([&] { return sink->RefCount() == 1u; }));

  // OPC DA 1.0: an advise sink on the data object, fed by IOPCAsyncIO::Refresh.
  struct Sink : com::Object<Sink, IAdviseSink> {
    void OnDataChange(FORMATETC *f, STGMEDIUM *m) override {
      std::lock_guard<std::mutex> l(mu);
      formats.push_back(f->cfFormat);
      size_t n = GlobalSize(m->hGlobal);
      auto *p = static_cast<BYTE *>(GlobalLock(m->hGlobal));
      if (p && n >= sizeof(OPCGROUPHEADER)) {
        OPCGROUPHEADER gh;
        std::memcpy(&gh, p, sizeof gh);
        sizes.push_back(gh.dwSize == n ? gh.dwItemCount : 9999);
      }
      GlobalUnlock(m->hGlobal);
      cv.notify_all();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IUnknown *) override {}
    void OnSave() override {}
    void OnClose() override {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CLIPFORMAT> formats;
    std::vector<DWORD> sizes;
  };
  auto advise = com::MakeObject<Sink>();
  ComPtr<IDataObject> data;
  ASSERT_EQ(g.group.As(&data), S_OK);
  UINT cfTime = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
  FORMATETC f{CLIPFORMAT(cfTime), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  DWORD conn = 0;
  ASSERT_EQ(data->DAdvise(&f, ADVF_PRIMEFIRST, advise.get(), &conn), S_OK);
  ComPtr<IOPCAsyncIO> async1;
  ASSERT_EQ(g.group.As(&async1), S_OK);
  DWORD tid = 0;
  ASSERT_EQ(async1->Refresh(conn, OPC_DS_CACHE, &tid), S_OK);
  {
    std::unique_lock<std::mutex> l(advise->mu);
    ASSERT_TRUE(
        advise->cv.wait_for(l, std::chrono::seconds(5), [&] { return !advise->formats.empty(); }));
    EXPECT_EQ(advise->formats[0], cfTime);
    EXPECT_EQ(advise->sizes, std::vector<DWORD>{2});  // the two scalar items, a consistent stream
  }
  EXPECT_EQ(data->DUnadvise(conn), S_OK);

  // The shutdown connection point of the server.
  struct Shut : com::Object<Shut, IOPCShutdown> {
    HRESULT ShutdownRequest(LPCWSTR reason) override {
      this->reason = reason ? reason : u"";
      return S_OK;
    }
    std::u16string reason;
  };
  auto shut = com::MakeObject<Shut>();
  ComPtr<IConnectionPointContainer> scpc;
  ASSERT_EQ(server.As(&scpc), S_OK);
  ComPtr<IConnectionPoint> scp;
  ASSERT_EQ(scpc->FindConnectionPoint(IID_IOPCShutdown, scp.put()), S_OK);
  DWORD scookie = 0;
  ASSERT_EQ(scp->Advise(shut->Identity(), &scookie), S_OK);
  ComPtr<IOPCCommon> common;
  ASSERT_EQ(server.As(&common), S_OK);
  ASSERT_EQ(common->SetClientName(u"request-shutdown"), S_OK);
  EXPECT_EQ(shut->reason, u"Exiting Server");
  EXPECT_EQ(scp->Unadvise(scookie), S_OK);
}

TEST_F(RpcTest, DisconnectedObjectsFailWithRpcEDisconnected) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  ComPtr<IOPCCommon> common;
  ASSERT_EQ(server.As(&common), S_OK);
  ASSERT_EQ(StatusOf(server.get()).hr, S_OK);
  // The server cuts its object off during this call; the call itself still completes.
  EXPECT_EQ(common->SetClientName(u"disconnect-me"), S_OK);
  EXPECT_EQ(StatusOf(server.get()).hr, RPC_E_DISCONNECTED);
  LCID lcid = 0;
  EXPECT_EQ(common->GetLocaleID(&lcid), RPC_E_DISCONNECTED);
  ComPtr<IOPCBrowseServerAddressSpace> browse;
  EXPECT_EQ(server.As(&browse), RPC_E_DISCONNECTED);
}

TEST_F(RpcTest, ClientSideDisconnectDropsTheServersReferenceOnce) {
  ComPtr<IOPCServer> server = NewServer();
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  auto sink = com::MakeObject<DataSink>();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.group.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);
  EXPECT_GT(sink->RefCount(), 1u);
  ASSERT_EQ(CoDisconnectObject(sink->Identity(), 0), S_OK);
  EXPECT_EQ(sink->RefCount(), 1u);
  ASSERT_EQ(CoDisconnectObject(sink->Identity(), 0), S_OK);  // nothing left to give back
  EXPECT_EQ(sink->RefCount(), 1u);
  ComPtr<IOPCAsyncIO2> async;
  ASSERT_EQ(g.group.As(&async), S_OK);
  DWORD cancel = 0;
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 5, &cancel), S_OK);  // its callback fails at the server
  std::lock_guard<std::mutex> l(sink->mu);
  EXPECT_TRUE(sink->changes.empty());
}

TEST_F(RpcTest, KilledClientReleasesItsObjectsAndLocks) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child is forked before this process has any COM thread.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ComPtr<IClassFactory> f;
    ComPtr<IOPCServer> s;
    if (FAILED(CoGetClassObject(fakeopc::CLSID_FakeOpcServer, CLSCTX_LOCAL_SERVER, nullptr,
                                IID_IClassFactory, f.put_void())) ||
        FAILED(f->LockServer(TRUE)) ||
        FAILED(f->CreateInstance(nullptr, IID_IOPCServer, s.put_void())))
      _exit(1);
    GroupWithItems g = MakeGroup(s.get());
    char c = g.group ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(StatusOf(server.get()).locks, 4u);  // the child's server, group and lock, and ours
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(Eventually([&] { return StatusOf(server.get()).locks == 1; }));
  EXPECT_EQ(StatusOf(server.get()).locks, 1u);
}

// A client killed while the server runs a call that hands it a new object: the object the
// reply would have carried is freed, not kept for a peer that is gone.
TEST_F(RpcTest, ObjectMadeForAKilledClientDuringItsCallIsFreed) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ComPtr<IOPCServer> s;
    if (FAILED(CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IOPCServer, s.put_void())))
      _exit(1);
    char c = 'y';
    (void)!write(ready[1], &c, 1);
    OPCHANDLE h = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> grp;
    s->AddGroup(u"slow", TRUE, 100, 1, nullptr, nullptr, 0, &h, &revised, IID_IOPCGroupStateMgt,
                grp.put());
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  // The child's AddGroup is in the server now (it takes 500 ms there).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Only our server object is left: neither the child's server nor the group made for it.
  EXPECT_TRUE(Eventually([&] { return StatusOf(server.get()).locks == 1; }));
  EXPECT_EQ(StatusOf(server.get()).locks, 1u);
}

TEST_F(RpcTest, KilledServerMakesCallsFailInsteadOfHanging) {
  ComPtr<IOPCServer> server = NewServer();
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  Status st = StatusOf(server.get());
  ASSERT_GT(st.pid, 0);
  ComPtr<IOPCSyncIO> sync;
  ASSERT_EQ(g.group.As(&sync), S_OK);
  // A call in flight when the server dies (a device read waits in the server) ends too.
  HRESULT inFlight = S_OK;
  std::thread t([&] {
    OPCITEMSTATE *states = nullptr;
    HRESULT *errs = nullptr;
    inFlight = sync->Read(OPC_DS_DEVICE, 1, g.items, &states, &errs);
    EXPECT_EQ(states, nullptr);
    EXPECT_EQ(errs, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kill(st.pid, SIGKILL), 0);
  t.join();
  EXPECT_EQ(inFlight, RPC_E_DISCONNECTED);
  EXPECT_EQ(StatusOf(server.get()).hr, RPC_E_DISCONNECTED);
  ComPtr<IOPCAsyncIO2> notYetQueried;
  EXPECT_EQ(g.group.As(&notYetQueried), RPC_E_DISCONNECTED);
}

TEST_F(RpcTest, StaSinkIsCalledBackDuringItsOwnCallOnItsOwnThread) {
  std::vector<std::thread::id> seen;
  std::thread::id staThread;
  size_t changes = 0, reads = 0;
  HRESULT refresh = E_FAIL, read = E_FAIL;
  std::thread sta([&] {
    staThread = std::this_thread::get_id();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_GE(com::ApartmentEventFd(), 0);
    {
      ComPtr<IOPCServer> server;
      ASSERT_EQ(CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, 0x17, IID_IOPCServer,
                                 server.put_void()),
                S_OK);
      GroupWithItems g = MakeGroup(server.get());
      auto sink = com::MakeObject<DataSink>();
      ComPtr<IConnectionPointContainer> cpc;
      ComPtr<IConnectionPoint> cp;
      DWORD cookie = 0;
      ASSERT_EQ(g.group.As(&cpc), S_OK);
      ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
      ASSERT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);
      ComPtr<IOPCAsyncIO2> async;
      ASSERT_EQ(g.group.As(&async), S_OK);
      DWORD cancel = 0;
      HRESULT *errs = nullptr;
      refresh = async->Refresh2(OPC_DS_DEVICE, 9, &cancel);
      read = async->Read(2, g.items, 10, &cancel, &errs);
      CoTaskMemFree(errs);
      cp->Unadvise(cookie);
      std::lock_guard<std::mutex> l(sink->mu);
      seen = sink->threads;
      changes = sink->changes.size();
      reads = sink->reads.size();
    }
    CoUninitialize();
  });
  sta.join();
  EXPECT_EQ(refresh, S_OK);
  EXPECT_EQ(read, S_OK);
  EXPECT_EQ(changes, 4u);
  EXPECT_EQ(reads, 2u);
  ASSERT_EQ(seen.size(), 2u);
  for (auto id : seen) EXPECT_EQ(id, staThread);
}

TEST_F(RpcTest, IdleStaRunsIncomingCallsFromItsEventLoop) {
  // The STA advises its sink and then only runs an event loop on its eventfd; another thread
  // makes the server call the sink.
  ComPtr<IOPCServer> server = NewServer();
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.group.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
  std::atomic<bool> advised{false}, stop{false};
  std::thread::id staThread;
  std::vector<std::thread::id> seen;
  DWORD cookie = 0;
  std::thread sta([&] {
    staThread = std::this_thread::get_id();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      auto sink = com::MakeObject<DataSink>();
      ASSERT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);
      advised = true;
      int fd = com::ApartmentEventFd();
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) com::DispatchApartmentCalls();
      }
      std::lock_guard<std::mutex> l(sink->mu);
      seen = sink->threads;
    }
    CoUninitialize();
  });
  ASSERT_TRUE(Eventually([&] { return advised.load(); }));
  ComPtr<IOPCAsyncIO2> async;
  ASSERT_EQ(g.group.As(&async), S_OK);
  DWORD cancel = 0;
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 3, &cancel), S_OK);
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  stop = true;
  sta.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], staThread);
}

// A sink whose single-threaded apartment has ended takes no more calls from other processes:
// they fail instead of running on a thread that is not the sink's.
TEST_F(RpcTest, SinkOfAnEndedStaIsNotCalledOnAnotherThread) {
  ComPtr<IOPCServer> server = NewServer();
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g.group.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
  ComPtr<DataSink> sink;
  DWORD cookie = 0;
  HRESULT advised = E_FAIL;
  std::thread sta([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    sink = com::MakeObject<DataSink>();
    advised = cp->Advise(sink->Identity(), &cookie);
    CoUninitialize();  // without unadvising: the server still holds the sink
  });
  sta.join();
  ASSERT_EQ(advised, S_OK);
  ComPtr<IOPCAsyncIO2> async;
  ASSERT_EQ(g.group.As(&async), S_OK);
  DWORD cancel = 0;
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 3, &cancel), S_OK);  // its callback fails at the server
  {
    std::lock_guard<std::mutex> l(sink->mu);
    EXPECT_TRUE(sink->threads.empty());
    EXPECT_TRUE(sink->changes.empty());
  }
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

// A call or a reply too large for one message fails as too large; the connection stays up
// and the caller never waits for a reply that cannot come.
TEST_F(RpcTest, MessagesTooLargeFailWithoutEndingTheConnection) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  ComPtr<IOPCCommon> common;
  ASSERT_EQ(server.As(&common), S_OK);
  ComPtr<IOPCBrowseServerAddressSpace> browse;
  ASSERT_EQ(server.As(&browse), S_OK);
  DWORD serverBlocks = StatusOf(server.get()).blocks;
  std::u16string big(33u << 20, u'y');
  EXPECT_EQ(common->SetClientName(big.c_str()), E_OUTOFMEMORY);
  LPWSTR id = nullptr;
  std::u16string huge = u"huge";
  EXPECT_EQ(browse->GetItemID(huge.data(), &id), E_OUTOFMEMORY);
  EXPECT_EQ(id, nullptr);
  CoTaskMemFree(id);
  Status st = StatusOf(server.get());
  EXPECT_EQ(st.hr, S_OK);
  EXPECT_EQ(st.blocks, serverBlocks);  // the huge id was freed in the server
}

TEST_F(RpcTest, SixtyFourConcurrentCallsFromTheMtaComplete) {
  ComPtr<IOPCServer> server = NewServer();
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  ComPtr<IOPCSyncIO> sync;
  ASSERT_EQ(g.group.As(&sync), S_OK);
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 64; ++i)
    ts.emplace_back([&, i] {
      OPCITEMSTATE *st = nullptr;
      HRESULT *errs = nullptr;
      OPCHANDLE h = g.items[i % 2];
      // Each read waits in the server until all 64 are there at once.
      if (sync->Read(OPC_DS_DEVICE, 1, &h, &st, &errs) == S_OK &&
          st[0].wQuality == OPC_QUALITY_GOOD && st[0].hClient == OPCHANDLE(i % 2 + 1))
        ++good;
      if (st) VariantClear(&st[0].vDataValue);
      CoTaskMemFree(st);
      CoTaskMemFree(errs);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(good.load(), 64);
}

TEST_F(RpcTest, MalformedTrafficIsRefusedAndTheServerGoesOn) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  std::string path =
      com::RuntimeDirectory() + "/" + com::GuidToString(fakeopc::CLSID_FakeOpcServer) + ".sock";
  auto send = [&](const std::vector<uint8_t> &bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    shutdown(fd, SHUT_WR);
    char buf[256];
    while (recv(fd, buf, sizeof buf, 0) > 0) {}
    close(fd);
  };
  auto frame = [](uint32_t len, uint8_t kind, std::vector<uint8_t> payload) {
    std::vector<uint8_t> f(16, 0);
    std::memcpy(f.data(), &len, 4);
    f[4] = kind;
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  std::vector<uint8_t> activator(28, 0);
  activator.resize(28 + 10, 0xAB);  // a GetClassObject cut short
  std::vector<std::vector<uint8_t>> cases = {
      {1, 2, 3},                  // shorter than a frame header
      frame(0xFFFFFFF0u, 1, {}),  // a length beyond the limit
      frame(4, 9, {0, 0, 0, 0}),  // an unknown kind
      frame(uint32_t(activator.size()), 1, activator),
      frame(40, 1, std::vector<uint8_t>(12, 0)),     // the frame ends before its length
      frame(12, 5, std::vector<uint8_t>(12, 0xFF)),  // a release of an object nobody holds
      frame(3, 1, {1, 2, 3}),                        // a call too short for its header
  };
  for (auto &c : cases) send(c);
  Status st = StatusOf(server.get());
  EXPECT_EQ(st.hr, S_OK);
  EXPECT_EQ(st.locks, 1u);
}

TEST_F(RpcTest, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  std::string dir = com::RuntimeDirectory();
  std::string path = dir + "/" + com::GuidToString(fakeopc::CLSID_FakeOpcServer) + ".sock";
  // Open the file permissions, so that only the peer check stands in the way.
  chmod(runtime_.path().c_str(), 0755);
  chmod(dir.c_str(), 0755);
  chmod(path.c_str(), 0666);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(3);
    // GetClassObject(clsid, IID_IUnknown) of the activator.
    std::vector<uint8_t> m(16 + 28 + 32, 0);
    uint32_t len = uint32_t(m.size() - 16);
    std::memcpy(m.data(), &len, 4);
    m[4] = 1;
    m[8] = 1;
    std::memcpy(m.data() + 44, &fakeopc::CLSID_FakeOpcServer, 16);
    (void)!::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    _exit(n <= 0 ? 0 : 1);  // closed without an answer
  }
  int status = 0;
  waitpid(child, &status, 0);
  chmod(dir.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(StatusOf(server.get()).hr, S_OK);
}

// A callback still running in this process when its server dies must not hold up connecting
// anew: here the callback waits for a lock that the thread which connects anew holds, as a
// client that reconnects under its own lock would.
TEST_F(RpcTest, NewConnectionIsNotHeldUpByACallbackStillRunningForADeadServer) {
  struct BlockingSink : DataSink {
    HRESULT OnDataChange(DWORD tid, OPCHANDLE group, HRESULT a, HRESULT b, DWORD count,
                         OPCHANDLE *h, VARIANT *v, WORD *q, FILETIME *t, HRESULT *e) override {
      entered = true;
      std::lock_guard<std::mutex> l(gate);
      return DataSink::OnDataChange(tid, group, a, b, count, h, v, q, t, e);
    }
    std::atomic<bool> entered{false};
    std::mutex gate;
  };
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  Status st = StatusOf(server.get());
  ASSERT_GT(st.pid, 0);
  auto sink = com::MakeObject<BlockingSink>();
  ComPtr<IConnectionPointContainer> cpc;
  ComPtr<IConnectionPoint> cp;
  DWORD cookie = 0;
  ASSERT_EQ(g.group.As(&cpc), S_OK);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put()), S_OK);
  ASSERT_EQ(cp->Advise(sink->Identity(), &cookie), S_OK);
  ComPtr<IOPCAsyncIO2> async;
  ASSERT_EQ(g.group.As(&async), S_OK);

  std::unique_lock<std::mutex> held(sink->gate);
  // The refresh comes from a single-threaded apartment, so the sink (of the multithreaded
  // apartment) is called on the thread that reads the connection.
  HRESULT refresh = S_OK;
  std::thread sta([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    DWORD cancel = 0;
    refresh = async->Refresh2(OPC_DS_CACHE, 8, &cancel);
    CoUninitialize();
  });
  bool entered = Eventually([&] { return sink->entered.load(); });
  EXPECT_TRUE(entered);
  ASSERT_EQ(kill(st.pid, SIGKILL), 0);
  sta.join();
  EXPECT_EQ(refresh, RPC_E_DISCONNECTED);

  std::atomic<bool> connected{false};
  HRESULT created = E_FAIL;
  std::thread again([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      ComPtr<IOPCServer> s;
      created = CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, 0x17, IID_IOPCServer,
                                 s.put_void());
      if (SUCCEEDED(created)) created = StatusOf(s.get()).hr;
    }
    connected = true;
    CoUninitialize();
  });
  bool inTime = Eventually([&] { return connected.load(); }, std::chrono::milliseconds(20000));
  held.unlock();
  again.join();
  EXPECT_TRUE(inTime) << "connecting waited for the callback of the dead connection";
  EXPECT_EQ(created, S_OK);
}

// An interface id nobody has a marshaler for.
constexpr IID IID_MadeUp = {0x0badc0de, 0x1234, 0x4321, {0xa5, 0x5a, 1, 2, 3, 4, 5, 6}};

// Every method that returns an interface of the caller's choice refuses one that cannot cross
// processes with E_NOINTERFACE and a null pointer, whether the proxy, the stub or the runtime
// says so; the server goes on.
TEST_F(RpcTest, InterfaceReturningMethodsRefuseAnInterfaceWithoutMarshalerWithENoInterface) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  ComPtr<IOPCItemMgt> items;
  ASSERT_EQ(g.group.As(&items), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(fakeopc::CLSID_FakeOpcServer, CLSCTX_LOCAL_SERVER, nullptr,
                             IID_IClassFactory, factory.put_void()),
            S_OK);
  using Getter = std::function<HRESULT(void **)>;
  struct Case {
    const char *method;
    Getter get;
  } cases[] = {
      {"CoGetClassObject",
       [&](void **out) {
         return CoGetClassObject(fakeopc::CLSID_FakeOpcServer, CLSCTX_LOCAL_SERVER, nullptr,
                                 IID_MadeUp, out);
       }},
      {"IClassFactory::CreateInstance",
       [&](void **out) { return factory->CreateInstance(nullptr, IID_MadeUp, out); }},
      {"IUnknown::QueryInterface",
       [&](void **out) { return server->QueryInterface(IID_MadeUp, out); }},
      {"IOPCServer::AddGroup",
       [&](void **out) {
         OPCHANDLE h = 0;
         DWORD rev = 0;
         return server->AddGroup(u"other", TRUE, 100, 7, nullptr, nullptr, 0, &h, &rev, IID_MadeUp,
                                 reinterpret_cast<LPUNKNOWN *>(out));
       }},
      {"IOPCServer::GetGroupByName",
       [&](void **out) {
         return server->GetGroupByName(u"Qorv", IID_MadeUp, reinterpret_cast<LPUNKNOWN *>(out));
       }},
      {"IOPCServer::CreateGroupEnumerator",
       [&](void **out) {
         return server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_MadeUp,
                                              reinterpret_cast<LPUNKNOWN *>(out));
       }},
      {"IOPCGroupStateMgt::CloneGroup",
       [&](void **out) {
         return g.group->CloneGroup(u"clone", IID_MadeUp, reinterpret_cast<LPUNKNOWN *>(out));
       }},
      {"IOPCItemMgt::CreateEnumerator",
       [&](void **out) {
         return items->CreateEnumerator(IID_MadeUp, reinterpret_cast<LPUNKNOWN *>(out));
       }},
  };
  for (auto &c : cases) {
    void *out = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(c.get(&out), E_NOINTERFACE) << c.method;
    EXPECT_EQ(out, nullptr) << c.method;
  }
  // The same asked of the server's runtime directly (a remote QueryInterface), with no proxy in
  // between to refuse it first.
  RawClient raw(SocketOf(fakeopc::CLSID_FakeOpcServer));
  uint64_t oid = raw.Activate(fakeopc::CLSID_FakeOpcServer, IID_IClassFactory);
  ASSERT_NE(oid, 0u);
  EXPECT_EQ(
      raw.Roundtrip(2, RawClient::Call(oid, IID_IUnknown, 0, RawClient::GuidBytes(IID_MadeUp))),
      E_NOINTERFACE);
  EXPECT_EQ(StatusOf(server.get()).hr, S_OK);
}

// A class factory whose method throws (std::bad_alloc, std::system_error, anything) in another
// process: each call fails with RPC_E_SERVERFAULT, the fault is traced, the server lives on and
// the next call succeeds.
TEST_F(RpcTest, ExceptionsThrownByAServerMethodBecomeServerFaultsAndTheServerGoesOn) {
  ASSERT_TRUE(reg::WriteString(
      HKEY_CLASSES_ROOT,
      "CLSID\\" + com::GuidToString(faultsrv::CLSID_FaultServer) + "\\LocalServer32", "",
      COM_FAULT_SERVER));
  // The server writes its trace to the stderr it inherits: a file here.
  testenv::TempDir dir;
  std::string tracePath = dir.path() + "/trace.txt";
  setenv("QUOVIN_DEBUG", "rpc", 1);
  int saved = dup(2);
  FILE *f = std::fopen(tracePath.c_str(), "w");
  ASSERT_TRUE(f);
  dup2(fileno(f), 2);
  ComPtr<IClassFactory> factory;
  HRESULT got = CoGetClassObject(faultsrv::CLSID_FaultServer, CLSCTX_LOCAL_SERVER, nullptr,
                                 IID_IClassFactory, factory.put_void());
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  unsetenv("QUOVIN_DEBUG");
  ASSERT_EQ(got, S_OK);

  for (int i = 0; i < faultsrv::kThrowingCalls; ++i) {
    ComPtr<IEnumString> e;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IEnumString, e.put_void()), RPC_E_SERVERFAULT)
        << "call " << i + 1;
    EXPECT_FALSE(e);
  }
  ComPtr<IEnumString> strings;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IEnumString, strings.put_void()), S_OK);
  LPWSTR s[2] = {};
  ULONG n = 0;
  ASSERT_EQ(strings->Next(2, s, &n), S_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::u16string(s[0]), u"one");
  EXPECT_EQ(std::u16string(s[1]), u"two");
  CoTaskMemFree(s[0]);
  CoTaskMemFree(s[1]);

  std::string trace;
  EXPECT_TRUE(Eventually([&] {
    std::ifstream in(tracePath);
    trace.assign(std::istreambuf_iterator<char>(in), {});
    return trace.find("threw an exception") != std::string::npos;
  })) << trace;
  EXPECT_NE(trace.find("rpc: server fault: IClassFactory method 0"), std::string::npos) << trace;
  EXPECT_NE(trace.find("bad_alloc"), std::string::npos) << trace;
  EXPECT_NE(trace.find("thread start"), std::string::npos) << trace;
}

// A server started by activation is reaped when it ends, also when this process adopts
// orphans (a subreaper, as session managers and supervisors are): no zombie is left behind.
TEST_F(RpcTest, ServerStartedByActivationIsReapedWhenItEnds) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pid = 0;
  {
    ComPtr<IOPCServer> server = NewServer();
    ASSERT_TRUE(server);
    pid = StatusOf(server.get()).pid;
  }
  ASSERT_GT(pid, 0);
  // The server ends with its last object; a zombie would still answer kill(pid, 0).
  bool gone = Eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; },
                         std::chrono::milliseconds(20000));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(gone) << "server " << pid << " was not reaped";
}

}  // namespace

namespace {

// A server exits once its last object is released; a client that activates the class at that
// moment must be served (by that server if it stays, else by a new one), never be handed the
// one that is going away. Each cycle releases the only object and at once asks for a new one,
// so that the request keeps meeting the server while it decides to end.
TEST_F(RpcTest, ActivationRightAfterTheLastReleaseNeverReachesAServerThatIsEnding) {
  constexpr int kCycles = 150;
  int createFailures = 0, callFailures = 0;
  HRESULT firstFailure = S_OK;
  std::set<int> pids;
  for (int i = 0; i < kCycles; ++i) {
    ComPtr<IOPCServer> server;
    HRESULT hr = CoCreateInstance(fakeopc::CLSID_FakeOpcServer, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IOPCServer, server.put_void());
    if (FAILED(hr)) {
      ++createFailures;
      if (firstFailure == S_OK) firstFailure = hr;
      continue;
    }
    Status st = StatusOf(server.get());
    if (FAILED(st.hr)) {
      ++callFailures;
      if (firstFailure == S_OK) firstFailure = st.hr;
      continue;
    }
    pids.insert(st.pid);
    server.reset();
    // Now and then the server is let go for good, so that the cycles surely meet servers
    // that end as well as ones that stay.
    if (i % 10 == 9) {
      ASSERT_TRUE(Eventually([&] { return kill(st.pid, 0) != 0 && errno == ESRCH; },
                             std::chrono::milliseconds(20000)))
          << "server " << st.pid << " did not end";
    }
  }
  EXPECT_EQ(createFailures, 0) << "first failure " << std::hex << firstFailure;
  EXPECT_EQ(callFailures, 0) << "first failure " << std::hex << firstFailure;
  EXPECT_GE(pids.size(), size_t(kCycles / 10));
}

// A class this process offered and revoked: a client still connected is told that the server
// stops (so it goes elsewhere), the socket is gone, and activation starts the class's program.
TEST_F(RpcTest, RevokedClassAnswersServerStoppingAndActivationStartsANewServer) {
  IClassFactory *factory = fakeopc::NewFactory();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(fakeopc::CLSID_FakeOpcServer, factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  factory->Release();
  const std::string path = SocketOf(fakeopc::CLSID_FakeOpcServer);
  RawClient raw(path);
  ASSERT_GE(raw.fd(), 0);
  ASSERT_NE(raw.Activate(fakeopc::CLSID_FakeOpcServer, IID_IClassFactory), 0u);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the class socket was left behind";
  EXPECT_EQ(
      raw.Roundtrip(2, RawClient::GetClassObject(fakeopc::CLSID_FakeOpcServer, IID_IClassFactory)),
      CO_E_SERVER_STOPPING);
  // A class never offered here is still not registered.
  EXPECT_EQ(raw.Roundtrip(3, RawClient::GetClassObject(IID_IOPCServer, IID_IClassFactory)),
            REGDB_E_CLASSNOTREG);
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  Status s = StatusOf(server.get());
  ASSERT_EQ(s.hr, S_OK);
  EXPECT_NE(s.pid, getpid());
}

// A client that connects the moment a class's socket appears is served: the class is in the
// table before its socket takes a connection. On one processor the registering thread is
// often put aside for the listener's and the client's threads, which makes the race likely.
TEST_F(RpcTest, ClientConnectingAsTheClassIsOfferedIsServed) {
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // threads made from here inherit it
  struct Restore {
    cpu_set_t *mask;
    ~Restore() { sched_setaffinity(0, sizeof *mask, mask); }
  } restore{&saved};
  const std::string path = SocketOf(fakeopc::CLSID_FakeOpcServer);
  constexpr int kCycles = 1000;
  int refused = 0;
  HRESULT seen = S_OK;
  for (int i = 0; i < kCycles; ++i) {
    HRESULT got = E_ABORT;
    std::atomic<bool> stop{false};
    std::thread client([&] {
      while (!stop) {
        RawClient raw(path);
        if (raw.fd() < 0) continue;  // not offered yet
        got = raw.Roundtrip(
            1, RawClient::GetClassObject(fakeopc::CLSID_FakeOpcServer, IID_IClassFactory));
        return;
      }
    });
    IClassFactory *factory = fakeopc::NewFactory();
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(fakeopc::CLSID_FakeOpcServer, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) stop = true;
    client.join();
    ASSERT_EQ(hr, S_OK);
    if (got != S_OK) {
      ++refused;
      seen = got;
    }
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  }
  EXPECT_EQ(refused, 0) << "answered " << std::hex << seen;
}

}  // namespace
