// The Initial Setting dialog's model against the registry store: the radio buttons it starts
// with, the click rules of the pairs, every value saved by OK and read back, the communication
// mechanism reaching the document only when no OPC object lives, the log path's split and its
// folder, and a save that fails.
#include "ui/core/initial_setting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace {

namespace is = ui::initial_setting;
// The tests prepare and check values under this one subkey of HKEY_LOCAL_MACHINE, so what they
// store is what the model loads and what OK writes back.
constexpr const char *kKey = CAppSettings::kSubkey;

// A failed ASSERT_TRUE in here leaves only this helper. The failure is recorded, but the calling
// test runs on without the value.
void StoreDword(const char *name, DWORD v) {
  ASSERT_TRUE(reg::WriteDword(HKEY_LOCAL_MACHINE, kKey, name, v));
}

// The start value 0xDEADBEEF comes back when the read fails, so a missing value also fails the
// caller's comparison instead of passing as 0. EXPECT_TRUE is needed because the fatal ASSERT
// macros work only in functions that return void.
DWORD StoredDword(const char *name) {
  DWORD v = 0xDEADBEEF;
  EXPECT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, kKey, name, &v)) << name;
  return v;
}

std::string StoredString(const char *name) {
  std::string v = "<missing>";
  EXPECT_TRUE(reg::ReadString(HKEY_LOCAL_MACHINE, kKey, name, &v)) << name;
  return v;
}

// Walks the pairs in the order of kPairs, the upper button before the lower one. A pair with both
// or neither button checked changes the length of the result, so comparing the whole vector also
// proves that each pair has exactly one button checked.
std::vector<int> CheckedIds(const ui::InitialSettingModel &m) {
  std::vector<int> out;
  for (const is::RadioPair &p : is::kPairs) {
    if (m.Checked(p.upper)) out.push_back(p.upper);
    if (m.Checked(p.lower)) out.push_back(p.lower);
  }
  return out;
}

// Reads the raw bytes, so two results are equal only when the file is unchanged to the last byte.
// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(InitialSetting, AFirstStartShowsTheDefaults) {
  testenv::ScopedRegistry r;
  ui::InitialSettingModel m;
  m.Load();
  EXPECT_EQ(CheckedIds(m),
            (std::vector<int>{is::kLastOne, is::kAdministrator, is::kMinimize, is::kMultiThread}));
  EXPECT_EQ(m.LogPathText(), "C:\\OPCDbg.log");
  EXPECT_FALSE(m.LogPathEditable());
}

TEST(InitialSetting, TheRadioButtonsStartFromTheStoredValues) {
  struct Case {
    DWORD open, tray, client, source;
    std::vector<int> checked;
  };
  // The expected ids follow the order of the pairs: startup file, File Source, tray, communication
  // mechanism. The third row uses 7 and 5 to show that just the value 0 is special in the last
  // two: client 7 checks Single Thread like 1, and source 5 checks Administrator like 1.
  const Case cases[] = {
      {1, 1, 0, 1, {is::kLastOne, is::kAdministrator, is::kMinimize, is::kMultiThread}},
      {1, 2, 1, 0, {is::kLastOne, is::kCurrentUser, is::kHide, is::kSingleThread}},
      {2, 1, 7, 5, {is::kUserSelect, is::kAdministrator, is::kMinimize, is::kSingleThread}},
      {2, 2, 0, 0, {is::kUserSelect, is::kCurrentUser, is::kHide, is::kMultiThread}},
      // Any other combination of the first two: Last One and Hide.
      {3, 1, 0, 1, {is::kLastOne, is::kAdministrator, is::kHide, is::kMultiThread}},
      {2, 0, 0, 1, {is::kLastOne, is::kAdministrator, is::kHide, is::kMultiThread}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.open << "/" << c.tray << "/" << c.client);
    // Each case gets its own registry scope inside the loop, so no value of one row is left for
    // the next.
    testenv::ScopedRegistry r;
    StoreDword("DialogOpenFlag", c.open);
    StoreDword("SystemTrayFlag", c.tray);
    StoreDword("ClientUpdate", c.client);
    StoreDword("File Source", c.source);
    ui::InitialSettingModel m;
    ASSERT_TRUE(m.Load());
    EXPECT_EQ(CheckedIds(m), c.checked);
  }
}

