// Browsing and item properties in process, on the tree of opc_fixture.h: branch, leaf and flat
// enumerations with filters, the browse moves, GetItemID, the six properties with their
// values, and reference counts back where they were after every call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "opc/server/group_core.h"
#include "opc/server/server_object.h"
#include "server/opc/opc_fixture.h"
#include "win32/time.h"

using com::ComPtr;
using namespace opctest;

namespace {

// Runs each test against one in-process server object, seen through two of its interfaces: browse_
// moves a position through the tree and lists names from it, props_ answers by item ID alone. The
// position lives on between calls, so the statements of a test depend on the moves before them.
// SetUp records the live allocation and module lock counts, and TearDown expects both back, so a
// test must free every string, array and enumerator it is given.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the server object exists, so an object that outlives the test shows up as a
    // difference in TearDown.
    blocks_ = com::TaskMemLiveBlocks();
    locks_ = com::ModuleLockCount();
    server_ = ComPtr<COPCServerBase>(new COPCServerObject(&tree_.doc));
    ASSERT_EQ(server_.As(&browse_), S_OK);
    ASSERT_EQ(server_.As(&props_), S_OK);
  }
  void TearDown() override {
    // All three pointers refer to the same server object, so each must be let go before the counts
    // below can be back at their starting values.
    browse_.reset();
    props_.reset();
    server_.reset();
    WaitForGroupTeardowns();
    EXPECT_EQ(com::TaskMemLiveBlocks(), blocks_);
    EXPECT_EQ(com::ModuleLockCount(), locks_);
    for (OTagGroup *d : tree_.doc.m_root.m_groups) EXPECT_EQ(d->m_refCount, 0) << d->m_name;
    // These tag pointers are dereferenced here, so a test that deletes one of them must point it
    // at a live tag before it ends.
    for (ORS485Tag *t : {tree_.ai0, tree_.t1, tree_.deep, tree_.coil, tree_.rootTag})
      EXPECT_EQ(t->m_refCount, 0) << t->m_name;
  }

  // Lists from the current position and drains the enumerator; the default empty filter lets each
  // name through. If no enumerator came back, the result is an empty list instead of a null
  // dereference.
  std::vector<std::u16string> Browse(OPCBROWSETYPE type, const char16_t *filter = u"") {
    ComPtr<IEnumString> e;
    EXPECT_EQ(browse_->BrowseOPCItemIDs(type, filter, VT_EMPTY, 0, e.put()), S_OK);
    return e ? Drain(e.get()) : std::vector<std::u16string>{};
  }
  std::u16string ItemId(const char16_t *name, HRESULT expected = S_OK) {
    // Starts null because the E_FAIL cases compare the result with an empty string: Take must get
    // a null there, not an uninitialised pointer.
    LPWSTR id = nullptr;
    EXPECT_EQ(browse_->GetItemID(const_cast<LPWSTR>(name), &id), expected) << Utf(name);
    return Take(id);
  }
  // Null names are among the test inputs, so null becomes an empty string before it reaches a
  // failure message.
  static std::string Utf(const char16_t *s) { return com::Utf16ToUtf8(s ? s : u""); }
  using Names = std::vector<std::u16string>;

  // Declared ahead of the interface pointers and so destroyed after them; the server object is
  // built on the address of its doc.
  TreeDoc tree_;
  ComPtr<COPCServerBase> server_;
  ComPtr<IOPCBrowseServerAddressSpace> browse_;
  ComPtr<IOPCItemProperties> props_;
  long blocks_ = 0;
  LONG locks_ = 0;
};

