/*
 * Runs the registry calls against hives kept as text files. A test that owns a hive first declares
 * a ScopedRegistry, whose hklm() and hkcu() name the files, then changes keys through the Reg
 * calls or the reg helpers and checks the file text or a later read. Other tests go the opposite
 * way: they write the file by hand and expect the calls to parse it, or to refuse it and leave it
 * alone. The last two tests form a pair, in which one starts the other as a child process so that
 * both write the same hive.
 */
#include "win32/registry.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_util.h"
#include "support/test_env.h"

// POSIX leaves this declaration to the program; ThreadsAndProcesses copies the list for its child.
extern char **environ;

namespace {

using testenv::ReadFile;
using testenv::WriteFile;

// Failure is recorded with EXPECT because an ASSERT cannot return from a function that yields a
// value, so the caller carries on with whatever handle came back. The caller closes the key.
HKEY Create(HKEY root, const char *sub, DWORD *disp = nullptr) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disp),
            ERROR_SUCCESS);
  return k;
}

TEST(Registry, WritesReadableExportSyntax) {
  testenv::ScopedRegistry r;
  DWORD disp = 0;
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Settings", &disp);
  // The hive starts empty, so this one call also makes the three parent keys, which get headings
  // of their own in the file below.
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  DWORD ten = 10;
  ASSERT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, reinterpret_cast<BYTE *>(&ten), 4),
            ERROR_SUCCESS);
  const char text[] = "C:\\dir \"q\"";
  // sizeof counts the NUL, so 11 bytes are stored for the 10 characters; that NUL is what lets the
  // value be written as quoted text.
  ASSERT_EQ(RegSetValueExA(k, "Path", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
            ERROR_SUCCESS);
  const BYTE raw[] = {'a', 'b'};  // a REG_SZ without its NUL cannot be written as "text"
  ASSERT_EQ(RegSetValueExA(k, "Raw", 0, REG_SZ, raw, 2), ERROR_SUCCESS);
  RegCloseKey(k);
  // The whole file is compared, so spacing and escapes count too: 10 becomes eight lower-case hex
  // digits, backslashes and quotes gain a backslash, and the bytes of Raw appear as 61,62 under
  // type 1, which is REG_SZ.
  EXPECT_EQ(ReadFile(r.hklm()),
            "Windows Registry Editor Version 5.00\n"
            "\n[HKEY_LOCAL_MACHINE\\Software]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\MORVAX]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\MORVAX\\QUOVINSvr]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\MORVAX\\QUOVINSvr\\Settings]\n"
            "\"Count\"=dword:0000000a\n"
            "\"Path\"=\"C:\\\\dir \\\"q\\\"\"\n"
            "\"Raw\"=hex(1):61,62\n");
  // Reading back gives the same bytes and types.
  BYTE buf[64];
  DWORD type = 0, size = sizeof buf;
  // Key and value names are spelled here in another case than when written, since lookups must
  // ignore case.
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\morvax\\QUOVINSVR\\settings", 0, KEY_READ, &k),
      ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExA(k, "path", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), size), std::string(text, sizeof text));
  // The size goes in as the room in the buffer and comes out as the bytes stored, so it is set
  // again before each query; the last one left 11 in it.
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "RAW", nullptr, &type, buf, &size), ERROR_SUCCESS);
  // The missing NUL is not made up for on reading: two bytes went in and two come out.
  EXPECT_EQ(size, 2u);
  RegCloseKey(k);
}

