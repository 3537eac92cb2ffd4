// The tag clipboard and drag format: a list of tags in the configuration file's object
// archive, offered under the MIME type "ZU485Zezezedo", and the merge of an incoming list
// into a node, where a name that is already there is settled one tag at a time (rename,
// overwrite, skip or cancel).
//
// The reader is strict: the bytes come from outside the program. It takes only a list of new
// ORS485Tag objects (no null, no back-reference, no other class), no more than kMaxBytes of
// data and no byte after the list, and every tag a name an item ID can reach.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tagdb/model/tag.h"

class OTagGroup;

namespace ui {

inline constexpr const char *kTagMimeType = "ZU485Zezezedo";
// Larger clipboard data is refused before it is read: 64 MiB holds a list of several
// hundred thousand tags.
inline constexpr size_t kMaxTagListBytes = size_t(64) << 20;

// The bytes of the tags, in order (value, quality and timestamp are not carried). Reads the
// tags' settings: on the window thread, or with g_tagValueLock held.
std::string EncodeTagList(const std::vector<ORS485Tag *> &tags);

using TagList = std::vector<std::unique_ptr<ORS485Tag>>;
// The tags of data, new and owned by the caller; empty with *error set when the data is
// refused (then nothing was kept).
TagList DecodeTagList(std::string_view data, std::string *error = nullptr);

// A name a tag may have: not empty, no "." (the separator of item IDs).
bool ValidTagName(std::string_view name);

// The answers of the Copying Tag dialog, by the dialog's end codes.
enum class ClashChoice : int { kRename = 1111, kOverwrite = 1112, kSkip = 3, kCancel = 2 };
struct ClashAnswer {
  ClashChoice choice = ClashChoice::kCancel;
  std::string newName;  // for kRename
};
// Asked for each incoming tag whose name is already in the target (without the tree lock).
using ClashResolver =
    std::function<ClashAnswer(const ORS485Tag &incoming, const ORS485Tag &existing)>;

// The dialog's texts for incoming against existing.
struct CopyingTagTexts {
  std::string message;      // "<name> already exists."
  std::string currentText;  // "Current tag is a <command> (Ch No. <ch> ) with ..."
  std::string newText;      // "New tag is a <command> (Ch No. <ch> ) with ..."
};
CopyingTagTexts MakeCopyingTagTexts(const ORS485Tag &incoming, const ORS485Tag &existing);

// What a merge did with each incoming tag, by its index in the list.
enum class MergeOutcome { kInserted, kOverwritten, kSkipped, kCancelled };
struct MergeResult {
  std::vector<MergeOutcome> outcomes;
  bool cancelled = false;
  // True when incoming tag i now stands in the target (inserted, or its settings given to
  // the tag that had its name): a move may take tag i away from its source.
  bool Placed(size_t i) const {
    return i < outcomes.size() &&
           (outcomes[i] == MergeOutcome::kInserted || outcomes[i] == MergeOutcome::kOverwritten);
  }
};
// Merges incoming into target in list order: a new name is inserted by name under
// g_configTreeLock; a clash asks resolve (a rename whose name is invalid or clashes again
// asks again); an overwrite gives the existing tag the incoming tag's settings under both
// locks (the existing object stays, for the OPC items that hold it); cancel drops the rest.
// Every incoming tag not inserted is deleted. Window thread; takes the locks itself.
MergeResult MergeTags(TagList incoming, OTagGroup *target, const ClashResolver &resolve);

}  // namespace ui
