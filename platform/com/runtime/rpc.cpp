// The object RPC: apartments and the worker pool, connections, the export table, proxy
// managers and the stub dispatcher.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "runtime/internal.h"

namespace com::rpc {
namespace {

// A private interface id: a proxy answers it with its manager, so the runtime can tell a proxy
// from a real object.
constexpr IID IID_ProxyManagerSelf = {
    0x6d1c4a70, 0x2f3e, 0x4b8a, {0x9e, 0x51, 0x0c, 0x77, 0x35, 0xa2, 0xd4, 0x18}};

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

// ---- the worker pool
class Pool {
 public:
  // Starts a thread when more tasks are queued than threads are idle. With one idle thread, a
  // first task only wakes it; a second posted before it has woken makes the queue 2 against 1
  // idle, so a thread is added. At kMaxThreads the task waits until a running one finishes.
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { Run(); });
    } else {
      cv_.notify_one();
    }
  }
  // Ends the threads after they have emptied the queue, then clears stop_ so that later posts work
  // again. The thread list is swapped out first because joining under mu_ would block the very
  // threads that need mu_ to finish.
  void Stop() {
    std::vector<std::thread> ts;
    {
      std::unique_lock<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
      ts.swap(threads_);
    }
    for (auto &t : ts)
      if (t.get_id() != std::this_thread::get_id())
        t.join();
      else
        t.detach();
    std::lock_guard<std::mutex> g(mu_);
    stop_ = false;
  }

 private:
  static constexpr size_t kMaxThreads = 512;
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stop_) return;
        // idle_ stays raised until the woken thread holds mu_ again, which is why Post compares it
        // with the queue length instead of testing it for zero.
        ++idle_;
        cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task();
      // The task is destroyed while unlocked, since its captures may hold the last reference to a
      // connection or another object whose destructor takes locks or posts work.
      task = nullptr;
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

Pool &ThePool() {
  // Never deleted, so threads still running during static destruction find the pool alive. The
  // other process-wide tables here are kept the same way.
  static Pool *p = new Pool();
  return *p;
}

// ---- the export table
struct ExportEntry {
  // The identity pointer and each pointer in itfs own one COM reference. refs is something else:
  // it counts the references given to peers over all connections, and the entry goes when it
  // reaches zero. A null apt means calls run on the pool or a reading thread.
  IUnknown *identity = nullptr;
  std::map<IID, IUnknown *> itfs;
  uint64_t refs = 0;
  std::shared_ptr<Apartment> apt;
};

// byOid and byIdentity mirror each other and change together under mu. Ids come from a growing
// counter and are not reused, so a late release for a removed object finds nothing. Counting
// starts at 1 because Export returns 0 for failure.
struct Exports {
  std::mutex mu;
  std::map<uint64_t, ExportEntry> byOid;
  std::map<IUnknown *, uint64_t> byIdentity;
  uint64_t next = 1;
};
Exports &TheExports() {
  static Exports *e = new Exports();
  return *e;
}

// Drops n references of oid; the released pointers are returned for release in their apartment.
void DropRefs(uint64_t oid, uint64_t n, std::vector<IUnknown *> *toRelease,
              std::shared_ptr<Apartment> *apt) {
  // The caller must hold the table's mutex. The pointers are only collected here, because
  // releasing them runs object code that may come back to this table.
  Exports &ex = TheExports();
  auto it = ex.byOid.find(oid);
  if (it == ex.byOid.end()) return;  // disconnected meanwhile
  ExportEntry &e = it->second;
  // A count that is too large ends at zero instead of wrapping: dropping 5 of 3 leaves 0 and
  // removes the entry.
  e.refs = n >= e.refs ? 0 : e.refs - n;
  if (e.refs) return;
  *apt = e.apt;
  for (auto &kv : e.itfs) toRelease->push_back(kv.second);
  toRelease->push_back(e.identity);
  // The byIdentity entry goes first, since e refers into the byOid node that the next line
  // destroys.
  ex.byIdentity.erase(e.identity);
  ex.byOid.erase(it);
}

