// The tag list's rows, value texts, column sorts and remove rules.
#include "ui/core/list_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "com/utf.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

namespace {

// Builds a tag that belongs to no group yet. The command is stored both as index and as name,
// because the type sort goes by the name: a test further down changes the name alone and the order
// follows. The area and address matter for Modbus tags, the channel for the others.
std::unique_ptr<ORS485Tag> Tag(const char *name, TagKind kind, int command, LONG channel,
                               ModbusArea area = AreaRegisterInput, WORD address = 0) {
  auto t = std::make_unique<ORS485Tag>();
  t->m_name = name;
  t->m_kind = kind;
  t->m_commandIndex = command;
  t->m_commandName = std::string(CommandName(command));
  t->m_channel = channel;
  t->m_area = area;
  t->m_address = address;
  return t;
}

// Runs a value through the same snapshot the list uses. VariantCopy gives the snapshot its own
// value, so the caller's VARIANT stays untouched.
std::string ValueText(VARIANT v, WORD quality, bool scaling = false, const char *units = "") {
  ui::TagValueSnapshot s;
  VariantCopy(&s.value, &v);
  s.quality = quality;
  s.scaling = scaling;
  s.units = units;
  return ui::FormatTagValue(s);
}

// Sets the type first and then lets the caller fill the union member that belongs to it. The two
// must match, since the formatter picks the member by vt.
VARIANT Var(VARTYPE vt, auto set) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  set(v);
  return v;
}

TEST(TagValueTextTest, FormatsByTypeAndQuality) {
  VARIANT r8 = Var(VT_R8, [](VARIANT &v) { v.dblVal = 4.5; });
  // All these lines use the same value and units, so only the quality changes the text. A bad
  // quality hides both: 0x18 has a text of its own, while 0x00 and 0x04 share "Bad". An uncertain
  // quality keeps the value and adds a note.
  EXPECT_EQ(ValueText(r8, 0xC0, true, "mA"), "4.5 mA");
  EXPECT_EQ(ValueText(r8, 0x40, true, "mA"), "4.5 mA (uncertain)");
  EXPECT_EQ(ValueText(r8, 0x18, true, "mA"), "COMM_FAILURE");
  EXPECT_EQ(ValueText(r8, 0x00, true, "mA"), "Bad");
  EXPECT_EQ(ValueText(r8, 0x04, true, "mA"), "Bad");     // any other bad quality
  EXPECT_EQ(ValueText(r8, 0x80, true, "mA"), "4.5 mA");  // neither good nor bad: as it is
  // A VT_R8 text keeps the space that stands before the units even when the units are left out,
  // hence "4.5 " here and "1e+21 " below. A VT_R4 value gets no such space.
  EXPECT_EQ(ValueText(r8, 0xC0, false, "mA"), "4.5 ");   // units only with scaling
  // The integers sit at the ends of their ranges, where a wrong width or sign would show: 65535
  // read as a signed 16-bit value would print -1. The lowest LONG is written as a subtraction
  // because 2147483648 does not fit an int literal. A type without a format gives "?" even with
  // good quality.
  struct Case {
    VARIANT v;
    const char *text;
  } cases[] = {
      {Var(VT_BOOL, [](VARIANT &v) { v.boolVal = -1; }), "ON"},
      {Var(VT_BOOL, [](VARIANT &v) { v.boolVal = 0; }), "OFF"},
      {Var(VT_I2, [](VARIANT &v) { v.iVal = -32768; }), "-32768"},
      {Var(VT_I4, [](VARIANT &v) { v.lVal = -2147483647 - 1; }), "-2147483648"},
      {Var(VT_R4, [](VARIANT &v) { v.fltVal = 1.25f; }), "1.25"},
      {Var(VT_R8, [](VARIANT &v) { v.dblVal = 1e21; }), "1e+21 "},
      {Var(VT_UI2, [](VARIANT &v) { v.uiVal = 65535; }), "65535"},
      {Var(VT_UI4, [](VARIANT &v) { v.ulVal = 4294967295u; }), "4294967295"},
      {Var(VT_EMPTY, [](VARIANT &) {}), "?"},
      {Var(VT_DATE, [](VARIANT &v) { v.date = 1; }), "?"},
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(c.v, 0xC0), c.text) << c.v.vt;
}