TEST_F(BrowseTest, RootBranchesAreDevicesAndLeavesAreRootTags) {
  OPCNAMESPACETYPE ns{};
  EXPECT_EQ(browse_->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_HIERARCHIAL);
  EXPECT_EQ(browse_->QueryOrganization(nullptr), E_POINTER);
  EXPECT_EQ(Browse(OPC_BRANCH), (Names{u"Dev1", u"Dev2"}));
  EXPECT_EQ(Browse(OPC_LEAF), (Names{u"RootTag"}));
  ComPtr<IEnumString> e;
  // A browse type outside the enumeration is no error: the call succeeds with an enumerator that
  // has nothing in it.
  EXPECT_EQ(browse_->BrowseOPCItemIDs(OPCBROWSETYPE(7), u"", VT_EMPTY, 0, e.put()), S_OK);
  EXPECT_TRUE(Drain(e.get()).empty());
  EXPECT_EQ(browse_->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, nullptr), E_POINTER);
  EXPECT_EQ(browse_->BrowseAccessPaths(u"Dev1.AI0", e.put()), E_NOTIMPL);
  EXPECT_FALSE(e);
}

TEST_F(BrowseTest, MovesUpDownAndTo) {
  // No two nodes have the same leaf list, so listing the leaves is enough to tell where the
  // position stands.
  const Names root = {u"RootTag"}, dev1 = {u"AI0", u"DO0"}, grp = {u"T1", u"tag1", u"X9"},
              sub = {u"Deep"}, dev2 = {u"Coil", u"Reg"};
  struct Step {
    OPCBROWSEDIRECTION dir;
    const char16_t *name;
    HRESULT hr;
    const Names &leaves;  // the tags where the position stands afterwards
  } steps[] = {
      {OPC_BROWSE_UP, u"", E_FAIL, root},  // at the root: stays there
      {OPC_BROWSE_DOWN, u"dev1", S_OK, dev1},
      {OPC_BROWSE_DOWN, u"AI0", E_INVALIDARG, dev1},  // tags are no branches
      {OPC_BROWSE_DOWN, u"GRP", S_OK, grp},
      {OPC_BROWSE_UP, nullptr, S_OK, dev1},
      {OPC_BROWSE_TO, u"Dev1.Nope", E_INVALIDARG, dev1},  // stops at the first part
      {OPC_BROWSE_TO, u"", S_OK, root},
      {OPC_BROWSE_TO, u"dev1.grp.sub", S_OK, sub},
      {OPC_BROWSE_TO, u"Dev2", S_OK, dev2},
      {OPC_BROWSE_TO, u"Dev1.Grp.", E_INVALIDARG, grp},
      {OPC_BROWSE_TO, nullptr, S_OK, root},
      {OPC_BROWSE_DOWN, u"Nope", E_INVALIDARG, root},
      {OPC_BROWSE_DOWN, u"Dev2", S_OK, dev2},
      {OPCBROWSEDIRECTION(9), u"Dev1", E_INVALIDARG, dev2},
      {OPC_BROWSE_TO, u"Dev1.Grp.Sub", S_OK, sub},
      {OPC_BROWSE_UP, u"", S_OK, grp},
      {OPC_BROWSE_UP, u"", S_OK, dev1},
      {OPC_BROWSE_UP, u"", S_OK, root},
  };
  // The rows are one walk, each starting where the last one ended, so inserting or reordering a
  // row changes what later ones expect. BROWSE_TO resolves from the root part by part and is not
  // rolled back on failure: "Dev1.Grp." is asked for at Dev2, fails on the empty part after the
  // last dot, and leaves the position at Dev1.Grp.
  for (const Step &s : steps) {
    EXPECT_EQ(browse_->ChangeBrowsePosition(s.dir, s.name), s.hr) << s.dir << " " << Utf(s.name);
    // A leaf listing does not move the position, so it can be used as a probe between steps; a
    // flat listing could not.
    EXPECT_EQ(Browse(OPC_LEAF), s.leaves) << s.dir << " " << Utf(s.name);
  }
}

