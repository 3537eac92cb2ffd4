// The configuration window with all its parts in, on the demo configuration (offscreen, a real
// document, a private registry, scripted prompts and dialogs): the tree and the list show the
// configuration, every command of the menus reaches the handler of the part that owns it and is
// enabled by that part's rule, and the commands that change something do it from the menus,
// the accelerators, the keyboard and the context menus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPageSetupDialog>
#include <QTest>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/mfcqt/qt_app.h"
#include "support/run_capture.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "ui/core/device_sheet.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"
#include "ui/core/tag_dialogs.h"
#include "ui/widgets/about_dialog.h"
#include "ui/widgets/config_window.h"
#include "ui/widgets/initial_setting_dialog.h"
#include "ui/widgets/tag_command_wiring.h"
#include "ui/widgets/tag_list_view.h"
#include "ui/widgets/toolbar.h"
#include "ui/widgets/tree_view.h"

namespace {

namespace ids = ui::ids;

// The controls of a dialog model run without a window.
class MapControls final : public mfc::DialogControls {
 public:
  std::string GetText(int id) const override {
    auto it = text.find(id);
    return it == text.end() ? std::string() : it->second;
  }
  void SetText(int id, const std::string &t) override { text[id] = t; }
  int GetInt(int id) const override {
    auto it = ints.find(id);
    return it == ints.end() ? -1 : it->second;
  }
  void SetInt(int id, int v) override { ints[id] = v; }
  void Focus(int) override {}
  std::map<int, std::string> text;
  std::map<int, int> ints;
};

struct ScriptedPrompts : mfc::PromptService {
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    return mfc::PromptAnswer::kOk;
  }
};

class ConfigWindowPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int st = -1;
    testenv::RunCapture({DEMO_MAKER, demo_, "1502"}, &st);
    ASSERT_EQ(st, 0);
    QApplication::clipboard()->clear();
    profile_.LoadStdProfileSettings(16);
    ASSERT_TRUE(doc_.OnNewDocument());
    ui::ConfigWindowOptions o;
    o.doc = &doc_;
    o.profile = &profile_;
    o.closed = [] {};
    o.prompts = &prompts_;
    o.runDialog = [this](QDialog &d) {
      dialogs_.push_back(d.metaObject()->className());
      if (dynamic_cast<ui::AboutDialog *>(&d)) dialogs_.back() = "About";
      if (dynamic_cast<ui::InitialSettingDialog *>(&d)) dialogs_.back() = "InitialSetting";
      if (dynamic_cast<QPageSetupDialog *>(&d)) dialogs_.back() = "PageSetup";
      return int(QDialog::Rejected);
    };
    o.tagDialogs.tagSheet = [this](ui::TagSheet &s) {
      dialogs_.push_back("TagSheet:" + s.settings.Tag()->m_name);
      return false;
    };
    // The user types groupName_ and presses OK once (empty: Cancel).
    o.tagDialogs.groupName = [this](ui::GroupNameModel &m) {
      dialogs_.push_back("GroupName:" + m.m_name);
      if (groupName_.empty()) return false;
      MapControls c;
      mfc::UpdateData(m, c, false);
      c.SetText(ui::groupctl::kName, groupName_);
      return m.Validate(c, &prompts_);
    };
    o.runDeviceSheet = [this](ui::devsheet::DeviceSheetModel &) {
      dialogs_.push_back("DeviceSheet");
      return false;
    };
    window_ = std::make_unique<ui::ConfigWindow>(o);
    ASSERT_TRUE(window_->OpenDocument(demo_));
    ui::MainFrame &f = window_->Frame();
    f.resize(1000, 600);
    f.show();
    QApplication::setActiveWindow(&f);
    QCoreApplication::processEvents();
  }
  void TearDown() override { window_.reset(); }

  OTagGroup *Node(const std::string &name) {
    for (OTagGroup *g : doc_.m_root.m_groups)
      if (g->m_name == name) return g;
    return nullptr;
  }
  void Focus(QWidget *w) {
    w->setFocus(Qt::OtherFocusReason);
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), w);
  }
  // Selects node as the user does, by making its item the tree's current one.
  void ClickNode(OTagGroup *node) {
    ui::DeviceTreeView &tree = window_->Tree();
    ASSERT_NE(tree.ItemOf(node), nullptr);
    tree.setCurrentItem(tree.ItemOf(node));
    QCoreApplication::processEvents();
  }
  // Makes row the list's current and only selected row.
  void FocusRow(int row) {
    ui::TagListView &list = window_->List();
    QModelIndex i = list.Model().index(row, 0);
    list.selectionModel()->setCurrentIndex(
        i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    Focus(&list);
  }
  bool Enabled(unsigned id) { return window_->Frame().Router().QueryState(id).enabled; }
  bool Invoke(unsigned id) { return window_->Frame().Router().Invoke(id); }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  std::string demo_ = dir_.file("demo.tdb");
  CAppSettings settings_;
  ui::CProfile profile_{settings_};
  CDoc doc_;
  ScriptedPrompts prompts_;
  std::vector<std::string> dialogs_;
  std::string groupName_;
  std::unique_ptr<ui::ConfigWindow> window_;
};

