/*
 * Runs Modbus peers that a client can be tested against, on TCP, on a serial line or as a child
 * process. The three in-process peers share one pattern: setup opens a descriptor and a stop pipe,
 * then starts a thread that polls both. Shutdown writes one byte to the pipe, joins the thread and
 * only then closes the descriptors. That byte is never read, so the pipe stays readable and nested
 * loops see the stop at their next wait. A mutex guards the counters and the register tables,
 * which callers touch while the thread runs.
 */
#include "modbus_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#ifndef QUOVIN_PEERS_DIR
// Without a build definition the scripts are looked up in the current working directory.
#define QUOVIN_PEERS_DIR "."
#endif

extern char **environ;

namespace peers {

namespace {

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Loops because write may accept only part of the data. The caller gets true once all n bytes are
// written, also for n == 0.
bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A non-blocking descriptor such as the serial one reports EAGAIN while its buffer is full.
    // The poll result is ignored: the write is simply retried, with no overall time limit.
    if (w < 0 && errno == EAGAIN) {
      struct pollfd pf {
        fd, POLLOUT, 0
      };
      poll(&pf, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Waits for fd or the stop pipe. 1 fd readable, 0 time-out, -1 stop or error.
int WaitReadable(int fd, int stopFd, int timeoutMs) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int rc = poll(p, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    // The stop pipe is tested before fd, so a stop wins when both are ready. A hang-up or error on
    // fd returns 1 as well and shows up in the read that follows.
    if (p[1].revents) return -1;
    return 1;
  }
}

// Reads exactly n bytes (or fails on stop, close or 2 s of silence).
bool ReadExact(int fd, int stopFd, uint8_t *p, size_t n) {
  while (n > 0) {
    if (WaitReadable(fd, stopFd, 2000) != 1) return false;
    ssize_t r = read(fd, p, n);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Bitwise CRC, lowest bit first, starting from 0xFFFF, which is also the result for n == 0. For 01
// 03 00 00 00 01 it returns 0x0A84.
uint16_t Crc16(const uint8_t *data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

std::vector<uint8_t> WithCrc(std::vector<uint8_t> pdu) {
  // The CRC goes out low byte first, the reverse of the register data: 0x0A84 is appended as 84
  // 0A. It covers everything passed in, so the slave address must already be the first byte.
  uint16_t c = Crc16(pdu.data(), pdu.size());
  pdu.push_back(static_cast<uint8_t>(c & 0xFF));
  pdu.push_back(static_cast<uint8_t>(c >> 8));
  return pdu;
}

std::vector<uint8_t> AsciiFrame(const std::vector<uint8_t> &bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::vector<uint8_t> out{':'};
  uint8_t sum = 0;
  auto put = [&](uint8_t b) {
    out.push_back(static_cast<uint8_t>(hex[b >> 4]));
    out.push_back(static_cast<uint8_t>(hex[b & 15]));
  };
  for (uint8_t b : bytes) {
    sum = static_cast<uint8_t>(sum + b);
    put(b);
  }
  // The check byte is the two's complement of the 8-bit sum, so data and check byte add up to 0
  // modulo 256. For 01 03 00 00 00 01 the sum is 05, the check byte FB and the frame
  // ":010300000001FB" plus CR LF.
  put(static_cast<uint8_t>(0u - sum));
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

std::string PymodbusClientScript() { return std::string(QUOVIN_PEERS_DIR) + "/pymodbus_client.py"; }

std::string PymodbusAsciiScript() {
  return std::string(QUOVIN_PEERS_DIR) + "/pymodbus_serial_server.py";
}

PymodbusSerialPeer::PymodbusSerialPeer(std::vector<std::string> args) {
  int out[2];
  // On failure pid_ and out_ keep -1 and ready_ stays false, so the destructor has nothing to
  // undo.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> all = {"/usr/bin/python3", PymodbusAsciiScript()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into the strings of all, which must stay unchanged until the spawn call returns.
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its write end, so a child that exits early produces end of file below
  // instead of a full time-out.
  close(out[1]);
  out_ = out[0];
  std::string got;
  // The added newline lets "ready" match as the very first line, while a line such as "already"
  // does not match. The closing newline is required, so a half-received line keeps the loop
  // reading.
  auto sawReady = [&] { return ("\n" + got).find("\nready\n") != std::string::npos; };
  struct pollfd p {
    out_, POLLIN, 0
  };
  // The 10 s limit applies to each wait for output, not to the whole start.
  while (pid_ > 0 && !sawReady() && poll(&p, 1, 10000) == 1) {
    char buf[64];
    ssize_t r = read(out_, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  ready_ = sawReady();
}

PymodbusSerialPeer::~PymodbusSerialPeer() {
  if (pid_ > 0) {
    // The child is stopped and reaped before its output pipe is closed; waitpid blocks until it
    // has exited.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// ---------------------------------------------------------------------------------------
// LibmodbusServer

LibmodbusServer::LibmodbusServer() {
  mapping_ = modbus_mapping_new(kBits, kBits, kRegisters, kRegisters);
}

LibmodbusServer::~LibmodbusServer() {
  // The serving thread uses the mapping, so it must have ended before the mapping is freed.
  Stop();
  modbus_mapping_free(static_cast<modbus_mapping_t *>(mapping_));
}

bool LibmodbusServer::StartTcp(int port) {
  Stop();
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx) return false;
  int fd = modbus_tcp_listen(ctx, 8);
  if (fd < 0) {
    modbus_free(ctx);
    return false;
  }
  struct sockaddr_in a {};
  socklen_t alen = sizeof a;
  // With port 0 the system picks the port at bind time, so the real number is read back from the
  // socket.
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &alen);
  port_ = ntohs(a.sin_port);
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    close(fd);
    modbus_free(ctx);
    return false;
  }
  // ctx_ must be set before the thread starts, because RunTcp reads it first thing. From here on
  // the thread owns the listening socket and closes it.
  ctx_ = ctx;
  thread_ = std::thread([this, fd] { RunTcp(fd); });
  return true;
}

bool LibmodbusServer::StartRtu(const std::string &device, int slave, int baud, char parity,
                               int dataBits, int stopBits) {
  Stop();
  modbus_t *ctx = modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits);
  if (!ctx) return false;
  modbus_set_slave(ctx, slave);
  // libmodbus waits one response time-out before it answers with an exception; keep it short.
  modbus_set_response_timeout(ctx, 0, 50000);
  if (modbus_connect(ctx) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
    modbus_free(ctx);
    return false;
  }
  ctx_ = ctx;
  thread_ = std::thread([this] { RunRtu(); });
  return true;
}

// Can be called repeatedly or before any start: each step checks its own state and resets it,
// which also lets the server be started again. The join waits for a reply in progress, including
// its delay.
void LibmodbusServer::Stop() {
  if (thread_.joinable()) {
    char c = 1;
    (void)!write(stopPipe_[1], &c, 1);
    thread_.join();
  }
  for (int &fd : stopPipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (ctx_) {
    modbus_t *ctx = static_cast<modbus_t *>(ctx_);
    modbus_close(ctx);
    modbus_free(ctx);
    ctx_ = nullptr;
  }
}

void LibmodbusServer::Answer(const uint8_t *query, int len) {
  // The delay runs before the lock is taken, so callers can still change registers during it, and
  // the reply carries the values held when it ends.
  SleepMs(delayMs_);
  // Holding the lock across the reply keeps setters from changing a table halfway through, and
  // served_ rises before Served can look again.
  std::lock_guard<std::mutex> g(mu_);
  modbus_reply(static_cast<modbus_t *>(ctx_), query, len,
               static_cast<modbus_mapping_t *>(mapping_));
  ++served_;
}

void LibmodbusServer::RunTcp(int listenFd) {
  modbus_t *ctx = static_cast<modbus_t *>(ctx_);
  std::vector<int> clients;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    // The poll list is rebuilt each round from the current clients. Slots 0 and 1 are the stop
    // pipe and the listener; clients start at 2. A client accepted below is first polled in the
    // next round.
    std::vector<struct pollfd> p;
    p.push_back({stopPipe_[0], POLLIN, 0});
    p.push_back({listenFd, POLLIN, 0});
    for (int c : clients) p.push_back({c, POLLIN, 0});
    int rc = poll(p.data(), p.size(), -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[0].revents) break;
    if (p[1].revents & POLLIN) {
      int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients.push_back(c);
      }
    }
    for (size_t i = 2; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      // One libmodbus context serves all clients, so it is pointed at the client's socket before
      // receiving, and the reply goes to the same one.
      modbus_set_socket(ctx, p[i].fd);
      int n = modbus_receive(ctx, query);
      if (n > 0) {
        Answer(query, n);
      } else if (n < 0) {
        close(p[i].fd);
        // Erasing here does not disturb the loop, which walks the snapshot p and not clients.
        std::erase(clients, p[i].fd);
      }
    }
  }
  for (int c : clients) close(c);
  close(listenFd);
  // The last client socket is already closed. Clearing it keeps modbus_close in Stop from closing
  // a descriptor number that may since belong to something else.
  modbus_set_socket(ctx, -1);
}

void LibmodbusServer::RunRtu() {
  modbus_t *ctx = static_cast<modbus_t *>(ctx_);
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  const int fd = modbus_get_socket(ctx);
  for (;;) {
    int w = WaitReadable(fd, stopPipe_[0], -1);
    if (w < 0) break;
    int n = modbus_receive(ctx, query);
    if (n > 0) Answer(query, n);
    // n == 0: a request for another slave; n < 0: a broken frame (libmodbus flushed it).
  }
}

// The address indexes the table directly, here and in the other accessors, so callers must keep it
// within 0 to 511.
void LibmodbusServer::SetCoil(int a, bool v) {
  std::lock_guard<std::mutex> g(mu_);
  static_cast<modbus_mapping_t *>(mapping_)->tab_bits[a] = v ? 1 : 0;
}
void LibmodbusServer::SetDiscreteInput(int a, bool v) {
  std::lock_guard<std::mutex> g(mu_);
  static_cast<modbus_mapping_t *>(mapping_)->tab_input_bits[a] = v ? 1 : 0;
}
void LibmodbusServer::SetInputRegister(int a, uint16_t v) {
  std::lock_guard<std::mutex> g(mu_);
  static_cast<modbus_mapping_t *>(mapping_)->tab_input_registers[a] = v;
}
void LibmodbusServer::SetHoldingRegister(int a, uint16_t v) {
  std::lock_guard<std::mutex> g(mu_);
  static_cast<modbus_mapping_t *>(mapping_)->tab_registers[a] = v;
}
bool LibmodbusServer::Coil(int a) {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<modbus_mapping_t *>(mapping_)->tab_bits[a] != 0;
}
uint16_t LibmodbusServer::HoldingRegister(int a) {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<modbus_mapping_t *>(mapping_)->tab_registers[a];
}
int LibmodbusServer::Served() {
  std::lock_guard<std::mutex> g(mu_);
  return served_;
}

// ---------------------------------------------------------------------------------------
// ScriptedTcpPeer

ScriptedTcpPeer::ScriptedTcpPeer(Script script) : script_(std::move(script)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the system assigns a free port. Port() stays 0 if bind or listen
  // fails.
  if (bind(listenFd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
      listen(listenFd_, 4) == 0) {
    socklen_t alen = sizeof a;
    getsockname(listenFd_, reinterpret_cast<struct sockaddr *>(&a), &alen);
    port_ = ntohs(a.sin_port);
  }
  if (pipe2(stopPipe_, O_CLOEXEC) == 0) thread_ = std::thread([this] { Run(); });
}

ScriptedTcpPeer::~ScriptedTcpPeer() {
  if (thread_.joinable()) {
    char c = 1;
    (void)!write(stopPipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {stopPipe_[0], stopPipe_[1], listenFd_})
    if (fd >= 0) close(fd);
}

int ScriptedTcpPeer::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

// Serves one connection at a time; further clients wait in the listen backlog until the current
// one ends.
void ScriptedTcpPeer::Run() {
  for (;;) {
    if (WaitReadable(listenFd_, stopPipe_[0], -1) != 1) return;
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    for (;;) {
      uint8_t h[7];
      if (!ReadExact(c, stopPipe_[0], h, 7)) break;
      // The MBAP length counts the unit id, which is already the seventh byte read. A length of 6
      // gives a 12-byte request with 5 bytes still to come. Lengths of 0 or above 253 end the
      // connection.
      size_t len = static_cast<size_t>((h[4] << 8) | h[5]);
      if (len < 1 || len > 253) break;
      std::vector<uint8_t> req(6 + len);
      std::copy(h, h + 7, req.begin());
      if (len > 1 && !ReadExact(c, stopPipe_[0], req.data() + 7, len - 1)) break;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Counted before the script runs, so requests left unanswered are included.
        ++requests_;
      }
      bool closed = false;
      for (const Piece &p : script_(req)) {
        if (p.delayMs == -2) {
          struct linger lg {
            1, 0
          };
          // Linger with a zero time-out makes the close below send RST instead of an orderly FIN.
          // The value -2 then also takes the negative-delay branch that closes.
          setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        if (p.delayMs < 0) {
          closed = true;
          break;
        }
        SleepMs(p.delayMs);
        // A piece without bytes acts as a pure pause.
        if (!p.bytes.empty() && !WriteAll(c, p.bytes.data(), p.bytes.size())) closed = true;
        if (closed) break;
      }
      if (closed) break;
    }
    close(c);
  }
}

// ---------------------------------------------------------------------------------------
// ScriptedSerialPeer

ScriptedSerialPeer::ScriptedSerialPeer(const std::string &device, Script script)
    : script_(std::move(script)) {
  fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return;
  struct termios t;
  if (tcgetattr(fd_, &t) == 0) {
    // Raw mode stops the tty from echoing, translating or line-buffering, so binary frames pass
    // unchanged.
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  if (pipe2(stopPipe_, O_CLOEXEC) == 0) thread_ = std::thread([this] { Run(); });
}

ScriptedSerialPeer::~ScriptedSerialPeer() {
  if (thread_.joinable()) {
    char c = 1;
    (void)!write(stopPipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {stopPipe_[0], stopPipe_[1], fd_})
    if (fd >= 0) close(fd);
}

int ScriptedSerialPeer::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

int ScriptedSerialPeer::PiecesSent() {
  std::lock_guard<std::mutex> g(mu_);
  return pieces_;
}

void ScriptedSerialPeer::SendNow(const std::vector<uint8_t> &bytes) {
  // Shares the lock with scripted replies, so stray bytes can land between two pieces but never
  // inside one.
  std::lock_guard<std::mutex> g(mu_);
  WriteAll(fd_, bytes.data(), bytes.size());
}

void ScriptedSerialPeer::Run() {
  for (;;) {
    if (WaitReadable(fd_, stopPipe_[0], -1) != 1) return;
    std::vector<uint8_t> req;
    for (;;) {
      uint8_t buf[256];
      ssize_t r = read(fd_, buf, sizeof buf);
      if (r > 0) req.insert(req.end(), buf, buf + r);
      if (r <= 0 && req.empty()) {
        SleepMs(5);  // nobody on the other end yet
        break;
      }
      // Each arrival restarts the 20 ms window: bytes at 0, 15 and 30 ms form one request, while a
      // gap of 25 ms splits them.
      int w = WaitReadable(fd_, stopPipe_[0], 20);
      if (w < 0) return;
      if (w == 0) break;
    }
    if (req.empty()) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      ++requests_;
    }
    for (const Piece &p : script_(req)) {
      // On a serial line there is no connection to close, so a negative delay just drops the rest
      // of the reply.
      if (p.delayMs < 0) break;
      SleepMs(p.delayMs);
      std::lock_guard<std::mutex> g(mu_);
      WriteAll(fd_, p.bytes.data(), p.bytes.size());
      ++pieces_;
    }
  }
}

}  // namespace peers
