// The analog output card driver against the card emulator, through the SDK's port calls.
#include "vex_q5462W.h"

#include <gtest/gtest.h>
#include <tarnsdk/tarnsdk_sim.h>

#include <cstring>
#include <limits>

#include "q5462_emulator.h"

namespace {

using tarnsim::PortAccess;
using tarnsim::Q5462Emulator;

constexpr int kSlot = 4;

struct Calibration {
  int16_t p, q, r, s;  // +10 V, -10 V, 20 mA and 0 mA codes
};

// The words lie in four groups of four, one word per channel: s from 48, r from 52, q from 56 and
// p from 60. For channel 2 that means words 50, 54, 58 and 62. The casts keep the two's complement
// pattern of negative codes.
void SetCalibration(Q5462Emulator &card, int channel, Calibration c) {
  card.SetCalibrationWord(60 + channel, uint16_t(c.p));
  card.SetCalibrationWord(56 + channel, uint16_t(c.q));
  card.SetCalibrationWord(52 + channel, uint16_t(c.r));
  card.SetCalibrationWord(48 + channel, uint16_t(c.s));
}

class AnalogOutput : public ::testing::Test {
 protected:
  // The card must be calibrated and installed before Initial, which reads the words into the
  // driver. The logs are cleared last, so a test sees just its own port writes and codes. The
  // EEPROM read list is not cleared by this and still holds Initial's 16 reads.
  void SetUp() override {
    tarnsim::ResetBackplane();
    card_ = std::make_shared<Q5462Emulator>();
    for (int c = 0; c < 4; ++c) SetCalibration(*card_, c, {16000, 400, 16000, 800});
    tarnsim::InstallSlot(kSlot, card_);
    ASSERT_EQ(vex_q5462W_Initial(kSlot), 0);
    card_->ClearLog();
    card_->ClearHistory();
  }
  void TearDown() override { tarnsim::ResetBackplane(); }

  // Initialises the slot with one channel's calibration changed.
  void Recalibrate(int channel, Calibration c) {
    // Changing the card's words does nothing to the driver until it reads them again.
    // Initial_Not_Zero does that without writing an output code. A failed ASSERT here leaves this
    // helper only, not the calling test.
    SetCalibration(*card_, channel, c);
    ASSERT_EQ(vex_q5462W_Initial_Not_Zero(kSlot), 0);
    card_->ClearLog();
    card_->ClearHistory();
  }

  std::shared_ptr<Q5462Emulator> card_;
};

TEST_F(AnalogOutput, InitialReadsSixteenWordsAndZeroesEveryChannel) {
  auto card = std::make_shared<Q5462Emulator>();
  const Calibration cal[4] = {
      {16000, 400, 16000, 800}, {15000, 1001, 14000, 600}, {12000, -3001, 9000, 0}, {-1, -2, 5, 3}};
  for (int c = 0; c < 4; ++c) SetCalibration(*card, c, cal[c]);
  tarnsim::InstallSlot(kSlot, card);
  EXPECT_EQ(vex_q5462W_Initial(kSlot), 0);
  // The reads go by kind and then by channel: P of channels 0 to 3 (words 60 to 63), then Q, R and
  // S. 0x0F is 001111, the six-bit reversal of 60.
  EXPECT_EQ(card->EepromReads(),
            (std::vector<int>{0x0F, 0x2F, 0x1F, 0x3F, 0x07, 0x27, 0x17, 0x37, 0x0B, 0x2B, 0x1B,
                              0x3B, 0x03, 0x23, 0x13, 0x33}));
  // 0 V: the truncated (P + Q) / 2 + 0.5, limited to the code range.
  const uint16_t zero[4] = {8200, 8000, 4499, 0};
  // Channel 1 gives 16001 / 2 = 8000 and channel 2 gives 8999 / 2 = 4499, both truncated. Channel
  // 3 gives -3 / 2 = -1, and -0.5 after the half is added, so it is limited to 0.
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(card->CodeHistory(c), std::vector<uint16_t>{zero[c]}) << c;
    EXPECT_EQ(vex_q5462W_ReadVoltage(kSlot, c), 0.0f);
  }
  // Channel 2's write carries the channel bits 0x80.
  const std::vector<uint8_t> high = card->WritesTo(2);
  ASSERT_EQ(high.size(), 4u);
  // The second output register holds the upper six code bits below the two channel bits. 4499 is
  // 0x1193, so channel 2 sends 0x11 | 0x80 = 0x91.
  EXPECT_EQ(high[2], 0x80 | (4499 >> 8));
  EXPECT_EQ(high[0] & 0xC0, 0x00);
  EXPECT_EQ(high[1] & 0xC0, 0x40);
  EXPECT_EQ(high[3] & 0xC0, 0xC0);
  // The initialisation ends with 0, then 0xFF, on the control register.
  const std::vector<uint8_t> control = card->WritesTo(0);
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control[control.size() - 2], 0x00);
  EXPECT_EQ(control.back(), 0xFF);
}

