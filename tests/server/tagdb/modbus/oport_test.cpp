// Modbus ports against real peers: libmodbus over TCP and over a pty, pymodbus ASCII over a
// pty, and our scripted responders for misbehaving peers.
#include "tagdb/modbus/oport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include <condition_variable>
#include <mutex>

#include "peers/modbus/modbus_peers.h"
#include "support/file_util.h"
#include "support/pty_pair.h"
#include "support/test_env.h"
#include "tagdb/modbus/modbus_message.h"
#include "win32/comports.h"
#include "win32/serial_line.h"
#include "win32/time.h"
#include "win32/trace.h"

extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;
using peers::Piece;

// Waits until at least n bytes wait to be read on fd (false after a generous guard).
bool WaitQueued(int fd, size_t n) {
  for (int i = 0; i < 20000; ++i) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && size_t(queued) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A pty whose other side the test holds: what the port writes arrives on master, and
// closing master hangs the line up.
struct HeldPty {
  int master = -1;
  std::string path;
  HeldPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    path = ptsname(master);
    termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  ~HeldPty() { Hangup(); }
  void Hangup() {
    if (master >= 0) close(master);
    master = -1;
  }
  // Reads what the port sent, until n bytes came (false after a generous guard).
  bool ReadRequest(size_t n, Bytes *out) {
    out->clear();
    while (out->size() < n) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return false;
      uint8_t buf[256];
      ssize_t k = read(master, buf, sizeof buf);
      if (k <= 0) return false;
      out->insert(out->end(), buf, buf + k);
    }
    return true;
  }
  // The speed the line runs at (master and line share their settings).
  speed_t Speed() const {
    termios t;
    tcgetattr(master, &t);
    return cfgetospeed(&t);
  }
};

constexpr int kMs = 300;  // exchange time-out used where the peer answers at once

std::unique_ptr<CModbusMessage> Transact(OPort &port, int framing, int slave, int area, int address,
                                         int count, int timeoutMs = kMs, DWORD baud = 19200) {
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(framing, static_cast<BYTE>(slave), area,
                                                       static_cast<WORD>(address),
                                                       static_cast<WORD>(count)));
  if (framing == kFramingTcp)
    port.TcpTransact(m.get(), timeoutMs, port.m_socket);
  else
    port.SerialTransact(m.get(), timeoutMs, baud);
  return m;
}

void FillServer(peers::LibmodbusServer &s) {
  for (int i = 0; i < 20; ++i) {
    s.SetCoil(i, i % 3 == 0);
    s.SetDiscreteInput(i, i % 2 == 1);
    s.SetInputRegister(i, static_cast<uint16_t>(1000 + i));
    s.SetHoldingRegister(i, static_cast<uint16_t>(0xA000 + 7 * i));
  }
}

// Reads all four tables through the port and compares with what the server holds.
void ExpectTablesRead(OPort &port, int framing, int slave) {
  auto coils = Transact(port, framing, slave, 1, 0, 20);
  ASSERT_EQ(coils->State(), kMsgComplete);
  ASSERT_EQ(coils->CheckReply(), kMsgComplete);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(coils->GetBit(i), i % 3 == 0 ? 0xFFFF : 0) << "coil " << i;
  auto inputs = Transact(port, framing, slave, 0, 0, 20);
  ASSERT_EQ(inputs->CheckReply(), kMsgComplete);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(inputs->GetBit(i), i % 2 == 1 ? 0xFFFF : 0) << "input " << i;
  auto ir = Transact(port, framing, slave, 2, 5, 10);
  ASSERT_EQ(ir->CheckReply(), kMsgComplete);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ir->GetRegister(i), 1005 + i) << "input register " << i;
  auto hr = Transact(port, framing, slave, 3, 0, 20);
  ASSERT_EQ(hr->CheckReply(), kMsgComplete);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(hr->GetRegister(i), 0xA000 + 7 * i) << "holding register " << i;
}

TEST(OPort, BaudRateCodes) {
  const struct {
    int code;
    DWORD baud;
  } cases[] = {{0, 1200},    {1, 2400},  {2, 4800},   {3, 9600},   {4, 19200},
               {5, 38400},   {6, 57600}, {7, 115200}, {8, 230400}, {9, 460800},
               {10, 921600}, {11, 0},    {-1, 0},     {255, 0}};
  for (auto c : cases) EXPECT_EQ(BaudRateOfCode(c.code), c.baud) << c.code;
}

TEST(OPort, Defaults) {
  OPort p;
  EXPECT_EQ(p.m_fileValue1, 1);
  EXPECT_EQ(p.m_baudRate, 19200u);
  EXPECT_EQ(p.m_dataBits, 8);
  EXPECT_EQ(p.m_parity, 0);
  EXPECT_EQ(p.m_flowControl, 2u);
  EXPECT_EQ(p.m_stopBits, 0);
  EXPECT_EQ(p.m_hCom, OPort::kComClosed);
  EXPECT_EQ(p.m_needsSetup, 1);
  EXPECT_EQ(p.m_timeouts.readConstant, 500u);
  EXPECT_EQ(p.m_timeouts.readMultiplier, 1u);
  EXPECT_EQ(p.m_socket, 0);
  EXPECT_EQ(p.m_fileValue2, 0);
  EXPECT_EQ(p.m_connected, 0);
  // A port that was never opened fails every serial exchange.
  auto m = std::unique_ptr<CModbusMessage>(BuildModbusRequest(kFramingRtu, 1, 3, 0, 1));
  EXPECT_EQ(p.SerialTransact(m.get(), 100, 19200)->State(), kMsgTransportFailure);
}

