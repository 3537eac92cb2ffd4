// Command texts of every export, through a recording stand-in of the serial-port library:
// exact text, port, checksum flag and time-out as they reach the library.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fake_comlyn.h"
#include "support/test_env.h"
#include "velk_pc.h"
#include "velk_test_util.h"

using namespace velktest;

namespace {

// Checks the exact command text that each call hands to the serial-port layer, using a fake that
// records calls and returns scripted replies. A table pairs each call with its expected text and
// an acceptable reply, and one test runs the whole table under several checksum and time-out
// settings. Further tests cover the limits of port, address and slot, arguments that must be
// refused without sending, the largest analog output, and number formatting under a foreign
// locale. The fake's state is global, so it is reset before every test and again wherever a loop
// counts calls.
constexpr uint32_t kPort = 7;
constexpr int16_t A = 0x1F;  // address: upper-case hexadecimal in every command
constexpr int16_t M = -1;    // the module itself
constexpr int16_t S = 3;     // expansion slot 3

// One export call with fixed arguments. Checksum flag and time-out are left open and come in
// through Exch, so the same row can run under each mode; results go to Out.
struct CommandRow {
  const char *name;
  Call call;
  std::string command;
  std::string reply;  // a reply the export accepts, without checksum
};

// Builds the table from small factories that fix slot, channel and count and return the call. The
// counts are chosen on both sides of each point where the command format changes, so a moved limit
// alters at least one text.
std::vector<CommandRow> CommandRows() {
  std::vector<CommandRow> r;
  auto DO = [](int16_t slot, int16_t n, uint32_t v) {
    // Captured by copy, because the returned call runs long after the factory's parameters are
    // gone.
    return [=](const Exch &e, Out &) {
      return VELK_Write_DO(kPort, A, slot, n, v, e.checksum, e.timeout);
    };
  };
  // The count sets both the mask and the number of digits: one digit up to 4 outputs, two up to 8,
  // four up to 16 and eight above that. With 17 outputs, 0xABCDEF12 is cut to 0x1EF12 and sent as
  // 0001EF12. A count of 0 sends eight zeros.
  r.push_back({"DO module n0", DO(M, 0, 0xFFFFFFFF), "@1F00000000", ">"});
  r.push_back({"DO module n1", DO(M, 1, 0xFF), "@1F1", ">"});
  r.push_back({"DO module n4", DO(M, 4, 0xFF), "@1FF", ">"});
  r.push_back({"DO module n5", DO(M, 5, 0xFF), "@1F1F", ">"});
  r.push_back({"DO module n8", DO(M, 8, 0x1A5), "@1FA5", ">"});
  r.push_back({"DO module n9", DO(M, 9, 0xFFFF), "@1F01FF", ">"});
  r.push_back({"DO module n16", DO(M, 16, 0x12345), "@1F2345", ">"});
  r.push_back({"DO module n17", DO(M, 17, 0xABCDEF12), "@1F0001EF12", ">"});
  r.push_back({"DO module n32", DO(M, 32, 0xABCDEF12), "@1FABCDEF12", ">"});
  // On an expansion slot, 8 and 16 outputs use a '#' command with 00 before the data, while 32
  // outputs use '@' and the eight digits alone.
  r.push_back({"DO sub n8", DO(S, 8, 0x1A5), "#1FS300A5", ">"});
  r.push_back({"DO sub n16", DO(S, 16, 0x12345), "#1FS3002345", ">"});
  r.push_back({"DO sub n32", DO(S, 32, 0xABCDEF12), "@1FS3ABCDEF12", ">"});

  auto Bit = [](int16_t slot, int16_t c, int16_t n, int16_t b) {
    return [=](const Exch &e, Out &) {
      return VELK_Write_DO_Bit(kPort, A, slot, c, n, b, e.checksum, e.timeout);
    };
  };
  // With more than 8 outputs, a letter from A to D picks the bank of eight and a digit the output
  // in it: channel 12 is B4, channel 23 is C7, channel 31 is D7. With 8 outputs there is no split,
  // so channel 9 is sent as A9.
  r.push_back({"bit n8 c3", Bit(M, 3, 8, 0), "#1FA300", ">"});
  r.push_back({"bit n8 c9", Bit(M, 9, 8, 1), "#1FA901", ">"});
  r.push_back({"bit n16 c7", Bit(M, 7, 16, 1), "#1FA701", ">"});
  r.push_back({"bit n16 c12", Bit(M, 12, 16, 1), "#1FB401", ">"});
  r.push_back({"bit n32 c7", Bit(M, 7, 32, 1), "#1FA701", ">"});
  r.push_back({"bit n32 c8", Bit(M, 8, 32, 0), "#1FB000", ">"});
  r.push_back({"bit n17 c23", Bit(M, 23, 17, 1), "#1FC701", ">"});
  r.push_back({"bit n32 c24", Bit(M, 24, 32, 1), "#1FD001", ">"});
  r.push_back({"bit n32 c31", Bit(M, 31, 32, 1), "#1FD701", ">"});
  // On a slot the channel is one hexadecimal digit after a 1, so 12 becomes 1C. The 32-output form
  // differs: two digits after SC and a one-digit value, so channel 26 set to 1 ends in 1A1.
  r.push_back({"bit sub n16 c12", Bit(S, 12, 16, 1), "#1FS31C01", ">"});
  r.push_back({"bit sub n8 c2", Bit(S, 2, 8, 0), "#1FS31200", ">"});
  r.push_back({"bit sub n32 c26", Bit(S, 26, 32, 1), "@1FS3SC1A1", ">"});

  auto DIC = [](int16_t slot, int16_t c, int16_t n) {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_DI_Counter(kPort, A, slot, c, n, e.checksum, e.timeout, &o.u1);
    };
  };
  // Up to 16 inputs the channel takes one hexadecimal digit, so 11 is B; from 17 inputs on it
  // takes two, so 27 is 1B. Slot commands put a C before the channel.
  r.push_back({"DI counter n16", DIC(M, 11, 16), "#1FB", "!1F12"});
  r.push_back({"DI counter n17", DIC(M, 27, 17), "#1F1B", "!1F12"});
  r.push_back({"DI counter sub n16", DIC(S, 11, 16), "#1FS3CB", "!1F12"});
  r.push_back({"DI counter sub n32", DIC(S, 27, 32), "#1FS3C1B", "!1F12"});
  auto DICC = [](int16_t slot, int16_t c, int16_t n) {
    return [=](const Exch &e, Out &) {
      return VELK_Clear_DI_Counter(kPort, A, slot, c, n, e.checksum, e.timeout);
    };
  };
  // The module form already has a C for clearing, and the slot form has only one C as well, so the
  // two differ just by the slot part.
  r.push_back({"clear DI counter n16", DICC(M, 11, 16), "$1FCB", "!1F"});
  r.push_back({"clear DI counter n17", DICC(M, 27, 17), "$1FC1B", "!1F"});
  r.push_back({"clear DI counter sub n8", DICC(S, 11, 8), "$1FS3CB", "!1F"});
  r.push_back({"clear DI counter sub n32", DICC(S, 27, 32), "$1FS3C1B", "!1F"});

