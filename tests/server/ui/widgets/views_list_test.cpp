// The tag list view: rows, values of the visible rows, column sorts, the published selection,
// the remove rules, Copy, and hints from a worker thread that holds both tree locks.
#include <QClipboard>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>
#include <atomic>
#include <thread>

#include "mfcqt/dispatch.h"
#include "tagdb/polling/polling.h"
#include "ui/core/ids.h"
#include "ui/widgets/tag_clipboard.h"
#include "views_fixture.h"

namespace {

using namespace viewstest;
namespace ids = ui::ids;

class TagListTest : public ViewsTest {
 protected:
  QString Cell(int row, int column) {
    return list->Model().data(list->Model().index(row, column), Qt::DisplayRole).toString();
  }
  // Selects whole rows and then makes the first listed row the current one. NoUpdate keeps that
  // last step from changing the selection, so {2, 0} selects both rows with the focus on row 2.
  // The list must not be empty, since its first element is read.
  void SelectRows(std::initializer_list<int> rows) {
    list->selectionModel()->clear();
    for (int r : rows)
      list->selectionModel()->select(list->Model().index(r, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->selectionModel()->setCurrentIndex(list->Model().index(*rows.begin(), 0),
                                            QItemSelectionModel::NoUpdate);
  }
  // Reads the model's own row order, which a column sort changes while the device's tag order
  // stays as it was.
  std::vector<std::string> RowNames() {
    std::vector<std::string> n;
    for (auto *t : list->Model().Rows()) n.push_back(t->m_name);
    return n;
  }
};

using V = std::vector<std::string>;

// Three tags give two rows, because the kind of "Odd" has none. The value cells start empty even
// though the tags already hold values; the values-changed hint is what fills them.
TEST_F(TagListTest, ShowsTheCurrentNodesTagsWithValuesOnlyAfterARefresh) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  ORS485Tag *ai = AddTag(dev, "AI0", kCmdAnalogInput, 2);
  ai->m_scaling = 1;
  ai->m_pAnalog->m_units = "mA";
  ai->m_value.vt = VT_R8;
  ai->m_value.dblVal = 4.5;
  ai->m_quality = kTagQualityGood;
  ai->m_description = "inlet";
  ORS485Tag *di = AddTag(dev, "DI0", kCmdDigitalInput);
  // A true VT_BOOL is -1, not 1. It shows as ON, and the quality kTagQualityNew adds the
  // "(uncertain)" suffix that the good analog value does not get.
  di->m_value.vt = VT_BOOL;
  di->m_value.boolVal = -1;
  di->m_quality = kTagQualityNew;
  ORS485Tag *odd = AddTag(dev, "Odd");
  odd->m_kind = TagKind(3);  // no row for this kind
  doc.m_pSelection = dev;
  SetUpViews();
  ASSERT_EQ(list->Model().columnCount(), 6);
  const char *titles[] = {"Name", "Type", "Channel/Location", "Value", "Scaling", "Description"};
  for (int c = 0; c < 6; ++c)
    EXPECT_EQ(list->Model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), titles[c]);
  ASSERT_EQ(list->Model().rowCount(), 2);
  EXPECT_EQ(Cell(0, 0), "AI0");
  EXPECT_EQ(Cell(0, 1), "Analog Input");
  EXPECT_EQ(Cell(0, 2), "2");
  EXPECT_EQ(Cell(0, 3), "");
  EXPECT_EQ(Cell(0, 4), "Custom");
  EXPECT_EQ(Cell(0, 5), "inlet");
  doc.UpdateAllViews(kHintTagValuesChanged);
  EXPECT_EQ(Cell(0, 3), "4.5 mA");
  EXPECT_EQ(Cell(1, 3), "ON (uncertain)");
  // A tag given with the hint rewrites its row in place.
  ai->m_description = "outlet";
  // The third argument names the one tag to rewrite; without it the same hint rebuilds the rows,
  // as the sort test relies on.
  doc.UpdateAllViews(kHintTagsChanged, nullptr, ai);
  EXPECT_EQ(Cell(0, 5), "outlet");
}

TEST_F(TagListTest, ARefreshCopiesAndFormatsOnlyTheVisibleRows) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    // Four padded digits make name order equal number order, so row 7 holds T0007 with value 7 and
    // a cell can be checked against its row number.
    std::snprintf(name, sizeof name, "T%04d", i);
    ORS485Tag *t = AddTag(dev, name);
    t->m_value.vt = VT_I4;
    t->m_value.lVal = i;
    t->m_quality = kTagQualityGood;
  }
  doc.m_pSelection = dev;
  SetUpViews();
  // The range includes its last row: after the refresh the cell at last is filled and the one at
  // last + 1 is still empty. The bound of 100 shows that the range follows the window and not the
  // 1000 tags.
  auto [first, last] = list->VisibleRows();
  ASSERT_EQ(first, 0);
  ASSERT_GT(last, 3);
  ASSERT_LT(last, 100);
  ASSERT_TRUE(list->RefreshValues());
  EXPECT_EQ(Cell(last, 3), QString::number(last));
  EXPECT_EQ(Cell(last + 1, 3), "");
  EXPECT_EQ(Cell(999, 3), "");
  // Scrolling shows values for the rows that come into view.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  EXPECT_EQ(Cell(999, 3), "999");
}

