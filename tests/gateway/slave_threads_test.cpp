// The gateway's slave threads with libQuaymb against real masters: mbpoll and pymodbus over a
// pty pair (RTU and ASCII) and libmodbus over TCP, reading and writing a mapped table of item
// records.
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/slave.h"
#include "core/value_codec.h"
#include "peers/modbus/modbus_peers.h"
#include "quaymb/quaymb.h"
#include "support/pty_pair.h"
#include "support/run_capture.h"
#include "support/test_env.h"
#include "win32/comports.h"
#include "win32/time.h"

namespace {

// Drives the serial and TCP slave threads with real Modbus masters and checks the traffic in both
// directions. Reads are answered from item records that the fixture maps into an address space
// before each test. Writes leave the engine through a callback into a mutex-guarded log, where the
// test waits for them. Nothing feeds a write back into the item records, so a read after a write
// still gives the mapped value. A serial test needs its COM number tied to a pty end before the
// thread starts.
constexpr int kCom = 43;
constexpr int kSlaveId = 7;

// Starts from a double and lets VariantChangeType make the wanted type, so one helper serves all
// the mapped types: 1 becomes VARIANT_TRUE for VT_BOOL. The caller clears the result.
VARIANT Num(VARTYPE vt, double x) {
  VARIANT d, v;
  VariantInit(&v);
  VariantInit(&d);
  d.vt = VT_R8;
  d.dblVal = x;
  VariantChangeType(&v, &d, 0, vt);
  return v;
}

// Write requests as the OPC thread would receive them.
class WriteLog {
 public:
  void Add(CWriteRequest w) {
    std::lock_guard<std::mutex> lk(mu_);
    writes_.push_back(std::move(w));
    cv_.notify_all();
  }
  // Waits until n requests have come (20 s hang guard).
  std::vector<CWriteRequest> WaitFor(size_t n) {
    // The result is a copy of everything logged so far, and the log keeps its entries. On a
    // timeout the shorter list comes back, so callers check its size before they index it.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return writes_.size() >= n; });
    return writes_;
  }
  std::vector<CWriteRequest> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    auto w = std::move(writes_);
    // A moved-from vector is only promised to be valid, not empty, so it is cleared explicitly.
    writes_.clear();
    return w;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CWriteRequest> writes_;
};

uint64_t BitsOf(const CWriteRequest &w) {
  uint64_t b = 0;
  ValueBits(w.value.get(), w.item->CanonicalType(), &b);
  return b;
}

class GatewaySlaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    // The slave opens end a under this COM number; the masters are given end b.
    ASSERT_TRUE(SetComPortDevicePath(kCom, pty_.a()));
    SlaveInit();
    space_.CreateTables();
    Map("Dev.Long", VT_I4, 0x12345678, 3);  // 400001-400002
    Map("Dev.Float", VT_R4, 1.5, 3);        // 400003-400004
    Map("Dev.Short", VT_I2, -2, 3);         // 400005
    Map("Dev.Double", VT_R8, 2.25, 3);      // 400006-400009
    Map("Dev.On", VT_BOOL, 1, 3);           // 000001
    Map("Dev.Off", VT_BOOL, 0, 3);          // 000002
    Map("Dev.In", VT_BOOL, 1, 1);           // 100001
    Map("Dev.ReadOnly", VT_UI4, 70000, 1);  // 300001-300002
  }
  // Addresses follow from the order of the calls: an item takes the next ones in its area, so the
  // Short after two items of two registers lands on 400005. Access 3 puts an item among the coils
  // or holding registers, access 1 among the discrete inputs or input registers. An item added in
  // between shifts the addresses that the tests use.
  void Map(const char *id, VARTYPE vt, double x, DWORD access) {
    auto r = std::make_shared<COpcItemRecord>(id, vt);
    VARIANT v = Num(vt, x);
    r->Update(v, OPC_QUALITY_GOOD, FILETIME{});
    VariantClear(&v);
    ASSERT_NE(space_.MapNewItem(r, access), nullptr);
  }
  std::string Pymodbus(const char *framer, int slave, std::vector<std::string> cmds) {
    std::vector<std::string> args = {
        "/usr/bin/python3", peers::PymodbusClientScript(), "--framer", framer,
        "--slave",          std::to_string(slave),         pty_.b()};
    args.insert(args.end(), cmds.begin(), cmds.end());
    return testenv::RunCapture(args);
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  testenv::PtyPair pty_{dir_.path()};
  // The order of these members matters: they are destroyed in reverse, so the thread goes first,
  // while the engine, the log and the address space are still there.
  CGatewayAddressSpace space_;
  WriteLog log_;
  CSlaveEngine engine_{space_, [this](CWriteRequest w) { log_.Add(std::move(w)); }};
  CSerialSlaveThread thread_{engine_};
};

