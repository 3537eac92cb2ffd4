// The tag clipboard format: its bytes, the strict reader and the merge into a node.
#include "ui/core/clipboard_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mfc/archive.h"
#include "tagdb/document/document.h"
#include "tagdb/document/tdb_file.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

namespace {

// Builds a tag on the heap, which the caller has to delete or hand to an owner.
ORS485Tag *NewTag(const char *name, int command = kCmdAnalogInput, LONG channel = 0) {
  auto *t = new ORS485Tag;
  t->m_name = name;
  t->m_commandIndex = command;
  // Set to match the index, because the reader works out the index from the stored name.
  t->m_commandName = std::string(CommandName(command));
  t->m_channel = channel;
  t->m_kind = TagKindIoModule;
  return t;
}

// Deletes the source tags when a test ends, also when an assertion leaves it early. The encoder
// only reads them through plain pointers.
struct OwnedTags {
  std::vector<ORS485Tag *> tags;
  ~OwnedTags() {
    for (auto *t : tags) delete t;
  }
};

TEST(TagClipboardTest, RoundTripsEveryStoredField) {
  OwnedTags src;
  // The fields below get values that a new tag is unlikely to have by default, so that a field
  // left out of the format would show.
  ORS485Tag *a = NewTag("AI0", kCmdAnalogInput, 3);
  a->m_description = "inlet pressure";
  a->m_requestedType = VT_R8;
  a->m_scaling = 1;
  a->m_pAnalog->m_units = "bar";
  a->m_pAnalog->m_engHigh = 16;
  a->m_tagId = 4711;
  a->m_simSignal = 2;
  a->m_value.vt = VT_R8;
  a->m_value.dblVal = 3.5;  // values are not carried
  a->m_quality = kTagQualityGood;
  ORS485Tag *b = NewTag("HR", kCmdNone);
  b->m_kind = TagKindModbus;
  b->m_area = AreaRegisterOutput;
  b->m_address = 41;
  b->m_commandIndex = 5;  // a stored index that disagrees with the name: the name decides
  src.tags = {a, b};

  ui::TagList got = ui::DecodeTagList(ui::EncodeTagList(src.tags));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->m_name, "AI0");
  EXPECT_EQ(got[0]->m_description, "inlet pressure");
  EXPECT_EQ(got[0]->m_requestedType, VT_R8);
  EXPECT_EQ(got[0]->m_scaling, 1);
  EXPECT_EQ(got[0]->m_pAnalog->m_units, "bar");
  EXPECT_EQ(got[0]->m_pAnalog->m_engHigh, 16);
  EXPECT_EQ(got[0]->m_tagId, 4711);
  EXPECT_EQ(got[0]->m_simSignal, 2);
  EXPECT_EQ(got[0]->m_channel, 3);
  EXPECT_EQ(got[0]->m_commandIndex, kCmdAnalogInput);
  // The source tag was good; quality belongs to the running value, so the copy starts as new.
  EXPECT_EQ(got[0]->m_quality, kTagQualityNew);
  // A decoded tag belongs to no group until a merge places it.
  EXPECT_EQ(got[0]->m_parent, nullptr);
  EXPECT_EQ(got[1]->m_kind, TagKindModbus);
  EXPECT_EQ(got[1]->m_area, AreaRegisterOutput);
  EXPECT_EQ(got[1]->m_address, 41);
  // The 5 stored above is gone: the index comes from looking up the empty command name.
  EXPECT_EQ(got[1]->m_commandIndex, FindCommandIndex(""));
}

TEST(TagClipboardTest, TheBytesAreAnArchivedListOfTagObjects) {
  OwnedTags src;
  src.tags = {NewTag("A"), NewTag("B")};
  std::string bytes = ui::EncodeTagList(src.tags);
  // COUNT 2, then a new CLASS "ORS485Tag" schema 1 and the first record.
  const char head[] = "\x02\x00\xFF\xFF\x01\x00\x09\x00ORS485Tag\x01\x00";
  // The head array ends with a terminating zero that isn't part of the format, hence the - 1
  // below. The length has to be given because the bytes contain zeros, and a plain conversion
  // would stop after the first byte.
  ASSERT_GT(bytes.size(), sizeof head);
  EXPECT_EQ(bytes.substr(0, sizeof head - 1), std::string(head, sizeof head - 1));
  // The second tag names its class by a back-reference (class index 1).
  std::string one = ui::EncodeTagList({src.tags[0]});
  // Encoding the first tag alone gives the length of its object; the two bytes taken off are the
  // count. In the full list the second tag therefore starts at 2 + record.
  size_t record = one.size() - 2;  // the first tag's object bytes without the count
  // Read low byte first this is 0x8001: the high bit marks a class already written, and the 1 is
  // its index.
  EXPECT_EQ(bytes.substr(2 + record, 2), std::string("\x01\x80", 2));
}