TEST_F(AnalogOutput, CalibrationWordsAreReadBitReversedFromTheirAddresses) {
  auto card = std::make_shared<Q5462Emulator>();
  // SetEepromWord takes a physical address and the stored bit pattern, so this test spells out
  // both reversals itself instead of going through SetCalibrationWord.
  for (int a = 0; a < 64; ++a) card->SetEepromWord(a, 0);
  card->SetEepromWord(0x0F, 0x017C);  // P of channel 0: 16000 reversed
  card->SetEepromWord(0x07, 0x0980);  // Q of channel 0: 400 reversed
  tarnsim::InstallSlot(kSlot, card);
  vex_q5462W_Initial(kSlot);
  EXPECT_EQ(card->Code(0), 8200);
  EXPECT_EQ(card->Code(1), 0);  // every other word 0
}

TEST_F(AnalogOutput, OneOutputIsLowByteThenHighBitsWithTheChannel) {
  vex_q5462W_VoltageOut(kSlot, 3, 5.0f);  // 5 * 780 + 8200.5 = 12100.5
  // 12100 is 0x2F44: 0x44 goes to register 1 first, then 0xC0 | 0x2F = 0xEF to register 2. The
  // whole log is compared, so an extra access or the other order fails.
  EXPECT_EQ(card_->Log(),
            (std::vector<PortAccess>{{true, 1, 12100 & 0xFF}, {true, 2, 0xC0 | (12100 >> 8)}}));
  EXPECT_EQ(card_->Code(3), 12100);
}

struct FloatCase {
  float value;
  uint16_t code;
};

TEST_F(AnalogOutput, VoltageCodes) {
  // P 16000, Q 400: gain 780 per volt, offset 8200.5.
  const FloatCase cases[] = {
      {10.0f, 16000}, {-10.0f, 400},  {0.0f, 8200},    {5.0f, 12100}, {-5.0f, 4300},
      {0.001f, 8201}, {10.5f, 16383}, {100.0f, 16383}, {-11.0f, 0},   {-1000.0f, 0},
      {-10.52f, 0},   {-10.51f, 2},   {-10.5f, 10},
  };
  for (const FloatCase &c : cases) {
    vex_q5462W_VoltageOut(kSlot, 1, c.value);
    EXPECT_EQ(card_->Code(1), c.code) << c.value << " V";
    // The driver reports the value that was asked for, not the one the limited code stands for:
    // after 100 V it returns 100, though the code stopped at 16383.
    EXPECT_EQ(vex_q5462W_ReadVoltage(kSlot, 1), c.value);
  }
}

// Unlike the voltage offset, this one has no added half: 4 mA gives 4 * 760 + 800 = 3840 exactly.
TEST_F(AnalogOutput, CurrentCodes) {
  // R 16000, S 800: gain 760 per mA, offset 800.
  const FloatCase cases[] = {
      {20.0f, 16000}, {0.0f, 800}, {10.0f, 8400}, {4.0f, 3840},
      {25.0f, 16383}, {-5.0f, 0},  {-1.0f, 40},
  };
  for (const FloatCase &c : cases) {
    vex_q5462W_CurrentOut(kSlot, 0, c.value);
    EXPECT_EQ(card_->Code(0), c.code) << c.value << " mA";
    EXPECT_EQ(vex_q5462W_ReadCurrent(kSlot, 0), c.value);
  }
}

// stored is the input limited to the range of a short, which is what the hex read functions
// return. The code is computed from that limited value, so 40000 and 32767 give the same code.
struct HexCase {
  int hex;
  uint16_t code;
  short stored;
};

// The shift rounds down, not toward zero: -1 * 15600 >> 16 is -1, so the code is 8199 where a
// division would leave 8200.
TEST_F(AnalogOutput, VoltageHexCodes) {
  // ((hex * 15600) >> 16) + 8200
  const HexCase cases[] = {
      {0, 8200, 0},          {32767, 15999, 32767}, {-32768, 400, -32768}, {-1, 8199, -1},
      {16384, 12100, 16384}, {40000, 15999, 32767}, {-40000, 400, -32768}, {1 << 20, 15999, 32767},
  };
  for (const HexCase &c : cases) {
    vex_q5462W_VoltageOut_Hex(kSlot, 2, c.hex);
    EXPECT_EQ(card_->Code(2), c.code) << c.hex;
    EXPECT_EQ(vex_q5462W_ReadVoltageHex(kSlot, 2), c.stored) << c.hex;
  }
}

