// Reply parsing of every export, through a recording stand-in of the serial-port library.
// Every row of the reply tables runs twice: as it stands, and in checksum mode with two
// checksum characters appended, which must give the same result.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_comlyn.h"
#include "velk_pc.h"
#include "velk_test_util.h"

using namespace velktest;

namespace {

constexpr int16_t A = 0x1F;
// Slot -1 means the module itself rather than one of its sub-modules.
constexpr int16_t M = -1;

// The reply is stored without checksum characters because RunRows appends them, and expect names
// only the fields that change, so everything else in the record has to keep its starting value.
struct ReplyRow {
  const char *name;
  Call call;
  std::string reply;
  uint32_t status;
  std::function<void(Out &)> expect;  // turns the untouched record into the expected one
};

// For calls that must leave the whole record alone, which covers the refused replies with status
// 12 and also one accepted reply that stores nothing.
const auto kUntouched = [](Out &) {};

// Runs each row plain and in checksum mode. The checksum characters are hexadecimal digits,
// so a parser that failed to cut them would read them as part of a number.
void RunRows(const std::vector<ReplyRow> &rows) {
  struct Mode {
    uint32_t checksum;
    const char *suffix;
  };
  for (const ReplyRow &row : rows) {
    // 0xFFFF shows that a non-zero flag other than 1 turns checksum mode on too. If the suffix
    // were not cut, "!1F12345" with "9F" would read as 123459.
    for (const Mode &m : {Mode{0, ""}, Mode{1, "9F"}, Mode{0xFFFF, "00"}}) {
      const std::string where =
          std::string(row.name) + " [" + row.reply + "] checksum=" + std::to_string(m.checksum);
      fakecomlyn::Reset();
      fakecomlyn::Script(row.reply + m.suffix);
      Out got;
      EXPECT_EQ(row.status, row.call(Exch{m.checksum, 100}, got)) << where;
      Out want;
      row.expect(want);
      ExpectSame(want, got, where);
    }
  }
}

class VelkReplies : public ::testing::Test {
 protected:
  void SetUp() override { fakecomlyn::Reset(); }
};

TEST_F(VelkReplies, DICounter) {
  Call c = [](const Exch &e, Out &o) {
    return VELK_Read_DI_Counter(1, A, M, 2, 8, e.checksum, e.timeout, &o.u1);
  };
  // The number starts after the three characters "!1F". 4294967295 is the last value that fits 32
  // bits; one more is refused instead of wrapping to 0. "-1" is accepted and gives the same bits
  // as that largest value.
  RunRows({
      {"decimal", c, "!1F12345", 0, [](Out &o) { o.u1 = 12345; }},
      {"plus sign", c, "!1F+42", 0, [](Out &o) { o.u1 = 42; }},
      {"leading blank", c, "!1F 77", 0, [](Out &o) { o.u1 = 77; }},
      {"negative kept as its 32-bit image", c, "!1F-1", 0, [](Out &o) { o.u1 = 0xFFFFFFFF; }},
      {"largest", c, "!1F4294967295", 0, [](Out &o) { o.u1 = 0xFFFFFFFF; }},
      {"too large", c, "!1F4294967296", 12, kUntouched},
      {"no number", c, "!1F", 12, kUntouched},
      {"no digits", c, "!1Fxyz", 12, kUntouched},
      {"too short", c, "!1", 12, kUntouched},
  });
}

TEST_F(VelkReplies, Counter) {
  Call c = [](const Exch &e, Out &o) {
    return VELK_Read_Counter(1, A, M, 3, e.checksum, e.timeout, &o.u1);
  };
  // The length of the reply, first character included, picks the base: 12 characters are decimal,
  // so ">00001234567" is 1234567, and the other lengths here are hexadecimal, so ">00001234" is
  // 0x1234. The length has to be taken after the checksum is cut, since the 12-character reply
  // arrives with 14. Hexadecimal reading stops after 8 digits, so ">ABCDEF0123" yields 0xABCDEF01.
  RunRows({
      {"12 characters are decimal", c, ">00001234567", 0, [](Out &o) { o.u1 = 1234567; }},
      {"9 characters are hexadecimal", c, ">00001234", 0, [](Out &o) { o.u1 = 0x1234; }},
      {"hexadecimal", c, ">ABCDEF01", 0, [](Out &o) { o.u1 = 0xABCDEF01; }},
      {"at most 8 hexadecimal digits", c, ">ABCDEF0123", 0, [](Out &o) { o.u1 = 0xABCDEF01; }},
      {"short hexadecimal", c, ">7", 0, [](Out &o) { o.u1 = 7; }},
      {"decimal beyond 32 bits", c, ">99999999999", 12, kUntouched},
      {"no number", c, ">", 12, kUntouched},
      {"no digits", c, ">ZZ", 12, kUntouched},
  });
}

TEST_F(VelkReplies, Overflow) {
  Call c = [](const Exch &e, Out &o) {
    return VELK_Read_Overflow(1, A, M, 2, e.checksum, e.timeout, &o.i);
  };
  // The length selects the form: 4 characters hold one digit, 7 hold four hexadecimal digits, 9
  // hold six decimal characters with an optional sign, and the other lengths tried here are
  // refused. This makes the checksum cut essential: "!1F12" with "9F" has 7 characters and would
  // pass for 0x129F instead of being refused.
  RunRows({
      {"4 characters: one digit", c, "!1F5", 0, [](Out &o) { o.i = 5; }},
      {"9 characters: decimal", c, "!1F000123", 0, [](Out &o) { o.i = 123; }},
      {"9 characters: negative decimal", c, "!1F-00042", 0, [](Out &o) { o.i = -42; }},
      {"7 characters: hexadecimal", c, "!1F00FF", 0, [](Out &o) { o.i = 0xFF; }},
      {"7 characters: largest", c, "!1FFFFF", 0, [](Out &o) { o.i = 0xFFFF; }},
      {"too short", c, "!1F", 12, kUntouched},
      {"other length", c, "!1F12", 12, kUntouched},
      {"4 characters, no digit", c, "!1Fx", 12, kUntouched},
      {"7 characters, no digit", c, "!1FGGGG", 12, kUntouched},
      {"9 characters, no digit", c, "!1Fabcdef", 12, kUntouched},
  });
}

TEST_F(VelkReplies, DIO) {
  auto c = [](int16_t slot, int16_t di, int16_t dn) -> Call {
    // The counts and slot are captured by value because the returned function runs after this one
    // has ended.
    return [=](const Exch &e, Out &o) {
      return VELK_Read_DIO(1, A, slot, di, dn, e.checksum, e.timeout, &o.u1, &o.u2, o.b1.data(),
                           o.b2.data());
    };
  };
  // Outputs come first in the data and inputs after them: ">A55A" is outputs A5, inputs 5A. Data
  // too short for both is refused when both are asked for, but outputs alone may be short: ">DEAD"
  // for 32 outputs gives 0x0000DEAD. With no channels at all both values are still set to 0.
  RunRows({
      {"8 and 8", c(M, 8, 8), ">A55A", 0,
       [](Out &o) {
         o.u1 = 0x5A, o.u2 = 0xA5;
         SetBits(o.b1, 0x5A, 8);
         SetBits(o.b2, 0xA5, 8);
       }},
      {"16 and 16", c(M, 16, 16), "!12345678", 0,
       [](Out &o) {
         o.u1 = 0x5678, o.u2 = 0x1234;
         SetBits(o.b1, 0x5678, 16);
         SetBits(o.b2, 0x1234, 16);
       }},
      {"4 outputs, 8 inputs", c(M, 8, 4), ">0F3C", 0,
       [](Out &o) {
         // Four outputs still take two digits, 0F, but only four bit elements are written.
         o.u1 = 0x3C, o.u2 = 0x0F;
         SetBits(o.b1, 0x3C, 8);
         SetBits(o.b2, 0x0F, 4);
       }},
      {"32 outputs only", c(M, 0, 32), ">DEADBEEF", 0,
       [](Out &o) {
         o.u1 = 0, o.u2 = 0xDEADBEEF;
         SetBits(o.b2, 0xDEADBEEF, 32);
       }},
      {"32 outputs, short data", c(M, 0, 32), ">DEAD", 0,
       [](Out &o) {
         o.u1 = 0, o.u2 = 0xDEAD;
         SetBits(o.b2, 0xDEAD, 32);
       }},
      {"32 inputs only", c(M, 32, 0), "!01234567", 0,
       [](Out &o) {
         o.u1 = 0x01234567, o.u2 = 0;
         SetBits(o.b1, 0x01234567, 32);
       }},
      {"3 input bytes beside outputs", c(M, 24, 8), ">AB123456", 0,
       [](Out &o) {
         o.u1 = 0x123456, o.u2 = 0xAB;
         SetBits(o.b1, 0x123456, 24);
         SetBits(o.b2, 0xAB, 8);
       }},
      {"one input, data after the '0'", c(M, 1, 0), "!1F001", 0,
       [](Out &o) {
         o.u1 = 1, o.u2 = 0;
         o.b1[0] = 1;
       }},
      {"one input, no '0' at position 3", c(M, 1, 0), "!81", 0,
       [](Out &o) {
         // A single input reads its data from position 1 unless a '0' stands at position 3: "!81"
         // gives 0x81 and "!1F001" gives 1. The value keeps all bits read, while the bit array
         // gets one element, the lowest bit.
         o.u1 = 0x81, o.u2 = 0;
         o.b1[0] = 1;
       }},
      {"sub-module reads from position 1", c(3, 1, 0), ">1F001", 0,
       [](Out &o) {
         // With a slot the '0' at position 3 makes no difference: ">1F001" gives 0x1F, the two
         // digits from position 1.
         o.u1 = 0x1F, o.u2 = 0;
         o.b1[0] = 1;
       }},
      {"no channels", c(M, 0, 0), ">", 0, [](Out &o) { o.u1 = 0, o.u2 = 0; }},
      {"too short for the inputs", c(M, 8, 8), ">A5", 12, kUntouched},
      {"not hexadecimal", c(M, 8, 8), ">A5ZZ", 12, kUntouched},
      {"no data", c(M, 0, 32), ">", 12, kUntouched},
  });
}

TEST_F(VelkReplies, DIOLatch) {
  auto c = [](int16_t di, int16_t dn) -> Call {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_DIO_Latch(1, A, M, di, dn, 2, e.checksum, e.timeout, &o.u1, &o.u2,
                                 o.b1.data(), o.b2.data());
    };
  };
  // Reading no channels stores nothing here, whereas VELK_Read_DIO sets both values to 0.
  RunRows({
      {"no channels store nothing", c(0, 0), "!1234", 0, kUntouched},
      {"outputs only, 8 characters", c(0, 8), "!12345678", 0,
       [](Out &o) {
         // With 8 data characters and outputs only, the whole 32-bit number is stored, yet the bit
         // array takes just its low 8 bits, 0x78.
         o.u1 = 0, o.u2 = 0x12345678;
         SetBits(o.b2, 0x78, 8);
       }},
      {"8 outputs, short data", c(0, 8), "!123456", 0,
       [](Out &o) {
         // Shorter data is read from the front by channel count: 8 outputs take two digits, 12,
         // and 16 outputs take four, 1234.
         o.u1 = 0, o.u2 = 0x12;
         SetBits(o.b2, 0x12, 8);
       }},
      {"16 outputs, short data", c(0, 16), "!123456", 0,
       [](Out &o) {
         o.u1 = 0, o.u2 = 0x1234;
         SetBits(o.b2, 0x1234, 16);
       }},
      {"8 inputs, short data", c(8, 0), "!123456", 0,
       [](Out &o) {
         o.u1 = 0x12, o.u2 = 0;
         SetBits(o.b1, 0x12, 8);
       }},
      {"16 inputs, short data", c(16, 0), "!123456", 0,
       [](Out &o) {
         o.u1 = 0x1234, o.u2 = 0;
         SetBits(o.b1, 0x1234, 16);
       }},
      {"4 and 4", c(4, 4), "!1A2B", 0,
       [](Out &o) {
         // Each half has two digits, of which the second counts: 1A gives outputs A and 2B gives
         // inputs B.
         o.u1 = 0xB, o.u2 = 0xA;
         SetBits(o.b1, 0xB, 4);
         SetBits(o.b2, 0xA, 4);
       }},
      {"8 and 8", c(8, 8), "!A1B2", 0,
       [](Out &o) {
         o.u1 = 0xB2, o.u2 = 0xA1;
         SetBits(o.b1, 0xB2, 8);
         SetBits(o.b2, 0xA1, 8);
       }},
      {"16 and 16", c(16, 16), "!x12345678", 0,
       [](Out &o) {
         // One character stands before the data, here x, and is skipped; then come four digits for
         // the outputs and four for the inputs.
         o.u1 = 0x5678, o.u2 = 0x1234;
         SetBits(o.b1, 0x5678, 16);
         SetBits(o.b2, 0x1234, 16);
       }},
      {"4 and 4, too short", c(4, 4), "!1A", 12, kUntouched},
      {"8 and 8, not hexadecimal", c(8, 8), "!A1G2", 12, kUntouched},
      {"16 and 16, too short", c(16, 16), "!x", 12, kUntouched},
      {"outputs only, no data", c(0, 8), "!", 12, kUntouched},
  });
}

