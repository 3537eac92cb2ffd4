#include "tagdb/modbus/oport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tagdb/modbus/modbus_message.h"
#include "win32/comports.h"
#include "win32/fdwait.h"
#include "win32/serial_line.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

using fdio::Deadline;
using fdio::IoResult;

constexpr int64_t kMaxWaitMs = 0x7FFFFFFF;

int ClampMs(int64_t ms) { return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxWaitMs)); }

// Receives at least min and at most max bytes before the deadline; *got is the count.
IoResult RecvAtLeast(int fd, BYTE *buf, size_t min, size_t max, const Deadline &d, size_t *got) {
  while (*got < min) {
    size_t n = 0;
    IoResult r = fdio::ReadSome(fd, buf + *got, max - *got, d, &n);
    if (r != IoResult::kDone) return r;
    *got += n;
  }
  return IoResult::kDone;
}

// Milliseconds that `chars` characters take on a line of `baud` (11 bits a character).
int CharTimeMs(int chars, DWORD baud) {
  if (baud == 0) return 0;
  return static_cast<int>((static_cast<uint64_t>(chars) * 11u * 1000u + baud - 1) / baud);
}

}  // namespace

DWORD BaudRateOfCode(int code) {
  static constexpr DWORD kRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                     57600, 115200, 230400, 460800, 921600};
  return code >= 0 && code < 11 ? kRates[code] : 0;
}

OPort::OPort() { InitializeCriticalSection(&m_lock); }

OPort::~OPort() {
  CloseComPort();
  CloseSocket();
  DeleteCriticalSection(&m_lock);
}

int OPort::OpenComPort(DWORD baudRate, int comNumber) {
  // Under the transaction lock: devices of this port open it from their own threads, and an
  // exchange under way keeps its line and its settings until it ends.
  CLockGuard guard(&m_lock);
  char name[16];
  std::snprintf(name, sizeof name, "COM%d", comNumber);
  m_name = name;
  // A failed open stays failed until the port is closed.
  if (m_hCom == kComFailed) return 0;
  if (m_hCom == kComClosed) {
    const std::string path = ComPortDevicePath(comNumber);
    std::shared_ptr<serial::SerialLine> line;
    std::string error;
    if (!path.empty()) line = serial::OpenSerialLine(path, &error);
    if (!line) {
      QTRACE(kTraceModbus, "%s: open failed (%s)", name, path.empty() ? "no tty" : error.c_str());
      m_hCom = kComFailed;
      return 0;
    }
    m_line = std::move(line);
    m_hCom = kComOpen;
    m_timeouts = OPortTimeouts{0, 3, 50, 3, 50};
    m_needsSetup = 1;
  }
  if (!m_line) return 0;
  return SetLineLocked(baudRate) ? 1 : 0;
}

bool OPort::SetLineLocked(DWORD baudRate) {
  // A rate of 0 would hang up the line; an unknown one cannot be set.
  if (baudRate == 0 || !serial::IsSupportedBaud(baudRate)) {
    QTRACE(kTraceModbus, "%s: baud rate %u cannot be set", m_name.c_str(), unsigned(baudRate));
    m_needsSetup = 1;
    return false;
  }
  serial::LineSettings wanted;
  wanted.baud = baudRate;
  wanted.dataBits = m_dataBits;
  wanted.parity = m_parity;
  wanted.stopBits = m_stopBits;
  wanted.rtsCts = (m_flowControl == 0);
  std::lock_guard<std::recursive_mutex> lineGuard(m_line->ExchangeLock());
  // Devices with different baud rates may share the port, and other users the line:
  // reconfigure when the line is set to anything other than what this device needs.
  if (!m_needsSetup && m_line->Configured() && m_line->Settings() == wanted) return true;
  if (!m_line->Configure(wanted)) {
    QTRACE(kTraceModbus, "%s: line settings not taken (%u baud, %d data bits, parity %d)",
           m_name.c_str(), unsigned(baudRate), int(m_dataBits), int(m_parity));
    m_needsSetup = 1;
    return false;
  }
  m_needsSetup = 0;
  return true;
}

void OPort::CloseComPort() {
  CLockGuard guard(&m_lock);
  m_line.reset();
  m_hCom = kComClosed;
}

