// The ports of the slave library: serial slaves (RTU, ASCII) by COM number and the one TCP
// slave, each with its receiver, the query waiting for its answer and a wake pipe that Close
// uses to end a wait in progress.
#include "quaymb/quaymb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "query.h"
#include "win32/comports.h"
#include "win32/fdwait.h"
#include "win32/serial_line.h"
#include "win32/trace.h"

namespace {

using quaymb::Query;
using quaymb::Verdict;

// Lets a calling thread act as a Modbus slave: it waits for a query, hands out its address, range
// and function, and sends the reply built from the caller's data. Serial ports sit in a table by
// COM number and the TCP slave in one global pointer; both are shared pointers, so an object
// outlives its removal while a call still uses it. A wait holds the object's mutex throughout, and
// closing therefore sets a flag and signals the wake pipe before asking for that mutex. A query is
// answered at most once, and starting another wait discards the one still unanswered.
constexpr int kStopCheckMs = 10;        // a stop word is looked at this often
constexpr DWORD kAnswerWriteMs = 1000;  // an answer that cannot go out in this time is dropped
constexpr size_t kMaxTcpClients = 16;
constexpr size_t kMaxTcpQueue = 64;

// The stop word is a plain int of the caller that another thread may set during a wait, so it is
// read through atomic_ref, which needs the volatile cast away. A null pointer means the wait has
// no stop word.
bool StopRequested(volatile int *stop) {
  if (!stop) return false;
  return std::atomic_ref<int>(*const_cast<int *>(stop)).load(std::memory_order_acquire) != 0;
}

// A pipe whose read end becomes readable when Close wants a wait to end.
struct WakePipe {
  // Both ends start at -1, so Signal and the destructor do nothing for a pipe that was never
  // opened. No code drains the pipe: once signalled it stays readable, which suits a close that is
  // final.
  int fd[2] = {-1, -1};
  bool Open() { return pipe2(fd, O_NONBLOCK | O_CLOEXEC) == 0; }
  void Signal() {
    if (fd[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] ssize_t r = write(fd[1], &c, 1);
    }
  }
  ~WakePipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

void SetOuts(const Query &q, int *slave, int *start, int *quantity, int *function) {
  *slave = q.slave;
  *start = q.start;
  *quantity = q.quantity;
  *function = q.function;
}

// ---------------------------------------------------------------------------------------
// Serial slaves

enum class Framing { kRtu, kAscii };

struct SerialSlave {
  Framing framing = Framing::kRtu;
  int com = 0;
  DWORD timeoutMs = 0;
  int gapMs = 2;                // [RO] 3.5 characters of the line's rate, at least 2 ms
  std::atomic<int> slaveId{0};  // 0: every address 1-247
  std::atomic<bool> closing{false};
  WakePipe wake;  // [RO] after open

