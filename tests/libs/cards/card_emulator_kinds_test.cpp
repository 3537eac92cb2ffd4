// The card emulators as the backplane file and the registered kinds make them, driven by the
// three card drivers.
#include <gtest/gtest.h>
#include <tarnsdk/tarnsdk.h>
#include <tarnsdk/tarnsdk_sim.h>

#include "q5462_emulator.h"
#include "q5493_emulator.h"
#include "q5936_emulator.h"
#include "support/file_util.h"
#include "support/test_env.h"
#include "vex_q5462W.h"
#include "vex_q5493HW.h"
#include "vex_q5936W.h"

namespace {

class CardKinds : public ::testing::Test {
 protected:
  void SetUp() override { tarnsim::ResetBackplane(); }
  void TearDown() override { tarnsim::ResetBackplane(); }
};

TEST_F(CardKinds, BackplaneFileInstallsTheThreeCards) {
  testenv::TempDir dir;
  const std::string path = dir.file("backplane.txt");
  // Address 0x00 holds the range-0 gain word, 0x28 the range-0 offset (both stored reversed):
  // 0x0001 is gain 0x8000, 0x3000 is offset 12.
  testenv::WriteFile(path,
                     "slot 1 5493 jumper=1 firmware=9 eeprom0=0x0001 eeprom40=0x3000\n"
                     "slot 2 5936\n"
                     "slot 3 5462\n");
  std::string error;
  ASSERT_TRUE(tarnsim::LoadBackplaneFile(path, &error)) << error;

  auto input = std::dynamic_pointer_cast<tarnsim::Q5493Emulator>(tarnsim::GetSlot(1));
  auto master = std::dynamic_pointer_cast<tarnsim::Q5936Emulator>(tarnsim::GetSlot(2));
  auto output = std::dynamic_pointer_cast<tarnsim::Q5462Emulator>(tarnsim::GetSlot(3));
  ASSERT_TRUE(input && master && output);

  char name[20] = {};
  EXPECT_EQ(TarnSDK_GetSlotModule(1, name), 1);
  EXPECT_STREQ(name, "5493H");
  EXPECT_EQ(TarnSDK_GetSlotModule(2, name), 1);
  EXPECT_STREQ(name, "5936");
  EXPECT_EQ(TarnSDK_GetSlotModule(3, name), 1);
  EXPECT_STREQ(name, "5462");

  ASSERT_EQ(vex_q5493HW_Init(1), 1);
  uint16_t version = 0, gain = 0, offset = 0;
  ASSERT_EQ(vex_q5493HW_GetFirmwareVersion(1, &version), 1);
  EXPECT_EQ(version, 9);
  ASSERT_EQ(vex_q5493HW_ReadGainOffset_Info(1, 0, &gain, &offset), 1);
  EXPECT_EQ(gain, 0x8000);
  EXPECT_EQ(offset, 12);
  input->SetResult(15, 0, 1000);  // channel 15 needs the jumper
  short hex = 0;
  ASSERT_EQ(vex_q5493HW_ReadAIHex(1, 15, 0, &hex), 1);
  EXPECT_EQ(hex, 1012);

  EXPECT_EQ(vex_q5936W_Init(2), 0);
  vex_q5936W_WriteDOGroup(2, 1, 1, 0xBEEF);
  EXPECT_EQ(master->OutputWord(1, 1), 0xBEEF);

  // The default calibration spans the 14-bit code for +/-10 V.
  EXPECT_EQ(vex_q5462W_Initial(3), 0);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(output->Code(c), 8191) << c;
  vex_q5462W_VoltageOut(3, 0, 10.0f);
  EXPECT_EQ(output->Code(0), 16383);
}

TEST_F(CardKinds, FactoryParametersAndDefaults) {
  auto wrongId = tarnsim::MakeEmulator("5493", {{"id", "4"}});
  ASSERT_TRUE(wrongId);
  tarnsim::InstallSlot(5, wrongId);
  EXPECT_EQ(vex_q5493HW_Init(5), 0);
  EXPECT_EQ(tarnsim::RecordedErrors().back(), 0x15002u);

  auto master = tarnsim::MakeEmulator("5936", {{"id", "0x21"}});
  tarnsim::InstallSlot(6, master);
  EXPECT_EQ(vex_q5936W_Init(6), -1);

  // A card with its defaults: unit gain, no offset, differential inputs.
  auto input = tarnsim::MakeEmulator("5493", {});
  tarnsim::InstallSlot(4, input);
  ASSERT_EQ(vex_q5493HW_Init(4), 1);
  std::dynamic_pointer_cast<tarnsim::Q5493Emulator>(input)->SetResult(2, 1, -12000);
  float v = 0;
  ASSERT_EQ(vex_q5493HW_ReadAI(4, 2, 1, &v), 1);
  EXPECT_FLOAT_EQ(v, -12000 * 5.0f / 32768);
  EXPECT_EQ(vex_q5493HW_ReadAI(4, 8, 1, &v), 0);
  EXPECT_EQ(tarnsim::RecordedErrors().back(), 0x15004u);
}

// A mistyped or out-of-range setting makes no card, so the backplane file reports it.
TEST_F(CardKinds, SettingsOutsideTheCardMakeNoCard) {
  const struct {
    const char *kind;
    tarnsim::EmulatorParams params;
    bool made;
  } cases[] = {
      {"5493", {{"id", "3"}, {"jumper", "1"}, {"firmware", "31"}, {"eeprom63", "0xFFFF"}}, true},
      {"5493", {{"eeprom0", "0"}, {"eeprom9", "65535"}}, true},
      {"5493", {{"jumpr", "1"}}, false},
      {"5493", {{"jumper", "yes"}}, false},
      {"5493", {{"jumper", "2"}}, false},
      {"5493", {{"firmware", "32"}}, false},
      {"5493", {{"id", "256"}}, false},
      {"5493", {{"id", ""}}, false},
      {"5493", {{"eeprom64", "1"}}, false},
      {"5493", {{"eeprom-1", "1"}}, false},
      {"5493", {{"eeprom", "1"}}, false},
      {"5493", {{"eeprom1x", "1"}}, false},
      // The card reads eeprom7, never eeprom07: a setting it would ignore makes no card.
      {"5493", {{"eeprom07", "1"}}, false},
      {"5462", {{"eeprom00", "1"}}, false},
      {"5493", {{"eeprom5", "0x10000"}}, false},
      {"5493", {{"eeprom5", "-1"}}, false},
      {"5493", {{"id", "99999999999999999999"}}, false},
      {"5936", {{"id", "0x20"}}, true},
      {"5936", {{"eeprom0", "1"}}, false},
      {"5936", {{"id", "0x20 "}}, false},
      {"5462", {{"eeprom15", "0x8000"}}, true},
      {"5462", {{"id", "3"}}, false},
  };
  for (const auto &c : cases) {
    std::string text;
    for (const auto &[k, v] : c.params) text += " " + k + "=" + v;
    EXPECT_EQ(tarnsim::MakeEmulator(c.kind, c.params) != nullptr, c.made) << c.kind << text;
  }

  testenv::TempDir dir;
  const std::string path = dir.file("backplane.txt");
  testenv::WriteFile(path, "slot 1 5493 jumper=1\nslot 2 5462 eeprom70=1\n");
  std::string error;
  EXPECT_FALSE(tarnsim::LoadBackplaneFile(path, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(tarnsim::GetSlot(1), nullptr);  // nothing of a refused file is installed
}

// The emulators also serve a long-running server: their access log and histories keep the
// newest entries only, in order, instead of growing with every poll.
TEST_F(CardKinds, RecordsKeepTheNewestEntriesOnly) {
  auto input = std::make_shared<tarnsim::Q5493Emulator>();
  tarnsim::InstallSlot(1, input);
  const uint32_t base = tarnsim::SlotBasePort(1);
  const size_t extra = 1000;
  for (size_t i = 0; i < tarnsim::kAccessLogLimit + extra; ++i) _vex_outp(base + 2, uint8_t(i));
  _vex_inp(base + 0);
  const std::vector<tarnsim::PortAccess> log = input->Log();
  ASSERT_EQ(log.size(), tarnsim::kAccessLogLimit);
  EXPECT_EQ(log.back(), (tarnsim::PortAccess{false, 0, 3}));
  // The oldest entry kept is the write numbered extra + 1 (counted from 0).
  EXPECT_EQ(log.front(), (tarnsim::PortAccess{true, 2, uint8_t(extra + 1)}));
  input->ClearLog();
  EXPECT_TRUE(input->Log().empty());

  auto output = std::make_shared<tarnsim::Q5462Emulator>();
  tarnsim::InstallSlot(3, output);
  const uint32_t out = tarnsim::SlotBasePort(3);
  const int writes = int(tarnsim::kEmulatorHistoryLimit) + 300;
  for (int i = 0; i < writes; ++i) {
    const uint16_t code = uint16_t(i & 0x3FFF);
    _vex_outp(out + 1, code & 0xFF);
    _vex_outp(out + 2, 0x40 | (code >> 8));  // channel 1
  }
  const std::vector<uint16_t> history = output->CodeHistory(1);
  ASSERT_EQ(history.size(), tarnsim::kEmulatorHistoryLimit);
  EXPECT_EQ(history.front(), 300);
  EXPECT_EQ(history.back(), uint16_t(writes - 1));
  EXPECT_EQ(output->Code(1), uint16_t(writes - 1));
  EXPECT_TRUE(output->CodeHistory(0).empty());
}

TEST(SerialEepromModelRecord, ReadHistoryKeepsTheNewestReads) {
  tarnsim::SerialEepromModel m;
  auto clock = [&](bool di) {
    m.SetLines(true, false, di);
    m.SetLines(true, true, di);
  };
  const int reads = int(tarnsim::kEmulatorHistoryLimit) + 10;
  for (int n = 0; n < reads; ++n) {
    m.SetLines(false, false, false);
    clock(true);                                            // start bit
    const unsigned instruction = 0x80u | unsigned(n % 64);  // READ and the address
    for (int bit = 7; bit >= 0; --bit) clock((instruction >> bit) & 1u);
  }
  const std::vector<int> history = m.ReadHistory();
  ASSERT_EQ(history.size(), tarnsim::kEmulatorHistoryLimit);
  EXPECT_EQ(history.front(), 10 % 64);
  EXPECT_EQ(history.back(), (reads - 1) % 64);
}

}  // namespace
