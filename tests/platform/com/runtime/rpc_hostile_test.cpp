// The object RPC against hostile and broken peers, spoken to over raw sockets: object ids not
// given to the caller, headers that announce huge frames, peers that never read, descriptors
// running out, replies that fail after handing out references, and the runtime's own threads
// (idle pool threads, waits that must not poll).
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cstring>
#include <thread>

#include "platform/com/runtime/rpc_fixture.h"
#include "runtime/internal.h"
#include "win32/time.h"
#include "win32/trace.h"

using com::ComPtr;
using namespace rpctest;

namespace {

class RpcHostileTest : public RpcFixture {};

int CountEntries(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;  // . and ..
}
int OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }  // less the one reading
int ThreadsOf(int pid) { return int(ProcStatus(pid, "Threads")); }

// This process's threads of the given name.
int ThreadsNamed(const std::string &name) {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  closedir(d);
  return n;
}

// A voluntary context switch count summed over this process's threads.
long ContextSwitches() {
  long sum = 0;
  std::string base = "/proc/self/task";
  DIR *d = opendir(base.c_str());
  if (!d) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::atol(line.c_str() + 24);
  }
  closedir(d);
  return sum;
}

// A class offered by this process itself (for tests that look at the server's side).
constexpr CLSID CLSID_LocalTarget = {
    0x3f6a1c07, 0x52d8, 0x4b9e, {0x91, 0x0c, 0x7e, 0x24, 0xd3, 0x58, 0x66, 0xa1}};

struct Registration {
  explicit Registration(IUnknown *obj) {
    EXPECT_EQ(CoRegisterClassObject(CLSID_LocalTarget, obj, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
  }
  ~Registration() { CoRevokeClassObject(cookie); }
  DWORD cookie = 0;
};

class Plain : public com::Object<Plain, IUnknown> {};

// A connection may call only objects that were given to it: a raw connection calling the ids
// of another client's objects gets RPC_E_DISCONNECTED for each, while its own work.
TEST_F(RpcHostileTest, ConnectionCallsOnlyObjectsGivenToIt) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  GroupWithItems g = MakeGroup(server.get());
  ASSERT_TRUE(g.group);
  RawClient raw(SocketOf(fakeopc::CLSID_FakeOpcServer));
  ASSERT_GE(raw.fd(), 0);
  // A remote QueryInterface for IOPCServer of every object id the server may have given out.
  std::vector<uint8_t> askServer = RawClient::GuidBytes(IID_IOPCServer);
  uint64_t call = 1;
  for (uint64_t oid = 1; oid <= 16; ++oid) {
    uint8_t kind = 0;
    EXPECT_EQ(
        raw.Roundtrip(call++, RawClient::Call(oid, IID_IUnknown, 0, askServer), nullptr, &kind),
        RPC_E_DISCONNECTED)
        << "object " << oid;
    EXPECT_EQ(kind, 4) << "object " << oid;  // a fault
  }
  // What it activated itself it may call.
  uint64_t own = raw.Activate(fakeopc::CLSID_FakeOpcServer, IID_IClassFactory, call++);
  ASSERT_NE(own, 0u);
  EXPECT_EQ(raw.Roundtrip(call++, RawClient::Call(own, IID_IUnknown, 0,
                                                  RawClient::GuidBytes(IID_IClassFactory))),
            S_OK);
  EXPECT_EQ(StatusOf(server.get()).hr, S_OK);
}

// A header announcing a frame of nearly 64 MiB costs the server only the bytes that arrived:
// eight such connections, each sending 256 KiB (more than one read takes, so the payload buffer
// is in use once the socket is empty), leave its resident size nearly as it was.
TEST_F(RpcHostileTest, HeaderAnnouncingAHugeFrameCostsOnlyTheBytesThatArrive) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  int pid = StatusOf(server.get()).pid;
  ASSERT_GT(pid, 0);
  long before = ProcStatus(pid, "VmRSS");
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_unique<RawClient>(SocketOf(fakeopc::CLSID_FakeOpcServer)));
    auto &c = *peers.back();
    ASSERT_GE(c.fd(), 0);
    ASSERT_TRUE(
        c.SendBytes(RawClient::Frame(1, 1, std::vector<uint8_t>(256 * 1024, 0x5A), 0x3FFFFF0u)));
  }
  // The server has read everything once nothing waits in the sockets any more.
  for (auto &c : peers) {
    EXPECT_TRUE(Eventually([&] {
      int unread = -1;
      return ioctl(c->fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
  }
  long after = ProcStatus(pid, "VmRSS");
  EXPECT_LT(after - before, 64 * 1024) << "kB resident before " << before << ", after " << after;
  EXPECT_EQ(StatusOf(server.get()).hr, S_OK);
}

// A peer that sends calls and never reads the replies is hung up on once its outgoing queue is
// full; meanwhile it holds no pool threads and the server answers everyone else.
TEST_F(RpcHostileTest, PeerThatNeverReadsIsHungUpOnWithoutHoldingThreads) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  int pid = StatusOf(server.get()).pid;
  RawClient flood(SocketOf(fakeopc::CLSID_FakeOpcServer));
  ASSERT_GE(flood.fd(), 0);
  int flags = fcntl(flood.fd(), F_GETFL);
  ASSERT_EQ(fcntl(flood.fd(), F_SETFL, flags | O_NONBLOCK), 0);
  std::vector<uint8_t> one = RawClient::Frame(
      1, 0, RawClient::GetClassObject(fakeopc::CLSID_FakeOpcServer, IID_IClassFactory));
  std::vector<uint8_t> burst;
  for (int i = 0; i < 256; ++i) burst.insert(burst.end(), one.begin(), one.end());
  int maxThreads = 0;
  bool hungUp = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t off = 0;
  while (!hungUp && std::chrono::steady_clock::now() < end) {
    ssize_t n = ::send(flood.fd(), burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off = (off + size_t(n)) % burst.size();
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      hungUp = true;
      break;
    }
    maxThreads = std::max(maxThreads, ThreadsOf(pid));
    pollfd p{flood.fd(), POLLOUT, 0};
    poll(&p, 1, 100);
    if (p.revents & (POLLHUP | POLLERR)) hungUp = true;
  }
  EXPECT_TRUE(hungUp) << "the server kept a peer that reads nothing";
  EXPECT_LT(maxThreads, 128) << "threads held by the peer that reads nothing";
  EXPECT_EQ(StatusOf(server.get()).hr, S_OK);
}

// A connection's descriptor is closed when the connection ends, not when a later one comes.
TEST_F(RpcHostileTest, DescriptorsAreClosedWhenTheirConnectionsEnd) {
  auto obj = com::MakeObject<Plain>();
  Registration reg(obj->Identity());
  int baseline = 0;
  {
    // The first connection also makes the runtime's own lasting descriptors; its two (ours
    // and the server side's) go with it.
    RawClient c(SocketOf(CLSID_LocalTarget));
    ASSERT_NE(c.Activate(CLSID_LocalTarget, IID_IUnknown), 0u);
    baseline = OpenDescriptors() - 2;
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= baseline; }))
      << OpenDescriptors() << " descriptors open, " << baseline << " expected";
  for (int i = 0; i < 5; ++i) {
    RawClient c(SocketOf(CLSID_LocalTarget));
    ASSERT_NE(c.Activate(CLSID_LocalTarget, IID_IUnknown), 0u);
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= baseline; }))
      << OpenDescriptors() << " descriptors open, " << baseline << " before";
}

