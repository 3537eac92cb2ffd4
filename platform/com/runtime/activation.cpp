// Apartments of threads, the class table and activation of local servers over Unix sockets.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "com/guid.h"
#include "runtime/internal.h"
#include "win32/registry.h"
#include "win32/time.h"

namespace com {
namespace {

struct ThreadState {
  int count = 0;
  DWORD model = 0;
  std::shared_ptr<rpc::Apartment> sta;
};
thread_local ThreadState t_state;
std::atomic<int> g_initCount{0};
std::atomic<DWORD> g_activationTimeout{0};

// A class offered to other processes: its socket and the thread that accepts on it. When
// accept fails for want of descriptors or memory, the listener waits (on the process clock,
// growing from kFirstBackoffMs to kMaxBackoffMs) before it tries again; the callers wait in
// the socket's backlog meanwhile.
class Listener {
 public:
  // Takes fd; throws std::system_error when no thread can be started (fd is then not taken).
  explicit Listener(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC)) {
    try {
      thread_ = std::thread([this] {
        rpc::NameThread("com-listener");
        Run();
      });
    } catch (...) {
      close(wake_);
      throw;
    }
  }
  ~Listener() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(wake_);
  }

 private:
  static constexpr DWORD kFirstBackoffMs = 10;
  static constexpr DWORD kMaxBackoffMs = 1000;
  void Run() {
    DWORD backoff = 0;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
        backoff = backoff ? std::min(backoff * 2, kMaxBackoffMs) : kFirstBackoffMs;
        QTRACE(kTraceRpc, "accept failed (%s): trying again in %u ms", std::strerror(e),
               unsigned(backoff));
        std::unique_lock<std::mutex> l(mu_);
        if (ClockWaitFor(l, cv_, backoff, [this] { return stop_; })) return;
        continue;
      }
      backoff = 0;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        QTRACE(kTraceRpc, "refused a peer of uid %u", unsigned(cred.uid));
        close(c);  // only processes of our own user may call our objects
        continue;
      }
      auto conn = std::make_shared<rpc::Connection>(c);
      if (!conn->Start()) continue;  // the connection (and its descriptor) goes
      rpc::RegisterConnection(conn);
    }
  }
  int fd_;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // [mu_]
  std::thread thread_;
};

