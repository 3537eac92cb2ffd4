// The configuration file: golden bytes built by hand, the loading fix-ups and the refusal of
// malformed files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "server/tagdb/document/tdb_golden.h"
#include "support/file_util.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/modbus/oport.h"
#include "win32/fileio.h"

namespace {

using namespace tdbgold;

// Checks how a document is read from and written to its binary file by comparing it with byte
// strings assembled record by record. Most tests write such bytes to a temporary file, open it
// through the document, look at the resulting tree and save it again, expecting identical bytes.
// Others damage the bytes or nest the tree too deeply and expect a message and an unharmed
// document or file. The last tests apply the same record encoding to a bare tag list, without a
// document around it. The document reports errors through a sink into `message`, which is declared
// before the document and so outlives it.
struct Fixture : ::testing::Test {
  testenv::ScopedRegistry registry;
  testenv::TempDir dir;
  std::string path = dir.file("a.tdb");
  std::string message;
  CDoc doc;
  Fixture() {
    doc.SetMessageSink([this](const std::string &m) { message = m; });
  }

  // Clears the message first, so that any text found afterwards comes from this call and not from
  // an earlier open or save.
  bool Open(const std::string &bytes) {
    testenv::WriteFile(path, bytes);
    message.clear();
    return doc.OnOpenDocument(path.c_str());
  }
  // Saves under a second name, so the file that Open wrote stays as it was. The check is not a
  // fatal one because gtest's ASSERT macros need a function returning void; after a failed save
  // the comparison in the caller fails as well.
  std::string Saved() {
    std::string out = dir.file("out.tdb");
    EXPECT_TRUE(doc.OnSaveDocument(out.c_str())) << message;
    return testenv::ReadFile(out);
  }
  // Gives null both for an index past the end and for a top-level group that is not a device.
  ODevice *Device(size_t i) {
    if (i >= doc.m_root.m_groups.size()) return nullptr;
    return dynamic_cast<ODevice *>(*std::next(doc.m_root.m_groups.begin(), long(i)));
  }
  // The document after New: 255 default ports, no device.
  void ExpectAsNew() {
    // Fatal, since front() and back() must not be called on an empty list. It leaves only this
    // helper: the calling test goes on after it.
    ASSERT_EQ(doc.m_ports.size(), 255u);
    EXPECT_EQ(doc.m_ports.front()->m_name, "COM1");
    EXPECT_EQ(doc.m_ports.back()->m_name, "COM255");
    EXPECT_TRUE(doc.m_root.m_groups.empty());
    EXPECT_TRUE(doc.m_root.m_tags.empty());
    EXPECT_EQ(doc.m_deviceCounter, 1);
    EXPECT_EQ(doc.m_pSelection, nullptr);
  }
};

using DocumentFile = Fixture;

TEST_F(DocumentFile, NewDocumentMatchesTheWorkedExample) {
  ASSERT_TRUE(doc.OnNewDocument());
  // The two zero words close the root group: no tags, no sub-groups.
  Bytes golden = DocumentHead().add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(0);
  std::string saved = Saved();
  EXPECT_EQ(saved, golden.str());
  // The first bytes of a new file, as documented for the format, literally.
  const uint8_t first[] = {0xFF, 0xFF, 0x01, 0x00, 0x04, 0x00, 0x43, 0x44, 0x6F, 0x63, 0x01,
                           0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x05, 0x00, 0x4F, 0x50,
                           0x6F, 0x72, 0x74, 0x04, 0x43, 0x4F, 0x4D, 0x31, 0x01, 0x00, 0x00,
                           0x00, 0x00, 0x4B, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x80};
  ASSERT_GE(saved.size(), sizeof first);
  // These expected bytes do not pass through the Bytes helpers, so a mistake that the helpers and
  // the archive code had in common would still show here.
  EXPECT_EQ(saved.substr(0, sizeof first),
            std::string(reinterpret_cast<const char *>(first), sizeof first));
  // Reading it back: 255 ports with their names and settings, counter restored.
  doc.m_deviceCounter = 9;
  // Set to a value that a fresh document does not have, so the check after Open can tell "left
  // alone" from "reset to 0".
  doc.m_nextTagId = 42;
  ASSERT_TRUE(Open(golden.str())) << message;
  ExpectAsNew();
  EXPECT_EQ(doc.m_nextTagId, 42);  // not stored, not reset
  OPort *p = doc.m_ports[254];
  EXPECT_EQ(p->m_fileValue1, 1);
  EXPECT_EQ(p->m_baudRate, 19200u);
  EXPECT_EQ(p->m_dataBits, 8);
  EXPECT_EQ(p->m_parity, 0);
  EXPECT_EQ(p->m_flowControl, 2u);
  EXPECT_EQ(p->m_stopBits, 0);
  EXPECT_EQ(p->m_fileValue2, 0);
  EXPECT_EQ(Saved(), golden.str());
}

TEST_F(DocumentFile, OneDefaultDeviceReadsFieldByFieldAndWritesBackExactly) {
  Bytes golden = OneDeviceFile();
  ASSERT_TRUE(Open(golden.str())) << message;
  ASSERT_EQ(doc.m_root.m_groups.size(), 1u);
  ODevice *d = Device(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->m_name, "Module");
  EXPECT_EQ(d->m_parent, &doc.m_root);
  // Opening a file selects its first device.
  EXPECT_EQ(doc.m_pSelection, d);
  const ODeviceParams &p = *d->m_pParams;
  EXPECT_EQ(p.m_moduleName, "          ");
  EXPECT_EQ(p.m_moduleAddress, 1);
  EXPECT_EQ(p.m_comPort, 1u);
  EXPECT_EQ(p.m_baudCode, 7u);
  EXPECT_EQ(p.m_dataBits, 3u);
  EXPECT_EQ(p.m_ipAddress, "192.168.255.1");
  EXPECT_EQ(p.m_tcpPort, 502u);
  EXPECT_EQ(p.m_protocol, 1u);
  EXPECT_EQ(p.m_kind, 6u);
  EXPECT_EQ(p.m_coilBlockLimit, 122u);
  EXPECT_EQ(p.m_scanInterval, 1000u);
  EXPECT_EQ(p.m_digitalInputs, -1);
  EXPECT_EQ(p.m_counters, -1);
  EXPECT_EQ(p.m_receiverAddress, 8u);
  EXPECT_EQ(p.m_linkPort, 505u);
  EXPECT_EQ(p.m_pPort, doc.m_ports[0]);  // COM1 is the document's first port
  EXPECT_EQ(Saved(), golden.str());
}

// One tag with a default scaling record in the device above; the tag's classes take 262
// (ORS485Tag), 263 (the tag), 264 (OTag), 265 (OAnalogData).
Bytes OneTagFile(const std::string &commandName, uint32_t storedIndex, uint16_t requestedType,
                 uint16_t tagVersion = 1, const Bytes &scaling = DefaultScaling()) {
  // Classes and objects draw their indexes from one counter: CDoc is 1, OPort 2, the 255 ports 3
  // to 257 and OTagGroup 258. ODevice then takes 259, the device 260 and ODeviceParams 261. The
  // document, the root group and the parameter record take no index of their own, so adding or
  // dropping a record before a reference shifts the numbers used below.
  Bytes b = DocumentHead();
  b.add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1);
  b.add(NewClass(1, "ODevice")).d(0).d(1);
  b.add(NewClass(1, "ODeviceParams")).add(DefaultParams()).w(0);
  // The high bit marks a reference to a class already named: 0x8000 | 258 is OTagGroup, whose part
  // of the device follows the device's own fields. The last word is the tag count.
  b.w(0x8000 | 258).add(GroupHead("Module", "dev", 2)).w(1);
  b.add(NewClass(1, "ORS485Tag")).w(tagVersion);
  // In order: area, command name, command index, address, simulation signal, channel, kind and tag
  // ID. Only version 1 has these fields; with another version the OTag part follows the version
  // word directly.
  if (tagVersion == 1) b.w(3).text(commandName).d(storedIndex).w(40).w(1).d(5).w(0).w(77);
  b.add(NewClass(1, "OTag")).text("T1").text("first").d(1).w(requestedType).d(0);
  b.add(NewClass(2, "OAnalogData")).add(scaling);
  b.w(0);  // no sub-groups
  return b;
}

