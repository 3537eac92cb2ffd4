// The hash-table module, the placement of items, the address texts and the address tables.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/address_map.h"
#include "core/hash_table.h"
#include "core/value_codec.h"

namespace {

TEST(HashTable, GrowsAtItsThresholdAndKeepsEveryKey) {
  HashTable *t = hash_create(4096, kHashIntegerKeys);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slotCount, 5147u);
  EXPECT_EQ(t->threshold, 4117u);
  std::vector<int> values(40000);
  for (unsigned k = 1; k <= 4117; ++k) ASSERT_EQ(hash_add(t, k, &values[k]), 1) << k;
  EXPECT_EQ(t->slotCount, 5147u);  // 4117 keys fit
  ASSERT_EQ(hash_add(t, 4118, &values[4118]), 1);
  EXPECT_EQ(t->slotCount, 12889u);
  for (unsigned k = 4119; k < 12000; ++k) ASSERT_EQ(hash_add(t, k * 7919u, &values[k]), 1);
  EXPECT_EQ(t->slotCount, 32233u);
  for (unsigned k = 1; k <= 4118; ++k) ASSERT_EQ(hash_lookup(t, k), &values[k]) << k;
  for (unsigned k = 4119; k < 12000; ++k) ASSERT_EQ(hash_lookup(t, k * 7919u), &values[k]) << k;
  EXPECT_EQ(hash_lookup(t, 999999999u), nullptr);
  // A key that is present keeps its value.
  int other = 0;
  EXPECT_EQ(hash_add(t, 5, &other), 0);
  EXPECT_EQ(hash_lookup(t, 5), &values[5]);
  EXPECT_EQ(hash_destroy(t), 0);
}

TEST(HashTable, TextKeysIgnoreCaseAndNullTablesAreRefused) {
  HashTable *t = hash_create(3, kHashTextKeys);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slotCount, 11u);  // a size below 8 counts as 8
  int a = 1, b = 2;
  EXPECT_EQ(hash_add(t, reinterpret_cast<uintptr_t>("Dev.Tag"), &a), 1);
  EXPECT_EQ(hash_add(t, reinterpret_cast<uintptr_t>("DEV.TAG"), &b), 0);
  EXPECT_EQ(hash_lookup(t, reinterpret_cast<uintptr_t>("dev.tag")), &a);
  EXPECT_EQ(hash_lookup(t, reinterpret_cast<uintptr_t>("dev.ta")), nullptr);
  hash_destroy(t);
  EXPECT_EQ(hash_add(nullptr, 1, &a), 0);
  EXPECT_EQ(hash_lookup(nullptr, 1), nullptr);
  EXPECT_EQ(hash_destroy(nullptr), 0);
  EXPECT_EQ(next_prime(4096 * 5 / 4), 5147u);
  EXPECT_EQ(next_prime(2 * 5147 * 5 / 4), 12889u);  // the first growth
}

std::shared_ptr<COpcItemRecord> Item(const char *id, VARTYPE vt) {
  return std::make_shared<COpcItemRecord>(id, vt);
}

TEST(AddressSpace, ItemsArePlacedByAccessAndType) {
  CGatewayAddressSpace s;
  s.CreateTables();
  struct Case {
    const char *id;
    VARTYPE vt;
    DWORD access;
    const char *text;  // nullptr: not placed
    uint32_t first, last;
  };
  const std::vector<Case> cases = {
      {"f", VT_R4, 3, "400001", 1, 2},    {"l", VT_I4, 3, "400003", 3, 4},
      {"s", VT_I2, 3, "400005", 5, 5},    {"d", VT_R8, 3, "400006", 6, 9},
      {"w", VT_UI2, 3, "400010", 10, 10}, {"str", VT_BSTR, 1, "300001", 1, 0},
      {"ro", VT_I4, 1, "300001", 1, 2},   {"b", VT_BOOL, 3, "000001", 1, 1},
      {"b2", VT_BOOL, 3, "000002", 2, 2}, {"di", VT_BOOL, 1, "100001", 1, 1},
      {"dw", VT_UI4, 1, "300003", 3, 4},  {"wo", VT_I2, 2, nullptr, 0, 0},
      {"none", VT_I2, 0, nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    MappingRecord *m = s.MapNewItem(Item(c.id, c.vt), c.access);
    if (!c.text) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->addressText, c.text);
    EXPECT_EQ(m->first, c.first);
    EXPECT_EQ(m->last, c.last);
    EXPECT_EQ(m->typeName, TypeNameOf(c.vt));
  }
  // Every register of an item is entered; a String takes no address.
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(9)->itemId, "d");
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(2)->itemId, "f");
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(11), nullptr);
  EXPECT_EQ(s.Table(kAreaInputRegisters).Lookup(1)->itemId, "ro");
  EXPECT_EQ(s.Table(kAreaCoils).Lookup(2)->itemId, "b2");
  // After a disconnect the tables are gone (lookups find nothing), the counters restart and
  // the mappings stay to be entered again.
  s.DestroyTables();
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(1), nullptr);
  EXPECT_EQ(s.Mappings().size(), 11u);
  s.CreateTables();
  for (auto &m : s.Mappings()) s.Enter(m.get());
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(7)->itemId, "d");
}

