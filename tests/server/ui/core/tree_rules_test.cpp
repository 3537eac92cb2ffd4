// The device tree's icons, delete rule, status texts and print pages.
#include "ui/core/tree_rules.h"

#include <gtest/gtest.h>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/polling/polling.h"

namespace {

using ui::NodeIconInput;

// Links the node both ways by hand: m_parent lets a rule climb towards the root, the entry in
// m_groups lets one descend. Nodes keep the order in which they are added.
ODevice *AddDevice(OTagGroup *parent, const char *name, DeviceKind kind, const char *module = "") {
  auto *d = new ODevice;
  d->m_name = name;
  d->m_pParams->m_kind = kind;
  d->m_pParams->m_moduleName = module;
  d->m_parent = parent;
  parent->m_groups.push_back(d);
  return d;
}

// The parent may be a device as well as a group, since an ODevice is passed here as an OTagGroup.
OTagGroup *AddGroup(OTagGroup *parent, const char *name) {
  auto *g = new OTagGroup;
  g->m_name = name;
  g->m_parent = parent;
  parent->m_groups.push_back(g);
  return g;
}

// Unlike the nodes above, the tag goes in through the group's own AddTagSorted instead of a plain
// push_back.
ORS485Tag *AddTag(OTagGroup *g, const char *name) {
  auto *t = new ORS485Tag;
  t->m_name = name;
  g->AddTagSorted(t);
  return t;
}

TEST(NodeIconTest, FollowsTheTableOfKindsAndModuleCodes) {
  struct Case {
    // In order: device or group, the device kind, the module code, and whether the node hangs
    // directly below the root.
    NodeIconInput in;
    int icon;
  } cases[] = {
      {{true, DeviceKindIoModule, 0x5210, true}, 20},  // a 52xx controller
      {{true, DeviceKindIoModule, 0x52FF, true}, 20},
      {{true, DeviceKindIoModule, 0x5501, true}, 20},  // a 55xx controller
      {{true, DeviceKindIoModule, 0x5444, true}, 20},
      {{true, DeviceKindIoModule, 0x51E2, true}, 20},  // (code AND 0xFF0FF) = 0x50E2
      {{true, DeviceKindIoModule, 0x5AE5, true}, 20},
      {{true, DeviceKindIoModule, 0x3493, true}, 1},   // 3K family
      {{true, DeviceKindIoModule, 0x6017, true}, 1},   // RF-6K family
      {{true, DeviceKindIoModule, 0x5493, true}, 22},  // another serial module
      {{true, DeviceKindIoModule, 0x4050, true}, 22},
      {{true, DeviceKindModbus, 0x5210, true}, 1},  // the code counts only for kind 1
      {{true, DeviceKindFieldbus, 0, false}, 1},
      {{true, DeviceKindRemoteStation, 0, true}, 1},
      {{false, 6, 0, true}, 1},   // a group at the top level
      {{false, 6, 0, false}, 3},  // a group below it
  };
  // std::hex stays in force for the rest of the message, so a failing row prints its kind in hex
  // too.
  for (const Case &c : cases)
    EXPECT_EQ(ui::NodeIcon(c.in), c.icon) << std::hex << c.in.moduleCode << " kind "
                                          << c.in.deviceKind << " device " << c.in.isDevice;
}

// Here the inputs come from real nodes: the module name "5210" must give the same icon as code
// 0x5210 in the table, and the root is passed so that a node directly below it can be told from a
// deeper one.
TEST(NodeIconTest, ReadsTheNodesOfATree) {
  OTagGroup root;
  ODevice *ctl = AddDevice(&root, "Ctl", DeviceKindIoModule, "5210");
  ODevice *mb = AddDevice(&root, "Mb", DeviceKindModbus);
  OTagGroup *top = AddGroup(&root, "Loose");
  // One group sits below a device and one below another group; both get icon 3, so the kind of the
  // parent does not matter, only the depth.
  OTagGroup *inner = AddGroup(mb, "Inner");
  OTagGroup *deeper = AddGroup(top, "Deeper");
  EXPECT_EQ(ui::NodeIcon(ctl, &root), 20);
  EXPECT_EQ(ui::NodeIcon(mb, &root), 1);
  EXPECT_EQ(ui::NodeIcon(top, &root), 1);
  EXPECT_EQ(ui::NodeIcon(inner, &root), 3);
  EXPECT_EQ(ui::NodeIcon(deeper, &root), 3);
}

TEST(NodeDeleteTest, RefusesAReferenceAnywhereBelowTheMonitorAndPolling) {
  OTagGroup root;
  ODevice *dev = AddDevice(&root, "D", DeviceKindModbus);
  OTagGroup *g1 = AddGroup(dev, "G1");
  OTagGroup *g2 = AddGroup(g1, "G2");
  OTagGroup *g3 = AddGroup(g2, "G3");
  ORS485Tag *deep = AddTag(g3, "T");
  using R = ui::NodeDeleteRule;
  // The inputs are the node, whether the Monitor is on and whether polling runs; the cases below
  // change one of them at a time.
  EXPECT_EQ(ui::NodeDeleteCheck({nullptr, false, false}), R::kNoNode);
  EXPECT_EQ(ui::NodeDeleteCheck({&root, false, false}), R::kNoNode);  // the root stays
  EXPECT_EQ(ui::NodeDeleteCheck({dev, false, false}), R::kAllowed);
  EXPECT_EQ(ui::NodeDeleteCheck({dev, true, false}), R::kMonitoring);
  EXPECT_EQ(ui::NodeDeleteCheck({dev, false, true}), R::kPolling);
  deep->m_refCount = 1;  // an OPC item on a tag four levels down
  EXPECT_EQ(ui::NodeDeleteCheck({dev, false, false}), R::kReferenced);
  EXPECT_EQ(ui::NodeDeleteCheck({g1, false, false}), R::kReferenced);
  // Cleared first, so that the next refusal can only come from the count on G2 itself: a
  // referenced group blocks the delete just as a referenced tag does.
  deep->m_refCount = 0;
  g2->m_refCount = 1;
  EXPECT_EQ(ui::NodeDeleteCheck({g1, false, false}), R::kReferenced);
  // The search goes downwards only. G2 is still referenced, but it lies above G3 and so does not
  // keep G3 from being deleted.
  EXPECT_EQ(ui::NodeDeleteCheck({g3, false, false}), R::kAllowed);
  g2->m_refCount = 0;
}

TEST(NodeDeleteTest, TheDocumentsInputsIncludeThePollingCounter) {
  CDoc doc;
  doc.OnNewDocument();
  ODevice *dev = AddDevice(&doc.m_root, "D", DeviceKindModbus);
  // NodeDeleteInputsOf takes the node to check from the document's selection.
  doc.m_pSelection = dev;
  EXPECT_EQ(ui::NodeDeleteCheck(ui::NodeDeleteInputsOf(doc)), ui::NodeDeleteRule::kAllowed);
  // The counter is a global shared by the whole test process, so the increment must be paired with
  // the decrement below or later tests would see polling as running. With it back down,
  // kMonitoring can only come from m_monitorOn.
  InterlockedIncrement(&g_scanRunCount);
  EXPECT_EQ(ui::NodeDeleteCheck(ui::NodeDeleteInputsOf(doc)), ui::NodeDeleteRule::kPolling);
  InterlockedDecrement(&g_scanRunCount);
  doc.m_monitorOn = 1;
  EXPECT_EQ(ui::NodeDeleteCheck(ui::NodeDeleteInputsOf(doc)), ui::NodeDeleteRule::kMonitoring);
  doc.m_monitorOn = 0;
}

TEST(NodeInfoTest, CountsOwnTagsAndTakesTheScanTimeOfTheDevice) {
  OTagGroup root;
  ODevice *dev = AddDevice(&root, "PLC1", DeviceKindModbus);
  // The time is stored on the device alone; the group Inputs has to find it by climbing to the
  // device above it.
  dev->m_pParams->m_lastPassTime = 250;
  OTagGroup *inputs = AddGroup(dev, "Inputs");
  AddTag(dev, "A");
  AddTag(inputs, "B");
  AddTag(inputs, "C");
  OTagGroup *loose = AddGroup(&root, "Loose");
  AddTag(loose, "X");

  ui::NodeInfoTexts t = ui::NodeInfo(inputs);
  EXPECT_EQ(t.pane1, "Inputs has 2 Tags");
  EXPECT_EQ(t.pane2, "Avg Scan Time: 250 ms");
  EXPECT_EQ(ui::NodeInfo(dev).pane1, "PLC1 has 1 Tags");  // sub-groups not counted
  t = ui::NodeInfo(loose);                                // no device above it
  EXPECT_EQ(t.pane1, "Loose has 1 Tags");
  EXPECT_EQ(t.pane2, "");
  // Without a node pane1 holds no value at all, which a caller can tell from an empty text, while
  // pane2 is simply empty.
  t = ui::NodeInfo(nullptr);
  EXPECT_FALSE(t.pane1.has_value());
  EXPECT_EQ(t.pane2, "");
}

TEST(PrintLayoutTest, CutsRowsIntoPagesOfAtLeastOneLine) {
  struct Case {
    // The expected figures follow max(1, pageHeight / lineHeight - 8) lines in whole numbers: 1000
    // / 16 gives 62, less 8 is 54. Pages are the rows divided by that, rounded up, and at least
    // one: 41 rows at 40 lines need 2 pages, the last with 1 row.
    int rows, lineHeight, pageHeight;
    int linesPerPage, pages, lastCount;
  } cases[] = {
      {100, 10, 480, 40, 3, 20},  // 48 lines, 8 for margins and bands
      {40, 10, 480, 40, 1, 40},  {41, 10, 480, 40, 2, 1}, {1, 16, 1000, 54, 1, 1},
      {0, 10, 480, 40, 1, 0},  // an empty tree: one page with header and footer
      {5, 10, 30, 1, 5, 1},    // a page too small for the bands: one line each
      {5, 10, 0, 1, 5, 1},       {3, 0, 480, 472, 1, 3},  // a zero line height counts as one pixel
  };
  for (const Case &c : cases) {
    ui::PrintLayout l = ui::ComputePrintLayout(c.rows, c.lineHeight, c.pageHeight);
    SCOPED_TRACE(testing::Message()
                 << c.rows << " rows, " << c.lineHeight << " px, page " << c.pageHeight);
    EXPECT_EQ(l.linesPerPage, c.linesPerPage);
    EXPECT_EQ(l.pages, c.pages);
    EXPECT_EQ(ui::SliceOfPage(l, l.pages).count, c.lastCount);
    // Every row on exactly one page, in order.
    int next = 0;
    // Pages count from 1 but rows from 0. For 100 rows at 40 lines the slices start at 0, 40 and
    // 80 and hold 40, 40 and 20, so next ends at 100.
    for (int p = 1; p <= l.pages; ++p) {
      ui::PageSlice s = ui::SliceOfPage(l, p);
      EXPECT_EQ(s.first, next);
      next += s.count;
    }
    EXPECT_EQ(next, c.rows);
    // A page number outside 1 to pages gives an empty slice; it is not moved to the nearest page.
    EXPECT_EQ(ui::SliceOfPage(l, 0).count, 0);
    EXPECT_EQ(ui::SliceOfPage(l, l.pages + 1).count, 0);
  }
}

TEST(PrintLayoutTest, HeaderAndFooterTexts) {
  EXPECT_EQ(ui::PrintHeaderText("QUOVIN_VTA DA Server (Ver 1.16)"),
            "QUOVIN_VTA DA Server (Ver 1.16) Device Hierarchy Chart");
  // The current page comes first, then the total.
  EXPECT_EQ(ui::PrintFooterText(2, 3), "Page 2/3");
}

}  // namespace
