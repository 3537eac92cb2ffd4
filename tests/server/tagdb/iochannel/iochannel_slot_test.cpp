// The slot configuration file, the analog cards behind the channel of COM1 and the fieldbus
// master object, on the simulated backplane with the card emulators.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "q5462_emulator.h"
#include "q5493_emulator.h"
#include "q5936_emulator.h"
#include "support/file_util.h"
#include "support/test_env.h"
#include "tagdb/iochannel/iochannel.h"
#include "tarnsdk/tarnsdk_sim.h"
#include "velk_pc.h"

namespace {

constexpr DWORD kTimeout = 300;

// The file as Python's configparser reads it: "section|key" -> value (keys in lower case).
std::map<std::string, std::string> ReadWithConfigParser(const std::string &file) {
  // The script stands in single quotes for the shell, so its own strings use double quotes, and a
  // path containing a single quote would end the argument early. interpolation=None keeps a
  // percent sign in a value literal.
  std::string cmd =
      "/usr/bin/python3 -c 'import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1])\n"
      "[print(s+\"|\"+k+\"|\"+v) for s in c.sections() for k,v in c[s].items()]' '" +
      file + "'";
  std::map<std::string, std::string> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  // A printed line longer than the buffer would arrive in pieces and be parsed as several entries.
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // Splitting at the last bar leaves the one between section and key in place:
    // "Slot_6|module|5462" becomes key "Slot_6|module" and value "5462". A value containing a bar
    // would be cut wrongly.
    auto bar = l.rfind('|');
    if (bar != std::string::npos) out[l.substr(0, bar)] = l.substr(bar + 1);
  }
  // configparser raises on a malformed file or a repeated section or key, so Python exits non-zero
  // and the test fails here. A missing file is no error to it and gives an empty map.
  EXPECT_EQ(pclose(p), 0) << "configparser could not read " << file;
  return out;
}

// Fixture whose channel finds its configuration file next to the program path. The simulated
// backplane is shared by the whole process, so it is reset on both sides of a test and no
// installed card leaks into the next one.
class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnsim::ResetBackplane();
    std::filesystem::create_directories(dir_.file("prog"));
    // Only the directory is created. The program itself never exists, as its path serves just to
    // locate Q5KConfig.ini beside it.
    program_ = dir_.file("prog/QUOVINSvr_VTA");
    ch_.m_slots.m_programPath = program_;
  }
  void TearDown() override { tarnsim::ResetBackplane(); }
  std::string ConfigFile() const { return dir_.file("prog/Q5KConfig.ini"); }
  void WriteConfig(const std::string &text) { testenv::WriteFile(ConfigFile(), text); }

  // Members are destroyed in reverse order, so the channel goes first, while the registry and the
  // temporary directory still exist.
  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  std::string program_;
  CIoChannel ch_;
};