TEST_F(VelkReplies, AnalogInput) {
  // Both outputs are handed over in both formats, so a row also shows that format 0 leaves the
  // hexadecimal value alone and format 2 leaves the float alone.
  auto c = [](int16_t ch, int16_t n, int16_t fmt) -> Call {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_AI(1, A, M, ch, n, e.checksum, e.timeout, fmt, &o.f, &o.h);
    };
  };
  const std::string eight = ">+01.000+02.000+03.000+04.000+05.000+06.000+07.000+08.000";
  // The range checks go by the text, not the number. ">-0000.0", 8 characters long, is a plain
  // zero, while ">-0000" and ">-0000.00" are under range with status 19; +999.99 and texts
  // starting with +9999 are over range with status 20. The value is stored with either status.
  // Hexadecimal reads four characters, sign included, so "+9999" gives 0x999. With 24 inputs the
  // channel's field is cut out first and its rules differ: "-0000" there gives -9999 and the
  // hexadecimal "+0000" gives 0x7FFF.
  RunRows({
      {"decimal", c(3, 8, 0), ">+05.123", 0, [](Out &o) { o.f = 5.123f; }},
      {"negative", c(3, 8, 0), ">-02.500", 0, [](Out &o) { o.f = -2.5f; }},
      {"-0000 of 8 characters is zero", c(3, 8, 0), ">-0000.0", 0, [](Out &o) { o.f = 0.0f; }},
      {"-0000 otherwise under range", c(3, 8, 0), ">-0000", 19, [](Out &o) { o.f = 0.0f; }},
      {"-0000 of 9 characters under range", c(3, 8, 0), ">-0000.00", 19,
       [](Out &o) { o.f = 0.0f; }},
      {"+9999.9 over range", c(3, 8, 0), ">+9999.9", 20, [](Out &o) { o.f = 9999.9f; }},
      {"+999.99 over range", c(3, 8, 0), ">+999.99", 20, [](Out &o) { o.f = 999.99f; }},
      {"+9999 prefix over range", c(3, 8, 0), ">+99999", 20, [](Out &o) { o.f = 99999.0f; }},
      {"no number", c(3, 8, 0), ">", 12, kUntouched},
      {"not a number", c(3, 8, 0), ">abc", 12, kUntouched},
      {"infinity refused", c(3, 8, 0), ">+inf", 12, kUntouched},
      {"nan refused", c(3, 8, 0), ">nan", 12, kUntouched},
      {"beyond a float", c(3, 8, 0), ">1e99", 12, kUntouched},
      {"hex", c(3, 8, 2), ">1A2B", 0, [](Out &o) { o.h = 0x1A2B; }},
      {"hex 8000 under range", c(3, 8, 2), ">8000", 19, [](Out &o) { o.h = 0x8000; }},
      {"hex 7FFF over range", c(3, 8, 2), ">7FFF", 20, [](Out &o) { o.h = 0x7FFF; }},
      {"hex -0000 under range", c(3, 8, 2), ">-0000", 19, [](Out &o) { o.h = 0; }},
      {"hex +9999 over range", c(3, 8, 2), ">+9999", 20, [](Out &o) { o.h = 0x999; }},
      {"hex, no digits", c(3, 8, 2), ">GHIJ", 12, kUntouched},
      {"more than 20 inputs: the channel's field", c(5, 24, 0), eight, 0,
       [](Out &o) { o.f = 6.0f; }},
      {"more than 20 inputs: channel 0", c(0, 24, 0), eight, 0, [](Out &o) { o.f = 1.0f; }},
      {"more than 20 inputs: the field's flag", c(2, 24, 0), ">+01.000+02.000-0000+04.000", 19,
       [](Out &o) { o.f = -9999.0f; }},
      {"more than 20 inputs: missing field", c(9, 24, 0), eight, 12, kUntouched},
      {"more than 20 inputs: hex field", c(1, 24, 2), ">00010002+0000", 0, [](Out &o) { o.h = 2; }},
      {"more than 20 inputs: hex flag", c(2, 24, 2), ">00010002+0000", 20,
       [](Out &o) { o.h = 0x7FFF; }},
  });
}

