/*
 * Table tests of VariantChangeType for English (US) text and number rules. A test hands its rows
 * to the fixture's Run, which converts each source into a VARIANT that already holds a string,
 * then compares the error code and the Show text of the result. Rows own their source VARIANTs
 * until Run clears them, and the fixture compares the live task block count before and after the
 * test, so a leaked string fails it too. Expected texts begin with the number of the result's
 * type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "com/oleauto.h"
#include "platform/com/oleaut/oleaut_test_util.h"

using namespace oleaut_test;

namespace {

// Copying a row copies the VARIANT bit by bit, so a BSTR source is then shared, not duplicated.
// Just one of the copies may be cleared.
struct ChangeCase {
  const char *what;
  VARIANT src;
  VARTYPE to;
  USHORT flags;
  HRESULT hr;
  std::string expect;  // Show() of the result when hr succeeds
};

class ChangeTypeTable : public ::testing::Test {
 protected:
  // Runs before the test body builds its rows, so their strings are included in the balance that
  // TearDown checks.
  void SetUp() override { base_ = com::TaskMemLiveBlocks(); }
  void TearDown() override { EXPECT_EQ(com::TaskMemLiveBlocks(), base_); }
  // The braces at the call build a list that is copied into this vector. Run clears the vector's
  // sources and the list's copies are never cleared, which frees each string once. A VARIANT used
  // in two rows must therefore own no memory.
  void Run(std::vector<ChangeCase> cases) {
    for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      // The old string serves both outcomes: a success has to release it, or TearDown sees a leak,
      // and a failure has to leave it readable.
      VARIANT out = Str("sentinel");
      HRESULT hr = VariantChangeType(&out, &c.src, c.flags, c.to);
      EXPECT_EQ(hr, c.hr);
      if (SUCCEEDED(hr))
        EXPECT_EQ(Show(out), c.expect);
      else
        EXPECT_EQ(Show(out), "8:\"sentinel\"") << "a failed conversion must leave dest alone";
      VariantClear(&out);
      VariantClear(&c.src);
    }
  }
  long base_ = 0;
};

// Ties go to the even neighbour, and the range is checked after rounding: 32767.4 becomes 32767
// and fits VT_I2, but 32767.5 becomes 32768 and overflows. 2^63 and 2^64 are exact as doubles and
// one above the largest VT_I8 and VT_UI8, so a limit check done in double must exclude the limit
// itself. A CY follows the same rule, 25000 (2.5) giving 2.
TEST_F(ChangeTypeTable, IntegersRoundHalfToEvenAndOverflow) {
  Run({
      {"2.5 -> 2", R8(2.5), VT_I4, 0, S_OK, "3:2"},
      {"3.5 -> 4", R8(3.5), VT_I4, 0, S_OK, "3:4"},
      {"-2.5 -> -2", R8(-2.5), VT_I4, 0, S_OK, "3:-2"},
      {"-3.5 -> -4", R8(-3.5), VT_I2, 0, S_OK, "2:-4"},
      {"0.5 -> 0", R8(0.5), VT_UI1, 0, S_OK, "17:0"},
      {"2.6 -> 3", R4(2.6f), VT_I2, 0, S_OK, "2:3"},
      {"32767.4 fits I2", R8(32767.4), VT_I2, 0, S_OK, "2:32767"},
      {"32767.5 rounds out of I2", R8(32767.5), VT_I2, 0, DISP_E_OVERFLOW, ""},
      {"70000 I4 -> I2", I4(70000), VT_I2, 0, DISP_E_OVERFLOW, ""},
      {"-32768 I4 -> I2", I4(-32768), VT_I2, 0, S_OK, "2:-32768"},
      {"-1 -> UI4", I4(-1), VT_UI4, 0, DISP_E_OVERFLOW, ""},
      {"-1 -> UI1", I2(-1), VT_UI1, 0, DISP_E_OVERFLOW, ""},
      {"256 -> UI1", I2(256), VT_UI1, 0, DISP_E_OVERFLOW, ""},
      {"128 -> I1", UI1(128), VT_I1, 0, DISP_E_OVERFLOW, ""},
      {"-128 -> I1", I4(-128), VT_I1, 0, S_OK, "16:-128"},
      {"UI4 max -> I4", UI4(0xFFFFFFFFu), VT_I4, 0, DISP_E_OVERFLOW, ""},
      {"UI4 max -> I8", UI4(0xFFFFFFFFu), VT_I8, 0, S_OK, "20:4294967295"},
      {"UI4 max -> UINT", UI4(0xFFFFFFFFu), VT_UINT, 0, S_OK, "23:4294967295"},
      {"INT -> I2", Int(-7), VT_I2, 0, S_OK, "2:-7"},
      {"UINT -> UI2", UInt(65535), VT_UI2, 0, S_OK, "18:65535"},
      {"I8 min -> UI8", I8(std::numeric_limits<LONGLONG>::min()), VT_UI8, 0, DISP_E_OVERFLOW, ""},
      {"UI8 max -> I8", UI8(~0ull), VT_I8, 0, DISP_E_OVERFLOW, ""},
      {"I8 max -> UI8", I8(std::numeric_limits<LONGLONG>::max()), VT_UI8, 0, S_OK,
       "21:9223372036854775807"},
      {"2^63 as double -> I8", R8(9223372036854775808.0), VT_I8, 0, DISP_E_OVERFLOW, ""},
      {"2^64 as double -> UI8", R8(18446744073709551616.0), VT_UI8, 0, DISP_E_OVERFLOW, ""},
      {"NaN -> I4", R8(std::nan("")), VT_I4, 0, DISP_E_OVERFLOW, ""},
      {"inf -> I4", R8(HUGE_VAL), VT_I4, 0, DISP_E_OVERFLOW, ""},
      {"CY 2.5 -> 2", Cy(25000), VT_I4, 0, S_OK, "3:2"},
      {"CY 3.5 -> 4", Cy(35000), VT_I4, 0, S_OK, "3:4"},
      {"CY -2.5 -> -2", Cy(-25000), VT_I2, 0, S_OK, "2:-2"},
      {"CY 1.2345 -> 1", Cy(12345), VT_UI1, 0, S_OK, "17:1"},
      {"DATE 1.5 -> 2", Date(1.5), VT_I4, 0, S_OK, "3:2"},
      {"EMPTY -> 0", V(), VT_I4, 0, S_OK, "3:0"},
      {"ERROR -> I4", Err(int32_t(0x80004005u)), VT_I4, 0, S_OK, "3:-2147467259"},
  });
}

// True keeps all its bits in unsigned targets, 255 or 65535, although a VT_I4 of -1 overflows
// there. Towards VT_BOOL any nonzero value counts and nothing is rounded first: 0.25 is true
// though it would round to 0. Text may be a name, with blanks around it, or a number; "yes" is
// neither. Going to text, VARIANT_ALPHABOOL selects the names over -1 and 0.
TEST_F(ChangeTypeTable, Bool) {
  Run({
      {"true -> I2", Bool(true), VT_I2, 0, S_OK, "2:-1"},
      {"true -> I4", Bool(true), VT_I4, 0, S_OK, "3:-1"},
      {"true -> UI1 all bits", Bool(true), VT_UI1, 0, S_OK, "17:255"},
      {"true -> UI2 all bits", Bool(true), VT_UI2, 0, S_OK, "18:65535"},
      {"true -> R8", Bool(true), VT_R8, 0, S_OK, "5:-1.000000"},
      {"false -> UI4", Bool(false), VT_UI4, 0, S_OK, "19:0"},
      {"5 -> true", I4(5), VT_BOOL, 0, S_OK, "11:-1"},
      {"0 -> false", UI1(0), VT_BOOL, 0, S_OK, "11:0"},
      {"0.25 -> true", R8(0.25), VT_BOOL, 0, S_OK, "11:-1"},
      {"CY 0.0001 -> true", Cy(1), VT_BOOL, 0, S_OK, "11:-1"},
      {"EMPTY -> false", V(), VT_BOOL, 0, S_OK, "11:0"},
      {"\"True\" -> true", Str("True"), VT_BOOL, 0, S_OK, "11:-1"},
      {"\" false \" -> false", Str(" false "), VT_BOOL, 0, S_OK, "11:0"},
      {"\"0\" -> false", Str("0"), VT_BOOL, 0, S_OK, "11:0"},
      {"\"-3\" -> true", Str("-3"), VT_BOOL, 0, S_OK, "11:-1"},
      {"\"yes\" -> mismatch", Str("yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, ""},
      {"true -> \"-1\"", Bool(true), VT_BSTR, 0, S_OK, "8:\"-1\""},
      {"false -> \"0\"", Bool(false), VT_BSTR, 0, S_OK, "8:\"0\""},
      {"true -> \"True\" by name", Bool(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "8:\"True\""},
      {"false -> \"False\" by name", Bool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "8:\"False\""},
  });
}

// Bad syntax is a type mismatch, a well-formed number out of range an overflow, and one too small
// for a double simply 0. The two 64-bit limits must come out exactly; a double can't hold
// 18446744073709551615, so whole numbers can't be parsed through one. Fractions round as in the
// numeric table: 25E-1 is 2.5 and gives 2. A CY keeps four places, so 12.34567 is stored as
// 123457.
TEST_F(ChangeTypeTable, TextsParsedAsEnglishUs) {
  Run({
      {"plain", Str("42"), VT_I4, 0, S_OK, "3:42"},
      {"blanks around", Str("  -17 "), VT_I2, 0, S_OK, "2:-17"},
      {"plus sign", Str("+9"), VT_UI1, 0, S_OK, "17:9"},
      {"group separators", Str("1,234,567"), VT_I4, 0, S_OK, "3:1234567"},
      {"decimal point", Str("1,234.5"), VT_R8, 0, S_OK, "5:1234.500000"},
      {"exponent", Str("1e3"), VT_I2, 0, S_OK, "2:1000"},
      {"negative exponent", Str("25E-1"), VT_I4, 0, S_OK, "3:2"},
      {"text 3.5 rounds to 4", Str("3.5"), VT_I4, 0, S_OK, "3:4"},
      {"UI8 max exactly", Str("18446744073709551615"), VT_UI8, 0, S_OK, "21:18446744073709551615"},
      {"I8 min exactly", Str("-9223372036854775808"), VT_I8, 0, S_OK, "20:-9223372036854775808"},
      {"too big for I2", Str("70000"), VT_I2, 0, DISP_E_OVERFLOW, ""},
      {"negative to unsigned", Str("-1"), VT_UI2, 0, DISP_E_OVERFLOW, ""},
      {"comma is no decimal point", Str("1.5"), VT_R4, 0, S_OK, "4:1.500000"},
      {"CY from text", Str("12.34567"), VT_CY, 0, S_OK, "6:123457"},
      {"letters", Str("abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"empty text", Str(""), VT_R8, 0, DISP_E_TYPEMISMATCH, ""},
      {"trailing junk", Str("12x"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"two points", Str("1.2.3"), VT_R8, 0, DISP_E_TYPEMISMATCH, ""},
      {"bare exponent", Str("1e"), VT_R8, 0, DISP_E_TYPEMISMATCH, ""},
      {"sign only", Str("-"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"too big for R4", Str("1e39"), VT_R4, 0, DISP_E_OVERFLOW, ""},
      {"beyond a double", Str("1e400"), VT_R8, 0, DISP_E_OVERFLOW, ""},
      {"beyond a double, long digits", Str("123456789e999"), VT_R8, 0, DISP_E_OVERFLOW, ""},
      {"below a double is 0", Str("1e-400"), VT_R8, 0, S_OK, "5:0.000000"},
      {"below a double after zeros", Str("0.0001e-330"), VT_I4, 0, S_OK, "3:0"},
      {"BSTR -> BSTR copy", Str("h\xC3\xA9llo"), VT_BSTR, 0, S_OK, "8:\"h\xC3\xA9llo\""},
  });
}

// An R8 is written with at most 15 significant digits and an R4 with 7. That hides the error of
// 0.1f, which is about 0.10000000149. Exponents get a sign and at least two digits, and negative
// zero loses its minus. A CY drops trailing zeros but keeps inner ones: -500 is "-0.05", 15000 is
// "1.5". An error code has no text form.
TEST_F(ChangeTypeTable, NumbersFormattedAsEnglishUs) {
  Run({
      {"I4", I4(-5), VT_BSTR, 0, S_OK, "8:\"-5\""},
      {"UI8", UI8(~0ull), VT_BSTR, 0, S_OK, "8:\"18446744073709551615\""},
      {"I1", I1(-128), VT_BSTR, 0, S_OK, "8:\"-128\""},
      {"R8 1.5", R8(1.5), VT_BSTR, 0, S_OK, "8:\"1.5\""},
      {"R8 0.1", R8(0.1), VT_BSTR, 0, S_OK, "8:\"0.1\""},
      {"R8 1e20", R8(1e20), VT_BSTR, 0, S_OK, "8:\"1E+20\""},
      {"R8 -1e-5", R8(-1e-5), VT_BSTR, 0, S_OK, "8:\"-1E-05\""},
      {"R8 15 digits", R8(1.0 / 3.0), VT_BSTR, 0, S_OK, "8:\"0.333333333333333\""},
      {"R4 7 digits", R4(0.1f), VT_BSTR, 0, S_OK, "8:\"0.1\""},
      {"R8 negative zero", R8(-0.0), VT_BSTR, 0, S_OK, "8:\"0\""},
      {"R4 negative zero", R4(-0.0f), VT_BSTR, 0, S_OK, "8:\"0\""},
      {"CY 1.2345", Cy(12345), VT_BSTR, 0, S_OK, "8:\"1.2345\""},
      {"CY 1.5", Cy(15000), VT_BSTR, 0, S_OK, "8:\"1.5\""},
      {"CY -0.05", Cy(-500), VT_BSTR, 0, S_OK, "8:\"-0.05\""},
      {"CY 7", Cy(70000), VT_BSTR, 0, S_OK, "8:\"7\""},
      {"EMPTY", V(), VT_BSTR, 0, S_OK, "8:\"\""},
      {"ERROR", Err(5), VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
  });
}

// Values beyond the range of a float fail instead of turning into infinity. 0x80000000 must be
// read as unsigned, or it would come out negative. A CY is limited by its scale: 1e14 needs 1e18
// and fits in 64 bits, 1e15 needs 1e19 and doesn't.
TEST_F(ChangeTypeTable, Floating) {
  Run({
      {"R8 -> R4", R8(0.25), VT_R4, 0, S_OK, "4:0.250000"},
      {"R8 1e39 -> R4", R8(1e39), VT_R4, 0, DISP_E_OVERFLOW, ""},
      {"R8 -1e39 -> R4", R8(-1e39), VT_R4, 0, DISP_E_OVERFLOW, ""},
      {"UI4 -> R8 positive", UI4(0x80000000u), VT_R8, 0, S_OK, "5:2147483648.000000"},
      {"CY -> R8", Cy(-12345), VT_R8, 0, S_OK, "5:-1.234500"},
      {"R8 -> CY rounds to 4 places", R8(1.23456), VT_CY, 0, S_OK, "6:12346"},
      {"R8 -> CY", R8(-2.5), VT_CY, 0, S_OK, "6:-25000"},
      {"R8 1e14 -> CY", R8(1e14), VT_CY, 0, S_OK, "6:1000000000000000000"},
      {"R8 1e15 -> CY", R8(1e15), VT_CY, 0, DISP_E_OVERFLOW, ""},
      {"I8 max -> CY", I8(std::numeric_limits<LONGLONG>::max()), VT_CY, 0, DISP_E_OVERFLOW, ""},
  });
}

// Text leaves out a midnight time and leaves out the date on day 0; with both, as for 0.0, the
// time is written. Parsing reads the month first, accepts ISO order, takes 99 as 1999 (36161 is
// 365 days before 36526) and treats 12 AM as hour 0. An impossible day, month or hour is a type
// mismatch, whereas a number outside the years 100 to 9999 is an overflow, also when a DATE is
// turned into text.
TEST_F(ChangeTypeTable, Dates) {
  Run({
      {"DATE -> text with time", Date(36526.5), VT_BSTR, 0, S_OK, "8:\"1/1/2000 12:00:00 PM\""},
      {"DATE -> text midnight", Date(36526.0), VT_BSTR, 0, S_OK, "8:\"1/1/2000\""},
      {"DATE 0 -> time only", Date(0.0), VT_BSTR, 0, S_OK, "8:\"12:00:00 AM\""},
      {"DATE 0.75 -> time only", Date(0.75), VT_BSTR, 0, S_OK, "8:\"6:00:00 PM\""},
      {"negative DATE", Date(-1.25), VT_BSTR, 0, S_OK, "8:\"12/29/1899 6:00:00 AM\""},
      {"text -> DATE", Str("1/1/2000 12:00:00 PM"), VT_DATE, 0, S_OK, "7:36526.500000"},
      {"ISO text -> DATE", Str("2000-01-02 06:00"), VT_DATE, 0, S_OK, "7:36527.250000"},
      {"time text", Str("6:00 PM"), VT_DATE, 0, S_OK, "7:0.750000"},
      {"12 AM is midnight", Str("3/1/2024 12:00:00 AM"), VT_DATE, 0, S_OK, "7:45352.000000"},
      {"two-digit year", Str("1/1/99"), VT_DATE, 0, S_OK, "7:36161.000000"},
      {"no such day", Str("2/30/2001"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
      {"13th month", Str("13/1/2000"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
      {"hour 25", Str("25:00"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
      {"not a date", Str("soon"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
      {"R8 -> DATE", R8(2.25), VT_DATE, 0, S_OK, "7:2.250000"},
      {"past 9999", R8(3e6), VT_DATE, 0, DISP_E_OVERFLOW, ""},
      {"before year 100", I4(-700000), VT_DATE, 0, DISP_E_OVERFLOW, ""},
      {"bad DATE -> text", Date(1e10), VT_BSTR, 0, DISP_E_OVERFLOW, ""},
  });
}

// Error codes convert to and from 32-bit integers by their bits: 0x80004005 is 2147500037 as
// VT_UI4 and -2147467259 as VT_ERROR, with no overflow for the sign. VT_I2 and VT_R8 are refused
// by type, even for a 7 that would fit. Unsupported tags give DISP_E_BADVARTYPE, but an array
// target for a scalar is a type mismatch.
TEST_F(ChangeTypeTable, EmptyNullErrorAndBadTypes) {
  // The tag is set by hand because no builder makes an invalid one. This VARIANT owns no memory,
  // so it can be copied into the row freely.
  VARIANT badSrc = V();
  badSrc.vt = 0x7F;
  Run({
      {"NULL -> I4", Null(), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"NULL -> BSTR", Null(), VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
      {"NULL -> NULL", Null(), VT_NULL, 0, S_OK, "NULL"},
      {"I4 -> EMPTY", I4(3), VT_EMPTY, 0, S_OK, "EMPTY"},
      {"EMPTY -> R8", V(), VT_R8, 0, S_OK, "5:0.000000"},
      {"EMPTY -> DATE", V(), VT_DATE, 0, S_OK, "7:0.000000"},
      {"I4 -> ERROR", I4(7), VT_ERROR, 0, S_OK, "10:7"},
      {"I2 -> ERROR", I2(7), VT_ERROR, 0, DISP_E_TYPEMISMATCH, ""},
      {"failure code -> UI4 keeps its bits", Err(int32_t(0x80004005u)), VT_UI4, 0, S_OK,
       "19:2147500037"},
      {"UI4 -> failure code", UI4(0x80004005u), VT_ERROR, 0, S_OK, "10:-2147467259"},
      {"failure code -> I4", Err(int32_t(0x80020005u)), VT_I4, 0, S_OK, "3:-2147352571"},
      {"failure code -> I2", Err(int32_t(0x80004005u)), VT_I2, 0, DISP_E_TYPEMISMATCH, ""},
      {"ERROR -> R8", Err(7), VT_R8, 0, DISP_E_TYPEMISMATCH, ""},
      {"target 15", I4(1), VARTYPE(15), 0, DISP_E_BADVARTYPE, ""},
      {"target DECIMAL", I4(1), VT_DECIMAL, 0, DISP_E_BADVARTYPE, ""},
      {"target BYREF", I4(1), VARTYPE(VT_I4 | VT_BYREF), 0, DISP_E_BADVARTYPE, ""},
      {"target VARIANT", I4(1), VT_VARIANT, 0, DISP_E_BADVARTYPE, ""},
      {"source 0x7F", badSrc, VT_I4, 0, DISP_E_BADVARTYPE, ""},
      {"scalar -> array", I4(1), VARTYPE(VT_ARRAY | VT_I4), 0, DISP_E_TYPEMISMATCH, ""},
  });
}

}  // namespace