TEST_F(SlotTest, WrittenSectionsReadBackByConfigParser) {
  EXPECT_EQ(ch_.SlotConfigPath(), ConfigFile());
  // Type 0 is the -10..+10 V output and type 1 the 0-20 mA one. The values below lie inside the
  // range of their type, so none is limited on the way out or back.
  const int types[4] = {0, 1, 0, 1};
  const float values[4] = {5.0f, 12.5f, -3.25f, 20.0f};
  for (int k = 0; k < 4; ++k) {
    ch_.m_slots.m_aoType[6][k] = types[k];
    ch_.m_slots.m_aoValue[6][k] = values[k];
  }
  // Five input ranges, 0 to 4, spread over eight channels, so the list starts again at channel 5.
  const int ranges[8] = {0, 1, 2, 3, 4, 0, 1, 2};
  for (int k = 0; k < 8; ++k) ch_.m_slots.m_aiRange[2][k] = ranges[k];
  ASSERT_TRUE(ch_.WriteSlotConfig("5462", 6));
  ASSERT_TRUE(ch_.WriteSlotConfig("5493H", 2));

  auto ini = ReadWithConfigParser(ConfigFile());
  // The maps are compared whole: writing slot 2 must leave the section of slot 6 intact, and an
  // extra key fails as well. Input channels have a type but no initial value.
  const std::map<std::string, std::string> want = {
      {"Slot_6|module", "5462"},
      {"Slot_6|channel 0 type", "0"},
      {"Slot_6|channel 0 inivalue", "5.000000"},
      {"Slot_6|channel 1 type", "1"},
      {"Slot_6|channel 1 inivalue", "12.500000"},
      {"Slot_6|channel 2 type", "0"},
      {"Slot_6|channel 2 inivalue", "-3.250000"},
      {"Slot_6|channel 3 type", "1"},
      {"Slot_6|channel 3 inivalue", "20.000000"},
      {"Slot_2|module", "5493H"},
      {"Slot_2|channel 0 type", "0"},
      {"Slot_2|channel 1 type", "1"},
      {"Slot_2|channel 2 type", "2"},
      {"Slot_2|channel 3 type", "3"},
      {"Slot_2|channel 4 type", "4"},
      {"Slot_2|channel 5 type", "0"},
      {"Slot_2|channel 6 type", "1"},
      {"Slot_2|channel 7 type", "2"},
  };
  EXPECT_EQ(ini, want);

  // Read back into a fresh channel.
  CIoChannel other;
  other.m_slots.m_programPath = program_;
  EXPECT_EQ(other.LoadSlotConfig(5462, 6), 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(other.m_slots.m_aoType[6][k], types[k]);
    EXPECT_FLOAT_EQ(other.m_slots.m_aoValue[6][k], values[k]);
  }
  EXPECT_EQ(other.LoadSlotConfig(5493, 2), 1);  // "5493H" is model 5493
  for (int k = 0; k < 8; ++k) EXPECT_EQ(other.m_slots.m_aiRange[2][k], ranges[k]);
  // Another model, a missing section: 0 and nothing changes.
  other.m_slots.m_aoType[2][0] = 1;
  // Section Slot_2 names 5493H, so a request for 5462 must not touch the 1 just stored. Slots 5
  // and 0 have no section in this file.
  EXPECT_EQ(other.LoadSlotConfig(5462, 2), 0);
  EXPECT_EQ(other.m_slots.m_aoType[2][0], 1);
  EXPECT_EQ(other.LoadSlotConfig(5493, 5), 0);
  EXPECT_EQ(other.LoadSlotConfig(5493, 0), 0);
}

TEST_F(SlotTest, WritesThatAreRefused) {
  // Each row has one bad argument: a name that is not accepted, a slot just outside 1..7, or no
  // name. The name with a line break would otherwise start a section of its own in the file.
  const struct {
    const char *name;
    int slot;
  } cases[] = {{"5050", 3},  {"X5462", 3}, {"5462", 0}, {"5462", 8}, {"5493H\r\n[Slot_1]", 4},
               {nullptr, 4}, {"", 4}};
  for (const auto &c : cases)
    EXPECT_FALSE(ch_.WriteSlotConfig(c.name, c.slot)) << (c.name ? c.name : "null");
  // Refusal has to come before the file is opened for writing, or an empty one would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  CIoChannel noFile;
  noFile.m_slots.m_programPath = program_;
  EXPECT_EQ(noFile.LoadSlotConfig(5462, 1), 0);
}