// An object's last Release may run its destructor, so it is queued to the apartment the object
// belongs to; a null apartment sends it to the pool.
void ReleaseAllIn(const std::shared_ptr<Apartment> &apt, std::vector<IUnknown *> ptrs) {
  if (ptrs.empty()) return;
  PostTo(apt, [ptrs = std::move(ptrs)] {
    for (auto *p : ptrs) p->Release();
  });
}

// Copies in host byte order, with no alignment needed at p; both ends of a connection must
// therefore have the same byte order.
void PutU32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

struct Runtime {
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> live;
};
Runtime &TheRuntime() {
  static Runtime *r = new Runtime();
  return *r;
}

}  // namespace

// ---- apartments
Apartment::Apartment()
    : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner(std::this_thread::get_id()) {}
Apartment::~Apartment() {
  if (eventFd >= 0) close(eventFd);
}

// Fails once End has run, which leaves the caller to choose between the pool and refusing the
// call. The event descriptor is signalled besides the condition variable, so a thread waiting on
// descriptors can notice the task too.
bool Apartment::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!alive_) return false;
    queue_.push_back(std::move(task));
    cv.notify_all();
  }
  uint64_t one = 1;
  if (eventFd >= 0) (void)!write(eventFd, &one, sizeof one);
  return true;
}

// Runs queued tasks while waiting, so an object in this apartment can be called back during its
// own outgoing call. done is evaluated with mu held and must be made true under mu, or the wakeup
// could be missed. It is tested before the queue, so tasks may be left over on return.
void Apartment::RunUntil(const std::function<bool()> &done) {
  std::unique_lock<std::mutex> l(mu);
  while (!done()) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task();
      task = nullptr;
      l.lock();
      continue;
    }
    cv.wait(l);
  }
}

int Apartment::RunPending(DWORD timeoutMs) {
  uint64_t v;
  // The event is cleared before the queue is drained. A task posted later signals it again;
  // clearing afterwards could wipe the signal of a task that was not run. The descriptor is
  // non-blocking, so the read returns at once when nothing was posted.
  if (eventFd >= 0) (void)!read(eventFd, &v, sizeof v);
  int ran = 0;
  std::unique_lock<std::mutex> l(mu);
  if (queue_.empty() && timeoutMs)
    cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return !queue_.empty(); });
  while (!queue_.empty()) {
    auto task = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    task();
    task = nullptr;
    ++ran;
    l.lock();
  }
  return ran;
}

// After alive_ is cleared under the lock, Post accepts nothing more, so the swapped-out queue is
// complete. Its tasks run unlocked because they may use the apartment themselves.
void Apartment::End() {
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard<std::mutex> g(mu);
    alive_ = false;
    rest.swap(queue_);
  }
  // Calls that never ran still have to answer their callers: run them here, on the thread.
  for (auto &t : rest) t();
}

void PostToPool(std::function<void()> task) { ThePool().Post(std::move(task)); }

void PostTo(const std::shared_ptr<Apartment> &apt, std::function<void()> task) {
  if (apt) {
    // The task is passed as a copy: if the apartment has ended, the original is still intact for
    // the pool.
    if (apt->Post(task)) return;
  }
  PostToPool(std::move(task));
}

// ---- connections
Connection::Connection(int fd) : fd_(fd) {}
Connection::~Connection() {
  // The last reference may be dropped on the reader thread itself, which cannot join itself and is
  // detached instead. The descriptor is closed last, after a joined reader can no longer use it.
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
    // Says only that the first reader thread has returned. Reading may have moved on to a pool
    // thread by then, so ReapConnections tests closed() as well.
    readerEnded_ = true;
  });
}

void Connection::Shutdown() {
  // A blocked recv returns at once after this, the read fails, and the reader loop goes on to
  // CleanUp, which is what sets closed_. The descriptor stays open here because other threads may
  // still be using it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  leadCv_.notify_all();
}

