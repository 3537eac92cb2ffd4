// Modbus device reads and writes against libmodbus (TCP and RTU) and pymodbus (ASCII)
// slaves: values and qualities after a pass, failures while the peer is away, writes as
// the peer's mapping shows them.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <vector>

#include "server/tagdb/polling/polling_fixture.h"
#include "support/pty_pair.h"
#include "tagdb/polling/device_io.h"
#include "win32/comports.h"

namespace {

using namespace polltest;

float FloatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

class ModbusTcpDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.StartTcp());
    dev = f.AddTcpDevice("Plc", server.Port());
  }
  int Read() {
    OTagList list = ScanListOf(dev);
    return dev->ReadTags(list, 500);
  }
  int Write(ORS485Tag *tag, const VARIANT &v) {
    CLockGuard lock(g_tagValueLock);
    VariantClear(&tag->m_value);
    VariantCopy(&tag->m_value, &v);
    return dev->WriteTag(tag);
  }
  peers::LibmodbusServer server;
  DocFixture f;
  ODevice *dev = nullptr;
};

TEST_F(ModbusTcpDevice, PassStoresValuesGoodQualityAndOneTimestamp) {
  server.SetHoldingRegister(10, 0x1234);
  server.SetHoldingRegister(11, 0x5678);
  server.SetHoldingRegister(12, 0x0000);
  server.SetHoldingRegister(13, 0x4020);  // 2.5f
  server.SetInputRegister(3, 0xFFFE);
  server.SetInputRegister(40, 0x8001);
  server.SetCoil(5, true);
  server.SetDiscreteInput(9, true);
  ORS485Tag *l = AddModbusTag(dev, "long", AreaRegisterOutput, 10, VT_I4);
  ORS485Tag *r = AddModbusTag(dev, "real", AreaRegisterOutput, 12, VT_R4);
  ORS485Tag *s = AddModbusTag(dev, "short", AreaRegisterInput, 3, VT_I2);
  ORS485Tag *w = AddModbusTag(dev, "word", AreaRegisterInput, 40, VT_UI2);
  ORS485Tag *c = AddModbusTag(dev, "coil", AreaCoilOutput, 5, VT_BOOL);
  ORS485Tag *c0 = AddModbusTag(dev, "coil0", AreaCoilOutput, 6, VT_BOOL);
  ORS485Tag *d = AddModbusTag(dev, "input", AreaCoilInput, 9, VT_BOOL);
  // A command tag in the list is no Modbus tag: it is left alone.
  ORS485Tag *cmd = AddSimTag(dev, "cmd", 1, VT_I2);
  const ULONGLONG before = NowFt();
  EXPECT_EQ(Read(), 1);
  const ULONGLONG after = NowFt();
  EXPECT_EQ(l->m_value.vt, VT_I4);
  EXPECT_EQ(uint32_t(l->m_value.lVal), 0x56781234u);
  EXPECT_EQ(r->m_value.fltVal, 2.5f);
  EXPECT_EQ(s->m_value.iVal, -2);
  EXPECT_EQ(w->m_value.uiVal, 0x8001);
  EXPECT_EQ(c->m_value.boolVal, VARIANT_TRUE);
  EXPECT_EQ(c0->m_value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(d->m_value.boolVal, VARIANT_TRUE);
  const ULONGLONG t = FileTimeToU64(l->m_timestamp);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  for (ORS485Tag *tag : {l, r, s, w, c, c0, d}) {
    EXPECT_EQ(tag->m_quality, kTagQualityGood) << tag->m_name;
    EXPECT_EQ(FileTimeToU64(tag->m_timestamp), t) << tag->m_name;
  }
  EXPECT_EQ(cmd->m_quality, kTagQualityNew);
  // Five blocks: discrete inputs, coils, input registers 3 and 40 (the gap splits them),
  // holding registers 10 to 13.
  EXPECT_EQ(server.Served(), 5);

  dev->m_pParams->m_wordSwap = 1;
  Read();
  EXPECT_EQ(uint32_t(l->m_value.lVal), 0x12345678u);
  EXPECT_EQ(r->m_value.fltVal, FloatOf(0x00004020u));
}

TEST_F(ModbusTcpDevice, StoppedPeerGivesCommFailureThenGoodValuesAgain) {
  server.SetHoldingRegister(0, 111);
  ORS485Tag *a = AddModbusTag(dev, "a", AreaRegisterOutput, 0, VT_I2);
  ORS485Tag *b = AddModbusTag(dev, "b", AreaCoilInput, 0, VT_BOOL);
  Read();
  ASSERT_EQ(a->m_quality, kTagQualityGood);
  ASSERT_EQ(a->m_value.iVal, 111);
  const ULONGLONG firstTime = FileTimeToU64(a->m_timestamp);
  const int port = server.Port();
  server.Stop();
  TestClock clock;  // from now, system time moves by the test only
  clock.Advance(2);
  Read();
  for (ORS485Tag *t : {a, b}) {
    EXPECT_EQ(t->m_quality, kTagQualityCommFailure) << t->m_name;
    EXPECT_GT(FileTimeToU64(t->m_timestamp), firstTime);
  }
  EXPECT_EQ(a->m_value.iVal, 111);  // the value stays
  server.SetHoldingRegister(0, 222);
  ASSERT_TRUE(server.StartTcp(port));
  Read();
  EXPECT_EQ(a->m_quality, kTagQualityGood);
  EXPECT_EQ(b->m_quality, kTagQualityGood);
  EXPECT_EQ(a->m_value.iVal, 222);
}

TEST_F(ModbusTcpDevice, WritesArriveInThePeersMapping) {
  ORS485Tag *coil = AddModbusTag(dev, "coil", AreaCoilOutput, 7, VT_BOOL);
  ORS485Tag *reg = AddModbusTag(dev, "reg", AreaRegisterOutput, 20, VT_I2);
  ORS485Tag *dword = AddModbusTag(dev, "dword", AreaRegisterOutput, 30, VT_I4);
  ORS485Tag *real = AddModbusTag(dev, "real", AreaRegisterOutput, 40, VT_R4);
  VARIANT v;
  VariantInit(&v);
  // A write never connects: before any read there is no connection to carry it.
  v.vt = VT_I2;
  v.iVal = 5;
  EXPECT_EQ(Write(reg, v), 0);
  EXPECT_EQ(reg->m_quality, kTagQualityBad);
  EXPECT_EQ(server.Served(), 0);
  Read();
  const int served = server.Served();

  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(Write(coil, v), 1);
  EXPECT_TRUE(server.Coil(7));
  EXPECT_EQ(coil->m_quality, kTagQualityGood);
  v.boolVal = VARIANT_FALSE;
  EXPECT_EQ(Write(coil, v), 1);
  EXPECT_FALSE(server.Coil(7));

  v.vt = VT_I4;
  v.lVal = -5;
  EXPECT_EQ(Write(reg, v), 1);  // FC6, the requested type's 16 bits
  EXPECT_EQ(server.HoldingRegister(20), 0xFFFB);
  EXPECT_EQ(reg->m_value.vt, VT_I2);

  v.lVal = 0x56781234;
  EXPECT_EQ(Write(dword, v), 1);  // FC16, low word first
  EXPECT_EQ(server.HoldingRegister(30), 0x1234);
  EXPECT_EQ(server.HoldingRegister(31), 0x5678);
  dev->m_pParams->m_wordSwap = 1;
  EXPECT_EQ(Write(dword, v), 1);
  EXPECT_EQ(server.HoldingRegister(30), 0x5678);
  EXPECT_EQ(server.HoldingRegister(31), 0x1234);
  dev->m_pParams->m_wordSwap = 0;

  v.vt = VT_R8;
  v.dblVal = 2.5;
  EXPECT_EQ(Write(real, v), 1);  // the float's bits
  EXPECT_EQ(server.HoldingRegister(40), 0x0000);
  EXPECT_EQ(server.HoldingRegister(41), 0x4020);
  EXPECT_EQ(server.Served(), served + 6);
}

TEST_F(ModbusTcpDevice, ScaledWriteSendsTheRawValueAndReadsBackScaled) {
  ORS485Tag *t = AddModbusTag(dev, "level", AreaRegisterOutput, 3, VT_I2);
  t->m_scaling = 1;
  t->m_pAnalog->m_engLow = 0;
  t->m_pAnalog->m_engHigh = 10;
  t->m_pAnalog->m_rawLow = 0;
  t->m_pAnalog->m_rawHigh = 1000;
  Read();
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 2.5;
  ASSERT_EQ(Write(t, v), 1);
  EXPECT_EQ(server.HoldingRegister(3), 250);
  EXPECT_EQ(t->m_value.dblVal, 2.5);  // the tag keeps its engineering value
  // Out of the 16-bit range once unscaled: refused, nothing sent.
  const int served = server.Served();
  v.dblVal = 400;
  EXPECT_EQ(Write(t, v), 0);
  EXPECT_EQ(t->m_quality, kTagQualityBad);
  EXPECT_EQ(server.Served(), served);
  EXPECT_EQ(server.HoldingRegister(3), 250);
  server.SetHoldingRegister(3, 750);
  Read();
  EXPECT_EQ(t->m_quality, kTagQualityGood);
  EXPECT_DOUBLE_EQ(t->m_value.dblVal, 7.5);
}

TEST_F(ModbusTcpDevice, InputAreaWritesAndFailedWritesFail) {
  ORS485Tag *in = AddModbusTag(dev, "in", AreaRegisterInput, 1, VT_I2);
  ORS485Tag *di = AddModbusTag(dev, "di", AreaCoilInput, 1, VT_BOOL);
  ORS485Tag *out = AddModbusTag(dev, "out", AreaRegisterOutput, 1, VT_I2);
  Read();
  const int served = server.Served();
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = 9;
  EXPECT_EQ(Write(in, v), 0);
  EXPECT_EQ(in->m_quality, kTagQualityBad);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(Write(di, v), 0);
  EXPECT_EQ(di->m_quality, kTagQualityBad);
  EXPECT_EQ(server.Served(), served);  // nothing was sent
  server.Stop();
  v.vt = VT_I2;
  EXPECT_EQ(Write(out, v), 0);
  EXPECT_EQ(out->m_quality, kTagQualityBad);
}

// Run by the test below in a process of its own: a stopped peer makes the tags 0x18.
TEST_F(ModbusTcpDevice, DISABLED_StoppedPeerForTheTrace) {
  ORS485Tag *a = AddModbusTag(dev, "a", AreaRegisterOutput, 0, VT_I2);
  ORS485Tag *b = AddModbusTag(dev, "b", AreaRegisterOutput, 1, VT_I2);
  Read();
  ASSERT_EQ(a->m_quality, kTagQualityGood);
  server.Stop();
  Read();
  ASSERT_EQ(a->m_quality, kTagQualityCommFailure);
  ASSERT_EQ(b->m_quality, kTagQualityCommFailure);
}

// The developer trace says why the tags went to 0x18 when QUOVIN_DEBUG names polling, no
// polling line when it names only other categories, and nothing at all without the variable.
TEST(ModbusTrace, StoppedPeerGivesTheReasonLineOnlyWhenAskedFor) {
  struct Case {
    const char *debug;  // QUOVIN_DEBUG, or null: unset
    bool line;
  };
  for (const Case &c :
       {Case{"poll", true}, Case{"link,poll", true}, Case{"modbus", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.debug ? c.debug : "(unset)");
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::strncmp(*e, "QUOVIN_DEBUG=", 13) != 0) env.emplace_back(*e);
    if (c.debug) env.push_back(std::string("QUOVIN_DEBUG=") + c.debug);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe",
                filter = "--gtest_filter=ModbusTcpDevice.DISABLED_StoppedPeerForTheTrace",
                disabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    posix_spawn_file_actions_addclose(&fa, err[1]);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;)
      if (n > 0)
        out.append(buf, size_t(n));
      else if (errno != EINTR)
        break;
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The reason itself depends on how the port saw the peer go (closed or refused).
    const std::regex line("(^|\n)quovin\\[" + std::to_string(pid) +
                          "\\] poll: modbus 127\\.0\\.0\\.1:[0-9]+ unit 1: block area 3 address 0 "
                          "count 2: [^\n]+, 2 tags 0x18\n");
    if (c.line) {
      EXPECT_TRUE(std::regex_search(out, line)) << out;
    } else {
      // Other categories may speak (the port says how it saw the peer go), polling does not.
      EXPECT_EQ(out.find("] poll: "), std::string::npos) << out;
    }
    if (!c.debug) {
      EXPECT_EQ(out, "") << "nothing at all without the variable";
    }
  }
}

