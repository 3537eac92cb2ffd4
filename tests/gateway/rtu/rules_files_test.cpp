// The serial gateway's toolkit-free rules and files: port cells, the address edit, the
// settings file and the two list files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "rtu_files.h"
#include "rtu_rules.h"
#include "support/test_env.h"

namespace {

// Binary mode keeps CR and LF as they are, so the comparisons see the exact bytes; a file that
// cannot be opened reads as an empty string.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string &path, const std::string &text) {
  // The temporary stream closes at the end of the statement, so the next read sees the text; older
  // content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Takes first and last as given, so last = first - 1 can stand for a mapping without registers.
// The address text is derived from area and first to agree with them.
std::unique_ptr<MappingRecord> Mapping(const char *id, int area, uint32_t first, uint32_t last,
                                       const char *type = "Long") {
  auto m = std::make_unique<MappingRecord>();
  m->itemId = id;
  m->typeName = type;
  m->area = area;
  m->first = first;
  m->last = last;
  m->addressText = FormatModbusAddress(area, first);
  return m;
}

TEST(RtuPorts, DefaultsAreCom2ToCom5At9600NoneEightOne) {
  const auto ports = rtu::DefaultPorts();
  const char *texts[4] = {"2", "3", "4", "5"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rtu::PortCellText(ports[i], 1), texts[i]);
    EXPECT_EQ(rtu::PortCellText(ports[i], 2), "RTU");
    EXPECT_EQ(rtu::PortCellText(ports[i], 3), "9600");
    EXPECT_EQ(rtu::PortCellText(ports[i], 4), "None");
    EXPECT_EQ(rtu::PortCellText(ports[i], 5), "8");
    EXPECT_EQ(rtu::PortCellText(ports[i], 6), "1");
  }
  EXPECT_EQ(rtu::PortOptions(3).size(), 8u);
  EXPECT_EQ(rtu::PortOptions(6), (std::vector<std::string>{"1", "1.5", "2"}));
  EXPECT_EQ(rtu::PortColumnTitles().size(), 7u);
  EXPECT_EQ(rtu::ItemColumnTitles()[2], " MB  Address ");
}

TEST(RtuPorts, EditedCellsChangeTheirRow) {
  struct Case {
    int column;
    const char *text;
    int PortRecord::*field;
    int want;
  } cases[] = {
      {1, "7", &PortRecord::com, 7},
      {1, "258", &PortRecord::com, 2},
      {2, "ASCII", &PortRecord::mode, 1},
      {2, "ascii", &PortRecord::mode, 0},
      {3, "115200", &PortRecord::baud, 115200},
      {4, "Even", &PortRecord::parity, 2},
      {4, "Odd", &PortRecord::parity, 1},
      {4, "Mark", &PortRecord::parity, 0},
      {5, "7", &PortRecord::dataBits, 7},
      {6, "1.5", &PortRecord::stopBits, 1},
      {6, "2", &PortRecord::stopBits, 2},
      {6, "3", &PortRecord::stopBits, 0},
  };
  // Each case starts from a fresh default port, so no edit carries over. 258 must come back as 2,
  // its low eight bits (258 - 256), and the mode name is matched with case: "ascii" gives 0.
  for (const Case &c : cases) {
    PortRecord p = rtu::DefaultPorts()[0];
    p.parity = 1;  // so "other text: None" shows
    rtu::ApplyPortEdit(p, c.column, c.text);
    EXPECT_EQ(p.*c.field, c.want) << c.column << " " << c.text;
  }
  PortRecord p = rtu::DefaultPorts()[0];
  // A code with no matching option shows as an empty cell.
  p.stopBits = 7;
  EXPECT_EQ(rtu::PortCellText(p, 6), "");
}

