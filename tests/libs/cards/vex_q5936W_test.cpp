// The Kolbus master card driver against the card emulator, through the SDK's port calls.
#include "vex_q5936W.h"

#include <gtest/gtest.h>
#include <tarnsdk/tarnsdk_sim.h>

#include <barrier>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "q5936_emulator.h"

namespace {

using tarnsim::PortAccess;
using tarnsim::Q5936Emulator;

// Exercises digital, analog and identification calls of a card driver on emulated cards in a
// simulated backplane, checking results, output words and the exact order of register writes. Most
// tests share a fixture with a fresh emulator in one slot: a test scripts inputs or status on it,
// calls the driver by slot, port and group, then inspects the emulator's log. Because the driver's
// output shadows outlast each emulator, they are zeroed before a test starts. The conversion and
// identity tests need no card, and the final race between two threads prepares its own backplane.
constexpr int kSlot = 2;

class FieldbusMaster : public ::testing::Test {
 protected:
  // The order matters: the card must be in its slot before the group writes, so that emulator and
  // shadows both start from 0. Clearing the log comes last, otherwise the 16 setup writes, two
  // ports of eight groups, would show up in the first comparison of a test.
  void SetUp() override {
    tarnsim::ResetBackplane();
    card_ = std::make_shared<Q5936Emulator>();
    tarnsim::InstallSlot(kSlot, card_);
    // The output shadows live for the process: start every group of the slot at 0.
    for (int port = 0; port < 2; ++port)
      for (int group = 0; group < 8; ++group) vex_q5936W_WriteDOGroup(kSlot, port, group, 0);
    card_->ClearLog();
  }
  void TearDown() override { tarnsim::ResetBackplane(); }

  // Drops the reads but keeps the order of the writes, so a comparison fails on a wrong address, a
  // wrong byte, swapped bytes or an extra write, whatever the call read on the way.
  std::vector<PortAccess> Writes() const {
    std::vector<PortAccess> w;
    for (const PortAccess &a : card_->Log())
      if (a.write) w.push_back(a);
    return w;
  }

