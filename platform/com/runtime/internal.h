// Inside the COM runtime: apartments and the worker pool (apartment.cpp), connections with
// their flusher and relief threads (connection.cpp), the export table and the stub dispatcher
// (exports.cpp), the proxy managers (proxy.cpp) and activation (activation.cpp). Not for code
// outside the runtime, except its own tests.
//
// Locks: every lock of the runtime is taken alone (a connection's leadMu_, mu and writeMu_,
// a waiting call's mutex, the export table's, the pool's, the flusher's and the relief's),
// with one nesting: a proxy manager's lock, then the marshaler table's. No lock is held while
// an object's code runs (an AddRef aside) or while a thread blocks on a socket.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/object.h"
#include "com/rpc.h"
#include "win32/trace.h"

namespace com {
HRESULT CreateRuntimeObject(REFCLSID clsid, REFIID riid, void **ppv);

namespace rpc {

// The exception barrier. Code of others (objects, sinks, class factories, tasks) runs inside
// Guarded: an exception it throws is traced with `what` and becomes `fault`, so no exception
// ever crosses a call boundary or ends a runtime thread.
void TraceFault(const char *what, const char *exception);
template <class F>
HRESULT Guarded(const char *what, HRESULT fault, F &&f) noexcept {
  try {
    return f();
  } catch (const std::exception &e) {
    TraceFault(what, e.what());
  } catch (...) {
    TraceFault(what, "an exception of unknown type");
  }
  return fault;
}
// The same for work without a result: false when it threw.
template <class F>
bool RunGuarded(const char *what, F &&f) noexcept {
  return Guarded(what, E_FAIL, [&] {
           f();
           return S_OK;
         }) == S_OK;
}

// Names the calling thread (as ps and debuggers show it): "com-pool", "com-reader"...
void NameThread(const char *name);

// Frame: u32 payload length, u8 kind, u8 flags, u16 0, u64 call id; then the payload.
constexpr size_t kFrameHeader = 16;
// Call payload head: u64 object id, IID, u32 method.
constexpr size_t kCallHead = 8 + 16 + 4;
enum Kind : uint8_t { kCall = 1, kOneWay = 2, kReply = 3, kFault = 4, kRelease = 5 };
constexpr uint64_t kActivatorOid = 0;

// A single-threaded apartment: the queue of calls for its thread and the eventfd that shows
// them to the thread's event loop.
class Apartment {
 public:
  Apartment();
  ~Apartment();
  // False when the apartment has ended (the task is dropped).
  bool Post(std::function<void()> task);
  // Runs queued calls until done() holds (done is checked under the apartment's lock).
  void RunUntil(const std::function<bool()> &done);
  int RunPending(DWORD timeoutMs);
  void End();
  std::mutex mu;
  std::condition_variable cv;
  int eventFd = -1;
  std::thread::id owner;

 private:
  std::deque<std::function<void()>> queue_;
  bool alive_ = true;
};

std::shared_ptr<Apartment> CurrentSta();

// The growing pool of threads that run calls into multithreaded-apartment objects.
void PostToPool(std::function<void()> task);
// Runs task in apt (null: the pool).
void PostTo(const std::shared_ptr<Apartment> &apt, std::function<void()> task);

struct PendingCall {
  std::shared_ptr<Apartment> sta;  // the waiting thread's STA, which keeps dispatching
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> ready{false};  // done, seen without the lock (set after kind and data)
  uint8_t kind = 0;
  std::vector<uint8_t> data;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd);
  ~Connection();
  // Starts the reader thread; false when no thread could be started (the connection is then
  // dropped by its owner).
  bool Start();
  // Sends a call and waits for its reply; reply holds the payload (HRESULT first).
  HRESULT Call(std::vector<uint8_t> &message, std::vector<uint8_t> *reply);
  void SendOneWay(std::vector<uint8_t> &message);
  bool SendRelease(uint64_t oid, uint32_t count);
  // Sends a frame whose payload starts at message[kFrameHeader] without ever blocking: what
  // the socket does not take at once is queued (message may be taken for it). False when the
  // connection is closed or was hung up on (the queue is full).
  bool SendFrame(std::vector<uint8_t> &message, uint8_t kind, uint64_t id);
  // Writes queued frames as far as the socket takes them; false once nothing is left to write
  // (or the connection ended). For the flusher thread.
  bool Flush();
  int SocketFd() const;
  // A frame arrived while the reader runs a call itself: a pool thread reads on (relief
  // thread).
  void Relieve();
  // Ends the connection from our side (why, when given, is traced): the reader sees the end
  // and cleans up.
  void HangUp(const char *why);
  void Shutdown();
  void Join();
  bool closed() const { return closed_.load(); }
  bool IsReaderThread() const { return reader_.get_id() == std::this_thread::get_id(); }
  // True once the connection's first reader thread has run to its end (it may have gone on
  // running a call after the reading passed to a pool thread).
  bool ReaderThreadEnded() const { return readerEnded_.load(); }
  // References the peer received to our objects. False once the connection has closed: the
  // reference was never noted and the caller gives it back.
  bool NoteExport(uint64_t oid);
  // True when the peer holds a reference to our object oid (only then may it call it).
  bool Holds(uint64_t oid);
  // Gives back one reference of each oid noted for a message that never reached the peer.
  void TakeBackExports(const std::vector<uint64_t> &oids);
  // LockServer calls the peer made on a class factory, undone when the peer goes.
  // False for an unlock that this peer holds no lock for (it is then not passed on), and for
  // a lock on a closed connection (the caller undoes it).
  bool NoteServerLock(IClassFactory *factory, bool lock);
  // The proxy manager of the peer's object oid with one more reference and one more remote
  // reference; made when there is none.
  ProxyManager *AcquireProxy(uint64_t oid);
  void ForgetProxy(ProxyManager *mgr, uint64_t oid, uint32_t *remoteRefs);

