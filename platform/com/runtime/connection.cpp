// A connection: one Unix socket to one peer process, carrying calls both ways.
//
// Frames (a 16-byte header, then the payload) are written whole under the write lock; what the
// socket will not take at once waits in the connection's outgoing queue, which the runtime's
// flusher thread writes as the peer reads. A peer that lets the queue grow past its bound is
// hung up on, so no thread ever blocks writing to a slow reader.
//
// Reading follows the read-lead protocol: at any moment at most one thread leads, that is,
// reads frames from the socket. A caller of the multithreaded apartment that waits for its
// reply leads while nobody else does, so in the common case it reads its own reply and no
// other thread wakes. Whatever the leader reads that is not its own reply it hands on: a reply
// to the caller waiting for it, a release to the export table, a call to its apartment or to
// the pool. When a leader stops leading it wakes the first caller still waiting, which takes the
// lead. The connection's reader thread leads when no caller does (the connection is idle, or
// only single-threaded callers wait, which dispatch their apartment's calls instead of
// reading); it stands back while multithreaded callers wait and for a moment after handing a
// reply to one, who may well call again at once. An incoming call for the multithreaded
// apartment runs on the thread that read it; while it runs, the relief thread watches the
// socket, and a frame that arrives meanwhile sends a pool thread to read on (at once when more
// was read already), so a peer's calls still run side by side while a quick call costs no
// thread hop. Every wait is on a condition with its wake-up: nothing polls.
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "runtime/internal.h"

namespace com::rpc {
namespace {

// A caller outside any STA whose reply another thread reads watches for it a short while
// before it sleeps: the reader then seldom has to wake the caller's thread.
constexpr auto kReplySpin = std::chrono::microseconds(100);
// How long the reader thread leaves the reading to a multithreaded caller that just had its
// reply (it may call again at once).
constexpr auto kStandBack = std::chrono::milliseconds(1);
// Bytes that may wait in a connection's outgoing queue: a frame is queued while less than this
// waits (so one frame of any size always fits); beyond it the peer is hung up on.
constexpr size_t kMaxQueued = 1u << 20;
// The first step of a payload buffer; it then grows with the bytes that arrive.
constexpr size_t kPayloadStep = 64 * 1024;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Runtime {
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> live;  // [mu]
};
Runtime &TheRuntime() {
  static Runtime *r = new Runtime();
  return *r;
}

// The flusher: one thread that writes the outgoing queues of all connections as their peers
// read. Started when a queue first fills, stopped with the runtime.
class Flusher {
 public:
  // Watches c until its queue is empty (c->Flush() says so).
  void Watch(const std::shared_ptr<Connection> &c) {
    {
      std::lock_guard<std::mutex> g(mu_);
      watched_.push_back(c);
      if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (!thread_.joinable()) {
        stop_ = false;
        try {
          thread_ = std::thread([this] {
            NameThread("com-flusher");
            Run();
          });
        } catch (const std::system_error &e) {
          TraceFault("starting the flusher thread", e.what());
          watched_.pop_back();
          c->HangUp("its replies cannot be sent");
          return;
        }
      }
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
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
    watched_.clear();
  }

 private:
  void Run() {
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (stop_) return;
        conns = watched_;
      }
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (auto &c : conns) fds.push_back(pollfd{c->SocketFd(), POLLOUT, 0});
      int n = poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) {
        TraceFault("the flusher's poll", std::strerror(errno));
        return;
      }
      if (fds[0].revents) {
        uint64_t v;
        (void)!read(wake_, &v, sizeof v);
      }
      for (size_t i = 0; i < conns.size(); ++i) {
        if (!fds[i + 1].revents || conns[i]->Flush()) continue;
        // Written out (or closed): no longer watched; one entry per period of waiting output.
        std::lock_guard<std::mutex> g(mu_);
        auto it = std::find(watched_.begin(), watched_.end(), conns[i]);
        if (it != watched_.end()) watched_.erase(it);
      }
      conns.clear();
    }
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> watched_;  // [mu_]
  std::thread thread_;                                // [mu_]
  bool stop_ = false;                                 // [mu_]
  int wake_ = -1;                                     // set once under mu_
};

Flusher &TheFlusher() {
  static Flusher *f = new Flusher();
  return *f;
}

// The relief: one thread that watches the sockets of connections whose reader runs a call
// itself (epoll, one shot per call). When a frame arrives meanwhile, it sends a pool thread to
// read on, so calls of one peer still run side by side; a call that ends first costs no other
// thread a wake-up.
class Relief {
 public:
  // Watches c's socket once for readability (c runs a call and nobody reads).
  void Arm(Connection *c, uint64_t serial, std::atomic<bool> *added) {
    // Set before the socket is added: a reader sent by the relief may arm next at once.
    bool first = !added->exchange(true);
    std::unique_lock<std::mutex> l(mu_);
    if (ep_ < 0) ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (first) conns_[serial] = c->weak_from_this();
    if (!thread_.joinable()) {
      stop_ = false;
      if (wake_ < 0) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event w{};
        w.events = EPOLLIN;
        w.data.u64 = 0;
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &w);
      }
      try {
        thread_ = std::thread([this] {
          NameThread("com-relief");
          Run();
        });
      } catch (const std::system_error &e) {
        TraceFault("starting the relief thread", e.what());
      }
    }
    l.unlock();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = serial;
    if (epoll_ctl(ep_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->SocketFd(), &ev) != 0)
      QTRACE(kTraceRpc, "cannot watch fd %d: %s", c->SocketFd(), std::strerror(errno));
  }
  // Stops watching c's socket (the call ended; c reads on itself unless relieved).
  void Disarm(Connection *c) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c->SocketFd(), &ev);
  }
  void Forget(uint64_t serial) {
    std::lock_guard<std::mutex> g(mu_);
    conns_.erase(serial);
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
  }

 private:
  void Run() {
    epoll_event evs[16];
    for (;;) {
      int n = epoll_wait(ep_, evs, 16, -1);
      if (n < 0 && errno != EINTR) {
        TraceFault("the relief's epoll_wait", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == 0) {
          uint64_t v;
          (void)!read(wake_, &v, sizeof v);
          std::lock_guard<std::mutex> g(mu_);
          if (stop_) return;
          continue;
        }
        std::shared_ptr<Connection> c;
        {
          std::lock_guard<std::mutex> g(mu_);
          auto it = conns_.find(evs[i].data.u64);
          if (it != conns_.end()) c = it->second.lock();
        }
        if (c) c->Relieve();
      }
    }
  }
  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Connection>> conns_;  // [mu_] by serial
  std::thread thread_;                                   // [mu_]
  bool stop_ = false;                                    // [mu_]
  int ep_ = -1;                                          // set once under mu_
  int wake_ = -1;                                        // set once under mu_
};