TEST(InitialSetting, ClicksKeepEachPairExclusiveAndResyncTheOtherStartupPair) {
  testenv::ScopedRegistry r;
  ui::InitialSettingModel m;
  m.Load();
  // The click sets DialogOpenFlag to 2. The later click on Hide then sets the tray pair and checks
  // the startup pair again from that flag, which is why User Select has to survive it.
  m.Click(is::kUserSelect);
  EXPECT_TRUE(m.Checked(is::kUserSelect));
  EXPECT_FALSE(m.Checked(is::kLastOne));
  m.Click(is::kHide);
  EXPECT_TRUE(m.Checked(is::kHide));
  EXPECT_FALSE(m.Checked(is::kMinimize));
  EXPECT_TRUE(m.Checked(is::kUserSelect));  // set again from DialogOpenFlag 2
  m.Click(is::kSingleThread);
  m.Click(is::kCurrentUser);
  EXPECT_EQ(CheckedIds(m),
            (std::vector<int>{is::kUserSelect, is::kCurrentUser, is::kHide, is::kSingleThread}));
  // The buttons do not share one numbering: the lower buttons of the startup and tray pairs store
  // 2, Single Thread stores 1 and Current User stores 0.
  EXPECT_EQ(m.Settings().m_dialogOpenFlag, 2u);
  EXPECT_EQ(m.Settings().m_systemTrayFlag, 2u);
  EXPECT_EQ(m.Settings().m_clientUpdate, 1u);
  EXPECT_EQ(m.Settings().m_fileSource, 0u);
}

TEST(InitialSetting, AnOutOfRangeTrayFlagLeavesTheTrayPairAsItIsOnAStartupClick) {
  testenv::ScopedRegistry r;
  // The value 9 fits neither tray button. Load falls back to Last One and Hide, but the flag
  // itself stays 9. The click on User Select then sets the tray pair again from 9, which selects
  // nothing, so Hide remains as it was.
  StoreDword("SystemTrayFlag", 9);
  ui::InitialSettingModel m;
  m.Load();  // shows Last One and Hide
  m.Click(is::kUserSelect);
  EXPECT_TRUE(m.Checked(is::kHide));
  EXPECT_FALSE(m.Checked(is::kMinimize));
}

TEST(InitialSetting, OkSavesEveryValueAndNothingIsWrittenBeforeIt) {
  testenv::ScopedRegistry r;
  StoreDword("MultiTagFlag", 30);
  StoreDword("MType", 4);
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, kKey, "Version", "3.10"));
  // Taken after the three values above are stored, so a difference found later can come only from
  // the model.
  const std::string before = ReadFile(r.hklm());
  ui::InitialSettingModel m;
  m.Load();
  m.Click(is::kUserSelect);
  m.Click(is::kHide);
  m.Click(is::kSingleThread);
  m.Click(is::kCurrentUser);
  EXPECT_EQ(ReadFile(r.hklm()), before);  // clicks alone (and so Cancel) write nothing
  // The argument tells whether an OPC object lives. With false the new communication mechanism may
  // also go to the document at once.
  ui::InitialSettingModel::OkResult res = m.OnOk(false);
  ASSERT_TRUE(res.close) << res.message;
  EXPECT_EQ(StoredDword("DialogOpenFlag"), 2u);
  EXPECT_EQ(StoredDword("SystemTrayFlag"), 2u);
  EXPECT_EQ(StoredDword("ClientUpdate"), 1u);
  EXPECT_EQ(StoredDword("File Source"), 0u);
  // The values the dialog does not show are written back as they were loaded.
  EXPECT_EQ(StoredDword("MultiTagFlag"), 30u);
  EXPECT_EQ(StoredDword("MType"), 4u);
  // The test never stored the four counters, nor the vendor and log values below. They are in the
  // store now because OK writes the whole settings, defaults included, and not just what was
  // clicked.
  EXPECT_EQ(StoredDword("CounterF"), 1u);
  EXPECT_EQ(StoredDword("CounterO"), 1u);
  EXPECT_EQ(StoredDword("CounterT"), 1u);
  EXPECT_EQ(StoredDword("CounterS"), 1u);
  EXPECT_EQ(StoredString("Version"), "3.10");
  EXPECT_EQ(StoredString("Vendor"), "MORVAX Co.,LTD");
  EXPECT_EQ(StoredString("LogPath"), "C:\\");
  EXPECT_EQ(StoredString("LogFile"), "OPCDbg.log");
  // A second dialog shows what was saved.
  ui::InitialSettingModel again;
  // The second model shares nothing with the first but the store, so equal buttons prove the round
  // trip through the registry.
  again.Load();
  EXPECT_EQ(CheckedIds(again), CheckedIds(m));
}

