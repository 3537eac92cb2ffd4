// The device tree view: icons, builds at any depth, hints, selection, the context menu's
// restore, the Delete rules, expand and shrink, status texts and printing.
#include <QClipboard>
#include <QMenu>
#include <QPrinter>
#include <QTest>
#include <thread>

#include "support/run_capture.h"
#include "support/test_env.h"
#include "tagdb/polling/polling.h"
#include "ui/core/ids.h"
#include "views_fixture.h"

namespace {

using namespace viewstest;
namespace ids = ui::ids;

// A view that records the hints it gets and the current node at that moment.
struct HintSpy : IDocView {
  CDoc *doc;
  std::vector<std::pair<int, OTagGroup *>> seen;
  // Joins the document on construction and leaves it on destruction, so a spy must end before its
  // document does. One made after SetUpViews joins after the two views.
  explicit HintSpy(CDoc *d) : doc(d) { doc->AddView(this); }
  ~HintSpy() override { doc->RemoveView(this); }
  void OnUpdate(CDoc *, int hint, OTagGroup *, ORS485Tag *) override {
    // The current node is read while the hint is being delivered, which lets a test see whether
    // the selection changed before or after it.
    seen.emplace_back(hint, doc->m_pSelection);
  }
};

using TreeViewTest = ViewsTest;

// The icon depends on more than the node's class. Of the I/O modules, name 5210 gives 20 and 5493
// gives 22, while 3493 gets the same 1 as a Modbus device. A group gets 1 directly under the root
// but 3 inside a device.
TEST_F(TreeViewTest, GivesEachNodeTheIconOfItsKind) {
  ODevice *ctl = AddDevice(&doc.m_root, "Ctl", DeviceKindIoModule, "5210");
  ODevice *k3 = AddDevice(&doc.m_root, "K3", DeviceKindIoModule, "3493");
  ODevice *m5 = AddDevice(&doc.m_root, "M5", DeviceKindIoModule, "5493");
  ODevice *mb = AddDevice(&doc.m_root, "Mb");
  OTagGroup *top = AddGroup(&doc.m_root, "Top");
  OTagGroup *inner = AddGroup(mb, "Inner");
  SetUpViews();
  EXPECT_EQ(tree->IconOf(ctl), 20);
  EXPECT_EQ(tree->IconOf(k3), 1);
  EXPECT_EQ(tree->IconOf(m5), 22);
  EXPECT_EQ(tree->IconOf(mb), 1);
  EXPECT_EQ(tree->IconOf(top), 1);
  EXPECT_EQ(tree->IconOf(inner), 3);
  // The selected form is another picture.
  QIcon icon = tree->ItemOf(ctl)->icon(0);
  EXPECT_NE(icon.pixmap(16, 15, QIcon::Normal).toImage(),
            icon.pixmap(16, 15, QIcon::Selected).toImage());
}

// Six nested levels show that the build does not stop at a fixed depth. Node and item must find
// each other in both directions, and m_hTreeItem must hold the same item that ItemOf returns.
TEST_F(TreeViewTest, BuildsEveryLevelAndKeepsTheHandlesOfDeepNodes) {
  OTagGroup *chain[6];
  chain[0] = AddDevice(&doc.m_root, "L1");
  for (int i = 1; i < 6; ++i) chain[i] = AddGroup(chain[i - 1], "L" + std::to_string(i + 1));
  SetUpViews();
  for (int i = 0; i < 6; ++i) {
    QTreeWidgetItem *item = tree->ItemOf(chain[i]);
    ASSERT_NE(item, nullptr) << "level " << i + 1;
    EXPECT_EQ(tree->NodeOf(item), chain[i]);
    EXPECT_EQ(chain[i]->m_hTreeItem, item);
    // The root has no item of its own, so a first-level item has a null parent.
    EXPECT_EQ(item->parent(), i == 0 ? nullptr : tree->ItemOf(chain[i - 1]));
  }
  // A rebuild, then a rename and an insert at the sixth level work on live items.
  doc.UpdateAllViews(kHintRebuild);
  // The rebuild may replace the items, so ItemOf is called again for each check and no earlier
  // item pointer is kept.
  chain[5]->m_name = "Renamed";
  doc.UpdateAllViews(kHintNodeRenamed, chain[5]);
  EXPECT_EQ(tree->ItemOf(chain[5])->text(0), "Renamed");
  OTagGroup *l7 = AddGroup(chain[5], "L7");
  doc.UpdateAllViews(kHintNodeAdded, l7);
  ASSERT_NE(tree->ItemOf(l7), nullptr);
  EXPECT_EQ(tree->ItemOf(l7)->parent(), tree->ItemOf(chain[5]));
  EXPECT_EQ(tree->currentItem(), tree->ItemOf(l7));
  EXPECT_EQ(doc.m_pSelection, l7);
}

TEST_F(TreeViewTest, AnAddedNodeGoesAfterItsPredecessorAndTheListShowsIt) {
  ODevice *a = AddDevice(&doc.m_root, "A");
  ODevice *c = AddDevice(&doc.m_root, "C");
  doc.m_pSelection = a;
  SetUpViews();
  HintSpy spy(&doc);
  // B between A and C, with a tag.
  auto *b = new ODevice;
  b->m_name = "B";
  b->m_parent = &doc.m_root;
  // Inserted by hand, since AddDevice appends at the end and would not test a place in the middle.
  doc.m_root.m_groups.insert(std::next(doc.m_root.m_groups.begin()), b);
  // The tag is added before the hint, because the list fills its rows while that hint is being
  // handled.
  AddTag(b, "T1");
  doc.UpdateAllViews(kHintNodeAdded, b);
  EXPECT_EQ(tree->indexOfTopLevelItem(tree->ItemOf(b)), 1);
  EXPECT_EQ(tree->indexOfTopLevelItem(tree->ItemOf(c)), 2);
  // The tree selected the new node and told the views before the added hint went on.
  ASSERT_EQ(spy.seen.size(), 2u);
  // Handling the added hint changes the selection, and that sends a tags-changed hint from inside
  // the first delivery. The spy therefore sees the inner hint first, with B already current, and
  // the added hint second.
  EXPECT_EQ(spy.seen[0], std::make_pair(int(kHintTagsChanged), static_cast<OTagGroup *>(b)));
  EXPECT_EQ(spy.seen[1].first, int(kHintNodeAdded));
  ASSERT_EQ(list->Model().rowCount(), 1);
  EXPECT_EQ(list->Model().TagAt(0)->m_name, "T1");
}

// Selection is driven from both sides: through the tree widget, as a user would, and through the
// context's selectNode. Either way the tree's current item and the list's rows end up on the same
// node.
TEST_F(TreeViewTest, SelectingANodeMakesItCurrentAndTellsTheViews) {
  ODevice *a = AddDevice(&doc.m_root, "A");
  ODevice *b = AddDevice(&doc.m_root, "B");
  AddTag(b, "X");
  AddTag(b, "Y");
  SetUpViews();
  HintSpy spy(&doc);
  tree->setCurrentItem(tree->ItemOf(b));
  EXPECT_EQ(doc.m_pSelection, b);
  // One change of item sends exactly one hint; a second would mean that the tree answered its own
  // notification.
  ASSERT_EQ(spy.seen.size(), 1u);
  EXPECT_EQ(spy.seen[0].first, int(kHintTagsChanged));
  EXPECT_EQ(list->Model().rowCount(), 2);
  ctx.selectNode(a);
  EXPECT_EQ(tree->currentItem(), tree->ItemOf(a));
  EXPECT_EQ(list->Model().rowCount(), 0);
  // The devices are still in the document at this point, so it is the hint that empties the tree.
  doc.UpdateAllViews(kHintCleared);
  EXPECT_EQ(tree->topLevelItemCount(), 0);
}

TEST_F(TreeViewTest, TheContextMenuActsOnTheClickedNodeAndRestoresTheHighlightedOne) {
  ODevice *a = AddDevice(&doc.m_root, "A");
  ODevice *b = AddDevice(&doc.m_root, "B");
  ODevice *c = AddDevice(&doc.m_root, "C");
  AddTag(a, "OnA");
  doc.m_pSelection = a;
  SetUpViews();
  ASSERT_EQ(tree->currentItem(), tree->ItemOf(a));
  OTagGroup *during = nullptr;
  // Builds a callback that plays the user: it notes which node is current while the menu is open,
  // then returns the first action whose text starts with the given text. If none matches it
  // returns null, which stands for a dismissed menu.
  auto choose = [&](const char *text) {
    return [&, text](QMenu &menu) -> QAction * {
      during = doc.m_pSelection;
      for (QAction *act : menu.actions())
        if (act->text().startsWith(text)) return act;
      return nullptr;
    };
  };
  // Dismissed: nothing runs and A is current again.
  tree->RunContextMenu(Center(b), choose("(none)"));
  EXPECT_EQ(during, b);
  EXPECT_EQ(doc.m_pSelection, a);
  // Delete from the menu deletes the clicked node, not the highlighted one.
  tree->RunContextMenu(Center(c), choose("&Delete"));
  EXPECT_EQ(during, c);
  ASSERT_EQ(doc.m_root.m_groups.size(), 2u);
  EXPECT_EQ(tree->ItemOf(c), nullptr);
  EXPECT_EQ(tree->currentItem(), tree->ItemOf(a));
  EXPECT_EQ(doc.m_pSelection, a);
  EXPECT_EQ(list->Model().rowCount(), 1);  // A's tag
  // No item under the point: no menu.
  during = nullptr;
  // Three pixels above the lower edge lies below the few rows. The callback would set "during", so
  // a null there shows that no menu was opened.
  tree->RunContextMenu(QPoint(5, tree->viewport()->height() - 3), choose("&Delete"));
  EXPECT_EQ(during, nullptr);
}

// Delete is tried by command state and by key, because the key reaches the view without asking for
// the state first. Every case undoes its change: the next one must fail for its own reason, and
// g_scanRunCount is a global that would stay raised for later tests.
TEST_F(TreeViewTest, DeleteIsRefusedForReferencesMonitoringAndPolling) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  // The chain is D, G1, G2, so the check on D has to search the whole subtree to find the
  // reference.
  OTagGroup *g = AddGroup(AddGroup(dev, "G1"), "G2");
  ORS485Tag *deep = AddTag(g, "T");
  doc.m_pSelection = dev;
  SetUpViews();
  tree->setFocus();
  struct Case {
    const char *what;
    std::function<void()> on, off;
  } cases[] = {
      {"a referenced tag three levels down", [&] { deep->m_refCount = 1; },
       [&] { deep->m_refCount = 0; }},
      {"a referenced group", [&] { g->m_refCount = 1; }, [&] { g->m_refCount = 0; }},
      {"the Monitor", [&] { doc.m_monitorOn = 1; }, [&] { doc.m_monitorOn = 0; }},
      {"polling", [&] { InterlockedIncrement(&g_scanRunCount); },
       [&] { InterlockedDecrement(&g_scanRunCount); }},
  };
  for (const Case &c : cases) {
    c.on();
    EXPECT_FALSE(router->QueryState(ids::kEditDelete).enabled) << c.what;
    QTest::keyClick(tree, Qt::Key_Delete);
    EXPECT_EQ(doc.m_root.m_groups.size(), 1u) << c.what;
    c.off();
  }
  // With every obstacle lifted the same key works, so the refusals above were not caused by a key
  // that never arrived.
  EXPECT_TRUE(router->QueryState(ids::kEditDelete).enabled);
  QTest::keyClick(tree, Qt::Key_Delete);
  EXPECT_TRUE(doc.m_root.m_groups.empty());
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  EXPECT_FALSE(router->QueryState(ids::kEditDelete).enabled);  // no current node
}