TEST(Registry, QuerySizeAndTypeSemantics) {
  testenv::ScopedRegistry r;
  HKEY k = Create(HKEY_CURRENT_USER, "A");
  const char s[] = "hello";
  RegSetValueExA(k, "S", 0, REG_SZ, reinterpret_cast<const BYTE *>(s), sizeof s);
  DWORD type = 0, size = 0;
  // With no buffer the call succeeds and reports only type and size, here five letters and the
  // NUL.
  EXPECT_EQ(RegQueryValueExA(k, "S", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);
  char small[3];
  size = sizeof small;
  // Three bytes cannot hold six: the call fails, but still reports the size needed so that a
  // caller can retry with enough room.
  EXPECT_EQ(RegQueryValueExA(k, "S", nullptr, &type, reinterpret_cast<BYTE *>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(RegQueryValueExA(k, "missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(uintptr_t(0x1234)), "S", nullptr, nullptr,
                             nullptr, &size),
            ERROR_INVALID_HANDLE);
  HKEY none;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "B", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  // The handle had no value before the call, so this shows that a failed open sets it to null.
  EXPECT_EQ(none, nullptr);
  RegCloseKey(k);
}

TEST(Registry, EnumerateDeleteAndClassesRoot) {
  testenv::ScopedRegistry r;
  // Each path creates its missing parents, so Top and Alpha come into being on the way.
  for (const char *sub : {"Top\\beta", "Top\\Alpha\\deep", "Top\\gamma"})
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, sub));
  HKEY top;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "TOP", 0, KEY_READ, &top), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char n[32];
    // Reset on each pass: it goes in as the capacity, 32, and comes back as the name's length
    // without the NUL.
    DWORD len = sizeof n;
    if (RegEnumKeyExA(top, i, n, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    EXPECT_EQ(len, strlen(n));
    names.push_back(n);
  }
  // Subkeys come out sorted by name in their stored spelling, not in the order of creation, which
  // was beta, Alpha, gamma.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  DWORD v = 1;
  RegSetValueExA(top, "x", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
  RegSetValueExA(top, "Y", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
  RegSetValueExA(top, "X", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);  // same value as "x"
  char n[8];
  DWORD len = sizeof n;
  // Setting X replaced x instead of adding a third value, so index 1 is Y and index 2 is already
  // past the end.
  EXPECT_EQ(RegEnumValueA(top, 1, n, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(n, "Y");
  len = sizeof n;
  EXPECT_EQ(RegEnumValueA(top, 2, n, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteValueA(top, "X"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(top, "X"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegDeleteKeyA(top, "Alpha"), ERROR_ACCESS_DENIED);  // has a subkey
  // Unlike RegDeleteKeyA, this removes the key together with what lies below it, and the name
  // again matches in any case.
  EXPECT_EQ(RegDeleteTreeA(top, "alpha"), ERROR_SUCCESS);
  HKEY gone;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Top\\Alpha\\deep", 0, KEY_READ, &gone),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Top"), ERROR_SUCCESS);
  // The handle outlives its key. A write through it has to fail, or it would bring the deleted key
  // back into the file.
  EXPECT_EQ(RegSetValueExA(top, "x", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4),
            1018);  // key deleted
  RegCloseKey(top);
  EXPECT_EQ(ReadFile(r.hklm()).find("Top"), std::string::npos);

  // HKEY_CLASSES_ROOT is a view of Software\Classes under HKEY_LOCAL_MACHINE, so a key made
  // through one root must be found through the other.
  HKEY cls = Create(HKEY_CLASSES_ROOT, "QUOVIN.Svr\\CLSID");
  RegCloseKey(cls);
  HKEY viaLm;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\QUOVIN.Svr\\CLSID", 0, KEY_READ,
                          &viaLm),
            ERROR_SUCCESS);
  RegCloseKey(viaLm);
}

TEST(Registry, ReadsHandWrittenFiles) {
  testenv::ScopedRegistry r;
  // Covers syntax the export test does not produce: a UTF-8 byte order mark, CRLF line ends, a
  // comment, the unnamed value written as @, and a hex list carried over to the next line by a
  // backslash.
  WriteFile(r.hklm(),
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
            "; a comment\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
            "@=\"default\"\r\n"
            "\"Bin\"=hex:01,02,\\\r\n  03\r\n"
            "\"D\"=dword:FFFFFFFF\r\n");
  DWORD type, size;
  BYTE buf[16];
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &k), ERROR_SUCCESS);
  size = sizeof buf;
  // The empty name selects the value that the file spells as @.
  ASSERT_EQ(RegQueryValueExA(k, "", nullptr, &type, buf, &size), ERROR_SUCCESS);
  // The buffer is read as a C string, so this also relies on the parser adding the NUL that the
  // quoted text leaves out.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), "default");
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "bin", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buf[2], 3);
  DWORD d = 0;
  EXPECT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, "Software\\Test", "D", &d));
  // The largest DWORD, in upper-case digits, must pass without being clipped or taken for an
  // error.
  EXPECT_EQ(d, 0xFFFFFFFFu);
  RegCloseKey(k);
}

