// The configuration window's composition on the offscreen platform, with a real document and
// a private registry: Open, the recent-file list and its failures, Save As, the save prompt of
// a modified configuration, and the status-bar texts of the current node.
#include "ui/widgets/config_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <filesystem>
#include <fstream>

#include "support/run_capture.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "ui/core/ids.h"
#include "ui/core/profile.h"
#include "ui/core/tables.h"

namespace {

struct ScriptedPrompts : mfc::PromptService {
  std::vector<mfc::PromptAnswer> answers;  // in order; kNo once they run out
  std::vector<mfc::Prompt> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p);
    if (answers.empty()) return mfc::PromptAnswer::kNo;
    mfc::PromptAnswer a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

class ConfigWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int st = -1;
    testenv::RunCapture({DEMO_MAKER, demo_, "1502"}, &st);
    ASSERT_EQ(st, 0);
    profile_.LoadStdProfileSettings(16);
    ASSERT_TRUE(doc_.OnNewDocument());
    ui::ConfigWindowOptions o;
    o.doc = &doc_;
    o.profile = &profile_;
    o.liveComObjects = [this] { return clients_; };
    o.closed = [this] { ++closes_; };
    o.prompts = &prompts_;
    o.askOpenFile = [this] { return openAnswer_; };
    o.askSaveFile = [this](const std::string &) { return saveAnswer_; };
    window_ = std::make_unique<ui::ConfigWindow>(o);
  }
  void TearDown() override { window_.reset(); }
  void Invoke(unsigned id) {
    window_->Frame().Router().Invoke(id);
    window_->Frame().Binder().Refresh();
  }
  // The File menu's text of entry id, "" when it has none.
  QString MenuText(unsigned id) {
    QAction *a = window_->Frame().MenuAction(id);
    return a ? a->text() : QString();
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  std::string demo_ = dir_.file("demo.tdb");
  CAppSettings settings_;
  ui::CProfile profile_{settings_};
  CDoc doc_;
  long clients_ = 0;
  int closes_ = 0;
  ScriptedPrompts prompts_;
  std::string openAnswer_, saveAnswer_;
  std::unique_ptr<ui::ConfigWindow> window_;
};

TEST_F(ConfigWindowTest, OpenShowsTheFileInTheRecentListAndTheNodeInTheStatusBar) {
  ui::MainFrame &f = window_->Frame();
  EXPECT_EQ(f.windowTitle(), "MORVAX - QUOVIN_VTA DA Server (Ver 1.16)");
  f.Binder().Refresh();
  // Nothing listed: the disabled placeholder.
  EXPECT_EQ(MenuText(ui::ids::kFileMruFirst), "Recent File");
  EXPECT_FALSE(f.MenuAction(ui::ids::kFileMruFirst)->isEnabled());
  // No current node: pane 2 is cleared, pane 1 keeps its text.
  f.SetNodeText("old");
  f.SetScanTimeText("old");
  window_->RefreshStatusPanes();
  EXPECT_EQ(f.StatusPane(1)->text(), "old");
  EXPECT_EQ(f.StatusPane(2)->text(), "");

  openAnswer_ = demo_;
  Invoke(ui::ids::kFileOpen);
  EXPECT_EQ(doc_.GetPathName(), demo_);
  EXPECT_EQ(MenuText(ui::ids::kFileMruFirst),
            QString::fromStdString(ui::RecentFileMenuText(0, demo_)));
  EXPECT_TRUE(f.MenuAction(ui::ids::kFileMruFirst)->isEnabled());
  EXPECT_EQ((*profile_.RecentFiles())[0], demo_);
  // The first device is the current node: its name and its own tags, and its pass time.
  ASSERT_NE(doc_.m_pSelection, nullptr);
  EXPECT_EQ(doc_.m_pSelection->m_name, "Sim");
  ODevice *sim = doc_.m_pSelection->GetDevice();
  ASSERT_NE(sim, nullptr);
  sim->m_pParams->m_lastPassTime = 42;
  window_->RefreshStatusPanes();
  EXPECT_EQ(f.StatusPane(1)->text(), QString::fromStdString(ui::NodeTagCountText(
                                         "Sim", int(doc_.m_pSelection->m_tags.size()))));
  EXPECT_EQ(f.StatusPane(2)->text(), "Avg Scan Time: 42 ms");
  // While the tag list is the active view, the texts stay as they are.
  f.show();
  QCoreApplication::processEvents();
  f.Pane(1)->setFocus(Qt::OtherFocusReason);
  QApplication::setActiveWindow(&f);
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), f.Pane(1));
  sim->m_pParams->m_lastPassTime = 7;
  window_->RefreshStatusPanes();
  EXPECT_EQ(f.StatusPane(2)->text(), "Avg Scan Time: 42 ms");
  // Back in the tree, they follow the node again.
  f.Pane(0)->setFocus(Qt::OtherFocusReason);
  QCoreApplication::processEvents();
  window_->RefreshStatusPanes();
  EXPECT_EQ(f.StatusPane(2)->text(), "Avg Scan Time: 7 ms");
}

