// The gateways' toolkit-free window helpers: the text of a VARIANT, column descriptions, the
// list files, profile values, the files' folder and the single-copy lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/test_env.h"
#include "ui/gateway_files.h"
#include "ui/headings.h"
#include "ui/line_file.h"
#include "ui/variant_text.h"
#include "win32/registry.h"

namespace {

// Calls the window helpers directly and compares their results with exact text, numbers or file
// contents. The VARIANT tests build each value by hand, convert it and clear whatever owns memory.
// Tests that touch the disk work in a temporary folder of their own. Two tests redirect an XDG
// variable, which belongs to the whole process, so they put the earlier state back at the end for
// the tests that run after them.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the type only; the caller fills the matching member before the value is read.
VARIANT Of(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

TEST(VariantToText, ScalarsReadAsTheirNumbersAndBooleansAsOnOff) {
  VARIANT v = Of(VT_I2);
  v.iVal = -7;
  EXPECT_EQ(VariantToText(v), "-7");
  v = Of(VT_UI2);
  v.uiVal = 0xFFFF;  // read as a signed 16-bit number
  EXPECT_EQ(VariantToText(v), "-1");
  v = Of(VT_I4);
  v.lVal = 5;  // VT_I2 as a data-type property
  EXPECT_EQ(VariantToText(v), "5");
  v = Of(VT_UI1);
  v.bVal = 200;
  EXPECT_EQ(VariantToText(v), "200");
  v = Of(VT_R4);
  v.fltVal = 2.5f;
  EXPECT_EQ(VariantToText(v), "2.5");
  v = Of(VT_R8);
  // Six significant digits are kept, so 1234567 turns into exponent form and its last digit is
  // rounded away.
  v.dblVal = 1234567.0;
  EXPECT_EQ(VariantToText(v), "1.23457e+06");
  v = Of(VT_BOOL);
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(VariantToText(v), "On");
  v.boolVal = VARIANT_FALSE;
  EXPECT_EQ(VariantToText(v), "Off");
  // A type without a text form gives a question mark, not an empty string.
  v = Of(VT_DATE);
  v.date = 1.0;
  EXPECT_EQ(VariantToText(v), "?");
  v = Of(VT_BSTR);
  // The UTF-16 unit 00E9 comes out as the two UTF-8 bytes C3 A9.
  v.bstrVal = SysAllocString(u"Pump \u00e9");
  EXPECT_EQ(VariantToText(v), "Pump \xc3\xa9");
  // Needed for the string. The scalars above own no memory, so v could simply be overwritten.
  VariantClear(&v);
}

TEST(VariantToText, ArraysGiveTheirCountAndElements) {
  VARIANT v = Of(VT_ARRAY | VT_BOOL);
  v.parray = SafeArrayCreateVector(VT_BOOL, 0, 2);
  LONG i = 0;
  VARIANT_BOOL t = VARIANT_TRUE, f = VARIANT_FALSE;
  SafeArrayPutElement(v.parray, &i, &t);
  i = 1;
  SafeArrayPutElement(v.parray, &i, &f);
  // Inside an array a boolean reads 1 or 0, unlike the On and Off of a single one.
  EXPECT_EQ(VariantToText(v), "(2) 1, 0");
  VariantClear(&v);

  v = Of(VT_ARRAY | VT_BSTR);
  // The valid indices are 3 and 4, so a conversion that counted from 0 would miss the elements.
  v.parray = SafeArrayCreateVector(VT_BSTR, 3, 2);  // lower bound 3
  BSTR a = SysAllocString(u"a"), b = SysAllocString(u"bc");
  i = 3;
  SafeArrayPutElement(v.parray, &i, a);
  i = 4;
  SafeArrayPutElement(v.parray, &i, b);
  // SafeArrayPutElement stores its own copy of a string, so the originals are freed here and the
  // copies by VariantClear.
  SysFreeString(a);
  SysFreeString(b);
  EXPECT_EQ(VariantToText(v), "(2) a, bc");
  VariantClear(&v);

  v = Of(VT_ARRAY | VT_DATE);  // elements of another type are empty
  v.parray = SafeArrayCreateVector(VT_DATE, 0, 2);
  // Two empty elements still get the separator between them.
  EXPECT_EQ(VariantToText(v), "(2) , ");
  VariantClear(&v);

  v = Of(VT_ARRAY | VT_I4);
  v.parray = SafeArrayCreateVector(VT_I4, 0, 0);
  EXPECT_EQ(VariantToText(v), "(0) ");
  VariantClear(&v);

  v = Of(VT_ARRAY | VT_I4);  // no array behind the type
  EXPECT_EQ(VariantToText(v), "?");
}

TEST(Headings, DescriptionsWithAndWithoutAlignment) {
  // Entries are split at semicolons. With two numbers the first is the alignment and the second
  // the width; a lone number is the width, and -3 is raised to 1.
  auto h = ParseHeadings("A,1,50;B,-3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].title, "A");
  EXPECT_EQ(h[0].align, ColumnHeading::kCentre);
  EXPECT_EQ(h[0].width, 50);
  EXPECT_EQ(h[1].title, "B");
  EXPECT_EQ(h[1].align, ColumnHeading::kLeft);
  EXPECT_EQ(h[1].width, 1);

  h = ParseHeadings("Tag ,320");
  ASSERT_EQ(h.size(), 1u);
  // The blank before the comma belongs to the title and is kept.
  EXPECT_EQ(h[0].title, "Tag ");
  EXPECT_EQ(h[0].width, 320);

  // Right, an unknown alignment, and a description without a comma that ends the list.
  h = ParseHeadings("R,2,10;X,7,0;stop;C,1,5");
  // "stop" has no comma, so parsing ends there and C is never reached.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].align, ColumnHeading::kRight);
  EXPECT_EQ(h[1].align, ColumnHeading::kLeft);
  EXPECT_EQ(h[1].width, 1);
  EXPECT_TRUE(ParseHeadings("").empty());
}

TEST(LineFile, ReadsLfCrlfAndAByteOrderMarkAlike) {
  testenv::TempDir dir;
  CLineFile f;
  // The byte order mark is a literal of its own because a hex escape takes in each hex digit that
  // follows: the "a" would become part of \xBF.
  for (const char *text : {"a,b\nc\n", "a,b\r\nc\r\n",
                           "\xEF\xBB\xBF"
                           "a,b\r\nc",
                           "a,b\nc"}) {
    std::ofstream(dir.file("l.csv"), std::ios::binary) << text;
    // The same object reads all four files, so each read must replace the lines of the one before.
    ASSERT_TRUE(f.ReadAllLines(dir.file("l.csv")));
    EXPECT_EQ(f.Lines(), (std::vector<std::string>{"a,b", "c"})) << text;
  }
  EXPECT_FALSE(f.ReadAllLines(dir.file("missing.csv")));
  // A failed read also drops the lines left from the last good one.
  EXPECT_TRUE(f.Lines().empty());
}

TEST(LineFile, CommitReplacesTheFileWholeOrNotAtAll) {
  testenv::TempDir dir;
  CLineFile f;
  f.WriteLine("header");
  f.WriteLine("x,y");
  ASSERT_TRUE(f.Commit(dir.file("out.csv")));
  EXPECT_EQ(Slurp(dir.file("out.csv")), "header\nx,y\n");
  // A folder that cannot take the file leaves nothing behind and reports the failure.
  EXPECT_FALSE(f.Commit(dir.file("no/such/out.csv")));
  // A path that is a directory cannot be replaced; the temporary file is removed.
  ASSERT_EQ(mkdir(dir.file("isdir").c_str(), 0700), 0);
  EXPECT_FALSE(f.Commit(dir.file("isdir")));
  int entries = 0;
  // A temporary file left by either failed Commit would raise the count above 2.
  for (auto &e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);  // out.csv and isdir
}

TEST(Profile, ValuesRoundTripAndMissingKeysReadEmpty) {
  testenv::TempDir dir;
  const std::string ini = dir.file("g.ini");
  EXPECT_EQ(ReadProfileString(ini, "Configure", "AutoImport"), "");
  ASSERT_TRUE(WriteProfileValue(ini, "Configure", "AutoImport", "1"));
  ASSERT_TRUE(WriteProfileValue(ini, "Configure", "Slave ID", "300"));
  // Section and key are found whatever their case, while the file keeps the spelling used when
  // writing.
  EXPECT_EQ(ReadProfileString(ini, "configure", "slave id"), "300");
  EXPECT_EQ(Slurp(ini), "[Configure]\nAutoImport=1\nSlave ID=300\n");
}

TEST(Profile, DecimalReadingStopsAtTheFirstNonDigit) {
  EXPECT_EQ(ReadDecimal("  42abc"), 42);
  EXPECT_EQ(ReadDecimal("-5"), -5);
  EXPECT_EQ(ReadDecimal("x1"), 0);
  EXPECT_EQ(ReadDecimal(""), 0);
  // 4294967297 is 2^32 + 1, which leaves 1.
  EXPECT_EQ(ReadDecimal("4294967297"), 1);  // 32 bits, wrapped
}

TEST(GatewayFiles, FilesGoBesideTheProgramOrToTheUsersDataFolder) {
  testenv::TempDir dir;
  EXPECT_EQ(GatewayFileFolder(dir.path(), "PelgatRTU"), dir.path() + "/");
  // A folder where no file can be made, whoever runs the test.
  const std::string ro = "/proc";
  const char *old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv. Later old serves only to tell an
  // unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  const std::string folder = GatewayFileFolder(ro, "PelgatRTU");
  EXPECT_EQ(folder, dir.file("data") + "/quovin/PelgatRTU/");
  struct stat st;
  // The folder must have been created by the call, not merely named.
  EXPECT_EQ(stat(folder.c_str(), &st), 0);
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST(GatewayFiles, FilePatchIsTheProgramPathInTheUsersProfile) {
  testenv::ScopedRegistry registry;
  ASSERT_TRUE(WriteFilePatch("PelgatRTU", "/opt/quovin/bin/PelgatRTU"));
  std::string v;
  ASSERT_TRUE(
      reg::ReadString(HKEY_CURRENT_USER, "Software\\MORVAX\\PelgatRTU\\Settings", "FilePatch", &v));
  EXPECT_EQ(v, "/opt/quovin/bin/PelgatRTU");
}

TEST(SingleInstance, OnlyOneHolderPerCaptionUntilItLetsGo) {
  testenv::TempDir runtime;
  const char *old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  // An empty runtime folder keeps a gateway already running for this user from holding the same
  // caption.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  {
    CSingleInstance first;
    ASSERT_TRUE(first.Acquire("MORVAX PelgatRTU"));
    // All three objects live in one process, so the lock must also exclude a second holder there,
    // not just another program.
    CSingleInstance second, other;
    EXPECT_FALSE(second.Acquire("MORVAX PelgatRTU"));
    EXPECT_TRUE(other.Acquire("MORVAX PelgatTCP"));
  }
  // The block above has ended, and first's destructor gave up the caption.
  CSingleInstance again;
  EXPECT_TRUE(again.Acquire("MORVAX PelgatRTU"));
  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
