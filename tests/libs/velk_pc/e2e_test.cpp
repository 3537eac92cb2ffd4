// The command library through the real serial-port library and the serial-module simulator on
// a pty, with checksum mode off and on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comlyn/comlyn.h"
#include "support/test_env.h"
#include "support/velk_sim.h"
#include "velk_pc.h"
#include "win32/comports.h"

namespace {

// The number is only a label until Start binds it to the simulator's pty with
// SetComPortDevicePath.
constexpr uint8_t kPort = 4;
constexpr uint32_t kTimeout = 1000;

// Each test runs once per parameter value. The same value sets the simulator's checksum option and
// the flag passed through cs(), because both ends must agree on whether two checksum digits follow
// the text.
class VelkOnSimulator : public ::testing::TestWithParam<bool> {
 protected:
  uint32_t cs() const { return GetParam() ? 1 : 0; }

  // A module string holds the address in hexadecimal, the kind and its options, so "1F dio di=8
  // do=8" answers at 0x1F. The order matters: the simulator must exist before its path can be
  // given to the port, and the port needs that path before it is opened.
  void Start(std::vector<std::string> modules, const std::string &script = "") {
    testenv::VelkSim::Options o;
    o.checksum = GetParam();
    o.modules = std::move(modules);
    o.script = script;
    sim_ = std::make_unique<testenv::VelkSim>(dir_.path(), o);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_TRUE(SetComPortDevicePath(kPort, sim_->path()));
    ASSERT_EQ(COMLYN_OK, Comlyn_OpenPort(kPort, 9600, 8, 0, 0));
  }
  void TearDown() override {
    Comlyn_ClosePort(kPort);
    if (sim_) sim_->Stop();
  }
  // What the simulator received, without checksum digits and CR.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (std::string rx : sim_->Received()) {
      // The carriage return is logged as the two characters backslash and r. It goes first because
      // the checksum digits stand before it: with checksums on, "@1F" arrives as "@1F", two digits
      // and that pair, and loses two characters twice.
      if (rx.size() >= 2 && rx.compare(rx.size() - 2, 2, "\\r") == 0) rx.resize(rx.size() - 2);
      if (GetParam() && rx.size() >= 2) rx.resize(rx.size() - 2);
      out.push_back(rx);
    }
    return out;
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  // Declared after dir_ so that it is destroyed first, while the directory it was given still
  // exists.
  std::unique_ptr<testenv::VelkSim> sim_;
};

TEST_P(VelkOnSimulator, DigitalOutputsWrittenAndReadBack) {
  Start({"1F dio di=8 do=8"});
  ASSERT_EQ("OK", sim_->Control("set 1F di=5A"));
  // Only the low 8 bits fit 8 outputs: 0x1A5 goes out as A5.
  EXPECT_EQ(0u, VELK_Write_DO(kPort, 0x1F, -1, 8, 0x1A5, cs(), kTimeout));
  EXPECT_EQ("A5", sim_->Control("get 1F do"));
  // A5 is 1010 0101; switching on output 1 gives 1010 0111, which is A7.
  EXPECT_EQ(0u, VELK_Write_DO_Bit(kPort, 0x1F, -1, 1, 8, 1, cs(), kTimeout));
  EXPECT_EQ("A7", sim_->Control("get 1F do"));

  uint32_t di = 0, dout = 0;
  uint8_t diBits[8] = {}, doBits[8] = {};
  EXPECT_EQ(0u, VELK_Read_DIO(kPort, 0x1F, -1, 8, 8, cs(), kTimeout, &di, &dout, diBits, doBits));
  EXPECT_EQ(0x5Au, di);
  EXPECT_EQ(0xA7u, dout);
  // Element 0 is the lowest bit: 0x5A is 0101 1010, so the list starts 0, 1, 0, 1.
  const uint8_t wantDi[8] = {0, 1, 0, 1, 1, 0, 1, 0}, wantDo[8] = {1, 1, 1, 0, 0, 1, 0, 1};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(wantDi[k], diBits[k]) << k;
    EXPECT_EQ(wantDo[k], doBits[k]) << k;
  }
  // The bit write appears as one command of its own, with no read of the outputs before it.
  EXPECT_EQ((std::vector<std::string>{"@1FA5", "#1FA101", "@1F"}), Commands());
}