TEST(ItemRecord, ACanonicalTypeReadAfterTheFirstValueKeepsThatValue) {
  COpcItemRecord r("Plc.HR0");
  r.SetCanonicalType(VT_I4);  // no value yet: 0 of the type
  EXPECT_EQ(r.Read().value.get().vt, VT_I4);
  EXPECT_EQ(r.Read().value.get().lVal, 0);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = 1234;
  r.Update(v, OPC_QUALITY_GOOD, FILETIME{1, 2});
  // The item's properties are read after the callback has come (the server does not send an
  // unchanged value again): the value stays.
  r.SetCanonicalType(VT_I2);
  EXPECT_EQ(r.CanonicalType(), VT_I2);
  EXPECT_EQ(r.Read().value.get().vt, VT_I2);
  EXPECT_EQ(r.Read().value.get().iVal, 1234);
}

TEST(AddressSpace, AKeptMappingWhoseRangeClashesIsNotEnteredAtAll) {
  CGatewayAddressSpace s;
  auto add = [&](const char *id, int area, uint32_t first, uint32_t last) {
    auto m = std::make_unique<MappingRecord>();
    m->itemId = id;
    m->area = area;
    m->first = first;
    m->last = last;
    return s.AddMapping(std::move(m));
  };
  MappingRecord *a = add("a", kAreaHoldingRegisters, 1, 2);
  MappingRecord *b = add("b", kAreaHoldingRegisters, 2, 3);  // shares address 2 with a
  MappingRecord *c = add("c", kAreaHoldingRegisters, 3, 4);
  MappingRecord *d = add("d", kAreaCoils, 2, 1);  // a bit takes its first address
  MappingRecord *e = add("e", kAreaCoils, 2, 1);
  EXPECT_FALSE(s.Enter(a)) << "no tables yet";
  EXPECT_EQ(s.Mappings().size(), 5u);
  s.CreateTables();
  EXPECT_TRUE(s.Enter(a));
  EXPECT_FALSE(s.Enter(b));
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(3), nullptr) << "b entered a part of itself";
  EXPECT_TRUE(s.Enter(c));
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(2), a);
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(3), c);
  EXPECT_TRUE(s.Enter(d));
  EXPECT_FALSE(s.Enter(e));
  EXPECT_EQ(s.Table(kAreaCoils).Lookup(2), d);
}

TEST(AddressSpace, RangesNeverPass65536) {
  CGatewayAddressSpace s;
  s.CreateTables();
  // Fill the holding registers up to 65535 with Shorts, then a Long cannot fit.
  for (uint32_t a = 1; a <= 65535; ++a) ASSERT_NE(s.MapNewItem(Item("s", VT_I2), 3), nullptr);
  EXPECT_EQ(s.MapNewItem(Item("l", VT_I4), 3), nullptr);
  EXPECT_EQ(s.MapNewItem(Item("d", VT_R8), 3), nullptr);
  MappingRecord *last = s.MapNewItem(Item("w", VT_UI2), 3);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->first, 65536u);
  EXPECT_EQ(last->addressText, "465536");
  EXPECT_EQ(s.MapNewItem(Item("w2", VT_UI2), 3), nullptr);
  EXPECT_EQ(s.MapNewItem(Item("str", VT_BSTR), 3), nullptr);  // no first address left
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(65536)->itemId, "w");
  EXPECT_EQ(s.Table(kAreaHoldingRegisters).Lookup(0), nullptr);
}