Relief &TheRelief() {
  static Relief *r = new Relief();
  return *r;
}

std::atomic<uint64_t> g_nextSerial{1};

}  // namespace

Connection::Connection(int fd) : fd_(fd), serial_(g_nextSerial++) {}
Connection::~Connection() {
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  if (!fdClosed_) close(fd_);
}

bool Connection::Start() {
  try {
    reader_ = std::thread([this] {
      NameThread("com-reader");
      ReaderLoop();
      readerEnded_ = true;
    });
  } catch (const std::system_error &e) {
    TraceFault("starting a connection's reader thread", e.what());
    return false;
  }
  return true;
}

void Connection::Shutdown() {
  HangUp(nullptr);
  leadCv_.notify_all();
}

void Connection::HangUp(const char *why) {
  std::lock_guard<std::mutex> g(writeMu_);
  HangUpLocked(why);
}

void Connection::HangUpLocked(const char *why) {
  if (fdClosed_ || hungUp_) return;
  hungUp_ = true;
  if (why) QTRACE(kTraceRpc, "hung up on a peer (fd %d): %s", fd_, why);
  // The reader sees the end and cleans up; the peer sees it now.
  ::shutdown(fd_, SHUT_RDWR);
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
  std::unique_lock<std::mutex> g(writeMu_);
  if (closed_ || hungUp_) return false;
  size_t off = 0;
  if (outq_.empty()) {
    while (off < m.size()) {
      ssize_t n = ::send(fd_, m.data() + off, m.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      HangUpLocked(n < 0 ? std::strerror(errno) : "the socket took nothing");
      return false;
    }
    if (off == m.size()) return true;
  }
  if (queued_ >= kMaxQueued) {
    HangUpLocked("it does not read what is sent to it (outgoing queue full)");
    return false;
  }
  queued_ += m.size() - off;
  outq_.push_back(Pending{std::move(m), off});
  bool watch = !flushing_;
  flushing_ = true;
  g.unlock();
  if (watch) TheFlusher().Watch(shared_from_this());
  return true;
}

int Connection::SocketFd() const { return fd_; }

bool Connection::Flush() {
  std::lock_guard<std::mutex> g(writeMu_);
  while (!outq_.empty() && !closed_ && !hungUp_) {
    Pending &p = outq_.front();
    ssize_t n =
        ::send(fd_, p.bytes.data() + p.off, p.bytes.size() - p.off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p.off += size_t(n);
      queued_ -= size_t(n);
      if (p.off == p.bytes.size()) outq_.pop_front();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    HangUpLocked(n < 0 ? std::strerror(errno) : "the socket took nothing");
  }
  outq_.clear();
  queued_ = 0;
  flushing_ = false;
  return false;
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
    WaitAsReader(pc);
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

bool Connection::Holds(uint64_t oid) {
  std::lock_guard<std::mutex> g(mu);
  return held_.count(oid) != 0;
}

void Connection::TakeBackExports(const std::vector<uint64_t> &oids) {
  for (uint64_t oid : oids) {
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = held_.find(oid);
      if (it == held_.end()) continue;  // already given back with the connection
      if (--it->second == 0) held_.erase(it);
    }
    std::vector<IUnknown *> rel;
    std::shared_ptr<Apartment> apt;
    {
      std::lock_guard<std::mutex> g(TheExports().mu);
      DropRefs(oid, 1, &rel, &apt);
    }
    ReleaseAllIn(apt, std::move(rel));
  }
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
      char why[80];
      std::snprintf(why, sizeof why, "not a frame (length %u, kind %u)", len, unsigned(*kind));
      HangUp(why);
      ok = false;
    } else {
      // The buffer grows with what arrives: a header alone never costs its announced length.
      payload->clear();
      size_t got = 0;
      while (ok && got < len) {
        size_t step = std::min<size_t>(len - got, std::max(kPayloadStep, got));
        payload->resize(got + step);
        ok = ReadExact(payload->data() + got, step);
        got += step;
      }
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

void Connection::ReleaseLead(bool mtaReply) {
  std::shared_ptr<PendingCall> next;
  bool wakeReader = false;
  // Frames already read into the buffer raise no event on the socket: if the reader runs a
  // call itself, the relief is asked now to send a pool thread for them.
  bool buffered = rpos_ < rend_;
  {
    std::lock_guard<std::mutex> g(leadMu_);
    leading_.store(false);
    // A multithreaded caller that just had its reply may call again at once, and then reads
    // its own reply.
    if (mtaReply) standBackUntil_ = std::chrono::steady_clock::now() + kStandBack;
    // The first waiting caller still without its reply takes over; else the reader thread.
    for (auto &w : mtaWaiting_)
      if (!w->ready.load(std::memory_order_acquire)) {
        next = w;
        break;
      }
    // Callers that have their replies and still stand in the list wake the reader as they go.
    wakeReader = readFailed_.load() || staWaiters_ > 0 || mtaWaiting_.empty();
  }
  if (next) {
    std::lock_guard<std::mutex> g(next->mu);
    next->cv.notify_all();
  }
  if (wakeReader) leadCv_.notify_all();
  if (buffered) Relieve();
}

void Connection::WaitAsReader(const std::shared_ptr<PendingCall> &pcp) {
  PendingCall &pc = *pcp;
  {
    std::lock_guard<std::mutex> g(leadMu_);
    mtaWaiting_.push_back(pcp);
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
      ReleaseLead(false);
      if (!ok || kind == kReply || kind == kFault) continue;
      if (kind == kRelease)
        HandleRelease(payload);
      else
        Dispatch(kind, id, payload);  // this thread goes on waiting
      continue;
    }
    // Another thread reads: watch a short while for the reply or for the lead to come free,
    // then sleep until either happens (the leader wakes this caller when it stops leading).
    auto until = std::chrono::steady_clock::now() + kReplySpin;
    for (int i = 0;
         !pc.ready.load(std::memory_order_acquire) && leading_.load(std::memory_order_relaxed);
         ++i) {
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      CpuRelax();
    }
    if (pc.ready.load(std::memory_order_acquire) || !leading_.load()) continue;
    std::unique_lock<std::mutex> l(pc.mu);
    pc.cv.wait(l, [&] { return pc.done || (!leading_.load() && !readFailed_.load()); });
  }
  std::shared_ptr<PendingCall> next;
  bool wakeReader = false;
  {
    std::lock_guard<std::mutex> g(leadMu_);
    mtaWaiting_.erase(std::find(mtaWaiting_.begin(), mtaWaiting_.end(), pcp));
    // This caller may call again at once: the reader thread leaves the reading to it a moment.
    standBackUntil_ = std::chrono::steady_clock::now() + kStandBack;
    if (!leading_.load()) {
      // The lead is free (it may have been offered to this caller): pass it on.
      for (auto &w : mtaWaiting_)
        if (!w->ready.load(std::memory_order_acquire)) {
          next = w;
          break;
        }
    }
    // A reader thread that went to sleep for good while callers waited must now look again.
    wakeReader = mtaWaiting_.empty() && readerSleeps_;
  }
  if (next) {
    std::lock_guard<std::mutex> g(next->mu);
    next->cv.notify_all();
  }
  if (wakeReader) leadCv_.notify_all();
}

// Hands an incoming call to its apartment, or to the pool.
void Connection::Dispatch(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload) {
  std::shared_ptr<Apartment> apt = ApartmentOf(payload);
  auto self = shared_from_this();
  std::function<void()> task = [self, kind, id, payload = std::move(payload)]() mutable {
    self->Execute(kind, id, payload);
  };
  if (!apt)
    PostToPool(std::move(task));
  else if (!apt->Post(std::move(task)))
    RefuseCall(kind, id);
}

std::shared_ptr<Apartment> Connection::ApartmentOf(const std::vector<uint8_t> &payload) {
  if (payload.size() < 8) return nullptr;
  uint64_t oid = 0;
  std::memcpy(&oid, payload.data(), 8);
  std::lock_guard<std::mutex> g(TheExports().mu);
  auto it = TheExports().byOid.find(oid);
  return it != TheExports().byOid.end() ? it->second.apt : nullptr;
}

void Connection::ReaderLoop() {
  bool handedOver = false;
  if (!RunGuarded("reading a connection", [&] { handedOver = ReadFrames(); })) {
    readFailed_.store(true);
    HangUp("reading its frames failed");
  }
  if (handedOver) return;
  RunGuarded("ending a connection", [&] { CleanUp(); });
  std::lock_guard<std::mutex> g(doneMu_);
  readingDone_ = true;
  doneCv_.notify_all();
}

bool Connection::ReadFrames() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(leadMu_);
      for (;;) {
        if (readFailed_.load()) break;
        // Multithreaded callers that wait take the lead themselves (they are woken for it).
        bool waiters = staWaiters_ == 0 && !mtaWaiting_.empty();
        if (!leading_.load() && !waiters) {
          if (staWaiters_ > 0 || std::chrono::steady_clock::now() >= standBackUntil_) break;
          leadCv_.wait_until(l, standBackUntil_);  // a caller's moment to call again
          continue;
        }
        // Told when the lead comes free with no caller to take it, or the callers are gone.
        readerSleeps_ = true;
        leadCv_.wait(l);
        readerSleeps_ = false;
      }
      leading_.store(true);
    }
    uint8_t kind = 0;
    uint64_t id = 0;
    std::vector<uint8_t> payload;
    bool ok = ReadFrame(&kind, &id, &payload);
    bool buffered = rpos_ < rend_;  // read while this thread still leads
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
    ReleaseLead(mtaCaller);
    if (!ok) return false;
    if (reply) {
      // delivered above
    } else if (kind == kRelease) {
      HandleRelease(payload);
    } else if (HandleCall(kind, id, payload, buffered)) {
      return true;
    }
  }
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
bool Connection::HandleCall(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload,
                            bool buffered) {
  std::shared_ptr<Apartment> apt = ApartmentOf(payload);
  auto self = shared_from_this();
  if (apt) {
    auto task = [self, kind, id, payload = std::move(payload)]() mutable {
      self->Execute(kind, id, payload);
    };
    if (!apt->Post(std::move(task))) RefuseCall(kind, id);
    return false;
  }
  if (buffered) {
    // More has arrived already: a pool thread reads on at once.
    PostToPool([self] { self->ReaderLoop(); });
    Execute(kind, id, payload);
    return true;
  }
  // Nothing else has arrived: run the call here, with the relief watching for what comes
  // meanwhile; read on here afterwards unless the reading went to a pool thread.
  // Each call run this way has its own generation: a reader relieved during its call must not
  // mistake a later call's watch for its own.
  uint64_t mine = (relief_.load() & ~uint64_t(3)) + 4;
  relief_.store(mine | kRelievable);
  TheRelief().Arm(this, serial_, &reliefAdded_);
  // The watch ends before the answer goes: the caller's next call, which may follow at once,
  // is then read here and not by a thread woken for it.
  bool relieved = false;
  Execute(kind, id, payload, [&] {
    uint64_t expected = mine | kRelievable;
    relieved = !relief_.compare_exchange_strong(expected, mine | kNotRelievable);
    if (!relieved) TheRelief().Disarm(this);
  });
  return relieved;
}