// The local servers this process started, reaped as they end by one thread that waits on
// their process descriptors. It runs while started servers run and the runtime is up; a
// server still running at shutdown is reaped by the next start or shutdown.
class Reaper {
 public:
  // Watches pid (a child of ours); false when it cannot be watched.
  bool Add(pid_t pid) {
    int pfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) return false;
    std::thread old;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      children_.push_back({pid, pfd});
      if (!running_) {
        old.swap(thread_);  // one that ended with its last child
        try {
          thread_ = std::thread([this] {
            rpc::NameThread("com-reaper");
            Run();
          });
          running_ = true;
        } catch (const std::system_error &e) {
          rpc::TraceFault("starting the server reaper", e.what());
        }
      }
    }
    if (old.joinable()) old.join();
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    return true;
  }
  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      t.swap(thread_);
    }
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(mu_);
    stop_ = false;
    ReapEnded();
  }

 private:
  struct Child {
    pid_t pid;
    int pfd;
  };
  // Reaps the children that have ended (the caller holds mu_).
  void ReapEnded() {
    for (auto it = children_.begin(); it != children_.end();) {
      pid_t r = waitpid(it->pid, nullptr, WNOHANG);
      if (r == it->pid || (r < 0 && errno == ECHILD)) {  // ECHILD: reaped by someone else
        close(it->pfd);
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        ReapEnded();
        if (stop_ || children_.empty()) {
          running_ = false;
          return;
        }
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (auto &c : children_) fds.push_back(pollfd{c.pfd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        uint64_t v;
        (void)!read(wake_, &v, sizeof v);
      }
    }
  }
  std::mutex mu_;
  std::vector<Child> children_;  // [mu_]
  std::thread thread_;           // [mu_]
  bool running_ = false;         // [mu_]
  bool stop_ = false;            // [mu_]
  int wake_ = -1;                // set once under mu_
};

Reaper &TheReaper() {
  static Reaper *r = new Reaper();
  return *r;
}

struct ClassReg {
  CLSID clsid;
  IUnknown *obj;
  DWORD ctx;
  std::shared_ptr<rpc::Apartment> apt;
  std::unique_ptr<Listener> listener;
};

struct ClassTable {
  std::mutex mu;
  std::map<DWORD, ClassReg> regs;
  DWORD next = 1;
  std::map<std::string, std::weak_ptr<rpc::Connection>> clients;  // socket path -> connection
  std::set<CLSID> offered;  // classes this process offered to others (revoked ones too)
};
ClassTable &Classes() {
  static ClassTable *t = new ClassTable();
  return *t;
}

bool EnsureDir(const std::string &path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  return (st.st_mode & 077) == 0;
}

std::string SocketPath(REFCLSID clsid) {
  return RuntimeDirectory() + "/" + GuidToString(clsid) + ".sock";
}

bool FillAddress(const std::string &path, sockaddr_un *addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Connects to a class socket; -1 when nobody listens. The server must be of our own user.
int TryConnect(const std::string &path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

class FileLock {
 public:
  explicit FileLock(const std::string &path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

int Listen(REFCLSID clsid, HRESULT *hr) {
  std::string dir = RuntimeDirectory();
  if (!EnsureDir(dir)) {
    *hr = E_ACCESSDENIED;
    return -1;
  }
  std::string path = SocketPath(clsid);
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    *hr = E_INVALIDARG;
    return -1;
  }
  FileLock bindLock(dir + "/" + GuidToString(clsid) + ".bind");
  int other = TryConnect(path);
  if (other >= 0) {  // a live server of the class already listens
    close(other);
    *hr = CO_E_OBJISREG;
    return -1;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    *hr = E_FAIL;
    return -1;
  }
  chmod(path.c_str(), 0600);
  *hr = S_OK;
  return fd;
}

// The program registered for the class: the LocalServer32 default value, one path (surrounding
// double quotes removed). It is never handed to a shell.
bool LocalServerProgram(REFCLSID clsid, std::string *program) {
  std::string v;
  if (!reg::ReadString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(clsid) + "\\LocalServer32", "",
                       &v))
    return false;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return false;
  *program = v;
  return true;
}

// Starts program -Embedding in a session of its own, as our child, which the reaper reaps when
// it ends. False when it could not be run (then it is reaped here).
bool StartServer(const std::string &program) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  std::string prog = program;
  std::string arg = "-Embedding";
  char *argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return false;
  }
  if (pid == 0) {
    close(p[0]);
    setsid();
    execv(argv[0], argv);
    int e = errno;
    (void)!write(p[1], &e, sizeof e);
    _exit(127);
  }
  close(p[1]);
  int e = 0;
  ssize_t n;
  while ((n = read(p[0], &e, sizeof e)) < 0 && errno == EINTR) {}
  close(p[0]);
  if (n != 0) {  // the program could not be run
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return false;
  }
  if (!TheReaper().Add(pid)) QTRACE(kTraceRpc, "cannot watch server %d: it is not reaped", pid);
  return true;
}

HRESULT ConnectLocalServer(REFCLSID clsid, std::shared_ptr<rpc::Connection> *out) {
  std::string dir = RuntimeDirectory();
  if (!EnsureDir(dir)) return E_ACCESSDENIED;
  std::string path = SocketPath(clsid);
  {
    std::lock_guard<std::mutex> g(Classes().mu);
    auto it = Classes().clients.find(path);
    if (it != Classes().clients.end()) {
      auto c = it->second.lock();
      if (c && !c->closed()) {
        *out = c;
        return S_OK;
      }
      Classes().clients.erase(it);
    }
  }
  int fd = TryConnect(path);
  if (fd < 0) {
    // One client starts the server; the others wait for the lock and then find its socket.
    FileLock lock(dir + "/" + GuidToString(clsid) + ".lock");
    if (!lock.ok()) return E_ACCESSDENIED;
    fd = TryConnect(path);
    if (fd < 0) {
      std::string program;
      if (!LocalServerProgram(clsid, &program)) return REGDB_E_CLASSNOTREG;
      if (!StartServer(program)) return CO_E_SERVER_EXEC_FAILURE;
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(ActivationTimeout());
      while ((fd = TryConnect(path)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
        usleep(5000);
      }
    }
  }
  auto conn = std::make_shared<rpc::Connection>(fd);
  if (!conn->Start()) return E_OUTOFMEMORY;
  rpc::RegisterConnection(conn);
  {
    std::lock_guard<std::mutex> g(Classes().mu);
    Classes().clients[path] = conn;
  }
  *out = conn;
  return S_OK;
}

// Stops handing out conn for clsid's server (it is ending): the next activation connects anew,
// which starts a new server when the class is no longer offered.
void ForgetClient(REFCLSID clsid, rpc::Connection *conn) {
  std::lock_guard<std::mutex> g(Classes().mu);
  auto it = Classes().clients.find(SocketPath(clsid));
  if (it == Classes().clients.end()) return;
  auto c = it->second.lock();
  if (!c || c.get() == conn) Classes().clients.erase(it);
}

// True for what a server that is ending answers an activation (or an activation's
// CreateInstance) with: another attempt reaches a server that stays.
bool ServerWasEnding(HRESULT hr) { return hr == RPC_E_DISCONNECTED || hr == CO_E_SERVER_STOPPING; }
constexpr int kActivationAttempts = 4;

HRESULT RemoteGetClassObjectOnce(REFCLSID clsid, REFIID riid, void **ppv) {
  std::shared_ptr<rpc::Connection> conn;
  HRESULT hr = ConnectLocalServer(clsid, &conn);
  if (FAILED(hr)) return hr;
  hr = [&] {
    rpc::Writer w(conn.get());
    w.buffer().resize(rpc::kFrameHeader + rpc::kCallHead, 0);
    w.Guid(clsid);
    w.Guid(riid);
    std::vector<uint8_t> reply;
    hr = conn->Call(w.buffer(), &reply);
    if (FAILED(hr)) return hr;
    rpc::Reader r(reply.data(), reply.size(), conn.get());
    int32_t mhr = 0;
    r.I32(&mhr);
    if (FAILED(mhr)) return mhr;
    if (!r.Interface(riid, ppv) || !*ppv) return RPC_E_INVALID_DATA;
    return S_OK;
  }();
  if (ServerWasEnding(hr)) ForgetClient(clsid, conn.get());
  return hr;
}

// A server that is just ending (its last client gone) may still take a connection, or answer
// that it stops: then the class is asked for again, which starts a new server.
HRESULT RemoteGetClassObject(REFCLSID clsid, REFIID riid, void **ppv) {
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < kActivationAttempts; ++attempt) {
    hr = RemoteGetClassObjectOnce(clsid, riid, ppv);
    if (!ServerWasEnding(hr)) return hr;
  }
  return CO_E_SERVER_EXEC_FAILURE;
}

bool FindLocalClass(REFCLSID clsid, ComPtr<IUnknown> *obj, std::shared_ptr<rpc::Apartment> *apt,
                    DWORD needCtx) {
  std::lock_guard<std::mutex> g(Classes().mu);
  for (auto &kv : Classes().regs) {
    if (kv.second.clsid == clsid && (kv.second.ctx & needCtx)) {
      *obj = ComPtr<IUnknown>(kv.second.obj);
      if (apt) *apt = kv.second.apt;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace rpc {
std::shared_ptr<Apartment> CurrentSta() { return t_state.count > 0 ? t_state.sta : nullptr; }

HRESULT ActivatorGetClassObject(REFCLSID clsid, REFIID riid, void **ppv,
                                std::shared_ptr<Apartment> *apt) {
  *ppv = nullptr;
  ComPtr<IUnknown> obj;
  if (!FindLocalClass(clsid, &obj, apt, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
    // A class revoked while its clients still come: this server is ending.
    std::lock_guard<std::mutex> g(Classes().mu);
    return Classes().offered.count(clsid) ? CO_E_SERVER_STOPPING : REGDB_E_CLASSNOTREG;
  }
  return obj->QueryInterface(riid, ppv);
}

void ShutdownRuntime() {
  std::vector<std::unique_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> g(Classes().mu);
    for (auto &kv : Classes().regs) listeners.push_back(std::move(kv.second.listener));
    Classes().clients.clear();
  }
  listeners.clear();
  ShutdownRpc();
  TheReaper().Stop();
}
}  // namespace rpc

std::string RuntimeDirectory() {
  const char *x = std::getenv("XDG_RUNTIME_DIR");
  if (x && *x) {
    EnsureDir(std::string(x) + "/quovin-com");
    return std::string(x) + "/quovin-com";
  }
  std::string d = "/tmp/quovin-com-" + std::to_string(getuid());
  EnsureDir(d);
  return d;
}

void SetActivationTimeout(DWORD ms) { g_activationTimeout = ms; }
DWORD ActivationTimeout() {
  if (DWORD v = g_activationTimeout.load()) return v;
  if (const char *e = std::getenv("QUOVIN_COM_ACTIVATION_TIMEOUT_MS")) {
    long v = std::strtol(e, nullptr, 10);
    if (v > 0 && v < 600000) return DWORD(v);
  }
  return 10000;
}

int ApartmentEventFd() {
  auto sta = rpc::CurrentSta();
  return sta ? sta->eventFd : -1;
}

int DispatchApartmentCalls(DWORD timeoutMs) {
  auto sta = rpc::CurrentSta();
  return sta ? sta->RunPending(timeoutMs) : 0;
}

bool InSingleThreadedApartment() { return rpc::CurrentSta() != nullptr; }

}  // namespace com

using namespace com;

HRESULT CoInitializeEx(void *, DWORD coinit) {
  DWORD model =
      (coinit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  if (t_state.count > 0) {
    if (t_state.model != model) return RPC_E_CHANGED_MODE;
    ++t_state.count;
    ++g_initCount;
    return S_FALSE;
  }
  t_state.model = model;
  if (model == COINIT_APARTMENTTHREADED) t_state.sta = std::make_shared<rpc::Apartment>();
  t_state.count = 1;
  ++g_initCount;
  return S_OK;
}

HRESULT CoInitialize(void *reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_state.count <= 0) return;
  if (--t_state.count == 0) {
    if (auto sta = std::move(t_state.sta)) sta->End();
  }
  if (--g_initCount == 0) rpc::ShutdownRuntime();
}

HRESULT CoInitializeSecurity(void *, LONG, void *, void *, DWORD, DWORD, void *, DWORD, void *) {
  return S_OK;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *unk, DWORD clsctx, DWORD, DWORD *cookie) {
  if (cookie) *cookie = 0;
  if (!unk || !cookie) return E_INVALIDARG;
  bool offer = clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER);
  int fd = -1;
  if (offer) {
    HRESULT hr;
    fd = Listen(clsid, &hr);
    if (fd < 0) return hr;
  }
  // The class is in the table before its listener takes the first connection: a client that
  // comes at once finds it.
  unk->AddRef();
  DWORD c;
  {
    std::lock_guard<std::mutex> g(Classes().mu);
    c = Classes().next++;
    if (offer) Classes().offered.insert(clsid);
    Classes().regs[c] = ClassReg{clsid, unk, clsctx, rpc::CurrentSta(), nullptr};
  }
  if (offer) {
    std::unique_ptr<Listener> listener;
    try {
      listener = std::make_unique<Listener>(fd);
    } catch (const std::exception &e) {
      rpc::TraceFault("starting a class's listener", e.what());
      close(fd);
      {
        std::lock_guard<std::mutex> g(Classes().mu);
        Classes().regs.erase(c);
      }
      unlink(SocketPath(clsid).c_str());
      unk->Release();
      return E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> g(Classes().mu);
    Classes().regs[c].listener = std::move(listener);  // the cookie is not given out yet
  }
  *cookie = c;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  ClassReg reg;
  {
    std::lock_guard<std::mutex> g(Classes().mu);
    auto it = Classes().regs.find(cookie);
    if (it == Classes().regs.end()) return CO_E_OBJNOTREG;
    reg = std::move(it->second);
    Classes().regs.erase(it);
  }
  if (reg.listener) {
    // The socket goes first, while it is surely ours (a server starting now waits for the bind
    // lock and finds this one still listening); then the listener. Unlinked after the close,
    // it could be the socket of the server that replaces this one.
    std::string dir = RuntimeDirectory();
    {
      FileLock bindLock(dir + "/" + GuidToString(reg.clsid) + ".bind");
      unlink(SocketPath(reg.clsid).c_str());
    }
    reg.listener.reset();
  }
  reg.obj->Release();
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void *, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IUnknown> obj;
  if (FindLocalClass(clsid, &obj, nullptr, clsctx)) return obj->QueryInterface(riid, ppv);
  if (clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER))
    return RemoteGetClassObject(clsid, riid, ppv);
  return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD clsctx, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsctx & CLSCTX_INPROC_SERVER) {
    HRESULT hr = CreateRuntimeObject(clsid, riid, ppv);
    if (hr != REGDB_E_CLASSNOTREG)
      return outer && SUCCEEDED(hr)
                 ? (static_cast<IUnknown *>(*ppv)->Release(), *ppv = nullptr, CLASS_E_NOAGGREGATION)
                 : hr;
  }
  // The class object of a local server that is ending makes nothing: then the activation
  // starts over (with a new server).
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < kActivationAttempts; ++attempt) {
    ComPtr<IClassFactory> factory;
    hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    rpc::ProxyManager *remote = rpc::AsProxy(factory.get());
    hr = factory->CreateInstance(outer, riid, ppv);
    if (!remote || !ServerWasEnding(hr)) return hr;
    ForgetClient(clsid, remote->connection());
  }
  return hr == RPC_E_DISCONNECTED ? CO_E_SERVER_EXEC_FAILURE : hr;
}