  r.push_back({"counter",
               [](const Exch &e, Out &o) {
                 return VELK_Read_Counter(kPort, A, M, 10, e.checksum, e.timeout, &o.u1);
               },
               "#1FA", ">00001234"});
  r.push_back({"counter sub",
               [](const Exch &e, Out &o) {
                 return VELK_Read_Counter(kPort, A, S, 10, e.checksum, e.timeout, &o.u1);
               },
               "#1FS3CA", ">00001234"});
  r.push_back({"clear counter",
               [](const Exch &e, Out &) {
                 return VELK_Clear_Counter(kPort, A, M, 10, e.checksum, e.timeout);
               },
               "$1F6A", "!1F"});
  // The order turns round on a slot: the module form sends 6 and then channel A, the slot form
  // channel A and then 6. The overflow command does the same with its 7.
  r.push_back({"clear counter sub",
               [](const Exch &e, Out &) {
                 return VELK_Clear_Counter(kPort, A, S, 10, e.checksum, e.timeout);
               },
               "$1FS3CA6", "!1F"});
  r.push_back({"overflow",
               [](const Exch &e, Out &o) {
                 return VELK_Read_Overflow(kPort, A, M, 2, e.checksum, e.timeout, &o.i);
               },
               "$1F72", "!1F5"});
  r.push_back({"overflow sub",
               [](const Exch &e, Out &o) {
                 return VELK_Read_Overflow(kPort, A, S, 2, e.checksum, e.timeout, &o.i);
               },
               "$1FS3C27", "!1F5"});