TEST_F(ModbusTcpDevice, MessageDelayIsKeptBetweenEveryTwoRequests) {
  dev->m_pParams->m_messageDelay = 60;
  AddModbusTag(dev, "a", AreaRegisterOutput, 0, VT_I2);
  AddModbusTag(dev, "b", AreaRegisterOutput, 100, VT_I2);
  AddModbusTag(dev, "c", AreaCoilOutput, 0, VT_BOOL);
  TestClock clock;
  std::thread reader([&] {
    Read();  // three requests: two waits
    Read();  // the first request of the next call waits too
  });
  // Every request after the first waits out the delay on the clock: it is sent only once
  // the clock has moved the whole 60 ms past the exchange before it.
  for (int answered = 1; answered < 6; ++answered) {
    SCOPED_TRACE(answered);
    ASSERT_TRUE(WaitFor([&] { return server.Served() == answered; }, 20000));
    // In the delay's pause, not still reading the reply (which a descriptor wait would be):
    // the delay counts from the end of that read.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(59);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(server.Served(), answered);  // 1 ms short: still waiting
    clock.Advance(1);
  }
  reader.join();
  EXPECT_EQ(server.Served(), 6);
}

// The delay counts from the end of the exchange before, whatever fraction of a millisecond
// the clock stood at then: every request comes at least the full delay after the reply
// before it was sent.
TEST(ModbusMessageDelay, NeverShortByAFractionOfAMillisecond) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> arrived, replied;
  peers::ScriptedTcpPeer peer([&](const std::vector<uint8_t> &r) {
    std::vector<peers::Piece> out;
    if (r.size() < 12) return out;
    std::lock_guard<std::mutex> g(mu);
    arrived.push_back(Clock::now());
    out.push_back({0, {r[0], r[1], 0, 0, 0, 5, r[6], 3, 2, 0x00, 0x2A}});
    replied.push_back(Clock::now());  // before the reply leaves
    return out;
  });
  DocFixture f;
  ODevice *dev = f.AddTcpDevice("Plc", peer.Port());
  constexpr int kDelayMs = 20;
  dev->m_pParams->m_messageDelay = kDelayMs;
  ORS485Tag *t = AddModbusTag(dev, "r", AreaRegisterOutput, 0, VT_I2);
  OTagList list = ScanListOf(dev);
  for (int k = 0; k < 24; ++k) {
    dev->ReadTags(list, 500);
    ASSERT_EQ(t->m_quality, kTagQualityGood);
    // Pauses shorter than the delay that end at varying fractions of a millisecond.
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + 373 * k));
  }
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(arrived.size(), 24u);
  for (size_t k = 1; k < arrived.size(); ++k)
    EXPECT_GE(arrived[k] - replied[k - 1], std::chrono::milliseconds(kDelayMs)) << k;
}