TEST_P(VelkOnSimulator, SubModuleInputsAndLatches) {
  Start({"02 dio di=16 do=16"});
  ASSERT_EQ("OK", sim_->Control("set 02 S2.di=00F0"));
  ASSERT_EQ("OK", sim_->Control("set 02 S2.di=0000"));  // inputs 4-7 rose and fell
  EXPECT_EQ(0u, VELK_Write_DO(kPort, 2, 2, 16, 0x1234, cs(), kTimeout));
  uint32_t di = 0xFFFF, dout = 0;
  EXPECT_EQ(0u, VELK_Read_DIO(kPort, 2, 2, 16, 16, cs(), kTimeout, &di, &dout, nullptr, nullptr));
  EXPECT_EQ(0u, di);
  EXPECT_EQ(0x1234u, dout);

  uint32_t in = 0, out = 0;
  uint8_t inBits[16] = {};
  EXPECT_EQ(
      0u, VELK_Read_DIO_Latch(kPort, 2, 2, 16, 16, 1, cs(), kTimeout, &in, &out, inBits, nullptr));
  EXPECT_EQ(0x00F0u, in);  // high latch: inputs that were on
  EXPECT_EQ(0x1234u, out);
  EXPECT_EQ(1, inBits[4]);
  EXPECT_EQ(0, inBits[3]);
  EXPECT_EQ(0u, VELK_Clear_DIO_Latch(kPort, 2, 2, cs(), kTimeout));
  EXPECT_EQ(
      0u, VELK_Read_DIO_Latch(kPort, 2, 2, 16, 16, 1, cs(), kTimeout, &in, &out, nullptr, nullptr));
  EXPECT_EQ(0u, in);
  // Clearing empties the output half as well, although no output was written in between.
  EXPECT_EQ(0u, out);
  EXPECT_EQ((std::vector<std::string>{"#02S2001234", "@02S2", "$02S2L1", "$02S2C", "$02S2L1"}),
            Commands());
}

TEST_P(VelkOnSimulator, CountersReadAndCleared) {
  Start({"05 counter channels=2", "06 counter channels=2 format=dec", "07 dio di=8 do=0"});
  // 3735928559 is 0xDEADBEEF. Both this and 4000000000 exceed 2147483647, so a signed 32-bit
  // conversion would not hold them.
  ASSERT_EQ("OK", sim_->Control("set 05 counter1=3735928559"));
  ASSERT_EQ("OK", sim_->Control("set 06 counter0=4000000000"));
  ASSERT_EQ("OK", sim_->Control("set 05 overflow1=3"));
  // On, off, on makes two rising edges, hence the count of 2 below.
  ASSERT_EQ("OK", sim_->Control("set 07 di=01"));
  ASSERT_EQ("OK", sim_->Control("set 07 di=00"));
  ASSERT_EQ("OK", sim_->Control("set 07 di=01"));

  uint32_t counter = 0;
  EXPECT_EQ(0u, VELK_Read_Counter(kPort, 5, -1, 1, cs(), kTimeout, &counter));
  EXPECT_EQ(0xDEADBEEFu, counter);
  EXPECT_EQ(0u, VELK_Read_Counter(kPort, 6, -1, 0, cs(), kTimeout, &counter));  // decimal reply
  EXPECT_EQ(4000000000u, counter);
  int32_t overflow = -1;
  EXPECT_EQ(0u, VELK_Read_Overflow(kPort, 5, -1, 1, cs(), kTimeout, &overflow));
  EXPECT_EQ(3, overflow);
  EXPECT_EQ(0u, VELK_Clear_Counter(kPort, 5, -1, 1, cs(), kTimeout));
  EXPECT_EQ("0", sim_->Control("get 05 counter1"));

  EXPECT_EQ(0u, VELK_Read_DI_Counter(kPort, 7, -1, 0, 8, cs(), kTimeout, &counter));
  EXPECT_EQ(2u, counter);
  EXPECT_EQ(0u, VELK_Clear_DI_Counter(kPort, 7, -1, 0, 8, cs(), kTimeout));
  EXPECT_EQ("0", sim_->Control("get 07 dicounter0"));
}