  auto DIO = [](int16_t slot, int16_t di, int16_t dn) {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_DIO(kPort, A, slot, di, dn, e.checksum, e.timeout, &o.u1, &o.u2, o.b1.data(),
                           o.b2.data());
    };
  };
  // One input and no outputs on the module itself needs its own text ending in DI. The same counts
  // on a slot use the ordinary read command.
  r.push_back({"DIO DI1", DIO(M, 1, 0), "@1FDI", "!1F001"});
  r.push_back({"DIO DI8 DO8", DIO(M, 8, 8), "@1F", ">A55A"});
  r.push_back({"DIO DI0 DO16", DIO(M, 0, 16), "@1F", ">1234"});
  r.push_back({"DIO sub DI1", DIO(S, 1, 0), "@1FS3", ">01"});
  r.push_back({"DIO sub DI16 DO16", DIO(S, 16, 16), "@1FS3", "!12345678"});

  auto Latch = [](int16_t slot, int16_t type) {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_DIO_Latch(kPort, A, slot, 8, 8, type, e.checksum, e.timeout, &o.u1, &o.u2,
                                 o.b1.data(), o.b2.data());
    };
  };
  // The latch type goes out as the digit after L, so 1 gives L1 and 0 gives L0.
  r.push_back({"latch", Latch(M, 1), "$1FL1", "!A1B2"});
  r.push_back({"latch sub", Latch(S, 0), "$1FS3L0", "!A1B2"});
  r.push_back({"clear latch",
               [](const Exch &e, Out &) {
                 return VELK_Clear_DIO_Latch(kPort, A, M, e.checksum, e.timeout);
               },
               "$1FC", "!1F"});
  r.push_back({"clear latch sub",
               [](const Exch &e, Out &) {
                 return VELK_Clear_DIO_Latch(kPort, A, S, e.checksum, e.timeout);
               },
               "$1FS3C", "!1F"});

  auto AI = [](int16_t slot, int16_t c, int16_t n) {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_AI(kPort, A, slot, c, n, e.checksum, e.timeout, 0, &o.f, &o.h);
    };
  };
  const std::string eight = ">+01.000+02.000+03.000+04.000+05.000+06.000+07.000+08.000";
  // With a count of 0 or 1 the channel is left out, even when the caller passes 5. Counts 2 to 10
  // send one hexadecimal digit, and 11 to 20 send two, so channel 19 is 13.
  r.push_back({"AI n0", AI(M, 0, 0), "#1F", ">+01.000"});
  r.push_back({"AI n1", AI(M, 5, 1), "#1F", ">+01.000"});
  r.push_back({"AI n2 c5", AI(M, 5, 2), "#1F5", ">+01.000"});
  r.push_back({"AI n10 c15", AI(M, 15, 10), "#1FF", ">+01.000"});
  r.push_back({"AI n11 c12", AI(M, 12, 11), "#1F0C", ">+01.000"});
  r.push_back({"AI n20 c19", AI(M, 19, 20), "#1F13", ">+01.000"});
  // With 24 channels the command names no channel, so the reply has to hold enough values for
  // channel 5 to be picked out. That is why this row needs the eight-value reply.
  r.push_back({"AI n24 c5", AI(M, 5, 24), "#1F", eight});
  r.push_back({"AI sub c5", AI(S, 5, 8), "#1FS3C5", ">+01.000"});
  // Slot channels are written in decimal: 12 is sent as C12, whereas the module form of the same
  // channel is 0C.
  r.push_back({"AI sub c12", AI(S, 12, 16), "#1FS3C12", ">+01.000"});
  r.push_back({"AI all",
               [](const Exch &e, Out &o) {
                 return VELK_Read_AI_ALL(kPort, A, M, e.checksum, e.timeout, 0, o.fa.data(),
                                         o.ha.data());
               },
               "#1F", eight});
  r.push_back({"AI all sub",
               [](const Exch &e, Out &o) {
                 // The 2 before the output arrays goes with a reply of bare hexadecimal digits,
                 // where the module row passes 0 and gets signed decimals.
                 return VELK_Read_AI_ALL(kPort, A, S, e.checksum, e.timeout, 2, o.fa.data(),
                                         o.ha.data());
               },
               "#1FS3", ">00010002"});

  auto AO = [](int16_t slot, int16_t c, int16_t n, float v) {
    return [=](const Exch &e, Out &) {
      return VELK_Write_AO(kPort, A, slot, c, n, v, e.checksum, e.timeout);
    };
  };
  auto AOP = [](int16_t slot, int16_t c, int16_t n, float v) {
    return [=](const Exch &e, Out &) {
      // The address is that of the copy held in the closure, so it stays valid for the whole call.
      return VELK_Write_AO_DOTNET(kPort, A, slot, c, n, &v, e.checksum, e.timeout);
    };
  };
  // From 3 outputs on, the value has an explicit sign and at least two digits before the point:
  // 12.3456 is rounded to +12.346, and 123.456 simply grows longer. Below that, only a minus is
  // written and the width stays at six characters, as in 05.500 and -5.500.
  r.push_back({"AO n4 negative", AO(M, 1, 4, -2.5f), "#1F1-02.500", ">"});
  r.push_back({"AO n4 zero", AO(M, 1, 4, 0.0f), "#1F1+00.000", ">"});
  r.push_back({"AO n4 rounding", AO(M, 2, 4, 12.3456f), "#1F2+12.346", ">"});
  r.push_back({"AO n3 three digits", AO(M, 0, 3, 123.456f), "#1F0+123.456", ">"});
  // With exactly one output the channel is dropped, so the 6 passed here does not appear. A count
  // of 0 still sends it: channel 1 and 3.0 give 103.000.
  r.push_back({"AO n1", AO(M, 6, 1, 5.5f), "#1F05.500", ">"});
  r.push_back({"AO n1 negative", AO(M, 6, 1, -5.5f), "#1F-5.500", ">"});
  r.push_back({"AO n2", AO(M, 1, 2, 7.25f), "#1F107.250", ">"});
  r.push_back({"AO n2 negative", AO(M, 1, 2, -1.0f), "#1F1-1.000", ">"});
  r.push_back({"AO n0", AO(M, 1, 0, 3.0f), "#1F103.000", ">"});
  // Zero takes a minus sign on a slot but a plus on the module itself. Both texts are fixed here,
  // for the call by value and the one by pointer.
  r.push_back({"AO sub n4 zero", AO(S, 2, 4, 0.0f), "#1FS3C2-00.000", ">"});
  r.push_back({"AO sub n4 positive", AO(S, 2, 4, 3.5f), "#1FS3C2+03.500", ">"});
  r.push_back({"AO sub n4 negative", AO(S, 2, 4, -3.5f), "#1FS3C2-03.500", ">"});
  r.push_back({"AO sub n2", AO(S, 1, 2, 4.75f), "#1FS3C104.750", ">"});
  r.push_back({"AO sub n1 negative", AO(S, 0, 1, -4.75f), "#1FS3C0-4.750", ">"});
  r.push_back({"AO by pointer n4", AOP(M, 1, 4, -2.5f), "#1F1-02.500", ">"});
  r.push_back({"AO by pointer sub zero", AOP(S, 2, 4, 0.0f), "#1FS3C2-00.000", ">"});

  auto AOR = [](int16_t slot, int16_t c, int16_t n) {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_AO(kPort, A, slot, c, n, e.checksum, e.timeout, &o.f);
    };
  };
  // As with writing, a single output sends no channel. Otherwise the channel is one hexadecimal
  // digit after the 6, or before it on a slot.
  r.push_back({"AO read n1", AOR(M, 3, 1), "$1F6", "!1F+01.000"});
  r.push_back({"AO read n4 c3", AOR(M, 3, 4), "$1F63", "!1F+01.000"});
  r.push_back({"AO read n4 c11", AOR(M, 11, 16), "$1F6B", "!1F+01.000"});
  r.push_back({"AO read sub", AOR(S, 2, 4), "$1FS3C26", "!1F+01.000"});
  return r;
}

