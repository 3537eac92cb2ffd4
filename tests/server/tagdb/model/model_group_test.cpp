/*
 * Builds small trees of groups, devices and tags and checks how names, parents and reference
 * counts travel through them. Full names are put together from the root downwards, and
 * FindOrCreateTag follows the same dotted path back to a tag, or makes a transient one if the path
 * leads nowhere. References go the other way, from a tag up through its groups, and stop at the
 * nearest device. All of this relies on m_parent agreeing with the lists of the parent, which
 * FixParents restores from the root.
 */
#include <gtest/gtest.h>

#include "win32/time.h"

#include <strings.h>

#include <algorithm>
#include <type_traits>

#include "support/test_env.h"
#include "tagdb/model/group.h"

namespace {

// A device holds pointers into itself: m_pParams to its own parameters, m_pPort to its own port,
// and a link whose owner is the device. A memberwise copy or move would leave them aimed at the
// source object, so both must stay impossible.
static_assert(!std::is_copy_constructible_v<ODevice> && !std::is_copy_assignable_v<ODevice>);
static_assert(!std::is_move_constructible_v<ODevice> && !std::is_move_assignable_v<ODevice>);
static_assert(!std::is_copy_constructible_v<ODeviceParams> &&
              !std::is_copy_assignable_v<ODeviceParams>);
static_assert(!std::is_move_constructible_v<ODeviceParams> &&
              !std::is_move_assignable_v<ODeviceParams>);
static_assert(!std::is_copy_constructible_v<OTagGroup>);

// Links a new node in both directions by hand, since pushing to m_groups does not set m_parent.
// The module name applies only to devices; with a null one the device keeps its blank default. The
// returned pointer is for use by the test, which does not delete it.
template <class T>
T *Add(OTagGroup *parent, const char *name, const char *moduleName = nullptr) {
  auto *n = new T;
  n->m_name = name;
  n->m_parent = parent;
  if constexpr (std::is_same_v<T, ODevice>) {
    if (moduleName) n->m_pParams->m_moduleName = moduleName;
  }
  parent->m_groups.push_back(n);
  return n;
}

ORS485Tag *AddTag(OTagGroup *g, const char *name) {
  auto *t = new ORS485Tag;
  t->m_name = name;
  g->AddTagSorted(t);
  return t;
}

// GetFullName already ends in a dot, so "D.G." and "T" join without a separator.
std::string ItemId(ORS485Tag *t) { return t->m_parent->GetFullName() + t->m_name; }

// Members are destroyed in reverse order, so the registry scope outlives the tree declared after
// it.
class Tree : public ::testing::Test {
 protected:
  testenv::ScopedRegistry registry_;
  OTagGroup root_;
};

// GetDevice gives the node itself if it is a device, otherwise the nearest device above. A group
// under a card thus belongs to the card and not to the controller holding it, and the root has no
// device at all.
TEST_F(Tree, FullNamesAndDevices) {
  ODevice *d = Add<ODevice>(&root_, "D", "3493");
  OTagGroup *g = Add<OTagGroup>(d, "G");
  OTagGroup *h = Add<OTagGroup>(g, "H");
  ORS485Tag *t = AddTag(g, "T");
  ODevice *c = Add<ODevice>(&root_, "C5294", "5294");
  ODevice *card = Add<ODevice>(c, "5493_S1", "5493");
  OTagGroup *cg = Add<OTagGroup>(card, "G");
  ODevice *serial = Add<ODevice>(&root_, "3493_1", "3493");
  ODevice *remote = Add<ODevice>(&root_, "R");
  ODevice *mirrored = Add<ODevice>(remote, "M", "3493");
  mirrored->m_pParams->m_servedByLink = 1;
  ODevice *modbusUnderController = Add<ODevice>(c, "M3477", "M3477");
  ODevice *subController = Add<ODevice>(c, "Sub", "5KE2");

  struct {
    OTagGroup *node;
    const char *fullName;
    ODevice *device;
  } cases[] = {
      {&root_, "", nullptr},
      {d, "D.", d},
      {g, "D.G.", d},
      {h, "D.G.H.", d},
      {c, "C5294.", c},
      {card, "C5294.5493_S1.", card},
      {cg, "C5294.5493_S1.G.", card},
      {serial, "3493_1.", serial},
      {mirrored, "R.M.", mirrored},
      {modbusUnderController, "C5294.M3477.", modbusUnderController},
      {subController, "C5294.Sub.", subController},
  };
  for (auto &k : cases) {
    EXPECT_EQ(k.node->GetFullName(), k.fullName);
    EXPECT_EQ(k.node->GetDevice(), k.device) << k.fullName;
  }
  EXPECT_EQ(ItemId(t), "D.G.T");
  // The full name is the item ID that finds the tag again from the root.
  std::string id = ItemId(t);
  EXPECT_EQ(root_.FindOrCreateTag(id), t);
  ORS485Tag *ct = AddTag(cg, "X");
  // The search is relative to the node it starts from, so the controller's own "C5294." has to be
  // cut off first, leaving "5493_S1.G.X".
  ORS485Tag *found = c->FindOrCreateTag(ItemId(ct).substr(std::string("C5294.").size()));
  EXPECT_EQ(found, ct);
}

TEST_F(Tree, FindOrCreateTagThreeCases) {
  ODevice *d = Add<ODevice>(&root_, "D", "3493");
  OTagGroup *g = Add<OTagGroup>(d, "g");
  ORS485Tag *t = AddTag(g, "t");

  EXPECT_EQ(d->FindOrCreateTag("G.T"), t);  // names compare without regard to case
  EXPECT_EQ(d->FindOrCreateTag("g.t"), t);

  // The group is found but the tag is not, so the transient tag hangs under g and keeps only the
  // rest of the path, "X".
  ORS485Tag *x = d->FindOrCreateTag("G.X");
  ASSERT_NE(x, t);
  EXPECT_NE(dynamic_cast<OTransientTag *>(x), nullptr);
  EXPECT_EQ(x->m_name, "X");
  EXPECT_EQ(x->m_parent, g);
  EXPECT_EQ(x->m_requestedType, VT_I2);
  EXPECT_EQ(x->m_value.vt, VT_I2);
  EXPECT_EQ(x->m_value.iVal, 0);
  EXPECT_EQ(x->m_commandIndex, 0);  // the first command of a 3493
  EXPECT_EQ(x->m_commandName, "Analog Input");
  EXPECT_EQ(x->m_quality, 0x40);
  EXPECT_EQ(g->m_tags.size(), 1u);  // it stands in no list

  // Here not even the group exists, so the whole remaining path "Y.T" becomes the name, directly
  // under the starting device.
  ORS485Tag *y = d->FindOrCreateTag("Y.T");
  EXPECT_EQ(y->m_name, "Y.T");
  EXPECT_EQ(y->m_parent, d);

  // Its references reach the device, and its last release deletes it.
  x->AddRef();
  EXPECT_EQ(g->m_refCount, 1);
  EXPECT_EQ(d->m_refCount, 1);
  x->Release();
  EXPECT_EQ(d->m_refCount, 0);
  // A transient tag is in no list, so this pair of calls is what frees it; y must not be used
  // afterwards.
  y->AddRef();
  y->Release();
}

// The command is the one at position 0 for the device's code. A controller has an empty list and
// so gets 37, and 9999 is not in the table and gets the general list, which begins with 0. Command
// 27 is valid but has no name.
TEST_F(Tree, TransientTagCommandFollowsTheDeviceModel) {
  struct {
    const char *module;
    int index;
    const char *name;
  } cases[] = {
      {"5462", 1, "Analog Output"},
      {"3429", 2, "Digital Input"},
      {"M3462", 27, ""},
      {"5294", 37, ""},
      {"9999", 0, "Analog Input"},
  };
  for (auto &c : cases) {
    ODevice *d = Add<ODevice>(&root_, c.module, c.module);
    ORS485Tag *t = d->FindOrCreateTag("none");
    EXPECT_EQ(t->m_commandIndex, c.index) << c.module;
    EXPECT_EQ(t->m_commandName, c.name) << c.module;
    t->AddRef();
    t->Release();
  }
}

TEST_F(Tree, AddTagSortedIgnoresCase) {
  OTagGroup g;
  AddTag(&g, "c");
  AddTag(&g, "a");
  ORS485Tag *b = AddTag(&g, "b");
  ORS485Tag *B = AddTag(&g, "B");
  AddTag(&g, "A10");
  AddTag(&g, "");
  std::vector<std::string> names;
  for (ORS485Tag *t : g.m_tags) {
    names.push_back(t->m_name);
    EXPECT_EQ(t->m_parent, &g);
  }
  // A shorter name sorts before a longer one that it begins, so "a" comes before "A10" and the
  // empty name comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "A10", "b", "B", "c"}));
  EXPECT_EQ(*std::next(std::find(g.m_tags.begin(), g.m_tags.end(), b)),
            B);  // equal names keep their order
  EXPECT_EQ(g.AddTagSorted(new ORS485Tag), 1);
}

// Names compare as the C library's case-insensitive comparison does: both sides folded to
// lower case, so '_' and the other marks between 'Z' and 'a' sort before the letters.
TEST_F(Tree, AddTagSortedFoldsToLowerCase) {
  OTagGroup g;
  for (const char *name : {"AIN", "AI_1", "ai^", "AI[2]", "AIa", "AI`", "AI@"}) AddTag(&g, name);
  std::vector<std::string> names;
  for (ORS485Tag *t : g.m_tags) names.push_back(t->m_name);
  EXPECT_EQ(names, (std::vector<std::string>{"AI@", "AI[2]", "ai^", "AI_1", "AI`", "AIa", "AIN"}));

  const char *pairs[][2] = {{"a_b", "aab"}, {"A_B", "AAB"}, {"Z", "_"},
                            {"[", "a"},     {"abc", "ABD"}, {"x", "X"},
                            {"x1", "X"},    {"", "a"},      {"\x7f", "~"}};
  for (auto &p : pairs) {
    // Only the signs are compared, because strcasecmp promises no particular magnitude.
    int mine = CompareNamesNoCase(p[0], p[1]), libc = strcasecmp(p[0], p[1]);
    EXPECT_EQ((mine > 0) - (mine < 0), (libc > 0) - (libc < 0)) << p[0] << " / " << p[1];
  }
}

TEST_F(Tree, FixParentsAfterLoading) {
  ODevice *d = Add<ODevice>(&root_, "D");
  OTagGroup *g = Add<OTagGroup>(d, "G");
  auto *t1 = new ORS485Tag;
  auto *t2 = new ORS485Tag;
  // Pushing straight into the lists skips AddTagSorted, so the tags have no parent yet. Together
  // with the cleared parent of g, this leaves links that only a walk down from the root can
  // rebuild.
  d->m_tags.push_back(t1);
  g->m_tags.push_back(t2);
  g->m_parent = nullptr;
  root_.FixParents();
  EXPECT_EQ(t1->m_parent, d);
  EXPECT_EQ(t2->m_parent, g);
  EXPECT_EQ(g->m_parent, d);
  EXPECT_EQ(d->m_parent, &root_);
}

// Two references on the tag and one on g add up on the way: h has 2, g and m have 3. The count
// ends at m, so the controller above stays at 0.
TEST_F(Tree, ReferenceCountsStopAtTheDevice) {
  ODevice *c = Add<ODevice>(&root_, "C", "5294");
  ODevice *m = Add<ODevice>(c, "M", "5493");
  OTagGroup *g = Add<OTagGroup>(m, "G");
  OTagGroup *h = Add<OTagGroup>(g, "H");
  ORS485Tag *t = AddTag(h, "T");
  t->AddRef();
  t->AddRef();
  g->AddRef();
  EXPECT_EQ(t->m_refCount, 2);
  EXPECT_EQ(h->m_refCount, 2);
  EXPECT_EQ(g->m_refCount, 3);
  EXPECT_EQ(m->m_refCount, 3);
  EXPECT_EQ(c->m_refCount, 0);
  EXPECT_EQ(root_.m_refCount, 0);
  EXPECT_EQ(m->AddRef(), 4);
  EXPECT_EQ(c->m_refCount, 0);
  m->Release();
  g->Release();
  t->Release();
  t->Release();
  // The tag is still read here after its count fell to 0: unlike a transient tag, a listed one
  // survives its last release.
  for (OTagGroup *n : {static_cast<OTagGroup *>(t->m_parent), g, static_cast<OTagGroup *>(m)})
    EXPECT_EQ(n->m_refCount, 0);
}

TEST_F(Tree, DeviceDefaults) {
  ODevice d;
  EXPECT_EQ(d.m_name, "Module");
  EXPECT_EQ(d.m_pParams, &d.m_params);
  EXPECT_EQ(d.m_pParams->m_pPort, &d.m_params.m_ownPort);
  EXPECT_EQ(d.m_link.m_owner, &d);
  EXPECT_EQ(d.m_simulate, 0);
  EXPECT_EQ(d.m_pScanList, nullptr);
  EXPECT_EQ(d.m_slotKind, SlotKindUnknown);
  EXPECT_EQ(d.m_nextTagNumber, 1);
  EXPECT_EQ(d.m_hTreeItem, nullptr);
  // Both caches begin with the same non-zero time, whereas a new tag's timestamp is 0.
  EXPECT_NE(FileTimeToU64(d.m_diCache.time), 0u);
  EXPECT_EQ(FileTimeToU64(d.m_diCache.time), FileTimeToU64(d.m_highLatchCache.time));
  OTagGroup g;
  EXPECT_EQ(g.m_name, "Group");
}

}  // namespace