// The view handles Properties itself once a hook is set; before that the router passes the command
// on to docTarget. The document's count stays at 1 after the second double click, so the two never
// both run.
TEST_F(TreeViewTest, DoubleClickRunsPropertiesOfTheHookOrOfTheNextTarget) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  doc.m_pSelection = dev;
  SetUpViews();
  const QPoint at = Center(dev);
  // Without a hook the view leaves the command to the document's target.
  std::vector<OTagGroup *> byDocument, byHook;
  docTarget.OnCommand(ids::kEditProperties, [&] { byDocument.push_back(doc.m_pSelection); });
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(byDocument, std::vector<OTagGroup *>{dev});
  tree->SetPropertiesAction([&](OTagGroup *n) { byHook.push_back(n); });
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(byHook, std::vector<OTagGroup *>{dev});
  EXPECT_EQ(byDocument.size(), 1u);
  ctx.selectNode(nullptr);
  // The document's handler is still registered, yet the command is disabled without a current
  // node.
  EXPECT_FALSE(router->QueryState(ids::kEditProperties).enabled);
}

// The tree holds A, A1, A2, A3, B and B1. Expanding all shows 6 rows and shrinking leaves A and B.
// Reopening A then shows A, A1, A2, A3 and B, which is 5, because A1 and A2 stayed open underneath
// while B is still closed.
TEST_F(TreeViewTest, ExpandAllOpensEverythingAndShrinkAllClosesTheTopLevel) {
  ODevice *a = AddDevice(&doc.m_root, "A");
  OTagGroup *a1 = AddGroup(a, "A1");
  AddGroup(AddGroup(a1, "A2"), "A3");
  AddGroup(AddDevice(&doc.m_root, "B"), "B1");
  SetUpViews();
  EXPECT_EQ(tree->VisibleItems().size(), 2u);
  ASSERT_TRUE(router->Invoke(ids::kEditExpandAll));
  EXPECT_EQ(tree->VisibleItems().size(), 6u);
  ASSERT_TRUE(router->Invoke(ids::kEditShrinkAll));
  EXPECT_EQ(tree->VisibleItems().size(), 2u);
  EXPECT_TRUE(tree->ItemOf(a1)->isExpanded());  // deeper items keep their state
  tree->ItemOf(a)->setExpanded(true);
  EXPECT_EQ(tree->VisibleItems().size(), 5u);
}