TEST_F(ModbusTcpDevice, UnreachableDeviceMarksEveryBlockCommFailure) {
  dev->m_pParams->m_tcpPort = 1;  // nothing listens
  ORS485Tag *a = AddModbusTag(dev, "a", AreaRegisterOutput, 0, VT_I2);
  ORS485Tag *b = AddModbusTag(dev, "b", AreaCoilOutput, 0, VT_BOOL);
  Read();
  EXPECT_EQ(a->m_quality, kTagQualityCommFailure);
  EXPECT_EQ(b->m_quality, kTagQualityCommFailure);
}

// ---- serial devices

constexpr int kCom = 37;

class ModbusSerialDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetComPortDevicePath(kCom, pty.a())); }
  void TearDown() override { f.doc.m_ports[kCom - 1]->CloseComPort(); }
  int Read(ODevice *dev) {
    OTagList list = ScanListOf(dev);
    return dev->ReadTags(list, 500);
  }
  int Write(ODevice *dev, ORS485Tag *tag, VARTYPE vt, LONGLONG bits) {
    CLockGuard lock(g_tagValueLock);
    VariantClear(&tag->m_value);
    tag->m_value.vt = vt;
    tag->m_value.llVal = bits;
    return dev->WriteTag(tag);
  }
  DocFixture f;
  testenv::TempDir dir;
  testenv::PtyPair pty{dir.path()};
};

