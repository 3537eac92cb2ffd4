#include "tagdb/modbus/oport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tagdb/modbus/modbus_message.h"
#include "win32/comports.h"
#include "win32/serial_line.h"
#include "win32/time.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxWaitMs = 0x7FFFFFFF;  // the longest single wait poll() takes

int ClampMs(int64_t ms) { return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxWaitMs)); }

int MsLeft(Clock::time_point deadline) {
  return ClampMs(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// Waits for events on fd until the deadline. 1 ready, 0 time-out, -1 error or hang-up
// without data.
int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p {
      fd, events, 0
    };
    int rc = poll(&p, 1, MsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (p.revents & events) return 1;
    return -1;  // POLLERR / POLLHUP / POLLNVAL without the asked-for event
  }
}

// Receives exactly n bytes before the deadline. 1 done, 0 time-out, -1 error, -2 the peer
// closed the connection. waitFirst skips the first receive when no data can be there yet.
int RecvExact(int fd, BYTE *buf, size_t n, Clock::time_point deadline, bool waitFirst) {
  size_t got = 0;
  if (waitFirst) {
    int w = WaitFd(fd, POLLIN, deadline);
    if (w <= 0) return w;
  }
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return -2;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int w = WaitFd(fd, POLLIN, deadline);
    if (w <= 0) return w;
  }
  return 1;
}

