// Start-up decisions: the settings check against the registry, the decision table, the
// document chosen, an open that fails, the registration exit status and the writes at exit.
#include "ui/core/startup.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

using ui::StartupAction;
using ui::WindowMode;

// Settings go through a full cycle here: load from an empty scoped registry, fail the check, get
// reset, save, then load into a second object. Checking `back` rather than `s` shows what really
// reached the registry.
TEST(Startup, AFirstStartSavesTheCheckedSettings) {
  testenv::ScopedRegistry reg;
  CAppSettings s;
  s.Load();  // nothing stored: the defaults, Version "1.16"
  // These two are set before the reset so that the checks after reloading can tell fields the
  // reset keeps from fields it rewrites, such as the version.
  s.m_fileSource = 0;
  s.m_clientUpdate = 1;
  ASSERT_FALSE(ui::SettingsPass(s));
  // True means the settings failed the check and were reset. The same call on the reloaded
  // settings returns false, so a valid set is left as it is.
  ASSERT_TRUE(ui::ResetSettingsUnlessValid(s));
  ASSERT_TRUE(s.Save());
  CAppSettings back;
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.m_version, "3.10");
  EXPECT_EQ(back.m_vendor, "MORVAX Co.,LTD");
  EXPECT_EQ(back.m_dialogOpenFlag, 1u);
  EXPECT_EQ(back.m_systemTrayFlag, 1u);
  EXPECT_EQ(back.m_fileSource, 0u);    // kept
  EXPECT_EQ(back.m_clientUpdate, 1u);  // kept
  EXPECT_TRUE(ui::SettingsPass(back));
  EXPECT_FALSE(ui::ResetSettingsUnlessValid(back));
}

TEST(Startup, SettingsCheck) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*change)(CAppSettings &);
    bool passes;
  };
  const Case cases[] = {
      {"valid", [](CAppSettings &) {}, true},
      {"DialogOpenFlag 2", [](CAppSettings &s) { s.m_dialogOpenFlag = 2; }, true},
      {"SystemTrayFlag 2", [](CAppSettings &s) { s.m_systemTrayFlag = 2; }, true},
      {"DialogOpenFlag 3", [](CAppSettings &s) { s.m_dialogOpenFlag = 3; }, false},
      {"SystemTrayFlag 0", [](CAppSettings &s) { s.m_systemTrayFlag = 0; }, false},
      {"MultiTagFlag 10", [](CAppSettings &s) { s.m_multiTagFlag = 10; }, false},
      {"CounterS 2", [](CAppSettings &s) { s.m_counterS = 2; }, false},
      {"vendor case", [](CAppSettings &s) { s.m_vendor = "MORVAX CO.,LTD"; }, false},
      {"version 1.16", [](CAppSettings &s) { s.m_version = "1.16"; }, false},
  };
  for (const Case &c : cases) {
    CAppSettings s;
    // Version 1.16 fails the check by itself, so 3.10 goes in first and the case then changes one
    // field. With the order reversed, the "version 1.16" case would be overwritten and would pass.
    s.m_version = "3.10";
    c.change(s);
    EXPECT_EQ(ui::SettingsPass(s), c.passes) << c.name;
  }
}

