/*
 * Runs the Windows-style profile calls on INI files in temporary folders and compares results down
 * to the byte. Reads start from text written directly, so that parsing is tested apart from the
 * writer. Writes are judged by the raw file, by Python's configparser and by the reader. The last
 * test has threads write to one file and counts the keys that remain.
 */
#include "win32/profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/file_util.h"
#include "support/test_env.h"

namespace {

using testenv::ReadFile;
using testenv::WriteFile;

// The result is cut at the count the call returns, not at the first NUL, so a wrong count shows as
// missing text or as stray x characters. A size of 0 still gets one byte of storage, while the
// call is told 0.
std::string Get(const std::string &f, const char *sec, const char *key, const char *def = "",
                DWORD size = 256) {
  std::vector<char> buf(size ? size : 1, 'x');
  DWORD n = GetPrivateProfileStringA(sec, key, def, buf.data(), size, f.c_str());
  return std::string(buf.data(), n);
}

TEST(Profile, ReadsCrlfFileWrittenElsewhere) {
  testenv::TempDir d;
  std::string f = d.file("a.ini");
  // Two sections differ only in case, to show which one a lookup finds, and one line has no equals
  // sign.
  WriteFile(
      f,
      "; header comment\r\n[Slot_1]\r\nModel = 5493 \r\nType=\"quoted value\"\r\njunk line\r\n"
      "[slot_1]\r\nModel=shadowed\r\n[Other]\r\nN= -42xyz\r\nBig=99999999999\r\n");
  // Names match without regard to case and the first matching section wins, so this is not
  // "shadowed". The blanks around the value are dropped.
  EXPECT_EQ(Get(f, "SLOT_1", "model"), "5493");
  EXPECT_EQ(Get(f, "Slot_1", "Type"), "quoted value");
  EXPECT_EQ(Get(f, "Slot_1", "Missing", "  dflt "), "dflt");
  EXPECT_EQ(Get(f, "Slot_1", "Model", "", 3), "54");  // size - 1 characters
  // Reading the number stops at the first character that is not a digit, so -42xyz gives -42.
  EXPECT_EQ(GetPrivateProfileIntA("other", "n", 7, f.c_str()), -42);
  EXPECT_EQ(GetPrivateProfileIntA("Other", "none", 7, f.c_str()), 7);
  // The default is for a missing key, section or file. A value that is present but not a number
  // gives 0, not 7.
  EXPECT_EQ(GetPrivateProfileIntA("Slot_1", "Type", 7, f.c_str()), 0);
  EXPECT_EQ(GetPrivateProfileIntA("Nope", "n", 3, d.file("missing.ini").c_str()), 3);

  char list[64];
  DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, f.c_str());
  // Both spellings of the section are listed. The count takes in the NUL after each name but not
  // the closing one: 7 + 7 + 6 = 20.
  EXPECT_EQ(std::string(list, n), std::string("Slot_1\0slot_1\0Other\0", 20));
  n = GetPrivateProfileStringA("Other", nullptr, "", list, sizeof list, f.c_str());
  EXPECT_EQ(std::string(list, n), std::string("N\0Big\0", 6));
  n = GetPrivateProfileStringA("Other", nullptr, "", list, 4, f.c_str());
  // The list needs 7 bytes with its closing NUL. With 4, two characters stay, N and its NUL,
  // followed by two NULs.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(list, 4), std::string("N\0\0\0", 4));
}

// Name lists into every buffer size, each buffer exactly as large as it claims (so a byte
// written past it is caught): the whole list when it fits with its closing NUL, otherwise the
// first size - 2 characters of it and two NULs, never more than size bytes.
TEST(Profile, NameListsFitEveryBufferSize) {
  testenv::TempDir d;
  std::string f = d.file("m.ini");
  WriteFile(f, "[M1]\nDI=8\nRev=1\nDO=8\n[Second]\nx=1\n");
  struct Case {
    const char *section;  // null: the section names
    std::string list;     // every name with its NUL
  };
  const Case cases[] = {
      {"M1", std::string("DI\0Rev\0DO\0", 10)},
      {nullptr, std::string("M1\0Second\0", 10)},
  };
  for (const auto &c : cases) {
    // Both lists are 10 characters long, so sizes 1 to 13 are tried: 1 holds just a NUL, 2 to 10
    // cut the list, and 11 is the first that fits.
    for (DWORD size = 1; size <= c.list.size() + 3; ++size) {
      SCOPED_TRACE(std::string(c.section ? c.section : "(sections)") + " size " +
                   std::to_string(size));
      std::unique_ptr<char[]> buf(new char[size]);
      std::memset(buf.get(), 'x', size);
      DWORD n = GetPrivateProfileStringA(c.section, nullptr, "", buf.get(), size, f.c_str());
      // Takes the whole buffer, not just n characters, so that the closing NULs are compared too.
      std::string got(buf.get(), size);
      if (c.list.size() + 1 <= size) {
        EXPECT_EQ(n, c.list.size());
        EXPECT_EQ(got.substr(0, n + 1), c.list + '\0');
      } else if (size == 1) {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(got, std::string(1, '\0'));
      } else {
        EXPECT_EQ(n, size - 2);
        // For M1 and size 6 this is DI, its NUL and R, then two NULs, with a count of 4.
        EXPECT_EQ(got, c.list.substr(0, size - 2) + std::string(2, '\0'));
      }
    }
  }
}