// ------------------------------------------------------------------------------------
// TCP against libmodbus

TEST(OPortTcp, ReadsTheTablesOfALibmodbusServer) {
  peers::LibmodbusServer server;
  FillServer(server);
  ASSERT_TRUE(server.StartTcp());
  OPort port;
  int s = port.ConnectTcp("127.0.0.1", server.Port());
  ASSERT_GT(s, 0);
  EXPECT_EQ(port.m_connected, 1);
  EXPECT_EQ(port.ConnectTcp("127.0.0.1", server.Port()), s);  // connected: same socket
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  ExpectTablesRead(port, kFramingTcp, 1);
  // The reply time is set.
  auto m = Transact(port, kFramingTcp, 1, 3, 0, 1);
  EXPECT_NE(m->ReplyTime().dwHighDateTime, 0u);
}

TEST(OPortTcp, ExceptionReplyFailsAndKeepsTheConnection) {
  peers::LibmodbusServer server;
  ASSERT_TRUE(server.StartTcp());
  OPort port;
  ASSERT_GT(port.ConnectTcp("127.0.0.1", server.Port()), 0);
  auto m = Transact(port, kFramingTcp, 1, 3, peers::LibmodbusServer::kRegisters, 1);
  EXPECT_EQ(m->State(), kMsgBadFrame);
  EXPECT_EQ(m->CheckReply(), kMsgBadFrame);
  EXPECT_EQ(port.m_connected, 1);
  EXPECT_EQ(Transact(port, kFramingTcp, 1, 3, 0, 1)->CheckReply(), kMsgComplete);
}

TEST(OPortTcp, StoppedServerFailsTheConnectAndIsReachedAgainWhenBack) {
  peers::LibmodbusServer server;
  FillServer(server);
  ASSERT_TRUE(server.StartTcp());
  const int tcpPort = server.Port();
  OPort port;
  ASSERT_GT(port.ConnectTcp("127.0.0.1", tcpPort), 0);
  ASSERT_EQ(Transact(port, kFramingTcp, 1, 3, 0, 1)->CheckReply(), kMsgComplete);
  server.Stop();
  // The exchange on the dead connection fails and closes the socket.
  auto m = Transact(port, kFramingTcp, 1, 3, 0, 1);
  EXPECT_NE(m->State(), kMsgComplete);
  EXPECT_EQ(port.m_socket, 0);
  EXPECT_EQ(port.m_connected, 0);
  EXPECT_EQ(port.ConnectTcp("127.0.0.1", tcpPort), 0);
  EXPECT_EQ(port.m_connected, 0);
  // A transaction without a socket fails at once.
  EXPECT_EQ(Transact(port, kFramingTcp, 1, 3, 0, 1)->State(), kMsgBadFrame);
  ASSERT_TRUE(server.StartTcp(tcpPort));
  ASSERT_GT(port.ConnectTcp("127.0.0.1", tcpPort), 0);
  auto again = Transact(port, kFramingTcp, 1, 3, 0, 2);
  ASSERT_EQ(again->CheckReply(), kMsgComplete);
  EXPECT_EQ(again->GetRegister(1), 0xA007);
}

// A device that does not answer the connect at all (here: a listener whose accept queue is
// full, so its SYNs are dropped) costs the connect time-out and no more.
TEST(OPortTcp, UnansweredConnectGivesUpAfterTheConnectTimeout) {
  // With tcp_abort_on_overflow set, a full queue refuses at once instead of staying silent.
  if (testenv::ReadFile("/proc/sys/net/ipv4/tcp_abort_on_overflow").rfind("1", 0) == 0)
    GTEST_SKIP() << "the kernel resets connects to a full accept queue";
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &alen), 0);
  const int tcpPort = ntohs(addr.sin_port);
  // This connection fills the accept queue.
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

  OPort port;
  {
    // The connect time-out runs on the process clock: the test moves it.
    TestClock clock;
    std::atomic<bool> done{false};
    int s = -1;
    std::thread connecting([&] {
      s = port.ConnectTcp("127.0.0.1", tcpPort);
      done = true;
    });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(OPort::kConnectTimeoutMs - 1);
    EXPECT_FALSE(done.load()) << "gave up before the connect time-out";
    clock.Advance(1);
    connecting.join();
    EXPECT_EQ(s, 0);
  }
  EXPECT_EQ(port.m_socket, 0);
  EXPECT_EQ(port.m_connected, 0);

  // Once the peer takes connections again, the next connect succeeds.
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_GT(port.ConnectTcp("127.0.0.1", tcpPort), 0);
  EXPECT_EQ(port.m_connected, 1);
  port.CloseSocket();
  close(accepted);
  close(filler);
  close(listener);
}

