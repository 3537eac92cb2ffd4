// Device read and write without a device: block cutting, register decoding, write requests
// and written values, value conversions and simulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "server/tagdb/polling/polling_fixture.h"
#include "tagdb/modbus/modbus_message.h"
#include "tagdb/polling/device_io.h"

namespace {

using polltest::DocFixture;

constexpr auto CI = AreaCoilInput;
constexpr auto CO = AreaCoilOutput;
constexpr auto RI = AreaRegisterInput;
constexpr auto RO = AreaRegisterOutput;

struct TagSpec {
  ModbusArea area;
  WORD address;
  VARTYPE type;
};
// `count` is how many registers or coils the request asks for, `tags` how many consecutive tags
// the block serves. They differ when addresses are skipped or a tag is wide: registers 0 and 24
// give count 25 for 2 tags.
struct BlockSpec {
  int area;
  WORD address;
  WORD count;
  size_t tags;
};
// The limits are handed to the cutter as they stand, so a row may hold 0, a negative number or
// more than a request can carry. `extra` adds one register to the count: tags at 0 and 1 then read
// 3.
struct CutCase {
  const char *name;
  std::vector<TagSpec> tags;
  LONG coilLimit;
  LONG registerLimit;
  bool extra;
  std::vector<BlockSpec> blocks;
};

// A block takes the next tag when the area is the same, the address does not go backwards, the
// step from the tag before is at most 24 and the span stays within the limit. The device limit
// counts to the tag's first register, so with limit 10 a float at 9 still joins and the count
// becomes 11. The cap of 125 counts the tag's full width: a 32-bit tag at 124 would need 126
// registers and opens a new block. At address 65535 a 32-bit tag gets count 1, as no register
// follows.
TEST(ModbusBlockCutting, Table) {
  const std::vector<CutCase> cases = {
      {"gap of 29 ends the block",
       {{RO, 0, VT_I2}, {RO, 1, VT_I2}, {RO, 30, VT_I2}},
       122,
       122,
       false,
       {{RO, 0, 2, 2}, {RO, 30, 1, 1}}},
      {"gap of 24 is read through",
       {{RO, 0, VT_I2}, {RO, 24, VT_I2}},
       122,
       122,
       false,
       {{RO, 0, 25, 2}}},
      {"gap of 25 is not",
       {{RO, 0, VT_I2}, {RO, 25, VT_I2}},
       122,
       122,
       false,
       {{RO, 0, 1, 1}, {RO, 25, 1, 1}}},
      {"lone 32-bit tag reads two registers", {{RI, 10, VT_I4}}, 122, 122, false, {{RI, 10, 2, 1}}},
      {"limit 10: 0 and 10 split",
       {{RO, 0, VT_I2}, {RO, 10, VT_I2}},
       122,
       10,
       false,
       {{RO, 0, 1, 1}, {RO, 10, 1, 1}}},
      {"limit 10: 0 and 9 join",
       {{RO, 0, VT_I2}, {RO, 9, VT_I2}},
       122,
       10,
       false,
       {{RO, 0, 10, 2}}},
      {"limit 10: wide last tag adds one",
       {{RO, 0, VT_I2}, {RO, 9, VT_R4}},
       122,
       10,
       false,
       {{RO, 0, 11, 2}}},
      {"area change ends the block",
       {{CO, 5, VT_BOOL}, {RI, 6, VT_I2}},
       122,
       122,
       false,
       {{CO, 5, 1, 1}, {RI, 6, 1, 1}}},
      {"coil limit applies to coils",
       {{CI, 0, VT_BOOL}, {CI, 20, VT_BOOL}, {CI, 40, VT_BOOL}},
       30,
       122,
       false,
       {{CI, 0, 21, 2}, {CI, 40, 1, 1}}},
      {"extra-register flag", {{RO, 0, VT_I2}, {RO, 1, VT_I2}}, 122, 122, true, {{RO, 0, 3, 2}}},
      // Limits the device may carry that no request may.
      {"register limit 0 still reads one",
       {{RO, 0, VT_I2}, {RO, 1, VT_I2}},
       122,
       0,
       false,
       {{RO, 0, 1, 1}, {RO, 1, 1, 1}}},
      {"register limit capped at 125",
       {{RO, 0, VT_I2},
        {RO, 20, VT_I2},
        {RO, 40, VT_I2},
        {RO, 60, VT_I2},
        {RO, 80, VT_I2},
        {RO, 100, VT_I2},
        {RO, 120, VT_I2},
        {RO, 124, VT_I2},
        {RO, 125, VT_I2}},
       122,
       1000,
       false,
       {{RO, 0, 125, 8}, {RO, 125, 1, 1}}},
      {"wide tag past 125 moves on",
       {{RO, 0, VT_I2},
        {RO, 20, VT_I2},
        {RO, 40, VT_I2},
        {RO, 60, VT_I2},
        {RO, 80, VT_I2},
        {RO, 100, VT_I2},
        {RO, 120, VT_I2},
        {RO, 124, VT_I4}},
       122,
       1000,
       false,
       {{RO, 0, 121, 7}, {RO, 124, 2, 1}}},
      // Coils every 20 addresses up to 1980, then 1999 and 2000: the block of a device limit
      // of 5000 ends at the 2000 bits a request can carry.
      {"coil limit capped at 2000",
       [] {
         // Steps of 20 stay under the gap rule, so the size cap alone can split this list. The
         // loop gives 100 tags and 1999 is the 101st, which fills bits 0 to 1999; address 2000 has
         // to open the second block.
         std::vector<TagSpec> v;
         for (WORD a = 0; a <= 1980; a += 20) v.push_back({CO, a, VT_BOOL});
         v.push_back({CO, 1999, VT_BOOL});
         v.push_back({CO, 2000, VT_BOOL});
         return v;
       }(),
       5000,
       122,
       false,
       {{CO, 0, 2000, 101}, {CO, 2000, 1, 1}}},
      {"negative coil limit reads one",
       {{CO, 0, VT_BOOL}, {CO, 1, VT_BOOL}},
       -4,
       122,
       false,
       {{CO, 0, 1, 1}, {CO, 1, 1, 1}}},
      {"end of the address space", {{RO, 65535, VT_I4}}, 122, 122, false, {{RO, 65535, 1, 1}}},
      {"out of order starts anew",
       {{RO, 10, VT_I2}, {RO, 5, VT_I2}},
       122,
       122,
       false,
       {{RO, 10, 1, 1}, {RO, 5, 1, 1}}},
      {"unknown area gets nothing",
       {{ModbusArea(7), 3, VT_I2}, {RO, 4, VT_I2}},
       122,
       122,
       false,
       {{7, 3, 0, 1}, {RO, 4, 1, 1}}},
  };
  for (const CutCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The raw pointers in `tags` point at heap objects, so they stay good while `owned` grows and
    // must not be used after it goes.
    std::vector<std::unique_ptr<ORS485Tag>> owned;
    std::vector<ORS485Tag *> tags;
    for (const TagSpec &s : c.tags) {
      owned.push_back(std::make_unique<ORS485Tag>());
      owned.back()->m_kind = TagKindModbus;
      owned.back()->m_area = s.area;
      owned.back()->m_address = s.address;
      owned.back()->m_requestedType = s.type;
      tags.push_back(owned.back().get());
    }
    auto blocks = CutModbusBlocks(tags, c.coilLimit, c.registerLimit, c.extra);
    // Must stop the test on a mismatch, because the loop below indexes the expected blocks with
    // the same `i`.
    ASSERT_EQ(blocks.size(), c.blocks.size());
    size_t next = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(blocks[i].area, c.blocks[i].area);
      EXPECT_EQ(blocks[i].address, c.blocks[i].address);
      EXPECT_EQ(blocks[i].count, c.blocks[i].count);
      // Blocks are index ranges [first, end) into the tag list. Each has to start where the one
      // before ended, so a tag that is skipped or put in two blocks shows up here.
      EXPECT_EQ(blocks[i].first, next);
      EXPECT_EQ(blocks[i].end - blocks[i].first, c.blocks[i].tags);
      next = blocks[i].end;
    }
    // The last range has to reach the end of the list. Even a tag of an unknown area is covered,
    // by a block whose count is 0.
    EXPECT_EQ(next, tags.size());
  }
}