TEST_F(GatewaySlaveTest, MbpollReadsAndWritesOverRtu) {
  PortRecord port;
  port.com = kCom;
  port.parity = 0;  // a pty takes no parity: mbpoll is told none instead of its default even
  ASSERT_TRUE(thread_.Start(port, kSlaveId));
  const std::string mb = "/usr/bin/mbpoll";
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {mb,   "-m",   "rtu", "-a", "7",  "-b", "19200",
                                  "-P", "none", "-1",  "-q", "-o", "2"};
    a.insert(a.end(), extra.begin(), extra.end());
    return testenv::RunCapture(a);
  };
  // 32-bit values low word first: mbpoll's default word order.
  std::string out = run({"-t", "4:int", "-r", "1", "-c", "1", pty_.b()});
  // 305419896 is 0x12345678, sent as 0x5678 and then 0x1234.
  EXPECT_NE(out.find("[1]: \t305419896"), std::string::npos) << out;
  out = run({"-t", "4:float", "-r", "3", "-c", "1", pty_.b()});
  EXPECT_NE(out.find("[3]: \t1.5"), std::string::npos) << out;
  out = run({"-t", "0", "-r", "1", "-c", "3", pty_.b()});
  EXPECT_NE(out.find("[1]: \t1"), std::string::npos) << out;
  EXPECT_NE(out.find("[2]: \t0"), std::string::npos) << out;
  EXPECT_NE(out.find("[3]: \t0"), std::string::npos) << out;  // unmapped reads 0
  out = run({"-t", "3:int", "-r", "1", "-c", "1", pty_.b()});
  EXPECT_NE(out.find("[1]: \t70000"), std::string::npos) << out;
  // Writes: a Float by its IEEE bits, a Long by function 16.
  run({"-t", "4:float", "-r", "3", pty_.b(), "--", "-7.25"});
  run({"-t", "4:int", "-r", "1", pty_.b(), "--", "-2"});
  // The first mbpoll run has ended before the second begins, so the order of the two writes is
  // fixed.
  const auto w = log_.WaitFor(2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].item->ItemId(), "Dev.Float");
  EXPECT_EQ(w[0].value.get().fltVal, -7.25f);
  EXPECT_EQ(w[1].item->ItemId(), "Dev.Long");
  EXPECT_EQ(w[1].value.get().lVal, -2);
  thread_.Stop();
  thread_.Stop();  // idempotent
}

TEST_F(GatewaySlaveTest, PymodbusMastersOverRtuAndAscii) {
  // One thread object is started and stopped for each framing, so a restart is covered too.
  for (const char *framer : {"rtu", "ascii"}) {
    SCOPED_TRACE(framer);
    PortRecord port;
    port.com = kCom;
    port.mode = std::string(framer) == "ascii" ? 1 : 0;
    ASSERT_TRUE(thread_.Start(port, kSlaveId));
    const std::string out =
        Pymodbus(framer, kSlaveId,
                 {"rh:0:9", "rc:0:3", "rd:0:1", "ri:0:2", "wr:1:1", "wrs:0:0x5678,0x1234", "wc:1:1",
                  "wcs:0:0,1", "rh:9:1", "ri:65535:2"});
    // Words go out low first: 2.25 is 0x4002000000000000, so the Double reads 0 0 0 16386, and
    // 1.5f is 0x3FC00000, so the Float reads 0 16320. The Short -2 shows as 65534, and 70000 as
    // 4464 1 (65536 + 4464). Register 9 is unmapped and reads 0, while two registers from 65535
    // run past the last address and give exception 2.
    const uint64_t d = std::bit_cast<uint64_t>(2.25);
    const uint32_t f = std::bit_cast<uint32_t>(1.5f);
    EXPECT_EQ(out, "22136 4660 " + std::to_string(f & 0xFFFF) + " " + std::to_string(f >> 16) +
                       " 65534 " + std::to_string(d & 0xFFFF) + " " +
                       std::to_string((d >> 16) & 0xFFFF) + " " +
                       std::to_string((d >> 32) & 0xFFFF) + " " + std::to_string(d >> 48) +
                       "\n1 0 0\n1\n4464 1\nok\nok\nok\nok\n0\nexception 2\n");
    // Four write commands make five requests: both words of the Long arrive as one, the two coils
    // of wcs as one each.
    const auto w = log_.WaitFor(5);
    ASSERT_EQ(w.size(), 5u);
    // Function 6 on the Long's second word keeps the first word of its value.
    EXPECT_EQ(w[0].item->ItemId(), "Dev.Long");
    EXPECT_EQ(BitsOf(w[0]), 0x00015678u);
    EXPECT_EQ(BitsOf(w[1]), 0x12345678u);
    EXPECT_EQ(w[2].item->ItemId(), "Dev.Off");
    EXPECT_EQ(w[2].value.get().boolVal, VARIANT_TRUE);
    EXPECT_EQ(w[3].item->ItemId(), "Dev.On");
    EXPECT_EQ(w[3].value.get().boolVal, VARIANT_FALSE);
    EXPECT_EQ(w[4].item->ItemId(), "Dev.Off");
    // Emptied so that the check after Stop sees only what the other address caused, and the next
    // framing counts from zero.
    log_.Take();
    // Another slave address is not answered, and nothing is written.
    const std::string other = Pymodbus(framer, kSlaveId + 1, {"rh:0:1", "wr:4:1"});
    EXPECT_EQ(other.rfind("error", 0), 0u) << other;
    thread_.Stop();
    EXPECT_TRUE(log_.Take().empty());
  }
}