TEST_F(TreeViewTest, WritesTheStatusTextsOfTheCurrentNode) {
  ODevice *dev = AddDevice(&doc.m_root, "PLC1");
  dev->m_pParams->m_lastPassTime = 42;
  AddTag(dev, "A");
  AddTag(dev, "B");
  OTagGroup *loose = AddGroup(&doc.m_root, "Loose");
  SetUpViews();
  std::optional<QString> pane1;
  QString pane2 = "unset";
  // Setting the sink calls it at once. An empty optional for the first pane means leave its text
  // alone, while the second pane is written on every call; "unset" makes that first write visible.
  tree->SetStatusSink([&](const std::optional<QString> &p1, const QString &p2) {
    if (p1) pane1 = *p1;
    pane2 = p2;
  });
  EXPECT_FALSE(pane1.has_value());
  EXPECT_EQ(pane2, "");
  ctx.selectNode(dev);
  EXPECT_EQ(pane1, "PLC1 has 2 Tags");
  EXPECT_EQ(pane2, "Avg Scan Time: 42 ms");
  ctx.selectNode(loose);
  EXPECT_EQ(pane1, "Loose has 0 Tags");
  // A group outside any device has no scan time, so the text of the device shown before must be
  // cleared.
  EXPECT_EQ(pane2, "");
}