// Waits in two steps: first for whichever thread holds the reading role to finish CleanUp, then
// for the thread made by Start. Joining that thread alone would not show that reading has ended.
void Connection::Join() {
  {
    std::unique_lock<std::mutex> l(doneMu_);
    doneCv_.wait(l, [this] { return readingDone_; });
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

// Fills in the header that the caller left room for: payload length at 0, kind at 4, zeros at 5 to
// 7, call id at 8. The length leaves out the header, so a release with its 12 bytes of payload
// carries 12.
bool Connection::SendFrame(std::vector<uint8_t> &m, uint8_t kind, uint64_t id) {
  if (m.size() < kFrameHeader || m.size() - kFrameHeader > kMaxMessage) return false;
  PutU32(m.data(), uint32_t(m.size() - kFrameHeader));
  m[4] = kind;
  m[5] = 0;
  m[6] = m[7] = 0;
  PutU64(m.data() + 8, id);
  // Held for the whole loop, since send may take only part of the frame and another thread's bytes
  // must not land in between. CleanUp sets closed_ under the same mutex.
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
    // Tested again under mu because CleanUp sets closed_ before it takes pending_ under mu. A call
    // added here is thus either failed by CleanUp or refused now; otherwise it could wait forever.
    if (closed_) return RPC_E_DISCONNECTED;
    id = nextCall_++;
    // Entered before sending, as the reply can arrive on another thread before SendFrame returns,
    // and DeliverReply discards ids it does not find.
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
    // An STA caller cannot block in recv, as it has to keep serving calls to its own objects. It
    // runs its queue and counts itself in staWaiters_, which keeps the reader thread from standing
    // back.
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
  // A fault that carries a success code becomes an error, so a successful result here always comes
  // with a filled reply of at least four bytes.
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

// Counts the locks this peer holds on a factory so that CleanUp can undo them. The factory is
// referenced once, at the first lock: two locks make the count 2 with one AddRef, and the second
// unlock erases the entry and releases it. Unlocking a factory this peer has not locked returns
// false.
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

// Returns the manager with a reference for the caller. TryAddRef fails on a manager whose count
// has reached zero and which is on its way out; a new one then takes its place in the map. The
// pointer can still be read, because Release must pass through ForgetProxy, and so through mu,
// before it deletes.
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
  // Counts how often the peer has sent this object, as each sending added one reference on its
  // side. An object received three times is given back in a single release message with a count of
  // 3.
  ++m->remoteRefs;
  return m;
}

void Connection::ForgetProxy(ProxyManager *mgr, uint64_t oid, uint32_t *remoteRefs) {
  std::lock_guard<std::mutex> g(mu);
  auto it = proxies.find(oid);
  // AcquireProxy may already have put a successor under this id, and that one must stay.
  if (it != proxies.end() && it->second == mgr) proxies.erase(it);
  *remoteRefs = mgr->remoteRefs;
  mgr->remoteRefs = 0;
}

// Only the thread that holds the lead may come here, because the buffer and its positions have no
// lock. Returns false at the end of the stream or on an error.
bool Connection::ReadExact(uint8_t *p, size_t n) {
  while (n) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      // Reached only with an empty buffer, so reading past it cannot reorder bytes. Once the
      // remainder is smaller than the buffer, the rest goes through it and may bring in the start
      // of the next frame.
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
    // The length is checked before the payload is resized, so a bad header cannot cause a huge
    // allocation. The kind test needs kCall to be the lowest and kRelease the highest of the frame
    // kinds.
    if (len > kMaxMessage || *kind < kCall || *kind > kRelease) {
      ok = false;  // not our peer: hang up
    } else {
      payload->resize(len);
      ok = !len || ReadExact(payload->data(), len);
    }
  }
  // The failure is lasting: after a bad or cut-off frame, nothing tells where the next one begins.
  // Later reads fail at once, and the reader loop ends the connection.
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
  // Picks the mutex the caller sleeps on: its apartment's for an STA caller, its own for the rest.
  // Setting done under it closes the gap between testing the condition and falling asleep. The
  // shared pointer keeps the call alive for the notify after the caller has returned.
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

// Passes the reading role on after one frame. The first non-STA caller in pending_ is woken; if
// there is none, the reader thread sees the free lead at its next timed check.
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
    // Locking the waiter's mutex, even with nothing to change, ensures that it is either asleep or
    // yet to test its condition, so the notify is not lost in between.
    std::lock_guard<std::mutex> g(w->mu);
    w->cv.notify_all();
  }
}