// The rows are compared after each click, since every sort starts from the order the one before it
// left.
TEST_F(TagListTest, HeaderClicksSortStablyAndARebuildForgetsTheColumn) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  AddTag(dev, "b", kCmdCounter);
  AddTag(dev, "a", kCmdAnalogInput);
  AddTag(dev, "c", kCmdAnalogInput);
  doc.m_pSelection = dev;
  SetUpViews();
  QHeaderView *h = list->header();
  auto click = [&](int c) {
    // The point lies 5 pixels inside the section, in viewport coordinates, so the click lands on
    // that column even if the header has scrolled.
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                      QPoint(h->sectionViewportPosition(c) + 5, 5));
  };
  EXPECT_EQ(RowNames(), (V{"a", "b", "c"}));
  click(0);
  EXPECT_EQ(RowNames(), (V{"a", "b", "c"}));
  click(0);
  EXPECT_EQ(RowNames(), (V{"c", "b", "a"}));
  // From c, b, a the descending type order puts the Counter b ahead of the two Analog Inputs. A
  // stable sort leaves c before a; an unstable one could swap them.
  click(1);  // Z to A; the equal Analog Inputs keep the order they had
  EXPECT_EQ(RowNames(), (V{"b", "c", "a"}));
  click(3);  // Value: unchanged
  EXPECT_EQ(RowNames(), (V{"b", "c", "a"}));
  EXPECT_EQ(list->Model().LastSortColumn(), 3);
  doc.UpdateAllViews(kHintTagsChanged);
  // After a rebuild the model reports 555, which is outside columns 0 to 5, so no column counts as
  // the last one sorted.
  EXPECT_EQ(list->Model().LastSortColumn(), 555);
  EXPECT_EQ(RowNames(), (V{"a", "b", "c"}));
}

// Rows vanish in three ways here: by Delete, by a change of node and by the cleared hint. After
// each, the context must hand out no pointer to a tag that has left the list, because other code
// would go on using it.
TEST_F(TagListTest, TheFocusedAndSelectedTagsNeverOutliveTheirRows) {
  ODevice *a = AddDevice(&doc.m_root, "A");
  ODevice *b = AddDevice(&doc.m_root, "B");
  ORS485Tag *t0 = AddTag(a, "t0");
  AddTag(a, "t1");
  ORS485Tag *t2 = AddTag(a, "t2");
  AddTag(b, "other");
  doc.m_pSelection = a;
  SetUpViews();
  // Row 2 is listed first and so has the focus, yet the selected tags come back as t0, t2.
  SelectRows({2, 0});
  EXPECT_EQ(ctx.focusedTag(), t2);
  EXPECT_EQ(ctx.selectedTags(), (std::vector<ORS485Tag *>{t0, t2}));  // row order
  focusList = true;
  ASSERT_TRUE(router->Invoke(ids::kEditDelete));
  EXPECT_EQ(TagNames(a), (V{"t1"}));
  EXPECT_EQ(ctx.focusedTag(), nullptr);
  EXPECT_TRUE(ctx.selectedTags().empty());
  SelectRows({0});
  EXPECT_NE(ctx.focusedTag(), nullptr);
  ctx.selectNode(b);  // another node: the old rows and their focus are gone
  EXPECT_EQ(ctx.focusedTag(), nullptr);
  SelectRows({0});
  doc.UpdateAllViews(kHintCleared);
  EXPECT_EQ(list->Model().rowCount(), 0);
  EXPECT_EQ(ctx.focusedTag(), nullptr);
}