TEST(Registry, CorruptFileIsReportedAndNeverOverwritten) {
  struct Case {
    const char *name;
    std::string text;
    int line;
  };
  const std::string hdr = "Windows Registry Editor Version 5.00\n\n";
  // Each text breaks one rule; for example, 123456789 has nine digits where a dword holds at most
  // eight, and 0g is not a hex byte.
  std::vector<Case> cases = {
      {"no header", "[HKEY_LOCAL_MACHINE\\A]\n", 1},
      {"value before key", hdr + "\"x\"=dword:1\n", 3},
      {"unterminated string", hdr + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"abc\n", 4},
      {"bad dword", hdr + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n", 4},
      {"other hive", hdr + "[HKEY_CURRENT_USER\\A]\n", 3},
      {"bad hex", hdr + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:0g\n", 4},
      {"missing bracket", hdr + "[HKEY_LOCAL_MACHINE\\A\n", 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps one bad file and its error from affecting the next.
    testenv::ScopedRegistry r;
    WriteFile(r.hklm(), c.text);
    HKEY k = nullptr;
    // One bad line makes the whole hive unusable: opening, creating and writing all fail, even
    // where key A itself is well formed.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &k), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_BADDB);
    EXPECT_FALSE(reg::WriteDword(HKEY_LOCAL_MACHINE, "A", "x", 1));
    std::string err = RegistryLastError();
    EXPECT_NE(err.find(r.hklm() + ":" + std::to_string(c.line) + ":"), std::string::npos) << err;
    // The refused create and write must leave the file byte for byte as it was, so that its owner
    // can still repair it by hand.
    EXPECT_EQ(ReadFile(r.hklm()), c.text);
    // The other hive is unaffected.
    EXPECT_TRUE(reg::WriteDword(HKEY_CURRENT_USER, "A", "x", 1));
  }
}

// Makes the next read of the hive parse the file again, as another process would.
void Reread(const std::string &hiveFile) {
  // The added comment line changes the file's size and content but none of its keys. The old text
  // is read in full before the call that rewrites the file begins.
  testenv::WriteFile(hiveFile, ReadFile(hiveFile) + "; read me again\n");
}

std::string Bytes(const BYTE *p, DWORD n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Names the file syntax cannot hold (line ends) are refused and leave the hive readable; every
// other name, however odd, reads back from the file as it was written.
TEST(Registry, WrittenNamesAlwaysReadBack) {
  testenv::ScopedRegistry r;
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Names");
  // A line end is refused wherever it stands: inside the name, at its end or as the whole name.
  const char *refusedValues[] = {"dev\nttyUSB0", "a\rb", "\n", "trailing\r"};
  const char *refusedKeys[] = {"Names\\A\nB", "X\\Y\rZ", "\n"};
  DWORD one = 1;
  for (const char *n : refusedValues) {
    SCOPED_TRACE(n);
    EXPECT_EQ(RegSetValueExA(k, n, 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4),
              ERROR_INVALID_PARAMETER);
  }
  for (const char *n : refusedKeys) {
    SCOPED_TRACE(n);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, n, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sub, nullptr);
  }
  // Many of these look like syntax of the file. The value named @ and the unnamed one, which the
  // file also spells with an @, must stay two separate values.
  const std::vector<std::string> stored = {
      "plain", "with \"quotes\"", "back\\slash\\", "=hex:\\",  "[Key]", "; not a comment",
      "@",     "  blank",         "tab\there",     "\x01\x7f", "Grüße", "x=y",
      ""};
  const std::vector<std::string> keys = {"Names\\ spaced ", "Names\\[b]", "Names\\;c", "Names\\-d",
                                         "Names\\\"q\""};
  for (size_t i = 0; i < stored.size(); ++i) {
    // The number ties each value to its name: @ gets 106 and the empty name 112, so a mix-up shows
    // even if both names survive.
    DWORD v = DWORD(i + 100);
    ASSERT_EQ(RegSetValueExA(k, stored[i].c_str(), 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4),
              ERROR_SUCCESS)
        << stored[i];
  }
  for (auto &key : keys) RegCloseKey(Create(HKEY_LOCAL_MACHINE, key.c_str()));
  RegCloseKey(k);
  Reread(r.hklm());
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Names", 0, KEY_READ, &k), ERROR_SUCCESS)
      << RegistryLastError();
  // Values keep the order they were first set in, even after a fresh parse, so index i must give
  // the i-th name and i + 100. Subkeys are sorted instead.
  for (DWORD i = 0; i < stored.size(); ++i) {
    char name[64];
    DWORD len = sizeof name, type = 0, v = 0, size = 4;
    ASSERT_EQ(RegEnumValueA(k, i, name, &len, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, len), stored[i]);
    EXPECT_EQ(v, i + 100);
  }
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD len = sizeof name;
    if (RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.push_back("Names\\" + std::string(name, len));
  }
  std::vector<std::string> want = keys;
  // Builds the expected order by comparing lower-cased names. By their first characters that gives
  // space, quote, minus, semicolon, bracket. The cast matters because tolower is undefined for
  // negative char values.
  std::sort(want.begin(), want.end(), [](const std::string &a, const std::string &b) {
    std::string la = a, lb = b;
    for (auto &c : la) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (auto &c : lb) c = char(std::tolower(static_cast<unsigned char>(c)));
    return la < lb;
  });
  EXPECT_EQ(subkeys, want);
  RegCloseKey(k);
  EXPECT_EQ(RegistryLastError(), "");
}

// Every value type, small and large, reads back from the file with the type and bytes it was
// written with; hex(type) is hexadecimal both ways.
TEST(Registry, EveryValueTypeReadsBack) {
  testenv::ScopedRegistry r;
  HKEY k = Create(HKEY_CURRENT_USER, "Types");
  // Three bytes on purpose: a REG_DWORD of that size does not fit the dword: form and has to be
  // written as hex(4).
  const BYTE data[] = {1, 2, 0xFF};
  struct Case {
    DWORD type;
    DWORD size;
    const char *text;  // how the file spells the data's type
  };
  // Types 10 and 16 tell the bases apart: 10 is written as a and 16 as 10, so a reader taking the
  // digits as decimal would turn 16 into 10. Type 16 also has no data at all.
  const Case cases[] = {
      {REG_NONE, 3, "hex(0):"},
      {REG_EXPAND_SZ, 3, "hex(2):"},
      {REG_DWORD, 3, "hex(4):"},
      {9, 3, "hex(9):"},
      {10, 3, "hex(a):"},
      {11, 3, "hex(b):"},
      {16, 0, "hex(10):"},
      {255, 3, "hex(ff):"},
      {0x12345678, 3, "hex(12345678):"},
      {0xFFFFFFFF, 3, "hex(ffffffff):"},
  };
  for (const auto &c : cases) {
    std::string name = "t" + std::to_string(c.type);
    ASSERT_EQ(RegSetValueExA(k, name.c_str(), 0, c.type, data, c.size), ERROR_SUCCESS) << name;
  }
  RegCloseKey(k);
  // Taken before Reread touches the file, so the spelling checked below is what the calls wrote.
  std::string text = ReadFile(r.hkcu());
  Reread(r.hkcu());
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Types", 0, KEY_READ, &k), ERROR_SUCCESS)
      << RegistryLastError();
  for (const auto &c : cases) {
    std::string name = "t" + std::to_string(c.type);
    SCOPED_TRACE(name);
    EXPECT_NE(text.find("\"" + name + "\"=" + c.text), std::string::npos) << text;
    BYTE buf[8];
    DWORD type = 0, size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, name.c_str(), nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Bytes(buf, size), Bytes(data, c.size));
  }
  RegCloseKey(k);
}

// Keys are at most 512 levels below their hive: a deeper key is refused when created, and a
// file that holds one is reported with its line, however deep it goes.
TEST(Registry, KeysDeeperThan512LevelsAreRefused) {
  // Joins levels without a leading backslash: path(3) is k\k\k.
  auto path = [](size_t levels) {
    std::string p;
    for (size_t i = 0; i < levels; ++i) p += (i ? "\\k" : "k");
    return p;
  };
  {
    testenv::ScopedRegistry r;
    HKEY deepest = Create(HKEY_LOCAL_MACHINE, path(512).c_str());
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path(513).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
    // Depth is counted from the hive, not from the handle: this name is one level below deepest
    // but 513 below the root.
    EXPECT_EQ(
        RegCreateKeyExA(deepest, "below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_INVALID_PARAMETER);
    RegCloseKey(deepest);
    Reread(r.hklm());
    // The limit is the same for the parser: a file with exactly 512 levels must load, and can
    // still be changed and saved.
    EXPECT_TRUE(reg::WriteDword(HKEY_LOCAL_MACHINE, path(512), "v", 7));
    DWORD v = 0;
    EXPECT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, path(512), "v", &v));
    EXPECT_EQ(v, 7u);
  }
  for (size_t levels : {513, 50000}) {
    SCOPED_TRACE(levels);
    testenv::ScopedRegistry r;
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n"
        "\n[HKEY_LOCAL_MACHINE\\" +
        path(levels) + "]\n";
    WriteFile(r.hklm(), text);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &k), ERROR_BADDB);
    EXPECT_FALSE(reg::WriteDword(HKEY_LOCAL_MACHINE, "A", "x", 1));
    std::string err = RegistryLastError();
    EXPECT_NE(err.find(r.hklm() + ":5: key nested deeper than 512 levels"), std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(r.hklm()), text);
  }
}