// Lets a waiting caller read the socket itself, which saves a thread switch when the next frame is
// its own reply. One thread leads at a time; it delivers other callers' replies as well and keeps
// going until its own is ready.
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
      // The reply may have come between the loop test and taking the lead. Without the second test
      // this thread could block in recv for a frame that never comes.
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
        // The call is not run on this thread, since its own reply could arrive meanwhile and would
        // then have to wait for the call to finish.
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
      // The clock is read on every 64th turn only, at i = 63, 127 and so on, to keep the loop
      // cheap.
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      CpuRelax();
    }
    if (pc.ready.load(std::memory_order_acquire) || !leading_.load()) continue;
    std::unique_lock<std::mutex> l(pc.mu);
    // The short timeout covers a free lead that was announced to another waiter: this thread looks
    // again after a millisecond in any case.
    pc.cv.wait_for(l, std::chrono::milliseconds(1),
                   [&] { return pc.done || (!leading_.load() && !readFailed_.load()); });
  }
  std::lock_guard<std::mutex> g(leadMu_);
  --mtaWaiters_;
  // This caller may call again at once: the reader thread leaves the reading to it a moment.
  standBackUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
}

// Takes the lead for one frame at a time until reading fails. Exactly one such loop is active per
// connection; when HandleCall returns true, another loop has been started on the pool and this one
// must return without cleaning up.
void Connection::ReaderLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(leadMu_);
      for (;;) {
        if (readFailed_.load()) break;
        auto now = std::chrono::steady_clock::now();
        // The reader holds back while callers outside any STA can read for themselves, and for a
        // moment after one has finished. A single STA waiter overrides that, because nobody else
        // is sure to read its reply.
        bool standBack = staWaiters_ == 0 && (mtaWaiters_ > 0 || now < standBackUntil_);
        if (!leading_.load() && !standBack) break;
        // A timed wait, because ReleaseLead signals this condition only after a failed read.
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
        // Must be looked up before DeliverReply, which removes the call from pending_.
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

// Caps the count at what this peer was given, so one peer cannot release another's references:
// with 2 held, a request for 5 drops 2 and removes the entry. The connection's mutex is let go
// before the export table's is taken, so the two are not nested.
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
  // Reading moves on before the call runs, because the call may take long or call back through
  // this connection and need a reply. The true result tells the current loop to stop.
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

// Sends a reply when the dispatcher succeeded and a fault when it did not. A method's own failure
// normally travels inside a reply as its leading HRESULT; a fault means the call could not be
// carried out or its result could not be written.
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
    // Set before the maps are swapped below. Call, NoteExport and NoteServerLock test it under mu,
    // so whatever they add is either in the swapped maps or refused.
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
    // Calls to the factory's code go to the pool, away from the reader. Each counted lock is
    // undone, and the final Release matches the single AddRef in NoteServerLock.
    PostToPool([f, n] {
      for (long i = 0; i < n; ++i) f->LockServer(FALSE);
      f->Release();
    });
  }
  // No reaping here: two readers ending together would wait for each other. The next new
  // connection or the runtime's shutdown joins this thread.
}

// ---- exports
uint64_t Export(Connection *conn, IUnknown *p, REFIID iid, const std::shared_ptr<Apartment> &apt) {
  // COM gives one IUnknown pointer per object, so this is the key that maps several interface
  // pointers of an object to one id. The function returns that id with one reference counted for
  // the peer, or 0 on failure.
  IUnknown *identity = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity))) || !identity)
    return 0;
  Exports &ex = TheExports();
  uint64_t oid;
  IUnknown *extra = nullptr;
  {
    std::lock_guard<std::mutex> g(ex.mu);
    auto it = ex.byIdentity.find(identity);
    if (it == ex.byIdentity.end()) {
      oid = ex.next++;
      ExportEntry &e = ex.byOid[oid];
      e.identity = identity;  // keeps the reference of the query
      // Without a given apartment, the object belongs to the STA of the exporting thread. Outside
      // any STA this stays null, and its calls need no particular thread.
      e.apt = apt ? apt : CurrentSta();
      ex.byIdentity[identity] = oid;
    } else {
      oid = it->second;
      extra = identity;  // the entry already holds one
    }
    ExportEntry &e = ex.byOid[oid];
    if (!e.itfs.count(iid)) {
      // p is stored as it is, without a query, so the caller must pass a pointer that really is of
      // type iid. The first pointer for an interface is kept for later exports.
      p->AddRef();
      e.itfs[iid] = p;
    }
    ++e.refs;
  }
  if (extra) extra->Release();
  // The reference is counted in the entry before it is noted for the connection, so the entry
  // cannot vanish in between. If the connection has closed, that one reference is taken back.
  if (!conn->NoteExport(oid)) {
    // The peer is gone (it died while the call that gives it this reference ran).
    std::vector<IUnknown *> rel;
    std::shared_ptr<Apartment> owner;
    {
      std::lock_guard<std::mutex> g(ex.mu);
      DropRefs(oid, 1, &rel, &owner);
    }
    ReleaseAllIn(owner, std::move(rel));
    return 0;
  }
  return oid;
}