  std::mutex mu;
  std::map<uint64_t, ProxyManager *> proxies;  // [mu]

 private:
  struct Pending {
    std::vector<uint8_t> bytes;  // a whole frame
    size_t off;                  // bytes of it already written
  };
  // Reads and hands on frames until the connection ends (false) or the reading passed to
  // another thread (true). Run by the reader thread, then by pool threads in turn.
  bool ReadFrames();
  void ReaderLoop();
  // Reads n bytes through the read buffer (only the thread that leads reading calls it).
  bool ReadExact(uint8_t *p, size_t n);
  // Reads one frame; false when the connection ended or the peer sent what is not a frame.
  bool ReadFrame(uint8_t *kind, uint64_t *id, std::vector<uint8_t> *payload);
  // Hands a reply or fault to the call waiting for it.
  void DeliverReply(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload);
  // A caller of the multithreaded apartment waits for its reply: it reads the connection
  // itself while nobody else does, handing what is not its reply on.
  void WaitAsReader(const std::shared_ptr<PendingCall> &pc);
  // Ends this thread's lead and wakes whoever reads next (mtaReply: the frame just read was
  // the reply of a multithreaded caller, who may well call again at once).
  void ReleaseLead(bool mtaReply);
  void HangUpLocked(const char *why);  // the caller holds writeMu_
  void CleanUp();
  void HandleRelease(const std::vector<uint8_t> &payload);
  // True when the call runs on this thread and reading went on on another one. buffered: more
  // bytes were in the read buffer when the call was read.
  bool HandleCall(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload, bool buffered);
  // Queues an incoming call to its apartment or the pool.
  void Dispatch(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload);
  // The apartment of the object a call payload names (null: the multithreaded one).
  static std::shared_ptr<Apartment> ApartmentOf(const std::vector<uint8_t> &payload);
  // Runs a call and sends its answer (beforeAnswer, when given, runs between the two).
  void Execute(uint8_t kind, uint64_t id, std::vector<uint8_t> &payload,
               const std::function<void()> &beforeAnswer = nullptr);
  void RefuseCall(uint8_t kind, uint64_t id);

  // Reading: one thread at a time leads (reads frames); see connection.cpp.
  std::mutex leadMu_;
  std::condition_variable leadCv_;                        // the reader thread waits on it
  std::atomic<bool> leading_{false};                      // written under leadMu_
  std::atomic<bool> readFailed_{false};                   // set once, by the leader
  std::vector<std::shared_ptr<PendingCall>> mtaWaiting_;  // [leadMu_] in arrival order
  int staWaiters_ = 0;                                    // [leadMu_]
  bool readerSleeps_ = false;  // [leadMu_] the reader thread waits untimed on leadCv_
  std::chrono::steady_clock::time_point standBackUntil_{};  // [leadMu_]
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool readingDone_ = false;  // [doneMu_]

