// What the slave threads read from item records and what a master's writes become.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/slave.h"
#include "core/value_codec.h"

namespace {

// Converts a double to the wanted type, so Num(VT_I2, -2) holds the Short -2. The target must be
// initialised first because VariantChangeType clears what it finds there. The caller owns the
// result and has to clear it when the type holds memory, as a string does.
VARIANT Num(VARTYPE vt, double x) {
  VARIANT d, v;
  VariantInit(&v);
  VariantInit(&d);
  d.vt = VT_R8;
  d.dblVal = x;
  VariantChangeType(&v, &d, 0, vt);
  return v;
}

// Values go in through Map, which updates a record and enters it in the address space; the engine
// then reads registers from there. Writes come out through the callback, which only collects the
// requests in written_, so no server is involved.
class EngineTest : public ::testing::Test {
 protected:
  // The tables have to exist before the first item is mapped.
  void SetUp() override { space_.CreateTables(); }
  // Maps a read/write item of a type with a value; returns its mapping.
  MappingRecord *Map(const char *id, VARTYPE vt, double x, DWORD access = 3) {
    auto r = std::make_shared<COpcItemRecord>(id, vt);
    VARIANT v = Num(vt, x);
    r->Update(v, OPC_QUALITY_GOOD, FILETIME{1, 0});
    VariantClear(&v);
    return space_.MapNewItem(r, access);
  }
  std::vector<uint16_t> Read(int area, uint32_t address, int n) {
    // The buffer is left unset on purpose of the check: the engine must fill all n registers, with
    // zeros where nothing is mapped. n must not exceed 256.
    unsigned short regs[256];
    engine_.ReadRegisters(area, address, n, regs);
    return std::vector<uint16_t>(regs, regs + n);
  }
  // A write of registers from a one-based address; the requests it made.
  std::vector<CWriteRequest> Write(uint32_t address, std::vector<uint16_t> regs) {
    // Emptied first, so the result holds the requests of this call only. At most 256 registers fit
    // in the buffer below.
    written_.clear();
    unsigned short buf[256] = {};
    std::copy(regs.begin(), regs.end(), buf);
    engine_.WriteRegisters(address, static_cast<int>(regs.size()), buf);
    return written_;
  }

  CGatewayAddressSpace space_;
  std::vector<CWriteRequest> written_;
  // Must stay the last member: it refers to space_, and its callback fills written_.
  CSlaveEngine engine_{space_, [this](CWriteRequest w) { written_.push_back(std::move(w)); }};
};

// Addresses are given out in the order of the Map calls, each item starting after the last
// register of the one before. Moving a line here shifts the expected words of all later items.
TEST_F(EngineTest, RegistersHoldTheValuesLowWordFirst) {
  Map("long", VT_I4, 0x12345678);  // 1, 2
  Map("float", VT_R4, 1.5);        // 3, 4
  Map("short", VT_I2, -2);         // 5
  Map("double", VT_R8, -0.1);      // 6..9
  Map("word", VT_UI2, 65535);      // 10
  Map("text", VT_BSTR, 0);         // no register
  const uint32_t f = std::bit_cast<uint32_t>(1.5f);
  const uint64_t d = std::bit_cast<uint64_t>(-0.1);
  // 0x12345678 gives 0x5678 and then 0x1234, and the Short -2 gives 0xFFFE. The text item took no
  // register, so 11 and 12 are unmapped and read zero.
  EXPECT_EQ(Read(kAreaHoldingRegisters, 1, 12),
            (std::vector<uint16_t>{0x5678, 0x1234, uint16_t(f), uint16_t(f >> 16), 0xFFFE,
                                   uint16_t(d), uint16_t(d >> 16), uint16_t(d >> 32),
                                   uint16_t(d >> 48), 0xFFFF, 0, 0}));
  // A read from the middle of an item gives its own words.
  EXPECT_EQ(Read(kAreaHoldingRegisters, 2, 1), (std::vector<uint16_t>{0x1234}));
  // Nothing is mapped in the input registers: zeros.
  EXPECT_EQ(Read(kAreaInputRegisters, 1, 3), (std::vector<uint16_t>{0, 0, 0}));
}

TEST_F(EngineTest, ItemsWithoutAValueOfTheirTypeReadZero) {
  auto r = std::make_shared<COpcItemRecord>("late", VT_I4);  // no value has arrived yet
  space_.MapNewItem(r, 3);
  EXPECT_EQ(Read(kAreaHoldingRegisters, 1, 2), (std::vector<uint16_t>{0, 0}));
  // A value of another type is read as the canonical type.
  VARIANT v = Num(VT_R8, 70000.0);
  r->Update(v, OPC_QUALITY_GOOD, FILETIME{});
  // 70000 is 0x11170, so the low word is 0x1170 and the high word 1.
  EXPECT_EQ(Read(kAreaHoldingRegisters, 1, 2), (std::vector<uint16_t>{0x1170, 0x0001}));
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"not a number");
  r->Update(s, OPC_QUALITY_GOOD, FILETIME{});
  VariantClear(&s);
  // A text that cannot become a Long reads as zero; the 70000 from before must not linger.
  EXPECT_EQ(Read(kAreaHoldingRegisters, 1, 2), (std::vector<uint16_t>{0, 0}));
}