TEST_F(VelkReplies, AllAnalogInputs) {
  auto c = [](int16_t fmt) -> Call {
    return [=](const Exch &e, Out &o) {
      return VELK_Read_AI_ALL(1, A, M, e.checksum, e.timeout, fmt, o.fa.data(), o.ha.data());
    };
  };
  // A refusal leaves the arrays alone even when earlier fields were good: "00010002+999" stores
  // neither 1 nor 2. A hexadecimal field is four digits, or a sign and four digits, where +9999
  // becomes 0x7FFF and -9999 becomes 0x8000. The hexadecimal status comes from the last channel,
  // the decimal one from the last flagged field, so "-999.99+9999.9+01.000" gives 20 although a
  // normal field ends it. A blank separates fields in "01.500 02.250" but not in "+01.5 0+02.000",
  // which stays two fields.
  RunRows({
      {"8 hex fields fill exactly 8", c(2), ">00010002000300040005000600070008", 0,
       [](Out &o) {
         for (int k = 0; k < 8; ++k) o.ha[k] = k + 1;
       }},
      {"signed hex fields", c(2), ">0001+9999-99990004", 0,
       [](Out &o) { o.ha[0] = 1, o.ha[1] = 0x7FFF, o.ha[2] = 0x8000, o.ha[3] = 4; }},
      {"hex status of the last channel", c(2), ">0001-9999", 19,
       [](Out &o) { o.ha[0] = 1, o.ha[1] = 0x8000; }},
      {"hex 7FFF last", c(2), ">00017FFF", 20, [](Out &o) { o.ha[0] = 1, o.ha[1] = 0x7FFF; }},
      {"hex, cut field", c(2), ">00010002+999", 12, kUntouched},
      {"hex, short field", c(2), ">000", 12, kUntouched},
      {"hex, no field", c(2), ">", 12, kUntouched},
      {"decimal fields", c(0), ">+01.500-02.250+10.000", 0,
       [](Out &o) { o.fa[0] = 1.5f, o.fa[1] = -2.25f, o.fa[2] = 10.0f; }},
      {"-0000 becomes -9999", c(0), ">+01.500-0000+10.000", 19,
       [](Out &o) { o.fa[0] = 1.5f, o.fa[1] = -9999.0f, o.fa[2] = 10.0f; }},
      {"over range", c(0), ">+9999.9+01.000", 20,
       [](Out &o) { o.fa[0] = 9999.9f, o.fa[1] = 1.0f; }},
      {"last flagged field: over", c(0), ">-999.99+9999.9+01.000", 20,
       [](Out &o) { o.fa[0] = -999.99f, o.fa[1] = 9999.9f, o.fa[2] = 1.0f; }},
      {"last flagged field: under", c(0), ">+999.99-9999.9+01.000", 19,
       [](Out &o) { o.fa[0] = 999.99f, o.fa[1] = -9999.9f, o.fa[2] = 1.0f; }},
      {"blank-separated fields", c(0), "> 01.500 02.250-03.000", 0,
       [](Out &o) { o.fa[0] = 1.5f, o.fa[1] = 2.25f, o.fa[2] = -3.0f; }},
      {"blank elsewhere stays in its field", c(0), ">+01.5 0+02.000", 0,
       [](Out &o) { o.fa[0] = 1.5f, o.fa[1] = 2.0f; }},
      {"sign without number", c(0), ">+01.500+", 12, kUntouched},
      {"not a number", c(0), ">abc", 12, kUntouched},
      {"no field", c(0), ">", 12, kUntouched},
  });
}

