// The TCP gateway's files: Config.ini as it is read and written, and TCPItemInfor.csv.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/value_codec.h"
#include "support/test_env.h"
#include "tcp/tcp_item_list.h"
#include "tcp/tcp_settings.h"

namespace {

// Checks the gateway's settings and item list files as exact text, in both directions.
// Hand-written text is put into a temporary folder and parsed, or the writers run and the file's
// bytes are compared with the expected ones. The tests share no state, since each makes its own
// folder. A file that does not open is slurped as an empty string.
std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Binary mode keeps the line ends as the test spells them, and earlier content is replaced. The
// stream closes on return, so the text is on file before it is parsed.
void Spit(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(TcpSettings, KeysAreReadAsTheirNumbersAndMissingOnesTakeTheirDefaults) {
  struct Case {
    const char *what, *file;
    int autoImport, updateRate, active, port;
    const char *address;
  };
  // A missing key takes its default, but a key whose text is no number gives 0. Numbers are cut to
  // their low bits: 257 (0x101) gives 1, 258 (0x102) gives 2 and the rate 65537 (0x10001) gives 1.
  // Section and key names match in any case.
  const Case cases[] = {
      {"no file", nullptr, 0, 300, 0, 502, ""},
      {"empty section", "[Configure]\n", 0, 300, 0, 502, ""},
      {"all keys",
       "[Configure]\r\nAutoImport=1\r\nUpdaterate=1000\r\nActive=1\r\n"
       "BindAddress=127.0.0.1\r\nPort=5020\r\n",
       1, 1000, 1, 5020, "127.0.0.1"},
      {"low bits kept", "[configure]\nautoimport=257\nUPDATERATE=65537\nactive=258\n", 1, 1, 2, 502,
       ""},
      {"not numbers", "[Configure]\nAutoImport=yes\nUpdaterate=fast\nPort=x\n", 0, 0, 0, 0, ""},
      {"other section", "[Other]\nUpdaterate=10\nPort=1\n", 0, 300, 0, 502, ""},
  };
  for (const Case &c : cases) {
    // A new folder for each case, so the one without a file cannot find the file of another.
    testenv::TempDir dir;
    const std::string f = dir.file("Config.ini");
    if (c.file) Spit(f, c.file);
    const TcpGatewaySettings s = ReadSettingsRecord(f);
    EXPECT_EQ(s.autoImport, c.autoImport) << c.what;
    EXPECT_EQ(s.updateRate, c.updateRate) << c.what;
    EXPECT_EQ(s.active, c.active) << c.what;
    EXPECT_EQ(s.port, c.port) << c.what;
    EXPECT_EQ(s.bindAddress, c.address) << c.what;
  }
}

TEST(TcpSettings, AutoConnectWritesOnlyAutoImportAndKeepsTheRest) {
  testenv::TempDir dir;
  const std::string f = dir.file("Config.ini");
  Spit(f, "; by hand\r\n[Configure]\r\nUpdaterate=1000\r\nPort=5020\r\n");
  ASSERT_TRUE(WriteAutoImport(f, true));
  EXPECT_EQ(ReadSettingsRecord(f).autoImport, 1);
  // The second write must replace the value in place: a second AutoImport line would fail the
  // comparison below.
  ASSERT_TRUE(WriteAutoImport(f, false));
  EXPECT_EQ(Slurp(f),
            "; by hand\r\n[Configure]\r\nUpdaterate=1000\r\nPort=5020\r\nAutoImport=0\r\n");
}

// The address text is derived from area and number, counted from 1: holding register 1 becomes
// 400001. No item record is attached.
std::unique_ptr<MappingRecord> Mapping(const char *id, VARTYPE vt, int area, uint32_t first) {
  auto m = std::make_unique<MappingRecord>();
  m->itemId = id;
  m->typeName = TypeNameOf(vt);
  m->area = area;
  m->first = first;
  m->addressText = FormatModbusAddress(area, first);
  return m;
}

TEST(TcpItemList, EveryLineEndsWithACommaAndReadsBackAsWritten) {
  testenv::TempDir dir;
  const std::string f = dir.file("TCPItemInfor.csv");
  std::vector<std::unique_ptr<MappingRecord>> maps;
  maps.push_back(Mapping("Dev.Long", VT_I4, kAreaHoldingRegisters, 1));
  maps.push_back(Mapping("Dev.Coil", VT_BOOL, kAreaCoils, 5));
  maps.push_back(Mapping("Dev.Odd,Name", VT_I2, kAreaInputRegisters, 1));  // cannot be listed
  maps.push_back(Mapping("Dev.In", VT_BOOL, kAreaDiscreteInputs, 12));
  ASSERT_TRUE(WriteItemList(f, maps));
  // Four mappings give three lines: the id with a comma is left out, and the write still succeeds.
  EXPECT_EQ(Slurp(f),
            " ItemID , Type , StartAddress \nDev.Long,Long,400001,\nDev.Coil,Boolean,000005,\n"
            "Dev.In,Boolean,100012,\n");
  std::vector<ItemListLine> lines;
  ASSERT_EQ(ReadItemList(f, &lines), ItemListRead::kOk);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].itemId, "Dev.Long");
  EXPECT_EQ(lines[0].typeName, "Long");
  EXPECT_EQ(lines[0].addressText, "400001");
  EXPECT_EQ(lines[2].addressText, "100012");
  // A list that cannot be written leaves no file behind.
  EXPECT_FALSE(WriteItemList(dir.file("missing/dir/TCPItemInfor.csv"), maps));
}

