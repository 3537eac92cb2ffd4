// The main frame on the offscreen platform: title, menus, toolbar, status panes, splitter,
// commands through the router, the close sequence with clients connected, tray mode and the
// auto-exit.
#include "ui/widgets/mainframe.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"
#include "ui/widgets/toolbar.h"

namespace {

// Builds a real MainFrame over scripted hooks and drives it with triggers, key presses and window
// events. Harness supplies the state the frame asks for (clients, busy, the prompt answer) and
// records what the frame does in return (stops, closes, commands run), so a test sets fields,
// acts, and reads the counters. Showing, resizing and focus changes take effect through the event
// loop, which is why processEvents stands between an action and its check. The QApplication has to
// exist before the first test, since qApp is dereferenced here.
QApplication &App() { return *qApp; }

struct ScriptedPrompts : mfc::PromptService {
  // The default answer is No, so a test that doesn't expect a question sees the frame stay open if
  // one is asked.
  mfc::PromptAnswer answer = mfc::PromptAnswer::kNo;
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return answer;
  }
};

// The hooks and handlers capture this, so a Harness must stay where it was built. frame is the
// last member and is destroyed first, while the targets, prompts and counters it points to still
// exist.
struct Harness {
  long clients = 0;
  bool busy = false;
  int stops = 0, closes = 0;
  std::vector<unsigned> ran;
  ScriptedPrompts prompts;
  mfc::CommandTarget doc, app;
  std::unique_ptr<ui::MainFrame> frame;

  Harness() {
    App();
    doc.OnCommand(ui::ids::kAddDevice, [this] { ran.push_back(ui::ids::kAddDevice); });
    app.OnCommand(ui::ids::kFileNew, [this] { ran.push_back(ui::ids::kFileNew); });
    // A single handler serves the whole range and records the id it was called with, so a test can
    // tell which recent file was chosen.
    app.OnCommandRange(ui::ids::kFileMruFirst, ui::ids::kFileMruLast,
                       [this](mfc::CommandId id) { ran.push_back(id); });
    ui::FrameHooks h;
    // The hooks read the fields at each call, so a test can change clients or busy after the frame
    // has been built.
    h.liveComObjects = [this] { return clients; };
    h.stopServer = [this] { ++stops; };
    h.workerBusy = [this] { return busy; };
    h.closed = [this] { ++closes; };
    h.prompts = &prompts;
    frame = std::make_unique<ui::MainFrame>(h, &doc, &app);
    frame->resize(900, 600);
  }
};

// A string_view need not end in a zero byte, so the length is passed along.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); }

}  // namespace

TEST(MainFrame, TitleMenusToolbarAndStatusPanesComeFromTheTables) {
  Harness h;
  ui::MainFrame &f = *h.frame;
  EXPECT_EQ(f.windowTitle(), "MORVAX - QUOVIN_VTA DA Server (Ver 1.16)");
  // Every menu entry of the table is in the menu bar, with its prompt as status tip.
  QList<QAction *> bar = f.menuBar()->actions();
  ASSERT_EQ(bar.size(), int(ui::MainMenu().size()));
  for (size_t m = 0; m < ui::MainMenu().size(); ++m) {
    EXPECT_EQ(bar[int(m)]->text(), Q(ui::MainMenu()[m].title));
    for (const ui::MenuEntry &e : ui::MainMenu()[m].entries) {
      if (e.kind != ui::MenuEntry::kCommand) continue;
      QAction *a = f.MenuAction(e.id);
      ASSERT_NE(a, nullptr) << e.id;
      EXPECT_EQ(a->text(), Q(e.text));
      // Commands without an entry in the text table are let through; the status tip is compared
      // just where a prompt exists.
      if (const ui::CommandText *t = ui::FindCommandText(e.id)) {
        EXPECT_EQ(a->statusTip(), Q(t->prompt));
      }
    }
  }
  // Toolbar: 29 items, the texts by position, the tooltips, "Debug" on separator 15.
  const std::vector<QAction *> &items = f.ToolBar()->Items();
  // This has to be an ASSERT, because the checks below index up to item 28.
  ASSERT_EQ(items.size(), 29u);
  EXPECT_TRUE(items[15]->isSeparator());
  EXPECT_EQ(items[15]->text(), "Debug");
  EXPECT_EQ(items[14]->text(), "Monitor");
  EXPECT_EQ(items[14]->toolTip(), " Monitor tag values");
  EXPECT_EQ(items[28]->toolTip(), "About OPCServer");
  EXPECT_EQ(items[0]->statusTip(), "Create a new configuration");
  // Status bar: "Ready", then the two panes as wide as "Device.Group.Group has 16 Tags".
  EXPECT_EQ(f.StatusPane(0)->text(), "Ready");
  // The width is measured in the pane's own font, so the check holds whatever font the platform
  // picks.
  int w = f.StatusPane(2)->fontMetrics().horizontalAdvance("Device.Group.Group has 16 Tags");
  EXPECT_GE(f.StatusPane(2)->minimumWidth(), w);
  f.SetNodeText("PLC1 has 3 Tags");
  EXPECT_EQ(f.StatusPane(1)->text(), "PLC1 has 3 Tags");
}