// Without swap the first register is the low word: 0x1234, 0x5678 give 0x56781234; with swap they
// give 0x12345678. The 16-bit types take the first register and ignore both the second and the
// swap flag.
TEST(ModbusRegisterDecode, WordOrderAndTypes) {
  struct Case {
    WORD first, second;
    VARTYPE type;
    bool swap;
    VARTYPE vt;
    // Expected bit pattern, held unsigned for every type; the 16-bit rows use its low half.
    uint32_t bits;
  };
  const Case cases[] = {
      {0x1234, 0x5678, VT_I4, false, VT_I4, 0x56781234},
      {0x1234, 0x5678, VT_I4, true, VT_I4, 0x12345678},
      {0x1234, 0x8678, VT_UI4, false, VT_UI4, 0x86781234},
      {0x0000, 0x3F80, VT_R4, false, VT_R4, 0x3F800000},
      {0x4020, 0x0000, VT_R4, true, VT_R4, 0x40200000},
      {0xFFFE, 0x1111, VT_I2, true, VT_I2, 0xFFFE},
      {0xFFFE, 0x1111, VT_UI2, false, VT_UI2, 0xFFFE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    VARIANT v;
    ASSERT_TRUE(DecodeRegisterValue(c.first, c.second, c.type, c.swap, &v));
    EXPECT_EQ(v.vt, c.vt);
    switch (c.vt) {
      case VT_I4:
        EXPECT_EQ(uint32_t(v.lVal), c.bits);
        break;
      case VT_UI4:
        EXPECT_EQ(v.ulVal, c.bits);
        break;
      case VT_R4: {
        // Compares the float by its bits, so a word-order mistake cannot hide behind rounding.
        // 0x40200000 is 2.5.
        uint32_t b;
        std::memcpy(&b, &v.fltVal, 4);
        EXPECT_EQ(b, c.bits);
        break;
      }
      case VT_I2:
        // The cast turns 0xFFFE into -2. Without it the sign-extended `iVal` would never equal the
        // unsigned pattern.
        EXPECT_EQ(v.iVal, SHORT(c.bits));
        break;
      case VT_UI2:
        EXPECT_EQ(v.uiVal, WORD(c.bits));
        break;
    }
  }
  VARIANT v;
  // Two registers hold 32 bits, so a double cannot be decoded from them, and a string is no
  // register type; both are refused.
  EXPECT_FALSE(DecodeRegisterValue(1, 2, VT_BSTR, false, &v));
  EXPECT_FALSE(DecodeRegisterValue(1, 2, VT_R8, false, &v));
}

// Fills the whole 64-bit member and lets the narrower ones read its low bytes, which relies on a
// little-endian machine. Make(VT_I2, 0xFFFB) reads back as iVal -5, and 0xFFFF as a VT_BOOL is
// VARIANT_TRUE.
VARIANT Make(VARTYPE vt, LONGLONG bits) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return v;
}
// A float cannot go through `Make` directly: the integer parameter would cut 2.5 down to 2.
VARIANT MakeFloat(float f) {
  VARIANT v = Make(VT_R4, 0);
  v.fltVal = f;
  return v;
}