TEST(InitialSetting, TheCommunicationMechanismReachesTheDocumentOnlyWhenNoOpcObjectLives) {
  testenv::ScopedRegistry r;
  ui::InitialSettingModel m;
  m.Load();
  m.Click(is::kSingleThread);
  // Nothing holds the value back here: the result asks the caller to apply 1, the value Single
  // Thread has just set.
  ui::InitialSettingModel::OkResult idle = m.OnOk(false);
  EXPECT_TRUE(idle.applyClientUpdate);
  EXPECT_EQ(idle.clientUpdate, 1u);
  m.Click(is::kMultiThread);
  // The same model saves a second time, now with an OPC object alive. The save still succeeds and
  // stores 0 for Multi Thread, but the result no longer asks the caller to apply it.
  ui::InitialSettingModel::OkResult busy = m.OnOk(true);
  ASSERT_TRUE(busy.close);
  EXPECT_FALSE(busy.applyClientUpdate);  // saved for the next start only
  EXPECT_EQ(StoredDword("ClientUpdate"), 0u);
}

TEST(InitialSettingLogPath, SplitAndJoin) {
  struct Case {
    std::string text, path, file, joined;
  };
  // The split cuts behind the last separator, backslash or slash, and leaves that separator on the
  // folder. An empty file part becomes OPCDbg.log, so "C:\" joins to "C:\OPCDbg.log" and not to
  // the text it came from. A text without a separator has an empty folder, and the join then adds
  // none.
  const Case cases[] = {
      {"C:\\OPCDbg.log", "C:\\", "OPCDbg.log", "C:\\OPCDbg.log"},
      {"C:\\", "C:\\", "OPCDbg.log", "C:\\OPCDbg.log"},
      {"", "", "OPCDbg.log", "OPCDbg.log"},
      {"debug.log", "", "debug.log", "debug.log"},
      {"D:\\Logs\\Server\\opc.txt", "D:\\Logs\\Server\\", "opc.txt", "D:\\Logs\\Server\\opc.txt"},
      {"/var/log/quovin/opc.log", "/var/log/quovin/", "opc.log", "/var/log/quovin/opc.log"},
      {"/var/log/quovin/", "/var/log/quovin/", "OPCDbg.log", "/var/log/quovin/OPCDbg.log"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ui::LogPathSplit s = ui::SplitLogPath(c.text);
    EXPECT_EQ(s.logPath, c.path);
    EXPECT_EQ(s.logFile, c.file);
    EXPECT_EQ(ui::JoinLogPath(s.logPath, s.logFile), c.joined);
  }
  // A stored folder without a trailing separator gets one, so the split gives it back.
  EXPECT_EQ(ui::JoinLogPath("C:\\Logs", "OPCDbg.log"), "C:\\Logs\\OPCDbg.log");
  // The added separator follows the style of the folder: a backslash for "C:\Logs", a slash for
  // "/var/log".
  EXPECT_EQ(ui::JoinLogPath("/var/log", "opc.log"), "/var/log/opc.log");
  ui::LogPathSplit back = ui::SplitLogPath(ui::JoinLogPath("C:\\Logs", "OPCDbg.log"));
  EXPECT_EQ(back.logPath, "C:\\Logs\\");
  EXPECT_EQ(back.logFile, "OPCDbg.log");
}

TEST(InitialSettingLogPath, TheEditShowsAFolderWithoutTrailingSeparatorApartFromTheFile) {
  testenv::ScopedRegistry r;
  // Only the folder is stored, so the file name in the text comes from the default.
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, kKey, "LogPath", "C:\\Logs"));
  ui::InitialSettingModel m;
  m.Load();
  EXPECT_EQ(m.LogPathText(), "C:\\Logs\\OPCDbg.log");
}