TEST_F(EngineTest, CoilsReadTrueBooleans) {
  // Sixteen records are made but only the third is mapped; the rest are dropped at the end of
  // their pass. The address follows the order of mapping, not the number in the name.
  for (int i = 1; i <= 16; ++i) {
    auto r = std::make_shared<COpcItemRecord>("c" + std::to_string(i), VT_BOOL);
    if (i == 3) {
      VARIANT on;
      VariantInit(&on);
      on.vt = VT_BOOL;
      on.boolVal = VARIANT_TRUE;
      r->Update(on, OPC_QUALITY_GOOD, FILETIME{});
    }
    if (i == 3) space_.MapNewItem(r, 3);
  }
  // Left unset, so the engine must write both bytes for 16 coils, clearing the bits that have no
  // coil.
  unsigned char bits[256];
  engine_.ReadBits(kAreaCoils, 1, 16, bits);
  EXPECT_EQ(bits[0], 0x01);  // only coil 3 is mapped: it took address 1
  auto off = std::make_shared<COpcItemRecord>("off", VT_BOOL);
  auto on = std::make_shared<COpcItemRecord>("on", VT_BOOL);
  VARIANT t;
  VariantInit(&t);
  t.vt = VT_BOOL;
  t.boolVal = VARIANT_TRUE;
  on->Update(t, OPC_QUALITY_GOOD, FILETIME{});
  space_.MapNewItem(off, 3);  // coil 2
  space_.MapNewItem(on, 3);   // coil 3
  engine_.ReadBits(kAreaCoils, 1, 16, bits);
  // Coils 1 and 3 are on and coil 2 is off. The lowest bit is the first coil, which gives binary
  // 101, or 5.
  EXPECT_EQ(bits[0], 0x05);
  EXPECT_EQ(bits[1], 0x00);
}

struct WriteCase {
  const char *what;
  uint32_t address;
  std::vector<uint16_t> regs;
  // Per request: item id, first address, the value's bits.
  std::vector<std::tuple<std::string, uint32_t, uint64_t>> expect;
};