TEST_F(VelkReplies, AnalogOutputReadBack) {
  Call c = [](const Exch &e, Out &o) {
    return VELK_Read_AO(1, A, M, 1, 4, e.checksum, e.timeout, &o.f);
  };
  RunRows({
      {"positive", c, "!1F+05.250", 0, [](Out &o) { o.f = 5.25f; }},
      {"negative", c, "!1F-10.000", 0, [](Out &o) { o.f = -10.0f; }},
      {"no number", c, "!1F", 12, kUntouched},
      {"not a number", c, "!1Fxx", 12, kUntouched},
  });
}

// Every export, with a reply it accepts.
struct ExportRow {
  const char *name;
  Call call;
  std::string reply;
};

// VELK_Read_AI is listed twice because its hexadecimal format parses the reply differently. The
// replies are good on their own, so a failure in the tests that walk this list must come from the
// status or the damage they add.
std::vector<ExportRow> Exports() {
  return {
      {"Write_DO",
       [](const Exch &e, Out &) { return VELK_Write_DO(1, A, M, 8, 5, e.checksum, e.timeout); },
       ">"},
      {"Write_DO_Bit",
       [](const Exch &e, Out &) {
         return VELK_Write_DO_Bit(1, A, M, 1, 8, 1, e.checksum, e.timeout);
       },
       ">"},
      {"Read_DI_Counter",
       [](const Exch &e, Out &o) {
         return VELK_Read_DI_Counter(1, A, M, 1, 8, e.checksum, e.timeout, &o.u1);
       },
       "!1F5"},
      {"Clear_DI_Counter",
       [](const Exch &e, Out &) {
         return VELK_Clear_DI_Counter(1, A, M, 1, 8, e.checksum, e.timeout);
       },
       "!1F"},
      {"Read_Counter",
       [](const Exch &e, Out &o) {
         return VELK_Read_Counter(1, A, M, 1, e.checksum, e.timeout, &o.u1);
       },
       ">0005"},
      {"Clear_Counter",
       [](const Exch &e, Out &) { return VELK_Clear_Counter(1, A, M, 1, e.checksum, e.timeout); },
       "!1F"},
      {"Read_Overflow",
       [](const Exch &e, Out &o) {
         return VELK_Read_Overflow(1, A, M, 1, e.checksum, e.timeout, &o.i);
       },
       "!1F5"},
      {"Read_DIO",
       [](const Exch &e, Out &o) {
         return VELK_Read_DIO(1, A, M, 8, 8, e.checksum, e.timeout, &o.u1, &o.u2, o.b1.data(),
                              o.b2.data());
       },
       ">A55A"},
      {"Read_DIO_Latch",
       [](const Exch &e, Out &o) {
         return VELK_Read_DIO_Latch(1, A, M, 8, 8, 1, e.checksum, e.timeout, &o.u1, &o.u2,
                                    o.b1.data(), o.b2.data());
       },
       "!A1B2"},
      {"Clear_DIO_Latch",
       [](const Exch &e, Out &) { return VELK_Clear_DIO_Latch(1, A, M, e.checksum, e.timeout); },
       "!1F"},
      {"Read_AI",
       [](const Exch &e, Out &o) {
         return VELK_Read_AI(1, A, M, 1, 4, e.checksum, e.timeout, 0, &o.f, &o.h);
       },
       ">+01.000"},
      {"Read_AI hex",
       [](const Exch &e, Out &o) {
         return VELK_Read_AI(1, A, M, 1, 4, e.checksum, e.timeout, 2, &o.f, &o.h);
       },
       ">0001"},
      {"Read_AI_ALL",
       [](const Exch &e, Out &o) {
         return VELK_Read_AI_ALL(1, A, M, e.checksum, e.timeout, 0, o.fa.data(), o.ha.data());
       },
       ">+01.000+02.000"},
      {"Write_AO",
       [](const Exch &e, Out &) {
         return VELK_Write_AO(1, A, M, 1, 4, 1.0f, e.checksum, e.timeout);
       },
       ">"},
      {"Write_AO_DOTNET",
       [](const Exch &e, Out &) {
         float v = 1.0f;
         return VELK_Write_AO_DOTNET(1, A, M, 1, 4, &v, e.checksum, e.timeout);
       },
       ">"},
      {"Read_AO",
       [](const Exch &e, Out &o) {
         return VELK_Read_AO(1, A, M, 1, 4, e.checksum, e.timeout, &o.f);
       },
       "!1F+01.000"},
  };
}

