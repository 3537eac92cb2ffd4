// Tags dragged from the list onto the tree (synthetic drag events, with and without Ctrl),
// the document's Paste and the Copying Tag dialog.
#include <QClipboard>
#include <QDragEnterEvent>
#include <QLabel>
#include <QTest>

#include "ui/core/ids.h"
#include "ui/widgets/copying_tag_dialog.h"
#include "ui/widgets/tag_clipboard.h"
#include "views_fixture.h"

namespace {

using namespace viewstest;
namespace ids = ui::ids;
using V = std::vector<std::string>;

// Two sibling devices, with the list showing A and its three tags while B is the usual target.
// Drags run without a mouse: DragRowsTo selects rows and starts the list's drag, whose runner
// calls Drop to send the events to the tree.
class DragDropTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    a = AddDevice(&doc.m_root, "A");
    b = AddDevice(&doc.m_root, "B");
    for (const char *n : {"t1", "t2", "t3"}) AddTag(a, n);
    // The selection is set before the views are built, so the list starts on A with t1, t2 and t3
    // in rows 0 to 2.
    doc.m_pSelection = a;
    SetUpViews();
    // Stands in for the dialog and logs each clash as incoming name, then existing name. The front
    // answer is not removed, so it serves every clash of a test; with no answers a default
    // ClashAnswer is returned.
    tree->SetClashResolver([this](const ORS485Tag &in, const ORS485Tag &ex) {
      asked.emplace_back(in.m_name, ex.m_name);
      return answers.empty() ? ui::ClashAnswer{} : answers.front();
    });
  }
  // Sends enter, move and drop of data at point with modifiers; returns the drop's action.
  Qt::DropAction Drop(const QMimeData *data, QPoint at, Qt::KeyboardModifiers mods) {
    // All three actions are allowed, so the result depends on the modifiers and the tree, not on a
    // limit set by the source.
    const Qt::DropActions allowed = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, allowed, data, Qt::LeftButton, mods);
    QApplication::sendEvent(tree->viewport(), &enter);
    enterAccepted = enter.isAccepted();
    QDragMoveEvent move(at, allowed, data, Qt::LeftButton, mods);
    QApplication::sendEvent(tree->viewport(), &move);
    // Read between move and drop, because the drop clears the highlight.
    highlighted = tree->NodeOf(tree->DropHighlight());
    QDropEvent drop(QPointF(at), allowed, data, Qt::LeftButton, mods);
    QApplication::sendEvent(tree->viewport(), &drop);
    // A drop event starts out with a proposed action, so dropAction alone would not reveal a
    // refusal.
    return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
  }
  // A drag of the selected rows onto node.
  void DragRowsTo(std::initializer_list<int> rows, OTagGroup *node, Qt::KeyboardModifiers mods) {
    for (int r : rows)
      list->selectionModel()->select(list->Model().index(r, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // NoUpdate moves the current row without touching the selection; otherwise the rows selected
    // above could be lost.
    list->selectionModel()->setCurrentIndex(list->Model().index(*rows.begin(), 0),
                                            QItemSelectionModel::NoUpdate);
    const QPoint at = Center(node);
    // The runner takes the place of the blocking QDrag::exec and, like it, hands the resulting
    // action back to StartTagDrag.
    list->SetDragRunner([&, at, mods](ui::TagMimeData *data) { return Drop(data, at, mods); });
    list->StartTagDrag();
  }

  ODevice *a = nullptr, *b = nullptr;
  std::vector<ui::ClashAnswer> answers;
  std::vector<std::pair<std::string, std::string>> asked;
  bool enterAccepted = false;
  OTagGroup *highlighted = nullptr;
};

TEST_F(DragDropTest, APlainDropMovesTheTags) {
  // Rows 0 and 2 are not adjacent, so t2 must survive between two removed rows.
  DragRowsTo({0, 2}, b, Qt::NoModifier);
  EXPECT_TRUE(enterAccepted);
  EXPECT_EQ(highlighted, b);
  EXPECT_EQ(TagNames(b), (V{"t1", "t3"}));
  EXPECT_EQ(TagNames(a), (V{"t2"}));
  EXPECT_EQ(b->m_tags.front()->m_parent, b);
  ASSERT_EQ(list->Model().rowCount(), 1);  // the list shows what stayed
  EXPECT_EQ(tree->DropHighlight(), nullptr);
  EXPECT_TRUE(doc.IsModified());
}

TEST_F(DragDropTest, CtrlAtTheDropCopies) {
  DragRowsTo({1}, b, Qt::ControlModifier);
  EXPECT_EQ(TagNames(b), (V{"t2"}));
  EXPECT_EQ(TagNames(a), (V{"t1", "t2", "t3"}));
  // Different pointers prove that B got an object of its own and does not share A's.
  EXPECT_NE(b->m_tags.front(), a->m_tags.front());
}

TEST_F(DragDropTest, AMoveTakesAwayOnlyTheTagsThatWerePlaced) {
  // "T1" clashes with the dragged "t1" because case is ignored. With Skip, t1 stays in A, while t2
  // has no clash and moves, so the resolver is asked only once.
  AddTag(b, "T1");
  answers = {{ui::ClashChoice::kSkip, ""}};
  DragRowsTo({0, 1}, b, Qt::NoModifier);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"t1", "T1"}}));
  EXPECT_EQ(TagNames(b), (V{"T1", "t2"}));
  EXPECT_EQ(TagNames(a), (V{"t1", "t3"}));  // the skipped one stays at its source
}