class VelkCommands : public ::testing::Test {
 protected:
  // The fake keeps its calls and reply between tests, so without this the call counts would
  // include those of an earlier test.
  void SetUp() override { fakecomlyn::Reset(); }
};

TEST_F(VelkCommands, EveryBandAndColumnSendsItsTextWithFlagAndTimeoutPassedThrough) {
  struct Mode {
    uint32_t checksum;
    uint32_t timeout;
    const char *suffix;  // the checksum digits that the library must cut
  };
  // 0x10000: only the low 16 bits of the flag count, so this is not checksum mode, but the
  // flag still reaches the serial-port library unchanged.
  const Mode modes[] = {{0, 150, ""}, {1, 2000, "9F"}, {0x10000, 7, ""}, {0x10001, 1, "00"}};
  for (const CommandRow &row : CommandRows()) {
    for (const Mode &m : modes) {
      SCOPED_TRACE(std::string(row.name) + " checksum=" + std::to_string(m.checksum));
      fakecomlyn::Reset();
      // The digits are added to the reply only where the low 16 bits of the flag are nonzero. If
      // the library left them on, a reply such as !1F12 would arrive as !1F129F.
      fakecomlyn::Script(row.reply + m.suffix);
      Out o;
      EXPECT_EQ(0u, row.call(Exch{m.checksum, m.timeout}, o));
      // Stops the test here if nothing was sent, since the next line takes the first recorded
      // call.
      ASSERT_EQ(1u, fakecomlyn::Calls().size());
      const auto &c = fakecomlyn::Calls()[0];
      EXPECT_EQ(row.command, c.command);
      EXPECT_EQ(kPort, c.port);
      EXPECT_EQ(m.checksum, c.checksumFlag);
      EXPECT_EQ(m.timeout, c.timeout);
      EXPECT_TRUE(c.scratchGiven);
    }
  }
}