  std::mutex mu;                             // the serving thread's calls and Close
  std::shared_ptr<serial::SerialLine> line;  // [mu]
  quaymb::RtuReceiver rtu;                   // [mu]
  quaymb::AsciiReceiver ascii;               // [mu]
  std::optional<Query> pending;              // [mu] the query waiting for its answer
};

// Guards the table alone and is held just for lookups and changes, not while a line opens or a
// query is awaited, so one slow port does not hold up the others.
std::mutex g_portsMu;
std::map<int, std::shared_ptr<SerialSlave>> g_ports;  // [g_portsMu] by COM number

// A port opened with the other framing counts as not found, so an ASCII call cannot act on an RTU
// port with the same COM number. The returned shared pointer keeps the port alive if it is closed
// meanwhile.
std::shared_ptr<SerialSlave> FindPort(int com, Framing f) {
  std::lock_guard<std::mutex> lk(g_portsMu);
  auto it = g_ports.find(com);
  if (it == g_ports.end() || it->second->framing != f) return nullptr;
  return it->second;
}

int SerialInit(Framing f, int com, int baud, int parity, int dataBits, int stopBits,
               int timeoutMs) {
  if (com < 1 || com > 255 || baud <= 0 || !serial::IsSupportedBaud(static_cast<uint32_t>(baud)) ||
      parity < 0 || parity > 2 || stopBits < 0 || stopBits > 2 || timeoutMs < 0)
    return QUAYMB_BAD_ARG;
  // RTU carries 8-bit bytes; ASCII carries hex digits in 7 or 8 bits.
  if (f == Framing::kRtu ? dataBits != 8 : (dataBits != 7 && dataBits != 8)) return QUAYMB_BAD_ARG;
  auto port = std::make_shared<SerialSlave>();
  port->framing = f;
  port->com = com;
  port->timeoutMs = static_cast<DWORD>(timeoutMs);
  // Start bit, data bits, an optional parity bit and stop bits, where stopBits 0 counts as one and
  // both 1 and 2 count as two. Eight data bits without parity and with stopBits 0 make 10 bits.
  const double bitsPerChar = 1 + dataBits + (parity ? 1 : 0) + (stopBits ? 2 : 1);
  // At 9600 baud and 10 bits per character, 3.5 characters last 3.65 ms, rounded up to 4. At
  // 115200 baud the result rounds up to 1 and the floor of 2 applies.
  port->gapMs = std::max(2, static_cast<int>(std::ceil(3.5 * bitsPerChar * 1000.0 / baud)));
  {
    std::lock_guard<std::mutex> lk(g_portsMu);
    if (g_ports.count(com)) return QUAYMB_IN_USE;
    g_ports[com] = port;  // reserved while it opens
  }
  std::string why;
  const std::string path = ComPortDevicePath(com);
  auto line = serial::OpenSerialLine(path, &why);
  serial::LineSettings s;
  s.baud = static_cast<uint32_t>(baud);
  s.dataBits = dataBits;
  s.parity = parity;
  s.stopBits = stopBits;
  int rc = QUAYMB_OK;
  if (!line) {
    QTRACE(kTraceSerial, "slave COM%d: %s does not open: %s", com, path.c_str(), why.c_str());
    rc = QUAYMB_OPEN_FAILED;
  } else if (!line->Configure(s)) {
    QTRACE(kTraceSerial, "slave COM%d: settings refused", com);
    rc = QUAYMB_BAD_ARG;
  } else if (!port->wake.Open()) {
    rc = QUAYMB_OPEN_FAILED;
  }
  if (rc != QUAYMB_OK) {
    std::lock_guard<std::mutex> lk(g_portsMu);
    g_ports.erase(com);
    return rc;
  }
  // Drops what the line collected before the port was ready, so the first wait does not start on
  // old bytes. The line is published under port->mu only afterwards; until then calls on this COM
  // number get QUAYMB_NOT_OPEN.
  line->FlushAll();
  std::lock_guard<std::mutex> lk(port->mu);
  port->line = std::move(line);
  return QUAYMB_OK;
}

// Does not take port->mu, so it returns at once even while another thread waits on the port;
// SerialTake reads the new address with the next frame. Since 0 is refused here, a port cannot go
// back to answering every address.
int SerialSetSlave(Framing f, int com, int slaveId) {
  if (slaveId < 1 || slaveId > 247) return QUAYMB_BAD_ARG;
  auto port = FindPort(com, f);
  if (!port) return QUAYMB_NOT_OPEN;
  port->slaveId = slaveId;
  return QUAYMB_OK;
}

// Sends address + PDU in the port's framing. Caller holds port.mu.
bool SerialSend(SerialSlave &port, uint8_t slave, const uint8_t *pdu, size_t n) {
  uint8_t bytes[modbus::kMaxPdu + 1];
  // Address and PDU are first joined in one buffer because both the CRC and the ASCII encoding
  // cover the address as well.
  bytes[0] = slave;
  std::memcpy(bytes + 1, pdu, n);
  uint8_t out[modbus::kMaxAsciiFrame + 8];
  size_t len;
  if (port.framing == Framing::kRtu) {
    std::memcpy(out, bytes, n + 1);
    len = modbus::AppendCrc16(out, n + 1);
  } else {
    len = modbus::EncodeAsciiFrame(bytes, n + 1, out);
  }
  const auto r = fdio::WriteAll(port.line->Fd(), out, len, fdio::Deadline::In(kAnswerWriteMs));
  if (r != fdio::IoResult::kDone) {
    QTRACE(kTraceModbus, "slave COM%d: answer not sent (%s)", port.com, fdio::IoResultName(r));
    return false;
  }
  return true;
}

// Takes a received frame (address and PDU). True when it is a query for the thread.
// Caller holds port.mu.
bool SerialTake(SerialSlave &port, const std::vector<uint8_t> &frame, Query *q) {
  // The frame must hold at least the address and the function code. Address 0 is the Modbus
  // broadcast, to which slaves do not reply, and frames for other slaves on a shared line must
  // stay unanswered too, or two devices would send at once.
  const uint8_t slave = frame[0];
  const int own = port.slaveId.load();
  if (slave == 0 || slave > 247 || (own != 0 && slave != own)) {
    QTRACE(kTraceModbus, "slave COM%d: query for slave %u not answered", port.com, slave);
    return false;
  }
  uint8_t code = 0;
  if (quaymb::ValidateRequest(slave, frame.data() + 1, frame.size() - 1, q, &code) ==
      Verdict::kAccept)
    return true;
  QTRACE(kTraceModbus, "slave COM%d: function %u refused with exception %u", port.com, frame[1],
         code);
  // A refused query is answered here with a two-byte exception and never reaches the caller, whose
  // wait goes on with its original deadline.
  uint8_t pdu[2];
  quaymb::ExceptionReply(frame[1], code, pdu);
  SerialSend(port, slave, pdu, 2);
  return false;
}

bool SerialNextFrame(SerialSlave &port, bool silent, std::vector<uint8_t> *frame) {
  return port.framing == Framing::kRtu ? port.rtu.Next(silent, frame) : port.ascii.Next(frame);
}

// Holds port->mu until it returns, so answering calls and the cleanup in SerialClose wait for it.
// Bytes that follow the returned query stay in the receiver, and the next call looks at them
// before it touches the line.
int SerialWait(Framing f, int com, int *slave, int *start, int *quantity, int *function,
               volatile int *stop) {
  if (!slave || !start || !quantity || !function) return QUAYMB_BAD_ARG;
  auto port = FindPort(com, f);
  if (!port) return QUAYMB_NOT_OPEN;
  std::lock_guard<std::mutex> lk(port->mu);
  if (!port->line || port->closing) return QUAYMB_NOT_OPEN;
  port->pending.reset();  // a query left unanswered is dropped
  const fdio::Deadline end =
      port->timeoutMs ? fdio::Deadline::In(port->timeoutMs) : fdio::Deadline::Never();
  const ClockWaitScope waiting;
  std::vector<uint8_t> frame;
  bool silent = false;
  std::optional<fdio::Deadline> gapEnd;  // set while bytes are buffered
  for (;;) {
    // Several frames may be buffered, and those SerialTake rejects are skipped, so the receiver is
    // emptied of complete frames before the stop, close and timeout checks. A query already
    // received thus wins over a deadline that has just passed.
    while (SerialNextFrame(*port, silent, &frame)) {
      Query q;
      if (SerialTake(*port, frame, &q)) {
        port->pending = q;
        SetOuts(q, slave, start, quantity, function);
        return QUAYMB_OK;
      }
    }
    silent = false;
    if (StopRequested(stop)) return QUAYMB_STOPPED;
    if (port->closing) return QUAYMB_NOT_OPEN;
    if (end.Passed()) return QUAYMB_TIMEOUT;
    const bool buffered =
        f == Framing::kRtu ? port->rtu.Buffered() > 0 : port->ascii.Buffered() > 0;
    // The slice is the earliest of three points of the clock, never a length measured again
    // later: a clock moved on meanwhile (a test clock's Advance) cannot push the slice past
    // the wait's end.
    fdio::Deadline slice = fdio::Deadline::InMs64(kStopCheckMs).EarlierOf(end);
    // With a 4 ms gap pending the wait lasts at most 4 ms instead of 10, so the end of an RTU
    // frame is noticed close to when it happens.
    if (buffered && gapEnd) slice = slice.EarlierOf(*gapEnd);
    pollfd fds[2] = {{port->line->Fd(), POLLIN, 0}, {port->wake.fd[0], POLLIN, 0}};
    const auto r = fdio::WaitAny(fds, 2, slice);
    if (r == fdio::IoResult::kTimedOut) {
      // The gap counts as silence only when the wait ran out with no new byte. The flag then holds
      // for one pass over the receiver, and clearing gapEnd keeps the same silence from being
      // reported again.
      if (buffered && gapEnd && gapEnd->Passed()) {
        silent = true;
        gapEnd.reset();
      }
      continue;
    }
    if (r != fdio::IoResult::kDone) return QUAYMB_IO_ERROR;
    if (fds[1].revents) continue;  // Close: seen at the top
    // A hang-up alone is not tested here: it falls through to read, whose result of 0 is reported
    // as an I/O error below.
    if (fds[0].revents & (POLLERR | POLLNVAL)) return QUAYMB_IO_ERROR;
    uint8_t chunk[512];
    const ssize_t got = read(port->line->Fd(), chunk, sizeof chunk);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      QTRACE(kTraceSerial, "slave COM%d: line hung up", com);
      return QUAYMB_IO_ERROR;
    }
    if (got < 0) continue;
    if (f == Framing::kRtu)
      port->rtu.Feed(chunk, static_cast<size_t>(got));
    else
      port->ascii.Feed(chunk, static_cast<size_t>(got));
    // Every chunk restarts the gap, since silence is measured from the last byte received. For
    // ASCII ports the silence has no effect, because SerialNextFrame does not pass it on.
    gapEnd = fdio::Deadline::In(static_cast<DWORD>(port->gapMs));
  }
}

// Answers the pending query with the reply that make() writes (reads), or fetches a write.
int SerialSetBits(Framing f, int com, const unsigned char *bits) {
  if (!bits) return QUAYMB_BAD_ARG;
  auto port = FindPort(com, f);
  if (!port) return QUAYMB_NOT_OPEN;
  std::lock_guard<std::mutex> lk(port->mu);
  if (!port->line) return QUAYMB_NOT_OPEN;
  // A query of another kind stays pending, so a call to the wrong function can be followed by the
  // right one.
  if (!port->pending || !quaymb::IsBitRead(port->pending->function)) return QUAYMB_NO_PENDING;
  uint8_t pdu[modbus::kMaxPdu];
  const size_t n = quaymb::ReadBitsReply(*port->pending, bits, pdu);
  const uint8_t slave = port->pending->slave;
  // Cleared before sending, so a query is used up even if the send fails; a second call then gets
  // QUAYMB_NO_PENDING instead of sending the reply twice.
  port->pending.reset();
  return SerialSend(*port, slave, pdu, n) ? QUAYMB_OK : QUAYMB_IO_ERROR;
}

int SerialSetRegisters(Framing f, int com, const unsigned short *regs) {
  if (!regs) return QUAYMB_BAD_ARG;
  auto port = FindPort(com, f);
  if (!port) return QUAYMB_NOT_OPEN;
  std::lock_guard<std::mutex> lk(port->mu);
  if (!port->line) return QUAYMB_NOT_OPEN;
  if (!port->pending || !quaymb::IsRegisterRead(port->pending->function)) return QUAYMB_NO_PENDING;
  uint8_t pdu[modbus::kMaxPdu];
  const size_t n = quaymb::ReadRegistersReply(*port->pending, regs, pdu);
  const uint8_t slave = port->pending->slave;
  port->pending.reset();
  return SerialSend(*port, slave, pdu, n) ? QUAYMB_OK : QUAYMB_IO_ERROR;
}

// Fetches the written values and confirms the write to the master in one call, so it works once
// per query. Callers pass either bits or regs; if both are given, only bits is filled.
int SerialGet(Framing f, int com, unsigned char *bits, unsigned short *regs) {
  if (!bits && !regs) return QUAYMB_BAD_ARG;
  auto port = FindPort(com, f);
  if (!port) return QUAYMB_NOT_OPEN;
  std::lock_guard<std::mutex> lk(port->mu);
  if (!port->line) return QUAYMB_NOT_OPEN;
  if (!port->pending) return QUAYMB_NO_PENDING;
  const bool ok = bits ? quaymb::WrittenBits(*port->pending, bits)
                       : quaymb::WrittenRegisters(*port->pending, regs);
  if (!ok) return QUAYMB_NO_PENDING;
  uint8_t pdu[modbus::kMaxPdu];
  const size_t n = quaymb::WriteReply(*port->pending, pdu);
  const uint8_t slave = port->pending->slave;
  port->pending.reset();
  return SerialSend(*port, slave, pdu, n) ? QUAYMB_OK : QUAYMB_IO_ERROR;
}

// Closing a port that is not open, or is open with the other framing, returns QUAYMB_OK and
// changes nothing.
int SerialClose(Framing f, int com) {
  std::shared_ptr<SerialSlave> port;
  {
    std::lock_guard<std::mutex> lk(g_portsMu);
    auto it = g_ports.find(com);
    if (it == g_ports.end() || it->second->framing != f) return QUAYMB_OK;
    port = it->second;
    g_ports.erase(it);
  }
  // The flag must be set before the signal, and both before taking port->mu: the waiting thread
  // holds that mutex, and on waking it looks at the flag to decide whether to leave.
  port->closing = true;
  port->wake.Signal();
  std::lock_guard<std::mutex> lk(port->mu);  // a wait in progress has returned
  port->line.reset();
  port->pending.reset();
  return QUAYMB_OK;
}

// ---------------------------------------------------------------------------------------
// The TCP slave

struct TcpQuery {
  // A connection number, not a descriptor. The system reuses descriptors, so an answer kept by
  // descriptor could reach a different client after a reconnect.
  uint64_t client = 0;
  modbus::MbapHeader header;
  Query query;
  // A refused query whose exception waits behind earlier queries of its connection, so a
  // connection's answers keep the order of its queries.
  bool refused = false;
  uint8_t exception = 0;
};

struct TcpClient {
  int fd = -1;
  quaymb::TcpReceiver rx;
};

struct TcpSlave {
  std::atomic<bool> closing{false};
  WakePipe wake;                          // [RO] after open
  std::mutex mu;                          // the serving thread's calls and Close
  int listenFd = -1;                      // [mu]
  std::map<uint64_t, TcpClient> clients;  // [mu] by connection number
  uint64_t nextClient = 1;                // [mu]
  std::deque<TcpQuery> queue;             // [mu] validated, not yet fetched
  std::optional<TcpQuery> current;        // [mu] fetched, waiting for its answer
  // Covers an instance dropped without SLTCPClose, such as the loser of two simultaneous inits.
  // SLTCPClose empties the map and sets listenFd to -1, so nothing is closed twice.
  ~TcpSlave() {
    for (auto &c : clients) close(c.second.fd);
    if (listenFd >= 0) close(listenFd);
  }
};

std::mutex g_tcpMu;
std::shared_ptr<TcpSlave> g_tcp;  // [g_tcpMu]

std::shared_ptr<TcpSlave> Tcp() {
  std::lock_guard<std::mutex> lk(g_tcpMu);
  return g_tcp;
}

// Queries of this connection stay in the queue; when their turn comes, TcpSend finds no client and
// returns false.
void DropClient(TcpSlave &t, uint64_t id, const char *why) {
  auto it = t.clients.find(id);
  if (it == t.clients.end()) return;
  QTRACE(kTraceModbus, "TCP slave: connection %llu closed (%s)",
         static_cast<unsigned long long>(id), why);
  close(it->second.fd);
  t.clients.erase(it);
}

// Sends a reply PDU to the connection a query came from. Caller holds t.mu.
bool TcpSend(TcpSlave &t, uint64_t client, modbus::MbapHeader h, const uint8_t *pdu, size_t n) {
  auto it = t.clients.find(client);
  if (it == t.clients.end()) return false;
  uint8_t out[modbus::kMaxTcpAdu];
  // The MBAP length counts the unit identifier and the PDU, so a two-byte exception gives 3. The
  // other header fields go back as received, which lets the master match the reply to its request.
  h.length = static_cast<uint16_t>(n + 1);
  modbus::WriteMbap(h, out);
  std::memcpy(out + modbus::kMbapHeaderSize, pdu, n);
  const auto r = fdio::WriteAll(it->second.fd, out, modbus::kMbapHeaderSize + n,
                                fdio::Deadline::In(kAnswerWriteMs));
  if (r != fdio::IoResult::kDone) {
    DropClient(t, client, fdio::IoResultName(r));
    return false;
  }
  return true;
}

// Queues the complete queries buffered for a connection while the queue has room; the rest
// stay in its receiver until the thread has fetched what waits. Caller holds t.mu.
void TcpTakeFrames(TcpSlave &t, uint64_t id) {
  // The client is looked up again on each round because a failed exception reply further down
  // removes it from the map.
  while (t.queue.size() < kMaxTcpQueue) {
    auto it = t.clients.find(id);
    if (it == t.clients.end()) return;
    modbus::MbapHeader h;
    std::vector<uint8_t> pdu;
    const auto r = it->second.rx.Next(&h, &pdu);
    if (r == quaymb::TcpReceiver::Result::kNeedMore) return;
    if (r == quaymb::TcpReceiver::Result::kBad) {
      DropClient(t, id, "not a Modbus header");
      return;
    }
    TcpQuery tq;
    tq.client = id;
    tq.header = h;
    uint8_t code = 0;
    if (quaymb::ValidateRequest(h.unit, pdu.data(), pdu.size(), &tq.query, &code) ==
        Verdict::kAccept) {
      t.queue.push_back(tq);
      continue;
    }
    QTRACE(kTraceModbus, "TCP slave: function %u refused with exception %u", pdu[0], code);
    bool behind = false;
    // With a valid query 1 still queued and query 2 of the same connection refused, the exception
    // for 2 waits behind 1. The fetched query need not be searched: both callers that lead here
    // clear current first.
    for (const TcpQuery &q : t.queue) behind |= q.client == id;
    if (behind) {
      tq.refused = true;
      tq.exception = code;
      tq.query.function = pdu[0];
      t.queue.push_back(tq);
      continue;
    }
    uint8_t ex[2];
    quaymb::ExceptionReply(pdu[0], code, ex);
    if (!TcpSend(t, id, h, ex, 2)) return;
  }
}

// Queues what every connection has buffered, oldest connection first. Caller holds t.mu.
void TcpTakeBuffered(TcpSlave &t) {
  if (t.queue.size() >= kMaxTcpQueue) return;
  std::vector<uint64_t> ids;
  // The numbers are collected first because TcpTakeFrames may erase a client, which would
  // invalidate an iterator running over the map.
  for (const auto &c : t.clients)
    if (c.second.rx.Buffered() > 0) ids.push_back(c.first);
  for (uint64_t id : ids) TcpTakeFrames(t, id);
}

// Reads what a connection has and queues its queries. Caller holds t.mu.
void TcpReadClient(TcpSlave &t, uint64_t id) {
  // The id must be in the map, since operator[] would otherwise add an entry with descriptor -1.
  // After DropClient the reference c is dead, so that path returns at once.
  TcpClient &c = t.clients[id];
  uint8_t chunk[1024];
  const ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    DropClient(t, id, got == 0 ? "peer closed" : "read failed");
    return;
  }
  if (got < 0) return;
  c.rx.Feed(chunk, static_cast<size_t>(got));
  TcpTakeFrames(t, id);
}