TEST(TagValueTextTest, AStringValueIsCopiedAndShownAsUtf8) {
  ORS485Tag tag;
  // The two escapes are the UTF-8 bytes of one letter. The second escape ends at "h" because that
  // is no hex digit.
  std::u16string text = com::Utf8ToUtf16("K\xC3\xBChlwasser");
  tag.m_value.vt = VT_BSTR;
  // The length is counted in UTF-16 units, not bytes. The tag's VARIANT owns the new string until
  // VariantClear frees it below.
  tag.m_value.bstrVal =
      SysAllocStringLen(reinterpret_cast<const OLECHAR *>(text.data()), UINT(text.size()));
  tag.m_quality = 0xC0;
  ui::TagValueSnapshot s;
  s.CopyFrom(tag);
  VariantClear(&tag.m_value);  // the snapshot owns its own copy
  EXPECT_EQ(ui::FormatTagValue(s), "K\xC3\xBChlwasser");
  ui::TagValueSnapshot copy = s;
  EXPECT_EQ(ui::FormatTagValue(copy), "K\xC3\xBChlwasser");
}

TEST(TagRowTest, ShowsEachKindAsTheListShowsIt) {
  auto ai = Tag("AI0", TagKindIoModule, kCmdAnalogInput, 3);
  ui::TagRowTexts r = ui::RowTexts(*ai);
  EXPECT_EQ(r.image, 6);
  EXPECT_EQ(r.type, "Analog Input");
  EXPECT_EQ(r.location, "3");
  EXPECT_EQ(r.scaling, "");

  // Without a command an I/O module tag gets image 7, the one the coils have, while the analog
  // input above gets 6.
  auto noCmd = Tag("X", TagKindIoModule, kCmdNone, 0);
  EXPECT_EQ(ui::RowTexts(*noCmd).image, 7);

  auto coil = Tag("C", TagKindModbus, kCmdNone, 0, AreaCoilOutput, 0);
  r = ui::RowTexts(*coil);
  EXPECT_EQ(r.image, 7);
  EXPECT_EQ(r.type, "Coil Output");
  // The location is the digit of the area followed by the address counted from 1 in five places:
  // address 0 of the output coils is 000001, and address 9 of the output registers below is
  // 400010.
  EXPECT_EQ(r.location, "000001");

  auto reg = Tag("R", TagKindModbus, kCmdNone, 0, AreaRegisterOutput, 9);
  reg->m_scaling = 1;
  reg->m_description = "tank level";
  r = ui::RowTexts(*reg);
  EXPECT_EQ(r.image, 6);
  EXPECT_EQ(r.location, "400010");
  EXPECT_EQ(r.scaling, "Custom");
  EXPECT_EQ(r.description, "tank level");

  // The tag has an area and an address, yet type and location stay empty: for a mirrored tag they
  // are not shown.
  auto mirrored = Tag("M", TagKindMirrored2, kCmdNone, 0, AreaCoilInput, 4);
  r = ui::RowTexts(*mirrored);
  EXPECT_EQ(r.image, 7);
  EXPECT_EQ(r.type, "");
  EXPECT_EQ(r.location, "");

  auto odd = Tag("Q", TagKind(3), kCmdNone, 0);
  EXPECT_FALSE(ui::TagHasRow(*odd));
  EXPECT_TRUE(ui::TagHasRow(*mirrored));
  EXPECT_TRUE(ui::TagHasRow(*Tag("F", TagKindFieldbus, kCmdBitInput, 2)));
}

std::vector<std::string> Names(const std::vector<ORS485Tag *> &rows) {
  std::vector<std::string> n;
  for (auto *t : rows) n.push_back(t->m_name);
  return n;
}

using V = std::vector<std::string>;