// The private id is answered without an AddRef, so the result must not be released and is valid
// only while the caller holds p. Other objects fail the query and give null.
ProxyManager *AsProxy(IUnknown *p) {
  void *mgr = nullptr;
  if (p && SUCCEEDED(p->QueryInterface(IID_ProxyManagerSelf, &mgr)))
    return static_cast<ProxyManager *>(mgr);
  return nullptr;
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
  // All connections are told to end before the first is joined, so none waits its turn. The pool
  // stops last, because reader loops may run on it and CleanUp posts releases to it.
  for (auto &c : all) c->Shutdown();
  for (auto &c : all) c->Join();
  ReapConnections();
  ThePool().Stop();
}

// ---- proxy managers
ProxyManager::~ProxyManager() = default;

// Never raises the count from zero, where Release has already committed to deleting. A failed
// exchange reloads r, so the loop tests the new value.
bool ProxyManager::TryAddRef() {
  ULONG r = refs_.load();
  while (r > 0)
    if (refs_.compare_exchange_weak(r, r + 1)) return true;
  return false;
}

ULONG ProxyManager::Release() {
  ULONG r = --refs_;
  if (r) return r;
  uint32_t remote = 0;
  // Leaves the map before deletion, so AcquireProxy cannot find a dead manager. It also collects
  // the remote count, which goes back to the peer in one message.
  conn_->ForgetProxy(this, oid_, &remote);
  if (remote && !conn_->closed()) conn_->SendRelease(oid_, remote);
  delete this;
  return 0;
}

// Returns a pointer without adding a reference. Interface proxies are made once per IID, belong to
// the manager and live as long as it does. For IUnknown the manager itself is returned, which
// keeps the identity pointer the same.
IUnknown *ProxyManager::InterfaceProxy(REFIID iid) {
  if (iid == IID_IUnknown) return this;
  std::lock_guard<std::mutex> g(mu_);
  auto it = itfs_.find(iid);
  if (it != itfs_.end()) return it->second->Itf();
  const Marshaler *m = FindMarshaler(iid);
  if (!m || !m->makeProxy) return nullptr;
  ProxyBase *p = m->makeProxy(this);
  itfs_[iid].reset(p);
  return p->Itf();
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_ProxyManagerSelf) {
    *ppv = this;
    return S_OK;
  }
  if (riid == IID_IUnknown) {
    AddRef();
    *ppv = static_cast<IUnknown *>(this);
    return S_OK;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = itfs_.find(riid);
    if (it != itfs_.end()) {
      AddRef();
      *ppv = it->second->Itf();
      return S_OK;
    }
  }
  // An interface that cannot be marshalled is refused here, which saves a round trip.
  if (!FindMarshaler(riid)) return E_NOINTERFACE;
  // Ask the object itself: the answer brings one more reference of the same object.
  std::vector<uint8_t> msg(kFrameHeader + kCallHead);
  Writer w(conn_.get());
  w.Guid(riid);
  // The call head is the object id at 0, the IID at 8 and the method number at 24. IID_IUnknown
  // with method 0 is what DispatchCall takes as a remote query, with the wanted IID as its
  // argument.
  PutU64(msg.data() + kFrameHeader, oid_);
  Writer head;
  head.Guid(IID_IUnknown);
  std::memcpy(msg.data() + kFrameHeader + 8, head.buffer().data(), 16);
  PutU32(msg.data() + kFrameHeader + 24, 0);
  msg.insert(msg.end(), w.buffer().begin(), w.buffer().end());
  std::vector<uint8_t> reply;
  HRESULT hr = conn_->Call(msg, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size(), conn_.get());
  int32_t mhr = 0;
  r.I32(&mhr);
  if (FAILED(mhr)) return mhr;
  if (!r.Interface(riid, ppv) || !*ppv) return E_NOINTERFACE;
  return S_OK;
}