// Port 255 and addresses 0 and 255 are still valid. Any negative slot means the module itself:
// -32768 gives a text without a slot part, just as -1 does, and slot 9 gives S9.
TEST_F(VelkCommands, PortAndAddressLimitsReachTheWire) {
  // One scripted reply serves all three calls. Its address digits fit only the first, so the other
  // two show that this command accepts a reply with a different address.
  fakecomlyn::Script("!00");
  EXPECT_EQ(0u, VELK_Clear_DIO_Latch(255, 0, -1, 0, 100));
  EXPECT_EQ(0u, VELK_Clear_DIO_Latch(1, 255, -32768, 0, 100));
  EXPECT_EQ(0u, VELK_Clear_DIO_Latch(1, 0x0A, 9, 0, 100));
  ASSERT_EQ(3u, fakecomlyn::Calls().size());
  EXPECT_EQ(255, fakecomlyn::Calls()[0].port);
  EXPECT_EQ("$00C", fakecomlyn::Calls()[0].command);
  EXPECT_EQ("$FFC", fakecomlyn::Calls()[1].command);
  EXPECT_EQ("$0AS9C", fakecomlyn::Calls()[2].command);
}

// Arguments that no command can carry: nothing is sent and the status says so.
TEST_F(VelkCommands, ArgumentsThatOverflowACommandSendNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char *name;
    std::function<uint32_t(Out &)> call;
  };
  const std::vector<Row> rows = {
      {"port 256", [](Out &) { return VELK_Write_DO(256, A, M, 8, 1, 0, 100); }},
      {"address -1", [](Out &) { return VELK_Write_DO(1, -1, M, 8, 1, 0, 100); }},
      {"address 256", [](Out &) { return VELK_Clear_DIO_Latch(1, 256, M, 0, 100); }},
      {"slot 10", [](Out &) { return VELK_Clear_DIO_Latch(1, A, 10, 0, 100); }},
      {"DO count -1", [](Out &) { return VELK_Write_DO(1, A, M, -1, 1, 0, 100); }},
      {"DO count 33", [](Out &) { return VELK_Write_DO(1, A, M, 33, 1, 0, 100); }},
      {"DO sub count 12", [](Out &) { return VELK_Write_DO(1, A, S, 12, 1, 0, 100); }},
      {"DO sub count 0", [](Out &) { return VELK_Write_DO(1, A, S, 0, 1, 0, 100); }},
      {"bit channel -1", [](Out &) { return VELK_Write_DO_Bit(1, A, M, -1, 8, 1, 0, 100); }},
      {"bit n8 channel 10", [](Out &) { return VELK_Write_DO_Bit(1, A, M, 10, 8, 1, 0, 100); }},
      {"bit n16 channel 18", [](Out &) { return VELK_Write_DO_Bit(1, A, M, 18, 16, 1, 0, 100); }},
      {"bit n32 channel 34", [](Out &) { return VELK_Write_DO_Bit(1, A, M, 34, 32, 1, 0, 100); }},
      {"bit value 100", [](Out &) { return VELK_Write_DO_Bit(1, A, M, 1, 8, 100, 0, 100); }},
      {"bit value -1", [](Out &) { return VELK_Write_DO_Bit(1, A, M, 1, 8, -1, 0, 100); }},
      {"bit sub value 10", [](Out &) { return VELK_Write_DO_Bit(1, A, S, 1, 8, 10, 0, 100); }},
      {"bit sub n16 channel 16",
       [](Out &) { return VELK_Write_DO_Bit(1, A, S, 16, 16, 1, 0, 100); }},
      {"bit count 33", [](Out &) { return VELK_Write_DO_Bit(1, A, M, 1, 33, 1, 0, 100); }},
      {"DI counter n16 channel 16",
       [](Out &o) { return VELK_Read_DI_Counter(1, A, M, 16, 16, 0, 100, &o.u1); }},
      {"DI counter n32 channel 256",
       [](Out &o) { return VELK_Read_DI_Counter(1, A, M, 256, 32, 0, 100, &o.u1); }},
      {"DI counter count -5",
       [](Out &o) { return VELK_Read_DI_Counter(1, A, M, 1, -5, 0, 100, &o.u1); }},
      {"clear DI counter channel -1",
       [](Out &) { return VELK_Clear_DI_Counter(1, A, M, -1, 8, 0, 100); }},
      {"counter channel 16", [](Out &o) { return VELK_Read_Counter(1, A, M, 16, 0, 100, &o.u1); }},
      {"clear counter channel -1", [](Out &) { return VELK_Clear_Counter(1, A, S, -1, 0, 100); }},
      {"overflow channel 16", [](Out &o) { return VELK_Read_Overflow(1, A, M, 16, 0, 100, &o.i); }},
      {"DIO DI count 40",
       [](Out &o) {
         return VELK_Read_DIO(1, A, M, 40, 0, 0, 100, &o.u1, &o.u2, o.b1.data(), o.b2.data());
       }},
      {"DIO DO count -1",
       [](Out &o) {
         return VELK_Read_DIO(1, A, M, 8, -1, 0, 100, &o.u1, &o.u2, o.b1.data(), o.b2.data());
       }},
      {"latch type 10",
       [](Out &o) {
         // The type has a single digit in the command, so 10 has no text.
         return VELK_Read_DIO_Latch(1, A, M, 8, 8, 10, 0, 100, &o.u1, &o.u2, o.b1.data(),
                                    o.b2.data());
       }},
      {"latch DI count -1",
       [](Out &o) {
         return VELK_Read_DIO_Latch(1, A, M, -1, 8, 0, 0, 100, &o.u1, &o.u2, o.b1.data(),
                                    o.b2.data());
       }},
      {"latch DO count 33",
       [](Out &o) {
         return VELK_Read_DIO_Latch(1, A, M, 0, 33, 0, 0, 100, &o.u1, &o.u2, o.b1.data(),
                                    o.b2.data());
       }},
      {"AI count 33", [](Out &o) { return VELK_Read_AI(1, A, M, 0, 33, 0, 100, 0, &o.f, &o.h); }},
      {"AI n10 channel 16",
       [](Out &o) { return VELK_Read_AI(1, A, M, 16, 10, 0, 100, 0, &o.f, &o.h); }},
      {"AI n24 channel 32",
       [](Out &o) { return VELK_Read_AI(1, A, M, 32, 24, 0, 100, 0, &o.f, &o.h); }},
      {"AI sub channel -1",
       [](Out &o) { return VELK_Read_AI(1, A, S, -1, 8, 0, 100, 0, &o.f, &o.h); }},
      {"AO NaN", [=](Out &) { return VELK_Write_AO(1, A, M, 1, 4, nan, 0, 100); }},
      {"AO infinity", [=](Out &) { return VELK_Write_AO(1, A, M, 1, 4, -inf, 0, 100); }},
      {"AO huge", [](Out &) { return VELK_Write_AO(1, A, M, 1, 4, 3.0e38f, 0, 100); }},
      {"AO at the limit",
       [](Out &) { return VELK_Write_AO(1, A, S, 1, 4, VELK_AO_MAX_MAGNITUDE, 0, 100); }},
      {"AO channel 10", [](Out &) { return VELK_Write_AO(1, A, M, 10, 4, 1.0f, 0, 100); }},
      {"AO count -2", [](Out &) { return VELK_Write_AO(1, A, M, 1, -2, 1.0f, 0, 100); }},
      {"AO by null pointer",
       [](Out &) { return VELK_Write_AO_DOTNET(1, A, M, 1, 4, nullptr, 0, 100); }},
      {"AO by pointer NaN",
       [=](Out &) { return VELK_Write_AO_DOTNET(1, A, M, 1, 4, &nan, 0, 100); }},
      {"AO read channel 16", [](Out &o) { return VELK_Read_AO(1, A, M, 16, 4, 0, 100, &o.f); }},
      {"AO read count 40", [](Out &o) { return VELK_Read_AO(1, A, M, 1, 40, 0, 100, &o.f); }},
      {"AI all slot 10",
       [](Out &o) { return VELK_Read_AI_ALL(1, A, 10, 0, 100, 0, o.fa.data(), o.ha.data()); }},
  };
  for (const Row &row : rows) {
    fakecomlyn::Reset();
    // A well-formed reply is waiting, so the error status cannot be put down to a silent or
    // garbled port.
    fakecomlyn::Script(">+01.000");
    Out o;
    EXPECT_EQ(uint32_t{VELK_STATUS_BAD_ARGUMENT}, row.call(o)) << row.name;
    EXPECT_TRUE(fakecomlyn::Calls().empty()) << row.name;
    // Compares with a freshly built Out, so a refused call must leave every result the caller
    // passed in as it was.
    ExpectSame(Out(), o, row.name);
  }
}