TEST_F(ConfigWindowPartsTest, TheTreeShowsTheDevicesAndTheListTheTagsOfTheNodeClicked) {
  ui::DeviceTreeView &tree = window_->Tree();
  ui::TagListView &list = window_->List();
  EXPECT_EQ(window_->Frame().Pane(0), &tree);
  EXPECT_EQ(window_->Frame().Pane(1), &list);
  std::vector<std::string> shown;
  for (int i = 0; i < tree.topLevelItemCount(); ++i)
    shown.push_back(tree.topLevelItem(i)->text(0).toStdString());
  EXPECT_EQ(shown, (std::vector<std::string>{"Sim", "SimModbus", "Plc"}));

  OTagGroup *plc = Node("Plc");
  ASSERT_NE(plc, nullptr);
  ClickNode(plc);
  EXPECT_EQ(doc_.m_pSelection, plc);
  std::vector<std::string> rows;
  for (ORS485Tag *t : list.Model().Rows()) rows.push_back(t->m_name);
  EXPECT_EQ(rows, (std::vector<std::string>{"HR0", "HR1"}));
  EXPECT_EQ(list.Model().data(list.Model().index(0, 0), Qt::DisplayRole).toString(), "HR0");

  plc->GetDevice()->m_pParams->m_lastPassTime = 42;
  window_->RefreshStatusPanes();
  EXPECT_EQ(window_->Frame().StatusPane(1)->text(), "Plc has 2 Tags");
  EXPECT_EQ(window_->Frame().StatusPane(2)->text(), "Avg Scan Time: 42 ms");
  // While the list is the active view the texts stay; back in the tree they follow again.
  FocusRow(0);
  plc->GetDevice()->m_pParams->m_lastPassTime = 7;
  window_->RefreshStatusPanes();
  EXPECT_EQ(window_->Frame().StatusPane(2)->text(), "Avg Scan Time: 42 ms");
  Focus(&tree);
  window_->RefreshStatusPanes();
  EXPECT_EQ(window_->Frame().StatusPane(2)->text(), "Avg Scan Time: 7 ms");
}

// The module search's worker holds the tree lock while it waits for the window thread to take
// a hint: the status-bar refresh must not wait for that lock meanwhile.
TEST_F(ConfigWindowPartsTest,
       TheStatusRefreshNeverWaitsForATreeLockHeldByAWorkerWaitingOnTheWindow) {
  ClickNode(Node("Plc"));
  Focus(&window_->Tree());
  mfc::Dispatcher *window = window_->Context().dispatcher;
  std::atomic<bool> holding{false};
  bool hintRan = false;
  std::thread worker([&] {
    CLockGuard lock(g_configTreeLock);
    holding = true;
    window->InvokeBlocking([&] { hintRan = true; });
  });
  while (!holding) std::this_thread::yield();
  window_->RefreshStatusPanes();  // comes back although the lock is taken
  EXPECT_TRUE(QTest::qWaitFor([&] { return hintRan; }, 20000));
  worker.join();
  window_->RefreshStatusPanes();
  EXPECT_EQ(window_->Frame().StatusPane(1)->text(), "Plc has 2 Tags");
}