// The shift is 15 here, not 16, because the current span R - S starts at hex 0, while the voltage
// span covers both signs. -100 gives -46.4, rounded down to -47, so the code is 753. Negative
// input can fall below 0 and is limited there.
TEST_F(AnalogOutput, CurrentHexCodes) {
  // ((hex * 15200) >> 15) + 800
  const HexCase cases[] = {
      {0, 800, 0},       {32767, 15999, 32767}, {16384, 8400, 16384},
      {-100, 753, -100}, {-32768, 0, -32768},   {70000, 15999, 32767},
  };
  for (const HexCase &c : cases) {
    vex_q5462W_CurrentOut_Hex(kSlot, 3, c.hex);
    EXPECT_EQ(card_->Code(3), c.code) << c.hex;
    EXPECT_EQ(vex_q5462W_ReadCurrentHex(kSlot, 3), c.stored) << c.hex;
  }
}

TEST_F(AnalogOutput, HexSpanOverflowsNoCode) {
  // The widest span the words allow: P 32767, Q -32768.
  Recalibrate(0, {32767, -32768, 32767, -32768});
  vex_q5462W_VoltageOut_Hex(kSlot, 0, -32768);  // (-32768 * 65535) >> 16 = -32768, + 0
  EXPECT_EQ(card_->Code(0), 0);
  // 32767 * 65535 is 2147385345, still below the 32-bit signed limit of 2147483647. Shifted by 16
  // it is 32766, which is then limited to full scale.
  vex_q5462W_VoltageOut_Hex(kSlot, 0, 32767);
  EXPECT_EQ(card_->Code(0), 16383);
  vex_q5462W_CurrentOut_Hex(kSlot, 0, 32767);  // (32767 * 65535) >> 15 = 65533, - 32768
  EXPECT_EQ(card_->Code(0), 16383);
  vex_q5462W_CurrentOut_Hex(kSlot, 0, 0);
  EXPECT_EQ(card_->Code(0), 0);
}

TEST_F(AnalogOutput, CalibrationWordsAreSigned) {
  // Q = 0xF830 is -2000: (16001 - 2000) / 2 = 7000 is mid-scale; read unsigned it would be
  // (16001 + 63536) / 2, far beyond full scale.
  Recalibrate(1, {16001, int16_t(0xF830), 16000, 800});
  vex_q5462W_VoltageOut(kSlot, 1, 0.0f);
  EXPECT_EQ(card_->Code(1), 7000);
  vex_q5462W_VoltageOut_Hex(kSlot, 1, 0);
  EXPECT_EQ(card_->Code(1), 7000);
  vex_q5462W_VoltageOut(kSlot, 1, 10.0f);  // 10 * 900.05 + 7000.5
  EXPECT_EQ(card_->Code(1), 16001);
  // (P + Q) / 2 truncates toward zero: P 1, Q -4 give -1, so full positive hex gives
  // ((32767 * 5) >> 16) - 1 = 1.
  Recalibrate(2, {1, -4, 0, int16_t(0x8000)});
  // Rounding the offset down instead would make it -2, and the code would come out as 0.
  vex_q5462W_VoltageOut_Hex(kSlot, 2, 32767);
  EXPECT_EQ(card_->Code(2), 1);
  // S = -32768: the current offset is negative; R - S = 32768.
  vex_q5462W_CurrentOut_Hex(kSlot, 2, 32767);  // (32767 * 32768 >> 15) - 32768 = -1 -> 0
  EXPECT_EQ(card_->Code(2), 0);
  vex_q5462W_CurrentOut(kSlot, 2, 20.0f);  // 20 * 1638.4 - 32768 = 0
  EXPECT_EQ(card_->Code(2), 0);
}

// Each channel has one float value and one hex value, and voltage and current outputs share both.
// That is why 12.25 replaces 3.5 in the voltage reading too.
TEST_F(AnalogOutput, LastValuesOfFloatAndHexOutputs) {
  vex_q5462W_VoltageOut(kSlot, 0, 3.5f);
  vex_q5462W_CurrentOut(kSlot, 0, 12.25f);
  EXPECT_EQ(vex_q5462W_ReadVoltage(kSlot, 0), 12.25f);
  EXPECT_EQ(vex_q5462W_ReadCurrent(kSlot, 0), 12.25f);
  vex_q5462W_VoltageOut_Hex(kSlot, 0, 1234);
  EXPECT_EQ(vex_q5462W_ReadVoltage(kSlot, 0), 12.25f);  // a hex output leaves the float value
  EXPECT_EQ(vex_q5462W_ReadCurrentHex(kSlot, 0), 1234);
  vex_q5462W_CurrentOut(kSlot, 0, 1.0f);
  EXPECT_EQ(vex_q5462W_ReadVoltageHex(kSlot, 0), 1234);  // and a float output the hex value
  EXPECT_EQ(vex_q5462W_ReadVoltage(kSlot, 1), 0.0f);     // channels are separate
  // The reads do not touch the card.
  card_->ClearLog();
  vex_q5462W_ReadVoltage(kSlot, 0);
  vex_q5462W_ReadVoltageHex(kSlot, 0);
  EXPECT_TRUE(card_->Log().empty());
  // One function under two names each.
  EXPECT_EQ(reinterpret_cast<void *>(&vex_q5462W_ReadCurrent),
            reinterpret_cast<void *>(&vex_q5462W_ReadVoltage));
  EXPECT_EQ(reinterpret_cast<void *>(&vex_q5462W_ReadCurrentHex),
            reinterpret_cast<void *>(&vex_q5462W_ReadVoltageHex));
}

