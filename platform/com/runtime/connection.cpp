// Connections.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "runtime/internal.h"

namespace com::rpc {
namespace {

// A caller outside any STA whose reply another thread reads watches for it a short while
// before it sleeps: the reader then seldom has to wake the caller's thread.
constexpr auto kReplySpin = std::chrono::microseconds(100);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Runtime {
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> live;
};
Runtime &TheRuntime() {
  static Runtime *r = new Runtime();
  return *r;
}

}  // namespace

// ---- connections
Connection::Connection(int fd) : fd_(fd) {}
Connection::~Connection() {
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  if (fd_ >= 0) close(fd_);
}

void Connection::Start() {
  reader_ = std::thread([this] {
    ReaderLoop();
    readerEnded_ = true;
  });
}

void Connection::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  leadCv_.notify_all();
}

void Connection::Join() {
  {
    std::unique_lock<std::mutex> l(doneMu_);
    doneCv_.wait(l, [this] { return readingDone_; });
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool Connection::SendFrame(std::vector<uint8_t> &m, uint8_t kind, uint64_t id) {
  if (m.size() < kFrameHeader || m.size() - kFrameHeader > kMaxMessage) return false;
  PutU32(m.data(), uint32_t(m.size() - kFrameHeader));
  m[4] = kind;
  m[5] = 0;
  m[6] = m[7] = 0;
  PutU64(m.data() + 8, id);
  std::lock_guard<std::mutex> g(writeMu_);
  if (closed_) return false;
  size_t off = 0;
  while (off < m.size()) {
    ssize_t n = ::send(fd_, m.data() + off, m.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

HRESULT Connection::Call(std::vector<uint8_t> &message, std::vector<uint8_t> *reply) {
  if (closed_) return RPC_E_DISCONNECTED;
  if (message.size() < kFrameHeader || message.size() - kFrameHeader > kMaxMessage)
    return E_OUTOFMEMORY;
  auto pc = std::make_shared<PendingCall>();
  pc->sta = CurrentSta();
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closed_) return RPC_E_DISCONNECTED;
    id = nextCall_++;
    pending_[id] = pc;
  }
  if (!SendFrame(message, kCall, id)) {
    std::lock_guard<std::mutex> g(mu);
    pending_.erase(id);
    return RPC_E_DISCONNECTED;
  }
  if (pc->sta) {
    {
      std::lock_guard<std::mutex> g(leadMu_);
      ++staWaiters_;
    }
    leadCv_.notify_all();  // the reader thread serves STA callers
    pc->sta->RunUntil([&] { return pc->done; });
    std::lock_guard<std::mutex> g(leadMu_);
    --staWaiters_;
  } else {
    WaitAsReader(*pc);
  }
  if (pc->kind == kReply && pc->data.size() >= 4) {
    *reply = std::move(pc->data);
    return S_OK;
  }
  HRESULT hr = RPC_E_DISCONNECTED;
  if (pc->kind == kFault && pc->data.size() >= 4) std::memcpy(&hr, pc->data.data(), 4);
  if (SUCCEEDED(hr)) hr = RPC_E_INVALID_DATA;
  return hr;
}

void Connection::SendOneWay(std::vector<uint8_t> &message) { SendFrame(message, kOneWay, 0); }

bool Connection::SendRelease(uint64_t oid, uint32_t count) {
  std::vector<uint8_t> m(kFrameHeader + 12);
  PutU64(m.data() + kFrameHeader, oid);
  PutU32(m.data() + kFrameHeader + 8, count);
  return SendFrame(m, kRelease, 0);
}

bool Connection::NoteExport(uint64_t oid) {
  // closed_ is set before CleanUp takes held_ under mu: a reference noted here is either
  // given back by CleanUp or refused.
  std::lock_guard<std::mutex> g(mu);
  if (closed_) return false;
  ++held_[oid];
  return true;
}

bool Connection::NoteServerLock(IClassFactory *factory, bool lock) {
  IUnknown *drop = nullptr;
  {
    std::lock_guard<std::mutex> g(mu);
    if (lock) {
      if (closed_) return false;
      if (serverLocks_[factory]++ == 0) factory->AddRef();
      return true;
    }
    auto it = serverLocks_.find(factory);
    if (it == serverLocks_.end()) return false;
    if (--it->second == 0) {
      serverLocks_.erase(it);
      drop = factory;
    }
  }
  if (drop) drop->Release();
  return true;
}

ProxyManager *Connection::AcquireProxy(uint64_t oid) {
  std::lock_guard<std::mutex> g(mu);
  auto it = proxies.find(oid);
  ProxyManager *m = nullptr;
  if (it != proxies.end() && it->second->TryAddRef()) {
    m = it->second;
  } else {
    m = new ProxyManager(shared_from_this(), oid);
    m->refs_ = 1;
    proxies[oid] = m;
  }
  ++m->remoteRefs;
  return m;
}

void Connection::ForgetProxy(ProxyManager *mgr, uint64_t oid, uint32_t *remoteRefs) {
  std::lock_guard<std::mutex> g(mu);
  auto it = proxies.find(oid);
  if (it != proxies.end() && it->second == mgr) proxies.erase(it);
  *remoteRefs = mgr->remoteRefs;
  mgr->remoteRefs = 0;
}

bool Connection::ReadExact(uint8_t *p, size_t n) {
  while (n) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      if (n >= rbuf_.size()) {
        // A large payload goes straight to its place.
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        continue;
      }
      ssize_t r = ::recv(fd_, rbuf_.data(), rbuf_.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      rend_ = size_t(r);
    }
    size_t k = std::min(n, rend_ - rpos_);
    std::memcpy(p, rbuf_.data() + rpos_, k);
    rpos_ += k;
    p += k;
    n -= k;
  }
  return true;
}

bool Connection::ReadFrame(uint8_t *kind, uint64_t *id, std::vector<uint8_t> *payload) {
  if (readFailed_.load()) return false;
  uint8_t h[kFrameHeader];
  bool ok = ReadExact(h, sizeof h);
  if (ok) {
    uint32_t len;
    std::memcpy(&len, h, 4);
    std::memcpy(id, h + 8, 8);
    *kind = h[4];
    if (len > kMaxMessage || *kind < kCall || *kind > kRelease) {
      ok = false;  // not our peer: hang up
    } else {
      payload->resize(len);
      ok = !len || ReadExact(payload->data(), len);
    }
  }
  if (!ok) readFailed_.store(true);
  return ok;
}

void Connection::DeliverReply(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload) {
  std::shared_ptr<PendingCall> pc;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      pc = it->second;
      pending_.erase(it);
    }
  }
  if (!pc) return;  // a reply nobody waits for
  std::mutex &m = pc->sta ? pc->sta->mu : pc->mu;
  {
    std::lock_guard<std::mutex> g(m);
    pc->kind = kind;
    pc->data = std::move(payload);
    pc->done = true;
    pc->ready.store(true, std::memory_order_release);
  }
  if (pc->sta)
    pc->sta->cv.notify_all();
  else
    pc->cv.notify_all();
}