// Every command of the menus, in three states of the window: a Modbus device current with the
// tree focused, one of its tags focused in the list, and a new configuration (no node).
TEST_F(ConfigWindowPartsTest, EveryMenuCommandIsEnabledByTheRuleOfThePartThatHandlesIt) {
  struct Row {
    unsigned id;
    bool device, tag, none;
  };
  const Row table[] = {
      {ids::kFileNew, true, true, true},
      {ids::kFileOpen, true, true, true},
      {ids::kFileSave, true, true, true},
      {ids::kFileSaveAs, true, true, true},
      {ids::kFilePrintSetup, true, true, true},
      {ids::kFilePrintPreview, true, true, true},  // the tree prints; the list says it cannot
      {ids::kFilePrint, true, true, true},
      {ids::kFileMruFirst, true, true, true},  // the demo is listed
      {ids::kAppExit, true, true, true},
      {ids::kAddDevice, true, true, true},
      {ids::kAddGroup, true, true, false},
      {ids::kAddTag, true, true, false},
      {ids::kAddSearchModules, true, true, true},
      {ids::kAddGenerateTags, false, false, false},  // a Modbus device
      {ids::kAddMultiTags, true, true, false},
      {ids::kEditCut, false, true, false},
      {ids::kEditCopy, false, true, false},
      {ids::kEditPaste, false, false, false},  // nothing on the clipboard
      {ids::kEditDelete, true, true, false},
      {ids::kEditExpandAll, true, false, true},  // the tree's, while it is the active view
      {ids::kEditShrinkAll, true, false, true},
      {ids::kEditProperties, true, true, false},
      {ids::kViewMonitor, true, true, false},  // a configuration without devices: nothing
      {ids::kViewStatusBar, true, true, true},
      {ids::kViewToolbar, true, true, true},
      {ids::kOptionsInitialStatus, true, true, true},
      {ids::kHelpUsersManual, true, true, true},
      {ids::kHelpOpcOverview, true, true, true},
      {ids::kHelpDaCustom, true, true, true},
      {ids::kHelpDaAutomation, true, true, true},
      {ids::kHelpOpcCommon, true, true, true},
      {ids::kHelpWebSite, true, true, true},
      {ids::kFileSendMail, true, true, true},
      {ids::kAppAbout, true, true, true},
      {ids::kEditUndo, false, false, false},  // an accelerator without a handler
      {ids::kNextPane, true, true, true},
  };
  // Every command of the menu bar is in the table.
  for (const ui::Menu &menu : ui::MainMenu())
    for (const ui::MenuEntry &item : menu.entries) {
      if (item.kind != ui::MenuEntry::kCommand) continue;
      bool listed = false;
      for (const Row &r : table) listed = listed || r.id == item.id;
      EXPECT_TRUE(listed) << "menu command " << item.id << " (" << item.text << ")";
    }

  ClickNode(Node("Plc"));
  Focus(&window_->Tree());
  for (const Row &r : table) EXPECT_EQ(Enabled(r.id), r.device) << "device current, id " << r.id;
  FocusRow(0);
  ASSERT_NE(window_->Context().focusedTag(), nullptr);
  for (const Row &r : table) EXPECT_EQ(Enabled(r.id), r.tag) << "tag focused, id " << r.id;
  ASSERT_TRUE(window_->NewDocument());
  Focus(&window_->Tree());
  ASSERT_EQ(doc_.m_pSelection, nullptr);
  for (const Row &r : table) EXPECT_EQ(Enabled(r.id), r.none) << "no node, id " << r.id;
}

TEST_F(ConfigWindowPartsTest, PropertiesOpensTheDialogOfWhatTheFocusedViewShows) {
  OTagGroup *plc = Node("Plc");
  // A device in the tree: its sheet, from the menu and from a double click.
  ClickNode(plc);
  Focus(&window_->Tree());
  EXPECT_TRUE(Invoke(ids::kEditProperties));
  QRect r = window_->Tree().visualItemRect(window_->Tree().ItemOf(plc));
  QTest::mouseDClick(window_->Tree().viewport(), Qt::LeftButton, {}, r.center());
  // A tag in the list: the tag sheet, from the menu and from a double click.
  FocusRow(1);
  EXPECT_TRUE(Invoke(ids::kEditProperties));
  QRect row = window_->List().visualRect(window_->List().Model().index(1, 0));
  QTest::mouseDClick(window_->List().viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"DeviceSheet", "DeviceSheet", "TagSheet:HR1",
                                                "TagSheet:HR1"}));

  // A group in the tree: the group name dialog, whose name becomes the group's.
  dialogs_.clear();
  groupName_ = "Pumps";
  Focus(&window_->Tree());
  ASSERT_TRUE(Invoke(ids::kAddGroup));
  ASSERT_EQ(plc->m_groups.size(), 1u);
  OTagGroup *pumps = plc->m_groups.front();
  EXPECT_EQ(pumps->m_name, "Pumps");
  EXPECT_EQ(doc_.m_pSelection, pumps);  // the tree selected the new group
  groupName_ = "Valves";
  Focus(&window_->Tree());
  ASSERT_TRUE(Invoke(ids::kEditProperties));
  EXPECT_EQ(pumps->m_name, "Valves");
  EXPECT_EQ(window_->Tree().ItemOf(pumps)->text(0), "Valves");
  EXPECT_TRUE(doc_.IsModified());
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"GroupName:Group", "GroupName:Pumps"}));
}