TEST_F(ModbusSerialDevice, RtuReadsAndWritesALibmodbusSlave) {
  peers::LibmodbusServer server;
  server.SetHoldingRegister(4, 0x0102);
  server.SetInputRegister(8, 77);
  ASSERT_TRUE(server.StartRtu(pty.b(), 9));
  ODevice *dev = f.AddSerialDevice("Rtu", ProtocolModbusRtu, kCom, 9);
  ORS485Tag *hr = AddModbusTag(dev, "hr", AreaRegisterOutput, 4, VT_UI2);
  ORS485Tag *ir = AddModbusTag(dev, "ir", AreaRegisterInput, 8, VT_I2);
  ORS485Tag *co = AddModbusTag(dev, "co", AreaCoilOutput, 2, VT_BOOL);
  Read(dev);
  EXPECT_EQ(hr->m_quality, kTagQualityGood);
  EXPECT_EQ(hr->m_value.uiVal, 0x0102);
  EXPECT_EQ(ir->m_value.iVal, 77);
  EXPECT_EQ(co->m_quality, kTagQualityGood);
  EXPECT_EQ(Write(dev, hr, VT_UI2, 0xBEEF), 1);
  EXPECT_EQ(server.HoldingRegister(4), 0xBEEF);
  EXPECT_EQ(Write(dev, co, VT_BOOL, 0xFFFF), 1);
  EXPECT_TRUE(server.Coil(2));
  server.Stop();
  Read(dev);
  EXPECT_EQ(hr->m_quality, kTagQualityCommFailure);
  EXPECT_EQ(hr->m_value.uiVal, 0xBEEF);
}