TEST(OPortTcp, BadAddressesDoNotConnect) {
  OPort port;
  for (const char *a : {"", "localhost", "300.1.1.1", "1.2.3"})
    EXPECT_EQ(port.ConnectTcp(a, 502), 0) << a;
  EXPECT_EQ(port.ConnectTcp(nullptr, 502), 0);
  EXPECT_EQ(port.ConnectTcp("127.0.0.1", 0), 0);
  EXPECT_EQ(port.ConnectTcp("127.0.0.1", 70000), 0);
}

// ------------------------------------------------------------------------------------
// TCP against the scripted responder

// unit -1 answers as the request's unit.
Bytes ReplyTo(const Bytes &req, const Bytes &pdu, int tidDelta = 0, int protocol = 0,
              int unit = -1) {
  const int tid = ((req[0] << 8) | req[1]) + tidDelta;
  Bytes out(7 + pdu.size());
  out[0] = static_cast<uint8_t>(tid >> 8);
  out[1] = static_cast<uint8_t>(tid);
  out[2] = static_cast<uint8_t>(protocol >> 8);
  out[3] = static_cast<uint8_t>(protocol);
  out[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
  out[5] = static_cast<uint8_t>(pdu.size() + 1);
  out[6] = static_cast<uint8_t>(unit < 0 ? req[6] : unit);
  std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
  return out;
}

TEST(OPortTcp, MisbehavingPeers) {
  const Bytes twoRegs = {3, 4, 0x12, 0x34, 0x56, 0x78};
  const struct {
    const char *name;
    peers::Script script;
    int state;       // after the transaction
    int check;       // after CheckReply
    bool connected;  // socket still up
  } cases[] = {
      {"whole",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, twoRegs)}};
       },
       1, 1, true},
      {"in pieces",
       [&](const Bytes &r) {
         Bytes a = ReplyTo(r, twoRegs);
         return std::vector<Piece>{{0, Bytes(a.begin(), a.begin() + 3)},
                                   {20, Bytes(a.begin() + 3, a.begin() + 8)},
                                   {20, Bytes(a.begin() + 8, a.begin() + 10)},
                                   {20, Bytes(a.begin() + 10, a.end())}};
       },
       1, 1, true},
      {"short then silent",
       [&](const Bytes &r) {
         Bytes a = ReplyTo(r, twoRegs);
         a.pop_back();
         return std::vector<Piece>{{0, a}};
       },
       2, 2, false},
      {"silent", [&](const Bytes &) { return std::vector<Piece>{}; }, 2, 2, false},
      {"closes",
       [&](const Bytes &) {
         return std::vector<Piece>{{-1, {}}};
       },
       3, 3, false},
      {"wrong transaction id",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, twoRegs, 1)}};
       },
       3, 3, false},
      {"wrong protocol id",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, twoRegs, 0, 1)}};
       },
       3, 3, false},
      // Devices behind gateways answer with unit 0 or 0xFF: the transaction id ties the
      // reply to the request, whatever its unit.
      {"unit id 0",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, twoRegs, 0, 0, 0)}};
       },
       1, 1, true},
      {"unit id 0xFF",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, twoRegs, 0, 0, 0xFF)}};
       },
       1, 1, true},
      {"another unit id",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, twoRegs, 0, 0, 9)}};
       },
       1, 1, true},
      {"another unit id and transaction id",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, twoRegs, 1, 0, 0)}};
       },
       3, 3, false},
      {"exception",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, {0x83, 2})}};
       },
       3, 3, true},
      {"lying byte count",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, ReplyTo(r, {3, 8, 0, 1, 0, 2})}};
       },
       1, 3, true},
      {"more than announced",
       [&](const Bytes &r) {
         Bytes a = ReplyTo(r, twoRegs);
         a[5] -= 2;  // the header announces two bytes fewer than follow
         return std::vector<Piece>{{0, a}};
       },
       3, 3, false},
      {"zero length",
       [&](const Bytes &r) {
         return std::vector<Piece>{{0, Bytes{r[0], r[1], 0, 0, 0, 0, r[6]}}};
       },
       3, 3, false},
  };
  for (auto &c : cases) {
    peers::ScriptedTcpPeer peer(c.script);
    OPort port;
    ASSERT_GT(port.ConnectTcp("127.0.0.1", peer.Port()), 0) << c.name;
    auto m = Transact(port, kFramingTcp, 1, 3, 0, 2, 200);
    EXPECT_EQ(m->State(), c.state) << c.name;
    EXPECT_EQ(m->CheckReply(), c.check) << c.name;
    EXPECT_EQ(port.m_connected != 0, c.connected) << c.name;
    if (c.check == 1) {
      EXPECT_EQ(m->GetRegister(0), 0x1234) << c.name;
      EXPECT_EQ(m->GetRegister(1), 0x5678) << c.name;
    }
  }
}

TEST(OPortTcp, TransactionIdsCountPerPortAndLengthIsWritten) {
  std::mutex mu;
  std::vector<Bytes> seen;
  peers::ScriptedTcpPeer peer([&](const Bytes &r) {
    {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(r);
    }
    return std::vector<Piece>{{0, ReplyTo(r, {3, 2, 0, 9})}};
  });
  OPort port;
  ASSERT_GT(port.ConnectTcp("127.0.0.1", peer.Port()), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Transact(port, kFramingTcp, 4, 3, 0, 1)->CheckReply(), kMsgComplete);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].size(), 12u);
    EXPECT_EQ(seen[i][5], 6);  // length
    EXPECT_EQ(seen[i][6], 4);  // unit
    if (i) {
      EXPECT_NE((seen[i][0] << 8) | seen[i][1], (seen[i - 1][0] << 8) | seen[i - 1][1]);
    }
  }
}

