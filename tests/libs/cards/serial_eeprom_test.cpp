// The serial-EEPROM word reader against the EEPROM model of both analog cards.
#include "serial_eeprom.h"

#include <gtest/gtest.h>
#include <tarnsdk/tarnsdk_sim.h>

#include "q5462_emulator.h"
#include "q5493_emulator.h"

namespace {

using tarnsim::SlotBasePort;

constexpr int kSlot = 2;

// A word per address that differs from every other address in its high and low byte.
uint16_t WordAt(int a) { return uint16_t(((a * 37 + 11) & 0xFF) << 8 | ((a ^ 0xA5) & 0xFF)); }

// One analog card as the parameterised tests see it. make returns an emulator preloaded from the
// given words, and dataOutOffset is the register, counted from the slot's base port, where that
// card presents the EEPROM's data-out line.
struct Card {
  const char *name;
  std::function<std::shared_ptr<tarnsim::LoggingEmulator>(std::vector<uint16_t>)> make;
  uint32_t dataOutOffset;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the card's name when a
// case fails, in place of the raw bytes of the struct.
void PrintTo(const Card &c, std::ostream *os) { *os << c.name; }

// words is indexed from 0 to 63 without a size check, so callers must pass at least 64 entries.
std::shared_ptr<tarnsim::LoggingEmulator> MakeInputCard(const std::vector<uint16_t> &words) {
  auto e = std::make_shared<tarnsim::Q5493Emulator>();
  for (int a = 0; a < 64; ++a) e->SetEepromWord(a, words[a]);
  return e;
}
std::shared_ptr<tarnsim::LoggingEmulator> MakeOutputCard(const std::vector<uint16_t> &words) {
  auto e = std::make_shared<tarnsim::Q5462Emulator>();
  for (int a = 0; a < 64; ++a) e->SetEepromWord(a, words[a]);
  return e;
}

class SerialEeprom : public ::testing::TestWithParam<Card> {
 protected:
  void SetUp() override { tarnsim::ResetBackplane(); }
  void TearDown() override { tarnsim::ResetBackplane(); }
  cards::EepromBus Bus() const {
    return {SlotBasePort(kSlot), SlotBasePort(kSlot) + GetParam().dataOutOffset, 0x40};
  }
};

TEST_P(SerialEeprom, ReadsEveryAddress) {
  std::vector<uint16_t> words(64);
  for (int a = 0; a < 64; ++a) words[a] = WordAt(a);
  auto card = GetParam().make(words);
  tarnsim::InstallSlot(kSlot, card);

  // The same shadow byte goes through all 64 reads, so each instruction starts from the control
  // state the one before it left behind.
  uint8_t shadow = 0;
  for (int a = 0; a < 64; ++a) {
    uint16_t w = 0;
    ASSERT_EQ(cards::ReadEepromWord(Bus(), shadow, a, &w), 0) << a;
    EXPECT_EQ(w, words[a]) << "address " << a;
  }
  // The instruction ends with the clock and chip select low.
  EXPECT_EQ(shadow & (cards::kEepromChipSelect | cards::kEepromClock), 0);
}

TEST_P(SerialEeprom, OneReadIsOneInstructionOnTheControlLines) {
  std::vector<uint16_t> words(64, 0);
  words[0x2A] = 0x8001;  // first and last data bit set
  auto card = GetParam().make(words);
  tarnsim::InstallSlot(kSlot, card);

  uint8_t shadow = 0;
  uint16_t w = 0;
  ASSERT_EQ(cards::ReadEepromWord(Bus(), shadow, 0x2A, &w), 0);
  EXPECT_EQ(w, 0x8001);
  // Start bit (4 writes), 8 instruction bits (3 each), dummy bit (4), 16 data bits (2 each),
  // the end (2); the data-out line is sampled once per data bit.
  EXPECT_EQ(card->WritesTo(0).size(), 4u + 24u + 4u + 32u + 2u);
  EXPECT_EQ(card->ReadsOf(GetParam().dataOutOffset), 16u);
  const std::vector<uint8_t> control = card->WritesTo(0);
  // Data in (0x08) is set first, chip select (0x02) joins it, then the clock (0x04) rises and
  // falls. Data in is high at that rising edge, which makes it the start bit.
  EXPECT_EQ(std::vector<uint8_t>(control.begin(), control.begin() + 4),
            (std::vector<uint8_t>{0x08, 0x0A, 0x0E, 0x0A}));
  EXPECT_EQ(control.back(), 0x09);  // clock and chip select dropped; data in and bit 0 remain
}

TEST_P(SerialEeprom, AddressOutsideTheChipTouchesNothing) {
  auto card = GetParam().make(std::vector<uint16_t>(64, 0x1234));
  tarnsim::InstallSlot(kSlot, card);
  // Keeping just the low six bits would turn 64 into 0, 127 into 63 and 1000 into 40, all real
  // addresses holding 0x1234. An untouched 0x7777 shows that the address is refused, not wrapped.
  for (int address : {64, 65, 127, 128, -1, 1000}) {
    uint8_t shadow = 0x5A;
    uint16_t w = 0x7777;
    EXPECT_EQ(cards::ReadEepromWord(Bus(), shadow, address, &w), -1) << address;
    EXPECT_EQ(w, 0x7777);
    EXPECT_EQ(shadow, 0x5A);
  }
  uint8_t shadow = 0;
  // Address 3 is valid, so the null pointer alone causes this refusal. The empty log below covers
  // this call and the loop above.
  EXPECT_EQ(cards::ReadEepromWord(Bus(), shadow, 3, nullptr), -1);
  EXPECT_TRUE(card->Log().empty());
}

INSTANTIATE_TEST_SUITE_P(Cards, SerialEeprom,
                         ::testing::Values(Card{"InputCard", MakeInputCard, 3},
                                           Card{"OutputCard", MakeOutputCard, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SerialEepromModel, IgnoresInstructionsOtherThanRead) {
  tarnsim::SerialEepromModel m;
  // A served read of word 5 would pull the line low with these zero bits, so the high line at the
  // end tells the two outcomes apart.
  m.SetWord(5, 0x0000);
  // Sends one bit: data in settles while the clock is low and is held through the rising edge,
  // with chip select high throughout.
  auto clock = [&](bool di) {
    m.SetLines(true, false, di);
    m.SetLines(true, true, di);
  };
  m.SetLines(false, false, false);
  clock(true);                            // start
  for (bool b : {false, true}) clock(b);  // opcode 0 1: WRITE, not served
  // Six address bits, highest first: 5 goes out as 0, 0, 0, 1, 0, 1.
  for (int i = 5; i >= 0; --i) clock((5 >> i) & 1);
  clock(false);
  EXPECT_TRUE(m.ReadHistory().empty());
  EXPECT_TRUE(m.DataOut());  // nothing drives the line
}

// The logical calibration words and the addresses they are stored at.
TEST(SerialEepromLayout, LogicalWordsAtReversedAddresses) {
  // The address is the word number with its six bits reversed: 9 is 001001, which becomes 100100,
  // or 0x24.
  const std::pair<int, int> table[] = {
      {0, 0x00},  {1, 0x20},  {2, 0x10},  {3, 0x30},  {4, 0x08},  {5, 0x28},  {6, 0x18},
      {7, 0x38},  {8, 0x04},  {9, 0x24},  {48, 0x03}, {51, 0x33}, {52, 0x0B}, {55, 0x3B},
      {56, 0x07}, {57, 0x27}, {58, 0x17}, {60, 0x0F}, {61, 0x2F}, {62, 0x1F}, {63, 0x3F}};
  for (auto [logical, address] : table)
    EXPECT_EQ(cards::EepromAddressOfWord(logical), address) << logical;
  const std::pair<uint16_t, uint16_t> words[] = {
      {0x0001, 0x8000}, {0x8000, 0x0001}, {0x1234, 0x2C48}, {0xFFFE, 0x7FFF}, {0x00FF, 0xFF00}};
  for (auto [w, reversed] : words) EXPECT_EQ(cards::Reverse16(w), reversed) << std::hex << w;
}

TEST(SerialEepromLayout, CalibrationWordIsReadReversedFromItsAddress) {
  tarnsim::ResetBackplane();
  auto card = std::make_shared<tarnsim::Q5493Emulator>();
  card->SetEepromWord(0x24, 0x2C48);  // logical word 9
  tarnsim::InstallSlot(kSlot, card);
  uint8_t shadow = 0;
  uint16_t w = 0;
  const cards::EepromBus bus{SlotBasePort(kSlot), SlotBasePort(kSlot) + 3, 0x40};
  ASSERT_EQ(cards::ReadCalibrationWord(bus, shadow, 9, &w), 0);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(card->EepromReads(), std::vector<int>{0x24});
  EXPECT_EQ(cards::ReadCalibrationWord(bus, shadow, 64, &w), -1);
  tarnsim::ResetBackplane();
}

}  // namespace