TEST_F(BrowseTest, ItemIdsFromWhereThePositionStands) {
  EXPECT_EQ(ItemId(u"Dev1"), u"Dev1");  // a branch at the root: no prefix
  EXPECT_EQ(ItemId(u"RootTag"), u"RootTag");
  ASSERT_EQ(browse_->ChangeBrowsePosition(OPC_BROWSE_TO, u"Dev1.Grp"), S_OK);
  EXPECT_EQ(ItemId(u"tag1"), u"Dev1.Grp.tag1");
  // The prefix has the tree's spelling and the last part the caller's, so TAG1 passes the
  // case-insensitive lookup and is returned unchanged.
  EXPECT_EQ(ItemId(u"TAG1"), u"Dev1.Grp.TAG1");  // as the client spelled it
  EXPECT_EQ(ItemId(u"Sub"), u"Dev1.Grp.Sub");
  // A whole item ID works from anywhere; one under a device whose tag is not configured
  // counts as known (the lookup's stand-in tag is let go again).
  EXPECT_EQ(ItemId(u"Dev2.Reg"), u"Dev2.Reg");
  EXPECT_EQ(ItemId(u"Dev2.NoSuchTag"), u"Dev2.NoSuchTag");
  EXPECT_EQ(ItemId(u"NoDevice.Reg", E_FAIL), u"");
  EXPECT_EQ(ItemId(nullptr, E_FAIL), u"");
  EXPECT_EQ(browse_->GetItemID(const_cast<LPWSTR>(u"tag1"), nullptr), E_POINTER);
}

TEST_F(BrowseTest, FlatListsEveryItemIdAndGoesBackToTheRoot) {
  // Starts three levels down, so that a flat listing confined to the position, or one that left it
  // there, would fail below.
  ASSERT_EQ(browse_->ChangeBrowsePosition(OPC_BROWSE_TO, u"Dev1.Grp.Sub"), S_OK);
  // The order is depth first, with a node's own tags ahead of its groups: Dev1's AI0 and DO0, then
  // Grp's tags, then Sub's Deep, and only then Dev2.
  const Names all = {u"RootTag",           u"Dev1.AI0",      u"Dev1.DO0",
                     u"Dev1.Grp.T1",       u"Dev1.Grp.tag1", u"Dev1.Grp.X9",
                     u"Dev1.Grp.Sub.Deep", u"Dev2.Coil",     u"Dev2.Reg"};
  EXPECT_EQ(Browse(OPC_FLAT), all);
  EXPECT_EQ(Browse(OPC_BRANCH), (Names{u"Dev1", u"Dev2"}));  // back at the root
  // For a flat listing the filter is matched against the whole item ID, ignoring case.
  EXPECT_EQ(Browse(OPC_FLAT, u"dev1.grp.t*"), (Names{u"Dev1.Grp.T1", u"Dev1.Grp.tag1"}));
  // Keeps the IDs whose last character is not a digit: AI0, DO0, T1, tag1 and X9 drop out of the
  // nine, which leaves four.
  EXPECT_EQ(Browse(OPC_FLAT, u"*[!0-9]"),
            (Names{u"RootTag", u"Dev1.Grp.Sub.Deep", u"Dev2.Coil", u"Dev2.Reg"}));
  // Needed because the flat listings above put the position back at the root.
  ASSERT_EQ(browse_->ChangeBrowsePosition(OPC_BROWSE_TO, u"Dev1.Grp"), S_OK);
  EXPECT_EQ(Browse(OPC_LEAF, u"T*"), (Names{u"T1", u"tag1"}));
  // For leaves the filter sees the bare name. One letter from a to x in either case and then one
  // digit fits T1 and X9, while tag1 is too long.
  EXPECT_EQ(Browse(OPC_LEAF, u"[a-x]#"), (Names{u"T1", u"X9"}));
}

