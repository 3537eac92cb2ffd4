// The device tree's rules that need no display: the icon of each node, when a node may be
// deleted, the status-bar texts of the current node and the page layout of the printed
// hierarchy chart.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

class CDoc;
class OTagGroup;

namespace ui {

// Indices into the 24 node images; each picture's selected form is the index + 1.
enum NodeImage : int {
  kImageDevice = 1,       // a device, a top-level group
  kImageGroup = 3,        // a group below the top level
  kImageTagRegister = 6,  // tag rows of the list: registers, commands
  kImageTagCoil = 7,      // tag rows of the list: coils, tags without a command
  kImageController = 20,
  kImageSerialModule = 22,
  kNodeImageCount = 24,
};

// What the icon of a node depends on.
struct NodeIconInput {
  bool isDevice = false;
  int deviceKind = 6;     // DeviceKind of a device
  DWORD moduleCode = 0;   // the module-type code of a serial I/O module
  bool topLevel = false;  // a child of the document's root group
};
// The icon of a node (its selected icon is one more).
int NodeIcon(const NodeIconInput &in);
// The same for a node of the tree; root is the document's root group.
int NodeIcon(OTagGroup *node, const OTagGroup *root);

// True when node, a tag of it or anything below it is referenced (an OPC item, a poll
// list). Reads the counts atomically; the caller keeps the tree from changing (window thread).
bool SubtreeReferenced(const OTagGroup *node);

// Why the current node may not be deleted now; kAllowed when it may.
enum class NodeDeleteRule { kAllowed, kNoNode, kReferenced, kMonitoring, kPolling };
struct NodeDeleteInputs {
  const OTagGroup *node = nullptr;  // the current node
  bool monitorOn = false;
  bool pollingRunning = false;  // poll threads run (they can reach every device)
};
NodeDeleteRule NodeDeleteCheck(const NodeDeleteInputs &in);
// The inputs of the document now: its current node, its Monitor, and the polling counter.
NodeDeleteInputs NodeDeleteInputsOf(CDoc &doc);

// Status-bar texts of the current node: pane 1 "<name> has <n> Tags", pane 2 the scan time
// of the node's device. Without a node pane 1 is left as it is (nullopt) and pane 2 is empty;
// a node without a device above it (a plain top-level group) gives an empty pane 2.
struct NodeInfoTexts {
  std::optional<std::string> pane1;
  std::string pane2;
};
NodeInfoTexts NodeInfo(OTagGroup *node);

// The layout of the printed chart: rows of the tree, in its current expansion, cut into
// pages of lines. Heights are in the rows' own (screen) pixels.
struct PrintLayout {
  int rows = 0;          // visible rows printed
  int lineHeight = 1;    // one row
  int linesPerPage = 1;  // at least one, however small the page
  int pages = 1;         // at least one (an empty tree prints its header and footer)
};
// pageHeight is the printable height in row pixels; the page keeps eight lines for its
// margins, header and footer. lineHeight below 1 counts as 1.
PrintLayout ComputePrintLayout(int rows, int lineHeight, int pageHeight);
// The rows [first, first + count) that page p (1-based) prints.
struct PageSlice {
  int first = 0;
  int count = 0;
};
PageSlice SliceOfPage(const PrintLayout &layout, int page);
// "<title> Device Hierarchy Chart" and "Page p/P".
std::string PrintHeaderText(const std::string &title);
std::string PrintFooterText(int page, int pages);

}  // namespace ui