// The row for VELK_AO_MAX_MAGNITUDE shows that the limit itself is refused; this value lies just
// inside it. The nearest float to -999999.9 is -999999.875, which explains the digits in the text.
TEST_F(VelkCommands, LargestAnalogValueBelowTheLimitIsSent) {
  fakecomlyn::Script(">");
  EXPECT_EQ(0u, VELK_Write_AO(1, A, S, 1, 4, -999999.9f, 0, 100));
  ASSERT_EQ(1u, fakecomlyn::Calls().size());
  EXPECT_EQ("#1FS3C1-999999.875", fakecomlyn::Calls()[0].command);
}

// A program may set a locale whose decimal point is ','; the wire texts must not follow it.
TEST_F(VelkCommands, NumbersIgnoreTheProcessLocale) {
  testenv::TempDir dir;
  const std::string cmd =
      "localedef -i de_DE -f ISO-8859-1 " + dir.file("de_DE") + " >/dev/null 2>&1";
  // Building the locale depends on a system tool, so a machine without it skips the test instead
  // of failing it.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE here";
  // Has to be set before setlocale, which looks for the newly built locale in this directory.
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(nullptr, std::setlocale(LC_ALL, "de_DE"));
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  EXPECT_STREQ("2,5", probe);  // the locale is in effect

  // The four calls run under the foreign locale and only store their results. The checks wait
  // until the locale is back to C, so neither their messages nor a check that ends the test early
  // can be affected by it or leave it in force.
  fakecomlyn::Script(">");
  uint32_t wrote = VELK_Write_AO(1, A, M, 1, 4, -2.5f, 0, 100);
  fakecomlyn::Script(">+05.250");
  float ai = kF;
  // The raw output pointer may be null when only the converted value is wanted.
  uint32_t readAi = VELK_Read_AI(1, A, M, 1, 4, 0, 100, 0, &ai, nullptr);
  fakecomlyn::Script(">+01.500-02.250");
  float all[VELK_AI_MAX_CHANNELS] = {};
  uint32_t readAll = VELK_Read_AI_ALL(1, A, M, 0, 100, 0, all, nullptr);
  fakecomlyn::Script("!1F-7.125");
  float ao = kF;
  uint32_t readAo = VELK_Read_AO(1, A, M, 1, 4, 0, 100, &ao);

  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(0u, wrote);
  ASSERT_FALSE(fakecomlyn::Calls().empty());
  // Scripting a new reply does not clear the recorded calls, so the first entry is still the
  // write.
  EXPECT_EQ("#1F1-02.500", fakecomlyn::Calls()[0].command);
  EXPECT_EQ(0u, readAi);
  // A parser that followed the locale would stop at the point and return 5. The expected values
  // have exact binary forms, so they can be compared without a tolerance.
  EXPECT_EQ(5.25f, ai);
  EXPECT_EQ(0u, readAll);
  EXPECT_EQ(1.5f, all[0]);
  EXPECT_EQ(-2.25f, all[1]);
  EXPECT_EQ(0u, readAo);
  EXPECT_EQ(-7.125f, ao);
}

}  // namespace