TEST_F(VelkReplies, SerialLibraryStatusesPassThroughUnchanged) {
  for (const ExportRow &row : Exports()) {
    // 12 is also what the library returns for a reply it cannot use, and 0xFFFF is the largest
    // 16-bit status; neither gets special treatment.
    for (uint16_t status :
         {uint16_t{1}, uint16_t{5}, uint16_t{8}, uint16_t{12}, uint16_t{0xFFFF}}) {
      fakecomlyn::Reset();
      fakecomlyn::Script(row.reply, status);  // a usable reply that must be ignored
      Out o;
      EXPECT_EQ(status, row.call(Exch{0, 100}, o)) << row.name;
      ExpectSame(Out(), o, row.name);
    }
  }
}

TEST_F(VelkReplies, WrongFirstCharacterGives12AndTouchesNothing) {
  for (const ExportRow &row : Exports()) {
    const char other = row.reply[0] == '>' ? '!' : '>';
    // For "!1F5" this gives "?1F5", an empty reply and ">1F5". The swapped character comes last so
    // that pop_back below can drop it.
    std::vector<std::string> bad = {"?" + row.reply.substr(1), "",
                                    std::string(1, other) + row.reply.substr(1)};
    if (std::string(row.name) == "Read_DIO") bad.pop_back();  // both characters are accepted
    for (const std::string &reply : bad) {
      for (uint32_t checksum : {0u, 1u}) {
        fakecomlyn::Reset();
        fakecomlyn::Script(checksum ? reply + "9F" : reply);
        Out o;
        EXPECT_EQ(12u, row.call(Exch{checksum, 100}, o)) << row.name << " [" << reply << "]";
        ExpectSame(Out(), o, row.name);
      }
    }
  }
}