TEST_F(SlotTest, FileValuesAreCheckedBeforeTheyReachACard) {
  // Limits follow the type: 25 with type 1 becomes 20, -50 with type 0 becomes -10. An unknown or
  // unreadable type falls back to 0, so 3.5 is kept as volts, and nan becomes 0. Input ranges
  // outside 0..4 also become 0.
  WriteConfig(
      "[Slot_1]\r\nModule=5462\r\n"
      "Channel 0 Type=1\r\nChannel 0 IniValue=25\r\n"
      "Channel 1 Type=0\r\nChannel 1 IniValue=-50\r\n"
      "Channel 2 Type=7\r\nChannel 2 IniValue=3.5\r\n"
      "Channel 3 Type=abc\r\nChannel 3 IniValue=nan\r\n"
      "[Slot_2]\r\nModule=5493H\r\n"
      "Channel 0 Type=7\r\nChannel 1 Type=-1\r\nChannel 2 Type=4\r\nChannel 3 Type=x\r\n");
  auto card = std::make_shared<tarnsim::Q5462Emulator>();
  tarnsim::InstallSlot(1, card);
  // The card must be in its slot by now, because this call also puts the loaded values on its
  // outputs.
  ASSERT_EQ(ch_.LoadSlotConfigAndInit(5462, 1), 1);
  const int wantType[4] = {1, 0, 0, 0};
  const float wantValue[4] = {20.0f, -10.0f, 3.5f, 0.0f};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(ch_.m_slots.m_aoType[1][k], wantType[k]) << k;
    EXPECT_FLOAT_EQ(ch_.m_slots.m_aoValue[1][k], wantValue[k]) << k;
  }
  // The calibrated card spans 0..0x3FFF for 0-20 mA and -10..+10 V.
  EXPECT_EQ(card->Code(0), 0x3FFF);
  EXPECT_EQ(card->Code(1), 0);
  EXPECT_EQ(ch_.LoadSlotConfig(5493, 2), 1);
  const int wantRange[4] = {0, 0, 4, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ch_.m_slots.m_aiRange[2][k], wantRange[k]) << k;
}

TEST_F(SlotTest, CurrentOutputAboveRangeWritesAndStoresTwentyOnce) {
  WriteConfig(
      "[Slot_4]\nModule=5462\nChannel 0 Type=0\nChannel 0 IniValue=2\nChannel 1 Type=1\nChannel 1 "
      "IniValue=4\n");
  auto card = std::make_shared<tarnsim::Q5462Emulator>();
  tarnsim::InstallSlot(4, card);
  SlotKind kind = SlotKind(0);
  float v = 0;
  // The first access loads the slot's section and initialises the card.
  EXPECT_EQ(ch_.ReadAO(1, 0, 4, 1, 4, 0, kTimeout, &v, &kind), 0);
  // 4 is the initial value of channel 1 from the file, as nothing has been written through the
  // channel yet.
  EXPECT_FLOAT_EQ(v, 4.0f);
  EXPECT_EQ(ch_.m_slots.m_configured[4], 1);
  EXPECT_FALSE(card->CodeHistory(1).empty());

  // Drops the codes written by the initialisation, so the history below holds only what WriteAO
  // sends.
  card->ClearHistory();
  EXPECT_EQ(ch_.WriteAO(1, 0, 4, 1, 4, 25.0f, 0, kTimeout, &kind), 0);
  // 25 mA is limited to 20 mA, the full-scale code. The single entry shows that the card was
  // written once, with no unlimited value before it.
  EXPECT_EQ(card->CodeHistory(1), std::vector<uint16_t>({0x3FFF}));
  EXPECT_TRUE(card->CodeHistory(0).empty());
  // The read gives the limited value that was output, not the 25 that was asked for.
  EXPECT_EQ(ch_.ReadAO(1, 0, 4, 1, 4, 0, kTimeout, &v, &kind), 0);
  EXPECT_FLOAT_EQ(v, 20.0f);

  EXPECT_EQ(ch_.WriteAO(1, 0, 4, 0, 4, -12.0f, 0, kTimeout, &kind), 0);
  EXPECT_EQ(card->Code(0), 0);
  EXPECT_FLOAT_EQ(ch_.m_slots.m_aoValue[4][0], -10.0f);

  // Another type outputs nothing, so nothing is stored.
  card->ClearHistory();
  // The arguments are slot, channel, type and value. Each of the three calls breaks one of them:
  // type 2, slot 8, then channel 4.
  EXPECT_FALSE(ch_.WriteCardAO(4, 0, 2, 1.0f));
  EXPECT_FALSE(ch_.WriteCardAO(8, 0, 0, 1.0f));
  EXPECT_FALSE(ch_.WriteCardAO(4, 4, 0, 1.0f));
  EXPECT_TRUE(card->CodeHistory(0).empty());
  EXPECT_FLOAT_EQ(ch_.m_slots.m_aoValue[4][0], -10.0f);
  EXPECT_TRUE(ch_.WriteCardAO(4, 0, 0, 1.0f));
  EXPECT_EQ(card->CodeHistory(0).size(), 1u);
  EXPECT_FLOAT_EQ(ch_.m_slots.m_aoValue[4][0], 1.0f);
}