TEST_F(DocumentFile, TagAndScalingRecordsReadBackAndWriteBackExactly) {
  // Nearly all values differ from each other, so two fields read in the wrong order are noticed.
  // The final word is the square-root flag.
  Bytes scaling =
      Bytes().f64(0.5).f64(-1).f64(99.5).f64(4).f64(20).text("mA").f64(1.5).f64(2.5).w(1);
  // The stored index 7 is also the one that loading derives from "Counter". With any other number
  // the saved bytes would differ from the golden ones.
  Bytes golden = OneTagFile("Counter", 7, 4 /*VT_R4*/, 1, scaling);
  ASSERT_TRUE(Open(golden.str())) << message;
  ODevice *d = Device(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->m_simulate, 1u);
  EXPECT_EQ(d->m_description, "dev");
  EXPECT_EQ(d->m_nextTagNumber, 2);
  ASSERT_EQ(d->m_tags.size(), 1u);
  ORS485Tag *t = d->m_tags.front();
  EXPECT_EQ(t->m_area, 3u);
  EXPECT_EQ(t->m_commandName, "Counter");
  EXPECT_EQ(t->m_commandIndex, 7);
  EXPECT_EQ(t->m_address, 40);
  EXPECT_EQ(t->m_simSignal, 1);
  EXPECT_EQ(t->m_channel, 5u);
  EXPECT_EQ(t->m_kind, 0u);
  EXPECT_EQ(t->m_tagId, 77);
  EXPECT_EQ(t->m_name, "T1");
  EXPECT_EQ(t->m_description, "first");
  EXPECT_EQ(t->m_scaling, 1u);
  EXPECT_EQ(t->m_requestedType, 4);
  EXPECT_EQ(t->m_enabled, 0u);
  EXPECT_EQ(t->m_parent, d);
  const OAnalogData &a = *t->m_pAnalog;
  EXPECT_EQ(a.m_reserved, 0.5);
  EXPECT_EQ(a.m_engLow, -1);
  EXPECT_EQ(a.m_engHigh, 99.5);
  EXPECT_EQ(a.m_rawLow, 4);
  EXPECT_EQ(a.m_rawHigh, 20);
  EXPECT_EQ(a.m_units, "mA");
  EXPECT_EQ(a.m_deadband, 1.5);
  EXPECT_EQ(a.m_logDeadband, 2.5);
  EXPECT_EQ(a.m_squareRoot, 1);
  EXPECT_EQ(Saved(), golden.str());
}