TEST_F(VelkReplies, ChecksumModeReplyTooShortForItsChecksum) {
  for (const ExportRow &row : Exports()) {
    // Cutting two checksum characters leaves nothing of ">9" and is impossible for the shorter
    // ones. ">" alone would be a complete answer to a write with checksums off.
    for (const std::string reply : {"", ">", "!", ">9"}) {
      fakecomlyn::Reset();
      fakecomlyn::Script(reply);
      Out o;
      EXPECT_EQ(12u, row.call(Exch{1, 100}, o)) << row.name << " [" << reply << "]";
      ExpectSame(Out(), o, row.name);
    }
  }
}

TEST_F(VelkReplies, ReadDIOAcceptsBothFirstCharacters) {
  for (const char *reply : {">A55A", "!A55A"}) {
    fakecomlyn::Script(reply);
    uint32_t di = kU, dout = kU;
    EXPECT_EQ(0u, VELK_Read_DIO(1, A, M, 8, 8, 0, 100, &di, &dout, nullptr, nullptr)) << reply;
    EXPECT_EQ(0x5Au, di);
    EXPECT_EQ(0xA5u, dout);
  }
}

TEST_F(VelkReplies, AllChannelReadNeverWritesPastItsMaximum) {
  std::string reply = ">";
  // Field k is 10 + k, negative for even k: "-10.000", "+11.000" and so on up to "+49.000". Forty
  // fields are more than the array holds; the surplus is dropped and the status stays 0.
  for (int k = 0; k < 40; ++k) reply += k % 2 ? "+" : "-", reply += std::to_string(10 + k) + ".000";
  fakecomlyn::Script(reply);
  // Exactly the documented size on the heap, so the sanitizer sees any write past it.
  std::vector<float> values(VELK_AI_MAX_CHANNELS, kF);
  EXPECT_EQ(0u, VELK_Read_AI_ALL(1, A, M, 0, 100, 0, values.data(), nullptr));
  EXPECT_EQ(-10.0f, values[0]);
  EXPECT_EQ(41.0f, values[VELK_AI_MAX_CHANNELS - 1]);

  std::string hex = ">";
  // The same check for hexadecimal: field k holds k itself in four digits, so the last stored
  // element equals its own index.
  for (int k = 0; k < 40; ++k) {
    char field[8];
    std::snprintf(field, sizeof field, "%04X", k);
    hex += field;
  }
  fakecomlyn::Script(hex);
  std::vector<uint16_t> hv(VELK_AI_MAX_CHANNELS, kH);
  EXPECT_EQ(0u, VELK_Read_AI_ALL(1, A, M, 0, 100, 2, nullptr, hv.data()));
  EXPECT_EQ(0u, hv[0]);
  EXPECT_EQ(VELK_AI_MAX_CHANNELS - 1, hv[VELK_AI_MAX_CHANNELS - 1]);
}

TEST_F(VelkReplies, UnterminatedFullBufferIsReadWithinIts1024Bytes) {
  // The first character and 1023 digits fill the 1024 bytes, so no terminator is written and the
  // parser must stop by size.
  fakecomlyn::ScriptRaw(">" + std::string(1023, '1'));
  uint32_t counter = kU;
  EXPECT_EQ(0u, VELK_Read_Counter(1, A, M, 1, 0, 100, &counter));
  EXPECT_EQ(0x11111111u, counter);
}

TEST_F(VelkReplies, NullOutputsAreSkipped) {
  // Null outputs do not count as an error: the reply is parsed and status 0 returned.
  fakecomlyn::Script("!A1B2");
  EXPECT_EQ(0u, VELK_Read_DIO_Latch(1, A, M, 8, 8, 1, 0, 100, nullptr, nullptr, nullptr, nullptr));
  fakecomlyn::Script(">+01.000");
  EXPECT_EQ(0u, VELK_Read_AI(1, A, M, 1, 4, 0, 100, 0, nullptr, nullptr));
}

}  // namespace