void Connection::Relieve() {
  uint64_t v = relief_.load();
  if ((v & 3) != kRelievable) return;
  if (!relief_.compare_exchange_strong(v, (v & ~uint64_t(3)) | kRelieved)) return;
  auto self = shared_from_this();
  PostToPool([self] { self->ReaderLoop(); });
}

// A call for an object whose single-threaded apartment has ended: such objects take no more
// calls (they would run on a thread that is not theirs).
void Connection::RefuseCall(uint8_t kind, uint64_t id) {
  if (kind != kCall) return;
  QTRACE(kTraceRpc, "refused a call: its object's apartment has ended");
  std::vector<uint8_t> out(kFrameHeader + 4, 0);
  HRESULT hr = RPC_E_DISCONNECTED;
  std::memcpy(out.data() + kFrameHeader, &hr, 4);
  SendFrame(out, kFault, id);
}

void Connection::Execute(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload,
                         const std::function<void()> &beforeAnswer) {
  Writer out;
  bool oneWay = kind == kOneWay;
  HRESULT hr = DispatchCall(this, payload.data(), payload.size(), nullptr, &out, &oneWay);
  if (beforeAnswer) beforeAnswer();
  if (kind == kOneWay || oneWay) {
    TakeBackExports(out.exported());  // nobody reads what a one-way call would answer
    return;
  }
  if (SUCCEEDED(hr) && out.buffer().size() - kFrameHeader > kMaxMessage)
    hr = E_OUTOFMEMORY;  // no message holds it
  if (SUCCEEDED(hr)) {
    if (SendFrame(out.buffer(), kReply, id)) return;
    TakeBackExports(out.exported());  // the reply never went
    return;
  }
  TakeBackExports(out.exported());
  if (hr == RPC_E_INVALID_DATA || hr == RPC_E_INVALID_METHOD)
    QTRACE(kTraceRpc, "refused a call of %zu bytes: 0x%08x", payload.size(), unsigned(hr));
  std::vector<uint8_t> fault(kFrameHeader + 4, 0);
  std::memcpy(fault.data() + kFrameHeader, &hr, 4);
  SendFrame(fault, kFault, id);
}

void Connection::CleanUp() {
  std::map<uint64_t, std::shared_ptr<PendingCall>> pending;
  std::map<uint64_t, uint64_t> held;
  std::map<IClassFactory *, long> locks;
  {
    // Nothing reads (the reading has failed) and nothing writes (closed_, under writeMu_) any
    // more: the descriptor goes now, not when the last reference to this object does.
    std::lock_guard<std::mutex> w(writeMu_);
    closed_ = true;
    if (!hungUp_) QTRACE(kTraceRpc, "peer on fd %d hung up", fd_);
    ::shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fdClosed_ = true;
    TheRelief().Forget(serial_);
    outq_.clear();
    queued_ = 0;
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
      for (long i = 0; i < n; ++i) RunGuarded("LockServer", [f] { f->LockServer(FALSE); });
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
  TheFlusher().Stop();
  TheRelief().Stop();
  StopPool();
}

}  // namespace com::rpc