  const int fd_;
  const uint64_t serial_;  // names the connection to the relief thread
  // The reader runs a call itself: kRelievable until the call ends (then kNotRelievable) or
  // the relief sends a pool thread to read on (kRelieved); above the two low bits, the
  // generation of the call.
  enum : uint64_t { kNotRelievable = 0, kRelievable = 1, kRelieved = 2 };
  std::atomic<uint64_t> relief_{kNotRelievable};
  std::atomic<bool> reliefAdded_{false};  // the socket is in the relief's epoll set
  // Bytes received and not yet taken: one recv usually brings a whole frame, often several.
  // [the leader]
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(64 * 1024);
  size_t rpos_ = 0, rend_ = 0;  // [the leader]
  std::thread reader_;
  std::atomic<bool> readerEnded_{false};
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};  // written under writeMu_
  bool fdClosed_ = false;            // [writeMu_] fd_ closed (by CleanUp)
  bool hungUp_ = false;              // [writeMu_] shut down from our side
  std::deque<Pending> outq_;         // [writeMu_] frames waiting for the socket
  size_t queued_ = 0;                // [writeMu_] bytes of outq_ not yet written
  bool flushing_ = false;            // [writeMu_] the flusher watches this connection
  uint64_t nextCall_ = 1;            // [mu]
  std::map<uint64_t, std::shared_ptr<PendingCall>> pending_;  // [mu]
  std::map<uint64_t, uint64_t> held_;            // [mu] object id -> references the peer holds
  std::map<IClassFactory *, long> serverLocks_;  // [mu] one reference held per factory
};

// Runs one call message's stub (the payload after the frame header) on behalf of conn. The
// result goes to *reply (a frame header's room, then HRESULT and outs) unless the call failed in transport, in which case the
// transport HRESULT is returned.
// An exception thrown by the object is caught here and answered as RPC_E_SERVERFAULT; on any
// failure the references the reply would have carried are given back.
HRESULT DispatchCall(Connection *conn, const uint8_t *payload, size_t size, IUnknown *target,
                     Writer *reply, bool *oneWay);

// The identity proxy of one object of a peer. Its interface proxies share its reference count.
class ProxyManager final : public IUnknown {
 public:
  ProxyManager(std::shared_ptr<Connection> conn, uint64_t oid)
      : conn_(std::move(conn)), oid_(oid) {}
  HRESULT QueryInterface(REFIID riid, void **ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // The proxy for iid (made when needed, no reference added); null without a marshaler.
  IUnknown *InterfaceProxy(REFIID iid);
  bool TryAddRef();
  Connection *connection() const { return conn_.get(); }
  std::shared_ptr<Connection> connectionPtr() const { return conn_; }
  uint64_t oid() const { return oid_; }
  uint32_t remoteRefs = 0;  // guarded by the connection's mu
  std::atomic<ULONG> refs_{0};

 private:
  ~ProxyManager();
  std::shared_ptr<Connection> conn_;
  uint64_t oid_;
  std::mutex mu_;
  std::map<IID, std::unique_ptr<ProxyBase>> itfs_;
};

// ---- the export table
struct ExportEntry {
  IUnknown *identity = nullptr;
  std::map<IID, IUnknown *> itfs;
  uint64_t refs = 0;
  std::shared_ptr<Apartment> apt;
};

struct Exports {
  std::mutex mu;
  std::map<uint64_t, ExportEntry> byOid;
  std::map<IUnknown *, uint64_t> byIdentity;
  uint64_t next = 1;
};
Exports &TheExports();
// Drops n references of oid; the released pointers are returned for release in their apartment.
// The caller holds TheExports().mu.
void DropRefs(uint64_t oid, uint64_t n, std::vector<IUnknown *> *toRelease,
              std::shared_ptr<Apartment> *apt);
// Releases ptrs in apt (null: on the pool).
void ReleaseAllIn(const std::shared_ptr<Apartment> &apt, std::vector<IUnknown *> ptrs);
// Stops and joins the worker pool's threads.
void StopPool();

inline void PutU32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void PutU64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// Exports p (an interface iid of its object) to conn; returns the object id (0 on failure).
uint64_t Export(Connection *conn, IUnknown *p, REFIID iid, const std::shared_ptr<Apartment> &apt);
// The proxy manager behind p when p is a proxy, else null.
ProxyManager *AsProxy(IUnknown *p);

// Runtime-wide registries.
void RegisterConnection(const std::shared_ptr<Connection> &c);
void ReapConnections();
// Registers the marshalers of the runtime's own interfaces (class factory, connection points,
// enumerators, data objects and advise sinks).
void RegisterOleMarshalers();
// The activator: the class object of clsid registered for other processes, as riid.
HRESULT ActivatorGetClassObject(REFCLSID clsid, REFIID riid, void **ppv,
                                std::shared_ptr<Apartment> *apt);
// Stops listeners, closes every connection and joins every runtime thread.
void ShutdownRuntime();
void ShutdownRpc();

}  // namespace rpc
}  // namespace com