// The time-out of each exchange is its own, also when it changes on a connection that is
// up: a long one waits for a slow reply, a short one after it gives up when its time has
// passed on the process clock.
TEST(OPortTcp, EachExchangeWaitsItsOwnTimeout) {
  std::atomic<int> n{0};
  peers::ScriptedTcpPeer peer([&](const Bytes &r) {
    const int i = n++;
    if (i == 0) return std::vector<Piece>{{300, ReplyTo(r, {3, 2, 0, 5})}};
    if (i == 1) return std::vector<Piece>{};  // silent
    return std::vector<Piece>{{0, ReplyTo(r, {3, 2, 0, 6})}};
  });
  TestClock clock;
  OPort port;
  ASSERT_GT(port.ConnectTcp("127.0.0.1", peer.Port()), 0);
  // The clock stands still: the reply 300 ms (of real time) later is waited for.
  auto slow = Transact(port, kFramingTcp, 1, 3, 0, 1, 3000);
  ASSERT_EQ(slow->CheckReply(), kMsgComplete);
  EXPECT_EQ(slow->GetRegister(0), 5);
  std::atomic<bool> done{false};
  std::unique_ptr<CModbusMessage> silent;
  std::thread exchange([&] {
    silent = Transact(port, kFramingTcp, 1, 3, 0, 1, 100);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(99);
  EXPECT_FALSE(done.load()) << "gave up before its time-out";
  clock.Advance(1);
  exchange.join();
  EXPECT_EQ(silent->State(), kMsgTransportFailure);
  EXPECT_EQ(port.m_connected, 0);
  // A new connection with another time-out again.
  ASSERT_GT(port.ConnectTcp("127.0.0.1", peer.Port()), 0);
  auto again = Transact(port, kFramingTcp, 1, 3, 0, 1, 150);
  ASSERT_EQ(again->CheckReply(), kMsgComplete);
  EXPECT_EQ(again->GetRegister(0), 6);
}

// A libmodbus server that closes each connection after its first reply, as some devices do
// (and gateways that drop idle connections).
class ClosingLibmodbusServer {
 public:
  ClosingLibmodbusServer() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    mapping_ = modbus_mapping_new(0, 0, 16, 0);
    for (int i = 0; i < 16; ++i) mapping_->tab_registers[i] = static_cast<uint16_t>(0x100 + i);
    listen_ = modbus_tcp_listen(ctx_, 4);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (listen_ >= 0 && getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        modbus_set_socket(ctx_, c);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = modbus_receive(ctx_, query);
        if (n > 0) modbus_reply(ctx_, query, n, mapping_);
        close(c);
        std::lock_guard<std::mutex> g(mu_);
        ++closed_;
        cv_.notify_all();
      }
    });
  }
  ~ClosingLibmodbusServer() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    modbus_mapping_free(mapping_);
    modbus_free(ctx_);
  }
  int Port() const { return port_; }
  // Waits until n connections have been served and closed (false after a generous guard).
  bool WaitClosed(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return closed_ >= n; });
  }

 private:
  modbus_t *ctx_;
  modbus_mapping_t *mapping_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;
  std::thread thread_;
};

// A device that closes the connection after each reply is reconnected before the next
// request, so no read is lost to it.
TEST(OPortTcp, ADeviceThatClosedIsReconnectedBeforeTheNextRequest) {
  ClosingLibmodbusServer server;
  ASSERT_GT(server.Port(), 0);
  OPort port;
  ASSERT_GT(port.ConnectTcp("127.0.0.1", server.Port()), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TraceConfigure("modbus");
    testing::internal::CaptureStderr();
    auto m = Transact(port, kFramingTcp, 1, 3, i, 1, 1000);
    const std::string trace = testing::internal::GetCapturedStderr();
    TraceConfigure(nullptr);
    if (i > 0) {
      EXPECT_NE(trace.find("modbus: TCP: connection closed by the device, reconnecting"),
                std::string::npos)
          << trace;
    }
    ASSERT_EQ(m->CheckReply(), kMsgComplete);
    EXPECT_EQ(m->GetRegister(0), 0x100 + i);
    EXPECT_EQ(port.m_connected, 1);
    // The device has closed its end before the next request goes out.
    ASSERT_TRUE(server.WaitClosed(i + 1));
  }
}

// A caller still holding a socket the port has closed gets a failure, and nothing is sent
// on it.
TEST(OPortTcp, StaleSocketsAreNotWritten) {
  peers::ScriptedTcpPeer peer([](const Bytes &r) {
    return std::vector<Piece>{{0, ReplyTo(r, {3, 2, 0, 1})}};
  });
  OPort port;
  int s = port.ConnectTcp("127.0.0.1", peer.Port());
  ASSERT_GT(s, 0);
  ASSERT_EQ(Transact(port, kFramingTcp, 1, 3, 0, 1, 200)->CheckReply(), kMsgComplete);
  port.CloseSocket();
  EXPECT_EQ(port.m_socket, 0);
  const int before = peer.Requests();
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingTcp, 1, 3, 0, 1));
    port.TcpTransact(m.get(), 100, s);
    EXPECT_EQ(m->State(), kMsgBadFrame);
  }
  EXPECT_EQ(peer.Requests(), before);
}

