// I/O channels on serial lines: routing of COM1 to backplane slots, parallel modules, opening
// and reconfiguring ports, the channel's own commands and the module queries.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comlyn/comlyn.h"
#include "support/test_env.h"
#include "support/velk_sim.h"
#include "tagdb/iochannel/iochannel.h"
#include "tarnsdk/tarnsdk.h"
#include "tarnsdk/tarnsdk_sim.h"
#include "velk_pc.h"
#include "win32/comports.h"

namespace {

constexpr DWORD kTimeout = 300;

BYTE KindByte(SlotKind k) { return static_cast<BYTE>(k); }

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { tarnsim::ResetBackplane(); }
  void TearDown() override {
    tarnsim::ResetBackplane();
    for (int p : {1, 3, 5}) Comlyn_ClosePort(BYTE(p));
  }
  // A simulator whose tty is COM port com (0: no port).
  std::unique_ptr<testenv::VelkSim> Sim(int com, testenv::VelkSim::Options o) {
    auto s = std::make_unique<testenv::VelkSim>(dir_.path(), o);
    EXPECT_TRUE(s->ok()) << s->error();
    if (com > 0) {
      EXPECT_TRUE(SetComPortDevicePath(com, s->path()));
    }
    return s;
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
};

TEST_F(ChannelTest, RoutingByPortAndSlot) {
  auto com1 = Sim(1, {.modules = {"01 dio di=8 do=8"}, .name = "com1"});
  auto bus = Sim(0, {.modules = {"01 dio di=8 do=8"}, .name = "bus"});
  auto com3 = Sim(3, {.modules = {"01 dio di=8 do=8"}, .name = "com3"});
  ASSERT_EQ(com1->Control("set 01 di=11"), "OK");
  ASSERT_EQ(bus->Control("set 01 di=22"), "OK");
  ASSERT_EQ(com3->Control("set 01 S2.di=33"), "OK");
  tarnsim::InstallSlot(3, tarnsim::MakeSerialBusCard("5090 SERIAL", bus->path()));

  CIoChannel ch1, ch3;
  ASSERT_EQ(ch1.EnsureOpen(1, 9600), 0);
  ASSERT_EQ(ch3.EnsureOpen(3, 9600), 0);
  DWORD in = 0;
  BYTE bits[8] = {};

  // COM1 with slot -1: the module on COM1 itself, no routing.
  SlotKind kind = SlotKind(0);
  EXPECT_EQ(ch1.ReadDI(1, 1, -1, 8, 8, 0, kTimeout, &in, bits, &kind), 0);
  EXPECT_EQ(in, 0x11u);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[4], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(KindByte(kind), 0);
  EXPECT_TRUE(tarnsim::RoutingHistory().empty());

  // COM3 with slot 2: the sub-module in expansion slot 2 of the module on COM3.
  kind = SlotKind(0);
  EXPECT_EQ(ch3.ReadDI(3, 1, 2, 8, 8, 0, kTimeout, &in, bits, &kind), 0);
  EXPECT_EQ(in, 0x33u);
  ASSERT_FALSE(com3->Received().empty());
  EXPECT_EQ(com3->Received().back().rfind("@01S2", 0), 0u) << com3->Received().back();
  EXPECT_TRUE(tarnsim::RoutingHistory().empty());

  // A serial-bus card in slot 3: routed before every command, kind 2 found once and kept.
  const size_t com1Commands = com1->Received().size();
  kind = SlotKind(0);
  EXPECT_EQ(ch1.ReadDI(1, 1, 3, 8, 8, 0, kTimeout, &in, bits, &kind), 0);
  EXPECT_EQ(in, 0x22u);
  EXPECT_EQ(KindByte(kind), 2);
  EXPECT_EQ(tarnsim::RoutingHistory(), std::vector<int>({3}));
  EXPECT_EQ(ch1.WriteDO(1, 1, 3, 8, 0x0F, 0, kTimeout, &kind), 0);
  EXPECT_EQ(KindByte(kind), 2);
  EXPECT_EQ(tarnsim::RoutingHistory(), std::vector<int>({3, 3}));
  EXPECT_EQ(bus->Received().size(), 2u);
  EXPECT_EQ(com1->Received().size(), com1Commands);
  EXPECT_EQ(bus->Control("get 01 do"), "F");

  // Back to the module on COM1 itself: COM1 is pointed back once, and the reply is that
  // module's, not the card's.
  kind = SlotKind(0);
  EXPECT_EQ(ch1.ReadDI(1, 1, -1, 8, 8, 0, kTimeout, &in, bits, &kind), 0);
  EXPECT_EQ(in, 0x11u);
  EXPECT_EQ(ch1.ReadDI(1, 1, -1, 8, 8, 0, kTimeout, &in, bits, &kind), 0);
  EXPECT_EQ(tarnsim::RoutingHistory(), std::vector<int>({3, 3, -1}));
  EXPECT_EQ(bus->Received().size(), 2u);
}

TEST_F(ChannelTest, ParallelModuleInABackplaneSlot) {
  tarnsim::InstallSlot(2, tarnsim::MakeParallelModule("5050 DIO", 1, 16, 16));
  TarnSDK_WriteSlotDO(0, 2, 16, 0xFF00);  // left on before the server started

  CIoChannel ch;
  SlotKind kind = SlotKind(0);
  DWORD v = 1;
  BYTE bits[32] = {};
  // The first read switches the outputs off, once.
  EXPECT_EQ(ch.ReadDO(1, 0, 2, 16, 16, 0, kTimeout, &v, bits, &kind), 0);
  EXPECT_EQ(KindByte(kind), 1);
  EXPECT_EQ(v, 0u);
  TarnSDK_WriteSlotDO(0, 2, 16, 0x0005);
  EXPECT_EQ(ch.ReadDO(1, 0, 2, 16, 16, 0, kTimeout, &v, bits, &kind), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[2], 1);

  // A write before the first read keeps what was written.
  CIoChannel other;
  SlotKind k2 = SlotKind(0);
  EXPECT_EQ(other.WriteDO(1, 0, 2, 16, 0x33, 0, kTimeout, &k2), 0);
  EXPECT_EQ(other.ReadDO(1, 0, 2, 16, 16, 0, kTimeout, &v, bits, &k2), 0);
  EXPECT_EQ(v, 0x33u);
  EXPECT_EQ(other.WriteDOBit(1, 0, 2, 8, 16, 1, 0, kTimeout, &k2), 0);
  uint32_t outputs = 0;
  ASSERT_TRUE(tarnsim::GetParallelOutputs(2, &outputs));
  EXPECT_EQ(outputs, 0x133u);

  // Inputs, DI counters, latches and counters.
  ASSERT_TRUE(tarnsim::SetParallelInputs(2, 0));
  EXPECT_EQ(ch.ClearDICounter(1, 0, 2, 0, 16, 0, kTimeout, &kind), 0);
  EXPECT_EQ(ch.ClearLatch(1, 0, 2, 0, kTimeout, &kind), 0);
  ASSERT_TRUE(tarnsim::SetParallelInputs(2, 0x8001));
  ASSERT_TRUE(tarnsim::SetParallelInputs(2, 0x0000));
  ASSERT_TRUE(tarnsim::SetParallelInputs(2, 0x8005));
  EXPECT_EQ(ch.ReadDI(1, 0, 2, 16, 16, 0, kTimeout, &v, bits, &kind), 0);
  EXPECT_EQ(v, 0x8005u);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[2], 1);
  EXPECT_EQ(bits[15], 1);
  EXPECT_EQ(ch.ReadDICounter(1, 0, 2, 0, 16, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(v, 2u);
  ASSERT_TRUE(tarnsim::SetParallelInputs(2, 0));
  BYTE latchBits[16] = {};
  EXPECT_EQ(ch.ReadLatch(1, 0, 2, 16, 16, 1, 0, kTimeout, &v, latchBits, &kind), 0);
  EXPECT_EQ(v, 0x8005u);
  EXPECT_EQ(latchBits[2], 1);
  EXPECT_EQ(latchBits[3], 0);
  ASSERT_TRUE(tarnsim::SetParallelCounter(2, 1, 1234));
  EXPECT_EQ(ch.ReadCounter(1, 0, 2, 1, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(v, 1234u);
  EXPECT_EQ(ch.ClearCounter(1, 0, 2, 1, 0, kTimeout, &kind), 0);
  EXPECT_EQ(ch.ReadCounter(1, 0, 2, 1, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(v, 0u);

  // An empty slot reports the controller SDK's status.
  SlotKind k3 = SlotKind(0);
  EXPECT_EQ(ch.ReadDI(1, 0, 5, 16, 16, 0, kTimeout, &v, bits, &k3), TARNSDK_NO_MODULE);
}

TEST_F(ChannelTest, ArgumentsOutOfRangeSendNothing) {
  auto com1 = Sim(1, {.modules = {"01 dio di=8 do=8"}, .name = "com1"});
  tarnsim::InstallSlot(2, tarnsim::MakeParallelModule("5050 DIO", 1, 16, 16));
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(1, 9600), 0);
  struct Case {
    int port, address, slot, diCount;
    BYTE kind;
  } cases[] = {
      {0, 1, -1, 8, 0},    {256, 1, -1, 8, 0}, {257, 1, -1, 8, 0},  // 257 would be COM1 in a byte
      {-1, 1, -1, 8, 0},   {1, 256, -1, 8, 0}, {1, 1, 10, 8, 0},   {1, 1, -2, 8, 0},
      {1, 0, 2, 33, 0},    {1, 0, 2, -1, 0},   {1, 0, 2, 8, 7},  // an unknown kind
      {3, 1, 70000, 8, 0},                                       // a slot no 16-bit argument holds
  };
  for (const auto &c : cases) {
    SlotKind kind = SlotKind(c.kind);
    DWORD v = 0;
    BYTE bits[32];
    EXPECT_EQ(ch.ReadDI(c.port, c.address, c.slot, c.diCount, 8, 0, kTimeout, &v, bits, &kind),
              VELK_STATUS_BAD_ARGUMENT)
        << c.port << " " << c.address << " " << c.slot << " " << c.diCount;
  }
  // Counts the controller SDK cannot take on the parallel module's slot path: refused, not a
  // write that did nothing reported as done.
  TarnSDK_WriteSlotDO(0, 2, 16, 0x0A);
  for (int count : {33, -1}) {
    SlotKind k = SlotKind(1);
    DWORD c = 5;
    EXPECT_EQ(ch.WriteDO(1, 0, 2, count, 0xFFFF, 0, kTimeout, &k), VELK_STATUS_BAD_ARGUMENT)
        << count;
    EXPECT_EQ(ch.WriteDOBit(1, 0, 2, 0, count, 1, 0, kTimeout, &k), VELK_STATUS_BAD_ARGUMENT)
        << count;
    EXPECT_EQ(ch.ReadDICounter(1, 0, 2, 0, count, 0, kTimeout, &c, &k), VELK_STATUS_BAD_ARGUMENT)
        << count;
    EXPECT_EQ(c, 5u);
    EXPECT_EQ(ch.ClearDICounter(1, 0, 2, 0, count, 0, kTimeout, &k), VELK_STATUS_BAD_ARGUMENT)
        << count;
  }
  uint32_t outputs = 0;
  ASSERT_TRUE(tarnsim::GetParallelOutputs(2, &outputs));
  EXPECT_EQ(outputs, 0x0Au);
  EXPECT_EQ(ch.m_slots.m_configured[2], 0);

  SlotKind kind = SlotKind(1);
  float f = 0;
  EXPECT_EQ(ch.WriteAO(1, 0, 8, 0, 4, 1.0f, 0, kTimeout, &kind), VELK_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(ch.WriteAO(1, 0, 2, 4, 4, 1.0f, 0, kTimeout, &kind), VELK_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(ch.WriteAO(1, 0, 2, 0, 4, NAN, 0, kTimeout, &kind), VELK_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(ch.ReadAO(1, 0, 2, -1, 4, 0, kTimeout, &f, &kind), VELK_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(ch.ReadAI(1, 0, 9, 0, 8, 0, kTimeout, &f, &kind), VELK_STATUS_BAD_ARGUMENT);
  EXPECT_TRUE(com1->Received().empty());
  EXPECT_TRUE(tarnsim::RoutingHistory().empty());

  CIoChannels channels;
  EXPECT_EQ(channels.Get(256), nullptr);
  EXPECT_EQ(channels.Get(-1), nullptr);
  EXPECT_EQ(channels.Get(1), &channels.Backplane());
}

TEST_F(ChannelTest, EnsureOpenOpensOnceAndReconfigures) {
  auto com3 = Sim(3, {.modules = {"01 dio di=8 do=8"}});
  CIoChannel ch;
  DWORD v = 0;
  SlotKind kind = SlotKind(0);
  ASSERT_EQ(ch.EnsureOpen(3, 9600), 0);
  EXPECT_TRUE(ch.IsOpen());
  EXPECT_TRUE(com3->WaitForLast("BAUD", "9600", 2000));
  EXPECT_EQ(ch.ReadDI(3, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), 0);

  // The same baud again: nothing is done, so a port closed behind the channel stays closed.
  Comlyn_ClosePort(3);
  EXPECT_EQ(ch.EnsureOpen(3, 9600), 0);
  EXPECT_EQ(ch.ReadDI(3, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), COMLYN_NOT_OPEN);

  // Another baud on a port the library has closed: status 8, and the channel opens it again.
  EXPECT_EQ(ch.EnsureOpen(3, 38400), COMLYN_REOPEN);
  EXPECT_TRUE(ch.IsOpen());
  EXPECT_TRUE(com3->WaitForLast("BAUD", "38400", 2000));
  EXPECT_EQ(ch.ReadDI(3, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), 0);

  // Another baud on the open port: reconfigured in place.
  EXPECT_EQ(ch.EnsureOpen(3, 19200), 0);
  EXPECT_TRUE(com3->WaitForLast("BAUD", "19200", 2000));
  EXPECT_EQ(ch.m_baud, 19200u);
  EXPECT_EQ(ch.ReadDI(3, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), 0);

  // A baud the line cannot take is refused every time and the old one is kept.
  EXPECT_EQ(ch.EnsureOpen(3, 12345), COMLYN_BAD_SETTINGS);
  EXPECT_EQ(ch.EnsureOpen(3, 12345), COMLYN_BAD_SETTINGS);
  EXPECT_EQ(ch.m_baud, 19200u);
  EXPECT_EQ(ch.ReadDI(3, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), 0);

  EXPECT_EQ(ch.EnsureOpen(259, 9600), COMLYN_BAD_SETTINGS);
  ch.Close();
  EXPECT_FALSE(ch.IsOpen());

  // A port that cannot be opened stays closed and is tried again.
  ASSERT_TRUE(SetComPortDevicePath(5, dir_.file("missing-tty")));
  CIoChannel ch5;
  EXPECT_EQ(ch5.EnsureOpen(5, 9600), COMLYN_OPEN_FAILED);
  EXPECT_FALSE(ch5.IsOpen());
  EXPECT_EQ(ch5.EnsureOpen(5, 9600), COMLYN_OPEN_FAILED);
}

// Each channel of the set stands for its own COM number: opening or closing one before any
// EnsureOpen never reaches another port's line.
TEST_F(ChannelTest, ChannelsOfTheSetOpenAndCloseTheirOwnPort) {
  auto com1 = Sim(1, {.modules = {"01 dio di=8 do=8"}, .name = "com1"});
  auto com3 = Sim(3, {.modules = {"01 dio di=8 do=8"}, .name = "com3"});
  ASSERT_EQ(com1->Control("set 01 di=11"), "OK");
  ASSERT_EQ(com3->Control("set 01 di=33"), "OK");
  auto channels = std::make_unique<CIoChannels>();
  CIoChannel &ch1 = channels->Backplane();
  CIoChannel &ch3 = *channels->Get(3);
  ASSERT_EQ(ch1.EnsureOpen(1, 9600), 0);
  DWORD v = 0;
  SlotKind kind = SlotKind(0);

  ASSERT_EQ(ch3.Open(), 0);
  EXPECT_TRUE(ch3.IsOpen());
  EXPECT_EQ(ch3.ReadDI(3, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), 0);
  EXPECT_EQ(v, 0x33u);
  ch3.Close();
  EXPECT_EQ(ch3.ReadDI(3, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), COMLYN_NOT_OPEN);
  // COM1 was neither reopened nor closed by channel 3.
  v = 0;
  EXPECT_EQ(ch1.ReadDI(1, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), 0);
  EXPECT_EQ(v, 0x11u);
  // There is no COM0: its channel opens nothing.
  EXPECT_NE(channels->Get(0)->Open(), 0);
  EXPECT_FALSE(channels->Get(0)->IsOpen());
  EXPECT_EQ(ch1.ReadDI(1, 1, -1, 8, 8, 0, kTimeout, &v, nullptr, &kind), 0);
}

TEST_F(ChannelTest, RawDigitalCommands) {
  auto com3 = Sim(3, {.modules = {"01 dio di=8 do=8"}});
  ASSERT_EQ(com3->Control("set 01 do=5A di=3C"), "OK");
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(3, 9600), 0);
  // "@01DI" is answered "!0105A3C": fields at fixed places by module code.
  struct Case {
    bool outputs;
    DWORD code, want;
  } cases[] = {
      {false, 0x53491, 0x3C},
      {true, 0x53491, 0x5A},
      {true, 0x3447, 0x05},
      {true, 0x3454, 0x0A},
  };
  for (const auto &c : cases) {
    DWORD v = 0;
    WORD st = c.outputs ? ch.ReadDORaw(3, 1, -1, 0, kTimeout, 0, &v, c.code)
                        : ch.ReadDIRaw(3, 1, -1, 0, kTimeout, 0, &v, c.code);
    EXPECT_EQ(st, 0) << std::hex << c.code;
    EXPECT_EQ(v, c.want) << std::hex << c.code;
    EXPECT_EQ(com3->Received().back(), "@01DI\\r");
  }
  // Off COM1 the slot is not routed: a sub-module's expansion slot past the backplane's is no
  // reason to refuse. On COM1 it names a backplane slot and must be one.
  for (int slot : {9, 12, 15}) {
    DWORD v = 0;
    EXPECT_EQ(ch.ReadDIRaw(3, 1, slot, 0, kTimeout, 0, &v, 0x53491), 0) << slot;
    EXPECT_EQ(v, 0x3Cu) << slot;
    EXPECT_EQ(ch.ReadDORaw(3, 1, slot, 0, kTimeout, 0, &v, 0x3447), 0) << slot;
    EXPECT_EQ(ch.WriteDORaw(3, 1, slot, 0, kTimeout, 0, 0x1A), 0) << slot;
    EXPECT_EQ(ch.WriteAORaw(3, 1, slot, 1.0f, 0, kTimeout), VELK_STATUS_BAD_REPLY)
        << slot;  // a DIO module
  }
  EXPECT_EQ(com3->Control("get 01 do"), "1A");
  ASSERT_EQ(com3->Control("set 01 do=5A"), "OK");
  for (int slot : {10, -2}) {
    DWORD v = 0;
    EXPECT_EQ(ch.ReadDIRaw(1, 1, slot, 0, kTimeout, 0, &v, 0x53491), VELK_STATUS_BAD_ARGUMENT)
        << slot;
    EXPECT_EQ(ch.WriteDORaw(1, 1, slot, 0, kTimeout, 0, 1), VELK_STATUS_BAD_ARGUMENT) << slot;
  }
  EXPECT_TRUE(tarnsim::RoutingHistory().empty());

  // Unknown module codes are refused before anything is sent.
  const size_t sent = com3->Received().size();
  DWORD v = 0;
  EXPECT_EQ(ch.ReadDIRaw(3, 1, -1, 0, kTimeout, 0, &v, 0x3447), VELK_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(ch.ReadDORaw(3, 1, -1, 0, kTimeout, 0, &v, 0x1234), VELK_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(com3->Received().size(), sent);

  // Outputs: the value as two hexadecimal digits; above 63 refused with nothing sent.
  EXPECT_EQ(ch.WriteDORaw(3, 1, -1, 0, kTimeout, 0, 0x3F), 0);
  EXPECT_EQ(com3->Received().back(), "@01DO3F\\r");
  EXPECT_EQ(com3->Control("get 01 do"), "3F");
  EXPECT_EQ(ch.WriteDORaw(3, 1, -1, 0, kTimeout, 0, 200), VELK_STATUS_OVER_RANGE);
  EXPECT_EQ(ch.WriteDORaw(3, 1, -1, 0, kTimeout, 0, 64), VELK_STATUS_OVER_RANGE);
  EXPECT_EQ(com3->Received().size(), sent + 1);
  EXPECT_EQ(com3->Control("get 01 do"), "3F");
}

TEST_F(ChannelTest, RawRepliesThatAreTooShortOrNotHex) {
  auto com3 = Sim(3, {.script = "once @01DI => reply !0105\n"     // too short for 0x53491 inputs
                                "once @01DI => reply !010ZZ3C\n"  // outputs not hexadecimal
                                "once @01DI => reply ?01\n"       // refused
                                "once @01DI => reply !01\n"       // no field at all
                                "once @01DO3F => reply ?01\n"
                                "once @01DI => silent\n"});
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(3, 9600), 0);
  DWORD v = 77;
  EXPECT_EQ(ch.ReadDIRaw(3, 1, -1, 0, kTimeout, 0, &v, 0x53491), VELK_STATUS_BAD_REPLY);
  EXPECT_EQ(ch.ReadDORaw(3, 1, -1, 0, kTimeout, 0, &v, 0x53491), VELK_STATUS_BAD_REPLY);
  EXPECT_EQ(ch.ReadDORaw(3, 1, -1, 0, kTimeout, 0, &v, 0x3454), VELK_STATUS_BAD_REPLY);
  EXPECT_EQ(ch.ReadDORaw(3, 1, -1, 0, kTimeout, 0, &v, 0x3447), VELK_STATUS_BAD_REPLY);
  EXPECT_EQ(ch.WriteDORaw(3, 1, -1, 0, kTimeout, 0, 0x3F), VELK_STATUS_BAD_REPLY);
  EXPECT_EQ(ch.ReadDIRaw(3, 1, -1, 0, 100, 0, &v, 0x53491), COMLYN_TIMEOUT);
  EXPECT_EQ(v, 77u);  // never written on failure
}

// In checksum mode the reply's last two characters are its checksum: a reply that is short
// of a field is refused even when the checksum digits stand where the field would be.
TEST_F(ChannelTest, RawFieldsInChecksumModeStopBeforeTheChecksum) {
  auto com3 =
      Sim(3, {.checksum = true,
              .modules = {"01 dio di=8 do=8"},
              .script = "once @01DI => reply !0105\n"       // 0x3454 outputs at 5: a checksum digit
                        "once @01DI => reply !0105A3\n"});  // 0x53491 inputs at 6-7: half checksum
  ASSERT_EQ(com3->Control("set 01 do=5A di=3C"), "OK");
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(3, 9600), 0);
  DWORD v = 77;
  EXPECT_EQ(ch.ReadDORaw(3, 1, -1, 1, kTimeout, 0, &v, 0x3454), VELK_STATUS_BAD_REPLY);
  EXPECT_EQ(ch.ReadDIRaw(3, 1, -1, 1, kTimeout, 0, &v, 0x53491), VELK_STATUS_BAD_REPLY);
  EXPECT_EQ(v, 77u);
  // The module's full answer with its checksum: the fields as without checksum.
  struct Case {
    bool outputs;
    DWORD code, want;
  } cases[] = {
      {false, 0x53491, 0x3C},
      {true, 0x53491, 0x5A},
      {true, 0x3447, 0x05},
      {true, 0x3454, 0x0A},
  };
  for (const auto &c : cases) {
    v = 0;
    WORD st = c.outputs ? ch.ReadDORaw(3, 1, -1, 1, kTimeout, 0, &v, c.code)
                        : ch.ReadDIRaw(3, 1, -1, 1, kTimeout, 0, &v, c.code);
    EXPECT_EQ(st, 0) << std::hex << c.code;
    EXPECT_EQ(v, c.want) << std::hex << c.code;
  }
}

TEST_F(ChannelTest, RawAnalogOutputText) {
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum);
    auto com3 = Sim(
        3, {.checksum = checksum, .script = "* => reply >\n", .name = checksum ? "cs" : "plain"});
    CIoChannel ch;
    ASSERT_EQ(ch.EnsureOpen(3, 9600), 0);
    struct Case {
      float value;
      WORD status;
      const char *sent;  // nullptr: nothing sent
    } cases[] = {
        {5.0f, 0, "$017+05.000"},
        {-5.0f, 0, "$017-05.000"},
        {12.345f, 0, "$017+12.345"},
        {0.0f, 0, "$017+00.000"},
        {99.999f, 0, "$017+99.999"},
        {-0.25f, 0, "$017-00.250"},
        {150.0f, VELK_STATUS_OVER_RANGE, nullptr},
        {-100.0f, VELK_STATUS_UNDER_RANGE, nullptr},
        {INFINITY, VELK_STATUS_BAD_ARGUMENT, nullptr},
        {NAN, VELK_STATUS_BAD_ARGUMENT, nullptr},
    };
    for (const auto &c : cases) {
      const size_t before = com3->Received().size();
      EXPECT_EQ(ch.WriteAORaw(3, 1, -1, c.value, checksum ? 1 : 0, kTimeout), c.status) << c.value;
      auto rx = com3->Received();
      if (c.sent) {
        ASSERT_EQ(rx.size(), before + 1);
        EXPECT_EQ(rx.back().substr(0, strlen(c.sent)), c.sent);
        EXPECT_EQ(rx.back().size(), strlen(c.sent) + (checksum ? 2 : 0) + 2);  // checksum, "\r"
      } else {
        EXPECT_EQ(rx.size(), before) << c.value;
      }
    }
    ch.Close();
  }
}

TEST_F(ChannelTest, OwnCommandsOnCom1RouteTheirSlot) {
  auto com1 = Sim(1, {.modules = {"01 dio di=8 do=8"}, .name = "com1"});
  auto bus = Sim(0, {.modules = {"02 dio di=8 do=8"}, .name = "bus"});
  tarnsim::InstallSlot(4, tarnsim::MakeSerialBusCard("5090 SERIAL", bus->path()));
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(1, 9600), 0);
  EXPECT_EQ(ch.WriteDORaw(1, 2, 4, 0, kTimeout, 0, 0x21), 0);
  EXPECT_EQ(bus->Control("get 02 do"), "21");
  EXPECT_EQ(ch.WriteDORaw(1, 1, -1, 0, kTimeout, 0, 0x12), 0);  // back to COM1's own line
  EXPECT_EQ(com1->Control("get 01 do"), "12");
  EXPECT_EQ(tarnsim::RoutingHistory(), std::vector<int>({4, -1}));
}

TEST_F(ChannelTest, ModuleQueries) {
  auto com3 = Sim(3, {.modules = {"01 dio name=8040"},
                      .script = "$01EI => reply !010F\n"
                                "$01S0M => reply !018057\n"});
  CIoChannel ch;
  ch.m_currentDir = QUOVIN_MODULEDB_DIR;
  ASSERT_EQ(ch.EnsureOpen(3, 9600), 0);
  ch.Close();
  ModuleQueryBlock block;
  block.words[6] = 3;
  block.words[9] = 1;
  block.words[10] = kTimeout;
  char name[HALIO_NAME_SIZE];
  EXPECT_EQ(ch.ReadModuleName(block, name), 0);  // opens the closed channel first
  EXPECT_TRUE(ch.IsOpen());
  EXPECT_STREQ(name, "8040");
  EXPECT_EQ(ch.LookupModuleIoCounts(block.words, name), 1);
  EXPECT_EQ(block.words[0], 8);
  EXPECT_EQ(block.words[5], 2);
  BYTE info[HALIO_INFO_SIZE];
  EXPECT_EQ(ch.ReadExpansionInfo(block, info), 0);
  uint32_t codes[2];
  memcpy(codes, info + HALIO_INFO_CODES_OFFSET, sizeof codes);
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(codes[1], 15u);
  block.words[11] = 0;
  EXPECT_EQ(ch.ReadSlotModuleName(block, name), 0);
  EXPECT_STREQ(name, "8057");
  EXPECT_EQ(ch.LookupModuleIoCounts(block.words, "no such module"), 0);
  EXPECT_EQ(block.words[0], 0);

  tarnsim::InstallSlot(2, tarnsim::MakeParallelModule("5050 DIO", 1, 16, 16));
  tarnsim::InstallSlot(3, tarnsim::MakeSerialBusCard("5090 SERIAL", dir_.file("none")));
  struct Case {
    int slot, result;
    const char *name;
  } cases[] = {{2, 1, "5050 DIO"}, {3, 0, "5090 SERIAL"}, {4, 0, ""}, {10, 0, ""}, {-1, 0, ""}};
  for (const auto &c : cases) {
    char n[20] = "stale";
    EXPECT_EQ(ch.IsLocalModuleSlot(c.slot, n), c.result) << c.slot;
    EXPECT_STREQ(n, c.name) << c.slot;
  }
}

// The serial path hands each operation's arguments to the command library in its order.
TEST_F(ChannelTest, SerialModuleOperations) {
  auto com3 = Sim(3, {.modules = {"01 dio di=8 do=8", "02 ai channels=8", "03 ao channels=4",
                                  "04 counter channels=2"}});
  ASSERT_EQ(com3->Control("set 02 ai3=5.125"), "OK");
  ASSERT_EQ(com3->Control("set 04 counter1=77"), "OK");
  ASSERT_EQ(com3->Control("set 01 dicounter2=9"), "OK");
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(3, 9600), 0);
  SlotKind kind = SlotKind(0);
  float f = 0;
  EXPECT_EQ(ch.ReadAI(3, 2, -1, 3, 8, 0, kTimeout, &f, &kind), 0);
  EXPECT_FLOAT_EQ(f, 5.125f);
  EXPECT_EQ(ch.WriteAO(3, 3, -1, 1, 4, 2.5f, 0, kTimeout, &kind), 0);
  EXPECT_EQ(ch.ReadAO(3, 3, -1, 1, 4, 0, kTimeout, &f, &kind), 0);
  EXPECT_FLOAT_EQ(f, 2.5f);
  DWORD v = 0;
  EXPECT_EQ(ch.ReadCounter(3, 4, -1, 1, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(ch.ClearCounter(3, 4, -1, 1, 0, kTimeout, &kind), 0);
  EXPECT_EQ(ch.ReadCounter(3, 4, -1, 1, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ch.ReadDICounter(3, 1, -1, 2, 8, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(ch.ClearDICounter(3, 1, -1, 2, 8, 0, kTimeout, &kind), 0);
  EXPECT_EQ(com3->Control("get 01 dicounter2"), "0");
  EXPECT_EQ(ch.WriteDOBit(3, 1, -1, 6, 8, 1, 0, kTimeout, &kind), 0);
  BYTE bits[8] = {};
  EXPECT_EQ(ch.ReadDO(3, 1, -1, 8, 8, 0, kTimeout, &v, bits, &kind), 0);
  EXPECT_EQ(v, 0x40u);
  EXPECT_EQ(bits[6], 1);
  EXPECT_EQ(KindByte(kind), 0);  // never asked on a serial path
  // A module that does not answer: the serial-port library's status.
  EXPECT_EQ(ch.ReadAI(3, 9, -1, 0, 8, 0, 100, &f, &kind), COMLYN_TIMEOUT);
}

// Two threads on the channel of COM1: one reaches the serial-bus card in slot 4, the other the
// module on COM1's own line. Each routing and its command stay together under the lock.
TEST_F(ChannelTest, RoutingAndCommandNeverInterleave) {
  auto com1 = Sim(1, {.modules = {"01 dio di=8 do=8"}, .name = "com1"});
  auto bus = Sim(0, {.modules = {"02 dio di=8 do=8"}, .name = "bus"});
  tarnsim::InstallSlot(4, tarnsim::MakeSerialBusCard("5090 SERIAL", bus->path()));
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(1, 9600), 0);
  constexpr int kRounds = 20;
  int failures[2] = {0, 0};
  std::thread toCard([&] {
    for (int i = 0; i < kRounds; ++i)
      failures[0] += ch.WriteDORaw(1, 2, 4, 0, kTimeout, 0, DWORD(i & 0x3F)) != 0;
  });
  std::thread toOwnLine([&] {
    for (int i = 0; i < kRounds; ++i)
      failures[1] += ch.WriteDORaw(1, 1, -1, 0, kTimeout, 0, DWORD(i & 0x3F)) != 0;
  });
  toCard.join();
  toOwnLine.join();
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);
  auto onBus = bus->Received(), onCom1 = com1->Received();
  EXPECT_EQ(onBus.size(), size_t(kRounds));
  EXPECT_EQ(onCom1.size(), size_t(kRounds));
  for (auto &c : onBus) EXPECT_EQ(c.rfind("@02DO", 0), 0u) << c;
  for (auto &c : onCom1) EXPECT_EQ(c.rfind("@01DO", 0), 0u) << c;
}

}  // namespace