TEST(TagSortTest, ClicksSortForwardsBackwardsAndForwardsAgain) {
  std::vector<std::unique_ptr<ORS485Tag>> own;
  own.push_back(Tag("beta", TagKindIoModule, kCmdDigitalInput, 0));
  own.push_back(Tag("Alpha", TagKindIoModule, kCmdAnalogInput, 2));
  own.push_back(Tag("gamma", TagKindIoModule, kCmdCounter, 1));
  std::vector<ORS485Tag *> rows;
  for (auto &t : own) rows.push_back(t.get());
  ui::TagSortState s;
  // The first click on a column sorts in its own first direction, and each further click on the
  // same column turns it round. One state object must therefore see all the clicks of this test.
  s.Click(rows, ui::kColName);
  EXPECT_EQ(Names(rows), (V{"Alpha", "beta", "gamma"}));
  s.Click(rows, ui::kColName);
  EXPECT_EQ(Names(rows), (V{"gamma", "beta", "Alpha"}));
  s.Click(rows, ui::kColName);
  EXPECT_EQ(Names(rows), (V{"Alpha", "beta", "gamma"}));
  // Type first sorts Z to A: Digital Input, Counter, Analog Input.
  s.Click(rows, ui::kColType);
  EXPECT_EQ(Names(rows), (V{"beta", "gamma", "Alpha"}));
  // Value and Scaling keep what they find, and a click on them is remembered all the same.
  s.Click(rows, ui::kColValue);
  EXPECT_EQ(Names(rows), (V{"beta", "gamma", "Alpha"}));
  EXPECT_EQ(s.LastColumn(), ui::kColValue);
  s.Click(rows, ui::kColScaling);
  EXPECT_EQ(Names(rows), (V{"beta", "gamma", "Alpha"}));
  // Location: channels high to low.
  s.Click(rows, ui::kColLocation);
  // The channels are 2 for Alpha, 1 for gamma and 0 for beta.
  EXPECT_EQ(Names(rows), (V{"Alpha", "gamma", "beta"}));
  s.Reset();
  EXPECT_EQ(s.LastColumn(), ui::TagSortState::kNone);
}

TEST(TagSortTest, EqualKeysKeepTheirOrderInBothDirections) {
  std::vector<std::unique_ptr<ORS485Tag>> own;
  for (const char *n : {"a1", "a2", "a3", "a4"})
    own.push_back(Tag(n, TagKindIoModule, kCmdAnalogInput, 0));
  // Only the name changes and the command index stays Analog Input, so the new place of a2 shows
  // that the sort compares names.
  own[1]->m_commandName = "Counter";
  std::vector<ORS485Tag *> rows;
  for (auto &t : own) rows.push_back(t.get());
  ui::TagSortState s;
  s.Click(rows, ui::kColType);  // Counter first, then the three Analog Inputs in list order
  EXPECT_EQ(Names(rows), (V{"a2", "a1", "a3", "a4"}));
  s.Click(rows, ui::kColType);  // reversed keys, equal ones still in the order found
  // Turning the whole list round would give a4, a3, a1, a2. The second click reverses the
  // comparison instead and sorts stably, so a1, a3, a4 keep their order and only a2 moves behind
  // them.
  EXPECT_EQ(Names(rows), (V{"a1", "a3", "a4", "a2"}));
}

