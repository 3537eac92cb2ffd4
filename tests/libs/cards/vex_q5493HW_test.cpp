// The analog input card driver against the card emulator, through the SDK's port calls.
#include "vex_q5493HW.h"

#include <gtest/gtest.h>
#include <tarnsdk/tarnsdk_sim.h>

#include <cstring>

#include "q5493_emulator.h"

namespace {

using tarnsim::PortAccess;
using tarnsim::Q5493Emulator;

// The driver keeps its tables for the life of the process: slot 1 and 3 are initialised by
// the tests, slot 7 never is.
constexpr int kSlot = 1;
constexpr int kOtherSlot = 3;
constexpr int kNeverInitialised = 7;

// Successful calls record 0, so an empty list needs a value of its own; 0xFFFFFFFF keeps "nothing
// recorded" from passing as success.
uint32_t LastError() {
  const std::vector<uint32_t> e = tarnsim::RecordedErrors();
  return e.empty() ? 0xFFFFFFFFu : e.back();
}

class AnalogInput : public ::testing::Test {
 protected:
  // Init runs before each test because the driver's calibration outlives the emulator, and an
  // earlier test may have loaded other gains. Here 1 means success. Parking comes before ClearLog,
  // so its select and conversion writes stay out of the test's log.
  void SetUp() override {
    tarnsim::ResetBackplane();
    card_ = std::make_shared<Q5493Emulator>();
    tarnsim::InstallSlot(kSlot, card_);
    ASSERT_EQ(vex_q5493HW_Init(kSlot), 1);
    Park(kSlot);
    card_->ClearLog();
  }
  void TearDown() override { tarnsim::ResetBackplane(); }

  // Leaves the slot's select cache on channel 7, range 3, which no test reads, so that the
  // next reading of a test writes the select register.
  static void Park(int slot) {
    short v = 0;
    ASSERT_EQ(vex_q5493HW_ReadAIHex(slot, 7, 3, &v), 1);
  }