// Sends the exceptions that have come to the front of the queue. Caller holds t.mu.
void TcpSendRefusedAtFront(TcpSlave &t) {
  while (!t.queue.empty() && t.queue.front().refused) {
    const TcpQuery q = t.queue.front();
    t.queue.pop_front();
    uint8_t ex[2];
    quaymb::ExceptionReply(q.query.function, q.exception, ex);
    // The result can be ignored: a failed send has already dropped the connection, and the loop
    // goes on with the next entry.
    TcpSend(t, q.client, q.header, ex, 2);
  }
}

void TcpAccept(TcpSlave &t) {
  for (;;) {
    const int fd = accept4(t.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A connection over the limit is accepted and closed rather than left in the backlog, where it
    // would keep the listening socket readable and make every wait return immediately.
    if (t.clients.size() >= kMaxTcpClients) {
      QTRACE(kTraceModbus, "TCP slave: connection refused, %zu open", t.clients.size());
      close(fd);
      continue;
    }
    const int one = 1;
    // Turns off Nagle's algorithm, so a small reply is not held back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    t.clients[t.nextClient++].fd = fd;
  }
}

// Answers the fetched TCP query when kind() accepts its function; make() writes the reply.
template <class Make>
int TcpAnswer(bool (*kind)(uint8_t), Make make) {
  auto t = Tcp();
  if (!t) return QUAYMB_NOT_OPEN;
  std::lock_guard<std::mutex> lk(t->mu);
  if (!t->current || !kind(t->current->query.function)) return QUAYMB_NO_PENDING;
  const TcpQuery q = *t->current;
  // The query is used up before the reply is built and sent. Once its answer is out, the
  // exceptions waiting directly behind it can follow, which keeps the order on the connection.
  t->current.reset();
  uint8_t pdu[modbus::kMaxPdu];
  size_t n = 0;
  if (!make(q.query, pdu, &n)) return QUAYMB_NO_PENDING;
  const bool sent = TcpSend(*t, q.client, q.header, pdu, n);
  TcpSendRefusedAtFront(*t);
  return sent ? QUAYMB_OK : QUAYMB_IO_ERROR;
}
}  // namespace

