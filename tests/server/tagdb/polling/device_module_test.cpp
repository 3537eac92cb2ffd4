// Serial-module devices through the I/O channel and the serial-module simulator, fieldbus
// devices through the fieldbus master and the card emulator of the simulated backplane.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "q5936_emulator.h"
#include "server/tagdb/polling/polling_fixture.h"
#include "support/velk_sim.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/polling/device_paths.h"
#include "tarnsdk/tarnsdk_sim.h"
#include "win32/comports.h"

namespace {

using namespace polltest;

ORS485Tag *AddCommandTag(OTagGroup *group, const std::string &name, int index, LONG channel,
                         TagKind kind) {
  auto *tag = new ORS485Tag;
  tag->m_name = name;
  tag->m_kind = kind;
  tag->m_commandIndex = index;
  tag->m_commandName = std::string(CommandName(index));
  tag->m_channel = channel;
  CLockGuard lock(g_configTreeLock);
  group->AddTagSorted(tag);
  return tag;
}

int WriteValue(ODevice *dev, ORS485Tag *tag, VARTYPE vt, LONGLONG bits) {
  CLockGuard lock(g_tagValueLock);
  VariantClear(&tag->m_value);
  tag->m_value.vt = vt;
  tag->m_value.llVal = bits;
  return dev->WriteTag(tag);
}

int Read(ODevice *dev) {
  OTagList list = ScanListOf(dev);
  return dev->ReadTags(list, 500);
}

constexpr int kCom = 6;

class SerialModuleDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE(SetComPortDevicePath(kCom, sim.path()));
    dev = f.AddDevice("Dio", DeviceKindIoModule);
    ODeviceParams *p = dev->m_pParams;
    p->m_comPort = kCom;
    p->m_baudCode = 3;
    p->m_moduleAddress = 1;
    p->m_moduleName = "4050";
    p->m_moduleCode = 0;
    p->m_digitalInputs = 8;
    p->m_digitalOutputs = 8;
    p->m_moduleTimeout = 300;
  }
  void TearDown() override { DeviceIoChannels().Get(kCom)->Close(); }
  size_t DigitalReads() {
    size_t n = 0;
    for (const std::string &rx : sim.Received())
      if (rx == "@01\\r") ++n;  // CR as the log writes it
    return n;
  }
  DocFixture f;
  testenv::TempDir dir;
  testenv::VelkSim sim{dir.path(), {.modules = {"01 dio di=8 do=8", "02 counter channels=2"}}};
  ODevice *dev = nullptr;
};

TEST_F(SerialModuleDevice, DigitalInputWithEightBitsCostsOneCommandPerPass) {
  ASSERT_EQ(sim.Control("set 01 di=A5"), "OK");
  ORS485Tag *group = AddCommandTag(dev, "DI", 2, 0, TagKindIoModule);
  std::vector<ORS485Tag *> bits;
  for (int c = 0; c < 8; ++c)
    bits.push_back(AddCommandTag(dev, "Bit" + std::to_string(c), 4, c, TagKindIoModule));
  EXPECT_EQ(Read(dev), 0);
  EXPECT_EQ(DigitalReads(), 1u);
  EXPECT_EQ(group->m_quality, kTagQualityGood);
  EXPECT_EQ(group->m_value.vt, VT_UI4);
  EXPECT_EQ(group->m_value.ulVal, 0xA5u);
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(bits[size_t(c)]->m_quality, kTagQualityGood) << c;
    EXPECT_EQ(bits[size_t(c)]->m_value.boolVal, (0xA5 >> c) & 1 ? VARIANT_TRUE : VARIANT_FALSE)
        << c;
  }
  ASSERT_EQ(sim.Control("set 01 di=0F"), "OK");
  TestClock clock;
  clock.Advance(15);  // past the cache's 10 ms
  Read(dev);
  EXPECT_EQ(DigitalReads(), 2u);
  EXPECT_EQ(group->m_value.ulVal, 0x0Fu);
  EXPECT_EQ(bits[7]->m_value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(bits[3]->m_value.boolVal, VARIANT_TRUE);
}