TEST_F(BrowseTest, EnumeratorSkipResetAndCloneKeepTheirPlace) {
  ComPtr<IEnumString> e;
  ASSERT_EQ(browse_->BrowseOPCItemIDs(OPC_FLAT, u"Dev*", VT_EMPTY, 0, e.put()), S_OK);
  LPWSTR name[2] = {};
  // A nonzero start shows that Next writes the count even when nothing is asked for.
  ULONG n = 9;
  EXPECT_EQ(e->Next(0, name, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(e->Skip(2), S_OK);  // Dev1.AI0, Dev1.DO0 (RootTag does not match and is not counted)
  ComPtr<IEnumString> c;
  ASSERT_EQ(e->Clone(c.put()), S_OK);
  EXPECT_EQ(e->Next(1, name, nullptr), S_OK);
  EXPECT_EQ(Take(name[0]), u"Dev1.Grp.T1");
  EXPECT_EQ(c->Next(1, name, &n), S_OK);  // the clone is where the original was
  EXPECT_EQ(Take(name[0]), u"Dev1.Grp.T1");
  // Eight names match Dev*; two were skipped and one was taken, so five are left.
  EXPECT_EQ(Drain(c.get()).size(), 5u);
  EXPECT_EQ(c->Skip(1), S_FALSE);
  EXPECT_EQ(c->Next(2, name, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(c->Reset(), S_OK);
  // Reset goes to the start of the list, not to the place where the clone was made: all eight
  // names come again.
  EXPECT_EQ(Drain(c.get()).size(), 8u);
  // A count far beyond what is left writes only what is left.
  LPWSTR left[8] = {};
  ASSERT_EQ(c->Reset(), S_OK);
  ASSERT_EQ(c->Skip(5), S_OK);
  // Five of eight are skipped, so three remain. The array holds eight pointers, so Next must bound
  // its writes by what is left and not by the count asked for.
  EXPECT_EQ(c->Next(0xFFFFFFFFu, left, &n), S_FALSE);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(Take(left[2]), u"Dev2.Reg");
  // The strings not compared still belong to the caller; without this the allocation count in
  // TearDown would be off.
  Take(left[0]);
  Take(left[1]);
  EXPECT_EQ(left[3], nullptr);
  EXPECT_EQ(e->Skip(100), S_FALSE);
  EXPECT_EQ(e->Clone(nullptr), E_POINTER);
}

TEST_F(BrowseTest, NodesRemovedAfterwardsAreNeverReached) {
  ASSERT_EQ(browse_->ChangeBrowsePosition(OPC_BROWSE_TO, u"Dev1.Grp.Sub"), S_OK);
  ComPtr<IEnumString> leaves;
  ASSERT_EQ(browse_->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, leaves.put()), S_OK);
  {
    // The configuration window deletes Grp (and Sub below it).
    CLockGuard lock(g_configTreeLock);
    // Unlinked before the delete, so the device's list never holds a pointer to a freed group.
    tree_.dev1->m_groups.remove(tree_.grp);
    delete tree_.grp;
    tree_.grp = nullptr;
    tree_.t1 = tree_.deep = tree_.tag1 = tree_.x9 = nullptr;
  }
  // TearDown reads the reference counts of t1 and deep, which went with Grp; ai0 stands in as a
  // tag that still exists.
  tree_.t1 = tree_.ai0;
  tree_.deep = tree_.ai0;
  // The enumerator hands out the names it took; the position falls back to Dev1.
  EXPECT_EQ(Drain(leaves.get()), (Names{u"Deep"}));
  EXPECT_EQ(Browse(OPC_LEAF), (Names{u"AI0", u"DO0"}));
  EXPECT_EQ(ItemId(u"AI0"), u"Dev1.AI0");
  // One move up succeeds and the next fails, which shows that the position really is Dev1, one
  // level below the root.
  EXPECT_EQ(browse_->ChangeBrowsePosition(OPC_BROWSE_UP, u""), S_OK);
  EXPECT_EQ(browse_->ChangeBrowsePosition(OPC_BROWSE_UP, u""), E_FAIL);
}

// ---- item properties

TEST_F(BrowseTest, SixPropertiesInOrder) {
  DWORD count = 0, *ids = nullptr;
  LPWSTR *descs = nullptr;
  VARTYPE *types = nullptr;
  ASSERT_EQ(props_->QueryAvailableProperties(const_cast<LPWSTR>(u"dev1.grp.T1"), &count, &ids,
                                             &descs, &types),
            S_OK);
  ASSERT_EQ(count, 6u);
  const DWORD wantIds[] = {1, 2, 3, 4, 5, 101};
  const char16_t *wantDescs[] = {
      u"Item Canonical DataType", u"Item Value",         u"Item Quality",
      u"Item Timestamp",          u"Item Access Rights", u"Item Description"};
  // Only the second entry depends on the item: it is the type of the tag's own value, VT_I4 for T1
  // here and VT_I2 for the unconfigured Dev2.Ghost below.
  const VARTYPE wantTypes[] = {VT_I2, VT_I4, VT_I2, VT_DATE, VT_I4, VT_BSTR};
  for (DWORD i = 0; i < count; ++i) {
    EXPECT_EQ(ids[i], wantIds[i]);
    EXPECT_EQ(Take(descs[i]), wantDescs[i]);
    EXPECT_EQ(types[i], wantTypes[i]);
  }
  // The arrays are allocations separate from the description strings and have to be freed as well.
  CoTaskMemFree(ids);
  CoTaskMemFree(descs);
  CoTaskMemFree(types);

  // Stale values on purpose: a failing call has to overwrite the count and all three pointers, or
  // a caller would free garbage.
  count = 5;
  ids = reinterpret_cast<DWORD *>(1);
  EXPECT_EQ(props_->QueryAvailableProperties(const_cast<LPWSTR>(u"Nope.T1"), &count, &ids, &descs,
                                             &types),
            OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(descs, nullptr);
  EXPECT_EQ(types, nullptr);
  EXPECT_EQ(props_->QueryAvailableProperties(const_cast<LPWSTR>(u"Dev1.AI0"), &count, nullptr,
                                             &descs, &types),
            E_POINTER);
  EXPECT_EQ(props_->QueryAvailableProperties(nullptr, &count, &ids, &descs, &types), E_POINTER);
  // An unknown tag under a known device is known (its stand-in tag goes away again).
  ASSERT_EQ(props_->QueryAvailableProperties(const_cast<LPWSTR>(u"Dev2.Ghost"), &count, &ids,
                                             &descs, &types),
            S_OK);
  EXPECT_EQ(types[1], VT_I2);
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descs[i]);
  CoTaskMemFree(ids);
  CoTaskMemFree(descs);
  CoTaskMemFree(types);
}

TEST_F(BrowseTest, PropertyValues) {
  // In this POSIX notation the sign is reversed: CET-1 is one hour east of UTC. tzset makes the C
  // library take up the change.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2026-01-15 12:00:00 UTC: 13:00 in Central European winter time.
  const ULONGLONG utc = 116444736000000000ull + 1768478400ull * 10000000ull;
  {
    // Value, quality and timestamp are written under the tag value lock, which is released before
    // the properties are read.
    CLockGuard lock(g_tagValueLock);
    tree_.coil->m_value.vt = VT_BOOL;
    tree_.coil->m_value.boolVal = VARIANT_TRUE;
    tree_.coil->m_quality = 0xC0;
    tree_.coil->m_timestamp = U64ToFileTime(utc);
    tree_.coil->m_description = "pump on";
  }
  // The six known properties, then 7, which is not among them and must not make the whole call
  // fail.
  DWORD ids[] = {1, 2, 3, 4, 5, 101, 7};
  VARIANT *values = nullptr;
  HRESULT *errors = nullptr;
  ASSERT_EQ(props_->GetItemProperties(const_cast<LPWSTR>(u"Dev2.Coil"), 7, ids, &values, &errors),
            S_OK);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(errors[i], S_OK) << ids[i];
  EXPECT_EQ(values[0].vt, VT_I2);
  // The canonical type is itself the value: the VT_BOOL code as a 16-bit integer.
  EXPECT_EQ(values[0].iVal, VT_BOOL);
  EXPECT_EQ(values[1].vt, VT_BOOL);
  EXPECT_EQ(values[1].boolVal, VARIANT_TRUE);
  EXPECT_EQ(values[2].vt, VT_I2);
  EXPECT_EQ(values[2].iVal, 0xC0);
  EXPECT_EQ(values[3].vt, VT_DATE);
  // DATE 46037 is 2026-01-15; 13:00 is 13/24 of a day.
  EXPECT_NEAR(values[3].date, 46037.0 + 13.0 / 24.0, 1e-6);
  EXPECT_EQ(values[4].vt, VT_I4);
  // The readable bit 1 plus the writable bit 2.
  EXPECT_EQ(values[4].lVal, 3);  // a coil output is writable
  EXPECT_EQ(values[5].vt, VT_BSTR);
  EXPECT_EQ(com::Utf8FromBstr(values[5].bstrVal), "pump on");
  EXPECT_EQ(values[6].vt, VT_EMPTY);  // no such property: empty, S_OK
  // Each variant is cleared before the array goes, since the description's BSTR is an allocation
  // of its own.
  for (int i = 0; i < 7; ++i) VariantClear(&values[i]);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  unsetenv("TZ");
  tzset();

  // Access rights by the rule: outputs and settings by command, coil and holding registers.
  const struct {
    const char16_t *id;
    LONG rights;
  } rights[] = {{u"Dev1.AI0", 1}, {u"Dev1.DO0", 3}, {u"Dev2.Reg", 1}, {u"Dev2.Coil", 3}};
  for (auto &r : rights) {
    DWORD five = 5;
    ASSERT_EQ(props_->GetItemProperties(const_cast<LPWSTR>(r.id), 1, &five, &values, &errors),
              S_OK);
    EXPECT_EQ(values[0].lVal, r.rights) << Utf(r.id);
    // These variants hold plain integers, so freeing the array is enough.
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
  }

  // Both outputs hold stale pointers at this point, so the null checks below prove that the
  // failing call reset them.
  values = reinterpret_cast<VARIANT *>(1);
  EXPECT_EQ(props_->GetItemProperties(const_cast<LPWSTR>(u"Nope.X"), 7, ids, &values, &errors),
            OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(
      props_->GetItemProperties(const_cast<LPWSTR>(u"Dev2.Coil"), 2, nullptr, &values, &errors),
      E_POINTER);
  LPWSTR *newIds = nullptr;
  EXPECT_EQ(props_->LookupItemIDs(const_cast<LPWSTR>(u"Dev2.Coil"), 2, ids, &newIds, &errors),
            E_NOTIMPL);
  EXPECT_EQ(newIds, nullptr);
  EXPECT_EQ(props_->LookupItemIDs(const_cast<LPWSTR>(u"Dev2.Coil"), 2, ids, nullptr, &errors),
            E_POINTER);
}

// Both cases run under one zone setting, so the offset must come from the timestamp's own date and
// not from the current one. The dates are 181 days apart (46037 to 46218), yet the local hour
// moves from 13 to 14.
TEST(TagTimeTest, LocalTimeFollowsTheZoneAtThatInstant) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const struct {
    ULONGLONG unix;
    double date;
  } cases[] = {
      {1768478400, 46037.0 + 13.0 / 24.0},  // 2026-01-15 12:00 UTC, winter: +1 h
      {1784116800, 46218.0 + 14.0 / 24.0},  // 2026-07-15 12:00 UTC, summer: +2 h
  };
  for (auto &c : cases) {
    DATE d = 0;
    ASSERT_TRUE(TagTimeToLocalDate(U64ToFileTime(kFileTimeUnixEpoch + c.unix * 10000000ull), &d));
    // The tolerance is about a tenth of a second, while an hour's error would be about 0.04 of a
    // day.
    EXPECT_NEAR(d, c.date, 1e-6) << c.unix;
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