// When accept fails for want of descriptors the listener waits before it tries again (on the
// process clock, here the test's), and serves the caller once descriptors are free again.
TEST_F(RpcHostileTest, ListenerOutOfDescriptorsBacksOffAndRecovers) {
  auto obj = com::MakeObject<Plain>();
  Registration reg(obj->Identity());
  TestClock clock;
  RawClient c(SocketOf(CLSID_LocalTarget), false);  // connects once descriptors are gone
  ASSERT_GE(c.fd(), 0);
  // Use up every descriptor below a lowered limit, then call.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = rlim_t(OpenDescriptors() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  int waitersBefore = clock.Waiters();
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Send(1, 1, RawClient::GetClassObject(CLSID_LocalTarget, IID_IUnknown)));
  bool backedOff = clock.WaitForWaiters(waitersBefore + 1, std::chrono::seconds(10));
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(backedOff) << "the listener did not wait after accept failed";
  clock.Advance(2000);
  uint8_t kind = 0;
  uint64_t id = 0;
  std::vector<uint8_t> reply;
  ASSERT_TRUE(c.Read(&kind, &id, &reply));
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(id, 1u);
}

// A call that fails after its reply handed out a reference (here the second object of an
// enumeration cannot be given out) gives the first one back at once, not when the connection
// ends.
TEST_F(RpcHostileTest, ReferencesOfAReplyThatFailsAreGivenBack) {
  // An object that cannot be given out: it does not even answer for its identity. It outlives
  // the test (the enumerator may be released after it, when the connection's end is handled).
  struct Stubborn final : IUnknown {
    HRESULT QueryInterface(REFIID, void **ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
  };
  static Stubborn stubborn;
  auto good = com::MakeObject<Plain>();
  ComPtr<IEnumUnknown> e;
  ASSERT_EQ(com::MakeEnumUnknown({good->Identity(), &stubborn}, e.put()), S_OK);
  Registration reg(e.get());
  ULONG baseline = good->RefCount();

  RawClient c(SocketOf(CLSID_LocalTarget));
  uint64_t oid = c.Activate(CLSID_LocalTarget, IID_IEnumUnknown);
  ASSERT_NE(oid, 0u);
  std::vector<uint8_t> two = {2, 0, 0, 0};
  uint8_t kind = 0;
  EXPECT_TRUE(
      FAILED(c.Roundtrip(2, RawClient::Call(oid, IID_IEnumUnknown, 0, two), nullptr, &kind)));
  EXPECT_EQ(kind, 4);
  EXPECT_TRUE(Eventually([&] { return good->RefCount() == baseline; }))
      << good->RefCount() << " references, " << baseline << " before";
  // The connection is still up and the enumerator still answers.
  EXPECT_EQ(c.Roundtrip(3, RawClient::Call(oid, IID_IEnumUnknown, 2)), S_OK);
}

// Pool threads that stay idle end (after their idle time on the process clock).
TEST_F(RpcHostileTest, IdlePoolThreadsEnd) {
  TestClock clock;
  int before = ThreadsNamed("com-pool");
  constexpr int kTasks = 16;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i)
    com::rpc::PostToPool([&] {
      std::unique_lock<std::mutex> l(m);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return started == kTasks; }));
    release = true;
  }
  cv.notify_all();
  EXPECT_GE(ThreadsNamed("com-pool"), before + kTasks);
  ASSERT_TRUE(clock.WaitForWaiters(kTasks, std::chrono::seconds(10)))
      << "idle pool threads do not wait with a time-out";
  clock.Advance(60000);
  EXPECT_TRUE(Eventually([&] { return ThreadsNamed("com-pool") <= before; }))
      << ThreadsNamed("com-pool") << " pool threads, " << before << " before";
  // The pool still runs what comes later.
  std::atomic<bool> ran{false};
  com::rpc::PostToPool([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// Callers waiting for slow replies sleep until something happens: two callers that wait a second
// for their replies cost this process a few wake-ups, not one or two per millisecond.
TEST_F(RpcHostileTest, WaitingCallsDoNotWakeEveryMillisecond) {
  ComPtr<IOPCServer> server = NewServer();
  ASSERT_TRUE(server);
  ASSERT_EQ(StatusOf(server.get()).hr, S_OK);
  long before = ContextSwitches();
  // Two callers at once, each making two calls in turn of half a second each: one second of
  // waiting for both, one leading and one not.
  std::vector<std::thread> callers;
  std::atomic<int> made{0}, taken{0};
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        ComPtr<IOPCGroupStateMgt> grp;
        OPCHANDLE h = 0;
        DWORD rev = 0;
        HRESULT hr =
            server->AddGroup(u"slow", TRUE, 100, 1, nullptr, nullptr, 0, &h, &rev,
                             IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN *>(grp.put()));
        if (hr == S_OK) ++made;
        if (hr == OPC_E_DUPLICATENAME) ++taken;
      }
    });
  for (auto &t : callers) t.join();
  long woke = ContextSwitches() - before;
  EXPECT_EQ(made.load(), 1);  // the others find the name taken
  EXPECT_EQ(taken.load(), 3);
  EXPECT_LT(woke, 100) << "context switches while two callers waited a second";
}

