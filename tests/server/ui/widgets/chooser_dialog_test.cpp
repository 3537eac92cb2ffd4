// The start-up file chooser dialog on the offscreen platform: its rows and OK rule, double
// clicks, Escape, the time-out, and RunStartupChooser's choices (a command line naming a file,
// no display, a recent file, the browse and end rows).
#include "ui/widgets/chooser_dialog.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "platform/mfcqt/qt_app.h"
#include "ui/core/profile.h"

namespace {

// Answers OK at once, so no prompt can block a test, and keeps each prompt so that a test can
// check how many came and what they said.
struct ScriptedPrompts : mfc::PromptService {
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return mfc::PromptAnswer::kOk;
  }
};

// Added oldest first, because the list puts the latest file on top. The dialog's rows are then 0
// browse, 1 a.tdb, 2 b.tdb, 3 c.tdb and 4 the end row; the row numbers in the tests depend on this
// order.
ui::CRecentFileList Three() {
  ui::CRecentFileList list;
  list.Add("/srv/c.tdb");
  list.Add("/srv/b.tdb");
  list.Add("/srv/a.tdb");  // most recent: row 1
  return list;
}

// The point is in viewport coordinates, which is why the helpers below send their mouse events to
// the viewport and not to the list.
QPoint RowCentre(QTreeWidget *list, int row) {
  return list->visualItemRect(list->topLevelItem(row)).center();
}

void ClickRow(QTreeWidget *list, int row) {
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, RowCentre(list, row));
}

// A user's double click: the first press selects the row, the second is the double click.
void DoubleClickRow(QTreeWidget *list, int row) {
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, RowCentre(list, row));
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, RowCentre(list, row));
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, RowCentre(list, row));
}

// The switch COM puts on the command line when it starts a server. It names no file, so the
// chooser has something to ask.
const std::vector<std::string> kByCom = {"-Embedding"};

}  // namespace

TEST(ChooserDialog, ShowsTheRowsInDarkRedWithOkDisabledUntilAFileRowIsSelected) {
  testqt::App();
  ui::CRecentFileList list = Three();
  ui::StartupChooserDialog dlg(list, "/srv/", 0);
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "Open a QUOVIN Document");
  QTreeWidget *rows = dlg.List();
  // The three files plus the browse row before them and the end row after them.
  ASSERT_EQ(rows->topLevelItemCount(), 5);
  EXPECT_EQ(rows->topLevelItem(0)->text(0), "Click here to browse more files ...");
  EXPECT_EQ(rows->topLevelItem(1)->text(0), "01.  a.tdb");
  EXPECT_EQ(rows->topLevelItem(4)->text(0), "End of files ... ");
  EXPECT_EQ(rows->topLevelItem(2)->foreground(0).color(), QColor(127, 0, 0));
  EXPECT_FALSE(dlg.OkButton()->isEnabled());
  ClickRow(rows, 2);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  // OK was enabled by the click before, so this shows that the rule is applied again on a change
  // of selection and can take the button back.
  ClickRow(rows, 4);  // the end row
  EXPECT_FALSE(dlg.OkButton()->isEnabled());
  // The browse row counts as a valid choice too, although it names no file.
  ClickRow(rows, 0);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
}

TEST(ChooserDialog, DoubleClickingTheEndRowDoesNothingAndAFileRowConfirms) {
  testqt::App();
  ui::CRecentFileList list = Three();
  ui::StartupChooserDialog dlg(list, "/", 0);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  // The end row comes first, while the dialog is still open: the same gesture on a file row closes
  // it.
  DoubleClickRow(dlg.List(), 4);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  DoubleClickRow(dlg.List(), 3);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // The chosen row can still be read from the model after the dialog has closed.
  EXPECT_EQ(dlg.Model().SelectedRow(), 3);
}

TEST(ChooserDialog, AnUnansweredDialogClosesAsCancelledAfterItsTimeOut) {
  testqt::App();
  ui::CRecentFileList list = Three();
  ui::CommandLineInfo cmd;
  ui::ChooserOptions o;
  // Has to be forced, since the offscreen platform does not count as a display and the chooser
  // would be skipped.
  o.displayAvailable = [] { return true; };
  o.timeoutMs = 50;
  bool timedOut = false;
  // Runs the real modal loop, so only the 50 ms time-out can end it. The hook is also the one
  // place where the test gets hold of the dialog to read TimedOut.
  o.run = [&](QDialog &d) {
    int r = d.exec();  // nobody answers
    timedOut = static_cast<ui::StartupChooserDialog &>(d).TimedOut();
    return r;
  };
  ui::ChooserOutcome out = ui::RunStartupChooser(kByCom, cmd, list, o);
  EXPECT_TRUE(out.shown);
  EXPECT_TRUE(timedOut);
  // The fallback of an unanswered chooser is a new document without a name; the embedding flag
  // from the command line is kept.
  EXPECT_EQ(cmd.shellCommand, ui::CommandLineInfo::kFileNew);
  EXPECT_TRUE(cmd.fileName.empty());
  EXPECT_TRUE(cmd.embedding);
}