TEST_F(SerialModuleDevice, OutputWritesReachTheModuleAndFailuresGoBad) {
  ORS485Tag *word = AddCommandTag(dev, "DO", 3, 0, TagKindIoModule);
  ORS485Tag *bit = AddCommandTag(dev, "Bit6", 5, 6, TagKindIoModule);
  word->m_requestedType = VT_UI4;
  EXPECT_EQ(WriteValue(dev, word, VT_UI4, 0x11), 1);
  EXPECT_EQ(word->m_quality, kTagQualityGood);
  EXPECT_EQ(sim.Control("get 01 do"), "11");
  EXPECT_EQ(WriteValue(dev, bit, VT_BOOL, 0xFFFF), 1);
  EXPECT_EQ(sim.Control("get 01 do"), "51");
  EXPECT_EQ(dev->m_doCache.value, 0x51u);
  Read(dev);
  EXPECT_EQ(word->m_value.ulVal, 0x51u);
  EXPECT_EQ(bit->m_value.boolVal, VARIANT_TRUE);
  // A command the module has no write for, and a module that does not answer.
  ORS485Tag *ai = AddCommandTag(dev, "AI", 0, 0, TagKindIoModule);
  EXPECT_EQ(WriteValue(dev, ai, VT_R4, 0), 0);
  EXPECT_EQ(ai->m_quality, kTagQualityBad);
  dev->m_pParams->m_moduleAddress = 9;
  EXPECT_EQ(WriteValue(dev, word, VT_UI4, 0x22), 0);
  EXPECT_EQ(word->m_quality, kTagQualityBad);
  Read(dev);
  EXPECT_EQ(word->m_quality, kTagQualityBad);
  EXPECT_EQ(word->m_value.ulVal, 0x22u);  // the written value stays; the read failed
}

TEST_F(SerialModuleDevice, WholeWordBitWritesStartFromOutputsTheModuleReported) {
  dev->m_pParams->m_moduleName = "3447";  // its outputs are written as one word
  dev->m_pParams->m_moduleCode = 0;
  ASSERT_EQ(sim.Control("set 01 do=5A di=3C"), "OK");  // "@01DI" gives the word 0x05 here
  ORS485Tag *bit1 = AddCommandTag(dev, "Bit1", 5, 1, TagKindIoModule);
  ORS485Tag *bit3 = AddCommandTag(dev, "Bit3", 5, 3, TagKindIoModule);
  EXPECT_EQ(WriteValue(dev, bit1, VT_BOOL, 0xFFFF), 1);
  auto rx = sim.Received();
  ASSERT_GE(rx.size(), 2u);
  EXPECT_EQ(rx[rx.size() - 2], "@01DI\\r");  // the outputs are read first
  EXPECT_EQ(rx.back(), "@01DO07\\r");
  EXPECT_EQ(WriteValue(dev, bit3, VT_BOOL, 0xFFFF), 1);
  rx = sim.Received();
  EXPECT_EQ(rx.back(), "@01DO0F\\r");
  EXPECT_EQ(rx[rx.size() - 2], "@01DO07\\r");  // the cache served this time
  EXPECT_EQ(sim.Control("get 01 do"), "F");
  EXPECT_EQ(WriteValue(dev, bit3, VT_BOOL, 0), 1);
  EXPECT_EQ(sim.Control("get 01 do"), "7");

  // A module whose outputs cannot be read: nothing is written, the write fails.
  dev->m_doCache.valid = false;
  dev->m_pParams->m_moduleAddress = 9;
  const size_t sent = sim.Received().size();
  EXPECT_EQ(WriteValue(dev, bit1, VT_BOOL, 0xFFFF), 0);
  EXPECT_EQ(bit1->m_quality, kTagQualityBad);
  rx = sim.Received();
  ASSERT_EQ(rx.size(), sent + 1);
  EXPECT_EQ(rx.back(), "@09DI\\r");
}

