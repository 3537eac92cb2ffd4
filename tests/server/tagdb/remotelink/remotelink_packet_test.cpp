// The link's stream parser, message assembly, transfer records and the mirror they build,
// fed with packets built by hand (no connection).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tagdb/remotelink/remotelink_bytes.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/remotelink/remote_link.h"
#include "tagdb/remotelink/remote_records.h"
#include "win32/trace.h"

using namespace linktest;

namespace {

// Two devices: "Pump" (kind 1) with group "Inputs" (Level, Flow) and device-level tags
// Status, Alarm; "Remote" (kind 3) with the device-level tag Out (VT_UI4 sent as VT_I4).
std::string ConfigPayload() {
  // Classes and objects draw their index from one shared counter, in the order they are written.
  // OldClass(5) works only while VirtualTag is the fifth entry: device class 1, Pump 2, group
  // class 3, Inputs 4, tag class 5. A record put in before Level shifts that index and those after
  // it.
  return Bytes()
      .w(2)
      .add(NewClass("VirtualDevice"))  // class 1, device 2
      .text("Pump")
      .text("4017")
      .b(1)
      .w(1)
      .add(NewClass("VirtualGroup"))  // class 3, group 4
      .text("Inputs")
      .w(2)
      .add(NewClass("VirtualTag"))  // class 5, tag 6
      .add(TagFields("Level", I2(17), 0xC0, 0, 0, 3, 40, 2))
      .add(OldClass(5))  // tag 7
      .add(TagFields("Flow", R8(2.5), 0xC0, 1, 1, 7, 4, 5))
      .w(2)
      .add(OldClass(5))
      .add(TagFields("Status", I4(5), 0xC0, 2, 5, 2, 9, 3))
      .add(OldClass(5))
      .add(TagFields("Alarm", Bstr("ok"), 0x40, 3, 9, 0, 0, 8))
      .add(OldClass(1))  // device 10
      .text("Remote")
      .text("")
      .b(3)
      .w(0)
      .w(1)
      .add(OldClass(5))
      .add(TagFields("Out", I4(-1), 0xC0, 4, 3, 2, 12, 19))
      .str();
}

// Values for ids 0 (Level) and 1 (Flow), and for id 77 that names no tag.
std::string ValuesPayload(int16_t level = 99) {
  // A values message holds a bare list of tags with no device or group around it, so VirtualTag is
  // the first class written and takes index 1. OldClass(1) thus means a tag here, while in
  // ConfigPayload it means a device. The names stay empty because the id is what finds the tag.
  return Bytes()
      .w(3)
      .add(NewClass("VirtualTag"))
      .add(TagFields("", I2(level), 0xC0, 0, 0, 0, 41, 2))
      .add(OldClass(1))
      .add(TagFields("", R8(7.25), 0x18, 1, 1, 0, 6, 5))
      .add(OldClass(1))
      .add(TagFields("", I2(5), 0xC0, 77, 0, 0, 0, 2))
      .str();
}

// Feeds bytes straight into the link of a station device. The parser's state lives in
// owner.m_link, so half a packet left by one Feed is continued by the next, just as with two reads
// from a connection.
class LinkPackets : public ::testing::Test {
 protected:
  testenv::ScopedRegistry registry;
  ODevice owner;