TEST(RtuAddressEdit, RangesMoveWithinTheirAreaAndMayNotOverlap) {
  // The Long and the Double fill holding registers 1 to 6; the input registers and coils reuse the
  // low numbers to show that each area is checked by itself.
  std::vector<std::unique_ptr<MappingRecord>> maps;
  maps.push_back(Mapping("long", kAreaHoldingRegisters, 1, 2));
  maps.push_back(Mapping("dbl", kAreaHoldingRegisters, 3, 6, "Double"));
  maps.push_back(Mapping("in", kAreaInputRegisters, 1, 2));
  maps.push_back(Mapping("coil", kAreaCoils, 1, 1, "Boolean"));
  // Last below first is an empty range, so this String neither blocks register 7 nor clashes when
  // moved to 1.
  maps.push_back(Mapping("text", kAreaHoldingRegisters, 7, 6, "String"));
  using E = rtu::AddressEdit;
  struct Case {
    // The entry being moved, which does not count as its own overlap: "in" may be given 300001,
    // where it already is.
    size_t index;
    const char *typed;
    E want;
    // Expected range when accepted: the typed start with the old register count kept, so the Long
    // typed to 400011 gives 11 to 12.
    uint32_t first, last;
  } cases[] = {
      {0, "400011", E::kAccepted, 11, 12},
      {0, " 400011xyz", E::kAccepted, 11, 12},
      {0, "300011", E::kRangeError, 0, 0},  // another area
      {0, "hello", E::kRangeError, 0, 0},
      {0, "200001", E::kRangeError, 0, 0},
      {0, "465536", E::kRangeError, 0, 0},  // the second register would pass 65536
      {0, "465535", E::kAccepted, 65535, 65536},
      {0, "400006", E::kDuplicate, 0, 0},  // 6..7 shares 6 with the Double
      {0, "400004", E::kDuplicate, 0, 0},  // 4..5 lies inside the Double, no first or last shared
      {0, "400007", E::kAccepted, 7, 8},   // a String takes no register
      {1, "400002", E::kDuplicate, 0, 0},  // 2..5 reaches into the Long
      {2, "300001", E::kAccepted, 1, 2},   // the same place again
      {2, "300003", E::kAccepted, 3, 4},   // the holding registers are another table
      {3, "000002", E::kAccepted, 2, 2},
      {3, "100002", E::kRangeError, 0, 0},
      {4, "400001", E::kAccepted, 1, 0},  // no register, nothing to clash with
  };
  for (const Case &c : cases) {
    uint32_t first = 0, last = 0;
    EXPECT_EQ(rtu::CheckAddressEdit(maps, c.index, c.typed, &first, &last), c.want)
        << maps[c.index]->itemId << " " << c.typed;
    if (c.want == E::kAccepted) {
      EXPECT_EQ(first, c.first) << c.typed;
      EXPECT_EQ(last, c.last) << c.typed;
    }
  }
  EXPECT_EQ(maps[0]->first, 1u) << "a check changes nothing";
}