// A body starts with the function code and the address, high byte first, and has no unit number or
// checksum yet. Coils use code 5 with FF 00 or 00 00, 16-bit values code 6, and 32-bit values code
// 16 with 2 registers and 4 data bytes. Without swap the low word goes first, so 0x56781234 is
// sent as 12 34 56 78, matching the order the decoder expects. For a coil, 0x10000 counts as off,
// its low 16 bits being zero.
TEST(ModbusWriteBody, Table) {
  struct Case {
    const char *name;
    int area;
    WORD address;
    VARIANT value;
    bool swap;
    std::vector<BYTE> body;
  };
  const Case cases[] = {
      {"32-bit without swap",
       RO,
       0x0102,
       Make(VT_I4, 0x56781234),
       false,
       {16, 0x01, 0x02, 0, 2, 4, 0x12, 0x34, 0x56, 0x78}},
      {"32-bit with swap",
       RO,
       0x0102,
       Make(VT_I4, 0x56781234),
       true,
       {16, 0x01, 0x02, 0, 2, 4, 0x56, 0x78, 0x12, 0x34}},
      {"unsigned 32-bit",
       RO,
       7,
       Make(VT_UI4, 0xFFFF0001),
       false,
       {16, 0, 7, 0, 2, 4, 0x00, 0x01, 0xFF, 0xFF}},
      {"float sends its bits",
       RO,
       3,
       MakeFloat(2.5f),
       false,
       {16, 0, 3, 0, 2, 4, 0x00, 0x00, 0x40, 0x20}},
      {"16-bit ignores swap", RO, 9, Make(VT_I2, 0xFFFB), true, {6, 0, 9, 0xFF, 0xFB}},
      {"unsigned 16-bit", RO, 9, Make(VT_UI2, 0x8001), false, {6, 0, 9, 0x80, 0x01}},
      {"coil on", CO, 0x1234, Make(VT_BOOL, 0xFFFF), false, {5, 0x12, 0x34, 0xFF, 0x00}},
      {"coil off", CO, 1, Make(VT_BOOL, 0), false, {5, 0, 1, 0x00, 0x00}},
      {"coil from a number", CO, 1, Make(VT_I4, 0x10000), false, {5, 0, 1, 0x00, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> body;
    ASSERT_TRUE(BuildModbusWriteBody(c.area, c.address, c.value, c.swap, &body));
    EXPECT_EQ(body, c.body);
  }
  // Input areas cannot be written and 9 is no area. The vector starts empty so that the last check
  // can show a refused call adds no bytes to it.
  std::vector<BYTE> body;
  EXPECT_FALSE(BuildModbusWriteBody(CI, 1, Make(VT_BOOL, 0xFFFF), false, &body));
  EXPECT_FALSE(BuildModbusWriteBody(RI, 1, Make(VT_I2, 5), false, &body));
  EXPECT_FALSE(BuildModbusWriteBody(9, 1, Make(VT_I2, 5), false, &body));
  EXPECT_TRUE(body.empty());
}

// One body is wrapped for the three protocols, each putting unit 3 in front and adding its own
// envelope.
TEST(ModbusWriteRequest, FramedForEachVariant) {
  const std::vector<BYTE> body = {6, 0, 9, 0x12, 0x34};
  std::unique_ptr<CModbusMessage> rtu(BuildModbusWriteRequest(ProtocolModbusRtu, 3, body));
  std::vector<BYTE> expect = {3, 6, 0, 9, 0x12, 0x34};
  // Computed before the two CRC bytes are appended, which go low byte first. As the expected value
  // comes from ModbusCrc16 itself, this checks the CRC's place and byte order, not its algorithm.
  const WORD crc = ModbusCrc16(expect.data(), expect.size());
  expect.push_back(BYTE(crc & 0xFF));
  expect.push_back(BYTE(crc >> 8));
  EXPECT_EQ(std::vector<BYTE>(rtu->Frame(), rtu->Frame() + rtu->FrameLength()), expect);

  // The last pair before CR LF is the LRC, the two's complement of the byte sum: 03+06+00+09+12+34
  // is 58 hex, which gives A8.
  std::unique_ptr<CModbusMessage> ascii(BuildModbusWriteRequest(ProtocolModbusAscii, 3, body));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ascii->Frame()), ascii->FrameLength()),
            ":030600091234A8\r\n");

  // RequestByte counts from the unit number, past the 6-byte TCP header: index 0 is the unit and
  // index 5 the last body byte. The frame length does include the header, hence 6 + 6.
  std::unique_ptr<CModbusMessage> tcp(BuildModbusWriteRequest(ProtocolModbusTcp, 3, body));
  BYTE b = 0;
  ASSERT_TRUE(tcp->RequestByte(0, &b));
  EXPECT_EQ(b, 3);
  ASSERT_TRUE(tcp->RequestByte(5, &b));
  EXPECT_EQ(b, 0x34);
  EXPECT_EQ(tcp->FrameLength(), 6 + 6);
}