void Connection::ReleaseLead() {
  {
    std::lock_guard<std::mutex> g(leadMu_);
    leading_.store(false);
  }
  if (readFailed_.load()) {
    leadCv_.notify_all();  // the reader thread ends the connection
    return;
  }
  // A caller that waits without leading takes over.
  std::vector<std::shared_ptr<PendingCall>> waiting;
  {
    std::lock_guard<std::mutex> g(mu);
    for (auto &kv : pending_)
      if (!kv.second->sta) {
        waiting.push_back(kv.second);
        break;
      }
  }
  for (auto &w : waiting) {
    std::lock_guard<std::mutex> g(w->mu);
    w->cv.notify_all();
  }
}

void Connection::WaitAsReader(PendingCall &pc) {
  {
    std::lock_guard<std::mutex> g(leadMu_);
    ++mtaWaiters_;
  }
  while (!pc.ready.load(std::memory_order_acquire)) {
    bool lead = false;
    {
      std::lock_guard<std::mutex> g(leadMu_);
      if (!leading_.load() && !readFailed_.load()) {
        leading_.store(true);
        lead = true;
      }
    }
    if (lead) {
      uint8_t kind = 0;
      uint64_t id = 0;
      std::vector<uint8_t> payload;
      bool ok = !pc.ready.load(std::memory_order_acquire) && ReadFrame(&kind, &id, &payload);
      // A reply is handed on before the lead is: the next leader must not read on for a
      // reply this thread already took.
      if (ok && (kind == kReply || kind == kFault)) DeliverReply(kind, id, payload);
      ReleaseLead();
      if (!ok || kind == kReply || kind == kFault) continue;
      if (kind == kRelease) {
        HandleRelease(payload);
      } else {
        // An incoming call: to its apartment, or to the pool; this thread goes on waiting.
        uint64_t oid = 0;
        std::shared_ptr<Apartment> apt;
        if (payload.size() >= 8) {
          std::memcpy(&oid, payload.data(), 8);
          std::lock_guard<std::mutex> g(TheExports().mu);
          auto it = TheExports().byOid.find(oid);
          if (it != TheExports().byOid.end()) apt = it->second.apt;
        }
        auto self = shared_from_this();
        std::function<void()> task = [self, kind, id, payload = std::move(payload)]() mutable {
          self->Execute(kind, id, payload);
        };
        if (!apt)
          PostToPool(std::move(task));
        else if (!apt->Post(std::move(task)))
          RefuseCall(kind, id);
      }
      continue;
    }
    // Another thread reads: watch a short while for the reply or for the lead to come free,
    // then sleep until either happens.
    auto until = std::chrono::steady_clock::now() + kReplySpin;
    for (int i = 0;
         !pc.ready.load(std::memory_order_acquire) && leading_.load(std::memory_order_relaxed);
         ++i) {
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      CpuRelax();
    }
    if (pc.ready.load(std::memory_order_acquire) || !leading_.load()) continue;
    std::unique_lock<std::mutex> l(pc.mu);
    pc.cv.wait_for(l, std::chrono::milliseconds(1),
                   [&] { return pc.done || (!leading_.load() && !readFailed_.load()); });
  }
  std::lock_guard<std::mutex> g(leadMu_);
  --mtaWaiters_;
  // This caller may call again at once: the reader thread leaves the reading to it a moment.
  standBackUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
}