TEST(TcpItemList, HeaderCaseLineEndsAndFieldsAsTheyStand) {
  testenv::TempDir dir;
  const std::string f = dir.file("TCPItemInfor.csv");
  std::vector<ItemListLine> lines;
  EXPECT_EQ(ReadItemList(f, &lines), ItemListRead::kMissing);
  struct Case {
    const char *text;
    ItemListRead result;
    size_t lines;
  };
  // The header must have its blanks, though its case and a trailing CR do not matter. In the last
  // case a line without a third comma counts, while the empty line and the one without commas are
  // dropped, which leaves two.
  const Case cases[] = {
      {"", ItemListRead::kBadHeader, 0},
      {"ItemID,Type,StartAddress\nA,Short,400001,\n", ItemListRead::kBadHeader, 0},
      {" itemid , TYPE , startaddress \r\nA,Short,400001,\r\n", ItemListRead::kOk, 1},
      {" ItemID , Type , StartAddress \nA,Short,400001\n\nno comma\n B , Long ,300002,x\n",
       ItemListRead::kOk, 2},
  };
  // The same vector is passed each time, so the counts also show that a read replaces the earlier
  // lines. The checks after the loop look at the last case.
  for (const Case &c : cases) {
    Spit(f, c.text);
    EXPECT_EQ(ReadItemList(f, &lines), c.result) << c.text;
    EXPECT_EQ(lines.size(), c.lines) << c.text;
  }
  // Fields keep their blanks; what follows the third comma is passed over.
  EXPECT_EQ(lines[0].addressText, "400001");
  EXPECT_EQ(lines[1].itemId, " B ");
  EXPECT_EQ(lines[1].typeName, " Long ");
  EXPECT_EQ(lines[1].addressText, "300002");
}

TEST(TcpItemList, LastAddressOfAnImportedItemByItsType) {
  // From address 10, a 4-byte type ends at 11 and a Double at 13. Types that give 9 end before
  // they start, so they take no address.
  const std::pair<VARTYPE, uint32_t> cases[] = {
      {VT_I2, 10},  {VT_UI2, 10}, {VT_BOOL, 10}, {VT_I4, 11}, {VT_R4, 11},
      {VT_UI4, 11}, {VT_R8, 13},  {VT_BSTR, 9},  {VT_UI1, 9}, {VT_DATE, 9}};
  for (auto [vt, last] : cases) EXPECT_EQ(ImportedLastAddress(vt, 10), last) << vt;
}

}  // namespace