// Receives at least min and at most max bytes before the deadline. Returns the count, 0 on
// time-out, -1 on error, -2 when the peer closed the connection.
ssize_t RecvAtLeast(int fd, BYTE *buf, size_t min, size_t max, Clock::time_point deadline) {
  size_t got = 0;
  while (got < min) {
    int w = WaitFd(fd, POLLIN, deadline);
    if (w <= 0) return w;
    ssize_t r = recv(fd, buf + got, max - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return -2;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
  return static_cast<ssize_t>(got);
}

bool SendAll(int fd, const BYTE *buf, size_t n, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = send(fd, buf + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(fd, POLLOUT, deadline) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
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
    if (!path.empty()) line = serial::OpenSerialLine(path);
    if (!line) {
      m_hCom = kComFailed;
      return 0;
    }
    m_line = std::move(line);
    m_hCom = kComOpen;
    m_timeouts = OPortTimeouts{0, 3, 50, 3, 50};
    m_needsSetup = 1;
  }
  if (!m_line) return 0;
  // A rate of 0 would hang up the line; an unknown one cannot be set.
  if (baudRate == 0 || !serial::IsSupportedBaud(baudRate)) {
    m_needsSetup = 1;
    return 0;
  }
  serial::LineSettings wanted;
  wanted.baud = baudRate;
  wanted.dataBits = m_dataBits;
  wanted.parity = m_parity;
  wanted.stopBits = m_stopBits;
  wanted.rtsCts = (m_flowControl == 0);
  // Devices with different baud rates may share the port: reconfigure when the line is set
  // to anything other than what this device needs.
  if (!m_needsSetup && m_line->Configured() && m_line->Settings() == wanted) return 1;
  std::lock_guard<std::recursive_mutex> lineGuard(m_line->ExchangeLock());
  if (!m_line->Configure(wanted)) {
    m_needsSetup = 1;
    return 0;
  }
  m_needsSetup = 0;
  return 1;
}

void OPort::CloseComPort() {
  CLockGuard guard(&m_lock);
  m_line.reset();
  m_hCom = kComClosed;
}

CModbusMessage *OPort::SerialTransact(CModbusMessage *msg, DWORD timeoutMs) {
  CLockGuard guard(&m_lock);
  if (m_hCom != kComOpen || !m_line || !m_line->Configured()) {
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
  const BYTE wantSlave = msg->RequestSlave();
  const BYTE wantFunction = msg->RequestFunction();
  const bool ascii = msg->Framing() == kFramingAscii;
  if (timeoutMs != m_timeouts.readConstant) {
    m_timeouts.readConstant = timeoutMs;
    m_timeouts.writeConstant = timeoutMs;
  }
  serial::SerialLine &line = *m_line;
  std::lock_guard<std::recursive_mutex> lineGuard(line.ExchangeLock());
  // Whatever arrived since the last exchange (a late reply, noise) is not this reply.
  line.FlushInput();
  const int len = msg->FrameLength();
  const int writeMs = ClampMs(int64_t{m_timeouts.writeConstant} +
                              int64_t{m_timeouts.writeMultiplier} * int64_t{len});
  if (!line.Write(msg->Frame(), static_cast<size_t>(len), writeMs)) {
    msg->Reset();
    msg->SetState(kMsgTransportFailure);
    return msg;
  }
  msg->Reset();
  // Each byte may take the time-out plus 3 ms; the whole reply must come within the
  // time-out plus the time that the longest reply takes on the line.
  // Time-outs of any size (up to 49 days) are waited for, never wrapped to negative.
  const int64_t perByteMs = int64_t{timeoutMs} + 3;
  const auto deadline =
      Clock::now() +
      std::chrono::milliseconds(perByteMs + CharTimeMs(kMaxSerialReply, line.Settings().baud));
  BYTE buf[kMaxSerialReply];
  int received = 0;  // bytes of this exchange, discarded frames included
  for (;;) {
    const int wait = std::min(ClampMs(perByteMs), MsLeft(deadline));
    ssize_t r = wait > 0 ? line.Read(buf, sizeof buf, wait) : 0;
    if (r <= 0) {
      msg->SetState(kMsgTransportFailure);
      line.FlushAll();
      return msg;
    }
    for (ssize_t i = 0; i < r; ++i) {
      // In ASCII framing ':' only ever starts a frame: what came before it (line noise, the
      // broken start of another frame) is dropped.
      if (ascii && buf[i] == ':') msg->Reset();
      msg->AppendReceived(buf[i]);
      ++received;
      const bool full = msg->FrameLength() >= kMaxSerialReply;
      if (!msg->IsReplyComplete() && !full) continue;
      if (!full && msg->GetSlaveAddress() != wantSlave) {
        // A reply of another slave on a shared line: drop it and read on.
        msg->Reset();
        continue;
      }
      msg->SetState(msg->GetFunctionCode() == wantFunction ? kMsgComplete : kMsgBadFrame);
      return msg;
    }
    if (received >= 8 * kMaxSerialReply) {
      // Endless chatter of other slaves: give up as a time-out would.
      msg->SetState(kMsgTransportFailure);
      line.FlushAll();
      return msg;
    }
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
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    if (WaitFd(fd, POLLOUT, deadline) == 1) {
      int err = 0;
      socklen_t elen = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    } else {
      // POLLERR/POLLHUP on a refused connect: the error is in SO_ERROR; it fails either way.
      ok = false;
    }
  }
  if (!ok) {
    close(fd);
    m_socket = 0;
    m_connected = 0;
    return 0;
  }
  // The connected socket blocks; every receive and send but the first wait for a reply
  // passes MSG_DONTWAIT and waits with poll().
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  m_recvTimeoutMs = 0;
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
  const WORD tid = m_nextTransactionId++;
  frame[0] = static_cast<BYTE>(tid >> 8);
  frame[1] = static_cast<BYTE>(tid & 0xFF);
  frame[2] = 0;
  frame[3] = 0;
  const BYTE wantUnit = msg->RequestSlave();
  const BYTE wantFunction = msg->RequestFunction();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

  auto fail = [&](int state) {
    CloseSocket();
    msg->Reset();
    msg->SetState(state);
    return msg;
  };

  if (!SendAll(s, frame, static_cast<size_t>(len), deadline)) return fail(kMsgTransportFailure);

  // A well-formed reply to this request has a known size: take up to that much at once,
  // never more, so nothing past the reply is taken from the stream.
  size_t want = 7;
  const int expected = msg->ExpectedByteCount();
  if (expected >= 0 && expected <= kMaxTcpReply - 9)
    want = 9 + static_cast<size_t>(expected);
  else if (wantFunction == 5 || wantFunction == 6 || wantFunction == 15 || wantFunction == 16)
    want = 12;
  BYTE adu[kMaxTcpReply];
  ssize_t got = -3;  // -3: not received yet
  // The first wait for the reply is one blocking receive bounded by the socket's receive
  // time-out (one system call where waiting and then receiving take two), when the send
  // left the whole time-out and the time-out can be set.
  if (timeoutMs > 0 && MsLeft(deadline) + 2 >= ClampMs(timeoutMs)) {
    if (m_recvTimeoutMs != timeoutMs) {
      struct timeval tv {
        static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)
      };
      m_recvTimeoutMs = setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? timeoutMs : 0;
    }
    if (m_recvTimeoutMs == timeoutMs) {
      const ssize_t r = recv(s, adu, want, 0);
      if (r > 0)
        got = r;
      else if (r == 0)
        got = -2;
      else if (errno == EAGAIN || errno == EWOULDBLOCK)
        got = 0;
      else if (errno != EINTR)
        got = -1;
    }
  }
  if (got == -3) {
    got = RecvAtLeast(s, adu, 7, want, deadline);
  } else if (got > 0 && got < 7) {
    const ssize_t more = RecvAtLeast(s, adu + got, 7 - static_cast<size_t>(got),
                                     want - static_cast<size_t>(got), deadline);
    got = more > 0 ? got + more : more;
  }
  if (got == -2) return fail(kMsgBadFrame);  // the peer closed the connection
  if (got < 7) return fail(kMsgTransportFailure);
  const WORD replyTid = static_cast<WORD>((adu[0] << 8) | adu[1]);
  const WORD protocol = static_cast<WORD>((adu[2] << 8) | adu[3]);
  const size_t length = static_cast<size_t>((adu[4] << 8) | adu[5]);
  // The length counts the unit identifier and the PDU (at most 253 bytes).
  if (protocol != 0 || length < 2 || length > kMaxTcpReply - 6) return fail(kMsgBadFrame);
  const size_t total = 6 + length;
  // More bytes than the header announces: the stream is out of step.
  if (static_cast<size_t>(got) > total) return fail(kMsgBadFrame);
  if (static_cast<size_t>(got) < total) {
    int r = RecvExact(s, adu + got, total - static_cast<size_t>(got), deadline, false);
    if (r == -2) return fail(kMsgBadFrame);
    if (r != 1) return fail(kMsgTransportFailure);
  }
  // The connection stays in step only when this is the reply to this request.
  if (replyTid != tid) return fail(kMsgBadFrame);
  const BYTE *body = adu + 6;

  msg->StoreReceived(body, length);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  msg->SetReplyTime(now);
  msg->SetState(body[0] == wantUnit && body[1] == wantFunction ? kMsgComplete : kMsgBadFrame);
  return msg;
}

void OPort::CloseSocket() {
  CLockGuard guard(&m_lock);
  if (m_socket > 0) close(m_socket);
  m_socket = 0;
  m_recvTimeoutMs = 0;
  m_connected = 0;
}