// Sets up raw 0..1000 for engineering 0..10, so one engineering unit is 100 raw. `holder` owns the
// tag, and the next call with the same holder destroys the one returned before.
ORS485Tag *ScaledTag(std::unique_ptr<ORS485Tag> &holder, VARTYPE type, bool squareRoot = false) {
  holder = std::make_unique<ORS485Tag>();
  holder->m_kind = TagKindModbus;
  holder->m_area = RO;
  holder->m_requestedType = type;
  holder->m_scaling = 1;
  holder->m_pAnalog->m_engLow = 0;
  holder->m_pAnalog->m_engHigh = 10;
  holder->m_pAnalog->m_rawLow = 0;
  holder->m_pAnalog->m_rawHigh = 1000;
  holder->m_pAnalog->m_squareRoot = squareRoot ? 1 : 0;
  return holder.get();
}

TEST(ModbusWriteValue, ScaledTagsSendRawValuesRoundedAndRangeChecked) {
  std::unique_ptr<ORS485Tag> h;
  struct Case {
    VARTYPE type;
    bool sqrtScale;
    double eng;
    bool ok;
    double raw;
  };
  // Unscaling comes first, then rounding: 2.506 becomes 250.6 and is sent as 251. The range check
  // is that of the type, not of the scale: 1000 gives 100000, too big for VT_I2, while -3 on a
  // VT_I4 passes as -300. With the square-root scale 5 of 10 is half, squared a quarter, so 250; a
  // negative value is refused there.
  const Case cases[] = {
      {VT_I2, false, 2.5, true, 250},   {VT_I2, false, 2.5006, true, 250},
      {VT_I2, false, 2.506, true, 251}, {VT_I2, false, 1000, false, 0},
      {VT_UI2, false, -0.1, false, 0},  {VT_I4, false, -3, true, -300},
      {VT_R4, false, 0.25, true, 25},   {VT_R8, false, 0.25, true, 25},
      {VT_I2, true, 5, true, 250},      {VT_I2, true, -1, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.eng);
    ORS485Tag *tag = ScaledTag(h, c.type, c.sqrtScale);
    VARIANT in = Make(VT_R8, 0);
    in.dblVal = c.eng;
    VARIANT out;
    ASSERT_EQ(ModbusWriteValue(*tag, in, &out), c.ok);
    if (!c.ok) continue;
    VARIANT r;
    VariantInit(&r);
    // Brings the different result types to double so that one comparison serves every row.
    ASSERT_TRUE(SUCCEEDED(VariantChangeType(&r, &out, 0, VT_R8)));
    EXPECT_DOUBLE_EQ(r.dblVal, c.raw);
    // A double tag is sent as a 32-bit float, the widest value two registers can carry.
    EXPECT_EQ(out.vt, c.type == VT_R8 ? VARTYPE(VT_R4) : c.type);
  }
}