TEST(Startup, DecisionTable) {
  using W = ui::RegistrationWord;
  struct Case {
    W word;
    bool embedding, automation;
    DWORD dialogOpen, tray;
    StartupAction action;
    bool byCom, chooser;
    WindowMode window;
  };
  // The first row shows that a registration word wins even when the embedding switch is present.
  // In the COM rows the tray value picks the window (1 gives the tray icon, 2 hides it) and a
  // dialog value of 2 adds the chooser.
  const Case cases[] = {
      {W::kRegister, true, false, 2, 1, StartupAction::kRegister, false, false,
       WindowMode::kShowMaximized},
      {W::kUnregister, false, false, 1, 1, StartupAction::kUnregister, false, false,
       WindowMode::kShowMaximized},
      {W::kNone, false, false, 1, 1, StartupAction::kRunWindow, false, false,
       WindowMode::kShowMaximized},
      {W::kNone, false, false, 2, 2, StartupAction::kRunWindow, false, false,
       WindowMode::kShowMaximized},  // by hand: no chooser, tray settings ignored
      {W::kNone, true, false, 1, 1, StartupAction::kRunWindow, true, false,
       WindowMode::kHiddenWithTrayIcon},
      {W::kNone, false, true, 1, 2, StartupAction::kRunWindow, true, false, WindowMode::kHidden},
      {W::kNone, true, false, 2, 1, StartupAction::kRunWindow, true, true,
       WindowMode::kHiddenWithTrayIcon},
  };
  for (const Case &c : cases) {
    ui::CommandLineInfo cmd;
    cmd.embedding = c.embedding;
    cmd.automation = c.automation;
    CAppSettings s;
    s.m_dialogOpenFlag = c.dialogOpen;
    s.m_systemTrayFlag = c.tray;
    ui::StartupPlan p = ui::DecideStartup(c.word, cmd, s);
    // The rows have no names, so the trace prints the five inputs to show which one failed.
    SCOPED_TRACE(testing::Message()
                 << int(c.word) << c.embedding << c.automation << c.dialogOpen << c.tray);
    EXPECT_EQ(p.action, c.action);
    EXPECT_EQ(p.startedByCom, c.byCom);
    EXPECT_EQ(p.runFileChooser, c.chooser);
    EXPECT_EQ(p.window, c.window);
  }
}

TEST(Startup, DocumentChoiceAndAFailedOpen) {
  struct Case {
    const char *cmdFile, *recent;
    bool recentExists;
    bool open;
    const char *file;
    ui::OpenFailureStep onFailure;
  };
  using F = ui::OpenFailureStep;
  const Case cases[] = {
      {"", "", false, false, "", F::kEndStartup},
      {"", "/srv/a.tdb", true, true, "/srv/a.tdb", F::kNewDocument},
      {"", "/srv/gone.tdb", false, false, "", F::kEndStartup},
      {"/srv/b.tdb", "/srv/a.tdb", true, true, "/srv/b.tdb", F::kEndStartup},
  };
  for (const Case &c : cases) {
    ui::CommandLineInfo cmd;
    cmd.fileName = c.cmdFile;
    // The existence test is passed in, so no file has to be on disk. It answers true only for the
    // recent file, which means the last row also shows that a file from the command line is chosen
    // without being found first.
    ui::DocumentChoice d = ui::ChooseDocument(
        cmd, c.recent, [&](const std::string &f) { return f == c.recent && c.recentExists; });
    EXPECT_EQ(d.open, c.open) << c.cmdFile << c.recent;
    EXPECT_EQ(d.file, c.file);
    // The failure step matters only if a file was to be opened. In rows with `open` false, the
    // last column is not compared.
    if (d.open) {
      EXPECT_EQ(ui::OnDocumentOpenFailed(d), c.onFailure) << c.cmdFile << c.recent;
    }
  }
}

// Success has to be exactly 0, while failure may be any other value. The flag given to
// PlanShutdownWrites switches all three writes together: the && needs every one on, the || needs
// every one off.
TEST(Startup, RegistrationStatusAndWritesAtExit) {
  EXPECT_EQ(ui::RegistrationExitStatus(true), 0);
  EXPECT_NE(ui::RegistrationExitStatus(false), 0);
  ui::ShutdownWrites normal = ui::PlanShutdownWrites(false);
  EXPECT_TRUE(normal.saveProfile && normal.deleteOtherHiveList && normal.saveSettings);
  ui::ShutdownWrites after = ui::PlanShutdownWrites(true);
  EXPECT_FALSE(after.saveProfile || after.deleteOtherHiveList || after.saveSettings);
}