TEST_F(AnalogOutput, InitialNotZeroKeepsTheOutputs) {
  vex_q5462W_VoltageOut(kSlot, 2, 7.0f);
  card_->ClearLog();
  card_->ClearHistory();
  EXPECT_EQ(vex_q5462W_Initial_Not_Zero(kSlot), 0);
  // The EEPROM is clocked through register 0, so writes there are expected. An output would show
  // up in the code history and in register 1.
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(card_->CodeHistory(c).empty()) << c;
  EXPECT_EQ(vex_q5462W_ReadVoltage(kSlot, 2), 7.0f);
  const std::vector<uint8_t> control = card_->WritesTo(0);
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control[control.size() - 2], 0x00);
  EXPECT_EQ(control.back(), 0xFF);
  EXPECT_TRUE(card_->WritesTo(1).empty());
  EXPECT_EQ(card_->EepromReads().size(), 32u);  // 16 from SetUp's Initial and 16 now
}

// Slot 8 gets a real emulator so that an access past the slot limit would be logged. Slot 3 lies
// just below the tested slot, where a channel of -1 could land if it were used as an index.
TEST_F(AnalogOutput, SlotsChannelsAndValuesOutsideTheCardAreIgnored) {
  auto slot8 = std::make_shared<Q5462Emulator>();
  tarnsim::InstallSlot(8, slot8);
  auto slot3 = std::make_shared<Q5462Emulator>();
  tarnsim::InstallSlot(3, slot3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  vex_q5462W_VoltageOut(kSlot, 1, 2.0f);
  card_->ClearLog();
  const std::pair<int, int> outside[] = {{-1, 0},    {8, 0},      {9, 1},
                                         {kSlot, 4}, {kSlot, -1}, {kSlot, 100}};
  for (auto [slot, channel] : outside) {
    vex_q5462W_VoltageOut(slot, channel, 1.0f);
    vex_q5462W_CurrentOut(slot, channel, 1.0f);
    vex_q5462W_VoltageOut_Hex(slot, channel, 100);
    vex_q5462W_CurrentOut_Hex(slot, channel, 100);
    EXPECT_EQ(vex_q5462W_ReadVoltage(slot, channel), 0.0f);
    EXPECT_EQ(vex_q5462W_ReadVoltageHex(slot, channel), 0);
  }
  // Initial returns 0 for a slot outside the range as well, so the return value does not show that
  // it was ignored; the empty logs do.
  EXPECT_EQ(vex_q5462W_Initial(8), 0);
  EXPECT_EQ(vex_q5462W_Initial_Not_Zero(-1), 0);
  // NaN and the infinities are dropped before anything is stored or written, so the earlier 2.0 is
  // still there afterwards.
  for (float v : {nan, inf, -inf}) {
    vex_q5462W_VoltageOut(kSlot, 1, v);
    vex_q5462W_CurrentOut(kSlot, 1, v);
  }
  EXPECT_EQ(vex_q5462W_ReadVoltage(kSlot, 1), 2.0f);
  EXPECT_TRUE(card_->Log().empty());
  EXPECT_TRUE(slot8->Log().empty());
  EXPECT_TRUE(slot3->Log().empty());
}

TEST(AnalogOutputLibrary, Identity) {
  EXPECT_EQ(vex_q5462W_GetLibVersion(), 0x0205);
  char date[16];
  // The text is 11 characters and a terminator, filling bytes 0 to 11. The x left in byte 12 shows
  // that the driver writes no further than that.
  std::memset(date, 'x', sizeof date);
  vex_q5462W_GetLibDate(date);
  EXPECT_STREQ(date, "Jul 12 2010");
  EXPECT_EQ(date[12], 'x');
  vex_q5462W_GetLibDate(nullptr);
}

}  // namespace