TEST(InitialSettingLogPath, AnUncheckedPathCreatesNoFolderAndKeepsTheValues) {
  testenv::ScopedRegistry r;
  testenv::TempDir tmp;
  // Two missing levels and no separator at the end: a folder made by mistake would show, and so
  // would a changed spelling of the stored value.
  const std::string folder = tmp.path() + "/never/made";
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, kKey, "LogPath", folder));
  ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, kKey, "LogFile", "opc.log"));
  ui::InitialSettingModel m;
  m.Load();
  ASSERT_TRUE(m.OnOk(false).close);
  // Looks at the outermost missing level, so even a creation that stopped halfway would be
  // noticed.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/never"));
  EXPECT_EQ(StoredString("LogPath"), folder);  // not re-split into ".../never/" and "made..."
  EXPECT_EQ(StoredString("LogFile"), "opc.log");
}

TEST(InitialSettingLogPath, ACheckedPathCreatesItsNestedFoldersOutermostFirst) {
  testenv::ScopedRegistry r;
  testenv::TempDir tmp;
  ui::InitialSettingModel m;
  m.Load();
  // The check box comes first: it makes the path editable, and OK takes the edited text and
  // creates the folder only when it is checked.
  m.Click(is::kLogPathCheck);
  ASSERT_TRUE(m.LogPathEditable());
  m.SetLogPathText(tmp.path() + "/one/two/three/opc.log");
  ASSERT_TRUE(m.OnOk(false).close);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/one/two/three"));
  // OK makes the folders only. The log file itself is not created.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/one/two/three/opc.log"));
  EXPECT_EQ(StoredString("LogPath"), tmp.path() + "/one/two/three/");
  EXPECT_EQ(StoredString("LogFile"), "opc.log");
}

TEST(InitialSettingLogPath, OnlyAnAbsolutePathIsCreated) {
  testenv::TempDir tmp;
  const std::string old = std::filesystem::current_path();
  // The working directory becomes an empty folder, so anything created from a relative path would
  // land there and fail the is_empty check. That includes "C:\", which on this platform is an
  // ordinary relative name.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  EXPECT_FALSE(ui::CreateLogFolder("C:\\"));
  EXPECT_FALSE(ui::CreateLogFolder("relative/logs/"));
  EXPECT_FALSE(ui::CreateLogFolder(""));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // The working directory belongs to the whole process, so it is set back for the tests that
  // follow and before the temporary folder goes away.
  ASSERT_EQ(chdir(old.c_str()), 0);
  // A file in the way stops it.
  std::ofstream(tmp.path() + "/file") << "x";
  // "file" is a regular file, so no folder can be made below it.
  EXPECT_FALSE(ui::CreateLogFolder(tmp.path() + "/file/sub"));
  EXPECT_TRUE(ui::CreateLogFolder(tmp.path() + "/a/b/"));
  EXPECT_TRUE(ui::CreateLogFolder(tmp.path() + "/a/b"));  // already there
}

TEST(InitialSetting, AFailedSaveKeepsTheDialogOpenWithAMessage) {
  testenv::ScopedRegistry r;
  ui::InitialSettingModel m;
  m.Load();
  m.Click(is::kUserSelect);
  // The hive file is damaged after the dialog opened: the store refuses every change.
  { std::ofstream(r.hklm()) << "this is no registry file\n"; }
  ui::InitialSettingModel::OkResult res = m.OnOk(false);
  EXPECT_FALSE(res.close);
  // The mechanism is not passed on either, although no OPC object lives: the document must not run
  // with a value that was not saved.
  EXPECT_FALSE(res.applyClientUpdate);
  EXPECT_NE(res.message.find("could not be saved"), std::string::npos);
  EXPECT_NE(res.message.find("HKEY_LOCAL_MACHINE.reg"), std::string::npos) << res.message;
  // The refused save leaves the damaged file as it is and does not replace it with a fresh one.
  EXPECT_EQ(ReadFile(r.hklm()), "this is no registry file\n");
}