TEST(ModbusWriteValue, UnscaledValuesTakeTheRequestedType) {
  ORS485Tag tag;
  tag.m_requestedType = VT_R8;
  VARIANT in = Make(VT_I2, 7), out;
  ASSERT_TRUE(ModbusWriteValue(tag, in, &out));
  EXPECT_EQ(out.vt, VT_R4);
  EXPECT_EQ(out.fltVal, 7.0f);
  tag.m_requestedType = VT_I2;
  in = Make(VT_I4, 70000);
  // 70000 is past 32767 and has to fail instead of wrapping to 4464.
  EXPECT_FALSE(ModbusWriteValue(tag, in, &out));
  tag.m_requestedType = VT_BOOL;
  tag.m_scaling = 1;  // booleans are never scaled
  in = Make(VT_I4, 1);
  ASSERT_TRUE(ModbusWriteValue(tag, in, &out));
  EXPECT_EQ(out.vt, VT_BOOL);
  EXPECT_EQ(out.boolVal, VARIANT_TRUE);
}

// Any set bit, even the top one alone, becomes -1. The way back is not symmetric: 1 is not
// VARIANT_TRUE and gives bit 0. FILETIME counts 100 ns units, so a difference of 123456789 is
// 12345.6789 ms, cut to 12345.
TEST(ValueConversions, BitsBooleansAndElapsedTime) {
  EXPECT_EQ(BitToVariantBool(0), 0);
  EXPECT_EQ(BitToVariantBool(1), -1);
  EXPECT_EQ(BitToVariantBool(0x80000000u), -1);
  EXPECT_EQ(VariantBoolToBit(0xFFFF), 1);
  EXPECT_EQ(VariantBoolToBit(1), 0);
  EXPECT_EQ(VariantBoolToBit(0), 0);
  const FILETIME a = U64ToFileTime(1000000000ull), b = U64ToFileTime(1000000000ull + 123456789ull);
  EXPECT_EQ(ElapsedMilliseconds(a, b), 12345u);
  EXPECT_EQ(ElapsedMilliseconds(a, a), 0u);
}