extern "C" {

int SlaveInit(void) { return QUAYMB_OK; }

int SLRTUInit(int com, int baud, int parity, int dataBits, int stopBits, int timeoutMs) {
  return SerialInit(Framing::kRtu, com, baud, parity, dataBits, stopBits, timeoutMs);
}
int SLRTU_Set_Slave(int com, int slaveId) { return SerialSetSlave(Framing::kRtu, com, slaveId); }
int SLRTU_Wait_Query(int com, int *slave, int *start, int *quantity, int *function,
                     volatile int *stop) {
  return SerialWait(Framing::kRtu, com, slave, start, quantity, function, stop);
}
int SLRTU_Set_Coils(int com, const unsigned char *bits) {
  return SerialSetBits(Framing::kRtu, com, bits);
}
int SLRTU_Set_Registers(int com, const unsigned short *registers) {
  return SerialSetRegisters(Framing::kRtu, com, registers);
}
int SLRTU_Get_Coils(int com, unsigned char *bits) {
  return SerialGet(Framing::kRtu, com, bits, nullptr);
}
int SLRTU_Get_Registers(int com, unsigned short *registers) {
  return SerialGet(Framing::kRtu, com, nullptr, registers);
}
int SLRTUClose(int com) { return SerialClose(Framing::kRtu, com); }

int SLASCInit(int com, int baud, int parity, int dataBits, int stopBits, int timeoutMs) {
  return SerialInit(Framing::kAscii, com, baud, parity, dataBits, stopBits, timeoutMs);
}
int SLASC_Set_Slave(int com, int slaveId) { return SerialSetSlave(Framing::kAscii, com, slaveId); }
int SLASC_Wait_Query(int com, int *slave, int *start, int *quantity, int *function,
                     volatile int *stop) {
  return SerialWait(Framing::kAscii, com, slave, start, quantity, function, stop);
}
int SLASC_Set_Coils(int com, const unsigned char *bits) {
  return SerialSetBits(Framing::kAscii, com, bits);
}
int SLASC_Set_Registers(int com, const unsigned short *registers) {
  return SerialSetRegisters(Framing::kAscii, com, registers);
}
int SLASC_Get_Coils(int com, unsigned char *bits) {
  return SerialGet(Framing::kAscii, com, bits, nullptr);
}
int SLASC_Get_Registers(int com, unsigned short *registers) {
  return SerialGet(Framing::kAscii, com, nullptr, registers);
}
int SLASCClose(int com) { return SerialClose(Framing::kAscii, com); }

// A null address listens on all IPv4 interfaces.
int SLTCPInit(int port) { return SLTCPInitAt(nullptr, port); }

int SLTCPInitAt(const char *address, int port) {
  if (port < 1 || port > 65535) return QUAYMB_BAD_ARG;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address && *address && inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    errno = EINVAL;
    return QUAYMB_BAD_ARG;
  }
  auto t = std::make_shared<TcpSlave>();
  {
    // An early check that saves opening a socket when a slave already runs. The mutex is released
    // during socket setup, so the check is repeated before the slave is published.
    std::lock_guard<std::mutex> lk(g_tcpMu);
    if (g_tcp) return QUAYMB_IN_USE;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return QUAYMB_OPEN_FAILED;
  const int one = 1;
  // Lets the port be bound again soon after a close, while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      !t->wake.Open()) {
    // Tracing and close may change errno, so the cause is saved and put back for the caller. The
    // descriptor is closed by hand because listenFd does not hold it yet.
    const int why = errno;
    QTRACE(kTraceModbus, "TCP slave: %s:%d does not open (%s)", address ? address : "*", port,
           strerror(why));
    close(fd);
    errno = why;
    return QUAYMB_OPEN_FAILED;
  }
  t->listenFd = fd;
  std::lock_guard<std::mutex> lk(g_tcpMu);
  if (g_tcp) return QUAYMB_IN_USE;  // the destructor closes fd
  g_tcp = t;
  return QUAYMB_OK;
}

