// The tag clipboard format and the merge (see ui/core/clipboard_codec.h).
#include "ui/core/clipboard_codec.h"

#include "mfc/archive.h"
#include "tagdb/document/document.h"
#include "tagdb/document/tdb_file.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

namespace ui {

std::string EncodeTagList(const std::vector<ORS485Tag *> &tags) {
  mfc::CMemorySink sink;
  mfc::CArchive ar(sink);
  tdb::WriteTagList(ar, tags);
  return sink.take();
}

// A dot separates the parts of an item ID, so a name containing one could not be told from two
// parts.
bool ValidTagName(std::string_view name) {
  return !name.empty() && name.find('.') == std::string_view::npos;
}

TagList DecodeTagList(std::string_view data, std::string *error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return TagList{};
  };
  // Checked before parsing, so oversized data never reaches the archive reader.
  if (data.size() > kMaxTagListBytes)
    return fail("the tag list is larger than " + std::to_string(kMaxTagListBytes) + " bytes");
  TagList out;
  try {
    mfc::CArchive ar(data.data(), data.size(), tdb::ClassRegistry());
    // The list takes ownership of the tags, so the failure returns below free them.
    for (ORS485Tag *t : tdb::ReadTagList(ar)) out.emplace_back(t);
    // Leftover bytes make the whole list invalid, even though the tags before them were read
    // without error.
    if (!ar.AtEnd())
      return fail("bytes after the tag list at offset " + std::to_string(ar.GetPosition()));
  } catch (const mfc::CArchiveException &e) {
    return fail(e.what());
  }
  // One bad name rejects the entire list; the caller gets all the tags or none.
  for (const auto &t : out)
    if (!ValidTagName(t->m_name)) return fail("a tag name that no item ID can reach");
  if (error) error->clear();
  return out;
}

namespace {

std::string TagSummary(const char *lead, const ORS485Tag &t) {
  return std::string(lead) + t.m_commandName + " (Ch No. " + t.FormatChannelText() +
         (t.m_scaling ? " ) with custom scaling" : " ) with no scaling");
}

// The lock covers only the search. The returned pointer is used after its release, which holds as
// long as no other thread removes tags.
ORS485Tag *FindByName(OTagGroup *target, const std::string &name) {
  CLockGuard lock(g_configTreeLock);
  for (ORS485Tag *e : target->m_tags)
    if (NamesEqualNoCase(e->m_name, name)) return e;
  return nullptr;
}

}  // namespace

CopyingTagTexts MakeCopyingTagTexts(const ORS485Tag &incoming, const ORS485Tag &existing) {
  CopyingTagTexts t;
  t.message = incoming.m_name + " already exists.";
  t.currentText = TagSummary("Current tag is a ", existing);
  t.newText = TagSummary("New tag is a ", incoming);
  return t;
}

MergeResult MergeTags(TagList incoming, OTagGroup *target, const ClashResolver &resolve) {
  MergeResult r;
  // Starting from kCancelled means a cancel needs no further bookkeeping: with three tags and a
  // cancel at the second, the outcomes are kInserted, kCancelled, kCancelled.
  r.outcomes.assign(incoming.size(), MergeOutcome::kCancelled);
  for (size_t i = 0; i < incoming.size(); ++i) {
    std::unique_ptr<ORS485Tag> &t = incoming[i];
    // Repeats until the tag is settled. The target is searched afresh on each pass, so a new name
    // is checked too, and two incoming tags of the same name clash once the first is inserted.
    for (;;) {
      ORS485Tag *e = FindByName(target, t->m_name);
      if (!e) {
        CLockGuard lock(g_configTreeLock);
        // The release hands ownership to the group; t is null from here on.
        target->AddTagSorted(t.release());
        r.outcomes[i] = MergeOutcome::kInserted;
        break;
      }
      // The dialog runs without the lock; e stays valid: only this thread removes tags.
      ClashAnswer a = resolve ? resolve(*t, *e) : ClashAnswer{};
      if (a.choice == ClashChoice::kRename) {
        // An invalid name leaves the tag unchanged, so the next pass finds the same clash and asks
        // again.
        if (ValidTagName(a.newName)) t->m_name = a.newName;
        continue;  // asks again while the name is invalid or still clashes
      }
      if (a.choice == ClashChoice::kOverwrite) {
        CLockGuard tree(g_configTreeLock);  // the name may change its letter case
        // Taken inside the tree lock; code that needs both must keep this order to avoid a
        // deadlock. The assignment copies into the existing object, so pointers to it stay valid.
        CLockGuard values(g_tagValueLock);
        *e = *t;
        r.outcomes[i] = MergeOutcome::kOverwritten;
        t.reset();
        break;
      }
      if (a.choice == ClashChoice::kSkip) {
        r.outcomes[i] = MergeOutcome::kSkipped;
        t.reset();
        break;
      }
      // Tags inserted or overwritten before the cancel stay in the target; nothing is rolled back.
      r.cancelled = true;
      return r;  // the tags not handled go with `incoming`
    }
  }
  return r;
}

}  // namespace ui