// A change made by another writer right after a read is seen by the next read, whether the
// file is replaced or rewritten in place with the same size.
TEST(Registry, ChangesByOtherWritersAreSeenAtOnce) {
  enum How { kInPlaceSameSize, kInPlaceLonger, kRenamed };
  for (How how : {kInPlaceSameSize, kInPlaceLonger, kRenamed}) {
    SCOPED_TRACE(how);
    testenv::ScopedRegistry r;
    ASSERT_TRUE(reg::WriteDword(HKEY_LOCAL_MACHINE, "K", "v", 1));
    DWORD v = 0;
    // This read matters: it gives the process a chance to keep the parsed hive, so that a stale
    // copy would show up below.
    ASSERT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, "K", "v", &v));
    ASSERT_EQ(v, 1u);
    std::string text = ReadFile(r.hklm());
    size_t at = text.find("dword:00000001");
    ASSERT_NE(at, std::string::npos);
    // 14 is the length of the text found, so two of the three cases keep the file size and only
    // the longer one changes it.
    text.replace(at, 14, how == kInPlaceLonger ? "dword:00000002\n; longer" : "dword:00000002");
    if (how == kRenamed) {
      WriteFile(r.hklm() + ".new", text);
      // The rename puts a different file under the same path, where the other cases keep the file
      // and change its content.
      std::filesystem::rename(r.hklm() + ".new", r.hklm());
    } else {
      WriteFile(r.hklm(), text);  // truncates and rewrites the same file
    }
    // No pause comes before this read, so a change must be noticed even if the file's time stamp
    // has hardly moved.
    ASSERT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, "K", "v", &v));
    EXPECT_EQ(v, 2u);
  }
}