TEST(AddressSpace, AddressTexts) {
  EXPECT_EQ(FormatModbusAddress(kAreaCoils, 5), "000005");
  EXPECT_EQ(FormatModbusAddress(kAreaDiscreteInputs, 12), "100012");
  EXPECT_EQ(FormatModbusAddress(kAreaInputRegisters, 1), "300001");
  EXPECT_EQ(FormatModbusAddress(kAreaHoldingRegisters, 1234), "401234");
  struct Case {
    const char *text;
    int area;  // -1: not an address
    uint32_t address;
  };
  const std::vector<Case> cases = {
      {"000005", kAreaCoils, 5},
      {"100012", kAreaDiscreteInputs, 12},
      {"300001", kAreaInputRegisters, 1},
      {"  401234xyz", kAreaHoldingRegisters, 1234},
      {"465536", kAreaHoldingRegisters, 65536},
      {"465537", -1, 0},  // would wrap to 1
      {"499999", -1, 0},
      {"400000", -1, 0},  // address 0
      {"200001", -1, 0},
      {"500001", -1, 0},
      {"4000001", -1, 0},
      {"", -1, 0},
      {"abc", -1, 0},
  };
  for (const Case &c : cases) {
    int area = -1;
    uint32_t address = 0;
    const bool ok = ParseModbusAddress(c.text, &area, &address);
    EXPECT_EQ(ok, c.area >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(area, c.area) << c.text;
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

}  // namespace

namespace {

std::shared_ptr<COpcItemRecord> Rec(const char *id, VARTYPE vt) {
  return std::make_shared<COpcItemRecord>(id, vt);
}

TEST(AddressSpace, AMovedItemAnswersOnlyAtItsNewRangeAndAClashMovesNothing) {
  CGatewayAddressSpace s;
  s.CreateTables();
  MappingRecord *f = s.MapNewItem(Rec("Dev.Float", VT_R4), kAccessReadWrite);   // 1-2
  MappingRecord *l = s.MapNewItem(Rec("Dev.Long", VT_I4), kAccessReadWrite);    // 3-4
  MappingRecord *c = s.MapNewItem(Rec("Dev.Coil", VT_BOOL), kAccessReadWrite);  // coil 1
  ASSERT_TRUE(f && l && c);
  CAddressTable &hr = s.Table(kAreaHoldingRegisters);

  ASSERT_TRUE(s.MoveMapping(f, 21, 22));
  EXPECT_EQ(f->addressText, "400021");
  EXPECT_EQ(hr.Lookup(1), nullptr);
  EXPECT_EQ(hr.Lookup(2), nullptr);
  EXPECT_EQ(hr.Lookup(21), f);
  const CAddressTable::Entry e = hr.Find(22);
  EXPECT_EQ(e.m, f);
  EXPECT_EQ(e.first, 21u);
  EXPECT_EQ(e.last, 22u);
  EXPECT_EQ(hr.Lookup(3), l);  // the others stay where they were
  EXPECT_EQ(hr.Lookup(4), l);

  // Overlaps with another item's range (not only a shared first or last address) are
  // refused, and nothing moves; so is a range past 65536.
  for (uint32_t first : {2u, 3u, 4u, 65536u}) {
    EXPECT_FALSE(s.MoveMapping(f, first, first + 1)) << first;
    EXPECT_EQ(f->first, 21u);
    EXPECT_EQ(hr.Lookup(21), f);
    EXPECT_EQ(hr.Lookup(3), l);
  }
  // Onto its own old place again, and a coil to another coil.
  ASSERT_TRUE(s.MoveMapping(f, 1, 2));
  EXPECT_EQ(hr.Lookup(21), nullptr);
  EXPECT_EQ(hr.Lookup(1), f);
  ASSERT_TRUE(s.MoveMapping(c, 9, 9));
  EXPECT_EQ(s.Table(kAreaCoils).Lookup(1), nullptr);
  EXPECT_EQ(s.Table(kAreaCoils).Lookup(9), c);
  EXPECT_EQ(c->addressText, "000009");

  // A mapping whose item the server did not take holds no address and gets none by a move.
  auto listed = std::make_unique<MappingRecord>();
  listed->itemId = "Dev.Gone";
  listed->area = kAreaHoldingRegisters;
  listed->first = 50;
  listed->last = 51;
  MappingRecord *gone = s.AddMapping(std::move(listed));
  ASSERT_TRUE(s.MoveMapping(gone, 30, 31));
  EXPECT_EQ(gone->first, 30u);
  EXPECT_EQ(gone->addressText, "400030");
  EXPECT_EQ(hr.Lookup(30), nullptr);
  EXPECT_EQ(hr.Lookup(31), nullptr);

  // Without tables (disconnected) the mapping moves and the next Connect enters it there.
  s.DestroyTables();
  ASSERT_TRUE(s.MoveMapping(l, 40, 41));
  EXPECT_FALSE(s.MoveMapping(f, 41, 42));
  s.CreateTables();
  for (const auto &m : s.Mappings()) s.Enter(m.get());
  EXPECT_EQ(hr.Lookup(40), l);
  EXPECT_EQ(hr.Lookup(3), nullptr);
}

// A reader looking an item up while the window moves it back and forth always sees one
// whole range that holds the address it asked for.
TEST(AddressSpace, LookupsDuringMovesSeeTheOldRangeOrTheNew) {
  CGatewayAddressSpace s;
  s.CreateTables();
  MappingRecord *d = s.MapNewItem(Rec("Dev.Double", VT_R8), kAccessReadWrite);  // 1-4
  ASSERT_NE(d, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (uint32_t a : {1u, 4u, 101u, 104u}) {
        const CAddressTable::Entry e = s.Table(kAreaHoldingRegisters).Find(a);
        if (!e.m) continue;
        ++seen;
        if (a < e.first || a > e.last || e.last != e.first + 3) ++bad;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(s.MoveMapping(d, i % 2 ? 1 : 101, i % 2 ? 4 : 104));
  done = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