// ---- simulation

struct SimFixture : ::testing::Test {
  // Has to stand before `dev`, whose initialiser calls it; members are initialised in the order
  // they are declared.
  DocFixture f;
  ODevice *dev = f.AddDevice("Sim", DeviceKindModbus);
  // The tests below use signal 0 as sine, 1 as ramp, 2 as random and 7 as a number with no signal
  // behind it.
  ORS485Tag *Add(SHORT signal, VARTYPE vt) {
    return polltest::AddSimTag(dev, "T" + std::to_string(n++), signal, vt);
  }
  int n = 0;
};

// Integer ramps advance by one a pass whatever the clock says, so the tick stays 0 here. After 99
// the hundredth pass is back at 0.
TEST_F(SimFixture, RampCountsUpAndWraps) {
  ORS485Tag *i2 = Add(1, VT_I2);
  ORS485Tag *ui4 = Add(1, VT_UI4);
  OTagList list = {i2, ui4};
  for (int pass = 1; pass <= 100; ++pass) {
    SimulateTags(list, 0);
    ASSERT_EQ(i2->m_value.vt, VT_I2);
    ASSERT_EQ(i2->m_value.iVal, pass % 100);
    ASSERT_EQ(ui4->m_value.ulVal, ULONG(pass % 100));
  }
  // Floating values ramp with the clock: one step every 6 seconds, modulo 100.
  ORS485Tag *r8 = Add(1, VT_R8);
  OTagList one = {r8};
  // 47999 ms is the last moment of step 7, which shows the division truncates. Step 107 below
  // wraps to 7 again.
  SimulateTags(one, 7 * 6000 + 5999);
  EXPECT_EQ(r8->m_value.dblVal, 7.0);
  SimulateTags(one, 107 * 6000);
  EXPECT_EQ(r8->m_value.dblVal, 7.0);
}