TEST_F(DocumentFile, LoadedTagsGetATypedEmptyValueAndTheCommandIndexOfTheirName) {
  // The stored index never decides the result: "Counter" stored with 3 comes back as 7, and the
  // empty name stored with 26 as 25. The match is case-sensitive, so "counter" gets 37 even though
  // 7 was stored with it.
  struct Case {
    std::string name;
    uint32_t stored;
    int want;
  } cases[] = {{"Counter", 3, 7},
               {"", 26, 25},
               {"counter", 7, 37},
               {"Analog Input", 9, 0},
               {"End Command", 0, 24}};
  for (const auto &c : cases) {
    ASSERT_TRUE(Open(OneTagFile(c.name, c.stored, 4).str())) << message;
    ORS485Tag *t = Device(0)->m_tags.front();
    EXPECT_EQ(t->m_commandIndex, c.want) << c.name;
    // Replacing the index must leave the fields read beside it as they were in the file.
    EXPECT_EQ(t->m_area, 3u) << c.name;
    EXPECT_EQ(t->m_address, 40) << c.name;
    EXPECT_EQ(t->m_value.vt, 4) << c.name;
    EXPECT_EQ(t->m_value.fltVal, 0.0f) << c.name;
    EXPECT_EQ(t->m_quality, 0x40) << c.name;
  }
  // A text type gets an empty text.
  ASSERT_TRUE(Open(OneTagFile("", 0, 8 /*VT_BSTR*/).str())) << message;
  EXPECT_EQ(Device(0)->m_tags.front()->m_value.vt, 8);
}

TEST_F(DocumentFile, TagOfAnotherVersionKeepsItsDefaults) {
  ASSERT_TRUE(Open(OneTagFile("", 0, 2, /*tagVersion=*/7).str())) << message;
  ORS485Tag *t = Device(0)->m_tags.front();
  // The expected defaults are taken from a newly made tag, so this test need not change when a
  // default does.
  ORS485Tag fresh;
  EXPECT_EQ(t->m_area, fresh.m_area);
  EXPECT_EQ(t->m_kind, fresh.m_kind);
  EXPECT_EQ(t->m_commandIndex, fresh.m_commandIndex);
  // The base part is still read, which shows that the reader stopped at the right byte after the
  // unknown version.
  EXPECT_EQ(t->m_name, "T1");
}

// Parameters of format version 1 carry no fieldbus and link fields.
TEST_F(DocumentFile, VersionOneParametersKeepTheirFieldbusAndLinkDefaults) {
  Bytes b = DocumentHead();
  b.add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1);
  b.add(NewClass(1, "ODevice")).d(0).d(0);
  b.add(NewClass(1, "ODeviceParams")).add(DefaultParams(1)).w(0);
  b.w(0x8000 | 258).add(GroupHead("Module", "", 1)).w(0).w(0);
  ASSERT_TRUE(Open(b.str())) << message;
  const ODeviceParams &p = *Device(0)->m_pParams;
  EXPECT_EQ(p.m_fieldbusPort, 0u);
  EXPECT_EQ(p.m_senderAddress, 0u);
  EXPECT_EQ(p.m_receiverAddress, 8u);
  EXPECT_EQ(p.m_linkPort, 505u);
  // Written again, the record is of version 2.
  EXPECT_EQ(Saved(), OneDeviceFile().str());
}