TEST(Profile, WritesKeepOtherContentAndLineEnds) {
  testenv::TempDir d;
  std::string f = d.file("b.ini");
  WriteFile(f, "; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
  EXPECT_TRUE(WritePrivateProfileStringA("a", "X", "10", f.c_str()));     // replaced in place
  EXPECT_TRUE(WritePrivateProfileStringA("A", "z", "3", f.c_str()));      // appended to the section
  EXPECT_TRUE(WritePrivateProfileStringA("C", "w", "4", f.c_str()));      // new section at the end
  EXPECT_TRUE(WritePrivateProfileStringA("B", "y", nullptr, f.c_str()));  // key deleted
  // The replaced key takes the caller's spelling, X for x. The key z goes in before the blank line
  // that ends its section, and added lines follow the file's CRLF.
  EXPECT_EQ(ReadFile(f), "; keep me\r\n[A]\r\nX=10\r\nz=3\r\n\r\n[B]\r\n\r\n[C]\r\nw=4\r\n");
  EXPECT_TRUE(WritePrivateProfileStringA("B", nullptr, nullptr, f.c_str()));  // section deleted
  // Deleting B also removes the blank line after it, so a single one is left before C.
  EXPECT_EQ(ReadFile(f), "; keep me\r\n[A]\r\nX=10\r\nz=3\r\n\r\n[C]\r\nw=4\r\n");
  // A new file uses LF, and deleting from a missing file creates nothing.
  std::string g = d.file("new.ini");
  EXPECT_TRUE(WritePrivateProfileStringA("S", "k", nullptr, g.c_str()));
  EXPECT_FALSE(std::filesystem::exists(g));
  EXPECT_TRUE(WritePrivateProfileStringA("S", "k", "v", g.c_str()));
  EXPECT_EQ(ReadFile(g), "[S]\nk=v\n");
  // Fails only if the call reports success and the file is not there.
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", d.file("no/such/dir/x.ini").c_str()) &&
               !std::filesystem::exists(d.file("no/such/dir/x.ini")));
}

TEST(Profile, PythonConfigparserReadsWhatWeWrite) {
  testenv::TempDir d;
  std::string f = d.file("c.ini");
  struct Row {
    const char *sec, *key, *val;
  };
  // Ch0 of Slot_1 comes twice with other rows between. The second write must replace the first
  // where it stands, as configparser by default raises an error on a repeated key.
  std::vector<Row> rows = {{"Slot_1", "Model", "5493"},    {"Slot_1", "Ch0", "5.000000"},
                           {"Slot_6", "Type", "2"},        {"Port COM1", "Baud", "9600"},
                           {"Slot_1", "Ch0", "-2.500000"}, {"Empty", "Blank", ""}};
  for (auto &r : rows) ASSERT_TRUE(WritePrivateProfileStringA(r.sec, r.key, r.val, f.c_str()));
  std::string script = d.file("dump.py");
  // Without the optionxform line configparser would turn the keys to lower case, and with
  // interpolation on it would treat percent signs in values as special.
  WriteFile(script,
            "import configparser, sys\n"
            "c = configparser.ConfigParser(interpolation=None)\n"
            "c.optionxform = str\n"
            "c.read(sys.argv[1])\n"
            "for s in c.sections():\n"
            "    for k, v in c.items(s):\n"
            "        print(f'{s}|{k}|{v}')\n");
  std::string cmd = "/usr/bin/python3 " + script + " " + f;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // An exception in the script gives a nonzero exit status, so a file that Python rejects fails
  // here.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(out,
            "Slot_1|Model|5493\nSlot_1|Ch0|-2.500000\nSlot_6|Type|2\nPort "
            "COM1|Baud|9600\nEmpty|Blank|\n");
  // And our reader agrees with the file.
  EXPECT_EQ(Get(f, "slot_1", "ch0"), "-2.500000");
}

TEST(Profile, ConcurrentWritersLoseNothing) {
  testenv::TempDir d;
  std::string f = d.file("d.ini");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // The key names join thread and round number, so no two writes share a key and 8 * 25 = 200
      // must remain. A write that put back an older copy of the file would lower that count.
      for (int i = 0; i < 25; ++i)
        WritePrivateProfileStringA("S", ("k" + std::to_string(t) + "_" + std::to_string(i)).c_str(),
                                   "v", f.c_str());
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(ini::Keys(f, "S").size(), 200u);
}

}  // namespace