TEST_F(ConfigWindowTest, ARecentFileThatFailsToOpenLosesItsEntryAndGivesANewConfiguration) {
  const std::string gone = dir_.file("gone.tdb");
  ASSERT_TRUE(window_->OpenDocument(demo_));
  profile_.RecentFiles()->Add(gone);  // listed, but no such file
  ASSERT_EQ((*profile_.RecentFiles())[0], gone);
  prompts_.asked.clear();
  Invoke(ui::ids::kFileMruFirst);
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_NE(prompts_.asked[0].text.find(gone), std::string::npos) << prompts_.asked[0].text;
  EXPECT_EQ(prompts_.asked[0].caption, "QUOVINSvr");
  EXPECT_EQ((*profile_.RecentFiles())[0], demo_);
  EXPECT_TRUE((*profile_.RecentFiles())[1].empty());
  EXPECT_TRUE(doc_.GetPathName().empty());
  EXPECT_TRUE(doc_.m_root.m_groups.empty());
  EXPECT_EQ(doc_.m_ports.size(), size_t(CDoc::kPortCount));
  EXPECT_EQ(MenuText(ui::ids::kFileMruFirst + 1), "");
}

TEST_F(ConfigWindowTest, WithClientsConnectedARecentFileIsRefusedAndEverythingStays) {
  ASSERT_TRUE(window_->OpenDocument(demo_));
  const std::string other = dir_.file("other.tdb");
  std::filesystem::copy_file(demo_, other);
  profile_.RecentFiles()->Add(other);
  clients_ = 1;
  InterlockedIncrement(&g_moduleLockCount);  // what the document checks
  prompts_.asked.clear();
  Invoke(ui::ids::kFileMruFirst);
  InterlockedDecrement(&g_moduleLockCount);
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_EQ(prompts_.asked[0].text, CDoc::kClientsConnectedText);
  EXPECT_EQ(doc_.GetPathName(), demo_);
  EXPECT_FALSE(doc_.m_root.m_groups.empty());
  EXPECT_EQ((*profile_.RecentFiles())[0], other);
}

TEST_F(ConfigWindowTest, SaveAsAddsTheExtensionAndAModifiedConfigurationIsOfferedForSaving) {
  ASSERT_TRUE(window_->OpenDocument(demo_));
  saveAnswer_ = dir_.file("copy");
  Invoke(ui::ids::kFileSaveAs);
  const std::string copy = dir_.file("copy.tdb");
  EXPECT_EQ(doc_.GetPathName(), copy);
  EXPECT_TRUE(std::filesystem::is_regular_file(copy));
  EXPECT_EQ((*profile_.RecentFiles())[0], copy);
  EXPECT_EQ((*profile_.RecentFiles())[1], demo_);
  // The copy opens with the same devices.
  {
    CDoc again;
    ASSERT_TRUE(again.OnOpenDocument(copy.c_str()));
    EXPECT_EQ(again.m_root.m_groups.size(), doc_.m_root.m_groups.size());
  }

  // Modified, then New: Cancel keeps everything; No makes the new configuration unsaved.
  doc_.SetModifiedFlag(true);
  prompts_.answers = {mfc::PromptAnswer::kCancel};
  Invoke(ui::ids::kFileNew);
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_EQ(prompts_.asked[0].text, "Save changes to copy.tdb?");
  EXPECT_EQ(doc_.GetPathName(), copy);
  prompts_.answers = {mfc::PromptAnswer::kNo};
  Invoke(ui::ids::kFileNew);
  EXPECT_TRUE(doc_.GetPathName().empty());
  EXPECT_TRUE(doc_.m_root.m_groups.empty());
  // Modified and never saved: Yes asks for a name first (Save As); no name, no New.
  doc_.SetModifiedFlag(true);
  saveAnswer_.clear();
  prompts_.answers = {mfc::PromptAnswer::kYes};
  EXPECT_FALSE(window_->NewDocument());
  EXPECT_TRUE(doc_.IsModified());
  // Save of a document with a file writes that file.
  ASSERT_TRUE(window_->OpenDocument(copy));
  std::filesystem::remove(copy);
  Invoke(ui::ids::kFileSave);
  EXPECT_TRUE(std::filesystem::is_regular_file(copy));
}

TEST_F(ConfigWindowTest, ARunningWorkerDefersTheAutoExitUntilItEnds) {
  bool busy = true;
  window_->AddBusyCheck([&busy] { return busy; });
  window_->Frame().ArmAutoExit();
  window_->Frame().AutoExitTick();
  EXPECT_EQ(closes_, 0);
  busy = false;
  window_->Frame().AutoExitTick();
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(prompts_.asked.empty());
}

}  // namespace