// A device file whose parameters name a COM port; ports as after New.
Bytes DeviceOnPort(uint32_t comPort) {
  Bytes params = DefaultParams();
  std::string s = params.str();
  // COM port is the fourth field: after the 11-byte name text, the address byte and a DWORD.
  size_t at = 11 + 1 + 4;
  // Low byte first: 300 is 0x12C and becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) s[at + i] = char(comPort >> (8 * i));
  Bytes b = DocumentHead();
  b.add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1);
  b.add(NewClass(1, "ODevice")).d(0).d(0);
  b.add(NewClass(1, "ODeviceParams")).raw(s).w(0);
  b.w(0x8000 | 258).add(GroupHead("Module", "", 1)).w(0).w(0);
  return b;
}

TEST_F(DocumentFile, DeviceIsLinkedToTheDocumentPortOfItsComNumberOrKeepsItsOwn) {
  ASSERT_TRUE(Open(DeviceOnPort(2).str())) << message;
  // Port n is element n - 1 of the document's list, so 2 gives m_ports[1] and 255 the last one.
  // 300 lies beyond the list: the device then uses the port inside its own parameters and keeps
  // the number 300.
  EXPECT_EQ(Device(0)->m_pParams->m_pPort, doc.m_ports[1]);
  ASSERT_TRUE(Open(DeviceOnPort(255).str())) << message;
  EXPECT_EQ(Device(0)->m_pParams->m_pPort, doc.m_ports[254]);
  ASSERT_TRUE(Open(DeviceOnPort(300).str())) << message;
  EXPECT_EQ(Device(0)->m_pParams->m_pPort, &Device(0)->m_pParams->m_ownPort);
  EXPECT_EQ(Device(0)->m_pParams->m_comPort, 300u);
}

// A remote station R whose mirrored-tag list holds tag M; its mirrored device S holds M in
// its group list by reference. Indexes: 258 OTagGroup, 259 ODevice, 260 R, 261
// ODeviceParams, 262 ORS485Tag, 263 M, 264 OTag, 265 OAnalogData, 266 S.
Bytes StationFile(uint16_t reference = 263) {
  Bytes b = DocumentHead();
  b.add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1);
  b.add(NewClass(1, "ODevice")).d(0).d(0);
  // The word 1 is the length of R's mirrored-tag list, so the complete tag record comes next,
  // ahead of R's own group part. This is why M has its index, 263, before S is read.
  b.add(NewClass(1, "ODeviceParams")).add(DefaultParams()).w(1);
  b.add(NewClass(1, "ORS485Tag")).w(1).w(2).text("").d(25).w(3).w(0).d(0).w(2).w(9);
  b.add(NewClass(1, "OTag")).text("M").text("").d(0).w(2).d(1);
  b.add(NewClass(2, "OAnalogData")).add(DefaultScaling());
  b.w(0x8000 | 258).add(GroupHead("R", "", 1)).w(0).w(1);
  b.w(0x8000 | 259).d(0).d(0);
  b.w(0x8000 | 261).add(DefaultParams()).w(0);
  // S has one tag, given only as an index, and no sub-groups. Other values of `reference` make the
  // malformed variants: 262 is a class, 266 is S itself, still being read, and 999 was never given
  // out.
  b.w(0x8000 | 258).add(GroupHead("S", "", 1)).w(1).w(reference).w(0);
  return b;
}

TEST_F(DocumentFile, MirroredTagIsOneObjectInBothListsAndParentsAreSet) {
  Bytes golden = StationFile();
  ASSERT_TRUE(Open(golden.str())) << message;
  ODevice *r = Device(0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->m_groups.size(), 1u);
  auto *s = dynamic_cast<ODevice *>(r->m_groups.front());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->m_parent, r);
  EXPECT_EQ(r->m_parent, &doc.m_root);
  EXPECT_EQ(doc.m_root.m_parent, nullptr);
  ASSERT_EQ(r->m_pParams->m_mirroredTags.size(), 1u);
  ASSERT_EQ(s->m_tags.size(), 1u);
  // The pointers themselves are compared: two equal copies would be a failure, since a change to
  // one would not reach the other.
  EXPECT_EQ(r->m_pParams->m_mirroredTags.front(), s->m_tags.front());
  // The tag is created while R's parameters are read, but its parent is the group that lists it,
  // S, and not the station.
  EXPECT_EQ(s->m_tags.front()->m_parent, s);
  EXPECT_EQ(s->m_tags.front()->m_name, "M");
  EXPECT_EQ(Saved(), golden.str());
}