  std::shared_ptr<Q5493Emulator> card_;
};

TEST_F(AnalogInput, InitReadsTheTenCalibrationWordsAndTurnsTheLedsOff) {
  auto card = std::make_shared<Q5493Emulator>();
  card->SetJumper(true);
  tarnsim::InstallSlot(kOtherSlot, card);
  // Physical words at the card's addresses: gain r = 1 << r, offset r = -(r + 1), each stored
  // bit-reversed.
  const int gainAddr[5] = {0x00, 0x20, 0x10, 0x30, 0x08};
  const int offsetAddr[5] = {0x28, 0x18, 0x38, 0x04, 0x24};
  const uint16_t offsetStored[5] = {0xFFFF, 0x7FFF, 0xBFFF, 0x3FFF, 0xDFFF};  // -1..-5 reversed
  for (int r = 0; r < 5; ++r) {
    // Reversing 1 << r gives 0x8000 >> r: the gain 4 of range 2 is stored as 0x2000.
    card->SetEepromWord(gainAddr[r], uint16_t(0x8000 >> r));
    card->SetEepromWord(offsetAddr[r], offsetStored[r]);
  }
  ASSERT_EQ(vex_q5493HW_Init(kOtherSlot), 1);
  EXPECT_EQ(LastError(), 0u);
  // Init takes gain and offset in pairs, range by range, so the two address tables alternate here.
  EXPECT_EQ(card->EepromReads(),
            (std::vector<int>{0x00, 0x28, 0x20, 0x18, 0x10, 0x38, 0x30, 0x04, 0x08, 0x24}));
  for (int r = 0; r < 5; ++r) {
    uint16_t gain = 0, offset = 0;
    ASSERT_EQ(vex_q5493HW_ReadGainOffset_Info(kOtherSlot, r, &gain, &offset), 1);
    EXPECT_EQ(gain, 1u << r) << r;
    // The offset comes back as an unsigned word; the cast restores its sign, so 0xFFFE reads as
    // -2.
    EXPECT_EQ(int16_t(offset), -(r + 1)) << r;
  }
  EXPECT_EQ(card->WritesTo(2), std::vector<uint8_t>{0});
  EXPECT_EQ(card->WritesTo(3), std::vector<uint8_t>{0});
  // Init read the jumper: channel 15 is accepted.
  uint16_t jumper = 0;
  EXPECT_EQ(vex_q5493HW_GetSingleEndJumper(kOtherSlot, &jumper), 1);
  EXPECT_EQ(jumper, 1);
}

// The select byte holds the channel's low three bits, the range code in bits 3 and 4, and bit 7
// for channels 8 to 15. Channel 9 on range 1 gives 0x80 | 0x08 | 0x01 = 0x89. Range 4 uses the
// same code as range 2, so channel 5 on range 4 gives 0x15.
struct SelectCase {
  bool singleEnded;
  int channel, range;
  uint8_t select;
};

TEST_F(AnalogInput, SelectByteOfChannelAndRange) {
  const SelectCase cases[] = {
      {false, 0, 0, 0x00}, {false, 3, 1, 0x0B}, {false, 6, 2, 0x16}, {false, 5, 4, 0x15},
      {false, 0, 3, 0x18}, {true, 7, 0, 0x07},  {true, 8, 0, 0x80},  {true, 9, 1, 0x89},
      {true, 15, 2, 0x97}, {true, 12, 4, 0x94}, {true, 13, 3, 0x9D},
  };
  for (const SelectCase &c : cases) {
    card_->SetJumper(c.singleEnded);
    uint16_t j = 0;
    // The jumper is read through the driver before the reading, because it decides whether
    // channels 8 to 15 are accepted.
    ASSERT_EQ(vex_q5493HW_GetSingleEndJumper(kSlot, &j), 1);
    // Parking forces a select write for each case, even if its channel and range were the last
    // ones used. The log is cleared afterwards to leave just the writes of the reading under test.
    Park(kSlot);
    card_->ClearLog();
    short v = 0;
    ASSERT_EQ(vex_q5493HW_ReadAIHex(kSlot, c.channel, c.range, &v), 1)
        << c.channel << "/" << c.range;
    EXPECT_EQ(card_->WritesTo(1), std::vector<uint8_t>{c.select}) << c.channel << "/" << c.range;
    // Select, mode byte 0, then the conversion start.
    EXPECT_EQ(card_->WritesTo(0), (std::vector<uint8_t>{0x00, 0x80, 0x00}));
  }
  // The driver's state outlives this test, so the jumper is put back and read through the driver
  // once more.
  card_->SetJumper(false);
  uint16_t j = 1;
  vex_q5493HW_GetSingleEndJumper(kSlot, &j);
}

TEST_F(AnalogInput, UpperBankNeedsTheSingleEndedJumper) {
  card_->SetJumper(false);
  uint16_t j = 1;
  ASSERT_EQ(vex_q5493HW_GetSingleEndJumper(kSlot, &j), 1);
  EXPECT_EQ(j, 0);
  card_->ClearLog();
  short v = 0;
  // Without the jumper the channels end at 7. Channel 8 is refused before the select register or
  // the conversion start is written.
  EXPECT_EQ(vex_q5493HW_ReadAIHex(kSlot, 8, 0, &v), 0);
  EXPECT_EQ(LastError(), 0x15004u);
  EXPECT_EQ(card_->WriteCount(), 0u);

  card_->SetJumper(true);
  ASSERT_EQ(vex_q5493HW_GetSingleEndJumper(kSlot, &j), 1);
  EXPECT_EQ(j, 1);
  card_->SetResult(8, 0, 4000);
  card_->ClearLog();
  EXPECT_EQ(vex_q5493HW_ReadAIHex(kSlot, 8, 0, &v), 1);
  EXPECT_EQ(v, 4000);
  EXPECT_EQ(card_->WritesTo(1), std::vector<uint8_t>{0x80});
  // The jumper raises the limit to 15, not beyond it, so 16 fails with the same error as 8 did
  // without it.
  EXPECT_EQ(vex_q5493HW_ReadAIHex(kSlot, 16, 0, &v), 0);
  EXPECT_EQ(LastError(), 0x15004u);
  card_->SetJumper(false);
  vex_q5493HW_GetSingleEndJumper(kSlot, &j);
}

// range is the driver's number and selectCode the one the emulator files its results under. They
// differ for range 4, whose result must be set under code 2.
struct ScaleCase {
  int range, selectCode;
  int16_t raw;  // unit gain and no offset: the calibrated count is raw rounded down to 4
  float value;
};

// Full scale is 10, 5, 2.5, 1.25 and 20 for ranges 0 to 4, and the value is count * full scale /
// 32768. Range 3 with 8192 gives 0.25 * 1.25 = 0.3125. Ranges 2 and 4 share a select code, so the
// driver's scale alone separates them.
TEST_F(AnalogInput, RangesScaleTheCalibratedCount) {
  const ScaleCase cases[] = {
      {0, 0, 16384, 5.0f},
      {0, 0, -32768, -10.0f},
      {1, 1, -16384, -2.5f},
      {2, 2, 32764, 32764 * 2.5f / 32768},
      {3, 3, 8192, 0.3125f},
      {4, 2, 16384, 10.0f},
      {4, 2, 32764, 32764 * 20.0f / 32768},
      {0, 0, 7, 4 * 10.0f / 32768},
  };
  for (const ScaleCase &c : cases) {
    card_->SetResult(2, c.selectCode, c.raw);
    Park(kSlot);
    float value = -99.0f;
    ASSERT_EQ(vex_q5493HW_ReadAI(kSlot, 2, c.range, &value), 1) << c.range;
    EXPECT_FLOAT_EQ(value, c.value) << "range " << c.range << " raw " << c.raw;
  }
}

// A gain of 0x8000 is one. The raw count loses its low two bits, is multiplied by the gain,
// shifted right by 15, and then the offset is added.
struct CalibrationCase {
  int16_t raw;
  uint16_t gain;
  int16_t offset;
  short expected;
};

// 1003 becomes 1000, times 0.75 is 750, plus 5 is 755. Dropping the bits rounds down for negative
// counts too, so -1001 becomes -1004. Limiting comes after the offset: 32764 + 3 reaches 32767
// exactly, while 32764 + 100 is held there.
TEST_F(AnalogInput, CalibrationShiftsArithmeticallyAndClampsBothEnds) {
  const CalibrationCase cases[] = {
      {1000, 0x8000, 0, 1000},
      {-1001, 0x8000, 0, -1004},
      {-3, 0x8000, 0, -4},
      {1003, 0x6000, 5, 755},
      {-4000, 0x6000, -7, -3007},
      {32767, 0x8000, 100, 32767},
      {-32768, 0x8000, -100, -32768},
      {20000, 0xFFFF, 0, 32767},
      {-20000, 0xFFFF, 0, -32768},
      {0, 0x8000, -5, -5},
      {32764, 0x8000, 3, 32767},
      {-32768, 0x8000, 0, -32768},
  };
  for (const CalibrationCase &c : cases) {
    // The gain of range r is word r and its offset word r + 5, so range 1 uses words 1 and 6. Init
    // must follow, since readings use the driver's copy and not the card's words.
    card_->SetCalibrationWord(1, c.gain);              // range 1 gain
    card_->SetCalibrationWord(6, uint16_t(c.offset));  // range 1 offset
    ASSERT_EQ(vex_q5493HW_Init(kSlot), 1);
    card_->SetResult(4, 1, c.raw);
    Park(kSlot);
    short v = 0;
    ASSERT_EQ(vex_q5493HW_ReadAIHex(kSlot, 4, 1, &v), 1);
    EXPECT_EQ(v, c.expected) << "raw " << c.raw << " gain " << c.gain << " offset " << c.offset;
  }
}

// id is what the card's identification port reports; 3 is the value this driver accepts.
struct CheckCase {
  const char *what;
  int slot, channel, range;
  uint8_t id;
  uint32_t error;
};

// The checks run in the order slot, card, channel, range, and the first failure decides the error.
// Slot 8 with channel 99 and range 9 is a slot error, and channel 9 with range 5 is a channel
// error.
TEST_F(AnalogInput, FailedChecksRecordTheFirstErrorAndWriteNothing) {
  // A working card in slot 8 makes sure the refusal comes from the slot limit and not from an
  // empty slot, and its log would show a stray access.
  auto slot8 = std::make_shared<Q5493Emulator>();
  tarnsim::InstallSlot(8, slot8);
  const CheckCase cases[] = {
      {"slot below 0", -1, 0, 0, 3, 0x15003},
      {"slot 8", 8, 0, 0, 3, 0x15003},
      {"slot 8 with bad channel", 8, 99, 9, 3, 0x15003},
      {"wrong card", kSlot, 0, 0, 4, 0x15002},
      {"wrong card before channel", kSlot, 99, 99, 0x20, 0x15002},
      {"channel 8, jumper 0", kSlot, 8, 0, 3, 0x15004},
      {"channel -1", kSlot, -1, 0, 3, 0x15004},
      {"channel before range", kSlot, 9, 5, 3, 0x15004},
      {"range 5", kSlot, 0, 5, 3, 0x15005},
      {"range -1", kSlot, 0, -1, 3, 0x15005},
  };
  for (const CheckCase &c : cases) {
    card_->SetId(c.id);
    card_->ClearLog();
    slot8->ClearLog();
    float value = 123.0f;
    short hex = 123;
    EXPECT_EQ(vex_q5493HW_ReadAI(c.slot, c.channel, c.range, &value), 0) << c.what;
    EXPECT_EQ(LastError(), c.error) << c.what;
    EXPECT_EQ(vex_q5493HW_ReadAIHex(c.slot, c.channel, c.range, &hex), 0) << c.what;
    EXPECT_EQ(LastError(), c.error) << c.what;
    // A failed reading leaves the caller's variable as it was, so callers must look at the return
    // value before using it.
    EXPECT_EQ(value, 123.0f);
    EXPECT_EQ(hex, 123);
    // Nothing but the identification port is read, nothing is written.
    EXPECT_EQ(card_->WriteCount(), 0u) << c.what;
    for (const PortAccess &a : card_->Log()) EXPECT_EQ(a.offset, 0u) << c.what;
    EXPECT_TRUE(slot8->Log().empty()) << c.what;
  }
  card_->SetId(3);
  uint16_t w = 0;
  EXPECT_EQ(vex_q5493HW_GetFirmwareVersion(8, &w), 0);
  EXPECT_EQ(LastError(), 0x15003u);
  EXPECT_EQ(vex_q5493HW_SetLED(-1, 0xFFFF), 0);
  EXPECT_EQ(vex_q5493HW_ReadGainOffset_Info(kSlot, 5, &w, &w), 0);
  EXPECT_EQ(LastError(), 0x15005u);
  EXPECT_TRUE(slot8->Log().empty());
}

// An empty slot gives the same error as a wrong card, because both fail the identification check.
TEST_F(AnalogInput, EmptySlotIsNoCard) {
  float v = 0;
  EXPECT_EQ(vex_q5493HW_Init(5), 0);
  EXPECT_EQ(LastError(), 0x15002u);
  EXPECT_EQ(vex_q5493HW_ReadAI(5, 0, 0, &v), 0);
  EXPECT_EQ(LastError(), 0x15002u);
}

// The null check comes before the identification port is read, so the log stays empty even though
// the slot and card are valid.
TEST_F(AnalogInput, NullPointersFailWithoutTouchingTheCard) {
  uint16_t w = 0;
  EXPECT_EQ(vex_q5493HW_ReadAI(kSlot, 0, 0, nullptr), 0);
  EXPECT_EQ(LastError(), 0x15001u);
  EXPECT_EQ(vex_q5493HW_ReadAIHex(kSlot, 0, 0, nullptr), 0);
  EXPECT_EQ(LastError(), 0x15001u);
  EXPECT_EQ(vex_q5493HW_GetFirmwareVersion(kSlot, nullptr), 0);
  EXPECT_EQ(LastError(), 0x15001u);
  EXPECT_EQ(vex_q5493HW_GetSingleEndJumper(kSlot, nullptr), 0);
  EXPECT_EQ(LastError(), 0x15001u);
  EXPECT_EQ(vex_q5493HW_ReadGainOffset_Info(kSlot, 0, nullptr, &w), 0);
  EXPECT_EQ(LastError(), 0x15001u);
  EXPECT_EQ(vex_q5493HW_ReadGainOffset_Info(kSlot, 0, &w, nullptr), 0);
  EXPECT_EQ(LastError(), 0x15001u);
  // This function returns nothing, so the recorded error is the one sign of failure.
  vex_q5493HW_GetLibDate(nullptr);
  EXPECT_EQ(LastError(), 0x15001u);
  EXPECT_TRUE(card_->Log().empty());
}

TEST_F(AnalogInput, RepeatedChannelAndRangeSelectOnce) {
  card_->SetResult(3, 1, 1200);
  // Parking in SetUp has already run a conversion, so the test counts from here and not from zero.
  const int before = card_->Conversions();
  short a = 0, b = 0;
  ASSERT_EQ(vex_q5493HW_ReadAIHex(kSlot, 3, 1, &a), 1);
  // A new result under the same selection shows that skipping the select write does not skip the
  // conversion: the second reading must return 1600, not the earlier 1200.
  card_->SetResult(3, 1, 1600);
  ASSERT_EQ(vex_q5493HW_ReadAIHex(kSlot, 3, 1, &b), 1);
  EXPECT_EQ(a, 1200);
  EXPECT_EQ(b, 1600);
  EXPECT_EQ(card_->WritesTo(1).size(), 1u);
  EXPECT_EQ(card_->Conversions() - before, 2);
  // Init reloads the calibration but keeps the selection.
  ASSERT_EQ(vex_q5493HW_Init(kSlot), 1);
  ASSERT_EQ(vex_q5493HW_ReadAIHex(kSlot, 3, 1, &b), 1);
  EXPECT_EQ(b, 1600);
  EXPECT_EQ(card_->WritesTo(1).size(), 1u);
  // Same channel, another range: selected again.
  ASSERT_EQ(vex_q5493HW_ReadAIHex(kSlot, 3, 2, &b), 1);
  EXPECT_EQ(card_->WritesTo(1).size(), 2u);
}

// Calibration and selection are kept per slot. With half gain and an offset of 10 the second card
// turns 8000 into 4010, while the first still gives 8000. Alternating the readings would expose
// state shared between the two.
TEST_F(AnalogInput, TwoCardsReadAlternatelyGiveTheirOwnValues) {
  auto other = std::make_shared<Q5493Emulator>();
  other->SetCalibrationWord(0, 0x4000);  // half gain on range 0
  other->SetCalibrationWord(5, 10);
  tarnsim::InstallSlot(kOtherSlot, other);
  ASSERT_EQ(vex_q5493HW_Init(kOtherSlot), 1);
  card_->SetResult(0, 0, 8000);
  other->SetResult(0, 0, 8000);
  const int before = card_->Conversions(), otherBefore = other->Conversions();
  for (int round = 0; round < 3; ++round) {
    short a = 0, b = 0;
    ASSERT_EQ(vex_q5493HW_ReadAIHex(kSlot, 0, 0, &a), 1);
    ASSERT_EQ(vex_q5493HW_ReadAIHex(kOtherSlot, 0, 0, &b), 1);
    EXPECT_EQ(a, 8000);
    EXPECT_EQ(b, 4010);
  }
  EXPECT_EQ(card_->Conversions() - before, 3);
  EXPECT_EQ(other->Conversions() - otherBefore, 3);
}

// delay is the number of polls that find the card busy, and an empty delay means it is never
// ready. polls is therefore delay + 1, up to the limit of 1000.
struct ReadyCase {
  std::optional<int> delay;
  bool ok;
  size_t polls;
};

// A delay of 999 succeeds on the last allowed poll, and 1000 is the first to time out.
TEST_F(AnalogInput, ReadyBitPollsAndTimeOut) {
  const ReadyCase cases[] = {
      {0, true, 1},      {5, true, 6},        {998, true, 999},
      {999, true, 1000}, {1000, false, 1000}, {std::nullopt, false, 1000},
  };
  card_->SetResult(1, 0, 2000);
  for (const ReadyCase &c : cases) {
    card_->SetReadyDelay(c.delay);
    card_->ClearLog();
    float value = -1.0f;
    EXPECT_EQ(vex_q5493HW_ReadAI(kSlot, 1, 0, &value), c.ok ? 1 : 0) << c.delay.value_or(-1);
    EXPECT_EQ(card_->ReadsOf(3), c.polls) << c.delay.value_or(-1);
    if (c.ok) {
      EXPECT_EQ(LastError(), 0u);
      EXPECT_FLOAT_EQ(value, 2000 * 10.0f / 32768);
    } else {
      EXPECT_EQ(LastError(), uint32_t(VEX_Q5493HW_ERR_NOT_READY));
      EXPECT_EQ(value, -1.0f);  // no stale value
      // Offset 1 is the select register when written and the result when read. No read there means
      // that a timed-out conversion's data is never fetched.
      EXPECT_EQ(card_->ReadsOf(1), 0u);
    }
  }
}

TEST_F(AnalogInput, ReadingBeforeCalibrationFails) {
  auto card = std::make_shared<Q5493Emulator>();
  card->SetResult(0, 0, 5000);
  // A valid card is installed, so the missing Init is the one reason to fail. ResetBackplane does
  // not clear the driver's tables, so a test that initialised this slot would make the outcome
  // depend on test order.
  tarnsim::InstallSlot(kNeverInitialised, card);
  float value = -1.0f;
  short hex = -1;
  EXPECT_EQ(vex_q5493HW_ReadAI(kNeverInitialised, 0, 0, &value), 0);
  EXPECT_EQ(LastError(), uint32_t(VEX_Q5493HW_ERR_NOT_CALIBRATED));
  EXPECT_EQ(vex_q5493HW_ReadAIHex(kNeverInitialised, 0, 0, &hex), 0);
  EXPECT_EQ(LastError(), uint32_t(VEX_Q5493HW_ERR_NOT_CALIBRATED));
  EXPECT_EQ(value, -1.0f);
  EXPECT_EQ(hex, -1);
  EXPECT_EQ(card->WriteCount(), 0u);
  // The other calls need no calibration.
  uint16_t version = 0;
  EXPECT_EQ(vex_q5493HW_GetFirmwareVersion(kNeverInitialised, &version), 1);
}

TEST_F(AnalogInput, FirmwareLedsAndLibraryIdentity) {
  for (uint8_t fw : {0, 1, 21, 31}) {
    card_->SetFirmware(fw);
    // Starting from 0xFFFF makes a version of 0 distinguishable from a variable that was never
    // written.
    uint16_t version = 0xFFFF;
    ASSERT_EQ(vex_q5493HW_GetFirmwareVersion(kSlot, &version), 1);
    EXPECT_EQ(version, fw);
  }
  // The low byte goes to register 2 and the high byte to register 3, so 0x12A5 is split into 0xA5
  // and 0x12.
  ASSERT_EQ(vex_q5493HW_SetLED(kSlot, 0x12A5), 1);
  EXPECT_EQ(card_->Leds(), 0x12A5);
  EXPECT_EQ(card_->WritesTo(2), std::vector<uint8_t>{0xA5});
  EXPECT_EQ(card_->WritesTo(3), std::vector<uint8_t>{0x12});
  EXPECT_EQ(LastError(), 0u);
  EXPECT_EQ(vex_q5493HW_GetLibVersion(), 0x1060);
  char date[16];
  std::memset(date, 'x', sizeof date);
  vex_q5493HW_GetLibDate(date);
  EXPECT_STREQ(date, "Sep 10 2009");
  // The text and its terminator fill bytes 0 to 11, so byte 12 must keep its x.
  EXPECT_EQ(date[12], 'x');
}

}  // namespace