TEST(OPortTcp, RequestWithoutFunctionIsNotSent) {
  peers::ScriptedTcpPeer peer([](const Bytes &r) {
    return std::vector<Piece>{{0, ReplyTo(r, {3, 2, 0, 1})}};
  });
  OPort port;
  ASSERT_GT(port.ConnectTcp("127.0.0.1", peer.Port()), 0);
  auto m = Transact(port, kFramingTcp, 1, 7, 0, 1);
  EXPECT_EQ(m->State(), kMsgBadFrame);
  EXPECT_EQ(peer.Requests(), 0);
}

// ------------------------------------------------------------------------------------
// Serial lines

class OPortSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(SetComPortDevicePath(kCom, pty_.a()));
  }
  static constexpr int kCom = 3;
  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  testenv::PtyPair pty_{dir_.path()};
};

TEST_F(OPortSerial, ReadsTheTablesOfALibmodbusRtuServer) {
  peers::LibmodbusServer server;
  FillServer(server);
  ASSERT_TRUE(server.StartRtu(pty_.b(), 17));
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
  EXPECT_EQ(port.m_name, "COM3");
  EXPECT_EQ(port.m_needsSetup, 0);
  EXPECT_EQ(port.m_timeouts.readConstant, 50u);
  EXPECT_EQ(port.m_timeouts.readMultiplier, 3u);
  EXPECT_TRUE(serial::IsSerialLineOpen(pty_.a()));
  ExpectTablesRead(port, kFramingRtu, 17);
  auto ex = Transact(port, kFramingRtu, 17, 3, peers::LibmodbusServer::kRegisters, 1, 1000);
  EXPECT_EQ(ex->State(), kMsgBadFrame);
  EXPECT_EQ(ex->CheckReply(), kMsgBadFrame);
  // Another slave address gets no answer from this server.
  EXPECT_EQ(Transact(port, kFramingRtu, 18, 3, 0, 1, 100)->State(), kMsgTransportFailure);
  port.CloseComPort();
  EXPECT_EQ(port.m_hCom, OPort::kComClosed);
  EXPECT_FALSE(serial::IsSerialLineOpen(pty_.a()));
}

