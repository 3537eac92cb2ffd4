// The controller SDK on the simulated backplane: port arithmetic, slot queries, routing,
// parallel modules, recorded errors, delays and the backplane file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/file_util.h"
#include "support/test_env.h"
#include "tarnsdk/tarnsdk.h"
#include "tarnsdk/tarnsdk_sim.h"

namespace {

// Answers each read with its slot number in the high nibble and the low bits of the offset,
// and keeps every write.
class ProbeCard : public tarnsim::SlotEmulator {
 public:
  ProbeCard(int slot, int type, std::string name)
      : slot_(slot), type_(type), name_(std::move(name)) {}
  int SlotType() const override { return type_; }
  std::string ModuleName() const override { return name_; }
  // The reply shows which card answered and at what offset: slot 9 at offset 0x7FF gives 0x9F.
  // Only the low four offset bits fit, so lastIn keeps the full offset for the tests to compare.
  uint8_t In(uint32_t offset) override {
    lastIn = offset;
    return uint8_t((slot_ << 4) | (offset & 0x0F));
  }
  // The vector has no lock of its own. In EightThreadsDoPortIo two threads write to the same card,
  // so the exact count there needs the library to call a card one at a time.
  void Out(uint32_t offset, uint8_t value) override { writes.emplace_back(offset, value); }
  // Starts at a value no port can give, since offsets within a slot end at 0x7FF; a card that was
  // never read cannot pass an offset check.
  uint32_t lastIn = 0xFFFFFFFF;
  std::vector<std::pair<uint32_t, uint8_t>> writes;