void Connection::ReaderLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(leadMu_);
      for (;;) {
        if (readFailed_.load()) break;
        auto now = std::chrono::steady_clock::now();
        bool standBack = staWaiters_ == 0 && (mtaWaiters_ > 0 || now < standBackUntil_);
        if (!leading_.load() && !standBack) break;
        leadCv_.wait_for(l, std::chrono::milliseconds(1));
      }
      leading_.store(true);
    }
    uint8_t kind = 0;
    uint64_t id = 0;
    std::vector<uint8_t> payload;
    bool ok = ReadFrame(&kind, &id, &payload);
    bool reply = ok && (kind == kReply || kind == kFault);
    bool mtaCaller = false;
    if (reply) {
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = pending_.find(id);
        mtaCaller = it != pending_.end() && !it->second->sta;
      }
      // Handed on before the lead, as a leading caller does.
      DeliverReply(kind, id, payload);
    }
    {
      std::lock_guard<std::mutex> g(leadMu_);
      leading_.store(false);
      // A caller of the multithreaded apartment may call again at once, and then reads its
      // own reply.
      if (mtaCaller)
        standBackUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    }
    if (!ok) break;
    if (reply) {
      // delivered above
    } else if (kind == kRelease) {
      HandleRelease(payload);
    } else if (HandleCall(kind, id, payload)) {
      return;
    }
  }
  CleanUp();
  std::lock_guard<std::mutex> g(doneMu_);
  readingDone_ = true;
  doneCv_.notify_all();
}

void Connection::HandleRelease(const std::vector<uint8_t> &payload) {
  if (payload.size() != 12) return;
  uint64_t oid;
  uint32_t n;
  std::memcpy(&oid, payload.data(), 8);
  std::memcpy(&n, payload.data() + 8, 4);
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = held_.find(oid);
    if (it == held_.end()) return;  // never given to this peer
    if (n > it->second) n = uint32_t(it->second);
    it->second -= n;
    if (!it->second) held_.erase(it);
  }
  std::vector<IUnknown *> rel;
  std::shared_ptr<Apartment> apt;
  {
    std::lock_guard<std::mutex> g(TheExports().mu);
    DropRefs(oid, n, &rel, &apt);
  }
  ReleaseAllIn(apt, std::move(rel));
}

// A call for the multithreaded apartment runs at once on the thread that read it, while a pool
// thread goes on reading; a call for a single-threaded apartment is queued to its thread.
bool Connection::HandleCall(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload) {
  uint64_t oid = 0;
  std::shared_ptr<Apartment> apt;
  if (payload.size() >= 8) {
    std::memcpy(&oid, payload.data(), 8);
    std::lock_guard<std::mutex> g(TheExports().mu);
    auto it = TheExports().byOid.find(oid);
    if (it != TheExports().byOid.end()) apt = it->second.apt;
  }
  auto self = shared_from_this();
  if (apt) {
    auto task = [self, kind, id, payload = std::move(payload)]() mutable {
      self->Execute(kind, id, payload);
    };
    if (!apt->Post(std::move(task))) RefuseCall(kind, id);
    return false;
  }
  PostToPool([self] { self->ReaderLoop(); });
  Execute(kind, id, payload);
  return true;
}