TEST(MainFrame, TheTreeTakesAThirdOfTheWidth) {
  Harness h;
  h.frame->show();
  QCoreApplication::processEvents();
  QList<int> s = h.frame->Splitter()->sizes();
  ASSERT_EQ(s.size(), 2);
  int total = s[0] + s[1];
  // For a total of 900 pixels the tolerance accepts a tree of about 282 to 318.
  EXPECT_NEAR(double(s[0]) / total, 1.0 / 3, 0.02) << s[0] << " " << s[1];
  // The share has to follow a later resize as well: a tree left at 300 of 1500 pixels would be 0.2
  // and fail.
  h.frame->resize(1500, 600);
  QCoreApplication::processEvents();
  s = h.frame->Splitter()->sizes();
  EXPECT_NEAR(double(s[0]) / (s[0] + s[1]), 1.0 / 3, 0.02);
}

TEST(MainFrame, CommandsRouteAndCommandsWithoutHandlerAreDisabled) {
  Harness h;
  ui::MainFrame &f = *h.frame;
  // Brings the enabled and checked states of the actions up to date now, so that the checks don't
  // depend on when the frame would do it by itself.
  f.Binder().Refresh();
  QAction *device = f.ToolBar()->ActionFor(ui::ids::kAddDevice);
  QAction *cut = f.ToolBar()->ActionFor(ui::ids::kEditCut);
  ASSERT_TRUE(device && cut);
  EXPECT_TRUE(device->isEnabled());
  EXPECT_FALSE(cut->isEnabled());  // nobody handles Cut yet
  EXPECT_TRUE(f.MenuAction(ui::ids::kViewToolbar)->isChecked());
  // The toolbar's action ends in the doc target and the menu's in the app target, so the two
  // entries in ran cover both handlers.
  device->trigger();
  f.MenuAction(ui::ids::kFileNew)->trigger();
  EXPECT_EQ(h.ran, (std::vector<unsigned>{ui::ids::kAddDevice, ui::ids::kFileNew}));
  // The toolbar toggle hides the bar and unchecks itself.
  f.MenuAction(ui::ids::kViewToolbar)->trigger();
  EXPECT_TRUE(f.ToolBar()->isHidden());
  EXPECT_FALSE(f.MenuAction(ui::ids::kViewToolbar)->isChecked());
}

TEST(MainFrame, AcceleratorsInvokeTheirCommands) {
  Harness h;
  h.frame->show();
  // Key shortcuts fire in the active window, and the offscreen platform has no window manager to
  // activate one.
  QApplication::setActiveWindow(h.frame.get());
  QCoreApplication::processEvents();
  QTest::keyClick(h.frame.get(), Qt::Key_N, Qt::ControlModifier);
  QTest::keyClick(h.frame.get(), Qt::Key_D, Qt::ControlModifier);
  QTest::keyClick(h.frame.get(), Qt::Key_Z, Qt::ControlModifier);  // Undo: no handler
  QTest::keyClick(h.frame.get(), Qt::Key_A, Qt::ControlModifier);  // only a menu hint
  EXPECT_EQ(h.ran, (std::vector<unsigned>{ui::ids::kFileNew, ui::ids::kAddDevice}));
}