// A poll thread and an OPC read from device may read the same module at once, each with
// a list of its own: each read reads exactly its own list.
TEST_F(SerialModuleDevice, ConcurrentReadsOfOneDeviceEachReadTheirOwnList) {
  ASSERT_EQ(sim.Control("set 01 di=A5 do=3C"), "OK");
  ORS485Tag *in = AddCommandTag(dev, "DI", 2, 0, TagKindIoModule);
  ORS485Tag *out = AddCommandTag(dev, "DO", 3, 0, TagKindIoModule);
  std::atomic<int> missed{0};
  auto reader = [&](ORS485Tag *mine) {
    for (int k = 0; k < 15; ++k) {
      {
        CLockGuard lock(g_tagValueLock);
        mine->m_timestamp = FILETIME{0, 0};
        mine->m_quality = kTagQualityNew;
      }
      OTagList list = {mine};  // gone when the read returns
      dev->ReadTags(list, 500);
      if (TimeOf(mine) == 0 || QualityOf(mine) != kTagQualityGood) ++missed;
    }
  };
  std::thread a(reader, in), b(reader, out);
  a.join();
  b.join();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(in->m_value.ulVal, 0xA5u);
  EXPECT_EQ(out->m_value.ulVal, 0x3Cu);
}

TEST_F(SerialModuleDevice, CountersReadAndClear) {
  dev->m_pParams->m_moduleAddress = 2;
  ASSERT_EQ(sim.Control("set 02 counter1=1234"), "OK");
  ORS485Tag *c = AddCommandTag(dev, "C1", 7, 1, TagKindIoModule);
  Read(dev);
  EXPECT_EQ(c->m_quality, kTagQualityGood);
  EXPECT_EQ(c->m_value.ulVal, 1234u);
  EXPECT_EQ(WriteValue(dev, c, VT_UI4, 0), 1);
  Read(dev);
  EXPECT_EQ(c->m_value.ulVal, 0u);
}

TEST_F(SerialModuleDevice, ModuleWhoseRateTheLineCannotTakeIsNeitherReadNorWritten) {
  // The line is open at the first module's rate; the second module's rate code names no
  // rate, so the line stays as it is and nothing may be sent to that module at the other
  // module's rate.
  ASSERT_EQ(sim.Control("set 02 counter1=1234"), "OK");
  AddCommandTag(dev, "DI", 2, 0, TagKindIoModule);
  ODevice *other = f.AddDevice("Counter", DeviceKindIoModule);
  ODeviceParams *p = other->m_pParams;
  p->m_comPort = kCom;
  p->m_baudCode = 11;
  p->m_moduleAddress = 2;
  p->m_moduleName = "4080";
  p->m_moduleTimeout = 300;
  ORS485Tag *c = AddCommandTag(other, "C1", 7, 1, TagKindIoModule);
  Read(dev);
  const size_t sent = sim.Received().size();
  ASSERT_GE(sent, 1u);
  Read(other);
  EXPECT_EQ(c->m_quality, kTagQualityBad);
  EXPECT_EQ(WriteValue(other, c, VT_UI4, 0), 0);
  EXPECT_EQ(c->m_quality, kTagQualityBad);
  EXPECT_EQ(sim.Received().size(), sent);
  EXPECT_EQ(sim.Control("get 02 counter1"), "1234");
}

class FieldbusDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnsim::ResetBackplane();
    tarnsim::InstallSlot(2, card);
    dev = f.AddDevice("Remote", DeviceKindFieldbus);
    ODeviceParams *p = dev->m_pParams;
    p->m_slot = 2;
    p->m_fieldbusPort = 0;
    p->m_receiverAddress = 9;  // input group 1
    p->m_senderAddress = 3;    // output group 3
    p->m_digitalInputs = 0;
    p->m_digitalOutputs = 0;
  }
  void TearDown() override { tarnsim::ResetBackplane(); }
  DocFixture f;
  std::shared_ptr<tarnsim::Q5936Emulator> card = std::make_shared<tarnsim::Q5936Emulator>();
  ODevice *dev = nullptr;
};