// Writers in this process (eight threads) and in a child process (a copy of this test
// binary running ChildWriter) hammer one hive; every last write must be in the file.
constexpr int kRounds = 40;

// Each writer needs a name of its own, since it expects to read back its own number. It changes
// both a key of its own and a value in the shared Stress key. A failed ASSERT ends just this loop,
// not the thread's siblings.
void WriterLoop(const std::string &who) {
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(reg::WriteDword(HKEY_LOCAL_MACHINE, "Stress\\" + who, "n", DWORD(i)));
    ASSERT_TRUE(reg::WriteString(HKEY_LOCAL_MACHINE, "Stress", who, std::to_string(i)));
    DWORD back = 0;
    ASSERT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, "Stress\\" + who, "n", &back));
    ASSERT_EQ(back, DWORD(i));
  }
}

// Sets up no ScopedRegistry, because its writes must land in the hive that the parent checks.
TEST(RegistryStress, ChildWriter) {
  const char *who = std::getenv("QUOVIN_STRESS_CHILD");
  if (!who) GTEST_SKIP() << "runs only as the child of ThreadsAndProcesses";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back(WriterLoop, std::string(who) + std::to_string(t));
  for (auto &t : ts) t.join();
}

TEST(RegistryStress, ThreadsAndProcesses) {
  testenv::ScopedRegistry r;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Without the filter the child would run every test, including the one that starts it.
  std::string filter = "--gtest_filter=RegistryStress.ChildWriter";
  std::string childEnv = "QUOVIN_STRESS_CHILD=child";
  std::vector<char *> envp;
  // Copied after r is set up, so that anything it put into the environment reaches the child. The
  // array needs a null at its end.
  for (char **e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(childEnv.data());
  envp.push_back(nullptr);
  char *argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  // Comes before the threads start, so that both processes write at the same time and a failed
  // ASSERT returns with no thread left unjoined.
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) ts.emplace_back(WriterLoop, "thread" + std::to_string(t));
  for (auto &t : ts) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only if the child ended by itself; a failed check in the child
  // makes it nonzero.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> writers;
  for (int t = 0; t < 8; ++t) writers.push_back("thread" + std::to_string(t));
  for (int t = 0; t < 4; ++t) writers.push_back("child" + std::to_string(t));
  for (auto &w : writers) {
    DWORD n = 0;
    std::string s;
    EXPECT_TRUE(reg::ReadDword(HKEY_LOCAL_MACHINE, "Stress\\" + w, "n", &n)) << w;
    // A writer that saved an outdated copy of the hive would undo another's change, which would
    // show here as a number below 40 or a missing value.
    EXPECT_EQ(n, DWORD(kRounds)) << w;
    EXPECT_TRUE(reg::ReadString(HKEY_LOCAL_MACHINE, "Stress", w, &s)) << w;
    EXPECT_EQ(s, std::to_string(kRounds)) << w;
  }
  EXPECT_EQ(RegistryLastError(), "");
  // No temporary files are left behind.
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(r.dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
