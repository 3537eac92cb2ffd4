// The profile in the registry store: the recent-file list in the hive File Source selects,
// PreviewPages, the other hive's list removed at exit, and the unregister command.
#include "ui/core/profile.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

// The same path is used below both HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER. Only the hive tells
// the two lists apart.
constexpr const char *kList = "Software\\MORVAX\\QUOVINSvr\\Recent File List";
constexpr const char *kSettings = "Software\\MORVAX\\QUOVINSvr\\Settings";

// A key that cannot be opened for reading counts as missing, whatever the reason.
bool KeyExists(HKEY hive, const char *path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// The names of the values of a key, in stored order.
std::vector<std::string> ValueNames(HKEY hive, const char *path) {
  std::vector<std::string> out;
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // RegEnumValueA replaces the buffer size with the length of the name, without its terminating
    // null, so the size must be set again for each value. Names have to be shorter than 64
    // characters: a longer one would make the call fail and end the loop.
    DWORD len = sizeof name;
    if (RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, len);
  }
  RegCloseKey(k);
  return out;
}

// The value lives in the local machine hive even when it selects the current user, because it has
// to be read before the hive of the list is known.
void StoreFileSource(DWORD v) {
  ASSERT_TRUE(reg::WriteDword(HKEY_LOCAL_MACHINE, kSettings, "File Source", v));
}

}  // namespace

TEST(Profile, NoProfileGivesAnEmptyListAndNoPreviewPages) {
  testenv::ScopedRegistry r;
  CAppSettings s;
  ui::CProfile p(s);
  p.LoadStdProfileSettings(16);
  ASSERT_NE(p.RecentFiles(), nullptr);
  // Size is the capacity passed to the load, and Count is the number of entries in use.
  EXPECT_EQ(p.RecentFiles()->Size(), 16);
  EXPECT_EQ(p.RecentFiles()->Count(), 0);
  EXPECT_EQ(p.PreviewPages(), 0);
  EXPECT_EQ(p.GetProfileString("Recent File List", "File1", "none"), "none");
}

TEST(Profile, TheListIsWrittenWholeFromFile1UpToTheLastEntry) {
  testenv::ScopedRegistry r;
  CAppSettings s;
  ui::CProfile p(s);
  // An old list of 5 entries and a stray value.
  for (int n = 1; n <= 5; ++n)
    reg::WriteString(HKEY_LOCAL_MACHINE, kList, "File" + std::to_string(n),
                     "/old" + std::to_string(n));
  reg::WriteString(HKEY_LOCAL_MACHINE, kList, "Stray", "x");
  p.LoadStdProfileSettings(16);
  EXPECT_EQ((*p.RecentFiles())[0], "/old1");
  EXPECT_EQ((*p.RecentFiles())[4], "/old5");
  // The entries behind a removed one move up, so removing index 0 five times empties the list.
  for (int i = 0; i < 5; ++i) p.RecentFiles()->Remove(0);
  p.RecentFiles()->Add("/srv/b.tdb");
  p.RecentFiles()->Add("/srv/a.tdb");
  p.RecentFiles()->Add("/srv/b.tdb");  // already listed: moves to the top
  p.SetPreviewPages(2);
  p.SaveStdProfileSettings();
  // The save replaces the whole key. File3 to File5 of the old list and the stray value are gone,
  // not just the entries that have a successor.
  EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, kList), (std::vector<std::string>{"File1", "File2"}));
  std::string v;
  ASSERT_TRUE(reg::ReadString(HKEY_LOCAL_MACHINE, kList, "File1", &v));
  EXPECT_EQ(v, "/srv/b.tdb");
  ASSERT_TRUE(reg::ReadString(HKEY_LOCAL_MACHINE, kList, "File2", &v));
  EXPECT_EQ(v, "/srv/a.tdb");
  DWORD pages = 0;
  ASSERT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, kSettings, "PreviewPages", &pages));
  EXPECT_EQ(pages, 2u);

  // A full list drops its oldest entry.
  for (int n = 0; n < 20; ++n) p.RecentFiles()->Add("/f" + std::to_string(n));
  // Twenty more entries go on top of the two present and 16 remain: /f19 is the newest at index 0,
  // and index 15 holds /f4.
  EXPECT_EQ(p.RecentFiles()->Count(), 16);
  EXPECT_EQ((*p.RecentFiles())[0], "/f19");
  EXPECT_EQ((*p.RecentFiles())[15], "/f4");
}