// Each case switches one obstacle on, checks Delete and Cut, and switches it off again. The state
// query and the command itself are both tested, because Invoke must refuse even when nobody asked
// for the state first. Copy stays enabled, as it removes nothing.
TEST_F(TagListTest, DeleteAndCutAreRefusedForReferencedOrMirroredTagsAndWhileBusy) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  ORS485Tag *a = AddTag(dev, "a");
  ORS485Tag *b = AddTag(dev, "b");
  ORS485Tag *m = AddTag(dev, "m");
  m->m_kind = TagKindMirrored2;
  doc.m_pSelection = dev;
  SetUpViews();
  focusList = true;
  struct Case {
    const char *what;
    std::initializer_list<int> rows;
    std::function<void()> on, off;
  } cases[] = {
      {"a referenced tag that is not the focused one",
       {0, 1},
       [&] { b->m_refCount = 1; },
       [&] { b->m_refCount = 0; }},
      {"a mirrored tag", {0, 2}, [] {}, [] {}},
      {"the Monitor", {0}, [&] { doc.m_monitorOn = 1; }, [&] { doc.m_monitorOn = 0; }},
      {"polling",
       {0},
       [&] { InterlockedIncrement(&g_scanRunCount); },
       [&] { InterlockedDecrement(&g_scanRunCount); }},
  };
  for (const Case &c : cases) {
    SelectRows(c.rows);
    c.on();
    EXPECT_FALSE(router->QueryState(ids::kEditDelete).enabled) << c.what;
    EXPECT_FALSE(router->QueryState(ids::kEditCut).enabled) << c.what;
    EXPECT_FALSE(router->Invoke(ids::kEditDelete)) << c.what;
    EXPECT_TRUE(router->QueryState(ids::kEditCopy).enabled) << c.what;
    c.off();
  }
  // No refused case may have removed part of its selection.
  EXPECT_EQ(TagNames(dev), (V{"a", "b", "m"}));
  SelectRows({0, 1});
  EXPECT_TRUE(router->Invoke(ids::kEditCut));
  EXPECT_EQ(TagNames(dev), (V{"m"}));
  // The clipboard is read after the tags have left the device, so Cut has to write them out before
  // it removes them.
  ui::TagList cut = ui::ReadTagList(QApplication::clipboard()->mimeData(), nullptr);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0]->m_name, "a");
  EXPECT_EQ(cut[1]->m_name, "b");
  EXPECT_TRUE(doc.IsModified());
  (void)a;
}

TEST_F(TagListTest, CopyPutsTheSelectedTagsOnTheClipboardInRowOrder) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  for (const char *n : {"x", "y", "z"}) AddTag(dev, n);
  doc.m_pSelection = dev;
  SetUpViews();
  focusList = true;
  EXPECT_FALSE(router->QueryState(ids::kEditCopy).enabled);  // nothing focused
  list->header()->setSortIndicatorShown(false);
  // Two sorts on the same column turn x, y, z into z, y, x. Rows 2 and 0 are then x and z, and the
  // copy must list z first: it follows the rows, not the order of selection or the device's own
  // order.
  list->Model().Sort(0);
  list->Model().Sort(0);  // z, y, x
  SelectRows({2, 0});
  ASSERT_TRUE(router->Invoke(ids::kEditCopy));
  ui::TagList got = ui::ReadTagList(QApplication::clipboard()->mimeData(), nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->m_name, "z");
  EXPECT_EQ(got[1]->m_name, "x");
  EXPECT_EQ(TagNames(dev), (V{"x", "y", "z"}));
}