TEST_F(DocumentFile, EmptyFileGivesADocumentWithoutPortsAndDevices) {
  // Fills the port list first, so the empty list seen after Open is the work of Open and not the
  // state of a document just constructed.
  ASSERT_TRUE(doc.OnNewDocument());
  ASSERT_TRUE(Open("")) << message;
  EXPECT_TRUE(doc.m_ports.empty());
  EXPECT_TRUE(doc.m_root.m_groups.empty());
}

// Every malformed file is refused with an error that names the file and the byte offset,
// and leaves the document as after New.
TEST_F(DocumentFile, MalformedFilesAreRefusedCleanly) {
  std::string station = StationFile().str();
  std::string one = OneTagFile("Counter", 7, 2).str();
  size_t rootAt = DocumentHead().size();
  // Offset of the port count: the class record takes 10 bytes (three words and the four letters of
  // CDoc) and one more word follows, which gives 12. Cases cut the file here and put their own
  // count and elements behind it.
  size_t portsAt = NewClass(1, "CDoc").size() + 2;
  auto deepGroups = [](int levels) {
    Bytes b = DocumentHead();
    b.add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1);
    for (int i = 0; i < levels; ++i) {
      // Each group announces one sub-group except the deepest, which announces none, so the data
      // is well formed at any depth and only the nesting can be refused.
      b.w(0x8000 | 258).add(GroupHead("G", "", 1)).w(0).w(i + 1 < levels ? 1 : 0);
    }
    return b.str();
  };
  // `cause` is the text expected directly before " at byte ". A count word of 0xFFFF says that the
  // real count follows as a DWORD, which is how the huge counts are written. In "port list
  // referring back", index 3 is the first port, so the list would hold the same port twice.
  struct Case {
    const char *what;
    std::string bytes;
    const char *cause;
  } cases[] = {
      {"not a document", Bytes().w(0xFFFF).w(1).w(5).raw("OPort").str(), "class not allowed here"},
      {"unknown class first", Bytes().w(0xFFFF).w(1).w(4).raw("CDog").w(1).str(), "unknown class"},
      {"port list holding a group",
       station.substr(0, portsAt) +
           Bytes().w(1).add(NewClass(1, "OTagGroup")).add(GroupHead("G", "", 1)).w(0).w(0).str(),
       "class not allowed here"},
      {"port list holding a null", station.substr(0, portsAt) + Bytes().w(1).w(0).str(),
       "null object"},
      {"port list referring back",
       station.substr(0, portsAt) +
           Bytes().w(2).add(NewClass(1, "OPort")).add(PortRecord("COM1")).w(3).str(),
       "bad object reference"},
      {"root's class is a port's", DocumentHead().str() + Bytes().w(0x8002).str(),
       "class not allowed here"},
      {"tag list holding a port",
       DocumentHead()
           .add(RootClass())
           .add(GroupHead("Group", "", 1))
           .w(1)
           .w(0x8002)
           .add(PortRecord("X"))
           .w(0)
           .str(),
       "class not allowed here"},
      {"sub-group list holding a tag",
       DocumentHead()
           .add(RootClass())
           .add(GroupHead("Group", "", 1))
           .w(0)
           .w(1)
           .add(NewClass(1, "ORS485Tag"))
           .str(),
       "class not allowed here"},
      {"sub-group list holding a port",
       DocumentHead()
           .add(RootClass())
           .add(GroupHead("Group", "", 1))
           .w(0)
           .w(1)
           .w(0x8002)
           .add(PortRecord("X"))
           .w(0)
           .str(),
       "class not allowed here"},
      {"sub-group list holding a null",
       DocumentHead().add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1).w(0).str(),
       "null object"},
      {"sub-group list referring to a port",
       DocumentHead().add(RootClass()).add(GroupHead("Group", "", 1)).w(0).w(1).w(3).str(),
       "bad object reference"},
      {"group tag list referring to a port",
       DocumentHead().add(RootClass()).add(GroupHead("Group", "", 1)).w(1).w(3).w(0).str(),
       "class not allowed here"},
      {"back-reference to a class", StationFile(262).str(), "bad object index"},
      {"back-reference to the unfinished device", StationFile(266).str(), "bad object reference"},
      {"back-reference to an index beyond the table", StationFile(999).str(), "bad object index"},
      {"back-reference to a device", StationFile(260).str(), "bad object reference"},
      {"back-reference to a port", StationFile(3).str(), "class not allowed here"},
      {"mirrored tag in no group",
       [&] {
         // The last 6 bytes are S's tag count 1, the reference 263 and the sub-group count 0. Two
         // zero words in their place leave M in R's mirrored list with no group to be its parent.
         std::string s = station;
         // S's tag list empty instead of referring to M.
         return s.substr(0, s.size() - 6) + Bytes().w(0).w(0).str();
       }(),
       "bad object reference"},
      {"mirrored tag in two groups",
       [&] {
         // Drops S's sub-group count of 0 and writes 1 instead, followed by a device S2 below S.
         // S2 lists tag 263 again, so M would have two parents.
         std::string s = station.substr(0, station.size() - 2);
         return s + Bytes()
                        .w(1)
                        .w(0x8000 | 259)
                        .d(0)
                        .d(0)
                        .w(0x8000 | 261)
                        .add(DefaultParams())
                        .w(0)
                        .w(0x8000 | 258)
                        .add(GroupHead("S2", "", 1))
                        .w(1)
                        .w(263)
                        .w(0)
                        .str();
       }(),
       "bad object reference"},
      {"huge port count",
       station.substr(0, portsAt - 2) + Bytes().w(1).w(0xFFFF).d(0xFFFFFFF0).str(),
       "count or length too large"},
      {"huge tag count",
       DocumentHead().add(RootClass()).add(GroupHead("Group", "", 1)).w(0xFFFF).d(0x7FFFFFFF).str(),
       "count or length too large"},
      {"huge text", DocumentHead().add(RootClass()).b(0xFF).w(0xFFFF).d(0xFFFFFF00).str(),
       "unexpected end of data"},
      {"huge class name", DocumentHead().str() + Bytes().w(0xFFFF).w(1).w(0xFFF0).str(),
       "bad class name"},
      {"class name of 64 characters",
       DocumentHead().str() + NewClass(1, std::string(64, 'G')).str(), "bad class name"},
      {"requested type VT_VARIANT", OneTagFile("", 0, 12).str(), "bad field value"},
      {"requested type VT_ARRAY|VT_I2", OneTagFile("", 0, 0x2002).str(), "bad field value"},
      {"requested type VT_BYREF|VT_R8", OneTagFile("", 0, 0x4005).str(), "bad field value"},
      {"groups nested too deeply", deepGroups(70), "objects nested too deeply"},
      {"bytes after the document", one + "x", "bad field value"},
  };
  for (const auto &c : cases) {
    // Every case starts from a new document, so what an earlier case left behind cannot hide or
    // cause a failure.
    ASSERT_TRUE(doc.OnNewDocument());
    EXPECT_FALSE(Open(c.bytes)) << c.what;
    EXPECT_NE(message.find(path), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find("at byte "), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(std::string(c.cause) + " at byte "), std::string::npos)
        << c.what << ": " << message;
    ExpectAsNew();
    EXPECT_TRUE(doc.GetPathName().empty()) << c.what;
  }
  // Deep nesting within the limit still loads.
  ASSERT_TRUE(Open(deepGroups(40))) << message;
  (void)rootAt;
}