// The view that had the focus last keeps its commands while the focus is elsewhere (another
// window is active, a widget outside the panes has it).
TEST_F(ConfigWindowPartsTest, TheActiveViewKeepsItsCommandsWhileTheFocusIsElsewhere) {
  ClickNode(Node("Plc"));
  Focus(&window_->Tree());
  QApplication::focusWidget()->clearFocus();
  ASSERT_EQ(QApplication::focusWidget(), nullptr);
  EXPECT_TRUE(Enabled(ids::kEditExpandAll));
  EXPECT_FALSE(Enabled(ids::kEditCopy));
  ASSERT_TRUE(Invoke(ids::kEditProperties));
  FocusRow(0);
  QApplication::focusWidget()->clearFocus();
  ASSERT_EQ(QApplication::focusWidget(), nullptr);
  EXPECT_FALSE(Enabled(ids::kEditExpandAll));
  EXPECT_TRUE(Enabled(ids::kEditCopy));
  ASSERT_TRUE(Invoke(ids::kEditProperties));
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"DeviceSheet", "TagSheet:HR0"}));
}

TEST_F(ConfigWindowPartsTest, NewGroupsGoInNameOrderAndASiblingsNameIsRefused) {
  OTagGroup *plc = Node("Plc");
  for (const char *name : {"Zeta", "alpha", "ZETA"}) {
    groupName_ = name;
    ClickNode(plc);
    Focus(&window_->Tree());
    ASSERT_TRUE(Invoke(ids::kAddGroup)) << name;
  }
  std::vector<std::string> names;
  for (OTagGroup *g : plc->m_groups) names.push_back(g->m_name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta"}));
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_EQ(prompts_.asked[0].text, ui::kDuplicateNameText);
  // The same check for a group's new name; its own name is no clash.
  OTagGroup *alpha = plc->m_groups.front();
  ClickNode(alpha);
  Focus(&window_->Tree());
  groupName_ = "zeta";
  ASSERT_TRUE(Invoke(ids::kEditProperties));
  EXPECT_EQ(alpha->m_name, "alpha");
  EXPECT_EQ(prompts_.asked.size(), 2u);
  groupName_ = "ALPHA";
  ASSERT_TRUE(Invoke(ids::kEditProperties));
  EXPECT_EQ(alpha->m_name, "ALPHA");
  EXPECT_EQ(prompts_.asked.size(), 2u);
}

TEST_F(ConfigWindowPartsTest, DeleteRemovesAnUnreferencedNodeFromTheMenuTheKeyAndTheContextMenu) {
  ui::DeviceTreeView &tree = window_->Tree();
  OTagGroup *sim = Node("SimModbus");
  ClickNode(sim);
  Focus(&tree);
  // Referenced (an OPC item holds it): refused by the menu state and by the key.
  sim->AddRef();
  EXPECT_FALSE(Enabled(ids::kEditDelete));
  QTest::keyClick(&tree, Qt::Key_Delete);
  EXPECT_NE(Node("SimModbus"), nullptr);
  sim->Release();
  ASSERT_TRUE(Enabled(ids::kEditDelete));
  ASSERT_TRUE(Invoke(ids::kEditDelete));
  EXPECT_EQ(Node("SimModbus"), nullptr);
  EXPECT_EQ(tree.topLevelItemCount(), 2);

  // The Delete key on the tree.
  ClickNode(Node("Plc"));
  Focus(&tree);
  QTest::keyClick(&tree, Qt::Key_Delete);
  EXPECT_EQ(Node("Plc"), nullptr);
  ASSERT_EQ(tree.topLevelItemCount(), 1);

  // The context menu's Delete on the one node left.
  OTagGroup *last = Node("Sim");
  ASSERT_NE(last, nullptr);
  QRect r = tree.visualItemRect(tree.ItemOf(last));
  std::vector<unsigned> offered;
  tree.RunContextMenu(r.center(), [&](QMenu &menu) -> QAction * {
    QAction *del = nullptr;
    for (QAction *a : menu.actions()) {
      if (a->isSeparator()) continue;
      offered.push_back(a->data().toUInt());
      if (a->data().toUInt() == ids::kEditDelete && a->isEnabled()) del = a;
    }
    return del;
  });
  EXPECT_EQ(offered, (std::vector<unsigned>{ids::kEditPaste, ids::kEditDelete, ids::kAddGroup,
                                            ids::kAddTag, ids::kEditProperties}));
  EXPECT_TRUE(doc_.m_root.m_groups.empty());
  EXPECT_EQ(tree.topLevelItemCount(), 0);
}

TEST_F(ConfigWindowPartsTest, CopyAndPasteATagFromTheAcceleratorsIntoAnotherDevice) {
  OTagGroup *plc = Node("Plc");
  OTagGroup *modbus = Node("SimModbus");
  const size_t before = modbus->m_tags.size();
  ClickNode(plc);
  FocusRow(0);
  QTest::keyClick(&window_->Frame(), Qt::Key_C, Qt::ControlModifier);
  ClickNode(modbus);
  Focus(&window_->Tree());
  ASSERT_TRUE(testqt::ProcessUntil([&] { return Enabled(ids::kEditPaste); }));
  QTest::keyClick(&window_->Frame(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(modbus->m_tags.size(), before + 1);
  std::vector<std::string> rows;
  for (ORS485Tag *t : window_->List().Model().Rows()) rows.push_back(t->m_name);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "HR0"), rows.end());
  EXPECT_EQ(plc->m_tags.size(), 2u);  // a copy: the source keeps its tag
}

// The dialogs of the commands, from the toolbar, the menus and the accelerators.
TEST_F(ConfigWindowPartsTest, TheCommandsDialogsOpenFromTheToolbarTheMenusAndTheAccelerators) {
  ui::MainFrame &f = window_->Frame();
  ClickNode(Node("Plc"));
  Focus(&window_->Tree());
  f.Binder().Refresh();
  QAction *about = nullptr;
  for (QAction *a : f.ToolBar()->Items())
    if (!a->isSeparator() && a->data().toUInt() == ids::kAppAbout) about = a;
  ASSERT_NE(about, nullptr);
  about->trigger();
  f.MenuAction(ids::kOptionsInitialStatus)->trigger();
  f.MenuAction(ids::kFilePrintSetup)->trigger();
  const size_t devices = doc_.m_root.m_groups.size();
  QTest::keyClick(&f, Qt::Key_D, Qt::ControlModifier);  // New Device: the sheet, cancelled
  EXPECT_EQ(doc_.m_root.m_groups.size(), devices);
  groupName_.clear();
  QTest::keyClick(&f, Qt::Key_G, Qt::ControlModifier);  // New Group: the dialog, cancelled
  EXPECT_TRUE(Node("Plc")->m_groups.empty());
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"About", "InitialSetting", "PageSetup",
                                                "DeviceSheet", "GroupName:Group"}));
}