TEST(TagClipboardTest, RefusesMalformedData) {
  OwnedTags src;
  src.tags = {NewTag("A"), NewTag("B")};
  const std::string good = ui::EncodeTagList(src.tags);
  ASSERT_EQ(ui::DecodeTagList(good).size(), 2u);

  // Every shortened form of a good list.
  for (size_t n = 0; n < good.size(); ++n) {
    // A cut at any length, down to nothing at all, must be refused with a reason, so that half a
    // list is never taken for a shorter one.
    std::string why;
    EXPECT_TRUE(ui::DecodeTagList(std::string_view(good).substr(0, n), &why).empty()) << n;
    EXPECT_FALSE(why.empty()) << n;
  }

  // Writes an archive by hand, so that lists can be built which EncodeTagList doesn't produce from
  // ordinary tags.
  auto archived = [](auto write) {
    mfc::CMemorySink sink;
    mfc::CArchive ar(sink);
    write(ar);
    return sink.take();
  };
  OTagGroup group;
  // The unknown class differs from the real one in its first letter alone. Its length, 17, is
  // spelled out because the literal contains zero bytes: four fields of two bytes and nine
  // letters.
  const std::string bad[] = {
      good + std::string(1, '\0'),       // a byte after the list
      archived([&](mfc::CArchive &ar) {  // a null tag
        ar.WriteCount(1);
        ar.WriteObject(nullptr, &tdb::kClassORS485Tag);
      }),
      archived([&](mfc::CArchive &ar) {  // the same tag twice
        ar.WriteCount(2);
        ar.WriteObject(src.tags[0], &tdb::kClassORS485Tag);
        // The archive writes an object it has seen before as a back-reference. Accepting it would
        // put one tag into two places of a list that owns its tags.
        ar.WriteObject(src.tags[0], &tdb::kClassORS485Tag);
      }),
      archived([&](mfc::CArchive &ar) {  // a group where a tag stands
        ar.WriteCount(1);
        ar.WriteObject(&group, &tdb::kClassOTagGroup);
      }),
      archived([&](mfc::CArchive &ar) { ar.WriteCount(0x7FFFFFFF); }),  // a count too large
      std::string("\x01\x00\xFF\xFF\x01\x00\x09\x00QRS485Tag", 17),     // an unknown class
  };
  for (const std::string &b : bad) {
    std::string why;
    EXPECT_TRUE(ui::DecodeTagList(b, &why).empty()) << why;
    EXPECT_FALSE(why.empty());
  }
  std::string oversize(ui::kMaxTagListBytes + 1, '\0');
  // The oversized input starts with a good list, followed by zeros up to one byte past the limit.
  oversize.replace(0, good.size(), good);
  EXPECT_TRUE(ui::DecodeTagList(oversize).empty());
}