// The RPC trace says why a peer was refused or hung up on, one line each, and nothing while
// the category is off.
TEST_F(RpcHostileTest, TraceSaysWhyPeersAreRefusedOrHungUpOn) {
  auto obj = com::MakeObject<Plain>();
  Registration reg(obj->Identity());
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *line;
  } cases[] = {
      {"an unknown frame kind", RawClient::Frame(9, 1, {0, 0, 0, 0}),
       "rpc: hung up on a peer (fd "},
      {"a length beyond the limit", RawClient::Frame(1, 1, {}, 0xFFFFFFF0u), "not a frame"},
      {"an object never given", RawClient::Frame(1, 1, RawClient::Call(77, IID_IUnknown, 0)),
       "rpc: refused a call: object 77 was never given to this peer"},
      {"a call cut short", RawClient::Frame(1, 1, {1, 2, 3}),
       "rpc: refused a call of 3 bytes: 0x8001000f"},
  };
  testenv::TempDir dir;
  for (bool on : {true, false}) {
    for (auto &c : cases) {
      std::string path = dir.path() + "/trace.txt";
      TraceConfigure(on ? "rpc" : nullptr);
      int saved = dup(2);
      FILE *f = std::fopen(path.c_str(), "w");
      ASSERT_TRUE(f);
      dup2(fileno(f), 2);
      {
        RawClient raw(SocketOf(CLSID_LocalTarget));
        EXPECT_TRUE(raw.SendBytes(c.bytes)) << c.what;
        shutdown(raw.fd(), SHUT_WR);
        EXPECT_TRUE(raw.WaitClosed()) << c.what;  // the server is done with it
      }
      // The connection's end is the last line it writes.
      auto text = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      if (on) {
        EXPECT_TRUE(Eventually([&] { return text().find("hung up") != std::string::npos; }));
      }
      dup2(saved, 2);
      close(saved);
      std::fclose(f);
      TraceConfigure(nullptr);
      std::string got = text();
      if (on)
        EXPECT_NE(got.find(c.line), std::string::npos) << c.what << ": " << got;
      else
        EXPECT_EQ(got, "") << c.what;
    }
  }
}

}  // namespace