// Devices of one port with their own time-outs: the quick one gives up before its reply
// comes, and that late reply must never be taken for the reply to the next request (which
// asks for as many registers, so only the values could tell them apart).
TEST_F(OPortSerial, ALateReplyIsDroppedAndNeverAnswersTheNextRequest) {
  peers::LibmodbusServer server;
  FillServer(server);
  server.SetHoldingRegister(200, 0x0200);
  // The reply comes 100 ms after the quick device's time-out, well within the silence the
  // port waits for after it.
  server.SetReplyDelayMs(300);
  ASSERT_TRUE(server.StartRtu(pty_.b(), 1));
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
  TraceConfigure("modbus,serial");
  testing::internal::CaptureStderr();
  auto quick = Transact(port, kFramingRtu, 1, 3, 0, 1, 200);
  const std::string trace = testing::internal::GetCapturedStderr();
  TraceConfigure(nullptr);
  EXPECT_EQ(quick->State(), kMsgTransportFailure);
  EXPECT_EQ(port.m_timeouts.readConstant, 200u);
  // The developer trace says why: no reply in time, then the late reply dropped.
  EXPECT_NE(trace.find("modbus: COM3: slave 1 function 3: no reply after 200 ms"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("serial: " + pty_.a() + ": late reply dropped (7 bytes"), std::string::npos)
      << trace;
  auto patient = Transact(port, kFramingRtu, 1, 3, 200, 1, 1500);
  EXPECT_EQ(port.m_timeouts.readConstant, 1500u);
  EXPECT_EQ(port.m_timeouts.writeConstant, 1500u);
  ASSERT_EQ(patient->CheckReply(), kMsgComplete);
  EXPECT_EQ(patient->GetRegister(0), 0x0200) << "holding register 0's value in register 200";
}

TEST_F(OPortSerial, FailedOpenStaysFailedUntilClosed) {
  OPort port;
  ASSERT_TRUE(SetComPortDevicePath(kCom, dir_.file("no-such-tty")));
  EXPECT_EQ(port.OpenComPort(19200, kCom), 0);
  EXPECT_EQ(port.m_hCom, OPort::kComFailed);
  ASSERT_TRUE(SetComPortDevicePath(kCom, pty_.a()));
  EXPECT_EQ(port.OpenComPort(19200, kCom), 0);  // not tried again
  EXPECT_EQ(Transact(port, kFramingRtu, 1, 3, 0, 1)->State(), kMsgTransportFailure);
  port.CloseComPort();
  EXPECT_EQ(port.OpenComPort(19200, kCom), 1);
}

TEST_F(OPortSerial, NamesFollowTheComNumber) {
  for (int n : {9, 10, 255}) {
    ASSERT_TRUE(SetComPortDevicePath(n, pty_.a()));
    OPort port;
    EXPECT_EQ(port.OpenComPort(9600, n), 1) << n;
    EXPECT_EQ(port.m_name, "COM" + std::to_string(n));
    ASSERT_NE(port.Line(), nullptr);
    EXPECT_EQ(port.Line()->Path(), pty_.a());
    port.CloseComPort();
    SetComPortDevicePath(n, "");
  }
}

TEST_F(OPortSerial, BadBaudRatesFailTheOpenWithoutTouchingTheLine) {
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
  for (DWORD b : {0u, 12345u, 7u}) {
    EXPECT_EQ(port.OpenComPort(b, kCom), 0) << b;
    EXPECT_EQ(port.Line()->Settings().baud, 19200u) << b;
  }
  // A device with another rate reconfigures the shared line.
  EXPECT_EQ(port.OpenComPort(9600, kCom), 1);
  EXPECT_EQ(port.Line()->Settings().baud, 9600u);
  EXPECT_EQ(port.OpenComPort(19200, kCom), 1);
  EXPECT_EQ(port.Line()->Settings().baud, 19200u);
  // The port's own settings go to the line, and are read back: a pty keeps two stop bits
  // but refuses parity (it stays at none), which fails the open.
  port.m_stopBits = 2;
  port.m_needsSetup = 1;
  EXPECT_EQ(port.OpenComPort(19200, kCom), 1);
  EXPECT_EQ(port.Line()->Settings().stopBits, 2);
  termios t;
  ASSERT_EQ(tcgetattr(port.Line()->Fd(), &t), 0);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  port.m_parity = 2;
  port.m_needsSetup = 1;
  EXPECT_EQ(port.OpenComPort(19200, kCom), 0);
  EXPECT_FALSE(port.Line()->Configured());
  // ... and no exchange runs on a line whose settings did not take.
  EXPECT_EQ(Transact(port, kFramingRtu, 1, 3, 0, 1, 50)->State(), kMsgTransportFailure);
}

TEST_F(OPortSerial, MisbehavingSerialPeers) {
  const Bytes good = peers::WithCrc({1, 3, 2, 0x00, 0x2A});
  const struct {
    const char *name;
    peers::Script script;
    int state;
    int check;
  } cases[] = {
      {"whole",
       [&](const Bytes &) {
         return std::vector<Piece>{{0, good}};
       },
       1, 1},
      {"in pieces",
       [&](const Bytes &) {
         return std::vector<Piece>{{0, Bytes(good.begin(), good.begin() + 2)},
                                   {30, Bytes(good.begin() + 2, good.begin() + 5)},
                                   {30, Bytes(good.begin() + 5, good.end())}};
       },
       1, 1},
      {"another slave first",
       [&](const Bytes &) {
         return std::vector<Piece>{{0, peers::WithCrc({9, 3, 2, 0x77, 0x77})}, {10, good}};
       },
       1, 1},
      {"only another slave",
       [&](const Bytes &) {
         return std::vector<Piece>{{0, peers::WithCrc({9, 3, 2, 0, 1})}};
       },
       2, 2},
      {"silent", [&](const Bytes &) { return std::vector<Piece>{}; }, 2, 2},
      {"bad crc",
       [&](const Bytes &) {
         Bytes b = good;
         b.back() ^= 0xFF;
         return std::vector<Piece>{{0, b}};
       },
       1, 3},
      {"exception",
       [&](const Bytes &) {
         return std::vector<Piece>{{0, peers::WithCrc({1, 0x83, 2})}};
       },
       3, 3},
      {"lying byte count",
       [&](const Bytes &) {
         return std::vector<Piece>{{0, peers::WithCrc({1, 3, 4, 0, 1, 0, 2})}};
       },
       1, 3},
      {"stops halfway",
       [&](const Bytes &) {
         return std::vector<Piece>{{0, Bytes(good.begin(), good.begin() + 4)}};
       },
       2, 2},
  };
  for (auto &c : cases) {
    peers::ScriptedSerialPeer peer(pty_.b(), c.script);
    ASSERT_TRUE(peer.ok());
    OPort port;
    ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
    auto m = Transact(port, kFramingRtu, 1, 3, 0, 1, 100);
    EXPECT_EQ(m->State(), c.state) << c.name;
    EXPECT_EQ(m->CheckReply(), c.check) << c.name;
    if (c.check == 1) {
      EXPECT_EQ(m->GetRegister(0), 42) << c.name;
    }
  }
}

TEST_F(OPortSerial, AsciiRepliesAreMatchedOnSlaveAndFunction) {
  const struct {
    const char *name;
    std::vector<Bytes> replies;
    int state;
  } cases[] = {
      {"good", {peers::AsciiFrame({1, 3, 2, 0, 0x2A})}, kMsgComplete},
      // Same first digit of the slave address, another function.
      {"other function", {peers::AsciiFrame({1, 4, 2, 0, 0x2A})}, kMsgBadFrame},
      {"exception", {peers::AsciiFrame({1, 0x83, 2})}, kMsgBadFrame},
      {"another slave first",
       {peers::AsciiFrame({0x11, 3, 2, 0, 9}), peers::AsciiFrame({1, 3, 2, 0, 0x2A})},
       kMsgComplete},
      // A frame starts at ':'; noise and broken frames before it are not part of it.
      {"noise before the frame",
       {Bytes{0x00, 0xFF, '7'}, peers::AsciiFrame({1, 3, 2, 0, 0x2A})},
       kMsgComplete},
      {"broken frame before",
       {Bytes{':', '0', '1', '0', '3'}, peers::AsciiFrame({1, 3, 2, 0, 0x2A})},
       kMsgComplete},
  };
  for (auto &c : cases) {
    peers::ScriptedSerialPeer peer(pty_.b(), [&](const Bytes &) {
      std::vector<Piece> out;
      for (auto &r : c.replies) out.push_back({5, r});
      return out;
    });
    OPort port;
    ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
    auto m = Transact(port, kFramingAscii, 1, 3, 0, 1, 150);
    EXPECT_EQ(m->State(), c.state) << c.name;
    if (c.state == kMsgComplete) {
      EXPECT_EQ(m->CheckReply(), kMsgComplete) << c.name;
      EXPECT_EQ(m->GetRegister(0), 42) << c.name;
    }
  }
}

TEST_F(OPortSerial, TricklingReplyEndsAtTheTotalDeadline) {
  // A diagnostic reply (never complete by length) trickles in one byte at a time, each well
  // within the per-byte time-out: the exchange still ends at its total deadline.
  constexpr int kBytes = 40;
  peers::ScriptedSerialPeer peer(pty_.b(), [](const Bytes &) {
    std::vector<Piece> out;
    out.push_back({0, Bytes{1, 8}});
    for (int i = 2; i < kBytes; ++i) out.push_back({15, Bytes{0}});
    return out;
  });
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
  CModbusRtuMessage m;
  for (uint8_t b : {1, 8, 0, 0, 0x12, 0x34}) m.AppendByte(b);
  m.Finish();
  port.SerialTransact(&m, 100, 19200);
  EXPECT_EQ(m.State(), kMsgTransportFailure);
  EXPECT_GT(m.FrameLength(), 2);
  EXPECT_LT(m.FrameLength(), kBytes);
}

// A device's time-out is a 32-bit number of milliseconds: large values mean a long wait,
// never a negative one that fails the exchange at once.
TEST_F(OPortSerial, TimeoutsOfAnySizeAreWaitedFor) {
  const Bytes good = peers::WithCrc({1, 3, 2, 0x00, 0x2A});
  for (DWORD t : {0x7FFFFFFCu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFDu, 0xFFFFFFFFu}) {
    peers::ScriptedSerialPeer peer(pty_.b(), [&](const Bytes &) {
      return std::vector<Piece>{{60, good}};
    });
    ASSERT_TRUE(peer.ok());
    OPort port;
    ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
    auto m = Transact(port, kFramingRtu, 1, 3, 0, 1, static_cast<int>(t));
    EXPECT_EQ(m->State(), kMsgComplete) << t;
    ASSERT_EQ(m->CheckReply(), kMsgComplete) << t;
    EXPECT_EQ(m->GetRegister(0), 42) << t;
  }
}

TEST_F(OPortSerial, StrayBytesBeforeTheRequestAreDropped) {
  peers::ScriptedSerialPeer peer(pty_.b(), [](const Bytes &req) {
    // Answers only a well-formed request.
    if (req.size() != 8) return std::vector<Piece>{};
    return std::vector<Piece>{{0, peers::WithCrc({1, 3, 2, 0x00, 0x2A})}};
  });
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
  // A reply nobody waits for lands on the line first.
  const Bytes stray = peers::WithCrc({1, 3, 2, 0x66, 0x66});
  peer.SendNow(stray);
  ASSERT_TRUE(WaitQueued(port.Line()->Fd(), stray.size()));
  auto m = Transact(port, kFramingRtu, 1, 3, 0, 1);
  ASSERT_EQ(m->CheckReply(), kMsgComplete);
  EXPECT_EQ(m->GetRegister(0), 42);
}

// A line that hangs up during an exchange (the other side of the pty closes, an adapter is
// pulled) ends it at once, whatever its time-out: the process clock never moves here.
TEST(OPortSerialHangUp, EndsTheExchangeAtOnce) {
  testenv::ScopedRegistry registry;
  for (DWORD timeout : {200u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(timeout);
    HeldPty pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(SetComPortDevicePath(5, pty.path));
    TestClock clock;
    OPort port;
    ASSERT_EQ(port.OpenComPort(19200, 5), 1);
    std::promise<int> state;
    auto ended = state.get_future();
    std::thread exchange(
        [&] { state.set_value(Transact(port, kFramingRtu, 1, 3, 0, 1, int(timeout))->State()); });
    Bytes request;
    ASSERT_TRUE(pty.ReadRequest(8, &request));
    pty.Hangup();
    if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange waits on a hung-up line";
      std::abort();  // the thread cannot be joined
    }
    exchange.join();
    EXPECT_EQ(ended.get(), kMsgTransportFailure);
  }
}

// Devices with different rates on one port, each on its own thread: every exchange runs at
// its own device's rate, whatever the other device set between.
TEST(OPortSerialRates, EachExchangeRunsAtItsDevicesRate) {
  testenv::ScopedRegistry registry;
  HeldPty pty;
  ASSERT_GE(pty.master, 0);
  ASSERT_TRUE(SetComPortDevicePath(6, pty.path));
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, 6), 1);  // device A
  ASSERT_EQ(port.OpenComPort(9600, 6), 1);   // device B, between A's open and A's exchange
  const struct {
    DWORD baud;
    speed_t code;
  } cases[] = {{19200, B19200}, {9600, B9600}, {115200, B115200}};
  for (auto c : cases) {
    SCOPED_TRACE(c.baud);
    std::thread answer([&] {
      Bytes request;
      if (!pty.ReadRequest(8, &request)) return;
      // The rate the line ran at when the request went out.
      const speed_t at = pty.Speed();
      const Bytes reply = peers::WithCrc({1, 3, 2, 0, static_cast<uint8_t>(at == c.code)});
      (void)!write(pty.master, reply.data(), reply.size());
    });
    auto m = Transact(port, kFramingRtu, 1, 3, 0, 1, 2000, c.baud);
    answer.join();
    ASSERT_EQ(m->CheckReply(), kMsgComplete);
    EXPECT_EQ(m->GetRegister(0), 1) << "the request went out at another device's rate";
  }
  // A rate the line cannot take fails the exchange and sends nothing.
  EXPECT_EQ(Transact(port, kFramingRtu, 1, 3, 0, 1, 50, 12345)->State(), kMsgTransportFailure);
  int queued = -1;
  ASSERT_EQ(ioctl(pty.master, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
}

// ------------------------------------------------------------------------------------
// pymodbus serial slave

using PythonPeer = peers::PymodbusSerialPeer;

TEST_F(OPortSerial, ReadsTheTablesOfAPymodbusAsciiSlave) {
  PythonPeer peer({pty_.b(), "--framer", "ascii", "--slave", "5", "--co",
                   "0:1,0,0,1,0,0,1,0,0,1,0,0,1,0,0,1,0,0,1,0", "--di",
                   "0:0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1", "--ir",
                   "5:1005,1006,1007,1008,1009,1010,1011,1012,1013,1014", "--hr",
                   "0:0xA000,0xA007,0xA00E,0xA015,0xA01C,0xA023,0xA02A,0xA031,0xA038,0xA03F,0xA046,"
                   "0xA04D,0xA054,"
                   "0xA05B,0xA062,0xA069,0xA070,0xA077,0xA07E,0xA085"});
  ASSERT_TRUE(peer.ready());
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
  ExpectTablesRead(port, kFramingAscii, 5);
  auto ex = Transact(port, kFramingAscii, 5, 3, 600, 1);
  EXPECT_EQ(ex->State(), kMsgBadFrame);
  EXPECT_EQ(ex->CheckReply(), kMsgBadFrame);
}

TEST_F(OPortSerial, ReadsHoldingRegistersOfAPymodbusRtuSlave) {
  PythonPeer peer({pty_.b(), "--framer", "rtu", "--slave", "2", "--hr", "3:11,22,33"});
  ASSERT_TRUE(peer.ready());
  OPort port;
  ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
  auto m = Transact(port, kFramingRtu, 2, 3, 3, 3);
  ASSERT_EQ(m->CheckReply(), kMsgComplete);
  EXPECT_EQ(m->GetRegister(0), 11);
  EXPECT_EQ(m->GetRegister(1), 22);
  EXPECT_EQ(m->GetRegister(2), 33);
}

}  // namespace