// A request carries a whole item, so the engine has to fill the words that were not written from
// the record's present value.
TEST_F(EngineTest, WritesReplaceOnlyTheWordsWritten) {
  Map("long", VT_I4, 0x0000AAAA);  // 1, 2
  Map("float", VT_R4, 2.0);        // 3, 4
  Map("short", VT_I2, 0);          // 5
  Map("word", VT_UI2, 0);          // 6
  Map("double", VT_R8, 1.0);       // 7..10
  Map("long2", VT_I4, 0);          // 11, 12
  const uint32_t two = std::bit_cast<uint32_t>(2.0f);
  const uint32_t f = std::bit_cast<uint32_t>(-1234.5678f);
  const uint64_t one = std::bit_cast<uint64_t>(1.0);
  const uint64_t pi = std::bit_cast<uint64_t>(3.14159265358979);
  // Each case starts from the values mapped above, because a write only makes a request and leaves
  // the record alone. The second case shows it: its high word is 0 from 0x0000AAAA, not the 0x1234
  // of the first case.
  const std::vector<WriteCase> cases = {
      {"multiple registers over a Long", 1, {0x5678, 0x1234}, {{"long", 1, 0x12345678}}},
      {"single register, first word of a Long", 1, {0x0001}, {{"long", 1, 0x00000001}}},
      {"single register, second word of a Long", 2, {0x0001}, {{"long", 1, 0x0001AAAA}}},
      {"Float written as its IEEE bits", 3, {uint16_t(f), uint16_t(f >> 16)}, {{"float", 3, f}}},
      {"second word of a Float", 4, {0x4040}, {{"float", 3, (two & 0xFFFF) | 0x40400000u}}},
      {"Short sign and WORD zero",
       5,
       {0x8001, 0x8001},
       {{"short", 5, 0x8001}, {"word", 6, 0x8001}}},
      {"a Double over its four registers",
       7,
       {uint16_t(pi), uint16_t(pi >> 16), uint16_t(pi >> 32), uint16_t(pi >> 48)},
       {{"double", 7, pi}}},
      {"one register of a Double",
       10,
       {0x4000},
       {{"double", 7, (one & 0xFFFFFFFFFFFFull) | 0x4000000000000000ull}}},
      // Starting on a Long's second word: that word goes to the first Long, the next pair
      // to the second Long from its own first address.
      {"pairs follow each item's first address",
       10,
       {0x3FF0, 0x0002, 0x0003},
       {{"double", 7, (one & 0xFFFFFFFFFFFFull) | 0x3FF0000000000000ull},
        {"long2", 11, 0x00030002}}},
      {"unmapped registers are passed over", 13, {1, 2, 3}, {}},
  };
  // The size is asserted before the loop because expect is indexed by the position in got.
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = Write(c.address, c.regs);
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto &[id, first, bits] = c.expect[i];
      EXPECT_EQ(got[i].item->ItemId(), id);
      // The address of a request is the item's first register, not the one written: a write to
      // register 10 is reported as 7 for the Double.
      EXPECT_EQ(got[i].address, first);
      EXPECT_EQ(got[i].value.get().vt, got[i].item->CanonicalType());
      uint64_t have = 0;
      // Comparing bits instead of numbers makes the check exact for Float and Double as well.
      ASSERT_TRUE(ValueBits(got[i].value.get(), got[i].item->CanonicalType(), &have));
      EXPECT_EQ(have, bits) << std::hex << have << " " << bits;
    }
  }
  // A Short written 0x8001 is -32767.
  const auto s = Write(5, {0x8001});
  ASSERT_EQ(s.size(), 1u);
  // 0x8001 is 32769 unsigned, and 32769 - 65536 = -32767.
  EXPECT_EQ(s[0].value.get().iVal, -32767);
}

TEST_F(EngineTest, CoilWritesGoToMappedCoilsOnly) {
  auto a = std::make_shared<COpcItemRecord>("a", VT_BOOL);
  auto b = std::make_shared<COpcItemRecord>("b", VT_BOOL);
  space_.MapNewItem(a, 3);  // coil 1
  space_.MapNewItem(b, 3);  // coil 2
  // Binary 10 turns coil 1 off and coil 2 on. Four coils are written but 3 and 4 are unmapped, so
  // only two requests may come, in address order.
  unsigned char bits[256] = {0x02};
  engine_.WriteCoils(1, 4, bits);
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(written_[0].item, a);
  EXPECT_EQ(written_[0].value.get().boolVal, VARIANT_FALSE);
  EXPECT_EQ(written_[1].item, b);
  EXPECT_EQ(written_[1].value.get().boolVal, VARIANT_TRUE);
}

}  // namespace