TEST(TagSortTest, TheLocationOrderIsOneOrderForMixedKinds) {
  // Channel tags beside Modbus tags: each tag has one key, so the comparison is antisymmetric
  // and transitive and the sort result does not depend on the order it starts from.
  std::vector<std::unique_ptr<ORS485Tag>> own;
  own.push_back(Tag("c5", TagKindIoModule, kCmdAnalogInput, 5));
  // This channel lies between two Modbus locations on purpose. A channel tag's key is its channel
  // and a Modbus tag's key is its location number, so 300000 has to sort below 300007 and above 5.
  own.push_back(Tag("c300000", TagKindIoModule, kCmdAnalogInput, 300000));
  own.push_back(Tag("hr1", TagKindModbus, kCmdNone, 0, AreaRegisterOutput, 0));  // 400001
  own.push_back(Tag("co1", TagKindModbus, kCmdNone, 0, AreaCoilOutput, 0));      // 1
  own.push_back(Tag("ir7", TagKindModbus, kCmdNone, 0, AreaRegisterInput, 6));   // 300007
  own.push_back(Tag("f2", TagKindFieldbus, kCmdBitInput, 2));
  for (auto &a : own)
    for (auto &b : own)
      EXPECT_EQ(ui::CompareTags(*a, *b, ui::kColLocation),
                -ui::CompareTags(*b, *a, ui::kColLocation))
          << a->m_name << " " << b->m_name;
  std::vector<ORS485Tag *> rows;
  for (auto &t : own) rows.push_back(t.get());
  // The fixed seed repeats the same shuffles in each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  V first;
  for (int round = 0; round < 20; ++round) {
    std::shuffle(rows.begin(), rows.end(), rng);
    // A new state for each round makes every click a first one. A state kept over the rounds would
    // reverse the direction each time.
    ui::TagSortState s;
    s.Click(rows, ui::kColLocation);
    if (round == 0) first = Names(rows);
    EXPECT_EQ(Names(rows), first);
  }
  // The keys from high to low are 400001, 300007, 300000, 5, 2 and 1.
  EXPECT_EQ(first, (V{"hr1", "ir7", "c300000", "c5", "f2", "co1"}));
}

TEST(TagRemoveTest, RefusesReferencedAndMirroredTagsAndAMonitorOrPolling) {
  OTagGroup root;
  auto *dev = new ODevice;
  dev->m_pParams->m_kind = DeviceKindModbus;
  // The device is put into the list by hand, so its parent has to be set by hand too.
  dev->m_parent = &root;
  root.m_groups.push_back(dev);
  auto *mirrorDev = new ODevice;
  mirrorDev->m_pParams->m_kind = DeviceKindMirrored2;
  mirrorDev->m_parent = &root;
  root.m_groups.push_back(mirrorDev);
  // The devices hold plain pointers, so release() ends the unique_ptr's ownership before the tags
  // are added.
  auto *a = Tag("a", TagKindModbus, kCmdNone, 0).release();
  auto *b = Tag("b", TagKindModbus, kCmdNone, 0).release();
  auto *m = Tag("m", TagKindMirrored4, kCmdNone, 0).release();
  // An ordinary Modbus tag, which is refused further down only because the device above it is a
  // mirrored one.
  auto *underMirror = Tag("u", TagKindModbus, kCmdNone, 0).release();
  dev->AddTagSorted(a);
  dev->AddTagSorted(b);
  dev->AddTagSorted(m);
  mirrorDev->AddTagSorted(underMirror);
  using R = ui::TagRemoveRule;
  // The defaults describe a selected node with neither Monitor nor polling running, so each check
  // below changes one condition and its answer can have only that cause.
  auto check = [](std::vector<const ORS485Tag *> tags, bool node = true, bool mon = false,
                  bool poll = false) {
    ui::TagRemoveInputs in{std::move(tags), node, mon, poll};
    return ui::TagRemoveCheck(in);
  };
  EXPECT_EQ(check({a, b}), R::kAllowed);
  EXPECT_EQ(check({}), R::kNoTag);
  EXPECT_EQ(check({a}, false), R::kNoNode);
  EXPECT_EQ(check({a}, true, true), R::kMonitoring);
  EXPECT_EQ(check({a}, true, false, true), R::kPolling);
  // One mirrored tag is enough to refuse the whole selection, although the tag beside it could be
  // removed.
  EXPECT_EQ(check({a, m}), R::kMirrored);
  EXPECT_EQ(check({underMirror}), R::kMirrored);
  b->m_refCount = 1;  // not the focused one: any selected tag counts
  EXPECT_EQ(check({a, b}), R::kReferenced);
  b->m_refCount = 0;
}

}  // namespace