// Truncation anywhere in a file with every record kind is refused and leaves a New document.
TEST_F(DocumentFile, TruncationAtEveryRecordIsRefused) {
  std::string station = StationFile().str();
  std::string tagged = OneTagFile("Counter", 7, 4).str();
  size_t head = DocumentHead().size();
  // The cut lengths begin at 1 because an empty file is accepted and gives a document without
  // ports. No New comes before the first Open here, so the 255 ports that ExpectAsNew finds were
  // made by the refusal itself.
  for (const std::string *file : {&station, &tagged}) {
    // Every byte of the part after the ports, and a sample of the port list.
    for (size_t n = 1; n < file->size(); n += (n < 40 || n >= head - 40) ? 1 : 97) {
      EXPECT_FALSE(Open(file->substr(0, n))) << n;
      ExpectAsNew();
    }
  }
}

TEST_F(DocumentFile, FailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(doc.OnNewDocument());
  std::string target = dir.file("keep.tdb");
  testenv::WriteFile(target, "previous");
  // The directory "missing" is never created, so the save cannot create its file there.
  std::string badDir = dir.file("missing") + "/x.tdb";
  EXPECT_FALSE(doc.OnSaveDocument(badDir.c_str()));
  EXPECT_NE(message.find(badDir), std::string::npos);
  EXPECT_EQ(testenv::ReadFile(target), "previous");
  ASSERT_TRUE(doc.OnSaveDocument(target.c_str()));
  EXPECT_NE(testenv::ReadFile(target), "previous");
  // A successful save makes its target the document's path.
  EXPECT_EQ(doc.GetPathName(), target);
}