TEST_F(DragDropTest, AMoveOfAReferencedTagLeavesTheSourceAlone) {
  // A tag with a reference count above zero is not taken from its source, so this move ends like a
  // copy.
  a->m_tags.front()->m_refCount = 1;
  DragRowsTo({0}, b, Qt::NoModifier);
  EXPECT_EQ(TagNames(b), (V{"t1"}));  // the copy arrived
  EXPECT_EQ(TagNames(a), (V{"t1", "t2", "t3"}));
  a->m_tags.front()->m_refCount = 0;
}

TEST_F(DragDropTest, DropsOntoTheListedNodeEmptySpaceOrOfForeignDataChangeNothing) {
  ui::TagMimeData ours({a->m_tags.front()});
  EXPECT_EQ(Drop(&ours, Center(a), Qt::NoModifier), Qt::IgnoreAction);
  // Three pixels above the bottom edge lies below the last node, so the point hits no item.
  EXPECT_EQ(Drop(&ours, QPoint(5, tree->viewport()->height() - 3), Qt::NoModifier),
            Qt::IgnoreAction);
  QMimeData text;
  text.setText("t9");
  EXPECT_EQ(Drop(&text, Center(b), Qt::NoModifier), Qt::IgnoreAction);
  EXPECT_FALSE(enterAccepted);
  QMimeData broken;
  // The length is given because the bytes include a zero, at which a plain C string would end. The
  // format name is ours but the content cannot be read, so this drop is refused with a prompt; the
  // three before it are refused silently.
  broken.setData(ui::kTagMimeType, QByteArray("\x01\x00\xFF\xFF", 4));
  EXPECT_EQ(Drop(&broken, Center(b), Qt::NoModifier), Qt::IgnoreAction);
  ASSERT_EQ(prompts.asked.size(), 1u);  // the reader's refusal is told
  EXPECT_EQ(TagNames(a), (V{"t1", "t2", "t3"}));
  EXPECT_TRUE(b->m_tags.empty());
  EXPECT_FALSE(doc.IsModified());
}

TEST_F(DragDropTest, PasteMergesTheClipboardIntoTheCurrentNode) {
  // Paste gets its own resolver, separate from the tree's; it renames every incoming clash to
  // "t1copy".
  ui::RegisterTagPasteCommand(docTarget, ctx, [&](const ORS485Tag &in, const ORS485Tag &ex) {
    asked.emplace_back(in.m_name, ex.m_name);
    return ui::ClashAnswer{ui::ClashChoice::kRename, "t1copy"};
  });
  // The clipboard is shared by the whole process, so known foreign text replaces whatever an
  // earlier test left there.
  QApplication::clipboard()->setText("nothing of ours");
  EXPECT_FALSE(router->QueryState(ids::kEditPaste).enabled);
  ui::CopyTagsToClipboard({a->m_tags.front()});
  EXPECT_TRUE(router->QueryState(ids::kEditPaste).enabled);
  ASSERT_TRUE(router->Invoke(ids::kEditPaste));  // into A itself: a clash, renamed
  EXPECT_EQ(TagNames(a), (V{"t1", "t1copy", "t2", "t3"}));
  EXPECT_EQ(list->Model().rowCount(), 4);
  EXPECT_TRUE(doc.IsModified());
  // The tags are still on the clipboard, so it is the missing node alone that disables Paste.
  ctx.selectNode(nullptr);
  EXPECT_FALSE(router->QueryState(ids::kEditPaste).enabled);  // no current node
}

TEST(CopyingTagDialogTest, EndsWithTheChosenButtonAndRenamesOnlyToValidNames) {
  // The message describes the existing tag: channel 0 is the default of ex, not the 3 of in, and
  // m_scaling = 1 yields "with custom scaling".
  ORS485Tag in, ex;
  in.m_name = "AI0";
  in.m_commandName = "Analog Input";
  in.m_channel = 3;
  ex.m_name = "ai0";
  ex.m_commandName = "Analog Input";
  ex.m_scaling = 1;
  ui::CopyingTagDialog d(in, ex, nullptr);
  EXPECT_EQ(d.windowTitle(), "Copying Tag");
  EXPECT_EQ(d.findChild<QLabel *>("Message")->text(), "AI0 already exists.");
  EXPECT_EQ(d.findChild<QLabel *>("CurrentText")->text(),
            "Current tag is a Analog Input (Ch No. 0 ) with custom scaling");
  EXPECT_EQ(d.NameEdit()->text(), "AI0");
  QPushButton *rename = d.Button(ui::ClashChoice::kRename);
  EXPECT_TRUE(rename->isDefault());
  for (const char *bad : {"", "a.b"}) {
    d.NameEdit()->setText(bad);
    EXPECT_FALSE(rename->isEnabled()) << bad;
  }
  // The valid name also serves the loop below, where click() on a disabled Rename button would do
  // nothing.
  d.NameEdit()->setText("AI0_2");
  EXPECT_TRUE(rename->isEnabled());
  // Each button ends the dialog with its own code. None equals QDialog::Accepted (1) or Rejected
  // (0), so callers should go by Choice() or these codes.
  struct Case {
    ui::ClashChoice c;
    int code;
  } cases[] = {{ui::ClashChoice::kRename, 1111},
               {ui::ClashChoice::kOverwrite, 1112},
               {ui::ClashChoice::kSkip, 3},
               {ui::ClashChoice::kCancel, 2}};
  for (const Case &c : cases) {
    d.show();
    d.Button(c.c)->click();
    EXPECT_EQ(d.result(), c.code);
    EXPECT_EQ(d.Choice(), c.c);
  }
  EXPECT_EQ(d.NewName(), "AI0_2");
}

}  // namespace
