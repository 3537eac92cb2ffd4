/*
 * Builds devices from channel counts, hands them to the tree builder and checks the groups, tags,
 * names, ids and view hints that come out. Most tests go through AddSearchedDevice, which places
 * and names the device, generates its tags and leaves the selection on the result; a few call
 * GenerateTags or the single tag functions directly. The document's selection, device counter and
 * next tag id carry over from one call to the next, so the order of calls within a test decides
 * the expected names and ids. The fixture's ExpectEveryTagResolves then looks generated tags up
 * again by item ID.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/treebuild/tree_build.h"
#include "tagdb/treebuild/tree_naming.h"

namespace {

// Compares node by address, so an expected hint has to name the very group object that was
// announced.
struct Hint {
  int hint;
  OTagGroup *node;
  bool operator==(const Hint &o) const { return hint == o.hint && node == o.node; }
};

// Keeps the hints in the order they arrive, so a test can compare the whole sequence. The document
// and the tag passed along are not recorded.
class RecordingView : public IDocView {
 public:
  void OnUpdate(CDoc *, int hint, OTagGroup *node, ORS485Tag *) override {
    hints.push_back({hint, node});
  }
  std::vector<Hint> hints;
  int Count(int hint) const {
    int n = 0;
    for (const Hint &h : hints) n += h.hint == hint;
    return n;
  }
};

// Brace lists follow this order: {0, 0, 8, 0, 0} means eight analog inputs, and -1 stands for an
// unknown count. The second field is dout because do is a keyword.
struct Counts {
  int di = 0, dout = 0, ai = 0, ao = 0, cnt = 0;
};

// The device comes back with no parent and belongs to no tree yet; the caller attaches it. Its
// name starts as the bare module name, which AddSearchedDevice replaces with a numbered or slot
// name.
ODevice *MakeDevice(DeviceKind kind, ProtocolVariant protocol, const char *module, Counts c) {
  auto *d = new ODevice;
  d->m_name = module;
  d->m_pParams->m_kind = kind;
  d->m_pParams->m_protocol = protocol;
  d->m_pParams->m_moduleName = module;
  d->m_pParams->m_digitalInputs = SHORT(c.di);
  d->m_pParams->m_digitalOutputs = SHORT(c.dout);
  d->m_pParams->m_analogInputs = SHORT(c.ai);
  d->m_pParams->m_analogOutputs = SHORT(c.ao);
  d->m_pParams->m_counters = SHORT(c.cnt);
  return d;
}

// Describes a module plugged into a controller's slot. Together with the selection, the COM port
// decides whether it lands below that controller, and the naming flag decides how its slot name is
// spelled.
ODevice *SlotModule(const char *module, int slot, int comPort, int namingFlag, Counts c) {
  ODevice *d = MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, module, c);
  d->m_pParams->m_onBoard = 1;
  d->m_pParams->m_slot = slot;
  d->m_pParams->m_comPort = comPort;
  d->m_pParams->m_namingFlag = namingFlag;
  return d;
}

std::vector<std::string> Names(const OTagList &tags) {
  std::vector<std::string> out;
  for (const ORS485Tag *t : tags) out.push_back(t->m_name);
  return out;
}
std::vector<std::string> Names(const OGroupList &groups) {
  std::vector<std::string> out;
  for (const OTagGroup *g : groups) out.push_back(g->m_name);
  return out;
}

// Looks at direct children only and compares with exact letter case. It returns null when nothing
// matches, so nested calls need the outer group to exist.
OTagGroup *Child(OTagGroup *parent, const std::string &name) {
  for (OTagGroup *g : parent->m_groups)
    if (g->m_name == name) return g;
  return nullptr;
}

// Visits a node's own tags before those of its groups, at any depth.
void ForEachTag(OTagGroup *node, const std::function<void(ORS485Tag *)> &f) {
  for (ORS485Tag *t : node->m_tags) f(t);
  for (OTagGroup *g : node->m_groups) ForEachTag(g, f);
}

// The item ID of a tag as the path from its top-level device, names joined by ".".
std::string PathId(CDoc &doc, ORS485Tag *t) {
  std::string id = t->m_name;
  // Stops before the root, whose name is not part of an item ID. For a channel tag the id grows
  // from "Ch03" to "AIs.Ch03" to "3493_3.AIs.Ch03".
  for (OTagGroup *g = t->m_parent; g && g != &doc.m_root; g = g->m_parent)
    id = g->m_name + "." + id;
  return id;
}

// Equal neighbours pass, as does an empty list; only a name that sorts before its predecessor
// fails. Letter case is ignored.
bool IsSorted(const OTagList &tags) {
  const ORS485Tag *prev = nullptr;
  for (const ORS485Tag *t : tags) {
    if (prev && CompareNamesNoCase(prev->m_name, t->m_name) > 0) return false;
    prev = t;
  }
  return true;
}

// Gives each test a new document with a recording view attached. The view is detached before the
// document goes away.
class TreeBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = std::make_unique<CDoc>();
    ASSERT_TRUE(doc_->OnNewDocument());
    doc_->AddView(&view_);
  }
  void TearDown() override {
    if (doc_) doc_->RemoveView(&view_);
  }
  // A top-level device put in place by hand, as a loaded file would have it.
  ODevice *Existing(const char *name, const char *module) {
    // With all counts at zero and no call to AddSearchedDevice, the device keeps the given name,
    // gets no tags and leaves the device counter alone.
    ODevice *d = MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, module, {});
    d->m_name = name;
    d->m_parent = &doc_->m_root;
    doc_->m_root.m_groups.push_back(d);
    return d;
  }
  // Every generated tag is found by the item ID of its full name, as itself.
  void ExpectEveryTagResolves(OTagGroup *node) {
    // Counts the visited tags, because a tree without tags would otherwise pass with nothing
    // checked.
    int n = 0;
    ForEachTag(node, [&](ORS485Tag *t) {
      // GetFullName already ends with the separator, so the tag name is appended directly. PathId
      // builds the same id from the parent links as an independent check.
      std::string id = t->m_parent->GetFullName() + t->m_name;
      EXPECT_EQ(id, PathId(*doc_, t));
      ORS485Tag *found = doc_->FindTagByItemId(id.c_str());
      EXPECT_EQ(found, t) << id;
      // A successful lookup hands the caller a reference, which has to be given back.
      if (found) found->Release();
      ++n;
    });
    EXPECT_GT(n, 0);
  }

  // Members are destroyed in reverse order, so the document goes first, while the view and the
  // scoped registry still exist.
  testenv::ScopedRegistry registry_;
  RecordingView view_;
  std::unique_ptr<CDoc> doc_;
};

TEST_F(TreeBuildTest, SerialAnalogModuleAtTopLevel) {
  // The counter supplies the number in the name and then moves on: 3 gives "3493_3" and leaves 4.
  doc_->m_deviceCounter = 3;
  ODevice *d = MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, "3493", {0, 0, 8, 0, 0});
  // Drops hints left over from setting up the document, so the sequence compared below holds only
  // those of this one call.
  view_.hints.clear();
  AddSearchedDevice(*doc_, d);

  EXPECT_EQ(d->m_name, "3493_3");
  EXPECT_EQ(doc_->m_deviceCounter, 4);
  EXPECT_EQ(d->m_parent, &doc_->m_root);
  EXPECT_EQ(doc_->m_root.m_groups.back(), d);
  EXPECT_EQ(doc_->m_pSelection, d);
  EXPECT_TRUE(doc_->IsModified());
  ASSERT_EQ(Names(d->m_groups), std::vector<std::string>{"AIs"});
  OTagGroup *ais = d->m_groups.front();
  EXPECT_EQ(Names(ais->m_tags), (std::vector<std::string>{"Ch00", "Ch01", "Ch02", "Ch03", "Ch04",
                                                          "Ch05", "Ch06", "Ch07"}));
  int channel = 0;
  for (ORS485Tag *t : ais->m_tags) {
    EXPECT_EQ(t->m_commandIndex, 0);
    EXPECT_EQ(t->m_commandName, "Analog Input");
    EXPECT_EQ(t->m_channel, channel++);
    EXPECT_EQ(t->m_requestedType, VT_R4);
    EXPECT_EQ(t->m_value.vt, VT_R4);
    EXPECT_EQ(t->m_kind, TagKindIoModule);
    EXPECT_EQ(t->m_simSignal, 0);
    EXPECT_EQ(t->m_parent, ais);
    EXPECT_EQ(t->m_scaling, 0);
  }
  EXPECT_TRUE(d->m_tags.empty());
  // Numbering within a group starts at 1, so eight tags leave 9 as the next number.
  EXPECT_EQ(ais->m_nextTagNumber, 9);

  // The order matters: the device is announced before its group, then one change per tag, and the
  // rebuild comes last. That makes 2 + 8 + 1 = 11 hints.
  std::vector<Hint> expected = {{kHintNodeAdded, d}, {kHintNodeAdded, ais}};
  for (int i = 0; i < 8; ++i) expected.push_back({kHintTagsChanged, nullptr});
  expected.push_back({kHintRebuild, nullptr});
  EXPECT_EQ(view_.hints, expected);
  ExpectEveryTagResolves(d);
}

TEST_F(TreeBuildTest, TopLevelNamesAreUniqueAmongSiblings) {
  // The number is raised until no sibling has the name, and the counter ends one past the number
  // used. With X_5 before X_4 and the counter at 4, X_4 is taken, X_5 was already passed in the
  // list, and only a fresh pass finds it and moves on to X_6. The match ignores letter case, so
  // x_4 blocks X_4. The dot of "N.3444" is dropped, as a dot separates the parts of an item ID.
  struct {
    std::vector<const char *> existing;
    int counter;
    const char *module;
    const char *name;
    int counterAfter;
  } cases[] = {
      {{"3493_4"}, 4, "3493", "3493_5", 6},
      {{"X_5", "X_4"}, 4, "X", "X_6", 7},  // one pass would leave X_5 twice
      {{"x_4", "X_5", "X_6"}, 4, "X", "X_7", 8},
      {{"Y_1"}, 2, "Y", "Y_2", 3},
      {{"N3444_1"}, 1, "N.3444", "N3444_2", 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree; siblings of an earlier case would change the number
    // chosen.
    ASSERT_TRUE(doc_->OnNewDocument());
    for (const char *e : c.existing) Existing(e, c.module);
    doc_->m_deviceCounter = WORD(c.counter);
    ODevice *d = MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, c.module, {0, 0, 1, 0, 0});
    AddSearchedDevice(*doc_, d);
    EXPECT_EQ(d->m_name, c.name);
    EXPECT_EQ(doc_->m_deviceCounter, c.counterAfter);
    for (OTagGroup *g : doc_->m_root.m_groups) {
      if (g != d) {
        EXPECT_FALSE(NamesEqualNoCase(g->m_name, d->m_name)) << g->m_name;
      }
    }
    ExpectEveryTagResolves(d);
  }
}

TEST_F(TreeBuildTest, DigitalInputModuleGroupsAndLatches) {
  ODevice *d = MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, "3479", {8, 0, 0, 0, 0});
  // Ids are compared relative to this start, so the test does not depend on what a new document
  // begins with.
  WORD firstId = doc_->m_nextTagId;
  AddSearchedDevice(*doc_, d);

  // Tags are kept sorted by name, which puts LatchHighDI before LatchLowDI although it is created
  // later. Groups stay in the order they were made.
  EXPECT_EQ(Names(d->m_tags), (std::vector<std::string>{"DI", "LatchHighDI", "LatchLowDI"}));
  EXPECT_EQ(Names(d->m_groups),
            (std::vector<std::string>{"DIs", "DICounter", "LatchLowDIs", "LatchHighDIs"}));
  // Only the three tags directly below the device count here; the channel tags advance the numbers
  // of their own groups.
  EXPECT_EQ(d->m_nextTagNumber, 4);
  struct {
    const char *group;
    int command;
    VARTYPE type;
    SHORT sim;
    const char *commandName;
  } groups[] = {
      {"DIs", 4, VT_BOOL, 1, "Bit Input"},
      {"DICounter", 6, VT_UI4, 0, "DI Counter"},
      {"LatchLowDIs", 21, VT_BOOL, 1, "LatchLow BitIn"},
      {"LatchHighDIs", 23, VT_BOOL, 1, "LatchHigh BitIn"},
  };
  for (auto &g : groups) {
    SCOPED_TRACE(g.group);
    OTagGroup *node = Child(d, g.group);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->m_tags.size(), 8u);
    EXPECT_TRUE(IsSorted(node->m_tags));
    for (ORS485Tag *t : node->m_tags) {
      EXPECT_EQ(t->m_commandIndex, g.command);
      EXPECT_EQ(t->m_requestedType, g.type);
      EXPECT_EQ(t->m_simSignal, g.sim);
      EXPECT_EQ(t->m_commandName, g.commandName);
      // The list is sorted by name, so the expected name is derived from the tag's own channel
      // instead of a loop index.
      EXPECT_EQ(t->m_name, treebuild::NumberedName("Ch", t->m_channel));
    }
  }
  struct {
    const char *name;
    int command;
    const char *commandName;
  } moduleTags[] = {{"DI", 2, "Digital Input"},
                    {"LatchLowDI", 20, "LatchLow DI"},
                    {"LatchHighDI", 22, "LatchHigh DI"}};
  for (auto &m : moduleTags) {
    ORS485Tag *t = nullptr;
    for (ORS485Tag *x : d->m_tags)
      if (x->m_name == m.name) t = x;
    ASSERT_NE(t, nullptr) << m.name;
    EXPECT_EQ(t->m_commandIndex, m.command);
    EXPECT_EQ(t->m_commandName, m.commandName);
    EXPECT_EQ(t->m_requestedType, VT_UI4);
    EXPECT_EQ(t->m_simSignal, 1);
    EXPECT_EQ(t->m_channel, 0);
    EXPECT_EQ(t->m_kind, TagKindIoModule);
  }
  // Tag ids follow the order of creation across the whole device.
  std::vector<WORD> ids;
  // Returns 0xFFFF for a missing name, so that an absent tag fails the comparison instead of
  // matching by chance.
  auto idOf = [&](OTagGroup *node, const char *name) {
    for (ORS485Tag *t : node->m_tags)
      if (t->m_name == name) return t->m_tagId;
    return WORD(0xFFFF);
  };
  // The offsets follow creation: DI takes 0, DIs 1 to 8, DICounter 9 to 16, LatchLowDI 17,
  // LatchHighDI 18, LatchLowDIs 19 to 26 and LatchHighDIs 27 to 34. That is 35 tags, hence the
  // next id below.
  EXPECT_EQ(idOf(d, "DI"), firstId);
  EXPECT_EQ(idOf(Child(d, "DIs"), "Ch00"), firstId + 1);
  EXPECT_EQ(idOf(Child(d, "DICounter"), "Ch07"), firstId + 16);
  EXPECT_EQ(idOf(d, "LatchLowDI"), firstId + 17);
  EXPECT_EQ(idOf(d, "LatchHighDI"), firstId + 18);
  EXPECT_EQ(idOf(Child(d, "LatchHighDIs"), "Ch07"), firstId + 34);
  EXPECT_EQ(doc_->m_nextTagId, firstId + 35);
  ExpectEveryTagResolves(d);
}

TEST_F(TreeBuildTest, SlotModulePlacement) {
  ODevice *c = Existing("C", "5294");      // a controller (52xx family)
  ODevice *other = Existing("P", "3493");  // not a controller
  // Gives the case without a controller a selection two levels deep, so the climb passes a device
  // that does not qualify and reaches the root.
  auto *inOther = new OTagGroup;
  inOther->m_name = "G";
  inOther->m_parent = other;
  other->m_groups.push_back(inOther);

  // The cases build on each other. Slot names do not use the device counter, so the first module
  // sent to the top level is still number 1, followed by 2 and 3. Naming flag 0 turns 5493 into
  // 53493, while flag 1 keeps the module name.
  struct {
    const char *what;
    // A function rather than a pointer, because the third case selects a group that exists only
    // after the first case has run.
    std::function<OTagGroup *()> selection;
    const char *module;
    int slot, comPort, naming;
    OTagGroup *parent;
    const char *name;
  } cases[] = {
      {"below the selected controller, serial twin name", [&] { return c; }, "5493", 2, 3, 0, c,
       "53493_S2"},
      {"naming flag 1", [&] { return c; }, "5493", 3, 3, 1, c, "5493_S3"},
      {"climbs from a module's group to the controller",
       [&] { return Child(Child(c, "53493_S2"), "AIs"); }, "5462", 4, 3, 0, c, "53462_S4"},
      {"COM 1 modules go to the top level", [&] { return c; }, "5493", 5, 1, 0, &doc_->m_root,
       "5493_1"},
      {"no controller above the selection", [&] { return inOther; }, "5493", 6, 3, 0, &doc_->m_root,
       "5493_2"},
      {"no selection at all", [] { return nullptr; }, "5493", 7, 3, 0, &doc_->m_root, "5493_3"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    // Has to be set for each case, since adding a device moves the selection to that device.
    doc_->m_pSelection = k.selection();
    ODevice *d = SlotModule(k.module, k.slot, k.comPort, k.naming, {0, 0, 2, 0, 0});
    // This module gets two analog outputs in place of the inputs, which is why its only group
    // below is AOs.
    if (std::string(k.module) == "5462")
      d->m_pParams->m_analogInputs = 0, d->m_pParams->m_analogOutputs = 2;
    AddSearchedDevice(*doc_, d);
    EXPECT_EQ(d->m_parent, k.parent);
    EXPECT_EQ(d->m_parent->m_groups.back(), d);
    EXPECT_EQ(d->m_name, k.name);
    EXPECT_EQ(doc_->m_pSelection, d);
    ExpectEveryTagResolves(d);
  }
  std::string id = "c.53493_s2.ais.ch01";  // any letter case
  ORS485Tag *t = doc_->FindTagByItemId(id.c_str());
  ASSERT_NE(t, nullptr);
  // Two levels of Child confirm that the tag found sits in the slot module's group and not under a
  // device of similar name at the top level.
  EXPECT_EQ(t->m_parent, Child(Child(c, "53493_S2"), "AIs"));
  t->Release();
  EXPECT_EQ(Names(Child(c, "53462_S4")->m_groups), std::vector<std::string>{"AOs"});
}

TEST_F(TreeBuildTest, ModbusTcpModule) {
  // Four digital inputs give three groups of four tags; unlike the I/O module, this kind gets no
  // DICounter group and no tags on the device itself.
  ODevice *d = MakeDevice(DeviceKindModbus, ProtocolModbusTcp, "NX-3444", {4, 0, 0, 0, 0});
  AddSearchedDevice(*doc_, d);
  EXPECT_EQ(Names(d->m_groups), (std::vector<std::string>{"DIs", "LatchLowDIs", "LatchHighDIs"}));
  // An address is the group's first address plus the position: the fourth LatchHighDIs tag has 32
  // + 3 = 35. All three groups lie in the coil input area, so only these offsets keep them apart.
  struct {
    const char *group, *prefix;
    WORD first;
  } groups[] = {{"DIs", "Ch", 0},
                {"LatchLowDIs", "LatchLow BitIn", 64},
                {"LatchHighDIs", "LatchHIGH BitIn", 32}};
  for (auto &g : groups) {
    SCOPED_TRACE(g.group);
    OTagGroup *node = Child(d, g.group);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->m_tags.size(), 4u);
    int i = 0;
    for (ORS485Tag *t : node->m_tags) {
      EXPECT_EQ(t->m_name, treebuild::NumberedName(g.prefix, i));
      EXPECT_EQ(t->m_area, AreaCoilInput);
      EXPECT_EQ(t->m_address, g.first + i);
      EXPECT_EQ(t->m_requestedType, VT_BOOL);
      EXPECT_EQ(t->m_kind, TagKindModbus);
      // The three groups share one command index and have no command name; area and address are
      // what tell their tags apart.
      EXPECT_EQ(t->m_commandIndex, 24);
      EXPECT_EQ(t->m_commandName, "");
      ++i;
    }
  }
  ExpectEveryTagResolves(d);

  // The remaining areas, with different counts so that a mix-up between groups shows in the sizes.
  // The zero digital inputs leave no DIs or latch groups.
  ODevice *a = MakeDevice(DeviceKindModbus, ProtocolModbusTcp, "NX-3445", {0, 2, 3, 1, 0});
  AddSearchedDevice(*doc_, a);
  EXPECT_EQ(Names(a->m_groups), (std::vector<std::string>{"AIs", "AOs", "DOs"}));
  struct {
    const char *group;
    ModbusArea area;
    VARTYPE type;
    size_t n;
  } more[] = {{"AIs", AreaRegisterInput, VT_I2, 3},
              {"AOs", AreaRegisterOutput, VT_I2, 1},
              {"DOs", AreaCoilOutput, VT_BOOL, 2}};
  for (auto &m : more) {
    OTagGroup *node = Child(a, m.group);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->m_tags.size(), m.n);
    for (ORS485Tag *t : node->m_tags) {
      EXPECT_EQ(t->m_area, m.area) << m.group;
      EXPECT_EQ(t->m_requestedType, m.type) << m.group;
    }
  }
}

TEST_F(TreeBuildTest, ModbusRtuModule) {
  ODevice *d = MakeDevice(DeviceKindModbus, ProtocolModbusRtu, "M3477", {2, 2, 0, 0, 0});
  AddSearchedDevice(*doc_, d);
  EXPECT_EQ(Names(d->m_groups),
            (std::vector<std::string>{"DIs", "DOs", "DICounter", "LatchLowDIs", "LatchHighDIs"}));
  // Over RTU the latch tags lie in the coil output area, from 96 for low and 64 for high, and have
  // type VT_I2. Counter names are numbered from 1 while their addresses start at 0, so
  // CoilInCounter01 has address 0.
  struct {
    const char *group;
    int command;
    std::vector<std::string> names;
    ModbusArea area;
    std::vector<WORD> addresses;
    VARTYPE type;
  } groups[] = {
      {"DIs", 24, {"Ch00", "Ch01"}, AreaCoilInput, {0, 1}, VT_BOOL},
      {"DOs", 25, {"Ch00", "Ch01"}, AreaCoilOutput, {0, 1}, VT_BOOL},
      {"DICounter", 34, {"CoilInCounter01", "CoilInCounter02"}, AreaRegisterInput, {0, 1}, VT_UI2},
      {"LatchLowDIs", 30, {"LatchLowDI00", "LatchLowDI01"}, AreaCoilOutput, {96, 97}, VT_I2},
      {"LatchHighDIs", 31, {"LatchHighDI00", "LatchHighDI01"}, AreaCoilOutput, {64, 65}, VT_I2},
  };
  for (auto &g : groups) {
    SCOPED_TRACE(g.group);
    OTagGroup *node = Child(d, g.group);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Names(node->m_tags), g.names);
    size_t i = 0;
    for (ORS485Tag *t : node->m_tags) {
      EXPECT_EQ(t->m_commandIndex, g.command);
      EXPECT_EQ(t->m_kind, TagKindModbus);
      EXPECT_EQ(t->m_area, g.area);
      EXPECT_EQ(t->m_address, g.addresses[i++]);
      EXPECT_EQ(t->m_requestedType, g.type);
      // The channel stays 0 for these tags; the name and the address carry the position.
      EXPECT_EQ(t->m_channel, 0);
    }
  }
  ExpectEveryTagResolves(d);

  // A module with counters alone gets a single group, again numbered from 1, and its tags are
  // VT_UI4 where the DICounter tags above are VT_UI2.
  ODevice *counter = MakeDevice(DeviceKindModbus, ProtocolModbusRtu, "M3454", {0, 0, 0, 0, 2});
  AddSearchedDevice(*doc_, counter);
  ASSERT_EQ(Names(counter->m_groups), std::vector<std::string>{"Counter"});
  EXPECT_EQ(Names(counter->m_groups.front()->m_tags),
            (std::vector<std::string>{"Counter01", "Counter02"}));
  EXPECT_EQ(counter->m_groups.front()->m_tags.front()->m_requestedType, VT_UI4);
}

TEST_F(TreeBuildTest, FieldbusModule) {
  // The five counters are given on purpose: this kind makes no group for them, as the list of
  // groups below shows.
  ODevice *d = MakeDevice(DeviceKindFieldbus, ProtocolModbusTcp, "K1", {2, 3, 1, 1, 5});
  AddSearchedDevice(*doc_, d);
  EXPECT_EQ(Names(d->m_tags), (std::vector<std::string>{"DI", "DO"}));
  EXPECT_EQ(Names(d->m_groups), (std::vector<std::string>{"DIs", "DOs", "AIs", "AOs"}));
  ForEachTag(d, [](ORS485Tag *t) { EXPECT_EQ(t->m_kind, TagKindFieldbus) << t->m_name; });
  EXPECT_EQ(Child(d, "DOs")->m_tags.size(), 3u);
  EXPECT_EQ(Child(d, "DOs")->m_tags.front()->m_commandIndex, 5);
  EXPECT_EQ(Child(d, "AIs")->m_tags.front()->m_commandIndex, 0);
  EXPECT_EQ(Child(d, "AOs")->m_tags.front()->m_commandIndex, 1);
  ExpectEveryTagResolves(d);
}

TEST_F(TreeBuildTest, EmptyAndUnknownCounts) {
  // A count of 0 makes no group, while -1 makes an empty group for I/O and Modbus TCP modules and
  // nothing for a fieldbus module. When an I/O or Modbus module ends up with nothing, an
  // Unsupported_Device group takes the place of tags. Modbus ASCII and remote stations get nothing
  // whatever their counts.
  struct {
    const char *what;
    DeviceKind kind;
    ProtocolVariant protocol;
    Counts counts;
    LONG expansion;
    std::vector<std::string> groups, tags;
    bool endsOnUnsupported;
  } cases[] = {
      {"module, all 0",
       DeviceKindIoModule,
       ProtocolModbusTcp,
       {},
       0,
       {"Unsupported_Device"},
       {},
       true},
      {"module with expansion slots", DeviceKindIoModule, ProtocolModbusTcp, {}, 1, {}, {}, false},
      {"Modbus RTU, all 0",
       DeviceKindModbus,
       ProtocolModbusRtu,
       {},
       0,
       {"Unsupported_Device"},
       {},
       true},
      {"Modbus TCP, all 0",
       DeviceKindModbus,
       ProtocolModbusTcp,
       {},
       0,
       {"Unsupported_Device"},
       {},
       true},
      {"fieldbus, all 0", DeviceKindFieldbus, ProtocolModbusTcp, {}, 0, {}, {}, false},
      {"Modbus ASCII", DeviceKindModbus, ProtocolModbusAscii, {4, 4, 4, 4, 4}, 0, {}, {}, false},
      {"remote station",
       DeviceKindRemoteStation,
       ProtocolModbusTcp,
       {4, 4, 4, 4, 4},
       0,
       {},
       {},
       false},
      {"module, all unknown",
       DeviceKindIoModule,
       ProtocolModbusTcp,
       {-1, -1, -1, -1, -1},
       0,
       {"AIs", "AOs", "DIs", "DOs"},
       {"DI", "DO"},
       false},
      {"Modbus TCP, all unknown",
       DeviceKindModbus,
       ProtocolModbusTcp,
       {-1, -1, -1, -1, -1},
       0,
       {"AIs", "AOs", "DIs", "DOs", "LatchLowDIs", "LatchHighDIs"},
       {},
       false},
      {"fieldbus, all unknown",
       DeviceKindFieldbus,
       ProtocolModbusTcp,
       {-1, -1, -1, -1, -1},
       0,
       {},
       {},
       false},
      {"module, counters only",
       DeviceKindIoModule,
       ProtocolModbusTcp,
       {0, 0, 0, 0, 3},
       0,
       {"Counter"},
       {},
       false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ODevice *d = MakeDevice(c.kind, c.protocol, "3400", c.counts);
    // One expansion slot is enough to keep a module with zero counts from being marked as
    // unsupported.
    d->m_pParams->m_expansionSlots = c.expansion;
    view_.hints.clear();
    AddSearchedDevice(*doc_, d);
    EXPECT_EQ(Names(d->m_groups), c.groups);
    EXPECT_EQ(Names(d->m_tags), c.tags);
    // Groups opened for an unknown count hold no channel tags.
    if (c.counts.di < 0) {
      for (OTagGroup *g : d->m_groups) EXPECT_TRUE(g->m_tags.empty()) << g->m_name;
    }
    // The placeholder group stays selected after it is made; in the other cases the selection ends
    // on the device.
    if (c.endsOnUnsupported) {
      EXPECT_EQ(doc_->m_pSelection, d->m_groups.front());
    } else {
      EXPECT_EQ(doc_->m_pSelection, d);
    }
    ASSERT_FALSE(view_.hints.empty());
    // The rebuild hint closes the call even when no group or tag was generated, so views can rely
    // on it as the end.
    EXPECT_EQ(view_.hints.back(), (Hint{kHintRebuild, nullptr}));
  }
}

// Controllers are recognised by module name, and even counts of 8 throughout must produce nothing:
// no groups, no tags, no hints and no ids used up.
TEST_F(TreeBuildTest, ControllersGetNoTags) {
  for (const char *module : {"5444", "5294", "5501", "5KE2", "5KE5", "8882", "8885"}) {
    SCOPED_TRACE(module);
    ODevice *d = MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, module, {8, 8, 8, 8, 8});
    // Attached by hand, because GenerateTags is called directly and does not place the device
    // itself.
    d->m_parent = &doc_->m_root;
    doc_->m_root.m_groups.push_back(d);
    view_.hints.clear();
    WORD ids = doc_->m_nextTagId;
    EXPECT_EQ(GenerateTags(*doc_, d), 0);
    EXPECT_TRUE(d->m_groups.empty());
    EXPECT_TRUE(d->m_tags.empty());
    EXPECT_TRUE(view_.hints.empty());
    EXPECT_EQ(doc_->m_nextTagId, ids);
  }
  // The counterpart: 5493 also starts with 5 but is an ordinary module, so its one analog input is
  // generated.
  ODevice *module = MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, "5493", {0, 0, 1, 0, 0});
  module->m_parent = &doc_->m_root;
  doc_->m_root.m_groups.push_back(module);
  EXPECT_EQ(GenerateTags(*doc_, module), 1);
  EXPECT_EQ(Names(module->m_groups), std::vector<std::string>{"AIs"});
}

TEST_F(TreeBuildTest, AddGeneratedTagFieldsUnderTheSelection) {
  ODevice *d = Existing("M", "M3413");
  // These functions take no parent argument; the new tag goes under whatever is selected.
  doc_->m_pSelection = d;
  // The configuration name counts from 1, so index 4 becomes "Configuration05".
  ORS485Tag *config = AddGeneratedTag(*doc_, 36, 4, TagKindModbus);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->m_name, "Configuration05");
  EXPECT_EQ(config->m_description, "Clear the DO latch value.");
  EXPECT_EQ(config->m_area, AreaCoilOutput);
  EXPECT_EQ(config->m_address, 260);
  EXPECT_EQ(config->m_requestedType, VT_BOOL);
  EXPECT_EQ(config->m_commandName, "");

  // Here the index is the channel itself and the name counts from 0, so 3 gives "Ch03".
  ORS485Tag *alarm = AddGeneratedTag(*doc_, 14, 3, TagKindIoModule);
  ASSERT_NE(alarm, nullptr);
  EXPECT_EQ(alarm->m_name, "Ch03");
  EXPECT_EQ(alarm->m_commandName, "CntAlarm Limit");
  EXPECT_EQ(alarm->m_channel, 3);
  EXPECT_EQ(alarm->m_requestedType, VT_R8);
  EXPECT_EQ(alarm->m_description, "");

  // The address is the start plus the index, 10 + 5 = 15, while the name uses the index alone.
  ORS485Tag *tcp = GenerateTcpModuleTags(*doc_, 27, 5, "Reg", 10, VT_UI2);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->m_name, "Reg05");
  EXPECT_EQ(tcp->m_area, AreaRegisterOutput);
  EXPECT_EQ(tcp->m_address, 15);
  EXPECT_EQ(tcp->m_kind, TagKindModbus);

  // Sorted by name rather than by creation, where Configuration05 came first. The three tags move
  // the next number from 1 to 4.
  EXPECT_EQ(Names(d->m_tags), (std::vector<std::string>{"Ch03", "Configuration05", "Reg05"}));
  EXPECT_EQ(d->m_nextTagNumber, 4);
  // Nothing is made for commands without a tag, nor under the root.
  EXPECT_EQ(AddGeneratedTag(*doc_, 28, 0, TagKindModbus), nullptr);
  EXPECT_EQ(GenerateTcpModuleTags(*doc_, 30, 0, "X", 0, VT_I2), nullptr);
  doc_->m_pSelection = &doc_->m_root;
  EXPECT_EQ(AddGeneratedTag(*doc_, 0, 0, TagKindIoModule), nullptr);
  EXPECT_TRUE(doc_->m_root.m_tags.empty());
  // Without a selection there is no place to attach anything, so groups and tags are both refused
  // with null.
  doc_->m_pSelection = nullptr;
  EXPECT_EQ(AddNamedGroup(*doc_, "G"), nullptr);
  EXPECT_EQ(AddGeneratedTag(*doc_, 0, 0, TagKindIoModule), nullptr);
}

TEST_F(TreeBuildTest, GeneratedTagsResolveAfterSaveAndReload) {
  // Serves as the parent for the slot module added last. The devices between cover the other
  // kinds, one of them with a dot in its module name.
  ODevice *c = Existing("C5294", "5294");
  AddSearchedDevice(*doc_,
                    MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, "3479", {8, 0, 0, 0, 0}));
  AddSearchedDevice(*doc_,
                    MakeDevice(DeviceKindModbus, ProtocolModbusTcp, "NX.3444", {4, 4, 2, 2, 0}));
  AddSearchedDevice(*doc_,
                    MakeDevice(DeviceKindModbus, ProtocolModbusRtu, "M3477", {8, 8, 0, 0, 0}));
  AddSearchedDevice(*doc_,
                    MakeDevice(DeviceKindFieldbus, ProtocolModbusTcp, "K1", {2, 2, 2, 2, 0}));
  // The last device added is selected now and has no controller above it, so the slot module would
  // go to the top level without this line.
  doc_->m_pSelection = c;
  AddSearchedDevice(*doc_, SlotModule("5493", 2, 3, 0, {0, 0, 4, 0, 0}));

  // Holds copies rather than tag pointers, because the document that owns the tags is replaced
  // before the comparison.
  struct Item {
    std::string id;
    int command;
    ModbusArea area;
    WORD address;
    VARTYPE type;
    TagKind kind;
  };
  std::vector<Item> items;
  ForEachTag(&doc_->m_root, [&](ORS485Tag *t) {
    items.push_back({t->m_parent->GetFullName() + t->m_name, t->m_commandIndex, t->m_area,
                     t->m_address, t->m_requestedType, t->m_kind});
  });
  ASSERT_GT(items.size(), 50u);
  ExpectEveryTagResolves(&doc_->m_root);

  testenv::TempDir dir;
  std::string path = dir.file("generated.tdb");
  ASSERT_TRUE(doc_->OnSaveDocument(path.c_str()));
  // The view must leave the old document before that one is destroyed, and then join the new one
  // so that TearDown finds it attached.
  doc_->RemoveView(&view_);
  doc_ = std::make_unique<CDoc>();
  doc_->AddView(&view_);
  ASSERT_TRUE(doc_->OnOpenDocument(path.c_str()));

  for (const Item &it : items) {
    SCOPED_TRACE(it.id);
    ORS485Tag *t = doc_->FindTagByItemId(it.id.c_str());
    ASSERT_NE(t, nullptr);
    // The configured tag, not a transient one made for an unknown name.
    bool listed = false;
    for (ORS485Tag *x : t->m_parent->m_tags) listed |= x == t;
    EXPECT_TRUE(listed);
    // A file keeps the command name; loading takes the index from it, and the empty name of a
    // Modbus module tag gives 25.
    EXPECT_EQ(t->m_commandIndex, it.command <= 23 ? it.command : 25);
    EXPECT_EQ(t->m_kind, it.kind);
    EXPECT_EQ(t->m_requestedType, it.type);
    // Area and address are compared only for Modbus tags, the kind that is addressed by them.
    if (it.kind == TagKindModbus) {
      EXPECT_EQ(t->m_area, it.area);
      EXPECT_EQ(t->m_address, it.address);
    }
    t->Release();
  }
}

// Runs item ID lookups on one thread while another grows the same tree, to exercise the locking
// between them. Nothing is asserted inside the threads; the result is checked once both have
// ended.
TEST_F(TreeBuildTest, LookupsWhileTheSearchAddsDevices) {
  std::atomic<bool> done{false};
  std::thread lookups([&] {
    while (!done) {
      // The ids cover the names 3493_1 to 3493_20 that the search is about to create. A lookup may
      // come too early and return null, which is fine; a tag that does come back must be released.
      for (int n = 1; n <= 20; ++n) {
        std::string id = "3493_" + std::to_string(n) + ".AIs.Ch03";
        if (ORS485Tag *t = doc_->FindTagByItemId(id.c_str())) t->Release();
      }
    }
  });
  std::thread search([&] {
    for (int n = 0; n < 20; ++n)
      AddSearchedDevice(*doc_,
                        MakeDevice(DeviceKindIoModule, ProtocolModbusTcp, "3493", {0, 0, 4, 0, 0}));
  });
  search.join();
  // Set only after the search has ended, so the lookups keep running for as long as devices are
  // being added.
  done = true;
  lookups.join();
  // Twenty devices with the same module name must all be present, and the lookup of each tag as
  // itself shows that no two ended up with the same name.
  EXPECT_EQ(doc_->m_root.m_groups.size(), 20u);
  ExpectEveryTagResolves(&doc_->m_root);
}

}  // namespace
