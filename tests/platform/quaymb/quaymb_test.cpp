// The slave library against real masters: libmodbus over TCP and over a pty (RTU), pymodbus
// over a pty (RTU and ASCII), and raw frames for what no master sends (garbage, broken
// checks, other slaves).
#include "quaymb/quaymb.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modbus/codec.h"
#include "model_slave.h"
#include "peers/modbus/modbus_peers.h"
#include "support/pty_pair.h"
#include "support/run_capture.h"
#include "support/test_env.h"
#include "win32/comports.h"
#include "win32/fdwait.h"
#include "win32/time.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quaymbtest::Framing;
using quaymbtest::ModelSlave;

// Plays the Modbus master against the slave library and compares the replies with fixed
// expectations. The rows of PduTable are sent over TCP, RTU and ASCII while a ModelSlave thread
// answers; once it has stopped, the helpers check what the writes left and which queries reached
// it. SerialSlaveTest provides the line for the serial tests: the library opens one pty end by
// port number and the master uses the other. The remaining tests cover split and pipelined frames,
// resynchronising after bad input, how waits end, and refused settings.
constexpr int kCom = 41;

// A free TCP port of the loopback interface (bound once and let go).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname below reads the choice
  // back in network byte order.
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One row of the PDU table: the request PDU and the answer expected (a reply PDU, an
// exception code, or nothing).
struct Row {
  const char *what;
  Bytes request;
  // Left empty together with exception 0 when the tests check the reply by its size instead of its
  // bytes.
  Bytes reply;        // the reply PDU when exception is 0
  uint8_t exception;  // the exception code expected
};

// The byte count 250 is 2000 / 8, the most coils one read may ask for.
Bytes Fc1Max() {
  // 2000 coils from 0: the model's coils are on at every third address.
  Bytes r = {0x01, 250};
  // Bit k of byte b stands for address 8 * b + k. Byte 0 holds coils 0, 3 and 6 (0x49), byte 1
  // holds 9, 12 and 15 (0x92), byte 2 holds 18 and 21 (0x24), and then the pattern repeats.
  for (int b = 0; b < 250; ++b) {
    uint8_t v = 0;
    for (int k = 0; k < 8; ++k)
      if ((8 * b + k) % 3 == 0) v |= 1 << k;
    r.push_back(v);
  }
  return r;
}

// Builds a write-coils request whose byte count is given apart from the quantity, so the two can
// disagree. Fc15Of(10, 1) sends one byte where 10 coils need two, while Fc15Of(1969, 247) agrees
// with itself and breaks just the limit of 1968 coils.
Bytes Fc15Of(int quantity, int byteCount) {
  Bytes r = {0x0F, 0x00, 0x00, uint8_t(quantity >> 8), uint8_t(quantity), uint8_t(byteCount)};
  r.resize(r.size() + byteCount, 0xAA);
  return r;
}

// The order of the rows matters: the coil reads expect the model's initial pattern, so they come
// before the writes that change it. Expected exceptions are 1 for an unsupported function, 2 for a
// range past the address space and 3 for a bad quantity or value. Reading 0x11 coils from 0xFFF0
// ends at 65537, one past the limit, hence code 2.
const std::vector<Row> &PduTable() {
  static const std::vector<Row> rows = {
      {"read coils", {0x01, 0x00, 0x00, 0x00, 0x0A}, {0x01, 0x02, 0x49, 0x02}, 0},
      {"read discrete inputs", {0x02, 0x00, 0x01, 0x00, 0x08}, {0x02, 0x01, 0x55}, 0},
      {"read holding registers",
       {0x03, 0x00, 0x02, 0x00, 0x02},
       {0x03, 0x04, 0xA0, 0x02, 0xA0, 0x03},
       0},
      {"read input registers", {0x04, 0x00, 0x00, 0x00, 0x01}, {0x04, 0x02, 0x03, 0xE8}, 0},
      {"2000 coils at once", {0x01, 0x00, 0x00, 0x07, 0xD0}, Fc1Max(), 0},
      {"write single coil", {0x05, 0x00, 0x07, 0xFF, 0x00}, {0x05, 0x00, 0x07, 0xFF, 0x00}, 0},
      {"write single register", {0x06, 0x00, 0x09, 0x12, 0x34}, {0x06, 0x00, 0x09, 0x12, 0x34}, 0},
      {"write multiple coils",
       {0x0F, 0x00, 0x14, 0x00, 0x0A, 0x02, 0xFF, 0x03},
       {0x0F, 0x00, 0x14, 0x00, 0x0A},
       0},
      {"write multiple registers",
       {0x10, 0x00, 0x1E, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
       {0x10, 0x00, 0x1E, 0x00, 0x02},
       0},
      {"last register", {0x03, 0xFF, 0xFF, 0x00, 0x01}, {0x03, 0x02, 0x9F, 0xFF}, 0},
      {"125 registers at the end", {0x04, 0xFF, 0x83, 0x00, 0x7D}, {}, 0},  // checked by count
      {"read exception status", {0x07}, {}, 1},
      {"report server id", {0x11}, {}, 1},
      {"encapsulated interface", {0x2B, 0x0E, 0x01, 0x00}, {}, 1},
      {"read 0 registers", {0x03, 0x00, 0x00, 0x00, 0x00}, {}, 3},
      {"read 126 registers", {0x03, 0x00, 0x00, 0x00, 0x7E}, {}, 3},
      {"read 2001 coils", {0x01, 0x00, 0x00, 0x07, 0xD1}, {}, 3},
      {"read 0 inputs", {0x02, 0x00, 0x00, 0x00, 0x00}, {}, 3},
      {"registers past 65535", {0x04, 0xFF, 0xFF, 0x00, 0x02}, {}, 2},
      {"coils past 65535", {0x01, 0xFF, 0xF0, 0x00, 0x11}, {}, 2},
      {"coil value 0x1234", {0x05, 0x00, 0x01, 0x12, 0x34}, {}, 3},
      {"1969 coils written", Fc15Of(1969, 247), {}, 3},
      {"coil byte count short", Fc15Of(10, 1), {}, 3},
      {"124 registers written", {0x10, 0x00, 0x00, 0x00, 0x7C, 0x02, 0x00, 0x00}, {}, 3},
      {"0 registers written", {0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, 3},
      {"registers written past 65535",
       {0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
       {},
       2},
  };
  return rows;
}

// What the table's writes leave in the model.
void ExpectWritesApplied(ModelSlave &m) {
  std::lock_guard<std::mutex> lk(m.mu_);
  // Coil 7 starts off, as 7 % 3 is 1, so finding it on proves the write.
  EXPECT_EQ(m.coils[7], 1);
  EXPECT_EQ(m.holding[9], 0x1234);
  // The row writes 10 coils from 0x14, which is 20, with the data FF 03: all ten bits are set.
  for (int i = 20; i < 30; ++i) EXPECT_EQ(m.coils[i], 1) << "coil " << i;
  // Bit 10 of that data is 0, so a write running one coil too far would turn coil 30 off.
  EXPECT_EQ(m.coils[30], 1);  // 30 % 3 == 0: untouched
  EXPECT_EQ(m.coils[31], 0);
  EXPECT_EQ(m.holding[30], 1);
  EXPECT_EQ(m.holding[31], 2);
}

// The thread saw exactly the rows that are not refused, each within the protocol's limits.
void ExpectOnlyValidQueriesSeen(ModelSlave &m) {
  size_t accepted = 0;
  // A refused row must be answered by the library alone, so the rows without an exception are the
  // ones the thread should have been handed.
  for (const Row &r : PduTable()) accepted += r.exception == 0;
  const auto seen = m.Seen();
  EXPECT_EQ(seen.size(), accepted);
  for (const auto &q : seen) {
    EXPECT_GE(q.quantity, 1);
    // The sum may equal 65536: the last-register row is 65535 + 1, and the row of 125 registers is
    // 65411 + 125.
    EXPECT_LE(q.start + q.quantity, 65536);
  }
}

// Sends a raw request through libmodbus; returns the reply PDU, or sets *exception.
bool LibmodbusExchange(modbus_t *ctx, uint8_t slave, const Bytes &pdu, Bytes *reply,
                       int *exception) {
  // libmodbus takes the unit id followed by the PDU and adds the rest itself: the MBAP header for
  // TCP, the CRC for RTU.
  Bytes req = {slave};
  req.insert(req.end(), pdu.begin(), pdu.end());
  *exception = 0;
  if (modbus_send_raw_request(ctx, req.data(), static_cast<int>(req.size())) < 0) return false;
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  // libmodbus has checked the framing (CRC or header) and the function byte.
  const int n = modbus_receive_confirmation(ctx, rsp);
  // An exception reply is still a received message with a positive length, so false means that the
  // exchange itself failed, with the cause in errno.
  if (n < 0) return false;
  const int hdr = modbus_get_header_length(ctx);
  // The header is 1 byte in RTU (the slave address) and 7 in TCP, which is how the two are told
  // apart. A one-register reply is 1 + 4 + 2 bytes in RTU and 7 + 4 in TCP; both leave a PDU of 4
  // bytes.
  const int tail = hdr == 1 ? 2 : 0;  // RTU: the CRC
  reply->assign(rsp + hdr, rsp + n - tail);
  // An exception PDU is the function code with its top bit set, then the code. Any other reply
  // leaves *exception at 0, the value normal rows expect.
  if (reply->size() == 2 && ((*reply)[0] & 0x80)) *exception = (*reply)[1];
  return true;
}

// Sends the rows in table order and compares the exception code for each one; the bytes are
// compared where the row gives a reply.
void RunTableThroughLibmodbus(modbus_t *ctx) {
  for (const Row &row : PduTable()) {
    SCOPED_TRACE(row.what);
    Bytes reply;
    int exception = -1;
    // Gives up on the table at the first failed exchange, since a late reply could otherwise be
    // taken for the answer to the next row. The assertion leaves this function but not the test
    // that called it.
    ASSERT_TRUE(LibmodbusExchange(ctx, 1, row.request, &reply, &exception))
        << modbus_strerror(errno);
    EXPECT_EQ(exception, row.exception);
    if (row.exception == 0 && !row.reply.empty()) {
      EXPECT_EQ(reply, row.reply);
    }
    if (std::string(row.what) == "125 registers at the end") {
      // Function code and byte count, then 125 registers of two bytes. The size is asserted first
      // because the next check reads into the reply.
      ASSERT_EQ(reply.size(), 2u + 250u);
      // The model's value wraps at 16 bits: 1000 + 65411 is 66411, stored as 875.
      EXPECT_EQ(modbus::Be16(&reply[2]), static_cast<uint16_t>(1000 + 0xFF83));
    }
  }
}

// Gives each serial test a fresh pty pair, a model and port kCom mapped to end a. Tests open the
// port in the framing they need; the master's end is reached through the path pty_.b() or through
// MasterFd.
class SerialSlaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    // Maps the port number to the pty, so this has to come before a test's Init call opens kCom.
    ASSERT_TRUE(SetComPortDevicePath(kCom, pty_.a()));
    SlaveInit();
  }
  void TearDown() override {
    // The thread is stopped before its port is closed. Both framings are closed because a test may
    // have used either one, and closing a port that is not open in that framing does no harm.
    model_.Stop();
    SLRTUClose(kCom);
    SLASCClose(kCom);
  }
  // The master's end of the line, non-blocking.
  int MasterFd() {
    // Opened on first use, so tests whose master is libmodbus or pymodbus do not hold a second
    // descriptor on the same end. O_NOCTTY keeps the pty from becoming the controlling terminal.
    if (master_ < 0) master_ = open(pty_.b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return master_;
  }
  ~SerialSlaveTest() override {
    if (master_ >= 0) close(master_);
  }
  void Send(const Bytes &b) {
    ASSERT_EQ(fdio::WriteAll(MasterFd(), b.data(), b.size(), fdio::Deadline::In(2000)),
              fdio::IoResult::kDone);
  }
  // Reads one ASCII frame (to LF) within 3 s; "" when none came.
  Bytes ReadAsciiFrame() {
    Bytes got;
    uint8_t c;
    // One deadline covers the whole frame, not each byte. If it passes midway, the part received
    // so far is returned and the caller's comparison fails.
    const auto end = fdio::Deadline::In(3000);
    while (fdio::ReadExact(MasterFd(), &c, 1, end) == fdio::IoResult::kDone) {
      got.push_back(c);
      if (c == '\n') break;
    }
    return got;
  }
  // Reads n RTU bytes within 3 s.
  Bytes ReadRtu(size_t n) {
    Bytes got(n);
    size_t have = 0;
    fdio::ReadExact(MasterFd(), got.data(), n, fdio::Deadline::In(3000), &have);
    // Cut to what really arrived, so a short answer shows up as a mismatch and not as trailing
    // zeros.
    got.resize(have);
    return got;
  }
  Bytes AsciiOf(uint8_t slave, const Bytes &pdu) {
    Bytes b = {slave};
    b.insert(b.end(), pdu.begin(), pdu.end());
    // Room for ':', two hex digits per byte, two for the LRC, and CR LF: a slave address with a
    // 5-byte PDU takes 2 * 6 + 5 = 17 characters.
    Bytes out(2 * b.size() + 5);
    out.resize(modbus::EncodeAsciiFrame(b.data(), b.size(), out.data()));
    return out;
  }
  Bytes RtuOf(uint8_t slave, const Bytes &pdu) {
    Bytes b = {slave};
    b.insert(b.end(), pdu.begin(), pdu.end());
    // The two CRC bytes need their room first, as AppendCrc16 is given the length without them and
    // writes right behind it.
    b.resize(b.size() + 2);
    modbus::AppendCrc16(b.data(), b.size() - 2);
    return b;
  }

  testenv::ScopedRegistry registry_;
  // dir_ is declared before pty_ because the pair is built from its path; destruction runs in
  // reverse, so the directory outlives the pair.
  testenv::TempDir dir_;
  testenv::PtyPair pty_{dir_.path()};
  ModelSlave model_;
  int master_ = -1;
};

TEST(QuaymbTcp, PduTableThroughLibmodbus) {
  SlaveInit();
  const int port = FreePort();
  ASSERT_EQ(SLTCPInit(port), QUAYMB_OK);
  ModelSlave model;
  model.Start(Framing::kTcp);
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(ctx, nullptr);
  modbus_set_response_timeout(ctx, 5, 0);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  RunTableThroughLibmodbus(ctx);
  // Every unit id is answered alike.
  for (int unit : {0, 1, 255}) {
    Bytes reply;
    int exception = -1;
    modbus_set_slave(ctx, unit);
    ASSERT_TRUE(LibmodbusExchange(ctx, static_cast<uint8_t>(unit), {0x04, 0x00, 0x00, 0x00, 0x01},
                                  &reply, &exception))
        << unit;
    EXPECT_EQ(reply, (Bytes{0x04, 0x02, 0x03, 0xE8})) << unit;
  }
  modbus_close(ctx);
  modbus_free(ctx);
  // Joins the thread, so the checks below see the finished model.
  model.Stop();
  SLTCPClose();
  ExpectWritesApplied(model);
  // The 3 are the unit id reads above; the lambda counts the table rows that are not refused.
  EXPECT_EQ(
      model.Seen().size(), 3 + [] {
        size_t n = 0;
        for (const Row &r : PduTable()) n += r.exception == 0;
        return n;
      }());
}

TEST(QuaymbTcp, PendingQueriesOfTwoMastersAreServedAndAnsweredOnTheirOwnConnection) {
  SlaveInit();
  const int port = FreePort();
  ASSERT_EQ(SLTCPInit(port), QUAYMB_OK);
  modbus_t *a = modbus_new_tcp("127.0.0.1", port);
  modbus_t *b = modbus_new_tcp("127.0.0.1", port);
  ASSERT_EQ(modbus_connect(a), 0);
  ASSERT_EQ(modbus_connect(b), 0);
  // Both requests are sent before the slave waits, so one wait finds both.
  const uint8_t ra[] = {1, 0x03, 0x00, 0x05, 0x00, 0x01};
  const uint8_t rb[] = {1, 0x03, 0x00, 0x06, 0x00, 0x01};
  ASSERT_GT(modbus_send_raw_request(a, const_cast<uint8_t *>(ra), sizeof ra), 0);
  ASSERT_GT(modbus_send_raw_request(b, const_cast<uint8_t *>(rb), sizeof rb), 0);
  int unit, start, qty, fc, stop = 0;
  int served = 0;
  // Loops until both are served, so the test also holds if the two requests are found by separate
  // waits.
  while (served < 2) {
    ASSERT_EQ(SLTCP_Wait_Query(&unit, &start, &qty, &fc, &stop), QUAYMB_OK);
    while (SLTCP_Has_Query(&unit, &start, &qty, &fc) == QUAYMB_HAS_QUERY) {
      // The value depends on the address asked for (5 gives 105, 6 gives 106), so answers sent to
      // the wrong master would be noticed.
      const unsigned short v = static_cast<unsigned short>(100 + start);
      // The call names no connection: it answers the query that SLTCP_Has_Query returned last, so
      // each query is answered before the next is fetched.
      EXPECT_EQ(SLTCP_Set_Registers(&v), QUAYMB_OK);
      ++served;
    }
  }
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  // 7 header bytes, function code, byte count and one register make 11, which puts the register at
  // offset 9.
  ASSERT_EQ(modbus_receive_confirmation(a, rsp), 7 + 1 + 1 + 2);
  EXPECT_EQ(modbus::Be16(rsp + 9), 105);
  ASSERT_EQ(modbus_receive_confirmation(b, rsp), 11);
  EXPECT_EQ(modbus::Be16(rsp + 9), 106);
  EXPECT_EQ(SLTCP_Has_Query(&unit, &start, &qty, &fc), QUAYMB_NO_PENDING);
  EXPECT_EQ(SLTCP_Set_Registers(rsp == nullptr ? nullptr : reinterpret_cast<unsigned short *>(rsp)),
            QUAYMB_NO_PENDING);
  modbus_close(a);
  modbus_close(b);
  modbus_free(a);
  modbus_free(b);
  EXPECT_EQ(SLTCPClose(), QUAYMB_OK);
  EXPECT_EQ(SLTCPClose(), QUAYMB_OK);  // a second close does no harm
}

// A raw TCP connection to the slave on loopback.
int ConnectRaw(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // On a non-blocking socket connect returns while the handshake is still under way, so its result
  // is not used; the wait for POLLOUT below covers the rest.
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  EXPECT_EQ(fdio::Wait(fd, POLLOUT, fdio::Deadline::In(3000)), fdio::IoResult::kDone);
  return fd;
}

Bytes Mbap(uint16_t tid, uint8_t unit, const Bytes &pdu) {
  Bytes b(7);
  // The MBAP length counts the unit id as well as the PDU, so a 5-byte PDU is sent with length 6.
  modbus::WriteMbap({tid, 0, uint16_t(pdu.size() + 1), unit}, b.data());
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

TEST(QuaymbTcp, FramesInPiecesAndSeveralInOneSegmentAreEachAnswered) {
  const int port = FreePort();
  ASSERT_EQ(SLTCPInit(port), QUAYMB_OK);
  ModelSlave model;
  model.Start(Framing::kTcp);
  const int fd = ConnectRaw(port);
  const Bytes q1 = Mbap(0x0102, 9, {0x04, 0x00, 0x00, 0x00, 0x01});
  // The header's length covers the extra byte, so the framing is intact and the fault lies in the
  // PDU alone. It is answered with exception 3 and the connection goes on.
  const Bytes q2 = Mbap(0x0203, 9, {0x03, 0x00, 0x00, 0x00, 0x01, 0x00});  // one byte too many
  const Bytes a1 = Mbap(0x0102, 9, {0x04, 0x02, 0x03, 0xE8});
  const Bytes a2 = Mbap(0x0203, 9, {0x83, 0x03});
  // A lambda returning void, as ASSERT_EQ requires; a failure leaves the lambda, not the test.
  auto expectAnswer = [&](const Bytes &want) {
    Bytes got(want.size());
    ASSERT_EQ(fdio::ReadExact(fd, got.data(), got.size(), fdio::Deadline::In(5000)),
              fdio::IoResult::kDone);
    EXPECT_EQ(got, want);
  };
  // One byte per write: the slave gathers the frame across segments.
  for (uint8_t b : q1) {
    ASSERT_EQ(fdio::WriteAll(fd, &b, 1, fdio::Deadline::In(3000)), fdio::IoResult::kDone);
  }
  expectAnswer(a1);
  // Two queries in one write.
  Bytes both = q1;
  both.insert(both.end(), q2.begin(), q2.end());
  ASSERT_EQ(fdio::WriteAll(fd, both.data(), both.size(), fdio::Deadline::In(3000)),
            fdio::IoResult::kDone);
  expectAnswer(a1);
  expectAnswer(a2);
  close(fd);
  model.Stop();
  SLTCPClose();
  // The two are q1 sent twice; q2 was refused before it could reach the thread.
  EXPECT_EQ(model.Seen().size(), 2u);
}

TEST(QuaymbTcp, NonModbusStreamIsHungUpOn) {
  const int port = FreePort();
  ASSERT_EQ(SLTCPInit(port), QUAYMB_OK);
  ModelSlave model;
  model.Start(Framing::kTcp);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ASSERT_EQ(fdio::Wait(fd, POLLOUT, fdio::Deadline::In(3000)), fdio::IoResult::kDone);
  // Protocol identifier 1: not Modbus.
  const uint8_t bad[] = {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1};
  // Everything else in the frame is well formed: length 6 matches the unit id and a 5-byte read of
  // one register. The protocol field is the sole reason for hanging up.
  ASSERT_EQ(fdio::WriteAll(fd, bad, sizeof bad, fdio::Deadline::In(3000)), fdio::IoResult::kDone);
  uint8_t c;
  EXPECT_EQ(fdio::ReadExact(fd, &c, 1, fdio::Deadline::In(5000)), fdio::IoResult::kClosed);
  close(fd);
  model.Stop();
  SLTCPClose();
  EXPECT_TRUE(model.Seen().empty());
}

// More queries in one write than the library queues at once: the rest wait in the
// connection's buffer and every one is answered, in order.
TEST(QuaymbTcp, PipelinedQueriesBeyondTheQueueAreAllAnsweredInOrder) {
  const int port = FreePort();
  ASSERT_EQ(SLTCPInit(port), QUAYMB_OK);
  ModelSlave model;
  model.Start(Framing::kTcp);
  const int fd = ConnectRaw(port);
  constexpr int kQueries = 300;
  Bytes all;
  for (int i = 0; i < kQueries; ++i) {
    // The index is used both as transaction id and as start address, so each answer carries a
    // matching id and value. Query 299 asks for address 0x012B and gets 1299.
    const Bytes q = Mbap(uint16_t(i), 1, {0x04, uint8_t(i >> 8), uint8_t(i), 0x00, 0x01});
    all.insert(all.end(), q.begin(), q.end());
  }
  // All 300 queries, 3600 bytes, are written before the first answer is read.
  ASSERT_EQ(fdio::WriteAll(fd, all.data(), all.size(), fdio::Deadline::In(5000)),
            fdio::IoResult::kDone);
  for (int i = 0; i < kQueries; ++i) {
    Bytes got(11);
    ASSERT_EQ(fdio::ReadExact(fd, got.data(), got.size(), fdio::Deadline::In(10000)),
              fdio::IoResult::kDone)
        << "answer " << i;
    const uint16_t value = uint16_t(1000 + i);
    EXPECT_EQ(got, Mbap(uint16_t(i), 1, {0x04, 0x02, uint8_t(value >> 8), uint8_t(value)}));
  }
  close(fd);
  model.Stop();
  SLTCPClose();
  EXPECT_EQ(model.Seen().size(), size_t(kQueries));
}

// The slave on one local address: other loopback addresses find nothing there; a taken
// port and a text that is no address are refused with their reasons.
TEST(QuaymbTcp, InitAtBindsTheAddressGivenAndReportsWhyItCannot) {
  const int port = FreePort();
  ASSERT_EQ(SLTCPInitAt("127.0.0.1", port), QUAYMB_OK);
  // Reports whether a TCP connection to that address succeeds; on loopback a port without a
  // listener refuses at once, so the blocking connect does not hang.
  auto connects = [port](const char *ip) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  EXPECT_FALSE(connects("127.0.0.2"));
  // Releases the port, which the plain socket below has to bind.
  EXPECT_EQ(SLTCPClose(), QUAYMB_OK);

  // The port held by another socket (no SO_REUSEADDR can share a listening port).
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 1), 0);
  // Cleared so that the EADDRINUSE checked below must come from the call and not from an earlier
  // failure.
  errno = 0;
  EXPECT_EQ(SLTCPInitAt("127.0.0.1", port), QUAYMB_OPEN_FAILED);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(SLTCPInitAt(nullptr, port), QUAYMB_OPEN_FAILED);
  EXPECT_EQ(errno, EADDRINUSE);
  // The port must be free again for the last SLTCPInitAt to succeed.
  close(other);

  // A host name, too few parts, too many parts and an IPv6 address: the text has to be a full
  // dotted IPv4 address, and names are not looked up.
  for (const char *bad : {"localhost", "127.0.0", "1.2.3.4.5", "::1"})
    EXPECT_EQ(SLTCPInitAt(bad, port), QUAYMB_BAD_ARG) << bad;
  // Nothing was left open by the refusals.
  ASSERT_EQ(SLTCPInitAt("", port), QUAYMB_OK);
  EXPECT_TRUE(connects("127.0.0.2"));  // every interface
  EXPECT_EQ(SLTCPClose(), QUAYMB_OK);
}

TEST_F(SerialSlaveTest, PduTableThroughLibmodbusRtu) {
  ASSERT_EQ(SLRTUInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_OK);
  ASSERT_EQ(SLRTU_Set_Slave(kCom, 1), QUAYMB_OK);
  model_.Start(Framing::kRtu, kCom);
  // The master's settings have to match the slave's: no parity, 8 data bits and one stop bit,
  // which SLRTUInit takes as 0, 8, 0.
  modbus_t *ctx = modbus_new_rtu(pty_.b().c_str(), 19200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 5, 0);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  RunTableThroughLibmodbus(ctx);
  modbus_close(ctx);
  modbus_free(ctx);
  model_.Stop();
  ExpectWritesApplied(model_);
  ExpectOnlyValidQueriesSeen(model_);
}

TEST_F(SerialSlaveTest, PduTableThroughAsciiFrames) {
  // 8 data bits: a pty takes no other framing (the open would fail).
  ASSERT_EQ(SLASCInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_OK);
  ASSERT_EQ(SLASC_Set_Slave(kCom, 1), QUAYMB_OK);
  model_.Start(Framing::kAscii, kCom);
  for (const Row &row : PduTable()) {
    SCOPED_TRACE(row.what);
    Send(AsciiOf(1, row.request));
    const Bytes frame = ReadAsciiFrame();
    uint8_t bytes[300];
    const int n = modbus::DecodeAsciiFrame(frame.data(), frame.size(), bytes, sizeof bytes);
    // At least the slave address and a function code must be there before bytes[0] and the PDU are
    // looked at. An empty or damaged frame stops the test here.
    ASSERT_GE(n, 2) << std::string(frame.begin(), frame.end());
    EXPECT_EQ(bytes[0], 1);
    const Bytes pdu(bytes + 1, bytes + n);
    if (row.exception) {
      // The exception reply repeats the function code with the top bit set: 0x2B comes back as
      // 0xAB.
      EXPECT_EQ(pdu, (Bytes{uint8_t(row.request[0] | 0x80), row.exception}));
    } else if (!row.reply.empty()) {
      EXPECT_EQ(pdu, row.reply);
    } else {
      // The row without a fixed reply is the one reading 125 registers.
      EXPECT_EQ(pdu.size(), 2u + 250u);
    }
  }
  model_.Stop();
  ExpectWritesApplied(model_);
  ExpectOnlyValidQueriesSeen(model_);
}

// pymodbus masters read and write through both serial framings.
TEST_F(SerialSlaveTest, PymodbusMastersReadAndWrite) {
  for (const char *framer : {"rtu", "ascii"}) {
    SCOPED_TRACE(framer);
    const bool rtu = std::string(framer) == "rtu";
    // Set_Slave is not called, yet the master's address 5 is answered: a freshly opened port does
    // not need one set.
    ASSERT_EQ(rtu ? SLRTUInit(kCom, 19200, 0, 8, 0, 5000) : SLASCInit(kCom, 19200, 0, 8, 0, 5000),
              QUAYMB_OK);
    model_.Start(rtu ? Framing::kRtu : Framing::kAscii, kCom);
    // The output has one line per command, in order. Registers print in decimal, so rh:2:3 gives
    // 0xA002 as 40962, and rh:0:126 exceeds the 125-register limit and gives exception 3.
    const std::string out = testenv::RunCapture(
        {"/usr/bin/python3", peers::PymodbusClientScript(), "--framer", framer, "--slave", "5",
         pty_.b(), "rc:0:10", "rd:1:4", "rh:2:3", "ri:0:2", "wc:100:1", "wr:200:4660",
         "wcs:300:1,0,1", "wrs:400:7,8,9", "rh:400:3", "rc:300:3", "rh:0:126"});
    EXPECT_EQ(out,
              "1 0 0 1 0 0 1 0 0 1\n"
              "1 0 1 0\n"
              "40962 40963 40964\n"
              "1000 1001\n"
              "ok\nok\nok\nok\n"
              "7 8 9\n"
              "1 0 1\n"
              "exception 3\n");
    model_.Stop();
    {
      std::lock_guard<std::mutex> lk(model_.mu_);
      // 100 % 3 is 1, so the coil was off before the master wrote it.
      EXPECT_EQ(model_.coils[100], 1);
      EXPECT_EQ(model_.holding[200], 4660);
    }
    // The next round opens the same port in the other framing, which would be refused as in use
    // while this one is open.
    rtu ? SLRTUClose(kCom) : SLASCClose(kCom);
    // Turned off again so that the second round has to write the coil itself. The thread has been
    // joined, so no lock is needed.
    model_.coils[100] = 0;
  }
}

TEST_F(SerialSlaveTest, RtuResynchronisesAfterGarbageAndDropsBrokenFrames) {
  ASSERT_EQ(SLRTUInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_OK);
  ASSERT_EQ(SLRTU_Set_Slave(kCom, 1), QUAYMB_OK);
  model_.Start(Framing::kRtu, kCom);
  const Bytes good = RtuOf(1, {0x04, 0x00, 0x00, 0x00, 0x01});
  const Bytes answer = RtuOf(1, {0x04, 0x02, 0x03, 0xE8});
  struct Case {
    const char *what;
    Bytes before;  // sent in the same write as the good query
  };
  Bytes badCrc = good;
  // Slave address and PDU take bytes 0 to 5, so byte 6 is the first of the CRC.
  badCrc[6] ^= 0x01;
  const std::vector<Case> cases = {
      {"garbage", {0x00, 0xFF, 0x13, 0x37, 0x03}},
      {"a frame with a wrong CRC", badCrc},
      {"a query for slave 2", RtuOf(2, {0x04, 0x00, 0x00, 0x00, 0x01})},
      {"a broadcast write", RtuOf(0, {0x06, 0x00, 0x09, 0x00, 0x01})},
      {"a frame cut short", Bytes(good.begin(), good.begin() + 5)},
      {"a frame of 300 bytes", Bytes(300, 0x01)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = c.before;
    b.insert(b.end(), good.begin(), good.end());
    // Both parts go out in one write with no silence between them, so the receiver has to find the
    // good frame by its content and not by a gap.
    Send(b);
    EXPECT_EQ(ReadRtu(answer.size()), answer);
  }
  model_.Stop();
  {
    std::lock_guard<std::mutex> lk(model_.mu_);
    EXPECT_EQ(model_.holding[9], 0xA009);  // the broadcast did not write
  }
  // Queries for slave 2 and for the broadcast address 0 must not have reached the thread.
  for (const auto &q : model_.Seen()) EXPECT_EQ(q.slave, 1);
  // Nothing but the answers came back.
  size_t stray = 0;
  // Counts bytes left over after the expected answers, which catches a reply to one of the broken
  // or foreign frames.
  fdio::Drain(MasterFd(), &stray);
  EXPECT_EQ(stray, 0u);
}

TEST_F(SerialSlaveTest, AsciiResynchronisesOnColonAndDropsBrokenFrames) {
  ASSERT_EQ(SLASCInit(kCom, 9600, 0, 8, 0, 5000), QUAYMB_OK);  // 8N1: all a pty takes
  model_.Start(Framing::kAscii, kCom);
  const Bytes good = AsciiOf(3, {0x03, 0x00, 0x01, 0x00, 0x01});
  const Bytes answer = AsciiOf(3, {0x03, 0x02, 0xA0, 0x01});
  Bytes badLrc = good;
  // The last LRC digit stands just before CR LF, at size - 3. It is swapped for another valid hex
  // digit, so the check fails and not the hex decoding.
  badLrc[good.size() - 3] = badLrc[good.size() - 3] == '0' ? '1' : '0';
  // Without its CR LF the frame is still open when the good one begins; the new ':' has to discard
  // it.
  Bytes unfinished(good.begin(), good.end() - 2);
  // 1 + 600 + 2 is 603 characters, past the 513 an ASCII frame may have.
  std::string tooLong = ":" + std::string(600, '0') + "\r\n";
  const std::vector<std::pair<const char *, Bytes>> cases = {
      {"noise before ':'", Bytes{'x', 'y', 0x00, 0xFF}},
      {"a wrong LRC", badLrc},
      {"a frame without its end", unfinished},
      {"odd digits", Bytes{':', '0', '1', '0', '\r', '\n'}},
      {"not hex", Bytes{':', '0', '1', 'G', 'G', '0', '0', '\r', '\n'}},
      {"more than 513 characters", Bytes(tooLong.begin(), tooLong.end())},
  };
  for (const auto &[what, before] : cases) {
    SCOPED_TRACE(what);
    Bytes b = before;
    b.insert(b.end(), good.begin(), good.end());
    Send(b);
    EXPECT_EQ(ReadAsciiFrame(), answer);
  }
  model_.Stop();
  // One query per case: the good frames arrived and none of the broken ones did.
  EXPECT_EQ(model_.Seen().size(), cases.size());
}

TEST_F(SerialSlaveTest, WaitsEndOnStopCloseAndTimeOut) {
  ASSERT_EQ(SLRTUInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_OK);
  int s, a, q, f;
  // The stop word, set by another thread while the wait runs.
  {
    int stop = 0;
    int result = -1;
    std::thread t([&] { result = SLRTU_Wait_Query(kCom, &s, &a, &q, &f, &stop); });
    std::atomic_ref<int>(stop).store(1);
    t.join();
    EXPECT_EQ(result, QUAYMB_STOPPED);
  }
  // Close from another thread ends the wait, and the tty is let go when Close returns.
  {
    int stop = 0;
    std::atomic<int> result{-1};
    std::thread t([&] { result = SLRTU_Wait_Query(kCom, &s, &a, &q, &f, &stop); });
    // The close may come before or after the thread enters its wait; either way the wait has to
    // return QUAYMB_NOT_OPEN.
    EXPECT_EQ(SLRTUClose(kCom), QUAYMB_OK);
    t.join();
    EXPECT_TRUE(result == QUAYMB_NOT_OPEN) << result;
    EXPECT_EQ(SLRTUClose(kCom), QUAYMB_OK);  // closing a closed port does no harm
    EXPECT_EQ(SLRTU_Wait_Query(kCom, &s, &a, &q, &f, &stop), QUAYMB_NOT_OPEN);
  }
  // The time-out runs on the process clock: a query just before it is served, a wait past
  // it returns QUAYMB_TIMEOUT.
  {
    // Put in place before the port is opened, so that the waits below run on the test's time.
    TestClock clock;
    ASSERT_EQ(SLRTUInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_OK);
    int stop = 0;
    std::atomic<int> result{-1};
    std::thread t([&] { result = SLRTU_Wait_Query(kCom, &s, &a, &q, &f, &stop); });
    // Time must not move until the thread is waiting, or the advance would fall before the start
    // of its time-out.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // Leaves 10 ms of the 5000 ms time-out for the query sent next.
    clock.Advance(4990);
    Send(RtuOf(1, {0x03, 0x00, 0x00, 0x00, 0x01}));
    t.join();
    EXPECT_EQ(result, QUAYMB_OK);
    // A new wait gets its full 5000 ms, although the previous query was left unanswered; 5001 ms
    // then exceeds it.
    std::thread t2([&] { result = SLRTU_Wait_Query(kCom, &s, &a, &q, &f, &stop); });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(5001);
    t2.join();
    EXPECT_EQ(result, QUAYMB_TIMEOUT);
  }
}

TEST_F(SerialSlaveTest, AHungUpLineEndsTheWaitAtOnce) {
  auto pair = std::make_unique<testenv::PtyPair>(dir_.path(), "gone");
  ASSERT_TRUE(pair->ok());
  // A port of its own, because this test destroys the pty behind it. TearDown closes just kCom, so
  // this port is closed at the end of the test.
  ASSERT_TRUE(SetComPortDevicePath(kCom + 2, pair->a()));
  ASSERT_EQ(SLASCInit(kCom + 2, 19200, 0, 8, 0, 0), QUAYMB_OK);  // no time-out
  int s, a, q, f, stop = 0;
  std::atomic<int> result{-1};
  // With no time-out and stop left at 0, the hang-up is what has to end this wait; if it went
  // unnoticed, the join below would block.
  std::thread t([&] { result = SLASC_Wait_Query(kCom + 2, &s, &a, &q, &f, &stop); });
  pair.reset();  // the far end goes away
  t.join();
  EXPECT_EQ(result, QUAYMB_IO_ERROR);
  EXPECT_EQ(SLASCClose(kCom + 2), QUAYMB_OK);
}

TEST_F(SerialSlaveTest, InitRefusesBadSettingsAndASecondOpen) {
  struct Case {
    int com, baud, parity, data, stop;
  };
  // Each row breaks one setting: port number below and above the range, baud rate, parity code, 7
  // data bits in RTU, and stop-bit code.
  for (const Case &c : std::vector<Case>{{0, 19200, 0, 8, 0},
                                         {256, 19200, 0, 8, 0},
                                         {kCom, 12345, 0, 8, 0},
                                         {kCom, 19200, 3, 8, 0},
                                         {kCom, 19200, 0, 7, 0},
                                         {kCom, 19200, 0, 8, 3}}) {
    EXPECT_EQ(SLRTUInit(c.com, c.baud, c.parity, c.data, c.stop, 5000), QUAYMB_BAD_ARG)
        << c.com << " " << c.baud << " " << c.parity << " " << c.data << " " << c.stop;
  }
  ASSERT_TRUE(SetComPortDevicePath(kCom + 1, dir_.file("no-such-tty")));
  // 7 data bits are valid in ASCII, so the call gets as far as opening the missing device and
  // fails there, not with QUAYMB_BAD_ARG.
  EXPECT_EQ(SLASCInit(kCom + 1, 19200, 0, 7, 0, 5000), QUAYMB_OPEN_FAILED);
  ASSERT_EQ(SLRTUInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_OK);
  EXPECT_EQ(SLRTUInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_IN_USE);
  // A port number belongs to one framing at a time, so ASCII cannot open what RTU holds.
  EXPECT_EQ(SLASCInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_IN_USE);
  // Valid slave addresses are 1 to 247; 0 is the broadcast address.
  EXPECT_EQ(SLRTU_Set_Slave(kCom, 0), QUAYMB_BAD_ARG);
  EXPECT_EQ(SLRTU_Set_Slave(kCom, 248), QUAYMB_BAD_ARG);
  // The port is open as RTU, and the ASCII calls treat it as not open.
  EXPECT_EQ(SLASC_Set_Slave(kCom, 1), QUAYMB_NOT_OPEN);
  unsigned char bits[256];
  EXPECT_EQ(SLRTU_Set_Coils(kCom, bits), QUAYMB_NO_PENDING);  // nothing to answer
  EXPECT_EQ(SLASCClose(kCom), QUAYMB_OK);  // another framing's close leaves it open
  // Still in use, which proves that the ASCII close did not close the RTU port.
  EXPECT_EQ(SLRTUInit(kCom, 19200, 0, 8, 0, 5000), QUAYMB_IN_USE);
}

}  // namespace