TEST(ChooserDialog, IsNotShownForACommandLineThatNamesAFileOrWithoutADisplay) {
  testqt::App();
  ui::CRecentFileList list = Three();
  int runs = 0;
  ui::ChooserOptions o;
  o.displayAvailable = [] { return true; };
  // Only counts calls. The count must stay 0 through all three runs below, so the result it
  // returns is never used.
  o.run = [&](QDialog &) {
    ++runs;
    return int(QDialog::Rejected);
  };
  ui::CommandLineInfo cmd;
  // A file name decides the matter even next to -Embedding: the file is opened without asking.
  const std::vector<std::string> file = {"-Embedding", "/srv/named.tdb"};
  ui::ChooserOutcome out = ui::RunStartupChooser(file, cmd, list, o);
  EXPECT_FALSE(out.shown);
  EXPECT_EQ(cmd.fileName, "/srv/named.tdb");
  EXPECT_EQ(cmd.shellCommand, ui::CommandLineInfo::kFileOpen);
  // No display: start-up goes on at once with its fallback.
  o.displayAvailable = [] { return false; };
  out = ui::RunStartupChooser(kByCom, cmd, list, o);
  EXPECT_FALSE(out.shown);
  EXPECT_EQ(runs, 0);
  // The offscreen platform of this test is no display a user sees.
  EXPECT_FALSE(ui::ChooserDisplayAvailable());
  // With no hook set, the chooser falls back on a check of its own, which here also finds no
  // display.
  o.displayAvailable = nullptr;
  out = ui::RunStartupChooser(kByCom, cmd, list, o);
  EXPECT_FALSE(out.shown);
  EXPECT_EQ(runs, 0);
}

TEST(ChooserDialog, ARecentRowChosenWithOkOpensThatFile) {
  testqt::App();
  ui::CRecentFileList list = Three();
  ui::ChooserOptions o;
  o.displayAvailable = [] { return true; };
  // Nothing calls exec here: the dialog is shown, the clicks are handled before the calls return,
  // and result() then holds what OK left.
  o.run = [&](QDialog &d) {
    auto &c = static_cast<ui::StartupChooserDialog &>(d);
    c.show();
    ClickRow(c.List(), 2);
    QTest::mouseClick(c.OkButton(), Qt::LeftButton);
    return c.result();
  };
  ui::CommandLineInfo cmd;
  ui::ChooserOutcome out = ui::RunStartupChooser(kByCom, cmd, list, o);
  EXPECT_TRUE(out.shown);
  EXPECT_TRUE(out.fromRecentList);
  EXPECT_EQ(cmd.shellCommand, ui::CommandLineInfo::kFileOpen);
  // Row 2 is the second most recent file, and the command line gets its full path, not the short
  // text of the row.
  EXPECT_EQ(cmd.fileName, "/srv/b.tdb");
}

TEST(ChooserDialog, EscapeCancelsAndTheBrowseAndEndRowsChooseNoListedFile) {
  testqt::App();
  ui::CRecentFileList list = Three();
  ScriptedPrompts prompts;
  ui::ChooserOptions o;
  o.displayAvailable = [] { return true; };
  o.prompts = &prompts;
  int browses = 0;
  // An empty path stands for a cancelled browse.
  o.browse = [&](QWidget *) {
    ++browses;
    return std::string();  // cancelled
  };
  // Escape.
  o.run = [&](QDialog &d) {
    auto &c = static_cast<ui::StartupChooserDialog &>(d);
    c.show();
    // A file row is selected before Escape, so the empty file name shows that a cancelled dialog
    // drops the selection.
    ClickRow(c.List(), 1);
    QTest::keyClick(&c, Qt::Key_Escape);
    return c.result();
  };
  // The same cmd goes through all three runs, so a file name left by one of them would show up in
  // the next check.
  ui::CommandLineInfo cmd;
  ui::RunStartupChooser(kByCom, cmd, list, o);
  EXPECT_TRUE(cmd.fileName.empty());
  // The browse row, its prompt cancelled.
  o.run = [&](QDialog &d) {
    auto &c = static_cast<ui::StartupChooserDialog &>(d);
    c.show();
    DoubleClickRow(c.List(), 0);
    return c.result();
  };
  ui::RunStartupChooser(kByCom, cmd, list, o);
  EXPECT_EQ(browses, 1);
  EXPECT_EQ(cmd.shellCommand, ui::CommandLineInfo::kFileNew);
  EXPECT_TRUE(cmd.fileName.empty());
  // Enter on the end row after a file row was selected: "Last One", and no file.
  o.run = [&](QDialog &d) {
    auto &c = static_cast<ui::StartupChooserDialog &>(d);
    c.show();
    ClickRow(c.List(), 1);
    ClickRow(c.List(), 4);
    // The key goes to the list, because OK is disabled while the end row is selected.
    QTest::keyClick(c.List(), Qt::Key_Return);
    return c.result();
  };
  ui::RunStartupChooser(kByCom, cmd, list, o);
  // One prompt over the three runs: neither Escape nor the cancelled browse asked anything. It is
  // an ASSERT because the next line reads the first element.
  ASSERT_EQ(prompts.asked.size(), 1u);
  EXPECT_EQ(prompts.asked[0].text, "Last One");
  EXPECT_EQ(cmd.shellCommand, ui::CommandLineInfo::kFileNew);
  EXPECT_TRUE(cmd.fileName.empty());
}