TEST(MainFrame, TheFocusedPaneGetsItsCommandsFirstAndF6SwitchesPanes) {
  Harness h;
  mfc::CommandTarget tree, list;
  std::vector<std::string> got;
  // Three targets handle the same id and each records its own name, so got shows which one the
  // router reached first.
  tree.OnCommand(ui::ids::kEditDelete, [&] { got.push_back("tree"); });
  list.OnCommand(ui::ids::kEditDelete, [&] { got.push_back("list"); });
  h.doc.OnCommand(ui::ids::kEditDelete, [&] { got.push_back("doc"); });
  auto *treeView = new QLineEdit;
  auto *listView = new QLineEdit;
  h.frame->SetPane(0, treeView, &tree);
  h.frame->SetPane(1, listView, &list);
  h.frame->show();
  // A widget gets the keyboard focus just while its window is active, so this comes before
  // setFocus.
  QApplication::setActiveWindow(h.frame.get());
  treeView->setFocus();
  QCoreApplication::processEvents();
  h.frame->Router().Invoke(ui::ids::kEditDelete);
  // The focus moves from tree to list, and the next Invoke has to follow it without being told
  // about the pane.
  QTest::keyClick(h.frame.get(), Qt::Key_F6);
  QCoreApplication::processEvents();
  EXPECT_TRUE(listView->hasFocus());
  h.frame->Router().Invoke(ui::ids::kEditDelete);
  QTest::keyClick(h.frame.get(), Qt::Key_F6, Qt::ShiftModifier);
  QCoreApplication::processEvents();
  EXPECT_TRUE(treeView->hasFocus());
  h.frame->Router().Invoke(ui::ids::kEditDelete);
  h.frame->SetPane(1, listView, nullptr);  // a view without commands of its own
  listView->setFocus();
  QCoreApplication::processEvents();
  h.frame->Router().Invoke(ui::ids::kEditDelete);
  // In order: the tree has the focus, F6 moves to the list, Shift+F6 moves back, and the list
  // without a target lets the command fall through to the document.
  EXPECT_EQ(got, (std::vector<std::string>{"tree", "list", "tree", "doc"}));
}

TEST(MainFrame, RecentFilesFillTheFileMenu) {
  Harness h;
  ui::CRecentFileList list;
  // An empty list leaves the single placeholder entry in the menu, disabled.
  h.frame->SetRecentFiles(list);
  QAction *placeholder = h.frame->MenuAction(ui::ids::kFileMruFirst);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->text(), "Recent File");
  EXPECT_FALSE(placeholder->isEnabled());
  // The newest file comes first: after b and then a, a is number 1 and b is number 2, with the id
  // kFileMruFirst + 1.
  list.Add("/srv/b.tdb");
  list.Add("/srv/a.tdb");
  h.frame->SetRecentFiles(list);
  QAction *second = h.frame->MenuAction(ui::ids::kFileMruFirst + 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->text(), "&2 /srv/b.tdb");
  EXPECT_EQ(second->statusTip(), "Open this configuration");
  EXPECT_TRUE(second->isEnabled());
  second->trigger();
  EXPECT_EQ(h.ran, (std::vector<unsigned>{ui::ids::kFileMruFirst + 1}));
  // The entries sit between the Print and Exit separators of the File menu.
  QList<QAction *> file = h.frame->menuBar()->actions()[0]->menu()->actions();
  int at = int(file.indexOf(h.frame->MenuAction(ui::ids::kFileMruFirst)));
  // indexOf gives -1 for an action that isn't in the menu, and at - 1 is read next, so anything
  // below 1 has to stop the test.
  ASSERT_GT(at, 0);
  EXPECT_TRUE(file[at - 1]->isSeparator());
  // Two files take the places at and at + 1, so the separator follows at at + 2 and Exit at at +
  // 3.
  EXPECT_TRUE(file[at + 2]->isSeparator());
  EXPECT_EQ(file[at + 3], h.frame->MenuAction(ui::ids::kAppExit));
}

