// The device tree's rules (see ui/core/tree_rules.h).
#include "ui/core/tree_rules.h"

#include <algorithm>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/polling/polling.h"
#include "ui/core/tables.h"

namespace ui {

// Answers questions about the device tree without drawing anything: icons, deletion, status texts
// and print pages. The decisions work on plain inputs, and small adapters such as
// NodeDeleteInputsOf and the second NodeIcon fill those from the live document. For printing,
// ComputePrintLayout comes first and SliceOfPage then cuts its rows into pages.
int NodeIcon(const NodeIconInput &in) {
  if (in.isDevice) {
    if (in.deviceKind != DeviceKindIoModule) return kImageDevice;
    DWORD c = in.moduleCode;
    if (IsControllerCode(c)) return kImageController;
    if ((c >= 0x3000 && c <= 0x3FFF) || (c >= 0x6000 && c <= 0x6FFF)) return kImageDevice;
    return kImageSerialModule;
  }
  return in.topLevel ? kImageDevice : kImageGroup;
}

int NodeIcon(OTagGroup *node, const OTagGroup *root) {
  NodeIconInput in;
  in.topLevel = node->m_parent == root;
  if (auto *dev = dynamic_cast<ODevice *>(node)) {
    in.isDevice = true;
    in.deviceKind = dev->m_pParams->m_kind;
    // The code is read for I/O modules only, the one kind whose icon depends on it.
    if (in.deviceKind == DeviceKindIoModule) in.moduleCode = dev->GetModuleTypeCode();
  }
  return NodeIcon(in);
}

bool SubtreeReferenced(const OTagGroup *node) {
  // An explicit stack: a loaded tree may be as deep as the archive allows.
  std::vector<const OTagGroup *> stack{node};
  while (!stack.empty()) {
    const OTagGroup *g = stack.back();
    stack.pop_back();
    // One count above zero settles the answer, so the walk stops there; children are pushed only
    // after the node's own tags are checked.
    if (__atomic_load_n(&g->m_refCount, __ATOMIC_ACQUIRE) > 0) return true;
    for (const ORS485Tag *t : g->m_tags)
      if (__atomic_load_n(&t->m_refCount, __ATOMIC_ACQUIRE) > 0) return true;
    for (const OTagGroup *c : g->m_groups) stack.push_back(c);
  }
  return false;
}

NodeDeleteRule NodeDeleteCheck(const NodeDeleteInputs &in) {
  // The root has no parent, so it is refused like a missing node.
  if (!in.node || !in.node->m_parent) return NodeDeleteRule::kNoNode;
  // The order decides which reason is reported when several apply, and the two flags spare the
  // walk over the subtree.
  if (in.monitorOn) return NodeDeleteRule::kMonitoring;
  if (in.pollingRunning) return NodeDeleteRule::kPolling;
  if (SubtreeReferenced(in.node)) return NodeDeleteRule::kReferenced;
  return NodeDeleteRule::kAllowed;
}

NodeDeleteInputs NodeDeleteInputsOf(CDoc &doc) {
  NodeDeleteInputs in;
  in.node = doc.m_pSelection;
  in.monitorOn = doc.m_monitorOn.load() != 0;
  in.pollingRunning = __atomic_load_n(&g_scanRunCount, __ATOMIC_ACQUIRE) > 0;
  return in;
}

NodeInfoTexts NodeInfo(OTagGroup *node) {
  NodeInfoTexts t;
  if (!node) return t;
  t.pane1 = NodeTagCountText(node->m_name, int(node->m_tags.size()));
  if (ODevice *dev = node->GetDevice()) {
    // Relaxed order is enough for a single number that is only displayed.
    DWORD ms = __atomic_load_n(&dev->m_pParams->m_lastPassTime, __ATOMIC_RELAXED);
    t.pane2 = AverageScanTimeText(int(ms));
  }
  return t;
}

PrintLayout ComputePrintLayout(int rows, int lineHeight, int pageHeight) {
  PrintLayout l;
  l.rows = std::max(rows, 0);
  l.lineHeight = std::max(lineHeight, 1);
  // A height of 1000 with 16 pixel lines gives 62 - 8 = 54 rows a page.
  l.linesPerPage = std::max(pageHeight / l.lineHeight - 8, 1);
  // Rounds up without a remainder test: at 54 a page, 108 rows need 2 pages and 109 need 3.
  l.pages = l.rows == 0 ? 1 : (l.rows - 1) / l.linesPerPage + 1;
  return l;
}

PageSlice SliceOfPage(const PrintLayout &layout, int page) {
  PageSlice s;
  // A page out of range gives an empty slice.
  if (page < 1 || page > layout.pages) return s;
  s.first = (page - 1) * layout.linesPerPage;
  // The last page takes what is left: row 109 stands alone on page 3.
  s.count = std::clamp(layout.rows - s.first, 0, layout.linesPerPage);
  return s;
}

std::string PrintHeaderText(const std::string &title) { return title + " Device Hierarchy Chart"; }

std::string PrintFooterText(int page, int pages) {
  return "Page " + std::to_string(page) + "/" + std::to_string(pages);
}

}  // namespace ui
