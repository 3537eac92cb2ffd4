// The gateways' Qt window helpers, offscreen: the notification-area dialog, the check list
// and the Add Items and About dialogs.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "platform/mfcqt/qt_app.h"
#include "ui/gateway_dialogs.h"

namespace {

// Exercises the Qt helpers through their public methods, through buttons found by their exact
// text, and through window-state and key events, then checks what a user would see. The tray tests
// replace the check for a notification area with a fixed answer, so the result does not depend on
// the desktop. The Add Items cases share one loop: each case acts on a new dialog, whose callback
// records what was mapped. Button returns null when no text matches, so a renamed button stops the
// test at the click.
QPushButton *Button(QWidget *w, const QString &text) {
  for (auto *b : w->findChildren<QPushButton *>())
    if (b->text() == text) return b;
  return nullptr;
}

TEST(TrayDialog, MinimiseHidesIntoTheIconAndADoubleClickBringsItBack) {
  CTrayDialog dlg;
  dlg.SetTrayHostCheck([] { return true; });
  // An 80-character tip is cut to 63.
  dlg.SetTrayTip(QString(80, 'x'));
  EXPECT_EQ(dlg.TrayTip().size(), 63);
  dlg.show();
  // The second round shows that the icon can be added again after it was removed.
  for (int round = 0; round < 2; ++round) {
    dlg.MinimiseToTray();
    EXPECT_TRUE(dlg.IsTrayIconVisible());
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(dlg.AddTrayIcon());  // already shown
    dlg.SimulateTrayDoubleClick();
    EXPECT_FALSE(dlg.IsTrayIconVisible());
    EXPECT_TRUE(dlg.isVisible());
    // Being visible is not enough: a window that came back still minimised would pass the check
    // above.
    EXPECT_FALSE(dlg.windowState() & Qt::WindowMinimized);
  }
  // The last double-click already removed the icon, so there is nothing left to remove.
  EXPECT_FALSE(dlg.RemoveTrayIcon());
}

TEST(TrayDialog, WithoutANotificationAreaAMinimiseIsAnOrdinaryOne) {
  CTrayDialog dlg;
  dlg.SetTrayHostCheck([] { return false; });
  dlg.show();
  dlg.MinimiseToTray();
  EXPECT_FALSE(dlg.IsTrayIconVisible());
  // Qt counts a minimised window as visible; only hiding it clears this.
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_TRUE(dlg.windowState() & Qt::WindowMinimized);
  dlg.SimulateTrayDoubleClick();  // no icon: nothing happens
  EXPECT_TRUE(dlg.windowState() & Qt::WindowMinimized);
}

TEST(TrayDialog, TheWindowManagersMinimiseGoesIntoTheIcon) {
  CTrayDialog dlg;
  dlg.SetTrayHostCheck([] { return true; });
  dlg.show();
  dlg.setWindowState(Qt::WindowMinimized);
  // The dialog learns of the state change through an event, so events are processed until the icon
  // appears.
  ASSERT_TRUE(testqt::ProcessUntil([&] { return dlg.IsTrayIconVisible(); }));
  EXPECT_FALSE(dlg.isVisible());
}

TEST(CheckList, HeadingsGoInFrontOfTheColumnsBeforeThem) {
  CCheckListCtrl list;
  // Each heading is inserted at column 0: A goes in first, then B pushes it to column 1.
  EXPECT_TRUE(list.SetHeadings("A,1,50;B,-3"));
  ASSERT_EQ(list.columnCount(), 2);
  EXPECT_EQ(list.horizontalHeaderItem(0)->text(), "B");
  EXPECT_EQ(list.columnWidth(0), 1);
  // The alignment value also carries vertical flags, so the mask leaves just the horizontal part.
  EXPECT_EQ(list.horizontalHeaderItem(0)->textAlignment() & Qt::AlignHorizontal_Mask,
            Qt::AlignLeft);
  EXPECT_EQ(list.horizontalHeaderItem(1)->text(), "A");
  EXPECT_EQ(list.columnWidth(1), 50);
  EXPECT_EQ(list.horizontalHeaderItem(1)->textAlignment() & Qt::AlignHorizontal_Mask,
            Qt::AlignHCenter);
}

TEST(CheckList, RowsGoWhereAskedAndKeepTheirTextsInOrderOfAdding) {
  CCheckListCtrl list;
  list.SetHeadings("Value,60;Tag,100");  // Tag, Value
  list.SetCheckBoxes(true);
  EXPECT_EQ(list.AddRow(0, "b", {"2"}), 0);
  // Inserting at 0 again moves "b" down to row 1.
  EXPECT_EQ(list.AddRow(0, "a", {"1"}), 0);
  // A position past the end appends: two rows exist, so the new one is row 2.
  EXPECT_EQ(list.AddRow(99, "c"), 2);
  EXPECT_EQ(list.item(0, 0)->text(), "a");
  EXPECT_EQ(list.item(1, 1)->text(), "2");
  // The rows now read a, b, c, but this list follows the order of the AddRow calls.
  EXPECT_EQ(list.AddedTexts(), (QStringList{"b", "a", "c"}));
  list.SetChecked(2, true);
  EXPECT_TRUE(list.IsChecked(2));
  EXPECT_FALSE(list.IsChecked(0));
  list.SetCheckBoxes(false);
  // Row 2 was ticked a moment ago; without check boxes no row counts as ticked.
  EXPECT_FALSE(list.IsChecked(2));
  list.SetGridLines(false);
  EXPECT_FALSE(list.showGrid());
}

TEST(AddItemsDialog, OkMapsTheTickedIdsInRowOrderAndEscMapsNothing) {
  const std::vector<std::string> ids = {"Dev.A", "Dev.B", "Dev.C"};
  struct Case {
    const char *what;
    std::function<void(CAddItemsDlg &)> act;
    // How often the callback must run. OK runs it once even with nothing ticked, Escape not at
    // all, so this number also decides the expected dialog result.
    int calls;
    std::vector<std::string> mapped;
  } cases[] = {
      {"none ticked", [](CAddItemsDlg &d) { Button(&d, "OK")->click(); }, 1, {}},
      {"C then A ticked",
       [](CAddItemsDlg &d) {
         // Ticked from the bottom up on purpose: the ids must come back in row order, not in the
         // order of ticking.
         d.List().SetChecked(2, true);
         d.List().SetChecked(0, true);
         Button(&d, "OK")->click();
       },
       1,
       {"Dev.A", "Dev.C"}},
      {"select all",
       [](CAddItemsDlg &d) {
         Button(&d, "Select All")->click();
         Button(&d, "OK")->click();
       },
       1, ids},
      {"select all, clear all",
       [](CAddItemsDlg &d) {
         Button(&d, "Select All")->click();
         Button(&d, "Clear All")->click();
         Button(&d, "OK")->click();
       },
       1,
       {}},
      {"escape",
       [](CAddItemsDlg &d) {
         d.List().SetChecked(1, true);
         QTest::keyClick(&d, Qt::Key_Escape);
       },
       0,
       {}},
  };
  for (const auto &c : cases) {
    int calls = 0;
    std::vector<std::string> mapped;
    CAddItemsDlg dlg(nullptr, ids, [&](const std::vector<std::string> &t) {
      ++calls;
      mapped = t;
    });
    EXPECT_EQ(dlg.windowTitle(), "Add Items");
    ASSERT_EQ(dlg.List().rowCount(), 3);
    EXPECT_EQ(dlg.List().horizontalHeaderItem(0)->text(), "Tag ");
    // show() returns at once, unlike exec(), so the case can act on the open dialog from here.
    dlg.show();
    c.act(dlg);
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(mapped, c.mapped) << c.what;
    EXPECT_FALSE(dlg.isVisible()) << c.what;
    EXPECT_EQ(dlg.result(), c.calls ? QDialog::Accepted : QDialog::Rejected) << c.what;
  }
}

TEST(AboutDialog, NamesTheProgramAndItsVersion) {
  CGatewayAboutDlg about("PelgatRTU");
  EXPECT_EQ(about.windowTitle(), "About PelgatRTU");
  bool found = false;
  // One matching label among all of them is enough, hence the |=.
  for (auto *l : about.findChildren<QLabel *>()) found |= l->text() == "PelgatRTU Version 1.15";
  EXPECT_TRUE(found);
  EXPECT_FALSE(about.IsTrayIconVisible());
}

}  // namespace