TEST(TagClipboardTest, RefusesNamesThatNoItemIdCanReach) {
  for (const char *name : {"", "a.b", "."}) {
    OwnedTags src;
    // The bad name comes second, after a good one: a single bad name refuses the whole list, and
    // the good tag isn't returned either. The encoder lets such names through, so the check
    // belongs to the reader.
    src.tags = {NewTag("ok"), NewTag(name)};
    std::string why;
    EXPECT_TRUE(ui::DecodeTagList(ui::EncodeTagList(src.tags), &why).empty()) << name;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_TRUE(ui::ValidTagName("AI 0"));
  EXPECT_FALSE(ui::ValidTagName(""));
  EXPECT_FALSE(ui::ValidTagName("x."));
}

TEST(CopyingTagTextsTest, DescribeBothTags) {
  OwnedTags t;
  t.tags = {NewTag("AI0", kCmdAnalogInput, 3), NewTag("ai0", kCmdDigitalInput, 0)};
  t.tags[0]->m_scaling = 1;
  // The incoming tag goes first and the existing one second. The message uses the incoming
  // spelling, AI0.
  ui::CopyingTagTexts x = ui::MakeCopyingTagTexts(*t.tags[0], *t.tags[1]);
  EXPECT_EQ(x.message, "AI0 already exists.");
  // The digital input shows no channel number, although its channel is 0; the analog one below
  // shows its 3.
  EXPECT_EQ(x.currentText, "Current tag is a Digital Input (Ch No.  ) with no scaling");
  EXPECT_EQ(x.newText, "New tag is a Analog Input (Ch No. 3 ) with custom scaling");
}

// The merge against a scripted dialog that records what it was asked.
struct ScriptedDialog {
  explicit ScriptedDialog(std::vector<ui::ClashAnswer> a) : answers(std::move(a)) {}
  std::vector<ui::ClashAnswer> answers;
  std::vector<std::pair<std::string, std::string>> asked;  // incoming, existing
  // The resolver keeps a pointer to this object, so the dialog has to outlive the merge that uses
  // it.
  ui::ClashResolver Resolver() {
    return [this](const ORS485Tag &in, const ORS485Tag &ex) {
      // Recorded before the answer is picked, so the first question has size 1 and takes answer 0.
      asked.emplace_back(in.m_name, ex.m_name);
      if (asked.size() > answers.size()) return ui::ClashAnswer{};  // cancel: no hang
      return answers[asked.size() - 1];
    };
  }
};

// These tags are digital outputs on channel 7, unlike the ones in the targets, so a setting taken
// over by a merge can be recognised.
ui::TagList Incoming(std::initializer_list<const char *> names) {
  ui::TagList l;
  for (const char *n : names) l.emplace_back(NewTag(n, kCmdDigitalOutput, 7));
  return l;
}

std::vector<std::string> TagNames(const OTagGroup &g) {
  std::vector<std::string> n;
  for (auto *t : g.m_tags) n.push_back(t->m_name);
  return n;
}

using V = std::vector<std::string>;
using C = ui::ClashChoice;
using O = ui::MergeOutcome;

TEST(MergeTagsTest, SkipAsksOnceAndInsertsTheRestInNameOrder) {
  OTagGroup target;
  ORS485Tag *ai0 = NewTag("ai0", kCmdAnalogInput, 1);
  target.AddTagSorted(ai0);
  target.AddTagSorted(NewTag("ZZ"));
  ScriptedDialog d{{{C::kSkip, ""}}};
  // AI0 clashes with ai0 because names are compared without regard to case. The order ignores case
  // too: sorted by byte values, AI1 would come before ai0.
  ui::MergeResult r = ui::MergeTags(Incoming({"AI0", "AI1"}), &target, d.Resolver());
  EXPECT_EQ(d.asked, (std::vector<std::pair<std::string, std::string>>{{"AI0", "ai0"}}));
  EXPECT_EQ(TagNames(target), (V{"ai0", "AI1", "ZZ"}));
  EXPECT_EQ(ai0->m_commandIndex, kCmdAnalogInput);  // unchanged
  EXPECT_EQ(r.outcomes, (std::vector<O>{O::kSkipped, O::kInserted}));
  EXPECT_FALSE(r.Placed(0));
  EXPECT_TRUE(r.Placed(1));
  EXPECT_EQ(target.m_tags.back()->m_parent, &target);
}

TEST(MergeTagsTest, ARenameThatClashesOrIsInvalidAsksAgain) {
  OTagGroup target;
  target.AddTagSorted(NewTag("A"));
  target.AddTagSorted(NewTag("B"));
  ScriptedDialog d{{{C::kRename, "b"}, {C::kRename, ""}, {C::kRename, "x.y"}, {C::kRename, "C"}}};
  ui::MergeResult r = ui::MergeTags(Incoming({"a"}), &target, d.Resolver());
  // The rename to b clashes with B and is asked about under its new name. The empty name and x.y
  // are refused, so the question stays at b and B until C turns out to be free.
  EXPECT_EQ(d.asked, (std::vector<std::pair<std::string, std::string>>{
                         {"a", "A"}, {"b", "B"}, {"b", "B"}, {"b", "B"}}));
  EXPECT_EQ(TagNames(target), (V{"A", "B", "C"}));
  EXPECT_EQ(r.outcomes, (std::vector<O>{O::kInserted}));
}

TEST(MergeTagsTest, OverwriteKeepsTheObjectAndTakesTheSettingsAndLetterCase) {
  OTagGroup target;
  ORS485Tag *old = NewTag("ai0", kCmdAnalogInput, 1);
  old->m_refCount = 1;  // an OPC item holds it
  old->m_quality = kTagQualityGood;
  target.AddTagSorted(old);
  ScriptedDialog d{{{C::kOverwrite, ""}}};
  ui::MergeResult r = ui::MergeTags(Incoming({"AI0"}), &target, d.Resolver());
  ASSERT_EQ(target.m_tags.size(), 1u);
  // The same object must remain, since anything holding a pointer to it would otherwise be left
  // with a dead one.
  EXPECT_EQ(target.m_tags.front(), old);
  EXPECT_EQ(old->m_name, "AI0");
  EXPECT_EQ(old->m_commandIndex, kCmdDigitalOutput);
  EXPECT_EQ(old->m_channel, 7);
  // The reference count and the quality belong to the object in use and are not taken from the
  // incoming tag.
  EXPECT_EQ(old->m_refCount, 1);
  EXPECT_EQ(old->m_quality, kTagQualityGood);
  EXPECT_EQ(old->m_parent, &target);
  EXPECT_TRUE(r.Placed(0));
  // Takes back the count set by hand above, since no real item exists to release it before the
  // target goes away.
  old->m_refCount = 0;
}

TEST(MergeTagsTest, CancelStopsAndKeepsWhatWasMergedBefore) {
  OTagGroup target;
  for (const char *n : {"b", "c", "d"}) target.AddTagSorted(NewTag(n));
  ScriptedDialog d{{{C::kCancel, ""}}};
  ui::MergeResult r = ui::MergeTags(Incoming({"a", "B", "C", "D"}), &target, d.Resolver());
  // One question only: a is inserted without one, B is cancelled, and C and D are not asked about
  // although both would clash.
  EXPECT_EQ(d.asked.size(), 1u);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(TagNames(target), (V{"a", "b", "c", "d"}));
  // One outcome for each incoming tag, in their order, including those the merge never reached.
  EXPECT_EQ(r.outcomes,
            (std::vector<O>{O::kInserted, O::kCancelled, O::kCancelled, O::kCancelled}));
  EXPECT_TRUE(r.Placed(0));
  EXPECT_FALSE(r.Placed(1));
}

}  // namespace