TEST(MainFrame, ExitWithClientsConnectedAsksAndStopsTheServerOnlyOnYes) {
  // One way out of the program and its expected outcome. icon has no meaning in the row without
  // clients, where no prompt appears.
  struct Case {
    bool viaCloseBox;
    long clients;
    mfc::PromptAnswer answer;
    bool closes;
    int stops;
    mfc::PromptIcon icon;
  };
  using A = mfc::PromptAnswer;
  // Without clients the frame closes although the scripted answer is No, which shows that nobody
  // was asked. With clients the Exit command asks with the exclamation icon and the close box with
  // the stop icon; the text is the same.
  const Case cases[] = {
      {false, 0, A::kNo, true, 0, {}},
      {false, 2, A::kNo, false, 0, mfc::PromptIcon::kExclamation},
      {false, 2, A::kYes, true, 1, mfc::PromptIcon::kExclamation},
      {true, 1, A::kNo, false, 0, mfc::PromptIcon::kStop},
      {true, 1, A::kYes, true, 1, mfc::PromptIcon::kStop},
  };
  for (const Case &c : cases) {
    Harness h;
    h.clients = c.clients;
    h.prompts.answer = c.answer;
    h.frame->show();
    QCoreApplication::processEvents();
    if (c.viaCloseBox)
      h.frame->close();
    else
      h.frame->Router().Invoke(ui::ids::kAppExit);
    QCoreApplication::processEvents();
    SCOPED_TRACE(testing::Message() << c.viaCloseBox << " " << c.clients << " " << int(c.answer));
    EXPECT_EQ(h.frame->isVisible(), !c.closes);
    // The closed hook runs once for a close that goes through and not at all for a refused one.
    EXPECT_EQ(h.closes, c.closes ? 1 : 0);
    EXPECT_EQ(h.stops, c.stops);
    // Guards the access to asked[0] below, and catches a question asked twice on the way out.
    ASSERT_EQ(h.prompts.asked.size(), c.clients ? 1u : 0u);
    if (c.clients) {
      EXPECT_EQ(h.prompts.asked[0].icon, c.icon);
      EXPECT_EQ(h.prompts.asked[0].text,
                "OPC Clients are currently connected to this server, Exit anyway?");
    }
  }
}

TEST(MainFrame, TrayModeHidesOnMinimiseRestoresOnDoubleClickAndTheIconGoesWithTheFrame) {
  Harness h;
  ui::MainFrame &f = *h.frame;
  f.SetTrayMode(true);
  f.ShowTrayIcon();
  EXPECT_TRUE(f.Tray().Shown());
  EXPECT_EQ(f.Tray().Tip(), "QUOVIN_VTA DA Server 1.16");
  f.show();
  QCoreApplication::processEvents();
  f.showMinimized();
  // The frame hides in a later event, not inside showMinimized. The loop ends as soon as it is
  // hidden, and after 50 rounds at the latest, so a failure shows as a failed check and not as a
  // hang.
  for (int i = 0; i < 50 && f.isVisible(); ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(f.isVisible());
  f.Tray().DoubleClick();
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.isVisible());
  // Being visible isn't enough: a frame shown again with the minimised flag still set would not be
  // restored.
  EXPECT_FALSE(f.windowState() & Qt::WindowMinimized);
  EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 1);
  // Destroying the frame skips the close sequence, so the icon has to be removed by destruction
  // alone.
  h.frame.reset();  // destroyed without a close
  EXPECT_EQ(mfcqt::TrayIcon::ShownCount(), 0);
}