// Waits until a query is ready but does not hand it out: on QUAYMB_OK the outputs are still 0, and
// SLTCP_Has_Query must be called to fetch it. There is no timeout of its own; the wait ends by a
// query, the stop word, a close or an error.
int SLTCP_Wait_Query(int *unit, int *start, int *quantity, int *function, volatile int *stop) {
  if (!unit || !start || !quantity || !function) return QUAYMB_BAD_ARG;
  *unit = *start = *quantity = *function = 0;
  auto t = Tcp();
  if (!t) return QUAYMB_NOT_OPEN;
  std::lock_guard<std::mutex> lk(t->mu);
  t->current.reset();
  for (;;) {
    TcpSendRefusedAtFront(*t);
    TcpTakeBuffered(*t);
    TcpSendRefusedAtFront(*t);
    if (!t->queue.empty()) return QUAYMB_OK;
    if (StopRequested(stop)) return QUAYMB_STOPPED;
    // A negative listenFd shows that SLTCPClose finished its cleanup after this call got its
    // pointer but before it got the mutex.
    if (t->closing || t->listenFd < 0) return QUAYMB_NOT_OPEN;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    fds.push_back({t->wake.fd[0], POLLIN, 0});
    fds.push_back({t->listenFd, POLLIN, 0});
    for (auto &c : t->clients) {
      fds.push_back({c.second.fd, POLLIN, 0});
      ids.push_back(c.first);
    }
    const auto r = fdio::WaitAny(fds.data(), fds.size(), fdio::Deadline::In(kStopCheckMs));
    if (r == fdio::IoResult::kTimedOut) continue;
    if (r != fdio::IoResult::kDone) return QUAYMB_IO_ERROR;
    if (fds[0].revents) continue;  // Close: seen at the top
    if (fds[1].revents & POLLIN) TcpAccept(*t);
    // The wake pipe and the listening socket take the first two places, so ids[0] belongs to
    // fds[2]. Clients accepted just above are not in ids and are polled on the next round.
    for (size_t i = 0; i < ids.size(); ++i)
      if (fds[2 + i].revents && t->clients.count(ids[i])) TcpReadClient(*t, ids[i]);
  }
}

