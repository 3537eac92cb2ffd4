// The serial-module simulator's module models, checked over a pty with the serial library: the
// replies the command library parses, per module kind, and its script and control channels.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comlyn/comlyn.h"
#include "support/pty_pair.h"
#include "support/test_env.h"
#include "support/velk_sim.h"
#include "win32/comports.h"

namespace {

constexpr uint8_t kPort = 4;

// One command sent and the exact text that must come back.
struct Exchange {
  const char *command;
  const char *reply;  // nullptr: no reply expected
};

class VelkSimModels : public ::testing::Test {
 protected:
  // The simulator starts first, because its path is what the port number gets mapped to. Returns
  // false as soon as one step fails, so callers assert on it.
  bool Start(testenv::VelkSim::Options o) {
    sim_ = std::make_unique<testenv::VelkSim>(dir_.path(), o);
    if (!sim_->ok()) return false;
    return SetComPortDevicePath(kPort, sim_->path()) &&
           Comlyn_OpenPort(kPort, 9600, 8, 0, 0) == COMLYN_OK;
  }
  void TearDown() override { Comlyn_ClosePort(kPort); }
  // Sends the steps in order to one running simulator, so a later reply may depend on an earlier
  // command. Where silence is expected the timeout is 150 instead of 1000, which keeps those steps
  // short. A wrong status ends the run; a wrong text is reported and the run goes on.
  void Run(const std::vector<Exchange> &steps, uint32_t checksum = 0) {
    for (const auto &s : steps) {
      SCOPED_TRACE(s.command);
      char reply[1024];
      uint16_t st =
          Comlyn_SendCommand(kPort, s.command, reply, s.reply ? 1000 : 150, checksum, nullptr);
      if (!s.reply) {
        EXPECT_EQ(st, COMLYN_TIMEOUT);
        continue;
      }
      ASSERT_EQ(st, COMLYN_OK);
      EXPECT_STREQ(reply, s.reply);
    }
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  // Declared last and so destroyed first, while its directory still exists.
  std::unique_ptr<testenv::VelkSim> sim_;
};

TEST_F(VelkSimModels, DigitalModule) {
  ASSERT_TRUE(Start({.addresses = {"01"}}));
  ASSERT_EQ(sim_->Control("set 01 di=A5"), "OK");  // rising edges on channels 0, 2, 5 and 7
  // Replies give outputs before inputs. Channel 1 off turns FF into FD. Channel 2 counted one
  // rising edge and channel 1 none. After 3C is written, $01L1 still shows the FF from before, and
  // $01L0 gives C35A, the complement of 3CA5. On S2, A5 with channel 3 on is AD, and with channel
  // 1 on as well AF.
  Run({
      {"@01FF", ">"},     {"@01", ">FFA5"},     {"@01DI", "!010FFA5"}, {"#01A100", ">"},
      {"@01", ">FDA5"},   {"#01A901", "?01"},  // channel 9 of 8
      {"@01DO3C", "!01"}, {"@01", ">3CA5"},     {"#012", "!0100001"},  {"#011", "!0100000"},
      {"$01C2", "!01"},   {"#012", "!0100000"}, {"#018", "?01"},       {"$01L1", "!FFA5"},
      {"$01L0", "!C35A"}, {"$01C", "!01"},      {"$01L1", "!0000"},    {"$01M", "!015050"},
      {"@01S2", ">0000"}, {"#01S200A5", ">"},   {"@01S2", ">A500"},    {"#01S21301", ">"},
      {"@01S2", ">AD00"}, {"@01S2SC011", ">"},  {"@01S2", ">AF00"},    {"@01S1", ">0000"},
      {"#01Q", "?01"},    {"#09", nullptr},  // no module at 09
  });
  EXPECT_EQ(sim_->Control("get 01 do"), "3C");
  EXPECT_EQ(sim_->Control("get 01 S2.do"), "AF");
}

// The reply width follows the channel counts. In module 02, D0 is output 24, so 12345678 becomes
// 13345678. B7 is output 15, which is already off, so nothing changes; B4 is output 12, and
// clearing it turns 56 into 46.
TEST_F(VelkSimModels, DigitalLayoutsByChannelCounts) {
  ASSERT_TRUE(Start({.modules = {"02 dio di=0 do=32", "03 dio di=32 do=0", "04 dio di=16 do=16",
                                 "05 dio di=4 do=4", "06 dio di=0 do=8"}}));
  ASSERT_EQ(sim_->Control("set 03 di=89ABCDEF"), "OK");
  ASSERT_EQ(sim_->Control("set 04 di=1234 do=ABCD"), "OK");
  ASSERT_EQ(sim_->Control("set 05 di=9 do=6"), "OK");
  ASSERT_EQ(sim_->Control("set 06 do=81"), "OK");
  Run({
      {"@0212345678", ">"},
      {"@02", ">12345678"},
      {"#02D001", ">"},
      {"@02", ">13345678"},
      {"#02B700", ">"},
      {"@02", ">13345678"},
      {"#02B400", ">"},
      {"@02", ">13344678"},
      {"@03", ">89ABCDEF"},
      {"@04", ">ABCD1234"},
      {"$04L1", "!0ABCD1234"},
      {"@05", ">0609"},
      {"$05L1", "!0609"},
      {"$06L1", "!810000"},
  });
}

TEST_F(VelkSimModels, AnalogAndCounterModules) {
  // The script sets the start values. 305419896 is 12345678 in hexadecimal, the default counter
  // format, while module 07 answers 42 as decimal digits. aitext1 is returned as written, without
  // number formatting.
  ASSERT_TRUE(Start({.modules = {"04 ai channels=3", "05 ao channels=4", "06 counter channels=2",
                                 "07 counter channels=1 format=dec name=5080D", "08 ao channels=1"},
                     .script = "set 04 ai0=1.5 ai2=+9999.9 aitext1=-0000\nset 06 "
                               "counter1=305419896 overflow1=3\nset 07 counter0=42\n"}));
  // A channel digit comes before the value on module 05: "#05203.250" puts 3.25 on channel 2.
  // Module 08 has one channel and takes no digit, so "#08123.456" is 123.456 and not 23.456 on
  // channel 1. $0661 clears both the count and the overflow of counter 1.
  Run({
      {"#04", ">+01.500-0000+9999.900"},
      {"#042", ">+9999.900"},
      {"#041", ">-0000"},
      {"#040", ">+01.500"},
      {"#043", "?04"},
      {"#04S1C0", ">+00.000"},
      {"#04S1", ">+00.000+00.000+00.000"},
      {"$04M", "!045017"},
      {"#051-02.500", ">"},
      {"$0561", "!05-02.500"},
      {"#0505.000", ">"},
      {"$056", "!05+05.000"},
      {"#05203.250", ">"},
      {"$0562", "!05+03.250"},
      {"#05S0C1-01.000", ">"},
      {"$05S0C16", "!05-01.000"},
      {"$0560", "!05+05.000"},
      {"#057+01.000", "?05"},
      {"#061", ">12345678"},
      {"$0671", "!063"},
      {"$0661", "!06"},
      {"#061", ">00000000"},
      {"$0671", "!060"},
      {"#062", "?06"},
      {"#06S1C0", ">00000000"},
      {"#070", ">00000000042"},
      {"$07M", "!075080D"},
      // A one-channel output takes "%06.3f" values of every width.
      {"#08123.456", ">"},
      {"$086", "!08+123.456"},
      {"#08-12.500", ">"},
      {"$086", "!08-12.500"},
      {"#0801.250", ">"},
      {"$086", "!08+01.250"},
  });
}

TEST_F(VelkSimModels, ChecksumModeIgnoresBadFrames) {
  ASSERT_TRUE(Start({.checksum = true, .addresses = {"01"}}));
  // The last two characters are the low byte of the sum of those before them: "!015050" adds up to
  // 14C hexadecimal, so 4C follows.
  Run({{"$01M", "!0150504C"}}, 1);
  // The library lets go of the port so that it cannot take a reply meant for the poll below.
  Comlyn_ClosePort(kPort);
  // Frames written by hand: a wrong sum and a frame too short to hold one get no reply.
  int fd = open(sim_->path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  for (const char *frame : {"$01M00\r", "1\r"})
    ASSERT_EQ(write(fd, frame, strlen(frame)), ssize_t(strlen(frame)));
  struct pollfd p = {fd, POLLIN, 0};
  // A result of 0 means that nothing arrived within 300 ms. The log check afterwards shows that
  // both frames did reach the simulator and were turned down.
  EXPECT_EQ(poll(&p, 1, 300), 0);
  close(fd);
  EXPECT_EQ(sim_->LogLines("BADSUM"), (std::vector<std::string>{"$01M00\\r", "1\\r"}));
}

TEST_F(VelkSimModels, ScriptRulesComeBeforeModels) {
  ASSERT_TRUE(Start({.addresses = {"01"},
                     .script = "# replies\nonce $01M => reply !01OTHER\n@01 => reply ?01\n"}));
  // The "once" rule is used up by the first $01M, so the second gets the model's answer. The @01
  // rule has no such limit and answers both times.
  Run({{"$01M", "!01OTHER"}, {"$01M", "!015050"}, {"@01", "?01"}, {"@01", "?01"}});
  ASSERT_EQ(sim_->Control("clear-rules"), "OK");
  Run({{"@01", ">0000"}});
  ASSERT_EQ(sim_->Control("* => silent"), "OK");
  Run({{"$01M", nullptr}});
  // A position of 0 means that the answer begins with ERROR; what follows it is left open.
  EXPECT_EQ(sim_->Control("set 01 nokey=1").rfind("ERROR", 0), 0u);
  EXPECT_EQ(sim_->Control("get 0Z do").rfind("ERROR", 0), 0u);
}

TEST_F(VelkSimModels, DeviceModeServesAGivenTty) {
  testenv::PtyPair pair(dir_.path());
  ASSERT_TRUE(pair.ok());
  // The simulator opens one end of the pair and the library the other, so here path() returns the
  // terminal it was given.
  sim_ = std::make_unique<testenv::VelkSim>(
      dir_.path(), testenv::VelkSim::Options{.addresses = {"0A"}, .device = pair.b()});
  ASSERT_TRUE(sim_->ok()) << sim_->error();
  EXPECT_EQ(sim_->path(), pair.b());
  ASSERT_TRUE(SetComPortDevicePath(kPort, pair.a()));
  ASSERT_EQ(Comlyn_OpenPort(kPort, 9600, 8, 0, 0), COMLYN_OK);
  Run({{"$0AM", "!0A5050"}, {"@0A", ">0000"}});
  EXPECT_EQ(sim_->Received(), (std::vector<std::string>{"$0AM\\r", "@0A\\r"}));
}

// A script the simulator cannot accept must keep it from starting, not be skipped line by line.
// "set 02 di=1" is well formed but names a module that was never declared.
TEST_F(VelkSimModels, BadScriptsStopTheSimulator) {
  for (const char *script : {"bogus line\n", "module 01 toaster\n", "module 01 dio di=40\n",
                             "#01 => shout x\n", "set 02 di=1\n", "#01 => long x\n"}) {
    SCOPED_TRACE(script);
    testenv::VelkSim sim(dir_.path(), {.script = script, .name = "bad"});
    EXPECT_FALSE(sim.ok());
  }
}

}  // namespace