TEST_F(TagListTest, PrintShowsTheRefusalAndPropertiesRunTheHook) {
  ODevice *dev = AddDevice(&doc.m_root, "D");
  ORS485Tag *t = AddTag(dev, "t");
  doc.m_pSelection = dev;
  SetUpViews();
  focusList = true;
  // Print counts as handled although it prints nothing: Invoke returns true and the refusal
  // reaches the prompt service.
  ASSERT_TRUE(router->Invoke(ids::kFilePrint));
  ASSERT_EQ(prompts.asked.size(), 1u);
  EXPECT_EQ(prompts.asked[0].text, ui::kListPrintRefusal);
  std::vector<ORS485Tag *> shown;
  list->SetPropertiesAction([&](ORS485Tag *x) { shown.push_back(x); });
  QRect r = list->visualRect(list->Model().index(0, 0));
  // The single click comes first and must not run the hook; the tag is expected exactly once, from
  // the double click.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, r.center());
  EXPECT_EQ(shown, std::vector<ORS485Tag *>{t});
}

// The module search's worker holds both locks for its run and sends hints from its thread:
// the views carry them out on the window thread while it waits, and the window thread's own
// value refresh, which meets the held lock, does not wait for it.
TEST_F(TagListTest, AWorkerHoldingBothLocksSendsHintsThatTheWindowThreadCarriesOut) {
  ODevice *first = AddDevice(&doc.m_root, "First");
  ORS485Tag *v = AddTag(first, "V");
  v->m_value.vt = VT_I4;
  v->m_value.lVal = 7;
  v->m_quality = kTagQualityGood;
  doc.m_pSelection = first;
  mfcqt::GuiDispatcher gui;
  SetUpViews(&gui);
  list->SetMonitorTimer(true);

  // Steps the two threads through the test: at 1 the worker holds both locks, at 2 the window
  // thread has met the held lock, at 3 the worker's hints have been carried out. Without the wait
  // for 2 the worker could finish before the refresh is tried.
  std::atomic<int> stage{0};
  ODevice *found = nullptr;
  std::thread worker([&] {
    CLockGuard tree(g_configTreeLock);
    CLockGuard values(g_tagValueLock);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();  // the window thread met the lock
    found = new ODevice;
    // The node is linked by hand under the locks this thread already holds; AddDevice and AddTag
    // would take g_configTreeLock again.
    found->m_name = "Found";
    found->m_parent = &doc.m_root;
    doc.m_root.m_groups.push_back(found);
    auto *t = new ORS485Tag;
    t->m_name = "DI";
    found->AddTagSorted(t);
    doc.UpdateAllViews(kHintNodeAdded, found);
    doc.UpdateAllViews(kHintRebuild);
    stage = 3;
  });
  ASSERT_TRUE(testqt::ProcessUntil([&] { return stage.load() == 1; }));
  EXPECT_FALSE(list->RefreshValues());  // the lock is held: no wait, a retry later
  stage = 2;
  // The window thread has to keep handling events here, because the worker's UpdateAllViews calls
  // wait for it. The result is kept and checked after the join: a failed ASSERT returns at once,
  // and destroying a thread that was not joined ends the program.
  bool done = testqt::ProcessUntil([&] { return stage.load() == 3; });
  worker.join();
  ASSERT_TRUE(done);
  // The added hint made the new node current, and the rebuild hint after it kept that choice.
  EXPECT_EQ(doc.m_pSelection, found);
  ASSERT_NE(tree->ItemOf(found), nullptr);
  EXPECT_EQ(tree->currentItem(), tree->ItemOf(found));
  ASSERT_EQ(list->Model().rowCount(), 1);
  EXPECT_EQ(list->Model().TagAt(0)->m_name, "DI");
  // With the lock free again the refresh runs.
  ctx.selectNode(first);
  EXPECT_TRUE(list->RefreshValues());
  EXPECT_EQ(Cell(0, 3), "7");
  // The dispatcher is a local and ends before TearDown deletes the views, so the timer is stopped
  // and the dispatcher shut down here.
  list->SetMonitorTimer(false);
  gui.Shutdown();
}

}  // namespace