TEST_F(FieldbusDevice, GroupAndBitsReadOncePerPass) {
  card->SetInputWord(0, 1, 0x8421);
  card->SetStatus(0, 0x02);  // group 1 received
  ORS485Tag *group = AddCommandTag(dev, "In", 2, 0, TagKindFieldbus);
  ORS485Tag *b0 = AddCommandTag(dev, "B0", 4, 0, TagKindFieldbus);
  ORS485Tag *b1 = AddCommandTag(dev, "B1", 4, 1, TagKindFieldbus);
  ORS485Tag *b15 = AddCommandTag(dev, "B15", 4, 15, TagKindFieldbus);
  const int before = card->WordReads(0, 1);
  EXPECT_EQ(Read(dev), 1);
  EXPECT_EQ(card->WordReads(0, 1) - before, 1);
  EXPECT_EQ(group->m_value.ulVal, 0x8421u);
  for (ORS485Tag *t : {group, b0, b1, b15}) EXPECT_EQ(t->m_quality, kTagQualityGood) << t->m_name;
  EXPECT_EQ(b0->m_value.boolVal, VARIANT_TRUE);
  EXPECT_EQ(b1->m_value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(b15->m_value.boolVal, VARIANT_TRUE);
  card->SetStatus(0, 0x00);  // nothing received: the group read fails
  TestClock clock;
  clock.Advance(15);  // past the cache's 10 ms
  Read(dev);
  for (ORS485Tag *t : {group, b0, b1, b15}) EXPECT_EQ(t->m_quality, kTagQualityBad) << t->m_name;
}

// The outputs of a remote group cannot be read back: a bit write before this device has
// written or learned the whole group would send the other fifteen bits as guesses. It fails
// unsent until the group has been written.
TEST_F(FieldbusDevice, BitWriteBeforeTheGroupIsKnownFailsUnsent) {
  ORS485Tag *out = AddCommandTag(dev, "Out", 3, 0, TagKindFieldbus);
  ORS485Tag *bit = AddCommandTag(dev, "Bit4", 5, 4, TagKindFieldbus);
  const uint32_t low = tarnsim::Q5936Emulator::GroupOffset(0, 3);
  EXPECT_EQ(WriteValue(dev, bit, VT_BOOL, 0xFFFF), 0);
  EXPECT_EQ(bit->m_quality, kTagQualityBad);
  EXPECT_TRUE(card->WritesTo(low).empty());
  EXPECT_TRUE(card->WritesTo(low + 1).empty());
  EXPECT_EQ(WriteValue(dev, out, VT_UI4, 0x0101), 1);
  EXPECT_EQ(WriteValue(dev, bit, VT_BOOL, 0xFFFF), 1);
  EXPECT_EQ(card->OutputWord(0, 3), 0x0111);
  EXPECT_EQ(bit->m_quality, kTagQualityGood);
}

TEST_F(FieldbusDevice, OutputWritesKeepTheOtherBits) {
  ORS485Tag *out = AddCommandTag(dev, "Out", 3, 0, TagKindFieldbus);
  ORS485Tag *bit = AddCommandTag(dev, "Bit9", 5, 9, TagKindFieldbus);
  EXPECT_EQ(WriteValue(dev, out, VT_UI4, 0x00F0), 1);
  EXPECT_EQ(card->OutputWord(0, 3), 0x00F0);
  EXPECT_EQ(WriteValue(dev, bit, VT_BOOL, 0xFFFF), 1);
  EXPECT_EQ(card->OutputWord(0, 3), 0x02F0);
  EXPECT_EQ(bit->m_quality, kTagQualityGood);
  Read(dev);
  EXPECT_EQ(out->m_value.ulVal, 0x02F0u);
  EXPECT_EQ(bit->m_value.boolVal, VARIANT_TRUE);
  // Outside the slots of fieldbus cards: nothing written, the write fails.
  dev->m_pParams->m_slot = 9;
  EXPECT_EQ(WriteValue(dev, out, VT_UI4, 1), 0);
  EXPECT_EQ(out->m_quality, kTagQualityBad);
  Read(dev);
  EXPECT_EQ(bit->m_quality, kTagQualityBad);
  EXPECT_EQ(card->OutputWord(0, 3), 0x02F0);
}

}  // namespace