CModbusMessage *OPort::SerialTransact(CModbusMessage *msg, DWORD timeoutMs, DWORD baudRate) {
  CLockGuard guard(&m_lock);
  if (m_hCom != kComOpen || !m_line) {
    msg->Reset();
    msg->SetState(kMsgTransportFailure);
    return msg;
  }
  if (!msg->NoteRequest()) {
    // A request without a function code is not sent.
    msg->Reset();
    msg->SetState(kMsgBadFrame);
    return msg;
  }
  serial::SerialLine &line = *m_line;
  std::lock_guard<std::recursive_mutex> lineGuard(line.ExchangeLock());
  // The exchange runs at its device's settings, whatever another device of the port (or
  // another user of the line) set since.
  if (!SetLineLocked(baudRate)) {
    msg->Reset();
    msg->SetState(kMsgTransportFailure);
    return msg;
  }
  const BYTE wantSlave = msg->RequestSlave();
  const BYTE wantFunction = msg->RequestFunction();
  const bool ascii = msg->Framing() == kFramingAscii;
  if (timeoutMs != m_timeouts.readConstant) {
    m_timeouts.readConstant = timeoutMs;
    m_timeouts.writeConstant = timeoutMs;
  }
  // Whatever arrived since the last exchange (a late reply, noise) is not this reply.
  line.FlushInput();
  const int len = msg->FrameLength();
  const int writeMs = ClampMs(int64_t{m_timeouts.writeConstant} +
                              int64_t{m_timeouts.writeMultiplier} * int64_t{len});
  const IoResult wrote =
      line.Write(msg->Frame(), static_cast<size_t>(len), Deadline::In(DWORD(writeMs)));
  if (wrote != IoResult::kDone) {
    QTRACE(kTraceModbus, "%s: request to slave %u not sent (%s)", m_name.c_str(),
           unsigned(wantSlave), fdio::IoResultName(wrote));
    msg->Reset();
    msg->SetState(kMsgTransportFailure);
    return msg;
  }
  msg->Reset();
  // Each byte may take the time-out plus 3 ms; the whole reply must come within the
  // time-out plus the time that the longest reply takes on the line.
  // Time-outs of any size (up to 49 days) are waited for, never wrapped to negative.
  const ULONGLONG perByteMs = ULONGLONG{timeoutMs} + 3;
  const int replyTimeMs = CharTimeMs(kMaxSerialReply, line.Settings().baud);
  const Deadline deadline = Deadline::InMs64(perByteMs + ULONGLONG(replyTimeMs));
  // A reply that did not come in time may still come: let it pass before the next request
  // (silent for the time-out, at most a second; bounded by twice that and the longest
  // reply), so it is dropped and never taken for the reply to another request.
  auto timedOut = [&](const char *why) {
    QTRACE(kTraceModbus, "%s: slave %u function %u: %s after %u ms", m_name.c_str(),
           unsigned(wantSlave), unsigned(wantFunction), why, unsigned(timeoutMs));
    msg->SetState(kMsgTransportFailure);
    const DWORD silence = timeoutMs < 1000 ? timeoutMs : 1000;
    line.QuietAndFlush(silence, 2 * silence + DWORD(replyTimeMs));
    line.FlushAll();
    return msg;
  };
  BYTE buf[kMaxSerialReply];
  int received = 0;  // bytes of this exchange, discarded frames included
  for (;;) {
    const Deadline byteBy = Deadline::InMs64(perByteMs);
    size_t n = 0;
    const IoResult r = line.Read(
        buf, sizeof buf, byteBy.RemainingMs() < deadline.RemainingMs() ? byteBy : deadline, &n);
    if (r == IoResult::kTimedOut) return timedOut(received ? "reply incomplete" : "no reply");
    if (r != IoResult::kDone) {
      // A hung-up or failed line ends the exchange at once.
      QTRACE(kTraceModbus, "%s: line %s during the exchange with slave %u", m_name.c_str(),
             fdio::IoResultName(r), unsigned(wantSlave));
      msg->SetState(kMsgTransportFailure);
      line.FlushAll();
      return msg;
    }
    for (size_t i = 0; i < n; ++i) {
      // In ASCII framing ':' only ever starts a frame: what came before it (line noise, the
      // broken start of another frame) is dropped.
      if (ascii && buf[i] == ':') {
        if (msg->FrameLength() > 0)
          QTRACE(kTraceModbus, "%s: %d bytes before ':' dropped", m_name.c_str(),
                 msg->FrameLength());
        msg->Reset();
      }
      msg->AppendReceived(buf[i]);
      ++received;
      const bool full = msg->FrameLength() >= kMaxSerialReply;
      if (!msg->IsReplyComplete() && !full) continue;
      if (!full && msg->GetSlaveAddress() != wantSlave) {
        // A reply of another slave on a shared line: drop it and read on.
        QTRACE(kTraceModbus, "%s: frame of slave %u dropped (waiting for slave %u)", m_name.c_str(),
               unsigned(msg->GetSlaveAddress()), unsigned(wantSlave));
        msg->Reset();
        continue;
      }
      const bool sameFunction = msg->GetFunctionCode() == wantFunction;
      if (!sameFunction)
        QTRACE(kTraceModbus, "%s: slave %u answered function %u to function %u", m_name.c_str(),
               unsigned(wantSlave), unsigned(msg->GetFunctionCode()), unsigned(wantFunction));
      msg->SetState(sameFunction ? kMsgComplete : kMsgBadFrame);
      return msg;
    }
    if (received >= 8 * kMaxSerialReply) return timedOut("endless chatter of other slaves");
  }
}