TEST(MainFrame, AutoExitClosesOnlyWhenArmedNoClientAndNothingOpen) {
  Harness h;
  ui::MainFrame &f = *h.frame;
  f.show();
  f.ShowTrayIcon();
  f.AutoExitTick();  // not armed: the class object is not registered yet
  EXPECT_EQ(h.closes, 0);
  f.ArmAutoExit();
  // From here each tick has exactly one obstacle: a client, then a busy worker, then an open modal
  // dialog. A close at any of these ticks points to the condition that was ignored.
  h.clients = 1;
  f.AutoExitTick();
  EXPECT_EQ(h.closes, 0);
  h.clients = 0;
  h.busy = true;
  f.AutoExitTick();
  EXPECT_EQ(h.closes, 0);
  h.busy = false;
  {
    // The dialog lives in its own block, so it is gone before the last tick, when nothing stands
    // in the way any more.
    QDialog dialog(&f);
    dialog.setModal(true);
    dialog.show();
    QCoreApplication::processEvents();
    f.AutoExitTick();
    EXPECT_EQ(h.closes, 0);
  }
  QCoreApplication::processEvents();
  f.AutoExitTick();
  EXPECT_EQ(h.closes, 1);
  // The automatic exit goes through without a question, takes the tray icon away and disarms
  // itself.
  EXPECT_TRUE(h.prompts.asked.empty());
  EXPECT_FALSE(f.Tray().Shown());
  EXPECT_FALSE(f.AutoExitArmed());
}

TEST(ImageToolBar, EachImageStandsAtItsOriginAndItsKeyPixelsShowTheBarBehindIt) {
  Harness h;
  h.frame->resize(1400, 600);  // wide enough for every button
  h.frame->show();
  // The enabled state decides which image set a button draws, so it has to be current before the
  // bar is grabbed.
  h.frame->Binder().Refresh();
  QCoreApplication::processEvents();
  ui::ImageToolBar *bar = h.frame->ToolBar();
  const ui::ToolbarImageSets &sets = bar->ImageSets();
  std::vector<ui::ButtonOrigin> origins = bar->ImageOrigins();
  // 22 of the 29 items are buttons; the other 7 are separators and have no image origin.
  ASSERT_EQ(origins.size(), 22u);
  // Both pictures are brought to one pixel format, and the masks below drop its unused top byte,
  // so that colours compare as plain numbers.
  QImage strip = bar->Strip().convertToFormat(QImage::Format_RGB32);
  QImage tex = bar->Texture();
  QImage shot = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
  int keyPixels = 0, enabledButtons = 0;
  // k counts buttons and not items, because the strip and the origins leave out separators; it
  // moves on at the end of the loop body, past the continue.
  size_t k = 0;
  for (QAction *a : bar->Items()) {
    if (a->isSeparator()) continue;
    // A button the bar had no room for would not be in the picture, and its pixels would be
    // compared with something else.
    ASSERT_TRUE(bar->widgetForAction(a)->isVisible()) << k;
    const ui::PixelImage &set = a->isEnabled() ? sets.normal : sets.disabled;
    enabledButtons += a->isEnabled();
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        // Images stand side by side in the strip, 32 pixels each: for k = 3 and x = 5 the column
        // is 101. bx and by are the same pixel in the bar's coordinates.
        int c = int(k) * 32 + x, bx = origins[k].x + x, by = origins[k].y + y;
        // The bar as drawn shows the image at its origin ...
        ASSERT_EQ(shot.pixel(bx, by) & 0xFFFFFF, set.at(c, y))
            << "button " << k << " at " << x << "," << y;
        // ... and where the strip has the key colour, the bar's own background.
        if ((strip.pixel(c, y) & 0xFFFFFF) == ui::kToolbarKeyColour) {
          ++keyPixels;
          // The texture is tiled from the bar's top left corner, so the position in the bar,
          // modulo the texture's size, gives the background pixel.
          ASSERT_EQ(set.at(c, y), tex.pixel(bx % tex.width(), by % tex.height()) & 0xFFFFFF);
        } else if (!a->isEnabled()) {
          // A disabled button is drawn in greys. Key pixels were dealt with in the branch above,
          // since the background behind them may have a colour.
          uint32_t p = set.at(c, y);
          ASSERT_TRUE(ui::Red(p) == ui::Green(p) && ui::Green(p) == ui::Blue(p));
        }
      }
    ++k;
  }
  EXPECT_EQ(enabledButtons, 2);  // New and Device have handlers here
  // Asks for more than 4400 of the 22528 pixels, so that the background check can't pass by hardly
  // ever being reached.
  EXPECT_GT(keyPixels, 22 * 200);
}