// Does not read from the sockets: it looks only at queries already received, so SLTCP_Wait_Query
// must run to bring in new ones. A fetched query left unanswered is discarded here.
int SLTCP_Has_Query(int *unit, int *start, int *quantity, int *function) {
  if (!unit || !start || !quantity || !function) return QUAYMB_BAD_ARG;
  auto t = Tcp();
  if (!t) return QUAYMB_NOT_OPEN;
  std::lock_guard<std::mutex> lk(t->mu);
  t->current.reset();
  TcpSendRefusedAtFront(*t);
  TcpTakeBuffered(*t);
  TcpSendRefusedAtFront(*t);
  if (t->queue.empty()) return QUAYMB_NO_PENDING;
  t->current = t->queue.front();
  t->queue.pop_front();
  SetOuts(t->current->query, unit, start, quantity, function);
  return QUAYMB_HAS_QUERY;
}

int SLTCP_Set_Coils(const unsigned char *bits) {
  if (!bits) return QUAYMB_BAD_ARG;
  return TcpAnswer(quaymb::IsBitRead, [&](const Query &q, uint8_t *pdu, size_t *n) {
    *n = quaymb::ReadBitsReply(q, bits, pdu);
    return true;
  });
}

int SLTCP_Set_Registers(const unsigned short *registers) {
  if (!registers) return QUAYMB_BAD_ARG;
  return TcpAnswer(quaymb::IsRegisterRead, [&](const Query &q, uint8_t *pdu, size_t *n) {
    *n = quaymb::ReadRegistersReply(q, registers, pdu);
    return true;
  });
}