  LinkPackets() {
    owner.m_name = "Station";
    owner.m_pParams->m_kind = DeviceKindRemoteStation;
    owner.m_pParams->m_protocol = ProtocolRemoteLink;
  }
  void Feed(const std::string &bytes) {
    owner.m_link.ParseStream(reinterpret_cast<const BYTE *>(bytes.data()), bytes.size());
  }
  // The index must be below the number of groups, since advancing past the end of the list is
  // undefined. A child that is a plain group and not a device gives null.
  ODevice *Device(size_t i) {
    auto it = owner.m_groups.begin();
    std::advance(it, i);
    return dynamic_cast<ODevice *>(*it);
  }
  // Counts in the order of the mirrored list, not by tag id. After ConfigPayload the two agree, 0
  // for Level up to 4 for Out, because the ids there are given out in message order. The index
  // must lie within the list.
  ORS485Tag *Mirrored(size_t i) {
    auto it = owner.m_pParams->m_mirroredTags.begin();
    std::advance(it, i);
    return *it;
  }
  std::vector<std::string> MirroredNames() {
    std::vector<std::string> v;
    for (auto *t : owner.m_pParams->m_mirroredTags) v.push_back(t->m_name);
    return v;
  }
};

std::vector<std::string> Names(const OTagList &l) {
  std::vector<std::string> v;
  for (auto *t : l) v.push_back(t->m_name);
  return v;
}

TEST_F(LinkPackets, ConfigurationInThreePacketsBuildsTheMirrorWhenTheThirdArrives) {
  // The cut points a and b come from whole divisions, and the third piece runs from b to the end,
  // so no byte is lost when the size is no multiple of three: 100 bytes would go as 33, 33 and 34.
  // Every packet carries the total of the whole message, not its own size.
  std::string payload = ConfigPayload();
  size_t a = payload.size() / 3, b = 2 * payload.size() / 3;
  uint32_t total = uint32_t(payload.size());
  Feed(Packet(9, total, 1, payload.substr(0, a), 1));
  Feed(Packet(9, total, 1, payload.substr(a, b - a), 2));
  // After two of three packets the payload is still being assembled. A tree that showed up here
  // would have been built from an incomplete archive.
  EXPECT_TRUE(owner.m_groups.empty());
  EXPECT_EQ(owner.m_pParams->m_configBuilt, 0);
  Feed(Packet(9, total, 1, payload.substr(b), 3));

  ASSERT_EQ(owner.m_groups.size(), 2u);
  EXPECT_EQ(owner.m_pParams->m_configBuilt, 1);
  ODevice *pump = Device(0), *remote = Device(1);
  ASSERT_TRUE(pump && remote);
  EXPECT_EQ(pump->m_name, "Pump");
  EXPECT_EQ(pump->m_pParams->m_moduleName, "4017");
  EXPECT_EQ(pump->m_pParams->m_kind, DeviceKindIoModule);
  // The kind byte of the record is mapped, not copied: the 3 sent for Remote becomes
  // DeviceKindMirrored4.
  EXPECT_EQ(remote->m_pParams->m_kind, DeviceKindMirrored4);
  for (ODevice *d : {pump, remote}) {
    EXPECT_EQ(d->m_parent, &owner);
    EXPECT_EQ(d->m_pParams->m_servedByLink, 1);
    EXPECT_EQ(d->m_pParams->m_protocol, ProtocolRemoteLink);
  }
  EXPECT_EQ(pump->GetFullName(), "Station.Pump.");
  ASSERT_EQ(pump->m_groups.size(), 1u);
  OTagGroup *inputs = pump->m_groups.front();
  EXPECT_EQ(inputs->m_name, "Inputs");
  EXPECT_EQ(inputs->m_parent, pump);
  EXPECT_EQ(Names(inputs->m_tags), (std::vector<std::string>{"Level", "Flow"}));
  // Device-level tags go to the front of the device's list, one after the other.
  EXPECT_EQ(Names(pump->m_tags), (std::vector<std::string>{"Alarm", "Status"}));
  EXPECT_EQ(Names(remote->m_tags), (std::vector<std::string>{"Out"}));
  // The mirrored list keeps message order, Status before Alarm, although the device's own list
  // holds them the other way round. Code that walks one list must not assume the order of the
  // other.
  EXPECT_EQ(MirroredNames(), (std::vector<std::string>{"Level", "Flow", "Status", "Alarm", "Out"}));
  for (auto *t : inputs->m_tags) EXPECT_EQ(t->m_parent, inputs);
  for (auto *t : pump->m_tags) EXPECT_EQ(t->m_parent, pump);

  ORS485Tag *level = Mirrored(0);
  EXPECT_EQ(level->m_tagId, 0);
  // The requested type comes from the last word of the record, 2 for VT_I2, and not from the type
  // word in front of the value. For Level the two are equal; for Out they differ.
  EXPECT_EQ(level->m_requestedType, VT_I2);
  EXPECT_EQ(level->m_value.vt, VT_I2);
  EXPECT_EQ(level->m_value.iVal, 17);
  EXPECT_EQ(level->m_quality, 0xC0);
  // A FILETIME is split into two halves, and joining them with OR gives zero only if both are
  // zero, so this asks just whether a time was set at all.
  EXPECT_NE(level->m_timestamp.dwLowDateTime | level->m_timestamp.dwHighDateTime, 0u);
  ORS485Tag *alarm = Mirrored(3);
  EXPECT_EQ(alarm->m_value.vt, VT_BSTR);
  EXPECT_EQ(com::Utf8FromBstr(alarm->m_value.bstrVal), "ok");
  EXPECT_EQ(alarm->m_quality, 0x40);
  EXPECT_EQ(alarm->m_tagId, 3);
}

TEST_F(LinkPackets, ValueTravelsAsI4AndArrivesAsUI4) {
  Feed(Message(1, 1, ConfigPayload(), 1));
  ORS485Tag *out = Mirrored(4);
  // The record of Out ends in type word 19, VT_UI4, while its value was written with type word 3,
  // VT_I4. The four bytes of -1 are FF FF FF FF, so the same bits read as unsigned give
  // 0xFFFFFFFF.
  EXPECT_EQ(out->m_requestedType, VT_UI4);
  ASSERT_EQ(out->m_value.vt, VT_UI4);
  EXPECT_EQ(out->m_value.ulVal, 0xFFFFFFFFu);

  // The record writes the same bytes the station sends, and reads them back as VT_UI4.
  VirtualTag rec;
  rec.m_name = "Out";
  rec.m_value.vt = VT_UI4;
  rec.m_value.ulVal = 0xFFFFFFFFu;
  rec.m_quality = 0xC0;
  rec.m_tagId = 4;
  rec.m_kind = 3;
  rec.m_subType = 2;
  rec.m_address = 12;
  mfc::CMemorySink sink;
  {
    // The inner block ends the archive before the sink is read, so that bytes the archive may
    // still hold back have reached the sink by then.
    mfc::CArchive ar(sink);
    rec.Serialize(ar);
  }
  // Serialize is called directly on the record, so the expected bytes are the bare fields with no
  // class tag in front.
  EXPECT_EQ(sink.data(), TagFields("Out", I4(-1), 0xC0, 4, 3, 2, 12, 19).str());
  VirtualTag back;
  mfc::CArchive in(sink.data().data(), sink.data().size(), remote::ClassRegistry());
  back.Serialize(in);
  EXPECT_EQ(back.m_value.vt, VT_UI4);
  EXPECT_EQ(back.m_value.ulVal, 0xFFFFFFFFu);
  EXPECT_EQ(back.m_vt, VT_UI4);

  // A VARTYPE word of VT_UI4 over a value that is no four-byte integer changes nothing.
  std::string text = TagFields("T", Bstr("abc"), 0xC0, 1, 1, 0, 0, 19).str();
  // Type word 19 stands over a text here. Turning it into VT_UI4 would make the string pointer in
  // the VARIANT's union read as a number, so the value has to stay a VT_BSTR.
  VirtualTag odd;
  mfc::CArchive in2(text.data(), text.size(), remote::ClassRegistry());
  odd.Serialize(in2);
  ASSERT_EQ(odd.m_value.vt, VT_BSTR);
  EXPECT_EQ(com::Utf8FromBstr(odd.m_value.bstrVal), "abc");
}

TEST_F(LinkPackets, TextValuesTravelAsTheirUtf16BytesAfterAByteLength) {
  struct Case {
    std::u16string text;
    std::string utf8;
  };
  // The third text has four UTF-16 units, so its length field says 8, while its UTF-8 form has six
  // bytes. That literal is written in two pieces because C is a hex digit and would otherwise be
  // taken into the escape before it.
  const Case cases[] = {{u"", ""},
                        {u"ok", "ok"},
                        {u"\u03a9 \u00b0C",
                         "\xce\xa9 \xc2\xb0"
                         "C"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::string bytes =
        TagFields("T", Bstr(std::u16string_view(c.text)), 0xC0, 7, 1, 0, 0, 8).str();
    // Read from the station's bytes.
    VirtualTag in;
    mfc::CArchive ar(bytes.data(), bytes.size(), remote::ClassRegistry());
    in.Serialize(ar);
    // Having reached the end shows that the length was taken as bytes. Read as a count of
    // characters, the 4 in front of "ok" would ask for eight bytes and eat into the fields behind
    // the text.
    EXPECT_TRUE(ar.AtEnd());
    ASSERT_EQ(in.m_value.vt, VT_BSTR);
    EXPECT_EQ(com::Utf8FromBstr(in.m_value.bstrVal), c.utf8);
    // Written back, byte for byte.
    VirtualTag out;
    // Kind, subtype and address are left alone, so the comparison below also relies on the
    // defaults of a new VirtualTag: kind 1, subtype 0, address 0. A change to those defaults
    // breaks this test.
    out.m_name = "T";
    out.m_value.vt = VT_BSTR;
    out.m_value.bstrVal = com::BstrFromUtf8(c.utf8);
    out.m_quality = 0xC0;
    out.m_tagId = 7;
    mfc::CMemorySink sink;
    {
      mfc::CArchive store(sink);
      out.Serialize(store);
    }
    EXPECT_EQ(sink.data(), bytes);
  }
  // An odd byte length, as a BSTR may have, is kept as it stands.
  const std::string odd =
      TagFields("T", Bytes().w(8).d(3).raw(std::string("A\0B", 3)), 0xC0, 7, 1, 0, 0, 8).str();
  VirtualTag oddIn;
  mfc::CArchive oddAr(odd.data(), odd.size(), remote::ClassRegistry());
  oddIn.Serialize(oddAr);
  EXPECT_TRUE(oddAr.AtEnd());
  ASSERT_EQ(oddIn.m_value.vt, VT_BSTR);
  // The length is asked for in bytes because SysStringLen would round three bytes down to one
  // character and hide the odd one.
  EXPECT_EQ(SysStringByteLen(oddIn.m_value.bstrVal), 3u);
  mfc::CMemorySink oddSink;
  {
    mfc::CArchive store(oddSink);
    oddIn.Serialize(store);
  }
  EXPECT_EQ(oddSink.data(), odd);
  // A byte length that runs past the message is refused.
  std::string tooLong = Bytes().w(1).add(NewClass("VirtualTag")).text("T").w(8).d(0x7FFFFFF0).str();
  COwningObList<VirtualTag> list;
  // The list claims one tag whose text is 0x7FFFFFF0 bytes long, while the message ends right
  // after that length. The read has to fail, and the half-read tag must not be left in the list.
  EXPECT_FALSE(remote::ReadTagList(tooLong.data(), tooLong.size(), list));
  EXPECT_TRUE(list.m_list.empty());
}

TEST_F(LinkPackets, TagKindAndSubTypeMapping) {
  struct Row {
    uint8_t kind, sub;
    uint16_t addr;
    TagKind tagKind;
    ModbusArea area;
    int address;  // -1: not checked (stays 0)
    int command;
    const char *commandName;
    int channel;
  };
  // What sub and addr mean depends on the kind. For kind 0 they are the Modbus area and the
  // address. For kinds 1 and 5 they are the command index and the channel. For kind 3, sub 0 and 1
  // give the coil area, 2 and 3 the register area, and addr is not used. Kinds 4 and 77, which
  // have no mapping, become I/O module tags with default fields.
  const Row rows[] = {
      {0, 0, 7, TagKindModbus, AreaCoilInput, 7, kCommandNone, "", 0},
      {0, 3, 9, TagKindModbus, AreaRegisterOutput, 9, kCommandNone, "", 0},
      {0, 9, 9, TagKindModbus, AreaRegisterInput, 9, kCommandNone, "",
       0},  // no such area: default kept
      {1, 7, 3, TagKindIoModule, AreaRegisterInput, 0, 7, "Counter", 3},
      {1, 0, 1, TagKindIoModule, AreaRegisterInput, 0, 0, "Analog Input", 1},
      {1, 30, 2, TagKindIoModule, AreaRegisterInput, 0, 30, "", 2},
      {1, 200, 2, TagKindIoModule, AreaRegisterInput, 0, kCommandNone, "", 2},
      {2, 1, 5, TagKindMirrored2, AreaCoilOutput, 0, kCommandNone, "", 0},
      {3, 0, 5, TagKindMirrored4, AreaCoilOutput, 0, kCommandNone, "", 0},
      {3, 1, 5, TagKindMirrored4, AreaCoilOutput, 0, kCommandNone, "", 0},
      {3, 2, 5, TagKindMirrored4, AreaRegisterOutput, 0, kCommandNone, "", 0},
      {3, 3, 5, TagKindMirrored4, AreaRegisterOutput, 0, kCommandNone, "", 0},
      {5, 3, 11, TagKindFieldbus, AreaRegisterInput, 0, 3, "Digital Output", 11},
      {4, 2, 5, TagKindIoModule, AreaRegisterInput, 0, kCommandNone, "", 0},
      {77, 2, 5, TagKindIoModule, AreaRegisterInput, 0, kCommandNone, "", 0},
  };
  Bytes p;
  // The device has no groups, so the tag class follows directly on the device: device class 1,
  // device 2, tag class 3. That is why the later rows refer to OldClass(3) and not to 5 as in
  // ConfigPayload.
  p.w(1).add(NewClass("VirtualDevice")).text("D").text("").b(1).w(0).w(uint16_t(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    p.add(i == 0 ? NewClass("VirtualTag") : OldClass(3));
    // The row number serves as name suffix and as tag id, so row i is found again as Mirrored(i).
    p.add(TagFields("T" + std::to_string(i), I2(0), 0xC0, uint16_t(i), rows[i].kind, rows[i].sub,
                    rows[i].addr, 2));
  }
  Feed(Message(1, 1, p.str(), 2));
  ASSERT_EQ(owner.m_pParams->m_mirroredTags.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const ORS485Tag *t = Mirrored(i);
    EXPECT_EQ(t->m_kind, rows[i].tagKind);
    EXPECT_EQ(t->m_area, rows[i].area);
    EXPECT_EQ(t->m_address, rows[i].address);
    EXPECT_EQ(t->m_commandIndex, rows[i].command);
    EXPECT_EQ(t->m_commandName, rows[i].commandName);
    EXPECT_EQ(t->m_channel, rows[i].channel);
  }
}

TEST_F(LinkPackets, DeviceKindMapping) {
  // Device kinds without a mapping, here 4, 6 and 255, end up as DeviceKindRemoteStation. This
  // differs from tags, where an unmapped kind falls back to the I/O module kind.
  const std::pair<uint8_t, DeviceKind> rows[] = {
      {0, DeviceKindModbus},        {1, DeviceKindIoModule},        {2, DeviceKindMirrored2},
      {3, DeviceKindMirrored4},     {5, DeviceKindFieldbus},        {4, DeviceKindRemoteStation},
      {6, DeviceKindRemoteStation}, {255, DeviceKindRemoteStation},
  };
  Bytes p;
  p.w(uint16_t(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i)
    p.add(i == 0 ? NewClass("VirtualDevice") : OldClass(1))
        .text("D" + std::to_string(i))
        .text("M")
        .b(rows[i].first)
        .w(0)
        .w(0);
  Feed(Message(1, 1, p.str(), 1));
  ASSERT_EQ(owner.m_groups.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(Device(i)->m_pParams->m_kind, rows[i].second) << i;
}

TEST_F(LinkPackets, ValuesReachTheTagsTheirIdsName) {
  Feed(Message(1, 1, ConfigPayload(), 1));
  ORS485Tag *level = Mirrored(0), *flow = Mirrored(1), *status = Mirrored(2);
  // Taken before the values message, so that a timestamp renewed for a tag the message does not
  // name would show up below.
  FILETIME before = status->m_timestamp;
  // Type 1 in the packet header marks a configuration and type 2 a list of values. The
  // configuration has to come first, because it sets up the ids by which the values find their
  // tags.
  Feed(Message(2, 2, ValuesPayload(), 1));
  EXPECT_EQ(level->m_value.iVal, 99);
  EXPECT_EQ(level->m_quality, 0xC0);
  EXPECT_EQ(level->m_address, 41);  // kind 0: the address word
  // The type is asserted before the union is read, since dblVal means nothing unless vt is VT_R8.
  ASSERT_EQ(flow->m_value.vt, VT_R8);
  EXPECT_EQ(flow->m_value.dblVal, 7.25);
  EXPECT_EQ(flow->m_quality, 0x18);
  EXPECT_EQ(flow->m_channel, 6);       // kind 1: the channel
  EXPECT_EQ(status->m_value.lVal, 5);  // id 2 not in the message: unchanged
  EXPECT_EQ(status->m_timestamp.dwLowDateTime, before.dwLowDateTime);
}

TEST_F(LinkPackets, ValuesMessageMissingAPacketIsDroppedAndTheNextIsHandled) {
  Feed(Message(1, 1, ConfigPayload(), 1));
  ORS485Tag *level = Mirrored(0);
  std::string lost = ValuesPayload(11);
  uint32_t total = uint32_t(lost.size());
  size_t third = lost.size() / 3;
  // Packets 1 and 3 of three: packet 3 abandons the message.
  Feed(Packet(5, total, 2, lost.substr(0, third), 1));
  // Packet 2 is expected after packet 1, so number 3 reveals the gap. Joining the two pieces would
  // put the last third of the payload where the middle belongs.
  Feed(Packet(5, total, 2, lost.substr(2 * third), 3));
  // 17 is still the value from the configuration; the 11 of the incomplete message must not
  // appear.
  EXPECT_EQ(level->m_value.iVal, 17);
  Feed(Message(6, 2, ValuesPayload(12), 2));
  EXPECT_EQ(level->m_value.iVal, 12);
  // Packet 1 of two, then the first packet of the next message: that message is handled.
  Feed(Packet(7, total, 2, lost.substr(0, third), 1));
  // Sequence number 1 starts a new message even though message 7 still waits for its second
  // packet. The bytes kept from message 7 must not end up in front of this payload.
  Feed(Message(8, 2, ValuesPayload(13), 3));
  EXPECT_EQ(level->m_value.iVal, 13);
}

TEST_F(LinkPackets, EverySplitOfTwoMessagesGivesTheSameResult) {
  std::string stream = Message(1, 1, ConfigPayload(), 2) + Message(2, 2, ValuesPayload(42), 1);
  // Both ends are included, so the first and the last round pass one empty block and one full one.
  // Each round uses a fresh station, because state left over from an earlier cut could hide an
  // error.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ODevice station;
    station.m_link.ParseStream(reinterpret_cast<const BYTE *>(stream.data()), cut);
    station.m_link.ParseStream(reinterpret_cast<const BYTE *>(stream.data()) + cut,
                               stream.size() - cut);
    // This must stop the test on failure, as front() on an empty list in the next line is
    // undefined.
    ASSERT_EQ(station.m_pParams->m_mirroredTags.size(), 5u);
    EXPECT_EQ(station.m_pParams->m_mirroredTags.front()->m_value.iVal, 42);
  }
  // One byte per read.
  ODevice station;
  // The address handed over is that of the loop variable, which holds another byte in the next
  // round. The link therefore has to keep its own copy of whatever it still needs.
  for (char c : stream) station.m_link.ParseStream(reinterpret_cast<const BYTE *>(&c), 1);
  ASSERT_EQ(station.m_pParams->m_mirroredTags.size(), 5u);
  EXPECT_EQ(station.m_pParams->m_mirroredTags.front()->m_value.iVal, 42);
}

TEST_F(LinkPackets, DamagedTrailerDropsUpToTheNextIntactTrailer) {
  Feed(Message(1, 1, ConfigPayload(), 1));
  ORS485Tag *level = Mirrored(0);
  // Each of the six trailer bytes in turn: the damaged packet and the one whose trailer ends
  // the search go (the value stays as it was); the next is handled.
  for (size_t i = 0; i < CRemoteStationLink::kTrailerSize; ++i) {
    SCOPED_TRACE("trailer byte " + std::to_string(i));
    std::string trailer = "morvax";
    // For a lower-case letter, flipping bit 0x20 gives the capital, so "morvax" becomes "Morvax"
    // in round 0. The trailer is thus compared with regard to case.
    trailer[i] = char(trailer[i] ^ 0x20);
    const int16_t before = level->m_value.iVal;
    const std::string bad = ValuesPayload(int16_t(100 + i));
    TraceConfigure("link");
    testing::internal::CaptureStderr();
    Feed(Packet(30 + uint32_t(i), uint32_t(bad.size()), 2, bad, 1, trailer) +
         Message(40 + uint32_t(i), 2, ValuesPayload(int16_t(200 + i)), 1));
    const std::string trace = testing::internal::GetCapturedStderr();
    // Tracing is switched off again before the checks, so the later feeds of this test do not
    // write to stderr.
    TraceConfigure(nullptr);
    EXPECT_EQ(level->m_value.iVal, before);
    // The developer trace tells the drop and the resynchronisation, in that order.
    const size_t dropped = trace.find("link: packet dropped: trailer damaged, resynchronising");
    EXPECT_NE(dropped, std::string::npos) << trace;
    // The search starts where the first line was found, which is what proves the order. If that
    // line is missing, the start is npos and this check fails too.
    EXPECT_NE(trace.find("link: resynchronised after the next trailer", dropped), std::string::npos)
        << trace;
    Feed(Message(50 + uint32_t(i), 2, ValuesPayload(int16_t(300 + i)), 1));
    EXPECT_EQ(level->m_value.iVal, 300 + int(i));
  }
  std::string damaged =
      Packet(3, uint32_t(ValuesPayload(1).size()), 2, ValuesPayload(1), 1, "morvaX");
  // Message 4 is intact but lost, because its trailer is what the search stops at. Reading resumes
  // behind it, so 3 arrives and 2 does not.
  Feed(damaged + Message(4, 2, ValuesPayload(2), 1) + Message(5, 2, ValuesPayload(3), 1));
  EXPECT_EQ(level->m_value.iVal, 3);
  // The same across reads: the search goes on in the next block.
  std::string two = damaged + Message(6, 2, ValuesPayload(4), 1);
  // The cut lies ten bytes into the 18-byte header of message 6, so the search for a trailer
  // begins in this read and has to finish in the next.
  Feed(two.substr(0, damaged.size() + 10));
  Feed(two.substr(damaged.size() + 10));
  Feed(Message(7, 2, ValuesPayload(5), 1));
  EXPECT_EQ(level->m_value.iVal, 5);
  // A trailer split over two reads still ends the search.
  Feed(damaged + Message(8, 2, ValuesPayload(6), 1).substr(0, 40));
  std::string rest = Message(8, 2, ValuesPayload(6), 1).substr(40);
  Feed(rest.substr(0, rest.size() - 3));
  // The six-byte trailer arrives as three bytes and three bytes. A search that looks at each read
  // by itself would miss it and would then swallow message 9 as well.
  Feed(rest.substr(rest.size() - 3) + Message(9, 2, ValuesPayload(7), 1));
  EXPECT_EQ(level->m_value.iVal, 7);
}

TEST_F(LinkPackets, OversizeLengthsAreRefusedBeforeAnythingIsCopied) {
  Feed(Message(1, 1, ConfigPayload(), 1));
  ORS485Tag *level = Mirrored(0);
  std::string good = ValuesPayload(21);
  uint32_t total = uint32_t(good.size());
  struct Case {
    const char *what;
    std::string bytes;
  };
  // The limits are hit exactly. Header 18, payload 4073 and trailer 6 make 4097 bytes, one more
  // than a packet may have, and a total of 160 * 1024 + 1 is one byte over the assembly buffer. In
  // the last case the second packet brings the sum to two bytes more than the total.
  const Case cases[] = {
      // Payload length 0xFFFF: the packet cannot fit its buffer; resynchronise at a trailer.
      {"payload length beyond a packet", Packet(1, total, 2, good, 1, "morvax", 0xFFFF)},
      {"payload length 4073", Packet(1, 5000, 2, std::string(4073, 'x'), 1)},
      // A total length beyond the assembly buffer: the message is abandoned.
      {"total beyond the assembly buffer", Packet(1, 160 * 1024 + 1, 2, good, 1)},
      {"total 0xFFFFFFFF", Packet(1, 0xFFFFFFFFu, 2, good, 1)},
      // A payload larger than the total it belongs to.
      {"payload beyond the total", Packet(1, total - 1, 2, good, 1)},
      // A later packet that would run past the total.
      {"second packet past the total",
       Packet(1, total, 2, good.substr(0, 10), 1) + Packet(1, total, 2, good.substr(10) + "xx", 2)},
  };
  int16_t next = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Feed(c.bytes);
    // In the first round next is 100 and the tag still holds 17 from the configuration. From then
    // on it holds the value of the previous round's good message. The 21 carried by the refused
    // packets must never show.
    EXPECT_EQ(level->m_value.iVal, next - 1 < 100 ? 17 : next - 1);
    // A refusal must also leave the parser ready: the very next message has to be handled, without
    // a second one being lost.
    Feed(Message(2, 2, ValuesPayload(next), 1));
    EXPECT_EQ(level->m_value.iVal, next);
    ++next;
  }
  // The largest packet that fits (4096 bytes) is taken: here the last of a message.
  std::string big = ValuesPayload(500);
  // 4096 less the header of 18 and the trailer of 6 leaves 4072 bytes of payload, so the filler
  // brings the packet to exactly the largest size.
  std::string filler(4072 - big.size(), '\0');
  std::string body = big + filler;  // trailing bytes after the list are not read
  Feed(Packet(3, uint32_t(body.size()), 2, body, 1));
  EXPECT_EQ(level->m_value.iVal, 500);
}

TEST_F(LinkPackets, MessagesTheStrictReaderRefusesChangeNothing) {
  // Wraps one tag record in an otherwise valid device without groups, so that in the cases built
  // with it the tag is the reason for the refusal.
  auto device = [](const Bytes &tag) {
    return Bytes()
        .w(1)
        .add(NewClass("VirtualDevice"))
        .text("D")
        .text("")
        .b(1)
        .w(0)
        .w(1)
        .add(tag)
        .str();
  };
  struct Case {
    const char *what;
    std::string payload;
  };
  // The type words 0x2002, 9 and 0x4003 are an array of VT_I2, a VT_DISPATCH and a VT_I4 by
  // reference. In the back-reference case the final word 2 is the index of the device just read,
  // so accepting it would put one object into the list twice. The count case uses 0xFFFF as the
  // escape to a 32-bit count of 0x10000000 elements.
  const Case cases[] = {
      {"array value",
       device(NewClass("VirtualTag")
                  .add(TagFields("T", Bytes().w(0x2002).d(0), 0xC0, 0, 1, 0, 0, 2)))},
      {"interface value",
       device(NewClass("VirtualTag").add(TagFields("T", Bytes().w(9).d(0), 0xC0, 0, 1, 0, 0, 9)))},
      {"byref value",
       device(NewClass("VirtualTag")
                  .add(TagFields("T", Bytes().w(0x4003).d(0), 0xC0, 0, 1, 0, 0, 3)))},
      {"a class of the file",
       device(NewClass("ORS485Tag").add(TagFields("T", I2(1), 0xC0, 0, 1, 0, 0, 2)))},
      {"a group where a tag stands", device(NewClass("VirtualGroup").text("G").w(0))},
      {"a back-reference",
       Bytes().w(2).add(NewClass("VirtualDevice")).text("D").text("").b(1).w(0).w(0).w(2).str()},
      {"a null element", Bytes().w(1).w(0).str()},
      {"a count beyond the bytes", Bytes().w(0xFFFF).d(0x10000000).str()},
      {"a text beyond the bytes",
       Bytes().w(1).add(NewClass("VirtualDevice")).b(200).raw("short").str()},
      {"cut short", device(NewClass("VirtualTag").add(TagFields("T", I2(1), 0xC0, 0, 1, 0, 0, 2)))
                        .substr(0, 40)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The direct call shows the result that Feed cannot return. The same payload then goes through
    // the packets. All cases share one owner, so anything a refused message left behind would also
    // fail the cases after it.
    EXPECT_FALSE(owner.m_link.OnConfigurationMessage(
        reinterpret_cast<const BYTE *>(c.payload.data()), c.payload.size(), &owner));
    Feed(Message(1, 1, c.payload, 2));
    EXPECT_TRUE(owner.m_groups.empty());
    EXPECT_EQ(owner.m_pParams->m_configBuilt, 0);
  }
}

TEST_F(LinkPackets, TreeChangesTellTheViewsAndMarkTheDocumentModified) {
  struct View : IDocView {
    std::vector<std::pair<int, std::string>> calls;
    void OnUpdate(CDoc *, int hint, OTagGroup *node, ORS485Tag *) override {
      calls.emplace_back(hint, node ? node->m_name : "");
    }
  } view;
  // The station is not placed under this document's root, so the link must reach the document by
  // some other way than the parents of the node.
  CDoc doc;
  doc.AddView(&view);
  std::vector<int> invoked;
  // Runs the work at once on the calling thread, so its effects are there when Feed returns. The
  // count shows that one configuration message makes one call, not one for each node.
  CRemoteStationLink::SetWindowThreadInvoker([&](std::function<void()> fn) {
    invoked.push_back(1);
    fn();
  });
  Feed(Message(1, 1, ConfigPayload(), 1));
  // The invoker belongs to the class and outlives this test, while the lambda refers to a local
  // vector. It has to be taken out before that vector is gone.
  CRemoteStationLink::SetWindowThreadInvoker(nullptr);
  EXPECT_EQ(invoked.size(), 1u);
  EXPECT_TRUE(doc.IsModified());
  // A parent is announced before its children and a device with its groups before the next device.
  // Tags get no call of their own.
  EXPECT_EQ(view.calls,
            (std::vector<std::pair<int, std::string>>{
                {kHintNodeAdded, "Pump"}, {kHintNodeAdded, "Inputs"}, {kHintNodeAdded, "Remote"}}));
  doc.RemoveView(&view);
}

// A saved configuration with a mirror is loaded; the station's new connection describes it
// again.
class LinkAfterLoad : public LinkPackets {
 protected:
  CDoc doc;
  testenv::TempDir dir;
  ODevice *station = nullptr;

  // Builds a mirror, saves it and opens the file again, so the tests start with tags that came
  // from disk and a link that has not yet received anything. The assertions are fatal because the
  // test bodies use station without checking it.
  void SetUp() override {
    ASSERT_TRUE(doc.OnNewDocument());
    auto *d = new ODevice;
    d->m_name = "Station";
    d->m_pParams->m_kind = DeviceKindRemoteStation;
    d->m_pParams->m_protocol = ProtocolRemoteLink;
    // The parent pointer and the parent's list are set separately, and both are needed for the
    // device to be part of the tree.
    d->m_parent = &doc.m_root;
    doc.m_root.m_groups.push_back(d);
    FeedTo(d, Message(1, 1, ConfigPayload(), 1));
    ASSERT_EQ(d->m_pParams->m_mirroredTags.size(), 5u);
    std::string path = dir.file("mirror.tdb");
    ASSERT_TRUE(doc.OnSaveDocument(path.c_str()));
    ASSERT_TRUE(doc.OnOpenDocument(path.c_str()));
    ASSERT_EQ(doc.m_root.m_groups.size(), 1u);
    // The station is fetched anew from the root, because opening the file replaces the tree and d
    // must not be used after that.
    station = dynamic_cast<ODevice *>(doc.m_root.m_groups.front());
    ASSERT_NE(station, nullptr);
    // The flag survives saving. With it set, the next configuration message is matched against the
    // tags already there instead of building a second tree.
    ASSERT_EQ(station->m_pParams->m_configBuilt, 1);
    ASSERT_EQ(station->m_pParams->m_mirroredTags.size(), 5u);
  }
  // Takes the device as an argument because these tests work on the station in the document, not
  // on the owner of the base fixture.
  static void FeedTo(ODevice *d, const std::string &bytes) {
    d->m_link.ParseStream(reinterpret_cast<const BYTE *>(bytes.data()), bytes.size());
  }
  ORS485Tag *Tag(size_t i) {
    auto it = station->m_pParams->m_mirroredTags.begin();
    std::advance(it, i);
    return *it;
  }
};

TEST_F(LinkAfterLoad, TheSameStationNumberingUpdatesTheTagsInSavedOrder) {
  FeedTo(station, Message(2, 1, ConfigPayload(), 3));
  EXPECT_EQ(station->m_groups.size(), 2u);  // nothing new is made
  EXPECT_EQ(station->m_pParams->m_mirroredTags.size(), 5u);
  std::string values = Bytes()
                           .w(3)
                           .add(NewClass("VirtualTag"))
                           .add(TagFields("", I2(-5), 0xC0, 0, 0, 0, 40, 2))
                           .add(OldClass(1))
                           .add(TagFields("", R8(1.5), 0xC0, 1, 1, 0, 4, 5))
                           .add(OldClass(1))
                           .add(TagFields("", I4(123), 0xC0, 2, 5, 0, 9, 3))
                           .str();
  FeedTo(station, Message(3, 2, values, 1));
  EXPECT_EQ(Tag(0)->m_name, "Level");
  EXPECT_EQ(Tag(0)->m_value.iVal, -5);
  EXPECT_EQ(Tag(0)->m_quality, 0xC0);
  EXPECT_EQ(Tag(1)->m_value.dblVal, 1.5);
  EXPECT_EQ(Tag(2)->m_value.lVal, 123);
  EXPECT_EQ(Tag(3)->m_quality, 0x40);  // no value yet: as loaded
}

TEST_F(LinkAfterLoad, AChangedStationNeverWritesIntoTheWrongTags) {
  // The station now numbers Flow 0 and Level 1, has dropped Status, and knows a tag we lack.
  std::string config = Bytes()
                           .w(2)
                           .add(NewClass("VirtualDevice"))
                           .text("Pump")
                           .text("4017")
                           .b(1)
                           .w(1)
                           .add(NewClass("VirtualGroup"))
                           .text("Inputs")
                           .w(3)
                           .add(NewClass("VirtualTag"))
                           .add(TagFields("Flow", R8(0), 0xC0, 0, 1, 7, 4, 5))
                           .add(OldClass(5))
                           .add(TagFields("Level", I2(0), 0xC0, 1, 0, 3, 40, 2))
                           .add(OldClass(5))
                           .add(TagFields("Pressure", I2(0), 0xC0, 2, 0, 3, 41, 2))
                           .w(1)
                           .add(OldClass(5))
                           .add(TagFields("ALARM", Bstr(""), 0xC0, 3, 9, 0, 0, 8))
                           .add(OldClass(1))
                           .text("Remote")
                           .text("")
                           .b(3)
                           .w(0)
                           .w(1)
                           .add(OldClass(5))
                           .add(TagFields("Out", I4(0), 0xC0, 4, 3, 2, 12, 19))
                           .str();
  FeedTo(station, Message(2, 1, config, 2));
  // The count stays at five although the station's list has changed: Pressure is not added and
  // Status is not removed.
  EXPECT_EQ(station->m_pParams->m_mirroredTags.size(), 5u);
  ORS485Tag *level = Tag(0), *flow = Tag(1), *status = Tag(2), *alarm = Tag(3);
  EXPECT_EQ(status->m_quality, 0x18);  // the station no longer names it
  // The loaded tags are found by name and take the new ids, while their places in the list stay as
  // saved. From here on the position of a tag and its id differ.
  EXPECT_EQ(flow->m_tagId, 0);
  EXPECT_EQ(level->m_tagId, 1);
  // By the old numbering, 9.5 would go into Level, 77 into Flow and 55 into Status. The distinct
  // values and types make such a mix-up visible.
  std::string values = Bytes()
                           .w(4)
                           .add(NewClass("VirtualTag"))
                           .add(TagFields("", R8(9.5), 0xC0, 0, 1, 0, 4, 5))
                           .add(OldClass(1))
                           .add(TagFields("", I2(77), 0xC0, 1, 0, 0, 40, 2))
                           .add(OldClass(1))
                           .add(TagFields("", I2(55), 0xC0, 2, 0, 0, 41, 2))
                           .add(OldClass(1))
                           .add(TagFields("", Bstr("hi"), 0xC0, 3, 9, 0, 0, 8))
                           .str();
  FeedTo(station, Message(3, 2, values, 1));
  ASSERT_EQ(flow->m_value.vt, VT_R8);
  EXPECT_EQ(flow->m_value.dblVal, 9.5);
  ASSERT_EQ(level->m_value.vt, VT_I2);
  EXPECT_EQ(level->m_value.iVal, 77);
  EXPECT_EQ(status->m_quality, 0x18);  // id 2 is Pressure now, which we do not mirror
  EXPECT_EQ(alarm->m_quality, 0xC0);   // names compare without regard to case
  EXPECT_EQ(com::Utf8FromBstr(alarm->m_value.bstrVal), "hi");
}

TEST_F(LinkAfterLoad, DeletedMirroredTagsAreNotReached) {
  FeedTo(station, Message(2, 1, ConfigPayload(), 1));
  // The user deletes the group Inputs (Level and Flow) through the document.
  ODevice *pump = dynamic_cast<ODevice *>(station->m_groups.front());
  ASSERT_NE(pump, nullptr);
  // Deleting works on the document's current selection, so that has to be set first.
  doc.m_pSelection = pump->m_groups.front();
  doc.DeleteSelection();
  ASSERT_TRUE(pump->m_groups.empty());
  // Two of the five tags went with the group. The deletion must take them out of the station's
  // mirrored list as well, or the list would keep pointers to deleted objects.
  ASSERT_EQ(station->m_pParams->m_mirroredTags.size(), 3u);
  // The ids 0 and 1 were assigned by the configuration before the deletion. An id that still led
  // to its old tag would make this message write into freed memory.
  FeedTo(station, Message(3, 2, ValuesPayload(5), 1));  // ids 0 and 1 named deleted tags
  EXPECT_EQ(Tag(0)->m_name, "Status");
  // The station described Status with quality 0xC0 both times, yet 0x40 is expected. Describing a
  // loaded tag again does not make its value good; that takes a values message with its id, and
  // this one has none for Status.
  EXPECT_EQ(Tag(0)->m_quality, 0x40);
}

}  // namespace