int OPort::ConnectTcp(const char *ipAddress, int tcpPort) {
  // Under the transaction lock, so a connect never replaces the socket of a running
  // exchange and two threads never both connect.
  CLockGuard guard(&m_lock);
  if (m_connected) return m_socket;
  if (m_socket != 0) CloseSocket();
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  if (!ipAddress || tcpPort <= 0 || tcpPort > 65535 ||
      inet_pton(AF_INET, ipAddress, &addr.sin_addr) != 1)
    return 0;
  addr.sin_port = htons(static_cast<uint16_t>(tcpPort));
  return ConnectLocked(addr);
}

int OPort::ConnectLocked(const sockaddr_in &addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  if (fd == 0) {
    // 0 means "no socket" here.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (moved < 0) return 0;
    fd = moved;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = false;
  if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    // A refused connect shows as a hang-up or an error; SO_ERROR tells either way.
    const IoResult w = fdio::Wait(fd, POLLOUT, Deadline::In(kConnectTimeoutMs));
    int err = 0;
    socklen_t elen = sizeof err;
    ok = w == IoResult::kDone && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
  }
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  if (!ok) {
    QTRACE(kTraceModbus, "%s:%u: connect failed", text, unsigned(ntohs(addr.sin_port)));
    close(fd);
    m_socket = 0;
    m_connected = 0;
    return 0;
  }
  m_peer = addr;
  m_socket = fd;
  m_connected = 1;
  return fd;
}