// Also sends the confirmation of the write, so the master gets its reply only when the caller
// fetches the values.
int SLTCP_Get_Coils(unsigned char *bits) {
  if (!bits) return QUAYMB_BAD_ARG;
  return TcpAnswer(quaymb::IsBitWrite, [&](const Query &q, uint8_t *pdu, size_t *n) {
    quaymb::WrittenBits(q, bits);
    *n = quaymb::WriteReply(q, pdu);
    return true;
  });
}

int SLTCP_Get_Registers(unsigned short *registers) {
  if (!registers) return QUAYMB_BAD_ARG;
  return TcpAnswer(quaymb::IsRegisterWrite, [&](const Query &q, uint8_t *pdu, size_t *n) {
    quaymb::WrittenRegisters(q, registers);
    *n = quaymb::WriteReply(q, pdu);
    return true;
  });
}

int SLTCPClose(void) {
  std::shared_ptr<TcpSlave> t;
  {
    std::lock_guard<std::mutex> lk(g_tcpMu);
    // Moving the pointer out leaves g_tcp empty, so later calls get QUAYMB_NOT_OPEN, and a second
    // close returns QUAYMB_OK without doing anything.
    t = std::move(g_tcp);
  }
  if (!t) return QUAYMB_OK;
  t->closing = true;
  t->wake.Signal();
  std::lock_guard<std::mutex> lk(t->mu);  // a wait in progress has returned
  for (auto &c : t->clients) close(c.second.fd);
  t->clients.clear();
  if (t->listenFd >= 0) close(t->listenFd);
  t->listenFd = -1;
  t->queue.clear();
  t->current.reset();
  return QUAYMB_OK;
}

}  // extern "C"