// Returns -1 when the tool's output has no page count. The 6 skips the label "Pages:", and atoi
// skips the blanks after it.
int PdfPages(const std::string &path) {
  std::string info = testenv::RunCapture({"/usr/bin/pdfinfo", path});
  size_t p = info.find("Pages:");
  return p == std::string::npos ? -1 : std::atoi(info.c_str() + p + 6);
}

// Gives the text of a single page: first and last page are the same number, and the final "-"
// sends the text to standard output.
std::string PdfText(const std::string &path, int page) {
  std::string n = std::to_string(page);
  return testenv::RunCapture({"/usr/bin/pdftotext", "-layout", "-f", n, "-l", n, path, "-"});
}

TEST_F(TreeViewTest, PrintsTheVisibleRowsOnCountedPagesWithHeaderAndFooter) {
  for (int d = 0; d < 10; ++d) {
    ODevice *dev = AddDevice(&doc.m_root, "Dev" + std::to_string(d));
    for (int g = 0; g < 9; ++g) AddGroup(dev, "Grp" + std::to_string(d) + "_" + std::to_string(g));
  }
  // Adds a row that must print, "Shut", and one that must not, "Hidden", whose parent is closed
  // again below. That makes 10 devices, 90 groups and "Shut": 101 rows.
  OTagGroup *hidden = AddGroup(AddGroup(doc.m_root.m_groups.front(), "Shut"), "Hidden");
  SetUpViews();
  tree->ExpandAll();
  tree->ItemOf(hidden->m_parent)->setExpanded(false);
  const size_t rows = tree->VisibleItems().size();
  ASSERT_EQ(rows, 101u);
  QApplication::clipboard()->setText("before printing");

  testenv::TempDir dir;
  const std::string pdf = dir.file("chart.pdf");
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(QString::fromStdString(pdf));
  // The small paper makes 101 rows run over several pages, so the page numbers and the last page
  // can be checked.
  printer.setPageSize(QPageSize(QPageSize::A5));
  ui::PrintLayout layout = tree->PrintTo(printer);
  EXPECT_EQ(layout.rows, 101);
  ASSERT_GE(layout.pages, 2);
  // The page count the layout promised must be the one in the file, since it is also printed in
  // "Page 1/n".
  EXPECT_EQ(PdfPages(pdf), layout.pages);
  const std::string first = PdfText(pdf, 1), last = PdfText(pdf, layout.pages);
  EXPECT_NE(first.find("QUOVIN_VTA DA Server (Ver 1.16) Device Hierarchy Chart"),
            std::string::npos);
  EXPECT_NE(first.find("Page 1/" + std::to_string(layout.pages)), std::string::npos);
  EXPECT_NE(first.find("Dev0"), std::string::npos);
  EXPECT_NE(last.find("Page " + std::to_string(layout.pages) + "/" + std::to_string(layout.pages)),
            std::string::npos);
  EXPECT_NE(last.find("Grp9_8"), std::string::npos);  // the last row
  EXPECT_EQ(first.find("Hidden"), std::string::npos);
  EXPECT_EQ(QApplication::clipboard()->text(), "before printing");

  // A page too small for the bands still prints, one row per page.
  const std::string tiny = dir.file("tiny.pdf");
  printer.setOutputFileName(QString::fromStdString(tiny));
  printer.setPageSize(QPageSize(QSizeF(100, 12), QPageSize::Millimeter));
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  // Leaves the 10 top-level rows. At one line per page that is 10 pages; a line count of 0 on such
  // low paper would never get through the rows.
  tree->ShrinkAll();
  layout = tree->PrintTo(printer);
  EXPECT_EQ(layout.linesPerPage, 1);
  EXPECT_EQ(layout.pages, 10);
  EXPECT_EQ(PdfPages(tiny), 10);
}

}  // namespace