// Floats get the sine itself, integers 50 + 50 times the sine: at 30 s, a quarter period, that is
// 1.0 and 100. Tick 150000 is one full period later and has to give the same.
TEST_F(SimFixture, SineFollowsTheClockWithAPeriodOf120Seconds) {
  ORS485Tag *r4 = Add(0, VT_R4);
  ORS485Tag *i4 = Add(0, VT_I4);
  OTagList list = {r4, i4};
  struct Case {
    DWORD tick;
    float r4;
    LONG i4;
  };
  const Case cases[] = {
      {0, 0.0f, 50}, {30000, 1.0f, 100}, {60000, 0.0f, 50}, {90000, -1.0f, 0}, {150000, 1.0f, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tick);
    SimulateTags(list, c.tick);
    EXPECT_NEAR(r4->m_value.fltVal, c.r4, 1e-6);
    EXPECT_EQ(i4->m_value.lVal, c.i4);
  }
  // Two periods in steps that do not divide the period, so the bounds are checked at many
  // different phases.
  for (DWORD t = 0; t < 240000; t += 1234) {
    SimulateTags(list, t);
    ASSERT_GE(r4->m_value.fltVal, -1.0f);
    ASSERT_LE(r4->m_value.fltVal, 1.0f);
    ASSERT_GE(i4->m_value.lVal, 0);
    ASSERT_LE(i4->m_value.lVal, 100);
  }
}

// A signal-0 boolean is true at 6-second step 3 and false at step 4. A tag with no type yet
// becomes a double holding 0.0 on its first pass, although the ramp would stand at 3 on this
// clock.
TEST_F(SimFixture, BooleansRandomsAndEmptyValues) {
  ORS485Tag *b = Add(0, VT_BOOL);
  ORS485Tag *rb = Add(2, VT_BOOL);
  ORS485Tag *ri = Add(2, VT_I2);
  ORS485Tag *rr = Add(2, VT_R8);
  ORS485Tag *empty = Add(1, VT_EMPTY);
  OTagList list = {b, rb, ri, rr, empty};
  SimulateTags(list, 3 * 6000);
  EXPECT_EQ(b->m_value.boolVal, VARIANT_TRUE);
  EXPECT_EQ(empty->m_value.vt, VT_R8);
  EXPECT_EQ(empty->m_value.dblVal, 0.0);
  SimulateTags(list, 4 * 6000);
  EXPECT_EQ(b->m_value.boolVal, VARIANT_FALSE);
  // Over 200 draws both values should turn up; if they are about equally likely, missing one is
  // practically impossible.
  bool sawTrue = false, sawFalse = false;
  for (int i = 0; i < 200; ++i) {
    SimulateTags(list, 0);
    ASSERT_TRUE(ri->m_value.iVal >= 0 && ri->m_value.iVal < 100);
    ASSERT_TRUE(rr->m_value.dblVal >= 0 && rr->m_value.dblVal < 100);
    ASSERT_TRUE(rb->m_value.boolVal == VARIANT_TRUE || rb->m_value.boolVal == VARIANT_FALSE);
    (rb->m_value.boolVal ? sawTrue : sawFalse) = true;
  }
  EXPECT_TRUE(sawTrue && sawFalse);
}

// All three tags turn good, but they differ in the timestamp: the disabled tag and the one with a
// command index keep zero, while the unknown signal keeps its value and is still stamped.
TEST_F(SimFixture, DisabledOutputAndUnknownSignalTagsOnlyTurnGood) {
  ORS485Tag *off = Add(1, VT_I2);
  off->m_enabled = 0;
  ORS485Tag *ao = Add(1, VT_I2);
  ao->m_commandIndex = 1;
  ORS485Tag *other = Add(7, VT_I2);
  // A value other than zero, so that a kept value can be told from a reset one.
  other->m_value.iVal = 42;
  OTagList list = {off, ao, other};
  SimulateTags(list, 0);
  for (ORS485Tag *t : list) EXPECT_EQ(t->m_quality, kTagQualityGood);
  EXPECT_EQ(off->m_value.iVal, 0);
  EXPECT_EQ(ao->m_value.iVal, 0);
  EXPECT_EQ(FileTimeToU64(off->m_timestamp), 0u);
  EXPECT_EQ(FileTimeToU64(ao->m_timestamp), 0u);
  EXPECT_EQ(other->m_value.iVal, 42);
  EXPECT_NE(FileTimeToU64(other->m_timestamp), 0u);
}

