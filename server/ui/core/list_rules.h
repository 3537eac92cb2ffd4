// The tag list's rules that need no display: which tags get a row and what it shows, the
// value text of a tag's value and quality, the sort of its columns and when the commands
// that take tags away from their node may run.
#pragma once
#include <string>
#include <vector>

#include "com/oleauto.h"
#include "win32/types.h"

class CDoc;
class ORS485Tag;

namespace ui {

// The six columns.
enum TagColumn : int {
  kColName = 0,
  kColType = 1,
  kColLocation = 2,
  kColValue = 3,
  kColScaling = 4,
  kColDescription = 5,
  kTagColumnCount = 6,
};
struct ColumnSpec {
  const char *title;
  int width;  // pixels
};
const ColumnSpec &TagColumnSpec(int column);

// True when the tag gets a row (kinds 0, 1, 2, 4 and 5).
bool TagHasRow(const ORS485Tag &tag);
// The row's texts but the value; the image is kImageTagRegister or kImageTagCoil.
struct TagRowTexts {
  int image = 0;
  std::string name, type, location, scaling, description;
};
// Reads the tag's settings: on the window thread, which is where they change.
TagRowTexts RowTexts(const ORS485Tag &tag);

// What the value text needs of a tag, copied under g_tagValueLock and formatted after it.
class TagValueSnapshot {
 public:
  TagValueSnapshot();
  ~TagValueSnapshot();
  TagValueSnapshot(const TagValueSnapshot &other);
  TagValueSnapshot &operator=(const TagValueSnapshot &other);
  // Copies the value (deeply), quality, scaling flag and units. Caller holds g_tagValueLock.
  void CopyFrom(const ORS485Tag &tag);

  VARIANT value;
  WORD quality = 0;
  bool scaling = false;
  std::string units;
};
// The value and quality text: "ON"/"OFF", numbers, the string; " (uncertain)", "Bad",
// "COMM_FAILURE" by the quality.
std::string FormatTagValue(const TagValueSnapshot &s);

// The order of a column click. A second click on a column reverses its order; a third sorts
// as the first. Value and Scaling keep the order they find.
class TagSortState {
 public:
  static constexpr int kNone = 555;
  // Sorts rows (stably) for a click on column, then remembers the click.
  void Click(std::vector<ORS485Tag *> &rows, int column);
  // After a full rebuild no column is remembered.
  void Reset() { m_last = kNone; }
  int LastColumn() const { return m_last; }

 private:
  int m_last = kNone;
};
// The comparison of a column before any reversal: <0 when a goes first.
int CompareTags(const ORS485Tag &a, const ORS485Tag &b, int column);
// The number a tag sorts by in the location column: its channel when it is addressed by
// channel (kinds 1 and 5), else its six-digit Modbus reference read as a number (0 when it
// has none). One key per tag, so the order is the same whichever tag is compared first.
long LocationSortKey(const ORS485Tag &tag);

// Why tags may not be taken away from their node (Delete, Cut, a move drag).
enum class TagRemoveRule {
  kAllowed,
  kNoTag,       // nothing selected (or no focused tag)
  kNoNode,      // the document has no current node
  kMonitoring,  // the Monitor runs
  kPolling,     // poll threads can reach the tags
  kReferenced,  // an OPC item or another user holds one of them
  kMirrored,    // one of them mirrors a remote station's tag: the link owns it
};
struct TagRemoveInputs {
  std::vector<const ORS485Tag *> tags;  // the selected tags
  bool hasNode = false;
  bool monitorOn = false;
  bool pollingRunning = false;
};
TagRemoveRule TagRemoveCheck(const TagRemoveInputs &in);
// The document's part of the inputs: current node, Monitor and polling.
TagRemoveInputs TagRemoveInputsOf(CDoc &doc, std::vector<const ORS485Tag *> tags);
// True when the tag mirrors a remote station's tag (its kind, or its device's kind).
bool IsMirroredTag(const ORS485Tag &tag);

// The message of Print in the list.
inline constexpr const char *kListPrintRefusal =
    "It doesn't support list print! If you want print Device Hierarchy Chart, click left "
    "tree-view window and print!";

}  // namespace ui