TEST_F(SlotTest, AnalogInputCardInitialisedOnceWhenItsSectionIsThere) {
  auto card = std::make_shared<tarnsim::Q5493Emulator>();
  tarnsim::InstallSlot(5, card);
  SlotKind kind = SlotKind(0);
  float v = 0;
  // No section yet: the card stays unconfigured and the file is read again at every access.
  for (int i = 0; i < 2; ++i) {
    ch_.ReadAI(1, 0, 5, 0, 8, 0, kTimeout, &v, &kind);
    EXPECT_EQ(ch_.m_slots.m_configured[5], 0);
  }
  EXPECT_TRUE(card->EepromReads().empty());

  // The same channel object picks up the new file at its next access, since the slot was never
  // marked as configured.
  WriteConfig("[Slot_5]\nModule=5493H\nChannel 0 Type=1\n");
  EXPECT_EQ(ch_.ReadAI(1, 0, 5, 0, 8, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(ch_.m_slots.m_configured[5], 1);
  EXPECT_EQ(ch_.m_slots.m_aiRange[5][0], 1);
  // EEPROM reads serve as the trace of an initialisation: an unchanged count means none ran, a
  // higher one that it ran again.
  const size_t initReads = card->EepromReads().size();
  // Without this check the comparison below would also hold for a card that was never initialised.
  EXPECT_GT(initReads, 0u);
  EXPECT_EQ(ch_.ReadAI(1, 0, 5, 0, 8, 0, kTimeout, &v, &kind), 0);
  EXPECT_EQ(card->EepromReads().size(), initReads);

  // The slot card dialogs clear the flag after a change: the next access initialises again.
  ch_.ClearSlotConfigured(5);
  EXPECT_EQ(ch_.ReadAI(1, 0, 5, 0, 8, 0, kTimeout, &v, &kind), 0);
  EXPECT_GT(card->EepromReads().size(), initReads);

  // A slot without a card fails its reading.
  SlotKind k7 = SlotKind(0);
  // The kind found for a slot is kept in the caller's variable, so slot 7 gets a fresh one instead
  // of that of slot 5.
  EXPECT_EQ(ch_.ReadAI(1, 0, 7, 0, 8, 0, kTimeout, &v, &k7), 1);
}

// Fixture for the fieldbus master, which reaches its cards directly, without a channel or a
// configuration file.
class KolbusTest : public ::testing::Test {
 protected:
  void SetUp() override { tarnsim::ResetBackplane(); }
  void TearDown() override { tarnsim::ResetBackplane(); }
  testenv::ScopedRegistry registry_;
};

TEST_F(KolbusTest, ReceiverAddressesNameInputGroups) {
  auto card = std::make_shared<tarnsim::Q5936Emulator>();
  tarnsim::InstallSlot(2, card);
  card->SetInputWord(0, 0, 0x1234);
  card->SetInputWord(1, 7, 0xBEEF);
  // Bit n of a port's status says that group n has been received: 0x01 is group 0, and 0x80
  // further down is group 7.
  card->SetStatus(0, 0x01);
  CKolbusMaster master;
  WORD v = 1;
  EXPECT_EQ(master.ReadInputGroup(2, 0, 8, 0, 0, &v), 0);  // receiver 8 is group 0
  EXPECT_EQ(v, 0x1234);
  EXPECT_EQ(master.ReadInputGroup(2, 1, 15, 0, 0, &v), 1);  // group 7 not received: failure,
  EXPECT_EQ(v, 0xBEEF);                                     // the word is still stored
  card->SetStatus(1, 0x80);
  EXPECT_EQ(master.ReadInputGroup(2, 1, 15, 0, 0, &v), 0);

  // Receivers 8 to 15 are valid, so 7 and 16 are the nearest misses. INT_MIN needs the range check
  // before the subtraction of 8, which would overflow.
  const struct {
    int slot, port, receiver;
  } bad[] = {{2, 0, 7}, {2, 0, 16}, {2, 2, 8},       {2, -1, 8},
             {8, 0, 8}, {-1, 0, 8}, {2, 0, INT_MIN}, {2, 0, INT_MAX}};
  for (auto b : bad) {
    // A non-zero start makes the clearing visible: bad arguments set the word to 0, unlike a group
    // not yet received, whose word is stored.
    v = 5;
    EXPECT_EQ(master.ReadInputGroup(b.slot, b.port, b.receiver, 0, 0, &v), 1);
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(master.ReadInputGroup(2, 0, 8, 0, 0, nullptr), 1);
}

TEST_F(KolbusTest, InitOncePerPresentCardAndAtEveryAccessForAMissingOne) {
  auto card = std::make_shared<tarnsim::Q5936Emulator>();
  tarnsim::InstallSlot(3, card);
  CKolbusMaster master;
  WORD v;
  master.ReadInputGroup(3, 0, 8, 0, 0, &v);
  EXPECT_EQ(master.WriteOutputGroup(3, 0, 1, 0, 0, 0xA5A5), 0);
  master.ReadInputGroup(3, 0, 9, 0, 0, &v);
  EXPECT_EQ(card->ReadsOf(0), 1u);  // the identification register, read by the initialisation
  EXPECT_TRUE(master.IsInitialised(3));
  EXPECT_EQ(card->OutputWord(0, 1), 0xA5A5);

  // A card that does not answer is asked at every access; writes to it report failure.
  auto absent = std::make_shared<tarnsim::Q5936Emulator>();
  // With identification 0 the initialisation fails, and the card stays uninitialised although the
  // slot is occupied.
  absent->SetId(0);
  tarnsim::InstallSlot(4, absent);
  EXPECT_EQ(master.WriteOutputGroup(4, 0, 0, 0, 0, 1), 1);
  master.ReadInputGroup(4, 0, 8, 0, 0, &v);
  EXPECT_EQ(master.WriteOutputBit(4, 0, 0, 0, 3, true), 1);
  // One identification read for each of the three accesses above: group write, group read and bit
  // write.
  EXPECT_EQ(absent->ReadsOf(0), 3u);
  EXPECT_FALSE(master.IsInitialised(4));
  absent->SetId(0x20);  // the card answers now
  EXPECT_EQ(master.WriteOutputGroup(4, 0, 0, 0, 0, 1), 0);
  EXPECT_TRUE(master.IsInitialised(4));

  // Arguments outside the card: nothing written, failure.
  const struct {
    int slot, port, group;
  } bad[] = {{3, 2, 0}, {3, -1, 0}, {3, 0, 8}, {3, 0, -1}, {8, 0, 0}, {-1, 0, 0}};
  // Clears the earlier output write from the log, so the count below covers only the refused
  // calls.
  card->ClearLog();
  for (auto b : bad) EXPECT_EQ(master.WriteOutputGroup(b.slot, b.port, b.group, 0, 0, 0xFFFF), 1);
  EXPECT_EQ(card->WriteCount(), 0u);
  EXPECT_EQ(master.WriteOutputBit(3, 0, 0, 0, 16, true), 1);
}

// All threads change the same output word, each its own bit. A bit write rebuilds the whole word
// from the shadow, so without a lock around update and card write a stale copy could drop another
// thread's bit.
TEST_F(KolbusTest, ConcurrentBitWritesKeepEveryBit) {
  auto card = std::make_shared<tarnsim::Q5936Emulator>();
  tarnsim::InstallSlot(1, card);
  CKolbusMaster master;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int bit = 0; bit < 16; ++bit) {
    // The bit number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, bit] {
      for (int i = 0; i < 50; ++i) {
        failures += master.WriteOutputBit(1, 1, 5, 0, bit, false);
        // Each round ends with the bit set, so whatever the interleaving the final word must be
        // 0xFFFF.
        failures += master.WriteOutputBit(1, 1, 5, 0, bit, true);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(master.OutputShadow(1, 1, 5), 0xFFFF);
  // Checked besides the shadow, since the shadow could be right while the card received the words
  // in another order.
  EXPECT_EQ(card->OutputWord(1, 5), 0xFFFF);
  // Sixteen threads compete for the first access, yet the card is identified only once.
  EXPECT_EQ(card->ReadsOf(0), 1u);
}

}  // namespace