TEST_F(ModbusSerialDevice, AsciiReadsAndWritesAPymodbusSlave) {
  PymodbusPeer peer({pty.b(), "--framer", "ascii", "--slave", "4", "--hr", "10:300,0x1234,0x5678",
                     "--ir", "2:17", "--co", "0:0,1", "--di", "5:1"});
  ASSERT_TRUE(peer.ready());
  ODevice *dev = f.AddSerialDevice("Ascii", ProtocolModbusAscii, kCom, 4);
  dev->m_pParams->m_modbusTimeout = 500;
  ORS485Tag *hr = AddModbusTag(dev, "hr", AreaRegisterOutput, 10, VT_I2);
  ORS485Tag *l = AddModbusTag(dev, "l", AreaRegisterOutput, 11, VT_I4);
  ORS485Tag *ir = AddModbusTag(dev, "ir", AreaRegisterInput, 2, VT_I2);
  ORS485Tag *co = AddModbusTag(dev, "co", AreaCoilOutput, 1, VT_BOOL);
  ORS485Tag *di = AddModbusTag(dev, "di", AreaCoilInput, 5, VT_BOOL);
  Read(dev);
  for (ORS485Tag *t : {hr, l, ir, co, di}) EXPECT_EQ(t->m_quality, kTagQualityGood) << t->m_name;
  EXPECT_EQ(hr->m_value.iVal, 300);
  EXPECT_EQ(uint32_t(l->m_value.lVal), 0x56781234u);
  EXPECT_EQ(ir->m_value.iVal, 17);
  EXPECT_EQ(co->m_value.boolVal, VARIANT_TRUE);
  EXPECT_EQ(di->m_value.boolVal, VARIANT_TRUE);
  // Writes through FC6, FC16 and FC5, seen by reading back.
  EXPECT_EQ(Write(dev, hr, VT_I2, 0x7FF0), 1);
  EXPECT_EQ(Write(dev, l, VT_I4, 0x0BADF00D), 1);
  EXPECT_EQ(Write(dev, co, VT_BOOL, 0), 1);
  Read(dev);
  EXPECT_EQ(hr->m_value.iVal, 0x7FF0);
  EXPECT_EQ(uint32_t(l->m_value.lVal), 0x0BADF00Du);
  EXPECT_EQ(co->m_value.boolVal, VARIANT_FALSE);

  // A second device on the same line whose baud-rate code has no rate is not read at the
  // rate the first device set up.
  ODevice *bad = f.AddSerialDevice("NoRate", ProtocolModbusAscii, kCom, 4);
  bad->m_pParams->m_modbusTimeout = 500;
  bad->m_pParams->m_baudCode = 11;
  ORS485Tag *bhr = AddModbusTag(bad, "hr", AreaRegisterOutput, 10, VT_I2);
  Read(bad);
  EXPECT_EQ(bhr->m_quality, kTagQualityCommFailure);
}

TEST_F(ModbusSerialDevice, ComNumbersOutsideThePortsFailWithoutAPort) {
  for (LONG com : {0L, 256L, -3L}) {
    SCOPED_TRACE(com);
    ODevice *dev = f.AddSerialDevice("Bad" + std::to_string(com), ProtocolModbusRtu, int(com), 1);
    ORS485Tag *t = AddModbusTag(dev, "t", AreaRegisterOutput, 0, VT_I2);
    Read(dev);
    EXPECT_EQ(t->m_quality, kTagQualityCommFailure);
    EXPECT_EQ(Write(dev, t, VT_I2, 1), 0);
    EXPECT_EQ(t->m_quality, kTagQualityBad);
  }
}

}  // namespace