// ---- proxies
Writer ProxyBase::Args() const {
  // Leaves room for the frame header and call head, so arguments are appended in place; Call or
  // CallOneWay fills in the head and SendFrame the header.
  Writer w(mgr_->connection());
  w.buffer().resize(kFrameHeader + kCallHead);
  return w;
}

// The result is either a transport error or the method's own HRESULT, which is read off first, so
// reply->in then stands at the output values. That reader works on reply->data, which must outlive
// it.
HRESULT ProxyBase::Call(uint32_t method, Writer &args, Reply *reply) {
  if (FAILED(args.status())) return args.status();
  auto &m = args.buffer();
  PutU64(m.data() + kFrameHeader, mgr_->oid());
  Writer g;
  g.Guid(iid_);
  std::memcpy(m.data() + kFrameHeader + 8, g.buffer().data(), 16);
  PutU32(m.data() + kFrameHeader + 24, method);
  HRESULT hr = mgr_->connection()->Call(m, &reply->data);
  if (FAILED(hr)) return hr;
  reply->in = Reader(reply->data.data(), reply->data.size(), mgr_->connection());
  int32_t mhr = 0;
  reply->in.I32(&mhr);
  return mhr;
}

HRESULT ProxyBase::CallForInterface(uint32_t method, Writer &args, REFIID riid, void **out) {
  Reply r;
  HRESULT hr = Call(method, args, &r);
  if (FAILED(hr)) return hr;
  IUnknown *p = nullptr;
  if (!r.in.Interface(riid, reinterpret_cast<void **>(&p)) || !r.in.Done()) {
    if (p) p->Release();
    return RPC_E_INVALID_DATA;
  }
  // With no place to store it, the received pointer is released, so the reference the peer counted
  // for it goes back.
  if (out)
    *out = p;
  else if (p)
    p->Release();
  return hr;
}

// Nothing comes back from such a call, so neither a writing error nor a lost connection is
// reported.
void ProxyBase::CallOneWay(uint32_t method, Writer &args) {
  if (FAILED(args.status())) return;
  auto &m = args.buffer();
  PutU64(m.data() + kFrameHeader, mgr_->oid());
  Writer g;
  g.Guid(iid_);
  std::memcpy(m.data() + kFrameHeader + 8, g.buffer().data(), 16);
  PutU32(m.data() + kFrameHeader + 24, method);
  mgr_->connection()->SendOneWay(m);
}

HRESULT ProxyBase::QueryInterfaceImpl(REFIID riid, void **ppv) {
  return mgr_->QueryInterface(riid, ppv);
}
// Interface proxies have no count of their own. All of them share the manager's, so a reference
// through any one keeps the whole object alive.
ULONG ProxyBase::AddRefImpl() { return mgr_->AddRef(); }
ULONG ProxyBase::ReleaseImpl() { return mgr_->Release(); }

// ---- object references on the wire: u8 kind (0 null, 1 the sender's object, 2 the
// receiver's own object), u64 object id, IID.
void Writer::Interface(IUnknown *p, REFIID iid) {
  if (!p) {
    U8(0);
    return;
  }
  if (!conn_) return Fail(E_UNEXPECTED);
  // Tested before Export, so no reference is counted for an interface that could not be sent.
  if (iid != IID_IUnknown && !FindMarshaler(iid)) return Fail(E_NOINTERFACE);
  // A proxy going back to the peer that owns the object is sent as that peer's own id, with no new
  // reference. A proxy from another connection is exported like a local object, and calls to it
  // pass through this process.
  if (ProxyManager *m = AsProxy(p); m && m->connection() == conn_) {
    U8(2);
    U64(m->oid());
    Guid(iid);
    return;
  }
  uint64_t oid = Export(conn_, p, iid, nullptr);
  if (!oid) return Fail(E_FAIL);
  U8(1);
  U64(oid);
  Guid(iid);
}