TEST_P(VelkOnSimulator, AnalogInputsOneAndAll) {
  // With 24 inputs VELK_Read_AI has to pick the channel's field out of a reply holding several,
  // with 8 it reads a reply for that channel alone, so both module sizes are tried.
  Start({"03 ai channels=8", "04 ai channels=24"});
  ASSERT_EQ("OK", sim_->Control("set 03 ai2=-2.5 ai7=12.345"));
  ASSERT_EQ("OK", sim_->Control("set 04 ai0=1.5 ai5=6.25"));
  float v = 0;
  EXPECT_EQ(0u, VELK_Read_AI(kPort, 3, -1, 2, 8, cs(), kTimeout, 0, &v, nullptr));
  EXPECT_EQ(-2.5f, v);
  EXPECT_EQ(0u, VELK_Read_AI(kPort, 4, -1, 5, 24, cs(), kTimeout, 0, &v, nullptr));
  EXPECT_EQ(6.25f, v);

  float all[VELK_AI_MAX_CHANNELS];
  // The fill value marks elements the call leaves alone.
  for (float &f : all) f = -1.0f;
  EXPECT_EQ(0u, VELK_Read_AI_ALL(kPort, 3, -1, cs(), kTimeout, 0, all, nullptr));
  EXPECT_EQ(-2.5f, all[2]);
  // The parsed text and the literal round to the same float, so an exact comparison holds.
  EXPECT_EQ(12.345f, all[7]);
  EXPECT_EQ(0.0f, all[0]);
  EXPECT_EQ(-1.0f, all[8]);  // the module has 8 channels

  ASSERT_EQ("OK", sim_->Control("set 03 ai1=+9999.9"));
  EXPECT_EQ(uint32_t{VELK_STATUS_OVER_RANGE},
            VELK_Read_AI(kPort, 3, -1, 1, 8, cs(), kTimeout, 0, &v, nullptr));
  // The value is stored even though the status is not 0.
  EXPECT_EQ(9999.9f, v);
}

TEST_P(VelkOnSimulator, AnalogOutputWrittenAndReadBack) {
  Start({"08 ao channels=4"});
  EXPECT_EQ(0u, VELK_Write_AO(kPort, 8, -1, 1, 4, -2.5f, cs(), kTimeout));
  EXPECT_EQ("-2.500", sim_->Control("get 08 ao1"));
  const float v = 7.125f;
  EXPECT_EQ(0u, VELK_Write_AO_DOTNET(kPort, 8, -1, 2, 4, &v, cs(), kTimeout));
  float back = 0;
  EXPECT_EQ(0u, VELK_Read_AO(kPort, 8, -1, 1, 4, cs(), kTimeout, &back));
  EXPECT_EQ(-2.5f, back);
  EXPECT_EQ(0u, VELK_Read_AO(kPort, 8, -1, 2, 4, cs(), kTimeout, &back));
  EXPECT_EQ(7.125f, back);
  EXPECT_EQ((std::vector<std::string>{"#081-02.500", "#082+07.125", "$0861", "$0862"}), Commands());
}