// Devices of one COM port run on their own threads: opening the port at another device's
// baud rate, or closing it, waits for the exchange under way instead of changing or taking
// away the line beneath it.
TEST_F(OPortSerial, OpeningOrClosingWaitsForTheExchangeUnderWay) {
  const Bytes good = peers::WithCrc({1, 3, 2, 0x00, 0x2A});
  const struct {
    const char *name;
    bool close;
  } cases[] = {{"open at another rate", false}, {"close", true}};
  for (auto &c : cases) {
    peers::ScriptedSerialPeer peer(pty_.b(), [&](const Bytes &) {
      return std::vector<Piece>{{250, good}};
    });
    ASSERT_TRUE(peer.ok());
    OPort port;
    ASSERT_EQ(port.OpenComPort(19200, kCom), 1);
    int state = -1, check = -1;
    std::thread device([&] {
      auto m = Transact(port, kFramingRtu, 1, 3, 0, 1, 2000);
      state = m->State();
      check = m->CheckReply();
    });
    // The request is on the line: the exchange is under way.
    for (int i = 0; i < 400 && peer.Requests() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(peer.Requests(), 1) << c.name;
    if (c.close) {
      port.CloseComPort();
      // Returned only after the exchange took its reply, which the peer sends 250 ms later.
      EXPECT_EQ(peer.PiecesSent(), 1) << c.name;
      EXPECT_EQ(port.m_hCom, OPort::kComClosed) << c.name;
    } else {
      EXPECT_EQ(port.OpenComPort(9600, kCom), 1) << c.name;
      EXPECT_EQ(peer.PiecesSent(), 1) << c.name;
      ASSERT_NE(port.Line(), nullptr);
      EXPECT_EQ(port.Line()->Settings().baud, 9600u) << c.name;
    }
    device.join();
    EXPECT_EQ(state, kMsgComplete) << c.name;
    EXPECT_EQ(check, kMsgComplete) << c.name;
  }
}