// A tree nested as deep as Open reads saves and opens again; one level more is refused by
// the save with a message, and the previous file stays as it was.
TEST_F(DocumentFile, SaveRefusesWhatOpenWouldRefuse) {
  // Taken from the archive class, so the cases follow when the limit changes.
  const int limit = mfc::CArchive::kDefaultMaxDepth;
  struct Case {
    int levels;     // groups in a chain below the root, the first a device
    bool tag;       // a tag in the deepest group
    bool mirrored;  // the tag is also in the device's mirrored-tag list
    bool saves;
  };
  // Every group on the way down costs one level, and a tag written in full costs one more: limit -
  // 1 groups and a tag just fit, limit groups and a tag do not. If the tag is mirrored, its full
  // record stands at level 2 and the deepest group writes only an index, so limit groups fit
  // again. With limit + 1 the groups alone are too many.
  const Case cases[] = {
      {limit, false, false, true},
      {limit + 1, false, false, false},
      {limit - 1, true, false, true},
      {limit, true, false, false},
      // A mirrored tag is first written in its device's list, one level below the device.
      {limit, true, true, true},
      {limit + 1, true, true, false},
      {3 * limit, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels" + (c.tag ? " and a tag" : "") +
                 (c.mirrored ? " (mirrored)" : ""));
    ASSERT_TRUE(doc.OnNewDocument());
    testenv::WriteFile(path, "previous");
    {
      // The tree is built by hand because no file this deep could be opened. Nodes and tag are
      // handed over to the document, so the test does not delete them.
      auto *dev = new ODevice;
      dev->m_name = "D";
      dev->m_parent = &doc.m_root;
      doc.m_root.m_groups.push_back(dev);
      OTagGroup *g = dev;
      // Starts at 1 because the device is itself the first level.
      for (int i = 1; i < c.levels; ++i) {
        auto *sub = new OTagGroup;
        sub->m_name = "G" + std::to_string(i);
        sub->m_parent = g;
        g->m_groups.push_back(sub);
        g = sub;
      }
      if (c.tag) {
        auto *t = new ORS485Tag;
        t->m_name = "T";
        t->m_parent = g;
        g->m_tags.push_back(t);
        // The same pointer goes into both lists, which is what makes the second occurrence a
        // reference in the file.
        if (c.mirrored) dev->m_pParams->m_mirroredTags.push_back(t);
      }
    }
    message.clear();
    EXPECT_EQ(doc.OnSaveDocument(path.c_str()), c.saves ? TRUE : FALSE) << message;
    if (c.saves) {
      message.clear();
      // Opening the saved file shows that both directions count levels alike.
      EXPECT_TRUE(doc.OnOpenDocument(path.c_str())) << message;
    } else {
      EXPECT_NE(message.find("Failed to save document \"" + path + "\""), std::string::npos)
          << message;
      EXPECT_NE(message.find("objects nested too deeply"), std::string::npos) << message;
      EXPECT_TRUE(testenv::ReadFile(path) == "previous");
    }
    // Holds for both outcomes: a refused save must clear away its temporary file, and a completed
    // one must have moved it into place.
    for (auto &e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// A save through a symbolic link replaces the file it names, and the temporary file of a
// process killed during a save is removed by the next save.
TEST_F(DocumentFile, SaveKeepsLinksAndRemovesTemporariesOfKilledSaves) {
  ASSERT_TRUE(doc.OnNewDocument());
  // The link and the file it names lie in different directories, so the test can tell beside which
  // of them the temporary file is made.
  testenv::TempDir elsewhere;
  const std::string real = elsewhere.file("real.tdb");
  testenv::WriteFile(real, "previous");
  std::filesystem::create_symlink(real, path);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the link and dies with the data half written. SIGKILL runs no destructor, so
    // the temporary file stays behind as after a real kill.
    fileio::AtomicFile f(path, 0666);
    f.Write("partial", 7);
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // If the signal had not ended the child, it would have left through _exit(1), and the rest of
  // the test would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto temporaries = [&] {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator(elsewhere.path()))
      n += e.path().filename().string().rfind("real.tdb.tmp.", 0) == 0;
    return n;
  };
  // One leftover beside the real file shows that the link was followed before the temporary name
  // was chosen.
  ASSERT_EQ(temporaries(), 1);
  ASSERT_TRUE(doc.OnSaveDocument(path.c_str())) << message;
  EXPECT_EQ(temporaries(), 0);
  // Renaming the new file onto the link's own name would have replaced the link by a plain file
  // and left the real one old.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_NE(testenv::ReadFile(real), "previous");
  EXPECT_TRUE(doc.OnOpenDocument(path.c_str())) << message;
}

}  // namespace

namespace {

// The tag list that the clipboard and the link carry: one shared encoding with the file.
TEST(TagListRecord, HandBuiltListReadsAndWritesBack) {
  testenv::ScopedRegistry registry;
  Bytes golden;
  golden.w(2);
  // No document comes first, so the indexes start at 1: ORS485Tag is 1, this tag 2, OTag 3 and
  // OAnalogData 4. The second tag below therefore names its classes as 0x8001, 0x8003 and 0x8004.
  golden.add(NewClass(1, "ORS485Tag")).w(1).w(1).text("Bit Output").d(5).w(0).w(2).d(3).w(1).w(4);
  golden.add(NewClass(1, "OTag")).text("Out").text("").d(0).w(11).d(1);
  golden.add(NewClass(2, "OAnalogData")).add(DefaultScaling());
  golden.w(0x8001).w(1).w(0).text("").d(25).w(7).w(0).d(0).w(0).w(0);
  // A text of 300 characters does not fit the one-byte length, so 0xFF comes first and the length
  // follows as a word.
  golden.w(0x8003).b(0xFF).w(300).raw(std::string(300, 'n')).text("second").d(0).w(3).d(1);
  golden.w(0x8004).add(DefaultScaling());
  std::string bytes = golden.str();
  std::vector<ORS485Tag *> tags;
  {
    mfc::CArchive ar(bytes.data(), bytes.size(), tdb::ClassRegistry());
    tags = tdb::ReadTagList(ar);
    // Nothing may be left over, or the list would have been read shorter than it was written.
    EXPECT_TRUE(ar.AtEnd());
  }
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0]->m_name, "Out");
  EXPECT_EQ(tags[0]->m_commandIndex, 5);
  EXPECT_EQ(tags[0]->m_channel, 3);
  EXPECT_EQ(tags[0]->m_value.vt, 11);
  EXPECT_EQ(tags[1]->m_name, std::string(300, 'n'));  // the long text form (0xFF, WORD)
  EXPECT_EQ(tags[1]->m_address, 7);
  mfc::CMemorySink sink;
  {
    mfc::CArchive ar(sink);
    tdb::WriteTagList(ar, tags);
  }
  EXPECT_EQ(sink.data(), bytes);
  // The tags returned by ReadTagList belong to the caller.
  for (auto *t : tags) delete t;
}