TEST_P(VelkOnSimulator, FailuresPassThroughAndLeaveOutputsAlone) {
  // The scripted refusal is used up by the first @01, so the read at the end of the test gets a
  // normal answer.
  Start({"01 dio"}, "once @01 => reply ?01\n");
  // Starting at 7 shows whether a failed call wrote to its outputs.
  uint32_t di = 7, dout = 7;
  // The module refuses the command: wrong first character.
  EXPECT_EQ(12u, VELK_Read_DIO(kPort, 1, -1, 8, 8, cs(), kTimeout, &di, &dout, nullptr, nullptr));
  EXPECT_EQ(7u, di);
  EXPECT_EQ(7u, dout);
  // No module at this address: the serial library's time-out, unchanged.
  EXPECT_EQ(uint32_t{COMLYN_TIMEOUT},
            VELK_Read_DIO(kPort, 0x44, -1, 8, 8, cs(), 100, &di, &dout, nullptr, nullptr));
  EXPECT_EQ(7u, di);
  // Without checksum mode a reply has no digits that could be wrong.
  if (GetParam()) {
    // A reply whose checksum digits are wrong: the serial library's status, unchanged.
    ASSERT_EQ("OK", sim_->Control("once $01L0 => badsum !000000"));
    uint32_t in = 7, out = 7;
    EXPECT_EQ(
        uint32_t{COMLYN_REPLY_CHECKSUM},
        VELK_Read_DIO_Latch(kPort, 1, -1, 8, 8, 0, cs(), kTimeout, &in, &out, nullptr, nullptr));
    EXPECT_EQ(7u, in);
    EXPECT_EQ(7u, out);
  }
  // The port serves the next command.
  EXPECT_EQ(0u, VELK_Read_DIO(kPort, 1, -1, 8, 8, cs(), kTimeout, &di, &dout, nullptr, nullptr));
  EXPECT_EQ(0u, di);
  EXPECT_EQ(0u, dout);
}

INSTANTIATE_TEST_SUITE_P(Checksum, VelkOnSimulator, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "On" : "Off"; });

// The library keeps no state: two threads, each on its own port and module, interleave freely.
TEST(VelkOnTwoPorts, ThreadsOnSeparatePortsDoNotDisturbEachOther) {
  testenv::ScopedRegistry registry;
  testenv::TempDir dir;
  testenv::VelkSim::Options a, b;
  // One port works without checksums and one with them, so a mode shared between the threads would
  // show up as failures.
  a.modules = {"01 ao channels=4"};
  a.name = "a";
  b.modules = {"02 ao channels=4"};
  b.name = "b";
  b.checksum = true;
  testenv::VelkSim simA(dir.path(), a), simB(dir.path(), b);
  ASSERT_TRUE(simA.ok()) << simA.error();
  ASSERT_TRUE(simB.ok()) << simB.error();
  ASSERT_TRUE(SetComPortDevicePath(5, simA.path()));
  ASSERT_TRUE(SetComPortDevicePath(6, simB.path()));
  ASSERT_EQ(COMLYN_OK, Comlyn_OpenPort(5, 9600, 8, 0, 0));
  ASSERT_EQ(COMLYN_OK, Comlyn_OpenPort(6, 9600, 8, 0, 0));

  // Failures are counted in an int that belongs to one thread and is read only after join, so no
  // lock is needed.
  auto run = [](uint32_t port, int16_t address, uint32_t checksum, float base, int *failures) {
    for (int k = 0; k < 25; ++k) {
      // Steps of 0.25 are exact in binary and fit three decimals, so the value survives the trip
      // through text and can be compared with !=.
      const float v = base + static_cast<float>(k) * 0.25f;
      float back = 0;
      // The read is skipped when the write fails, so a round adds at most one failure.
      if (VELK_Write_AO(port, address, -1, k % 4, 4, v, checksum, 1000) != 0 ||
          VELK_Read_AO(port, address, -1, k % 4, 4, checksum, 1000, &back) != 0 || back != v)
        ++*failures;
    }
  };
  int failuresA = 0, failuresB = 0;
  std::thread ta(run, 5, 1, 0, 1.0f, &failuresA);
  std::thread tb(run, 6, 2, 1, -9.0f, &failuresB);
  ta.join();
  tb.join();
  Comlyn_ClosePort(5);
  Comlyn_ClosePort(6);
  EXPECT_EQ(0, failuresA);
  EXPECT_EQ(0, failuresB);
  EXPECT_EQ("7.000", simA.Control("get 01 ao0"));  // last write to channel 0: k = 24
  EXPECT_EQ("-3.000", simB.Control("get 02 ao0"));
}

}  // namespace