bool Reader::Interface(REFIID riid, void **ppv) {
  *ppv = nullptr;
  uint8_t kind = 0;
  if (!U8(&kind)) return false;
  // A null pointer is a valid value: the result is true and *ppv stays null, so callers who need
  // an object must test it.
  if (kind == 0) return true;
  uint64_t oid = 0;
  IID iid;
  if (!U64(&oid) || !Guid(&iid)) return false;
  if (!conn_ || kind > 2) return Fail();
  if (kind == 2) {
    ComPtr<IUnknown> obj;
    {
      std::lock_guard<std::mutex> g(TheExports().mu);
      auto it = TheExports().byOid.find(oid);
      if (it == TheExports().byOid.end()) return Fail();
      // The object is picked up under the lock but queried after it, since the query runs its own
      // code.
      obj = ComPtr<IUnknown>(it->second.identity);
    }
    if (FAILED(obj->QueryInterface(riid, ppv))) return Fail();
    return true;
  }
  if (iid != IID_IUnknown && !FindMarshaler(iid)) return Fail();
  ProxyManager *mgr = conn_->AcquireProxy(oid);
  IUnknown *itf = mgr->InterfaceProxy(iid);
  if (!itf) {
    mgr->Release();
    return Fail();
  }
  // The reference from AcquireProxy passes to the caller here. On the other path the query adds
  // its own, and the acquired one is dropped whether or not the query succeeded.
  if (riid == iid) {
    *ppv = itf;
    return true;
  }
  HRESULT hr = itf->QueryInterface(riid, ppv);
  mgr->Release();
  if (FAILED(hr)) return Fail();
  return true;
}

// ---- the stub dispatcher
HRESULT DispatchCall(Connection *conn, const uint8_t *payload, size_t size, IUnknown *target,
                     std::vector<uint8_t> *out, bool *oneWay) {
  // Finds the object in one of three ways: the given target, the activator's reserved id, or the
  // export table. An error returned from here becomes a fault, while S_OK means that out holds a
  // reply beginning with an HRESULT, which may itself be a failure.
  Reader in(payload, size, conn);
  uint64_t oid = 0;
  IID iid;
  uint32_t method = 0;
  if (!in.U64(&oid) || !in.Guid(&iid) || !in.U32(&method)) return RPC_E_INVALID_DATA;
  Writer w(conn);
  w.buffer().resize(kFrameHeader);
  ComPtr<IUnknown> itf;
  std::shared_ptr<Apartment> clsApt;
  if (target) {
    if (FAILED(target->QueryInterface(iid, itf.put_void()))) return E_NOINTERFACE;
  } else if (oid == kActivatorOid) {
    // GetClassObject(clsid, iid)
    CLSID clsid;
    IID riid;
    if (method != 0 || !in.Guid(&clsid) || !in.Guid(&riid) || !in.Done()) return RPC_E_INVALID_DATA;
    ComPtr<IUnknown> obj;
    HRESULT hr = ActivatorGetClassObject(clsid, riid, obj.put_void(), &clsApt);
    if (SUCCEEDED(hr) && !FindMarshaler(riid) && riid != IID_IUnknown) hr = E_NOINTERFACE;
    w.I32(hr);
    if (SUCCEEDED(hr)) {
      // Written by hand instead of through Writer::Interface, which passes no apartment: the class
      // object must be tied to the one the activator reported.
      uint64_t id = Export(conn, obj.get(), riid, clsApt);
      if (!id) return E_FAIL;
      w.U8(1);
      w.U64(id);
      w.Guid(riid);
    }
    *out = std::move(w.buffer());
    return S_OK;
  } else {
    std::lock_guard<std::mutex> g(TheExports().mu);
    auto it = TheExports().byOid.find(oid);
    if (it == TheExports().byOid.end()) return RPC_E_DISCONNECTED;
    if (iid == IID_IUnknown) {
      itf = ComPtr<IUnknown>(it->second.identity);
    } else {
      auto j = it->second.itfs.find(iid);
      // Only interfaces already exported can be called. A peer obtains others through the remote
      // query below, which adds them to the entry.
      if (j == it->second.itfs.end()) return E_NOINTERFACE;
      itf = ComPtr<IUnknown>(j->second);
    }
  }
  if (iid == IID_IUnknown) {
    // Remote QueryInterface(iid)
    IID riid;
    if (method != 0 || !in.Guid(&riid) || !in.Done()) return RPC_E_INVALID_DATA;
    ComPtr<IUnknown> q;
    HRESULT hr = FindMarshaler(riid) ? itf->QueryInterface(riid, q.put_void()) : E_NOINTERFACE;
    w.I32(hr);
    if (SUCCEEDED(hr)) w.Interface(q.get(), riid);
    if (FAILED(w.status())) return w.status();
    *out = std::move(w.buffer());
    return S_OK;
  }
  const Marshaler *m = FindMarshaler(iid);
  if (!m || !m->stub) return E_NOINTERFACE;
  // One bit per method: for method 5 a mask of 0x20 shifted by 5 gives 1. The bound of 64 keeps
  // the shift within the mask's width. The flag is set before the stub runs, so a failing one-way
  // call stays unanswered too.
  if (method < 64 && (m->oneWayMethods >> method) & 1) *oneWay = true;
  HRESULT hr = m->stub(itf.get(), method, in, w);
  if (FAILED(hr)) return hr;
  if (FAILED(w.status())) return w.status();
  *out = std::move(w.buffer());
  return S_OK;
}