TEST_F(ConfigWindowPartsTest, TheMonitorShowsValuesInTheListAndLocksTheTreeWhileItRuns) {
  ClickNode(Node("Sim"));
  Focus(&window_->Tree());
  ASSERT_TRUE(Invoke(ids::kViewMonitor));
  ui::TagCommands &tags = window_->Tags();
  ASSERT_TRUE(tags.Monitor().Running());
  EXPECT_TRUE(window_->Frame().Router().QueryState(ids::kViewMonitor).checked);
  // The list's own timer refreshes the values: one refresh, not two timers doing the same.
  EXPECT_FALSE(tags.RefreshRunning());
  ui::TagListModel &model = window_->List().Model();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.ValuesShown(); }, 20000));
  EXPECT_FALSE(model.data(model.index(0, 3), Qt::DisplayRole).toString().isEmpty());
  for (unsigned id : {ids::kAddDevice, ids::kAddGroup, ids::kAddTag, ids::kAddSearchModules,
                      ids::kOptionsInitialStatus, ids::kEditDelete})
    EXPECT_FALSE(Enabled(id)) << id;
  ASSERT_TRUE(Invoke(ids::kViewMonitor));
  EXPECT_FALSE(tags.Monitor().Running());
  EXPECT_FALSE(model.ValuesShown());
  EXPECT_TRUE(Enabled(ids::kAddDevice));

  // The window may go while the Monitor runs: it stops first, the document stays whole.
  ASSERT_TRUE(Invoke(ids::kViewMonitor));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.ValuesShown(); }, 20000));
  window_.reset();
  EXPECT_EQ(doc_.m_monitorOn.load(), 0);
  EXPECT_EQ(Node("Sim")->m_refCount, 0);
}

}  // namespace