  // Shared with the simulated backplane, so a test can still script inputs and read the log while
  // the driver reaches the same card through its slot.
  std::shared_ptr<Q5936Emulator> card_;
};

TEST_F(FieldbusMaster, InitFindsTheCardByItsIdentification) {
  EXPECT_EQ(vex_q5936W_Init(kSlot), 0);
  // The card stays installed and only its identification changes, so this refusal comes from the
  // value read and not from an empty slot.
  card_->SetId(0x21);
  EXPECT_EQ(vex_q5936W_Init(kSlot), -1);
  EXPECT_EQ(vex_q5936W_Init(5), -1);  // empty slot
  // This emulator has the same default identification that passed in slot 2. The -1 together with
  // the empty log shows that slot 8 is refused by its number, before any port access.
  auto slot8 = std::make_shared<Q5936Emulator>();
  tarnsim::InstallSlot(8, slot8);
  EXPECT_EQ(vex_q5936W_Init(8), -1);
  EXPECT_EQ(vex_q5936W_Init(-1), -1);
  EXPECT_TRUE(slot8->Log().empty());
}

// A group's low byte sits at 0x20 + 0x10 * port + 2 * group and its high byte one above. Port 1,
// group 3 gives 0x20 + 0x10 + 6 = 0x36.
TEST_F(FieldbusMaster, GroupWriteAddressMap) {
  const struct {
    int port, group;
    uint32_t offset;
  } cases[] = {{0, 0, 0x20}, {0, 1, 0x22}, {0, 7, 0x2E}, {1, 0, 0x30}, {1, 3, 0x36}, {1, 7, 0x3E}};
  for (const auto &c : cases) {
    card_->ClearLog();
    vex_q5936W_WriteDOGroup(kSlot, c.port, c.group, 0xA55A);
    // The low byte must go out first: 0xA55A is written as 0x5A to the even offset, then 0xA5 to
    // the odd one.
    EXPECT_EQ(Writes(),
              (std::vector<PortAccess>{{true, c.offset, 0x5A}, {true, c.offset + 1, 0xA5}}))
        << c.port << "/" << c.group;
    EXPECT_EQ(card_->OutputWord(c.port, c.group), 0xA55A);
  }
}

// Uses group 2 on both ports, so a shadow indexed by group alone would mix the two words. On port
// 0 the word goes from 0x00F0 to 0x80F0 with bit 15 set, to 0x80E0 with bit 4 cleared, and to
// 0x80C0 when the value 2 clears bit 5.
TEST_F(FieldbusMaster, BitWritesChangeTheShadowOfTheirOwnPortAndGroup) {
  vex_q5936W_WriteDOGroup(kSlot, 0, 2, 0x00F0);
  vex_q5936W_WriteDOBit(kSlot, 1, 2, 0, 1);
  EXPECT_EQ(card_->OutputWord(1, 2), 0x0001);
  vex_q5936W_WriteDOBit(kSlot, 0, 2, 15, 1);
  EXPECT_EQ(card_->OutputWord(0, 2), 0x80F0);
  vex_q5936W_WriteDOBit(kSlot, 0, 2, 4, 0);
  EXPECT_EQ(card_->OutputWord(0, 2), 0x80E0);
  vex_q5936W_WriteDOBit(kSlot, 0, 2, 5, 2);  // only 1 sets
  EXPECT_EQ(card_->OutputWord(0, 2), 0x80C0);
  EXPECT_EQ(card_->OutputWord(1, 2), 0x0001);
  card_->ClearLog();
  vex_q5936W_WriteDOBit(kSlot, 0, 2, 0, 1);
  // A bit write sends both bytes of the group, not just the one that changed: 0x80C0 with bit 0
  // set is 0x80C1, so 0xC1 and then 0x80 go out.
  EXPECT_EQ(Writes(), (std::vector<PortAccess>{{true, 0x24, 0xC1}, {true, 0x25, 0x80}}));
}

TEST_F(FieldbusMaster, InDioWritesPutTheLowByteOnBothAddresses) {
  vex_q5936W_WriteDOGroupInDIO(kSlot, 1, 4, 0x1234);
  EXPECT_EQ(Writes(), (std::vector<PortAccess>{{true, 0x38, 0x34}, {true, 0x39, 0x34}}));
  card_->ClearLog();
  // The bit number is limited to 7, so bit 12 sets 0x80 in the low byte: 0x34 becomes 0xB4.
  // Clearing bit 2 afterwards gives 0xB0.
  vex_q5936W_WriteDOBitInDIO(kSlot, 1, 4, 12, 1);  // bits above 7 are bit 7
  EXPECT_EQ(Writes(), (std::vector<PortAccess>{{true, 0x38, 0xB4}, {true, 0x39, 0xB4}}));
  card_->ClearLog();
  vex_q5936W_WriteDOBitInDIO(kSlot, 1, 4, 2, 0);
  EXPECT_EQ(Writes(), (std::vector<PortAccess>{{true, 0x38, 0xB0}, {true, 0x39, 0xB0}}));
  // The word-wide bit write sees the shadow's high byte from the group write.
  card_->ClearLog();
  // The group write stored all of 0x1234 in the shadow although only 0x34 reached the card, and
  // the two bit writes changed only the low byte. The shadow is therefore 0x12B0 here, and bit 0
  // makes it 0x12B1.
  vex_q5936W_WriteDOBit(kSlot, 1, 4, 0, 1);
  EXPECT_EQ(Writes(), (std::vector<PortAccess>{{true, 0x38, 0xB1}, {true, 0x39, 0x12}}));
}

// Every port and group gets its own input word, so a wrong group or port shows in the value. Port
// 0, group 9 must return the word of group 1, 0x1000 + 0x0101 = 0x1101, and its InDIO form only
// the low byte 0x01.
TEST_F(FieldbusMaster, ReadsTakeTheGroupModulo8) {
  for (int port = 0; port < 2; ++port)
    for (int g = 0; g < 8; ++g)
      card_->SetInputWord(port, g, uint16_t(0x1000 * (port + 1) + 0x0101 * g));
  const struct {
    int port, group, actual;
  } cases[] = {{0, 9, 1}, {0, 8, 0}, {0, 15, 7}, {0, 16, 0}, {1, 9, 1}, {1, 31, 7}, {1, 0, 0}};
  for (const auto &c : cases) {
    const uint16_t want = uint16_t(0x1000 * (c.port + 1) + 0x0101 * c.actual);
    EXPECT_EQ(vex_q5936W_ReadDIGroup(kSlot, c.port, c.group), want) << c.port << "/" << c.group;
    EXPECT_EQ(vex_q5936W_ReadDIGroupInDIO(kSlot, c.port, c.group), want & 0xFF)
        << c.port << "/" << c.group;
  }
  // Each status bit stands for one group: 0x82 has bits 1 and 7 set, so on port 1 groups 1 and 7
  // read 1, as do 9 and 15 after the modulo, while group 0 reads 0.
  card_->SetStatus(1, 0x82);
  card_->SetStatus(0, 0x01);
  const struct {
    int port, group, status;
  } status[] = {{1, 1, 1}, {1, 9, 1}, {1, 7, 1}, {1, 15, 1},
                {1, 0, 0}, {0, 0, 1}, {0, 8, 1}, {0, 1, 0}};
  for (const auto &c : status)
    EXPECT_EQ(vex_q5936W_ReadInputGroupStatus(kSlot, c.port, c.group), c.status)
        << c.port << "/" << c.group;
  // Five of the eight status cases are on port 1. The count shows one read of offset 4 for each of
  // them and none for the port 0 cases.
  EXPECT_EQ(card_->ReadsOf(4), 5u);
}

TEST_F(FieldbusMaster, BitReads) {
  // 0x8421 has bits 0, 5, 10 and 15 set. The InDIO read sees only the low byte 0x21 and takes bits
  // 10 and 15 as bit 7, which is clear, hence 0 where the word read gives 1.
  card_->SetInputWord(0, 3, 0x8421);
  const struct {
    int bit, word, inDio;
  } cases[] = {{0, 1, 1}, {1, 0, 0}, {5, 1, 1}, {7, 0, 0}, {10, 1, 0}, {12, 0, 0}, {15, 1, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(vex_q5936W_ReadDIBit(kSlot, 0, 3, c.bit), c.word) << c.bit;
    EXPECT_EQ(vex_q5936W_ReadDIBitInDIO(kSlot, 0, 3, c.bit), c.inDio) << c.bit;
  }
  // InDIO: bits above 7 read bit 7.
  card_->SetInputWord(0, 3, 0x0080);
  EXPECT_EQ(vex_q5936W_ReadDIBitInDIO(kSlot, 0, 3, 12), 1);
  EXPECT_EQ(vex_q5936W_ReadDIBit(kSlot, 0, 3, 12), 0);
}

TEST_F(FieldbusMaster, ArgumentsOutsideTheCardTouchNoRegister) {
  // These two cards only listen. Slot 8 is one of the refused slot numbers, and slot 3 is the
  // neighbour that a wrongly computed address could hit; both logs must stay empty.
  auto slot8 = std::make_shared<Q5936Emulator>();
  auto slot3 = std::make_shared<Q5936Emulator>();
  tarnsim::InstallSlot(8, slot8);
  tarnsim::InstallSlot(3, slot3);
  // With all inputs and status bits at 1, a 0 returned for the card in slot 2 can only come from
  // the argument check, not from the card's data.
  for (int port = 0; port < 2; ++port)
    for (int g = 0; g < 8; ++g) card_->SetInputWord(port, g, 0xFFFF);
  card_->SetStatus(0, 0xFF);
  card_->SetStatus(1, 0xFF);
  card_->ClearLog();
  const struct {
    int slot, port, group, bit;
  } cases[] = {{-1, 0, 0, 0},     {8, 0, 0, 0},      {100, 0, 0, 0},    {kSlot, 2, 0, 0},
               {kSlot, -1, 0, 0}, {kSlot, 0, 8, 0},  {kSlot, 0, -1, 0}, {kSlot, 1, 8, 0},
               {kSlot, 0, 0, 16}, {kSlot, 0, 0, -1}, {kSlot, 0, 0, 40}};
  uint16_t ranges[8] = {8, 8, 8, 8, 8, 8, 8, 8};
  float values[8] = {};
  for (const auto &c : cases) {
    // True for group 8 on a valid port. Writes refuse that group, but reads would take it as group
    // 0 and reach the card, so running the read checks would fill the log that must stay empty.
    const bool groupOnly =
        c.bit == 0 && c.group >= 0 && c.slot == kSlot && c.port >= 0 && c.port < 2;
    vex_q5936W_WriteDOBit(c.slot, c.port, c.group, c.bit, 1);
    vex_q5936W_WriteDOBitInDIO(c.slot, c.port, c.group, c.bit, 1);
    if (c.bit != 0) continue;  // the rest take no bit
    vex_q5936W_WriteDOGroup(c.slot, c.port, c.group, 0xFFFF);
    vex_q5936W_WriteDOGroupInDIO(c.slot, c.port, c.group, 0xFFFF);
    EXPECT_EQ(vex_q5936W_WriteAOHex(c.slot, c.port, c.group, 0, 0, 0x123, 0), -3);
    EXPECT_EQ(vex_q5936W_WriteAOFloat(c.slot, c.port, c.group, 0, 0, 0x33, 1.0f, 0), -3);
    if (groupOnly) continue;  // reads of groups 8 and above are taken modulo 8
    EXPECT_EQ(vex_q5936W_ReadDIGroup(c.slot, c.port, c.group), 0);
    EXPECT_EQ(vex_q5936W_ReadDIGroupInDIO(c.slot, c.port, c.group), 0);
    EXPECT_EQ(vex_q5936W_ReadDIBit(c.slot, c.port, c.group, 0), 0);
    EXPECT_EQ(vex_q5936W_ReadDIBitInDIO(c.slot, c.port, c.group, 0), 0);
    EXPECT_EQ(vex_q5936W_ReadInputGroupStatus(c.slot, c.port, c.group), 0);
    // Preset to a value that a read would not leave by chance, to show that a refused call does
    // not touch its outputs.
    uint16_t ch = 7, hex = 7;
    EXPECT_EQ(vex_q5936W_ReadAIHex(c.slot, c.port, c.group, 0, &ch, &hex), -1);
    EXPECT_EQ(ch, 7);
    float v = 0;
    EXPECT_EQ(vex_q5936W_ReadAI(c.slot, c.port, c.group, 0, 8, 0, &v), -1);
    EXPECT_EQ(vex_q5936W_ReadAIAll(c.slot, c.port, c.group, 0, 8, ranges, values), -1);
  }
  EXPECT_TRUE(card_->Log().empty());
  EXPECT_TRUE(slot8->Log().empty());
  EXPECT_TRUE(slot3->Log().empty());
  // Bit reads outside 0-15 give 0 without reading.
  EXPECT_EQ(vex_q5936W_ReadDIBit(kSlot, 0, 0, 16), 0);
  EXPECT_EQ(vex_q5936W_ReadDIBit(kSlot, 0, 0, -1), 0);
  EXPECT_EQ(vex_q5936W_ReadDIBitInDIO(kSlot, 0, 0, 16), 0);
  EXPECT_TRUE(card_->Log().empty());
}

// One scripted input sequence and what the stable read must make of it. The result is the number
// of reads after the first, so it is one less than wordReads on success: a match at the third read
// gives 2. The sequence repeats when loop is set.
struct StableCase {
  const char *what;
  std::vector<uint16_t> words;
  bool loop;
  short mode;
  int result;
  uint16_t channel, hex;
  int wordReads;
};

// In mode 12 the low four bits of a word are the channel and the upper twelve the value: 0xABC3 is
// channel 3, value 0xABC. A pair counts only when two successive reads are equal, and the call
// gives up after 128 reads.
TEST_F(FieldbusMaster, AnalogHexIsTheFirstStablePair) {
  const StableCase cases[] = {
      {"equal at once", {0xABC3, 0xABC3}, false, 12, 1, 3, 0xABC, 2},
      {"equal at the third read", {0x0011, 0x0022, 0x0022}, false, 12, 2, 2, 0x002, 3},
      {"mode 16: channel 0, whole word", {0x1234, 0x5678, 0x5678}, false, 16, 2, 0, 0x5678, 3},
      {"equal at the last read", {}, false, 12, 127, 0xF, 0xFFF, 128},
      {"never stable", {0x1111, 0x2222}, true, 12, -1, 0x99, 0x99, 128},
  };
  // Taken by value because the case with an empty word list is filled in below, while the table is
  // const.
  for (StableCase c : cases) {
    if (c.words.empty()) {  // 127 alternating words, then the last repeated
      for (int i = 0; i < 127; ++i) c.words.push_back(i % 2 ? 0x0000 : 0x1111);
      c.words.push_back(0xFFFF);
      c.words.push_back(0xFFFF);
      // After this line and the resize, words 0 to 125 alternate and words 126 and 127 are both
      // 0xFFFF. The first equal neighbours are thus the last two of the 128 allowed reads, which
      // gives result 127.
      c.words[126] = 0xFFFF;
      c.words.resize(128);
    }
    card_->SetInputSequence(1, 5, c.words, c.loop);
    const int readsBefore = card_->WordReads(1, 5);
    // The never-stable case expects 0x99 back, so a failed read must leave both outputs alone.
    uint16_t ch = 0x99, hex = 0x99;
    EXPECT_EQ(vex_q5936W_ReadAIHex(kSlot, 1, 13, c.mode, &ch, &hex), c.result)
        << c.what;  // group 13 is 5
    EXPECT_EQ(ch, c.channel) << c.what;
    EXPECT_EQ(hex, c.hex) << c.what;
    // The emulator's counter runs on across the cases, so only the difference belongs to this
    // call.
    EXPECT_EQ(card_->WordReads(1, 5) - readsBefore, c.wordReads) << c.what;
  }
  uint16_t ch = 0;
  EXPECT_EQ(vex_q5936W_ReadAIHex(kSlot, 1, 5, 12, &ch, nullptr), -1);
  EXPECT_EQ(vex_q5936W_ReadAIHex(kSlot, 1, 5, 12, nullptr, &ch), -1);
}

// Words of a remote 12-bit module that sends channels 0..n-1 in turn, each twice.
std::vector<uint16_t> Channels(const std::vector<uint16_t> &hex) {
  std::vector<uint16_t> words;
  for (size_t c = 0; c < hex.size(); ++c) {
    // Value 0x7FF at index 1 becomes 0x7FF1. The list may hold at most 16 values, since a larger
    // index would spill from the four channel bits into the value. Sending each word twice gives
    // the driver the equal pair it waits for.
    words.push_back(uint16_t(hex[c] << 4 | c));
    words.push_back(uint16_t(hex[c] << 4 | c));
  }
  return words;
}

// The sequence keeps cycling through channels 0 to 3, so the driver has to pass over stable pairs
// of other channels. The number of tries depends on where the cycle stands, so success is checked
// only as 0 or more.
TEST_F(FieldbusMaster, ReadAiWaitsForItsChannel) {
  card_->SetInputSequence(0, 0, Channels({0x000, 0x7FF, 0x800, 0x400}), true);
  float v = 0;
  EXPECT_GE(vex_q5936W_ReadAI(kSlot, 0, 0, 12, 0x08, 1, &v), 0);
  EXPECT_FLOAT_EQ(v, 10.0f);
  EXPECT_GE(vex_q5936W_ReadAI(kSlot, 0, 0, 12, 0x08, 2, &v), 0);
  EXPECT_FLOAT_EQ(v, -10.0f);
  EXPECT_GE(vex_q5936W_ReadAI(kSlot, 0, 0, 12, 0x1A, 3, &v), 0);
  EXPECT_NEAR(v, 20.0 * 0x400 / 0xFFF, 1e-5);
  // Channel 5 never comes: -1 once 50 ms have passed; the value stays.
  v = 42.0f;
  EXPECT_EQ(vex_q5936W_ReadAI(kSlot, 0, 0, 12, 0x08, 5, &v), -1);
  EXPECT_EQ(v, 42.0f);
  // Channels no module sends fail at once.
  card_->ClearLog();
  EXPECT_EQ(vex_q5936W_ReadAI(kSlot, 0, 0, 12, 0x08, 16, &v), -1);
  EXPECT_EQ(vex_q5936W_ReadAI(kSlot, 0, 0, 12, 0x08, -1, &v), -1);
  // In mode 16 the whole word is the value and the channel is 0, so channel 1 could not arrive.
  EXPECT_EQ(vex_q5936W_ReadAI(kSlot, 0, 0, 16, 0x08, 1, &v), -1);
  EXPECT_EQ(vex_q5936W_ReadAI(kSlot, 0, 0, 12, 0x08, 0, nullptr), -1);
  EXPECT_TRUE(card_->Log().empty());
}

TEST_F(FieldbusMaster, ReadAiAllCollectsTheChannelsOfItsCount) {
  std::vector<uint16_t> hex;
  // Even channels carry 0x800 and odd ones 0x7FF, the two ends of the span, so neighbouring values
  // that change places are noticed.
  for (int c = 0; c < 12; ++c) hex.push_back(uint16_t(c % 2 ? 0x7FF : 0x800));
  card_->SetInputSequence(0, 6, Channels(hex), true);
  std::vector<uint16_t> ranges(20, 0x08);
  std::vector<float> values(20, 99.0f);
  // Count 20 lies outside 8-16: 8 channels.
  EXPECT_GE(vex_q5936W_ReadAIAll(kSlot, 0, 6, 12, 20, ranges.data(), values.data()), 0);
  for (int c = 0; c < 8; ++c) EXPECT_FLOAT_EQ(values[c], c % 2 ? 10.0f : -10.0f) << c;
  for (int c = 8; c < 20; ++c) EXPECT_EQ(values[c], 99.0f) << c;
  // Count 12: twelve channels, each with its own range.
  std::fill(values.begin(), values.end(), 99.0f);
  ranges[11] = 0x0B;
  EXPECT_GE(vex_q5936W_ReadAIAll(kSlot, 0, 6, 12, 12, ranges.data(), values.data()), 0);
  EXPECT_FLOAT_EQ(values[10], -10.0f);
  // Channel 11 carries 0x7FF, which is the top of its own range: 500 under 0x0B, where range 0x08
  // would give 10.
  EXPECT_FLOAT_EQ(values[11], 500.0f);
  EXPECT_EQ(values[12], 99.0f);
  // Count 13 waits for channel 12, which never comes: -1 after 100 ms, nothing stored.
  std::fill(values.begin(), values.end(), 99.0f);
  EXPECT_EQ(vex_q5936W_ReadAIAll(kSlot, 0, 6, 12, 13, ranges.data(), values.data()), -1);
  // Twelve of the thirteen channels did arrive, yet the caller's array stays as it was: values are
  // handed over only once the set is complete.
  for (float v : values) EXPECT_EQ(v, 99.0f);
}

TEST_F(FieldbusMaster, ReadAiAllInMode16CollectsChannel0Only) {
  card_->SetInputSequence(0, 1, {0x8000, 0x8000}, false);
  uint16_t ranges[2] = {0x08, 0x08};
  float values[2] = {99.0f, 99.0f};
  // A count of 2 does not make the call wait for channel 1, which mode 16 words cannot carry. One
  // stable pair is enough, and values[1] keeps its preset.
  EXPECT_GE(vex_q5936W_ReadAIAll(kSlot, 0, 1, 16, 2, ranges, values), 0);
  EXPECT_FLOAT_EQ(values[0], -10.0f);
  EXPECT_EQ(values[1], 99.0f);
}

TEST_F(FieldbusMaster, ReadAiAllStoresNoMoreThanItsCount) {
  card_->SetInputSequence(0, 0, Channels({1, 2, 3, 4, 5, 6, 7, 8}), true);
  // Exactly sized heap arrays: a store past them is caught by the address sanitizer.
  auto ranges = std::make_unique<uint16_t[]>(3);
  auto values = std::make_unique<float[]>(3);
  for (int k = 0; k < 3; ++k) ranges[k] = 0x1A;
  // The card sends eight channels but only three may be stored. A small count is used as it
  // stands, unlike the 20 that falls back to 8 channels.
  EXPECT_GE(vex_q5936W_ReadAIAll(kSlot, 0, 0, 12, 3, ranges.get(), values.get()), 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(values[k], 20.0 * (k + 1) / 0xFFF, 1e-6) << k;
  EXPECT_EQ(vex_q5936W_ReadAIAll(kSlot, 0, 0, 12, 0, ranges.get(), values.get()), -1);
  EXPECT_EQ(vex_q5936W_ReadAIAll(kSlot, 0, 0, 12, -4, ranges.get(), values.get()), -1);
  EXPECT_EQ(vex_q5936W_ReadAIAll(kSlot, 0, 0, 12, 3, nullptr, values.get()), -1);
  EXPECT_EQ(vex_q5936W_ReadAIAll(kSlot, 0, 0, 12, 3, ranges.get(), nullptr), -1);
}

struct HexCase {
  uint16_t hex;
  short range, mode;
  double value;
};

// For a bipolar range the value is measured down from the top code: 0x800 is -2048, so 10 - (2047
// + 2048) / 4095 * 20 = -10. Ranges 0x07 and 0x1A count up from code 0 instead. An unknown range
// must store 0.0.
TEST(FieldbusAnalog, HexToFloat) {
  const HexCase cases[] = {
      {0x7FF, 0x08, 12, 10.0},
      {0x800, 0x08, 12, -10.0},
      {0x000, 0x08, 12, 10.0 - 2047.0 / 4095 * 20},  // about 0.0024: the span has no exact zero
      {0xFFF, 0x08, 12, 10.0 - 2048.0 / 4095 * 20},
      {0x7FF, 0x09, 12, 5.0},
      {0x800, 0x0A, 12, -1.0},
      {0x7FF, 0x0B, 12, 500.0},
      {0x800, 0x0C, 12, -150.0},
      {0x7FF, 0x0D, 12, 20.0},
      {0x000, 0x07, 12, 4.0},
      {0xFFF, 0x07, 12, 20.0},
      {0x800, 0x07, 12, 20.0 - 2047.0 / 4095 * 16},
      {0x000, 0x1A, 12, 0.0},
      {0xFFF, 0x1A, 12, 20.0},
      {0xF800, 0x1A, 12, 20.0 * 2048 / 4095},  // 12-bit unipolar keeps the low 12 bits
      {0x1005, 0x08, 12, 10.0 - (2047.0 + 4091) / 4095 * 20},
      {0x7FFF, 0x08, 16, 10.0},
      {0x8000, 0x08, 16, -10.0},
      {0xFFFF, 0x08, 16, 10.0 - 32768.0 / 65535 * 20},
      {0x8000, 0x0B, 16, -500.0},
      {0xFFFF, 0x1A, 16, 20.0},
      {0x0000, 0x07, 16, 4.0},
      {0x8000, 0x07, 16, 20.0 - 32767.0 / 65535 * 16},
      {0x1234, 0x42, 12, 0.0},
      {0x1234, 0x00, 16, 0.0},
  };
  for (const HexCase &c : cases) {
    float v = 123.0f;
    vex_q5936W_AIHexToFloat(c.hex, c.range, c.mode, &v);
    // The tolerance is relative above 1 and absolute below it: 0.001 for a value of 500, but 2e-6
    // for the result near 0.0024.
    EXPECT_NEAR(v, c.value, 2e-6 * std::max(1.0, std::fabs(c.value)))
        << std::hex << c.hex << " range " << c.range << " mode " << std::dec << c.mode;
  }
  vex_q5936W_AIHexToFloat(0, 0x08, 12, nullptr);  // ignored
}

struct AoCase {
  short range;
  float value;
  uint16_t code;
};

// Bipolar ranges scale positive values by 2046 and negative ones by 2048, dropping the fraction:
// under 0x33, 5.0 gives 1023, -5.0 gives -1024 or 0xC00, and -0.001 gives 0. Unipolar ranges scale
// by 4095, so half of the span is 2047. Values beyond a range take the code of its nearer end.
TEST_F(FieldbusMaster, AnalogOutputCodes) {
  const AoCase cases[] = {
      {0x33, 10.0f, 0x7FE},  {0x33, -10.0f, 0x800}, {0x33, 0.0f, 0x000},  {0x33, 25.0f, 0x7FE},
      {0x33, -25.0f, 0x800}, {0x33, 5.0f, 1023},    {0x33, -5.0f, 0xC00}, {0x33, -0.001f, 0x000},
      {0x30, 20.0f, 0xFFF},  {0x30, 10.0f, 2047},   {0x30, -1.0f, 0},     {0x30, 30.0f, 0xFFF},
      {0x31, 4.0f, 0},       {0x31, 20.0f, 0xFFF},  {0x31, 12.0f, 2047},  {0x31, 0.0f, 0},
      {0x32, 10.0f, 0xFFF},  {0x32, 5.0f, 2047},    {0x32, 11.0f, 0xFFF}, {0x32, -3.0f, 0},
      {0x34, 5.0f, 0xFFF},   {0x34, 2.5f, 2047},    {0x34, 6.0f, 0xFFF},  {0x35, 5.0f, 2046},
      {0x35, -5.0f, 0x800},  {0x35, 2.5f, 1023},    {0x35, -9.0f, 0x800},
  };
  for (const AoCase &c : cases) {
    card_->ClearLog();
    EXPECT_EQ(vex_q5936W_WriteAOFloat(kSlot, 1, 6, 0, 2, c.range, c.value, 0), 0);
    // The output word has the same layout as an input word: code 0x7FE for channel 2 becomes
    // 0x7FE2, sent as 0xE2 and then 0x7F.
    const uint16_t word = uint16_t(c.code << 4 | 2);
    EXPECT_EQ(Writes(), (std::vector<PortAccess>{{true, 0x3C, uint8_t(word & 0xFF)},
                                                 {true, 0x3D, uint8_t(word >> 8)}}))
        << "range " << std::hex << c.range << " value " << c.value;
  }
  // The shadow holds the analog word: a later bit write keeps it.
  vex_q5936W_WriteAOFloat(kSlot, 1, 6, 0, 3, 0x33, 10.0f, 1);
  vex_q5936W_WriteDOBit(kSlot, 1, 6, 15, 1);
  // 10.0 on channel 3 leaves 0x7FE3 in the shadow, and setting bit 15 turns it into 0xFFE3 with
  // the other bits unchanged.
  EXPECT_EQ(card_->OutputWord(1, 6), 0x7FE3 | 0x8000);
}

// Infinities are refused here, whereas a finite value beyond its range, such as 25.0 under 0x33,
// is limited to the end code and sent. A refusal returns -3 and writes nothing.
TEST_F(FieldbusMaster, AnalogOutputRefusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char *what;
    short flag, channel, range;
    float value;
  } cases[] = {
      {"channel 4", 0, 4, 0x33, 1.0f},
      {"channel -1", 0, -1, 0x33, 1.0f},
      {"unknown range", 0, 0, 0x36, 1.0f},
      {"range 0x07 is an input range", 0, 0, 0x07, 1.0f},
      {"NaN", 0, 0, 0x33, nan},
      {"+inf", 0, 0, 0x30, inf},
      {"-inf", 0, 0, 0x33, -inf},
      {"0x34 with a flag", 1, 0, 0x34, 1.0f},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vex_q5936W_WriteAOFloat(kSlot, 0, 0, c.flag, c.channel, c.range, c.value, 0), -3)
        << c.what;
  EXPECT_EQ(vex_q5936W_WriteAOHex(kSlot, 0, 0, 0, 4, 0x100, 0), -3);
  EXPECT_EQ(vex_q5936W_WriteAOHex(kSlot, 0, 0, 0, -2, 0x100, 0), -3);
  EXPECT_TRUE(card_->Log().empty());
  // The flag matters for range 0x34 only.
  EXPECT_EQ(vex_q5936W_WriteAOFloat(kSlot, 0, 0, 1, 0, 0x33, 10.0f, 0), 0);
  EXPECT_EQ(card_->OutputWord(0, 0), 0x7FE0);
}

TEST_F(FieldbusMaster, AnalogOutputHex) {
  const struct {
    int hex;
    short channel;
    uint16_t word;
  } cases[] = {
      {0x123, 2, 0x1232}, {0xFFF, 3, 0xFFF3}, {0x1FFF, 0, 0xFFF0}, {0, 1, 0x0001}, {-1, 0, 0xFFF0}};
  for (const auto &c : cases) {
    // The code is cut to its low twelve bits, so 0x1FFF and -1 both send 0xFFF. The 99 in the flag
    // position does not cause a refusal here.
    EXPECT_EQ(vex_q5936W_WriteAOHex(kSlot, 0, 7, 99, c.channel, c.hex, 0), 0);
    EXPECT_EQ(card_->OutputWord(0, 7), c.word) << std::hex << c.hex;
  }
}

// Poll and write threads share the shadows without a lock: concurrent bit writes to one group
// must not lose each other's bits.
TEST_F(FieldbusMaster, ConcurrentBitWritesKeepEveryBit) {
  std::vector<std::thread> threads;
  for (int bit = 0; bit < 16; ++bit)
    threads.emplace_back([bit] {
      for (int i = 0; i < 300; ++i) {
        // Clearing before setting keeps every bit moving, so a lost update from another thread can
        // show. Each thread's last write sets its own bit, which is why all 16 must be 1 at the
        // end.
        vex_q5936W_WriteDOBit(kSlot, 1, 3, bit, 0);
        vex_q5936W_WriteDOBit(kSlot, 1, 3, bit, 1);
        vex_q5936W_ReadDIGroup(kSlot, 1, 3);
      }
    });
  for (std::thread &t : threads) t.join();
  vex_q5936W_WriteDOBit(kSlot, 1, 3, 0, 1);  // writes the whole shadow
  EXPECT_EQ(card_->OutputWord(1, 3), 0xFFFF);
}

TEST(FieldbusLibrary, Identity) {
  EXPECT_EQ(vex_q5936W_GetLibVersion(), 0x1130);
  char date[16];
  // The text takes 11 characters and a terminator, bytes 0 to 11. Byte 12 must keep its filler, so
  // a caller's buffer needs at least 12 bytes.
  std::memset(date, 'x', sizeof date);
  vex_q5936W_GetLibDate(date);
  EXPECT_STREQ(date, "Jul  5 2010");
  EXPECT_EQ(date[12], 'x');
  vex_q5936W_GetLibDate(nullptr);
}

}  // namespace

namespace {

// Two threads write bits of one group at the same moment, many times over: after every round
// the card must hold the shadow (both bits), never the older word of the write that updated
// the shadow first but reached the card last.
TEST(FieldbusConcurrency, SimultaneousBitWritesLeaveTheCardWithBothBits) {
  tarnsim::ResetBackplane();
  auto card = std::make_shared<Q5936Emulator>();
  tarnsim::InstallSlot(kSlot, card);
  vex_q5936W_WriteDOGroup(kSlot, 0, 4, 0);
  constexpr int kRounds = 20000;
  // Plain integers suffice: they change only in the barrier's completion step, while both writers
  // wait, and are read again after both joins.
  int round = 0, mismatches = 0;
  // The completion step runs once per round, after both writes have returned and before either
  // thread goes on, so the output word cannot change while it is compared. It must be noexcept, as
  // std::barrier requires.
  std::barrier sync(2, [&]() noexcept {
    const uint16_t expected = (round & 1) ? 0x0003 : 0x0000;
    if (card->OutputWord(0, 4) != expected) ++mismatches;
    ++round;
  });
  auto writer = [&](int bit) {
    for (int k = 0; k < kRounds; ++k) {
      // Both threads write the parity of k, and round advances in step with it: odd rounds must
      // end at 0x0003 and even ones at 0x0000, so each round changes both bits.
      vex_q5936W_WriteDOBit(kSlot, 0, 4, bit, k & 1);
      sync.arrive_and_wait();
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches, 0) << "rounds: " << round;
  tarnsim::ResetBackplane();
}

}  // namespace