TEST_F(GatewaySlaveTest, SlaveIdOutsideTheRangeIsRefusedAndAPortInUseDoesNotStart) {
  PortRecord port;
  port.com = kCom;
  std::string why;
  // Modbus uses 0 for broadcast and reserves 248 to 255; 248 here and 247 below are the two sides
  // of the upper limit.
  for (int id : {0, 248, 255, -1}) {
    EXPECT_FALSE(thread_.Start(port, id, &why)) << id;
    EXPECT_FALSE(thread_.Running());
  }
  EXPECT_EQ(why, "Slave ID must be 1 to 247");
  ASSERT_TRUE(thread_.Start(port, 247));
  CSerialSlaveThread second(engine_);
  EXPECT_FALSE(second.Start(port, 1, &why));
  EXPECT_NE(why.find("does not open"), std::string::npos);
  thread_.Stop();
  EXPECT_TRUE(second.Start(port, 1));  // the port is free again
  second.Stop();
}

TEST_F(GatewaySlaveTest, StopEndsThePauseAfterAHungUpLine) {
  // Held by pointer so that the test can destroy the pair while the slave has its end open.
  auto gone = std::make_unique<testenv::PtyPair>(dir_.path(), "gone");
  ASSERT_TRUE(gone->ok());
  ASSERT_TRUE(SetComPortDevicePath(kCom + 1, gone->a()));
  TestClock clock;  // time stands still: only Stop can end the pause
  PortRecord port;
  port.com = kCom + 1;
  ASSERT_TRUE(thread_.Start(port, 1));
  gone.reset();  // the line hangs up: the waits fail
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_.FailedWaits() < 1 && std::chrono::steady_clock::now() < guard)
    std::this_thread::yield();
  ASSERT_GE(thread_.FailedWaits(), 1);
  // Stop runs on a thread of its own, so if it blocks the test records a failure after 20 s.
  auto stopped = std::async(std::launch::async, [&] { thread_.Stop(); });
  const bool done = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The future of std::async waits for its task when destroyed, so a Stop that is still blocked
  // would hang the end of the test.
  if (!done) clock.Advance(1000);  // release the thread so the test can end
  EXPECT_TRUE(done);
}

// With sin_port left at 0, bind makes the system choose an unused port and getsockname reads it
// back. The socket is closed so that the slave can bind that number itself.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(GatewaySlaveTest, LibmodbusOverTcpWithAnyUnitId) {
  CTcpSlaveThread tcp(engine_);
  const int p = FreePort();
  ASSERT_TRUE(tcp.Start(p));
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", p);
  ASSERT_EQ(modbus_connect(ctx), 0);
  for (int unit : {0, 1, 255}) {
    modbus_set_slave(ctx, unit);
    uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(ctx, 0, 2, regs), 2) << unit;
    EXPECT_EQ(regs[0], 0x5678);
    EXPECT_EQ(regs[1], 0x1234);
  }
  // The low word goes first, so 0xC000 in the last place gives 0xC000000000000000.
  const uint16_t d[4] = {0, 0, 0, 0xC000};  // -2.0
  ASSERT_EQ(modbus_write_registers(ctx, 5, 4, d), 4);
  // Address 4 is 400005, the Short; 0x8001 as a signed 16-bit value is -32767.
  ASSERT_EQ(modbus_write_register(ctx, 4, 0x8001), 1);
  uint8_t bits[2];
  ASSERT_EQ(modbus_read_input_bits(ctx, 0, 2, bits), 2);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  modbus_close(ctx);
  modbus_free(ctx);
  const auto w = log_.WaitFor(2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].item->ItemId(), "Dev.Double");
  EXPECT_EQ(w[0].value.get().dblVal, -2.0);
  EXPECT_EQ(w[1].item->ItemId(), "Dev.Short");
  EXPECT_EQ(w[1].value.get().iVal, -32767);
  tcp.Stop();
}

}  // namespace