CModbusMessage *OPort::TcpTransact(CModbusMessage *msg, DWORD timeoutMs, int s) {
  BYTE *frame = msg->MutableFrame();
  const int len = msg->FrameLength();
  if (len >= 6) {
    frame[4] = static_cast<BYTE>((len - 6) >> 8);
    frame[5] = static_cast<BYTE>((len - 6) & 0xFF);
  }
  CLockGuard guard(&m_lock);
  // Only the port's own live connection is used: a socket that another thread has closed
  // in the meantime may already be the descriptor of something else.
  if (s == 0 || s != m_socket || !m_connected || len < 8 || !msg->NoteRequest()) {
    msg->SetState(kMsgBadFrame);
    return msg;
  }
  // A device that closes its connection after a reply or when idle has done so by now:
  // reconnect before sending, instead of losing this exchange to it. Bytes nobody asked
  // for are dropped, so they cannot be taken for this reply.
  // One look without waiting; only when something is there is it read.
  IoResult before = IoResult::kDone;
  BYTE peek;
  const ssize_t waiting = recv(s, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
  if (waiting == 0) {
    before = IoResult::kClosed;
  } else if (waiting > 0) {
    size_t stale = 0;
    before = fdio::Drain(s, &stale);
    QTRACE(kTraceModbus, "TCP: %zu unasked bytes dropped before a request", stale);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    before = IoResult::kClosed;  // reset, or no longer connected
  }
  if (before != IoResult::kDone) {
    QTRACE(kTraceModbus, "TCP: connection %s by the device, reconnecting",
           fdio::IoResultName(before));
    const sockaddr_in peer = m_peer;
    CloseSocket();
    s = ConnectLocked(peer);
    if (s == 0) {
      msg->Reset();
      msg->SetState(kMsgTransportFailure);
      return msg;
    }
  }
  const WORD tid = m_nextTransactionId++;
  frame[0] = static_cast<BYTE>(tid >> 8);
  frame[1] = static_cast<BYTE>(tid & 0xFF);
  frame[2] = 0;
  frame[3] = 0;
  const BYTE wantUnit = msg->RequestSlave();
  const BYTE wantFunction = msg->RequestFunction();
  const Deadline deadline = Deadline::In(timeoutMs);

  auto fail = [&](int state, const char *why) {
    QTRACE(kTraceModbus, "TCP: transaction %u dropped, connection closed: %s", unsigned(tid), why);
    CloseSocket();
    msg->Reset();
    msg->SetState(state);
    return msg;
  };

  const IoResult sent = fdio::WriteAll(s, frame, static_cast<size_t>(len), deadline);
  if (sent != IoResult::kDone) return fail(kMsgTransportFailure, fdio::IoResultName(sent));

  // A well-formed reply to this request has a known size: take up to that much at once,
  // never more, so nothing past the reply is taken from the stream.
  size_t want = 7;
  const int expected = msg->ExpectedByteCount();
  if (expected >= 0 && expected <= kMaxTcpReply - 9)
    want = 9 + static_cast<size_t>(expected);
  else if (wantFunction == 5 || wantFunction == 6 || wantFunction == 15 || wantFunction == 16)
    want = 12;
  BYTE adu[kMaxTcpReply];
  size_t got = 0;
  // The reply cannot be there yet: wait before the first read.
  IoResult r = fdio::Wait(s, POLLIN, deadline);
  if (r == IoResult::kDone) r = RecvAtLeast(s, adu, 7, want, deadline, &got);
  if (r == IoResult::kClosed) return fail(kMsgBadFrame, "closed by the device");
  if (r != IoResult::kDone) return fail(kMsgTransportFailure, fdio::IoResultName(r));
  const WORD replyTid = static_cast<WORD>((adu[0] << 8) | adu[1]);
  const WORD protocol = static_cast<WORD>((adu[2] << 8) | adu[3]);
  const size_t length = static_cast<size_t>((adu[4] << 8) | adu[5]);
  // The length counts the unit identifier and the PDU (at most 253 bytes).
  if (protocol != 0) return fail(kMsgBadFrame, "protocol id not 0");
  if (length < 2 || length > kMaxTcpReply - 6) return fail(kMsgBadFrame, "length out of range");
  const size_t total = 6 + length;
  // More bytes than the header announces: the stream is out of step.
  if (got > total) return fail(kMsgBadFrame, "more bytes than the header announces");
  if (got < total) {
    size_t more = 0;
    r = fdio::ReadExact(s, adu + got, total - got, deadline, &more);
    if (r == IoResult::kClosed) return fail(kMsgBadFrame, "closed by the device");
    if (r != IoResult::kDone) return fail(kMsgTransportFailure, fdio::IoResultName(r));
  }
  // The connection stays in step only when this is the reply to this request.
  if (replyTid != tid) return fail(kMsgBadFrame, "transaction id of another request");
  BYTE *body = adu + 6;
  // Any unit id is taken: devices behind gateways answer with 0 or 0xFF. The transaction
  // id has tied this reply to this request, so the reply is stored as the request's unit's,
  // and the frame check that follows compares what a serial slave address means.
  if (body[0] != wantUnit) {
    QTRACE(kTraceModbus, "TCP: reply of unit %u taken for unit %u", unsigned(body[0]),
           unsigned(wantUnit));
    body[0] = wantUnit;
  }

  msg->StoreReceived(body, length);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  msg->SetReplyTime(now);
  if (body[1] != wantFunction)
    QTRACE(kTraceModbus, "TCP: function %u answered to function %u", unsigned(body[1]),
           unsigned(wantFunction));
  msg->SetState(body[1] == wantFunction ? kMsgComplete : kMsgBadFrame);
  return msg;
}

void OPort::CloseSocket() {
  CLockGuard guard(&m_lock);
  if (m_socket > 0) close(m_socket);
  m_socket = 0;
  m_connected = 0;
}
