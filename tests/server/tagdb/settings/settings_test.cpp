/*
 * Checks how CAppSettings moves its values between its members and one key under
 * HKEY_LOCAL_MACHINE. Each test opens a ScopedRegistry before anything else, then calls Save and
 * Load, and judges the outcome by the members, by the registry API or by the text of the file
 * behind hklm(). SetRaw plants values that Save would not write, so that Load meets wrong types
 * and sizes.
 */
#include "tagdb/settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/file_util.h"
#include "support/test_env.h"

namespace {

const char *const kKey = "Software\\MORVAX\\QUOVINSvr\\Settings";

// Takes the size apart from the data, so a test can store a DWORD of 2 bytes or a string without
// its NUL. A failed ASSERT here leaves only this helper, not the calling test.
void SetRaw(const char *name, DWORD type, const void *data, DWORD size) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE *>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST(Settings, FirstSaveWritesTheFourteenValuesInOrder) {
  testenv::ScopedRegistry r;
  CAppSettings s;
  ASSERT_TRUE(s.Load());  // no key yet: defaults stay
  EXPECT_EQ(s.m_multiTagFlag, 255u);
  ASSERT_TRUE(s.Save());
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  std::vector<std::pair<std::string, DWORD>> got;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // RegEnumValueA overwrites len with the length of the name, so it has to be set to the full
    // buffer size again on each pass.
    DWORD len = sizeof name, type;
    if (RegEnumValueA(k, i, name, &len, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    got.emplace_back(name, type);
  }
  RegCloseKey(k);
  std::vector<std::pair<std::string, DWORD>> want = {
      {"DialogOpenFlag", REG_DWORD}, {"SystemTrayFlag", REG_DWORD},
      {"MultiTagFlag", REG_DWORD},   {"CounterF", REG_DWORD},
      {"CounterO", REG_DWORD},       {"CounterT", REG_DWORD},
      {"CounterS", REG_DWORD},       {"MType", REG_DWORD},
      {"ClientUpdate", REG_DWORD},   {"File Source", REG_DWORD},
      {"Version", REG_SZ},           {"Vendor", REG_SZ},
      {"LogPath", REG_SZ},           {"LogFile", REG_SZ}};
  EXPECT_EQ(got, want);
  std::string file = testenv::ReadFile(r.hklm());
  for (const char *line :
       {"\"MultiTagFlag\"=dword:000000ff\n", "\"File Source\"=dword:00000001\n",
        "\"Version\"=\"1.16\"\n", "\"Vendor\"=\"MORVAX Co.,LTD\"\n", "\"LogPath\"=\"C:\\\\\"\n",
        "\"LogFile\"=\"OPCDbg.log\"\n", "\"MType\"=dword:00000001\n"})
    EXPECT_NE(file.find(line), std::string::npos) << line;
}

TEST(Settings, ValuesSavedByOneHolderReachTheNextLoad) {
  testenv::ScopedRegistry r;
  CAppSettings a, b;
  a.m_multiTagFlag = 30;
  a.m_version = "3.10";
  ASSERT_TRUE(a.Save());
  ASSERT_TRUE(b.Load());
  EXPECT_EQ(b.m_multiTagFlag, 30u);
  EXPECT_EQ(b.m_version, "3.10");
  // Save stores a terminating NUL with the string; a size of 4 shows that Load did not keep it as
  // a fifth character.
  EXPECT_EQ(b.m_version.size(), 4u);
}

TEST(Settings, MissingOrMistypedValuesKeepTheMember) {
  testenv::ScopedRegistry r;
  DWORD five = 5;
  SetRaw("DialogOpenFlag", REG_DWORD, &five, 4);
  SetRaw("SystemTrayFlag", REG_SZ, "2", 2);  // wrong type
  const BYTE two[2] = {2, 0};
  SetRaw("MultiTagFlag", REG_DWORD, two, 2);  // wrong size
  const BYTE eight[8] = {9, 0, 0, 0, 0, 0, 0, 0};
  SetRaw("CounterF", REG_DWORD, eight, 8);   // wrong size
  SetRaw("Version", REG_DWORD, &five, 4);    // wrong type for a string
  SetRaw("Vendor", REG_SZ, "NoNul", 5);      // no terminating NUL: loads whole
  // The five bytes are D, colon, backslash, NUL, NUL. Load drops one NUL, so four bytes remain and
  // the expected string is built with an explicit length.
  SetRaw("LogPath", REG_SZ, "D:\\\0\0", 5);  // two NULs: exactly one stripped
  SetRaw("LogFile", REG_SZ, "", 0);          // empty, no NUL
  CAppSettings s;
  // Set before Load, because an absent value must leave whatever the member held, not put a
  // default back.
  s.m_clientUpdate = 0;
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.m_dialogOpenFlag, 5u);
  EXPECT_EQ(s.m_systemTrayFlag, 1u);
  EXPECT_EQ(s.m_multiTagFlag, 255u);
  EXPECT_EQ(s.m_counterF, 1u);
  EXPECT_EQ(s.m_clientUpdate, 0u);  // absent
  EXPECT_EQ(s.m_version, "1.16");
  EXPECT_EQ(s.m_vendor, "NoNul");
  EXPECT_EQ(s.m_logPath, std::string("D:\\\0", 4));
  EXPECT_EQ(s.m_logFile, "");
}

TEST(Settings, FailuresAreReportedToTheCaller) {
  testenv::ScopedRegistry r;
  // This text cannot be parsed as a registry file, so Save and Load both return false. The file
  // must keep its bytes and the member its 77.
  std::string bad = "not a registry file\n";
  testenv::WriteFile(r.hklm(), bad);
  CAppSettings s;
  s.m_counterO = 77;
  EXPECT_FALSE(s.Save());
  EXPECT_FALSE(s.Load());
  EXPECT_EQ(s.m_counterO, 77u);
  EXPECT_EQ(testenv::ReadFile(r.hklm()), bad);
}

}  // namespace