// A call for an object whose single-threaded apartment has ended: such objects take no more
// calls (they would run on a thread that is not theirs).
void Connection::RefuseCall(uint8_t kind, uint64_t id) {
  if (kind != kCall) return;
  std::vector<uint8_t> out(kFrameHeader + 4, 0);
  HRESULT hr = RPC_E_DISCONNECTED;
  std::memcpy(out.data() + kFrameHeader, &hr, 4);
  SendFrame(out, kFault, id);
}

void Connection::Execute(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out;
  bool oneWay = kind == kOneWay;
  HRESULT hr = DispatchCall(this, payload.data(), payload.size(), nullptr, &out, &oneWay);
  if (kind == kOneWay || oneWay) return;
  if (SUCCEEDED(hr) && out.size() - kFrameHeader > kMaxMessage)
    hr = E_OUTOFMEMORY;  // no message holds it
  if (FAILED(hr)) {
    out.assign(kFrameHeader + 4, 0);
    std::memcpy(out.data() + kFrameHeader, &hr, 4);
    SendFrame(out, kFault, id);
  } else {
    SendFrame(out, kReply, id);
  }
}

void Connection::CleanUp() {
  std::map<uint64_t, std::shared_ptr<PendingCall>> pending;
  std::map<uint64_t, uint64_t> held;
  std::map<IClassFactory *, long> locks;
  {
    std::lock_guard<std::mutex> w(writeMu_);
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now, not when this object goes
  }
  {
    std::lock_guard<std::mutex> g(mu);
    pending.swap(pending_);
    held.swap(held_);
    locks.swap(serverLocks_);
  }
  for (auto &kv : pending) {
    auto &pc = kv.second;
    std::mutex &m = pc->sta ? pc->sta->mu : pc->mu;
    {
      std::lock_guard<std::mutex> g(m);
      pc->kind = kFault;
      pc->data.assign(4, 0);
      HRESULT hr = RPC_E_DISCONNECTED;
      std::memcpy(pc->data.data(), &hr, 4);
      pc->done = true;
      pc->ready.store(true, std::memory_order_release);
    }
    if (pc->sta)
      pc->sta->cv.notify_all();
    else
      pc->cv.notify_all();
  }
  // Everything the peer held goes back: its object references and its server locks.
  for (auto &kv : held) {
    std::vector<IUnknown *> rel;
    std::shared_ptr<Apartment> apt;
    {
      std::lock_guard<std::mutex> g(TheExports().mu);
      DropRefs(kv.first, kv.second, &rel, &apt);
    }
    ReleaseAllIn(apt, std::move(rel));
  }
  for (auto &kv : locks) {
    IClassFactory *f = kv.first;
    long n = kv.second;
    PostToPool([f, n] {
      for (long i = 0; i < n; ++i) f->LockServer(FALSE);
      f->Release();
    });
  }
  // No reaping here: two readers ending together would wait for each other. The next new
  // connection or the runtime's shutdown joins this thread.
}

void RegisterConnection(const std::shared_ptr<Connection> &c) {
  ReapConnections();
  std::lock_guard<std::mutex> g(TheRuntime().mu);
  TheRuntime().live.push_back(c);
}

void ReapConnections() {
  std::vector<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> g(TheRuntime().mu);
    auto &v = TheRuntime().live;
    for (auto it = v.begin(); it != v.end();) {
      // A reader thread still running a call (which may wait for whoever connects now) is
      // left for a later reap.
      if ((*it)->closed() && (*it)->ReaderThreadEnded() && !(*it)->IsReaderThread()) {
        done.push_back(*it);
        it = v.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A connection whose reader is this thread stays for the next reap: a thread never joins
  // itself.
  for (auto &c : done) c->Join();
}

void ShutdownRpc() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> g(TheRuntime().mu);
    all = TheRuntime().live;
  }
  for (auto &c : all) c->Shutdown();
  for (auto &c : all) c->Join();
  ReapConnections();
  StopPool();
}

}  // namespace com::rpc