 private:
  int slot_, type_;
  std::string name_;
};

class TarnSdk : public ::testing::Test {
 protected:
  // The backplane is shared by the whole process, so it is reset on both sides of each test:
  // slots, routing history and recorded errors would otherwise reach the next one.
  void SetUp() override { tarnsim::ResetBackplane(); }
  void TearDown() override { tarnsim::ResetBackplane(); }
};

// Each slot owns 2048 ports and slot 0 starts at 8192, so slot = port / 2048 - 4 and offset = port
// % 2048. Port 10240 + 0x13 gives 5 - 4 = slot 1, offset 0x13. The table takes both edges: 8191 is
// just below slot 0, and 2048 * 14 would be slot 10, one past the last.
TEST_F(TarnSdk, PortArithmeticReachesSlotAndOffset) {
  std::vector<std::shared_ptr<ProbeCard>> cards;
  for (int s = 0; s < tarnsim::kSlotCount; ++s) {
    if (s == 5) continue;  // left empty
    cards.push_back(std::make_shared<ProbeCard>(s, 7, "5017 PROBE"));
    tarnsim::InstallSlot(s, cards.back());
  }
  struct Case {
    uint32_t port;
    int slot;  // -1: nothing answers
    uint32_t offset;
  } cases[] = {
      {0, -1, 0},           {8191, -1, 0},
      {8192, 0, 0},         {8192 + 2047, 0, 2047},
      {10240, 1, 0},        {10240 + 0x13, 1, 0x13},
      {2048 * 9 + 5, 5, 5}, {2048 * 13 + 0x7FF, 9, 0x7FF},
      {2048 * 14, -1, 0},   {0xFFFFFFFFu, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    uint8_t v = _vex_inp(c.port);
    // A port outside the slots and a port of an empty slot must look the same to the caller: both
    // read 0xFF.
    if (c.slot < 0 || c.slot == 5) {
      EXPECT_EQ(v, 0xFF);
      continue;
    }
    EXPECT_EQ(v, uint8_t((c.slot << 4) | (c.offset & 0x0F)));
    auto card = std::static_pointer_cast<ProbeCard>(tarnsim::GetSlot(c.slot));
    EXPECT_EQ(card->lastIn, c.offset);
  }
  // Writes keep the low byte and reach only their slot.
  _vex_outp(tarnsim::SlotBasePort(2) + 0x10, 0x1234A5);
  _vex_outp(tarnsim::SlotBasePort(5) + 1, 1);  // empty slot: dropped
  _vex_outp(8191, 2);                          // below slot 0: dropped
  for (auto &c : cards) {
    // Cards are matched by pointer, not by index, because skipping slot 5 shifts the later entries
    // of the vector. Only slot 2 may hold a write, and 0x1234A5 must have been cut to 0xA5.
    auto want = c.get() == tarnsim::GetSlot(2).get()
                    ? std::vector<std::pair<uint32_t, uint8_t>>{{0x10, 0xA5}}
                    : std::vector<std::pair<uint32_t, uint8_t>>{};
    EXPECT_EQ(c->writes, want);
  }
}

TEST_F(TarnSdk, SlotModuleTypesAndNames) {
  tarnsim::InstallSlot(1, tarnsim::MakeParallelModule("5050 DIO", 1, 16, 16));
  tarnsim::InstallSlot(3, tarnsim::MakeSerialBusCard("5090 SERIAL", ""));
  tarnsim::InstallSlot(
      4, std::make_shared<ProbeCard>(4, 0x42, "5493123456789012345678"));  // name too long
  // An empty slot and a slot number out of range both give type 0 and an empty name. The long name
  // has 22 characters; 19 are kept, which leaves room for the terminator in a 20-byte buffer.
  struct Case {
    int slot;
    int type;
    const char *name;
  } cases[] = {{0, 0, ""},
               {1, 1, "5050 DIO"},
               {3, 255, "5090 SERIAL"},
               {4, 0x42, "5493123456789012345"},
               {9, 0, ""},
               {-1, 0, ""},
               {10, 0, ""},
               {1000, 0, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.slot);
    char name[20];
    // Filled with non-zero bytes so that a missing terminator, or a buffer left untouched for an
    // empty slot, shows up in the string comparison.
    memset(name, 'x', sizeof name);
    EXPECT_EQ(TarnSDK_GetSlotModule(c.slot, name), c.type);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(TarnSDK_GetSlotModule(c.slot, nullptr), c.type);
  }
  EXPECT_EQ(TarnSDK_GetMaxSlot(), tarnsim::kSlotCount - 1);
}

TEST_F(TarnSdk, RoutingAndErrorsAreRecorded) {
  EXPECT_EQ(tarnsim::RoutedSlot(), -1);
  TarnSDK_RouteComToSlot(3);
  TarnSDK_RouteComToSlot(-1);
  TarnSDK_RouteComToSlot(2);
  EXPECT_EQ(tarnsim::RoutedSlot(), 2);
  // The history keeps each call in order, the -1 included, while RoutedSlot gives only the latest.
  EXPECT_EQ(tarnsim::RoutingHistory(), (std::vector<int>{3, -1, 2}));
  TarnSDK_RecordError(0x15003);
  // Zero is recorded like any other value, not taken as "no error".
  TarnSDK_RecordError(0);
  EXPECT_EQ(tarnsim::RecordedErrors(), (std::vector<uint32_t>{0x15003, 0}));
  tarnsim::ResetBackplane();
  EXPECT_EQ(tarnsim::RoutedSlot(), -1);
  EXPECT_TRUE(tarnsim::RoutingHistory().empty());
  EXPECT_TRUE(tarnsim::RecordedErrors().empty());
}

TEST_F(TarnSdk, WriteSlotDoReadSlotDioRoundTrip) {
  tarnsim::InstallSlot(2, tarnsim::MakeParallelModule("5056 DIO32", 3, 32, 32));
  struct Case {
    // The value is masked to doCount bits, so 0x1FFF-style excess is dropped: 0x1FF with 8
    // channels becomes 0xFF. A write also replaces the whole output word: the 1-channel case
    // follows 0x8001 and must leave just 1, so channels above the count go to 0. Count 32 must
    // keep bit 31, and count 0 clears everything.
    int doCount;
    TARN_DWORD value, expect;
  } cases[] = {{8, 0xA5, 0xA5},
               {8, 0x1FF, 0xFF},
               {16, 0x8001, 0x8001},
               {1, 0xFFFF, 1},
               {32, 0x80000001u, 0x80000001u},
               {0, 0xFFFF, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doCount);
    TarnSDK_WriteSlotDO(0, 2, c.doCount, c.value);
    // Both start at the opposite of a likely result, so the zero inputs checked below must really
    // have been written.
    TARN_DWORD in = 1, out = 0;
    EXPECT_EQ(TarnSDK_ReadSlotDIO(0, 2, 32, 32, &in, &out), 0);
    EXPECT_EQ(out, c.expect);
    EXPECT_EQ(in, 0u);
    uint32_t seen = 0;
    EXPECT_TRUE(tarnsim::GetParallelOutputs(2, &seen));
    EXPECT_EQ(seen, c.expect);
  }
  // Bit n is channel n, one at a time.
  TarnSDK_WriteSlotDO(0, 2, 32, 0);
  // Each pass clears its channel again, so the next one starts from 0 and the word must equal
  // exactly one bit: channel 5 reads back as 0x20. The null DI pointer shows that one half can be
  // left out.
  for (int ch = 0; ch < 32; ++ch) {
    ASSERT_EQ(TarnSDK_WriteSlotDOBit(0, 2, 32, ch, 1), 0);
    TARN_DWORD out = 0;
    ASSERT_EQ(TarnSDK_ReadSlotDIO(0, 2, 0, 32, nullptr, &out), 0);
    ASSERT_EQ(out, 1u << ch);
    ASSERT_EQ(TarnSDK_WriteSlotDOBit(0, 2, 32, ch, 0), 0);
  }
  // Inputs set by the test come back masked to the DI count asked for.
  ASSERT_TRUE(tarnsim::SetParallelInputs(2, 0x00F0000F));
  // With 8 inputs asked for, 0x00F0000F comes back as 0x0F; with a DO count of 0 the old 7 in out
  // must be overwritten with 0.
  TARN_DWORD in = 0, out = 7;
  EXPECT_EQ(TarnSDK_ReadSlotDIO(0, 2, 8, 0, &in, &out), 0);
  EXPECT_EQ(in, 0x0Fu);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(TarnSDK_ReadSlotDIO(0, 2, 32, 0, &in, nullptr), 0);
  EXPECT_EQ(in, 0x00F0000Fu);
}

TEST_F(TarnSdk, SlotCallsFailCleanlyAndWriteEveryOutput) {
  tarnsim::InstallSlot(1, tarnsim::MakeParallelModule("5050 DIO", 1, 8, 8));
  tarnsim::InstallSlot(3, tarnsim::MakeSerialBusCard("5090 SERIAL", ""));
  for (int slot : {0, 3, -1, 10}) {  // empty, not a parallel module, out of range
    SCOPED_TRACE(slot);
    // Outputs are preloaded with junk because a failing call must still zero them; a caller that
    // ignores the result then never works with stale data.
    TARN_DWORD a = 0xDEAD, b = 0xBEEF;
    EXPECT_EQ(TarnSDK_ReadSlotDIO(0, slot, 8, 8, &a, &b), TARNSDK_NO_MODULE);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(TarnSDK_WriteSlotDOBit(0, slot, 8, 0, 1), TARNSDK_NO_MODULE);
    EXPECT_EQ(TarnSDK_ClearSlotLatch(0, slot), TARNSDK_NO_MODULE);
    a = b = 0xDEAD;
    TarnSDK_ReadSlotLatch(0, slot, 8, 8, 1, &a, &b);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    a = 0xDEAD;
    TarnSDK_ReadSlotCounter(0, slot, 0, &a);
    EXPECT_EQ(a, 0u);
    a = 0xDEAD;
    TarnSDK_ReadSlotDICounter(0, slot, 0, 8, &a);
    EXPECT_EQ(a, 0u);
    TarnSDK_WriteSlotDO(0, slot, 8, 0xFF);  // ignored, must not crash
  }
  // Bad counts and channels on a real module.
  TARN_DWORD a = 0xDEAD, b = 0xBEEF;
  // One bad count fails the whole call: the DO count of 8 is fine, yet both outputs are zeroed.
  EXPECT_EQ(TarnSDK_ReadSlotDIO(0, 1, 33, 8, &a, &b), TARNSDK_BAD_ARGUMENT);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(TarnSDK_ReadSlotDIO(0, 1, -1, 8, nullptr, nullptr), TARNSDK_BAD_ARGUMENT);
  EXPECT_EQ(TarnSDK_WriteSlotDOBit(0, 1, 8, 8, 1), TARNSDK_BAD_ARGUMENT);  // channel past the count
  // Two limits apply to a channel: the count passed in and the module's own size. Channel 12 is
  // within 16 but not within the 8 the module has.
  EXPECT_EQ(TarnSDK_WriteSlotDOBit(0, 1, 16, 12, 1), TARNSDK_BAD_ARGUMENT);  // past the module's 8
  EXPECT_EQ(TarnSDK_WriteSlotDOBit(0, 1, 8, -1, 1), TARNSDK_BAD_ARGUMENT);
  a = 0xDEAD;
  TarnSDK_ReadSlotDICounter(0, 1, 8, 8, &a);
  EXPECT_EQ(a, 0u);
  a = b = 0xDEAD;
  TarnSDK_ReadSlotLatch(0, 1, 8, 8, 2, &a, &b);  // no latch type 2
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  // Null out-pointers everywhere.
  TarnSDK_ReadSlotLatch(0, 1, 8, 8, 1, nullptr, nullptr);
  TarnSDK_ReadSlotCounter(0, 1, 0, nullptr);
  TarnSDK_ReadSlotDICounter(0, 1, 0, 8, nullptr);
  EXPECT_EQ(TarnSDK_ReadSlotDIO(0, 1, 8, 8, nullptr, nullptr), 0);
}

TEST_F(TarnSdk, LatchesAndCounters) {
  tarnsim::InstallSlot(4, tarnsim::MakeParallelModule("5051 DIO", 1, 8, 8));
  // Clearing empties the latches without sampling the present levels. Channel 1 is at 0 here, yet
  // it is missing from the low latch read below, because only later changes of the inputs are
  // recorded.
  ASSERT_EQ(TarnSDK_ClearSlotLatch(0, 4), 0);
  ASSERT_TRUE(tarnsim::SetParallelInputs(4, 0x03));
  ASSERT_TRUE(tarnsim::SetParallelInputs(4, 0x02));  // channel 0 falls
  ASSERT_TRUE(tarnsim::SetParallelInputs(4, 0x03));  // and rises again
  TarnSDK_WriteSlotDO(0, 4, 8, 0x80);
  TARN_DWORD in = 0, out = 0;
  TarnSDK_ReadSlotLatch(0, 4, 8, 8, 1, &in, &out);
  EXPECT_EQ(in, 0x03u);
  EXPECT_EQ(out, 0x80u);
  // Type 1 gives channels seen at 1 and type 0 those seen at 0, so a channel can be in both.
  // Channel 0 went 1, 0, 1 and is in both; channel 1 stayed at 1 after the first change, which
  // leaves 0xFF - 0x02 = 0xFD.
  TarnSDK_ReadSlotLatch(0, 4, 8, 8, 0, &in, &out);
  EXPECT_EQ(in, 0xFDu);  // every channel but 1 was seen at 0
  EXPECT_EQ(out, 0x7Fu);
  // Four inputs of 0xFD give 0x0D, and two outputs of 0x7F give 0x03.
  TarnSDK_ReadSlotLatch(0, 4, 4, 2, 0, &in, &out);  // masked to the counts asked for
  EXPECT_EQ(in, 0x0Du);
  EXPECT_EQ(out, 0x03u);
  ASSERT_EQ(TarnSDK_ClearSlotLatch(0, 4), 0);
  // The inputs are still at 0x03, but the latch reads 0 until they are set again.
  TarnSDK_ReadSlotLatch(0, 4, 8, 8, 1, &in, &out);
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 0u);

  // DI counters count rising edges: channel 0 rose twice, channel 1 once.
  TARN_DWORD c = 0;
  // The edges were counted before the latches were cleared above, so this also shows that
  // ClearSlotLatch leaves the DI counters alone.
  TarnSDK_ReadSlotDICounter(0, 4, 0, 8, &c);
  EXPECT_EQ(c, 2u);
  TarnSDK_ReadSlotDICounter(0, 4, 1, 8, &c);
  EXPECT_EQ(c, 1u);
  // Clears one channel only; channel 1 must still read 1 afterwards.
  TarnSDK_ClearSlotDICounter(0, 4, 0, 8);
  TarnSDK_ReadSlotDICounter(0, 4, 0, 8, &c);
  EXPECT_EQ(c, 0u);
  TarnSDK_ReadSlotDICounter(0, 4, 1, 8, &c);
  EXPECT_EQ(c, 1u);

  ASSERT_TRUE(tarnsim::SetParallelCounter(4, 1, 123456));
  TarnSDK_ReadSlotCounter(0, 4, 1, &c);
  EXPECT_EQ(c, 123456u);
  TarnSDK_ClearSlotCounter(0, 4, 1);
  TarnSDK_ReadSlotCounter(0, 4, 1, &c);
  EXPECT_EQ(c, 0u);
  EXPECT_FALSE(tarnsim::SetParallelCounter(4, 32, 1));
}

TEST_F(TarnSdk, DelayWaitsAtLeastTheTimeAsked) {
  for (TARN_DWORD us : {0u, 1u, 50u, 1000u, 20000u}) {
    auto t0 = std::chrono::steady_clock::now();
    _vex_us_delay(us);
    auto took = std::chrono::steady_clock::now() - t0;
    // Only the lower bound is checked, since the scheduler may make any wait longer.
    EXPECT_GE(took, std::chrono::microseconds(us)) << us;
  }
}

TEST_F(TarnSdk, BackplaneFileExample) {
  std::string error;
  ASSERT_TRUE(tarnsim::LoadBackplaneFile(
      std::string(QUOVIN_TARNSDK_TESTDATA) + "/backplane_example.txt", &error))
      << error;
  char name[20];
  EXPECT_EQ(TarnSDK_GetSlotModule(1, name), 1);
  EXPECT_STREQ(name, "5050 DIO");
  EXPECT_EQ(TarnSDK_GetSlotModule(3, name), 255);
  EXPECT_STREQ(name, "5090 SERIAL");
  EXPECT_EQ(TarnSDK_GetSlotModule(2, name), 0);
  // All 16 outputs are written at once, so 0x1234 coming back whole shows that the file gave the
  // module at least the channels this value uses.
  TarnSDK_WriteSlotDO(0, 1, 16, 0x1234);
  TARN_DWORD out = 0;
  EXPECT_EQ(TarnSDK_ReadSlotDIO(0, 1, 16, 16, nullptr, &out), 0);
  EXPECT_EQ(out, 0x1234u);
}

TEST_F(TarnSdk, BackplaneFileUsesRegisteredKindsAndRejectsBadFiles) {
  // Static, so that the lambda can reach it without a capture and it outlives this test, as the
  // registered kind may.
  static tarnsim::EmulatorParams seen;
  tarnsim::RegisterEmulatorKind(
      "probe-card", [](const tarnsim::EmulatorParams &p) -> std::shared_ptr<tarnsim::SlotEmulator> {
        seen = p;
        // A null result is how a factory refuses its settings; the loader reports it with the same
        // message as an unknown kind.
        if (p.count("fail")) return nullptr;
        return std::make_shared<ProbeCard>(6, 0x21, p.at("name"));
      });
  testenv::TempDir dir;
  std::string f = dir.file("bp.txt");
  testenv::WriteFile(
      f, "\n  # a comment\r\nslot 6 probe-card name=\"5493 AI CARD\" range=3 # trailing\r\n");
  std::string error;
  ASSERT_TRUE(tarnsim::LoadBackplaneFile(f, &error)) << error;
  // The map holds only the key=value pairs: no slot number, kind, quotes, carriage return or
  // trailing comment. Values stay text, so range is "3".
  EXPECT_EQ(seen, (tarnsim::EmulatorParams{{"name", "5493 AI CARD"}, {"range", "3"}}));
  char name[20];
  EXPECT_EQ(TarnSDK_GetSlotModule(6, name), 0x21);
  EXPECT_STREQ(name, "5493 AI CARD");

  struct Bad {
    const char *text;
    const char *error;
  } bad[] = {
      {"slot 1 parallel-dio\nslot 1 parallel-dio\n", "line 2: slot 1 given twice"},
      {"slot 10 parallel-dio\n", "line 1: slot number must be 0..9"},
      {"slot x parallel-dio\n", "line 1: slot number must be 0..9"},
      {"card 1 parallel-dio\n", "line 1: expected 'slot'"},
      {"slot 1\n", "line 1: expected 'slot <n> <kind>'"},
      {"slot 1 parallel-dio name=\"5050\n", "line 1: unterminated quote"},
      {"slot 1 parallel-dio di=33\n", "line 1: di must be 0..32"},
      {"slot 1 parallel-dio di=-1\n", "line 1: di must be a number"},
      {"slot 1 parallel-dio name=DIO\n",
       "line 1: name must start with the model number and have at most 19 characters"},
      {"slot 1 parallel-dio colour=red\n", "line 1: unknown key colour"},
      {"slot 1 parallel-dio novalue\n", "line 1: expected key=value: novalue"},
      {"slot 1 parallel-dio di=1 di=2\n", "line 1: key di given twice"},
      {"\nslot 2 no-such-kind\n", "line 2: unknown kind or bad settings for no-such-kind"},
      {"slot 2 probe-card name=5 fail=1\n", "line 1: unknown kind or bad settings for probe-card"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.text);
    testenv::WriteFile(f, b.text);
    // Emptied so that a message left from the previous case cannot pass for this one.
    error.clear();
    EXPECT_FALSE(tarnsim::LoadBackplaneFile(f, &error));
    EXPECT_EQ(error, b.error);
    // A failed load changes nothing.
    EXPECT_EQ(TarnSDK_GetSlotModule(6, name), 0x21);
  }
  EXPECT_FALSE(tarnsim::LoadBackplaneFile(dir.file("missing.txt"), &error));
}

// Eight threads on port I/O and parallel-module calls at once; run under TSan too.
TEST_F(TarnSdk, EightThreadsDoPortIo) {
  // Eight threads share four probe cards, t and t + 4 on the same one, so each card sees calls
  // from two threads at once.
  for (int s = 0; s < 4; ++s)
    tarnsim::InstallSlot(s, std::make_shared<ProbeCard>(s, 9, "5017 PROBE"));
  tarnsim::InstallSlot(5, tarnsim::MakeParallelModule("5056 DIO32", 1, 32, 32));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &wrong] {
      int slot = t % 4;
      for (int i = 0; i < 2000; ++i) {
        // i stays below 2000, so the offset never leaves the slot's 2048 ports.
        uint32_t off = uint32_t(i % 2048);
        if (_vex_inp(tarnsim::SlotBasePort(slot) + off) != uint8_t((slot << 4) | (off & 0x0F)))
          ++wrong;
        _vex_outp(tarnsim::SlotBasePort(slot) + off, uint32_t(i));
        // All threads change bits of one output word, each its own channel t. Setting a bit must
        // be a single step under the library's lock or equivalent, or one thread would undo
        // another's bit.
        if (TarnSDK_WriteSlotDOBit(0, 5, 32, t, i & 1) != 0) ++wrong;
        TARN_DWORD out = 0;
        if (TarnSDK_ReadSlotDIO(0, 5, 32, 32, nullptr, &out) != 0) ++wrong;
        // Runs for i = 0, 100 up to 1900, 20 times in each thread, which gives the 160 routing
        // entries expected at the end.
        if (i % 100 == 0) {
          TarnSDK_RouteComToSlot(-1);
          TarnSDK_RecordError(uint32_t(i));
          char name[20];
          if (TarnSDK_GetSlotModule(slot, name) != 9) ++wrong;
        }
      }
      TarnSDK_WriteSlotDOBit(0, 5, 32, t, 1);
    });
  // The cards' plain vectors are read below, so all threads must have finished first.
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  uint32_t out = 0;
  ASSERT_TRUE(tarnsim::GetParallelOutputs(5, &out));
  EXPECT_EQ(out, 0xFFu);  // each thread's own channel ends at 1
  size_t writes = 0;
  for (int s = 0; s < 4; ++s)
    writes += std::static_pointer_cast<ProbeCard>(tarnsim::GetSlot(s))->writes.size();
  // Each of the four cards gets 4000 writes; a lost append would make the total fall short of
  // 16000.
  EXPECT_EQ(writes, 8u * 2000u);
  EXPECT_EQ(tarnsim::RoutingHistory().size(), 8u * 20u);
}

}  // namespace