TEST_F(SimFixture, ScaledTagsAreScaledOnceAPass) {
  ORS485Tag *t = Add(1, VT_I2);
  t->m_requestedType = VT_I2;
  t->m_scaling = 1;
  t->m_pAnalog->m_engHigh = 100;  // raw 0..1000 to 0..100
  // Signal 7 produces no new value, so the 5.0 is still the engineering value of the pass before.
  // Scaling it again would change it a little more each pass, which the repeated calls below would
  // bring out.
  ORS485Tag *kept = Add(7, VT_R8);
  kept->m_scaling = 1;
  kept->m_value.dblVal = 5.0;
  OTagList list = {t, kept};
  SimulateTags(list, 0);
  EXPECT_EQ(t->m_value.vt, VT_R8);
  EXPECT_DOUBLE_EQ(t->m_value.dblVal, 0.1);  // ramp 1, scaled
  SimulateTags(list, 0);
  SimulateTags(list, 0);
  EXPECT_DOUBLE_EQ(kept->m_value.dblVal, 5.0);  // an unchanged value is not scaled again
}

// For each device kind the simulation has to step in before any connection is tried: a real
// attempt on the dead port could not give good quality or move the ramp.
TEST_F(SimFixture, SimulatedDevicesReadAndWriteWithoutTraffic) {
  ORS485Tag *t = Add(1, VT_I2);
  dev->m_simulate = 1;
  dev->m_pParams->m_ipAddress = "127.0.0.1";
  dev->m_pParams->m_tcpPort = 1;  // nothing listens there
  for (DeviceKind kind : {DeviceKindModbus, DeviceKindIoModule, DeviceKindFieldbus}) {
    SCOPED_TRACE(kind);
    dev->m_pParams->m_kind = kind;
    OTagList list = polltest::ScanListOf(dev);
    // The same tag serves all three kinds, so its ramp goes on from the last round instead of
    // starting at 0.
    const SHORT before = t->m_value.iVal;
    dev->ReadTags(list, 500);
    EXPECT_EQ(t->m_value.iVal, (before + 1) % 100);
    EXPECT_EQ(t->m_quality, kTagQualityGood);
    // Held for the quality change and the write, and released at the end of each round, before the
    // next ReadTags.
    CLockGuard lock(g_tagValueLock);
    // Set back so that the good quality checked below can come from the write alone, not from the
    // read before it.
    t->m_quality = kTagQualityNew;
    EXPECT_EQ(dev->WriteTag(t), 1);
    EXPECT_EQ(t->m_quality, kTagQualityGood);
  }
  OTagList none;
  EXPECT_EQ(dev->ReadTags(none, 500), 1);
}

// ReadTags reports 1 yet leaves quality and value untouched; a connection attempt would have
// marked the tag as a communication failure. Simulation takes precedence over the link flag, so
// the ramp then moves to 1.
TEST_F(SimFixture, LinkServedDevicesAreNeverReadUnlessSimulated) {
  ORS485Tag *t = Add(1, VT_I2);
  dev->m_pParams->m_servedByLink = 1;
  dev->m_pParams->m_ipAddress = "127.0.0.1";
  dev->m_pParams->m_tcpPort = 1;
  OTagList list = polltest::ScanListOf(dev);
  EXPECT_EQ(dev->ReadTags(list, 500), 1);
  EXPECT_EQ(t->m_quality, kTagQualityNew);
  EXPECT_EQ(t->m_value.iVal, 0);
  dev->m_simulate = 1;
  dev->ReadTags(list, 500);
  EXPECT_EQ(t->m_value.iVal, 1);
}

}  // namespace