HRESULT DispatchCallForTest(IUnknown *obj, const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  bool oneWay = false;
  // With no connection, a non-null interface pointer cannot be read or written and makes the call
  // fail.
  return DispatchCall(nullptr, data, size, obj, &out, &oneWay);
}

// ---- marshalers
namespace {
struct MarshalerTable {
  std::mutex mu;
  std::map<IID, Marshaler> byIid;
};
MarshalerTable &Table() {
  static MarshalerTable *t = new MarshalerTable();
  return *t;
}
}  // namespace

void RegisterMarshaler(const Marshaler &m) {
  std::lock_guard<std::mutex> g(Table().mu);
  // A second registration for the same IID overwrites the entry in place, so pointers handed out
  // earlier then see the new contents.
  Table().byIid[m.iid] = m;
}

const Marshaler *FindMarshaler(REFIID iid) {
  static std::once_flag once;
  // Runs before the table's mutex is taken, so the registration can use RegisterMarshaler. It must
  // not call FindMarshaler, which would wait on this same once_flag.
  std::call_once(once, [] { RegisterOleMarshalers(); });
  std::lock_guard<std::mutex> g(Table().mu);
  auto it = Table().byIid.find(iid);
  // The pointer is used after the lock is gone. That works because entries are not removed and a
  // std::map does not move its nodes when others are added.
  return it == Table().byIid.end() ? nullptr : &it->second;
}

}  // namespace com::rpc

HRESULT CoDisconnectObject(IUnknown *unk, DWORD) {
  using namespace com;
  using namespace com::rpc;
  if (!unk) return E_INVALIDARG;
  IUnknown *identity = nullptr;
  if (FAILED(unk->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity))) || !identity)
    return E_FAIL;
  std::vector<IUnknown *> rel;
  {
    Exports &ex = TheExports();
    std::lock_guard<std::mutex> g(ex.mu);
    auto it = ex.byIdentity.find(identity);
    if (it != ex.byIdentity.end()) {
      auto e = ex.byOid.find(it->second);
      for (auto &kv : e->second.itfs) rel.push_back(kv.second);
      rel.push_back(e->second.identity);
      // Peers keep their held counts, but the id is not used again, so their releases find no
      // entry. If the object is exported later, it gets a new id.
      ex.byOid.erase(e);
      ex.byIdentity.erase(it);
    }
  }
  // The references other processes held are given back exactly once, here; their later calls
  // and releases find no object.
  for (auto *p : rel) p->Release();
  // Gives back the reference from the query above, separate from those the table held. An object
  // that was never exported passes through with just this, and the result is S_OK.
  identity->Release();
  return S_OK;
}