TEST(TagListRecord, NullAndSharedElementsAreRefused) {
  testenv::ScopedRegistry registry;
  // One complete tag without a list count, so the cases can put their own count before it.
  Bytes one;
  one.add(NewClass(1, "ORS485Tag")).w(1).w(1).text("").d(25).w(0).w(0).d(0).w(1).w(0);
  one.add(NewClass(1, "OTag")).text("A").text("").d(0).w(2).d(1);
  one.add(NewClass(2, "OAnalogData")).add(DefaultScaling());
  // In "shared" the second element is index 2, the first tag itself; accepting it would put one
  // object into the list twice, and the caller would delete it twice. "cut" announces two tags and
  // ends after one.
  struct Case {
    const char *what;
    std::string bytes;
    mfc::ArchiveError want;
  } cases[] = {
      {"null", Bytes().w(1).w(0).str(), mfc::ArchiveError::NullObject},
      {"shared", Bytes().w(2).add(one).w(2).str(), mfc::ArchiveError::BadReference},
      {"a group", Bytes().w(1).add(NewClass(1, "OTagGroup")).str(), mfc::ArchiveError::WrongClass},
      {"cut", Bytes().w(2).add(one).str(), mfc::ArchiveError::EndOfFile},
  };
  for (const auto &c : cases) {
    mfc::CArchive ar(c.bytes.data(), c.bytes.size(), tdb::ClassRegistry());
    try {
      auto tags = tdb::ReadTagList(ar);
      // Reached only if the bad list was accepted: its tags are freed before the failure is
      // recorded.
      for (auto *t : tags) delete t;
      ADD_FAILURE() << c.what;
    } catch (const mfc::CArchiveException &e) {
      EXPECT_EQ(e.cause(), c.want) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