TEST(RtuSlaveId, OnlyWholeIntegersAreTaken) {
  int v = 0;
  EXPECT_TRUE(rtu::ParseInteger(" 7 ", &v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(rtu::ParseInteger("-3", &v));
  EXPECT_EQ(v, -3);
  // Blanks around a number are allowed, but a text of blanks alone, a trailing letter or a
  // fraction is not; 99999999999 fails because it does not fit an int.
  for (const char *bad : {"", "  ", "7x", "x", "1.5", "99999999999"})
    EXPECT_FALSE(rtu::ParseInteger(bad, &v)) << bad;
}

TEST(RtuSettings, WrittenInOrderAndReadBackInEightBits) {
  testenv::TempDir dir;
  const std::string ini = dir.file(rtu::kSettingsFile);
  // No file exists yet: the read gives zeros and closed ports.
  auto s = rtu::ReadSettingsRecord(ini);
  EXPECT_EQ(s.autoImport, 0);
  EXPECT_EQ(s.slaveId, 0);
  EXPECT_FALSE(s.comOpen[0] || s.comOpen[1] || s.comOpen[2] || s.comOpen[3]);
  // The last argument is a bit mask, lowest bit for the first port: 5 = 1 + 4 opens the first and
  // third.
  ASSERT_TRUE(rtu::WriteSettingsRecord(ini, true, 300, 5));
  EXPECT_EQ(Slurp(ini), "[Configure]\nAutoImport=1\nSlave ID=300\nComOpen=5\n");
  s = rtu::ReadSettingsRecord(ini);
  EXPECT_EQ(s.autoImport, 1);
  // The file holds 300 in full and the cut to eight bits shows on reading: 300 - 256 = 44.
  EXPECT_EQ(s.slaveId, 44);
  EXPECT_EQ(s.comOpen, (std::array<bool, 4>{true, false, true, false}));
  // A file from another system: CRLF, keys in other case, a value that is not a number.
  Put(ini, "[configure]\r\nautoimport=x\r\nslave id=7\r\ncomopen=10\r\n");
  s = rtu::ReadSettingsRecord(ini);
  EXPECT_EQ(s.autoImport, 0);
  EXPECT_EQ(s.slaveId, 7);
  // 10 = 2 + 8 sets the second and fourth ports.
  EXPECT_EQ(s.comOpen, (std::array<bool, 4>{false, true, false, true}));
}

TEST(RtuPortList, RoundTripsAndRefusesLinesItCannotRead) {
  testenv::TempDir dir;
  const std::string csv = dir.file(rtu::kPortListFile);
  auto ports = rtu::DefaultPorts();
  ports[1].mode = 1;
  ports[1].baud = 19200;
  ports[1].parity = 2;
  ports[1].dataBits = 7;
  ports[3].stopBits = 2;
  ASSERT_TRUE(rtu::WritePortList(csv, ports));
  // The file holds the numeric codes, not the cell texts: parity 2 is the code that the cell text
  // "Even" sets.
  EXPECT_EQ(Slurp(csv),
            "Port , Type ,Baud , Parity , DataBits ,StopBits\n2,0,9600,0,8,0\n3,1,19200,2,7,0\n"
            "4,0,9600,0,8,0\n5,0,9600,0,8,2\n");
  auto back = rtu::DefaultPorts();
  ASSERT_EQ(rtu::ReadPortList(csv, &back), rtu::ListRead::kOk);
  for (int i = 0; i < 4; ++i)
    for (int c = 1; c <= 6; ++c)
      EXPECT_EQ(rtu::PortCellText(back[i], c), rtu::PortCellText(ports[i], c));

  // CRLF, a byte-order mark and the header in another case; line 3 has five fields, line 4
  // a word: those rows keep what they had.
  Put(csv,
      "\xEF\xBB\xBFPORT , TYPE ,BAUD , PARITY , DATABITS ,STOPBITS\r\n9,1,4800,1,7,1\r\n"
      "10,1,4800,1,7\r\n11,x,4800,1,7,1\r\n12,0,1200,0,8,0\r\n13,0,1200,0,8,0\r\n");
  back = rtu::DefaultPorts();
  std::vector<int> refused;
  ASSERT_EQ(rtu::ReadPortList(csv, &back, &refused), rtu::ListRead::kOk);
  EXPECT_EQ(refused, (std::vector<int>{3, 4}));
  EXPECT_EQ(back[0].com, 9);
  EXPECT_EQ(back[0].mode, 1);
  EXPECT_EQ(back[0].stopBits, 1);
  EXPECT_EQ(back[1].com, 3);
  EXPECT_EQ(back[2].com, 4);
  EXPECT_EQ(back[3].com, 12);

  // Case may differ in the header, the blanks around the commas may not.
  Put(csv, "Port,Type,Baud,Parity,DataBits,StopBits\n2,0,9600,0,8,0\n");
  EXPECT_EQ(rtu::ReadPortList(csv, &back), rtu::ListRead::kBadHeader);
  Put(csv, "");
  // An empty file is accepted although it has no header, and is told apart from a missing one.
  EXPECT_EQ(rtu::ReadPortList(csv, &back), rtu::ListRead::kOk);
  EXPECT_EQ(rtu::ReadPortList(dir.file("none.csv"), &back), rtu::ListRead::kMissing);
}

TEST(RtuItemList, HeaderCaseFieldCountsAndRefusedLinesKept) {
  testenv::TempDir dir;
  const std::string csv = dir.file(rtu::kItemListFile);
  std::vector<rtu::ItemLine> items;
  std::vector<std::string> refused;
  Put(csv,
      " itemid , type , startaddress \r\nDev.A,Float,400001\r\n\r\nDev.B,Boolean,000003\r\n"
      "Dev.C,Long\r\nDev.D,Long,200001\r\nDev.E,Short,400009,extra\r\n");
  // The blank line is passed over without being refused; three lines come back whole: too few
  // fields, an address in no known area, too many fields.
  ASSERT_EQ(rtu::ReadItemList(csv, &items, &refused), rtu::ListRead::kOk);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].itemId, "Dev.A");
  EXPECT_EQ(items[0].area, kAreaHoldingRegisters);
  EXPECT_EQ(items[0].first, 1u);
  EXPECT_EQ(items[1].area, kAreaCoils);
  EXPECT_EQ(refused, (std::vector<std::string>{"Dev.C,Long", "Dev.D,Long,200001",
                                               "Dev.E,Short,400009,extra"}));
  auto a = rtu::MappingOfLine(items[0]);
  EXPECT_EQ(a->last, 2u);  // a Float takes two registers
  EXPECT_EQ(a->access, kAccessReadWrite);
  auto b = rtu::MappingOfLine(items[1]);
  EXPECT_EQ(b->last, 3u);

  // Written back: the mappings, then the refused lines as they were.
  std::vector<std::unique_ptr<MappingRecord>> maps;
  // Ownership moves into the list; a and b are null afterwards.
  maps.push_back(std::move(a));
  maps.push_back(std::move(b));
  ASSERT_TRUE(rtu::WriteItemList(csv, maps, refused));
  // The header comes out in its own spelling, line ends become LF and the blank line is gone.
  EXPECT_EQ(Slurp(csv),
            " ItemID , Type , StartAddress \nDev.A,Float,400001\nDev.B,Boolean,000003\n"
            "Dev.C,Long\nDev.D,Long,200001\nDev.E,Short,400009,extra\n");
  // A second read must refuse the same texts, so lines that cannot be read survive repeated
  // saving.
  std::vector<rtu::ItemLine> again;
  std::vector<std::string> refusedAgain;
  ASSERT_EQ(rtu::ReadItemList(csv, &again, &refusedAgain), rtu::ListRead::kOk);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(refusedAgain, refused);

  // The words without the blanks around the commas are not the header.
  Put(csv, "ItemID,Type,StartAddress\nDev.A,Float,400001\n");
  EXPECT_EQ(rtu::ReadItemList(csv, &items, &refused), rtu::ListRead::kBadHeader);
  // Emptied by hand so the check below tells only of the next read, not of items from an earlier
  // one.
  items.clear();
  Put(csv, "");
  EXPECT_EQ(rtu::ReadItemList(csv, &items, &refused), rtu::ListRead::kOk);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(rtu::ReadItemList(dir.file("none.csv"), &items, &refused), rtu::ListRead::kMissing);
}

TEST(RtuItemList, TypeNamesGiveTheirRegisters) {
  struct Case {
    const char *name;
    int area;
    // This is first + registers - 1: a Double takes four, 10 to 13, and types without registers
    // give 9, one below first. A Long among the coils takes a single address, so it ends at 10
    // instead of 11.
    uint32_t last;  // from first 10
  } cases[] = {{"Short", kAreaHoldingRegisters, 10}, {"Long", kAreaHoldingRegisters, 11},
               {"Double", kAreaInputRegisters, 13},  {"String", kAreaHoldingRegisters, 9},
               {"Byte", kAreaHoldingRegisters, 9},   {"WORD", kAreaHoldingRegisters, 10},
               {"DWORD", kAreaHoldingRegisters, 11}, {"Unknown", kAreaHoldingRegisters, 9},
               {"Boolean", kAreaDiscreteInputs, 10}, {"Long", kAreaCoils, 10}};
  for (const Case &c : cases)
    EXPECT_EQ(rtu::LastOf(c.area, 10, rtu::TypeOfName(c.name)), c.last) << c.name;
}

}  // namespace