TEST(Profile, TheHiveIsTheOneTheStoredFileSourceSelects) {
  // The list is read only after the settings are loaded: a list kept under the current user
  // is found although the settings object starts with its default (local machine).
  struct Case {
    DWORD fileSource;
    HKEY listHive;
  };
  // Only 0 selects the current user. The 7 stands for a value outside the range and gives the
  // local machine, just as 1 does.
  const Case cases[] = {{0, HKEY_CURRENT_USER}, {1, HKEY_LOCAL_MACHINE}, {7, HKEY_LOCAL_MACHINE}};
  for (const Case &c : cases) {
    testenv::ScopedRegistry r;
    StoreFileSource(c.fileSource);
    reg::WriteString(c.listHive, kList, "File1", "/srv/here.tdb");
    // The other hive gets a list as well, so reading from the wrong one gives a wrong path and not
    // merely an empty entry.
    HKEY other = c.listHive == HKEY_CURRENT_USER ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    reg::WriteString(other, kList, "File1", "/srv/wrong.tdb");
    CAppSettings s;  // not loaded yet
    ui::CProfile p(s);
    p.LoadStdProfileSettings(16);
    EXPECT_EQ((*p.RecentFiles())[0], "/srv/here.tdb") << c.fileSource;
    EXPECT_EQ(p.GetProfileString("Recent File List", "File1"), "/srv/here.tdb");
  }
}

TEST(Profile, AFileSourceChangedDuringARunMovesTheListAtExit) {
  testenv::ScopedRegistry r;
  CAppSettings s;
  ui::CProfile p(s);
  reg::WriteString(HKEY_LOCAL_MACHINE, kList, "File1", "/srv/a.tdb");
  // No File Source is stored, so the list comes from the local machine, the default.
  p.LoadStdProfileSettings(16);
  s.m_fileSource = 0;  // the Initial Setting dialog changed it; reloaded at exit
  // The save has to come before the deletion: it writes the list from memory to the newly selected
  // hive, and only then is the old copy in the other hive dropped.
  p.SaveStdProfileSettings();
  p.DeleteOtherHiveRecentFileList();
  std::string v;
  ASSERT_TRUE(reg::ReadString(HKEY_CURRENT_USER, kList, "File1", &v));
  EXPECT_EQ(v, "/srv/a.tdb");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kList));
  // Only the list goes. The product's key above it stays.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr"));
}

TEST(Profile, UnregisterRemovesTheProductsKeysAndNothingIsWrittenAfter) {
  struct Case {
    // A second product under the same vendor key decides whether that key may go: it is removed
    // only when nothing else is left in it.
    bool otherProduct;
  };
  for (Case c : {Case{false}, Case{true}}) {
    testenv::ScopedRegistry r;
    CAppSettings s;
    // Creates the settings key, so that the checks below have something to see removed.
    ASSERT_TRUE(s.Save());
    reg::WriteString(HKEY_LOCAL_MACHINE, kList, "File1", "/srv/a.tdb");
    if (c.otherProduct)
      reg::WriteString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\OtherTool", "x", "y");
    ui::CProfile p(s);
    p.LoadStdProfileSettings(16);
    ui::CommandLineInfo cmd;
    // For another command the call returns true and leaves the keys alone. For the unregister
    // command it returns false.
    EXPECT_TRUE(p.HandleAppUnregister(cmd));  // not the unregister command
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kSettings));
    cmd.shellCommand = ui::CommandLineInfo::kAppUnregister;
    EXPECT_FALSE(p.HandleAppUnregister(cmd));
    EXPECT_TRUE(p.UnregisterRan());
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr"));
    EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, "Software\\MORVAX"), c.otherProduct);
    // The exit's writes must not bring the keys back.
    p.RecentFiles()->Add("/srv/b.tdb");
    p.SetPreviewPages(3);
    p.SaveStdProfileSettings();
    p.DeleteOtherHiveRecentFileList();
    // After the unregister a write is refused and reports false, so an exit that saves as usual
    // leaves both hives without the product's key.
    EXPECT_FALSE(p.WriteProfileString("Settings", "x", "y"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\MORVAX\\QUOVINSvr"));
  }
}

TEST(Profile, ProfileValuesOfTheWrongTypeGiveTheDefault) {
  testenv::ScopedRegistry r;
  CAppSettings s;
  ui::CProfile p(s);
  // The types are swapped: a number where a file name belongs and a text where a number belongs.
  // Neither is converted, so the entry stays empty and PreviewPages is 0, not 2.
  reg::WriteDword(HKEY_LOCAL_MACHINE, kList, "File1", 5);
  reg::WriteString(HKEY_LOCAL_MACHINE, kSettings, "PreviewPages", "2");
  p.LoadStdProfileSettings(16);
  EXPECT_EQ((*p.RecentFiles())[0], "");
  EXPECT_EQ(p.PreviewPages(), 0);
  EXPECT_TRUE(p.WriteProfileString("Sec", "E", "v"));
  EXPECT_EQ(p.GetProfileString("Sec", "E"), "v");
  // A null value deletes the entry, so the next read gives the caller's default.
  EXPECT_TRUE(p.WriteProfileString("Sec", "E", nullptr));
  EXPECT_EQ(p.GetProfileString("Sec", "E", "d"), "d");
  // Written again so that the section holds an entry when it is deleted: a null entry name removes
  // the whole section with its key.
  EXPECT_TRUE(p.WriteProfileString("Sec", "E", "v"));
  EXPECT_TRUE(p.WriteProfileString("Sec", nullptr, nullptr));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Sec"));
}
