// The two views put into the main frame: its panes, its router and its status bar.
#include <QLabel>
#include <QTest>

#include "ui/core/ids.h"
#include "ui/widgets/mainframe.h"
#include "ui/widgets/tag_clipboard.h"
#include "ui/widgets/views_install.h"
#include "views_fixture.h"

namespace {

using namespace viewstest;
namespace ids = ui::ids;

TEST(InstallViewsTest, PutsTheViewsInTheFrameAndRoutesTheirCommands) {
  CDoc doc;
  doc.OnNewDocument();
  ODevice *dev = AddDevice(&doc.m_root, "PLC1");
  AddTag(dev, "a");
  AddTag(dev, "b");
  mfc::DirectDispatcher direct;
  ScriptedPrompts prompts;
  ui::WindowContext ctx;
  ctx.doc = &doc;
  ctx.dispatcher = &direct;
  ctx.prompts = &prompts;
  mfc::CommandTarget document;
  ui::FrameHooks hooks;
  hooks.closed = [] {};
  hooks.prompts = &prompts;
  {
    ui::MainFrame frame(hooks, &document, nullptr);
    ctx.window = &frame;
    ui::InstalledViews v = ui::InstallViews(frame, ctx, document);
    ASSERT_EQ(frame.Pane(0), v.tree);
    ASSERT_EQ(frame.Pane(1), v.list);
    frame.resize(900, 600);
    frame.show();
    QApplication::setActiveWindow(&frame);

    ctx.selectNode(dev);
    EXPECT_EQ(frame.StatusPane(1)->text(), "PLC1 has 2 Tags");
    EXPECT_EQ(frame.StatusPane(2)->text(), "Avg Scan Time: 0 ms");

    // The list's commands while it has the focus, the tree's while the tree has it.
    v.list->setFocus();
    v.list->setCurrentIndex(v.list->Model().index(0, 0));
    ASSERT_TRUE(testqt::ProcessUntil([&] { return v.list->hasFocus(); }));
    EXPECT_TRUE(frame.Router().QueryState(ids::kEditCopy).enabled);
    EXPECT_TRUE(frame.Router().QueryState(ids::kEditDelete).enabled);
    ASSERT_TRUE(frame.Router().Invoke(ids::kEditCopy));
    EXPECT_TRUE(frame.Router().QueryState(ids::kEditPaste).enabled);  // the document's
    v.tree->setFocus();
    ASSERT_TRUE(testqt::ProcessUntil([&] { return v.tree->hasFocus(); }));
    EXPECT_FALSE(frame.Router().QueryState(ids::kEditCopy).enabled);
    EXPECT_TRUE(frame.Router().QueryState(ids::kEditExpandAll).enabled);
    // Delete now means the node: it goes, and the list empties.
    ASSERT_TRUE(frame.Router().Invoke(ids::kEditDelete));
    EXPECT_TRUE(doc.m_root.m_groups.empty());
    EXPECT_EQ(v.list->Model().rowCount(), 0);
    EXPECT_FALSE(frame.Router().QueryState(ids::kEditPaste).enabled);  // no current node
    EXPECT_EQ(frame.StatusPane(2)->text(), "");
  }
}

}  // namespace
