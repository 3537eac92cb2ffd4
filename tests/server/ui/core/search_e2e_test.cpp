// The module search end to end: over a pty the serial-module simulator answers, over a pty a
// libmodbus RTU slave answers, on loopback the discovery responder answers; the found devices
// go into a document with their generated tags, and polling then reads them from the peers.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "modbus_peers.h"
#include "server/tagdb/discovery/discovery_responder.h"
#include "server/tagdb/polling/polling_fixture.h"
#include "support/pty_pair.h"
#include "support/velk_sim.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/polling/device_paths.h"
#include "tagdb/polling/polling.h"
#include "tarnsdk/tarnsdk_sim.h"
#include "ui/core/search_channel.h"
#include "ui/core/search_engine.h"
#include "win32/comports.h"

namespace {

using namespace polltest;

class CollectingSink : public ui::ISearchSink {
 public:
  void ShowProgress(int, const std::string &text) override {
    std::lock_guard<std::mutex> g(m);
    progress.push_back(text);
  }
  void AddModule(std::unique_ptr<ODevice> d) override {
    std::lock_guard<std::mutex> g(m);
    devices.push_back(std::move(d));
  }
  std::mutex m;
  std::vector<std::string> progress;
  std::vector<std::unique_ptr<ODevice>> devices;
};

// A document whose program folder holds the module databases, and the search's plumbing. The
// process's current directory holds no database.
struct SearchE2E : ::testing::Test {
  DocFixture f;
  testenv::TempDir folder;
  CollectingSink sink;
  std::atomic<bool> running{true};

  void SetUp() override {
    f.doc.m_programFolder = folder.path() + "/";
    std::ofstream(folder.file("module.ini")) << "[4050]\r\nDI=8\r\nDO=8\r\n"
                                                "[4017]\r\nAI=8\r\n"
                                                "[5050]\r\nDI=16\r\nDO=16\r\n";
    std::ofstream(folder.file("module_NX.ini")) << "[NX-3444]\nDI=4\nDO=4\nAI=4\nAO=2\n";
    ASSERT_FALSE(std::ifstream("module.ini").good()) << "a module.ini in the current directory";
  }
  void TearDown() override {
    // Polling is stopped by each test; the channels it used are closed with it.
    for (int com : {1, 4, 7}) DeviceIoChannels().Get(com)->Close();
  }

  ui::SearchEnd Search(const ui::SearchParams &p, ui::ISearchFinder *finder = nullptr) {
    ui::ChannelSearchPort port(*DeviceIoChannels().Get(p.comPort));
    ui::SearchEngine::Services s;
    s.port = &port;
    s.finder = finder;
    s.sink = &sink;
    s.databaseFolder = f.doc.m_programFolder;
    ui::SearchEngine engine(p, s, running);
    ui::SearchEnd end = engine.Run();
    // The window thread's part: every device into the document, in the order found.
    for (auto &d : sink.devices) ui::InsertSearchedModule(f.doc, std::move(d));
    sink.devices.clear();
    return end;
  }

  ODevice *Top(const std::string &name) {
    for (OTagGroup *g : f.doc.m_root.m_groups)
      if (g->m_name == name) return static_cast<ODevice *>(g);
    return nullptr;
  }
  static OTagGroup *Group(OTagGroup *node, const std::string &name) {
    for (OTagGroup *g : node->m_groups)
      if (g->m_name == name) return g;
    return nullptr;
  }
  static ORS485Tag *Tag(OTagGroup *node, const std::string &name) {
    if (!node) return nullptr;
    for (ORS485Tag *t : node->m_tags)
      if (t->m_name == name) return t;
    return nullptr;
  }
  static std::vector<std::string> Names(const OTagList &tags) {
    std::vector<std::string> out;
    for (ORS485Tag *t : tags) out.push_back(t->m_name);
    return out;
  }
  static double ValueOf(ORS485Tag *t) {
    CLockGuard lock(g_tagValueLock);
    VARIANT v;
    VariantInit(&v);
    VariantChangeType(&v, &t->m_value, 0, VT_R8);
    return v.dblVal;
  }
  static bool Good(ORS485Tag *t) { return QualityOf(t) == kTagQualityGood; }
};

ui::SearchParams SerialParams(int com, int first, int last, int baudCode, bool checksumOn) {
  ui::SearchParams p;
  p.comPort = com;
  p.firstAddress = first;
  p.lastAddress = last;
  p.bauds.fill(-1);
  p.bauds[size_t(baudCode)] = int(ui::SearchBaudRate(baudCode));
  p.checksums = checksumOn ? std::array<int, 2>{-1, 1} : std::array<int, 2>{0, -1};
  p.timeoutMs = 200;
  return p;
}

// Checksum mode only: the Modbus probe (which runs with checksums off) would leave binary
// bytes in the simulator's line buffer, which unlike a module it never drops.
TEST_F(SearchE2E, SerialModulesOfTheSimulatorAreFoundFilledAndPolled) {
  testenv::VelkSim sim(
      folder.path(),
      {.checksum = true, .modules = {"01 dio di=8 do=8 name=4050", "03 ai channels=8 name=4017"}});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_TRUE(SetComPortDevicePath(7, sim.path()));
  ui::SearchEnd end = Search(SerialParams(7, 1, 4, 3, true));
  EXPECT_TRUE(end.closeDialog);
  EXPECT_EQ(end.message, "");
  EXPECT_EQ(sim.LogLines("BADSUM").size(), 0u);
  // Every address was asked its name, with the checksum.
  std::vector<std::string> asked;
  for (const std::string &rx : sim.Received()) asked.push_back(rx.substr(0, 4));
  EXPECT_EQ(asked, (std::vector<std::string>{"$01M", "$02M", "$03M", "$04M"}));

  ASSERT_EQ(f.doc.m_root.m_groups.size(), 2u);
  ODevice *dio = Top("4050_1");
  ODevice *ai = Top("4017_2");
  ASSERT_TRUE(dio && ai);
  EXPECT_EQ(dio->m_pParams->m_moduleAddress, 1);
  EXPECT_EQ(dio->m_pParams->m_checksum, 1);
  EXPECT_EQ(dio->m_pParams->m_baudCode, 3);
  EXPECT_EQ(dio->m_pParams->m_comPort, 7);
  EXPECT_EQ(dio->m_pParams->m_digitalInputs, 8) << "counts from the program folder's database";
  EXPECT_EQ(ai->m_pParams->m_analogInputs, 8);
  EXPECT_EQ(Names(dio->m_tags),
            (std::vector<std::string>{"DI", "DO", "LatchHighDI", "LatchLowDI"}));
  ASSERT_NE(Group(dio, "DIs"), nullptr);
  EXPECT_EQ(Group(dio, "DIs")->m_tags.size(), 8u);
  ASSERT_NE(Group(ai, "AIs"), nullptr);
  EXPECT_EQ(Names(Group(ai, "AIs")->m_tags).front(), "Ch00");
  EXPECT_EQ(Group(ai, "AIs")->m_tags.size(), 8u);

  ASSERT_EQ(sim.Control("set 01 di=A5"), "OK");
  ASSERT_EQ(sim.Control("set 03 ai2=-3.25"), "OK");
  ORS485Tag *di = Tag(dio, "DI");
  ORS485Tag *bit0 = Tag(Group(dio, "DIs"), "Ch00");
  ORS485Tag *ch2 = Tag(Group(ai, "AIs"), "Ch02");
  ASSERT_TRUE(di && bit0 && ch2);
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(WaitFor([&] { return Good(di) && Good(ch2) && Good(bit0); }, 20000));
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(ValueOf(di), double(0xA5));
  EXPECT_EQ(ValueOf(bit0), -1.0) << "bit 0 of A5 is set (VARIANT_TRUE)";
  EXPECT_DOUBLE_EQ(ValueOf(ch2), -3.25);
}

// A Modbus RTU module frames its requests by silence, as the line's devices do, so the serial
// module probe's text before the Modbus probe is a request of its own that it ignores. (Both
// libmodbus and pymodbus frame by length and read the next request misaligned after it.)
TEST_F(SearchE2E, AModbusRtuModuleIsFoundOnTheDocumentsPortAndPolled) {
  testenv::PtyPair pty(folder.path());
  ASSERT_TRUE(pty.ok());
  std::atomic<int> idRequests{0};
  peers::ScriptedSerialPeer module(pty.b(), [&](const std::vector<uint8_t> &q) {
    std::vector<peers::Piece> out;
    if (q.size() < 4 || q[0] != 5 ||
        peers::Crc16(q.data(), q.size() - 2) != uint16_t(q[q.size() - 2] | q[q.size() - 1] << 8))
      return out;  // the serial-module probe's text, or another unit
    if (q[1] == 0x11) {
      ++idRequests;
      std::vector<uint8_t> pdu = {5, 0x11, 0, 0x2A, 0xFF};
      for (char c : std::string("MB.2AI")) pdu.push_back(uint8_t(c));
      pdu[2] = uint8_t(pdu.size() - 3);
      out.push_back({0, peers::WithCrc(pdu)});
    } else if (q[1] == 0x04 && q.size() == 8) {
      const int count = q[4] << 8 | q[5];
      std::vector<uint8_t> pdu = {5, 0x04, uint8_t(2 * count)};
      for (int i = 0; i < count; ++i) {
        const int reg = (q[2] << 8 | q[3]) + i;
        pdu.push_back(0);
        pdu.push_back(uint8_t(100 + reg));
      }
      out.push_back({0, peers::WithCrc(pdu)});
    }
    return out;
  });
  ASSERT_TRUE(module.ok());
  ASSERT_TRUE(SetComPortDevicePath(4, pty.a()));
  std::ofstream(folder.file("module.ini"), std::ios::app) << "[MB.2AI]\r\nAI=2\r\n";
  Search(SerialParams(4, 4, 6, 4, false));
  EXPECT_EQ(idRequests.load(), 1);
  ASSERT_EQ(f.doc.m_root.m_groups.size(), 1u);
  auto *d = static_cast<ODevice *>(f.doc.m_root.m_groups.front());
  const ODeviceParams &p = *d->m_pParams;
  EXPECT_EQ(d->m_name, "MB2AI_1") << "no item-ID separator in a device name";
  EXPECT_EQ(p.m_kind, DeviceKindModbus);
  EXPECT_EQ(p.m_protocol, ProtocolModbusRtu);
  EXPECT_EQ(p.m_slaveId, 5);
  EXPECT_EQ(p.m_baudCode, 4);
  EXPECT_EQ(p.m_analogInputs, 2);
  EXPECT_EQ(p.m_pPort, f.doc.m_ports[3]) << "linked to the document's COM4";
  EXPECT_EQ(p.m_pPort->m_baudRate, 19200u);
  ORS485Tag *ch1 = Tag(Group(d, "AIs"), "Ch01");
  ASSERT_NE(ch1, nullptr);
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(WaitFor([&] { return Good(ch1); }, 20000));
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(ValueOf(ch1), 101.0);
}

TEST_F(SearchE2E, EthernetModulesOfTheResponderAreAddedAsModbusTcpDevicesAndPolled) {
  const int listen = discovery_test::FreeUdpPort();
  ASSERT_GT(listen, 0);
  discovery_test::Responder responder(
      listen, {"\"MORVAX3955E,80,NAME=NX-3444,ALIAS=A,DHCP=0,IP=127.0.0.1,MASK=255.0.0.0,"
               "GATEWAY=127.0.0.1,MAC=00:11:22:33:44:01,\\r\"",
               "\"MORVAX3955E,80,NAME=NX-3444\\u0007,ALIAS=B,DHCP=0,IP=127.0.0.2,MASK=255.0.0.0,"
               "GATEWAY=127.0.0.1,MAC=00:11:22:33:44:02,\\r\""});
  ASSERT_GT(responder.port(), 0);
  ui::FinderSearch finder({"127.0.0.1", responder.port(), WORD(listen)}, {});
  tarnsim::ResetBackplane();  // an empty backplane follows the discovery
  ui::SearchParams p;
  p.ethernet = true;
  p.bauds.fill(-1);  // COM 1 without 115200: the slots are not probed
  ui::SearchEnd end = Search(p, &finder);
  EXPECT_TRUE(end.closeDialog);
  EXPECT_EQ(responder.ReadLine(5000).rfind("REQUEST ", 0), 0u);

  ASSERT_EQ(f.doc.m_root.m_groups.size(), 2u);
  // The last to answer is added first.
  ODevice *second = Top("NX-3444_1"), *first = Top("NX-3444_2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->m_pParams->m_ipAddress, "127.0.0.2");
  EXPECT_EQ(second->m_pParams->m_moduleName, "NX-3444") << "the bell character is dropped";
  EXPECT_EQ(first->m_pParams->m_ipAddress, "127.0.0.1");
  EXPECT_EQ(first->m_pParams->m_kind, DeviceKindModbus);
  EXPECT_EQ(first->m_pParams->m_protocol, ProtocolModbusTcp);
  EXPECT_EQ(first->m_pParams->m_analogOutputs, 2);
  std::vector<std::string> groups;
  for (OTagGroup *g : first->m_groups) groups.push_back(g->m_name);
  EXPECT_EQ(groups,
            (std::vector<std::string>{"AIs", "AOs", "DIs", "DOs", "LatchLowDIs", "LatchHighDIs"}));
  ORS485Tag *ai0 = Tag(Group(first, "AIs"), "Ch00");
  ORS485Tag *di1 = Tag(Group(first, "DIs"), "Ch01");
  ASSERT_TRUE(ai0 && di1);
  EXPECT_EQ(ai0->m_area, 2);
  EXPECT_EQ(di1->m_address, 1);

  // The device page would give the module's port; here the libmodbus peer's.
  peers::LibmodbusServer server;
  ASSERT_TRUE(server.StartTcp());
  server.SetInputRegister(0, 1234);
  server.SetDiscreteInput(1, true);
  first->m_pParams->m_tcpPort = server.Port();
  second->m_simulate = 1;  // nobody serves 127.0.0.2
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(WaitFor([&] { return Good(ai0) && Good(di1); }, 20000));
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(ValueOf(ai0), 1234.0);
  EXPECT_EQ(ValueOf(di1), -1.0);
}

// The backplane: a parallel module in slot 1 is a local module; a serial-bus card in slot 3
// answers through COM1 once it is routed there.
TEST_F(SearchE2E, BackplaneModulesAreFoundAndPolledThroughTheirSlots) {
  testenv::VelkSim sim(folder.path(), {.modules = {"00 dio di=8 do=8 name=4050"}});
  ASSERT_TRUE(sim.ok()) << sim.error();
  tarnsim::ResetBackplane();
  tarnsim::InstallSlot(1, tarnsim::MakeParallelModule("5050", 1, 16, 16));
  tarnsim::InstallSlot(3, tarnsim::MakeSerialBusCard("5090 SERIAL", sim.path()));
  testenv::TempDir com1;
  testenv::PtyPair own(com1.path());  // COM1's own line: nothing answers there
  ASSERT_TRUE(SetComPortDevicePath(1, own.a()));
  ui::SearchParams p;
  p.timeoutMs = 200;
  ui::SearchEnd end = Search(p);
  EXPECT_TRUE(end.closeDialog);
  ASSERT_EQ(f.doc.m_root.m_groups.size(), 2u);
  ODevice *par = Top("5050_1"), *card = Top("4050_2");
  ASSERT_TRUE(par && card);
  EXPECT_EQ(par->m_pParams->m_slot, 1);
  EXPECT_EQ(par->m_pParams->m_localSlot, 1);
  EXPECT_EQ(par->m_pParams->m_digitalInputs, 16);
  EXPECT_EQ(card->m_pParams->m_slot, 3);
  EXPECT_EQ(card->m_pParams->m_moduleAddress, 0);
  EXPECT_EQ(card->m_pParams->m_baudCode, 7);
  EXPECT_EQ(tarnsim::RoutedSlot(), 7) << "the last probe routed COM1 to slot 7";

  ASSERT_TRUE(tarnsim::SetParallelInputs(1, 0x8001));
  ASSERT_EQ(sim.Control("set 00 di=3C"), "OK");
  ORS485Tag *pdi = Tag(par, "DI"), *cdi = Tag(card, "DI");
  ASSERT_TRUE(pdi && cdi);
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(WaitFor([&] { return Good(pdi) && Good(cdi); }, 20000));
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(ValueOf(pdi), double(0x8001));
  EXPECT_EQ(ValueOf(cdi), double(0x3C));
  tarnsim::ResetBackplane();
}

// The search points COM1 at a slot through the channel, so the channel routes COM1 back to its
// own line for the next module there.
TEST(SearchRouting, TheChannelKnowsWhereTheSearchLeftCom1) {
  testenv::ScopedRegistry registry;
  tarnsim::ResetBackplane();
  CIoChannel ch;
  ch.m_port = 1;
  ch.RouteCom1ToSlot(3);
  EXPECT_EQ(tarnsim::RoutedSlot(), 3);
  DWORD inputs = 0;
  BYTE bits[32];
  ch.ReadDI(1, 1, -1, 8, 8, 0, 50, &inputs, bits, nullptr);
  EXPECT_EQ(tarnsim::RoutedSlot(), -1) << "a module on COM1's own line is reached there";
  tarnsim::ResetBackplane();
}

// A probe holds its channel's lock for its whole exchange, at the rate its block names, so a
// poll thread on the same port waits for it instead of changing the line under it.
TEST(SearchChannelPort, AProbeHoldsTheChannelLockAtItsOwnRate) {
  testenv::ScopedRegistry registry;
  testenv::TempDir dir;
  testenv::VelkSim sim(dir.path(), {.script = "$01M => delay 1500 !014050\n"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_TRUE(SetComPortDevicePath(8, sim.path()));
  CIoChannel ch;
  ASSERT_EQ(ch.EnsureOpen(8, 9600), 0);
  ui::ChannelSearchPort port(ch);
  ModuleQueryBlock block;
  block.words[6] = 8;
  block.words[7] = 4;  // 19200
  block.words[9] = 1;
  block.words[10] = 5000;
  char name[HALIO_NAME_SIZE] = {};
  WORD status = 0xFFFF;
  std::thread probe([&] { status = port.ReadModuleName(block, name); });
  ASSERT_TRUE(sim.WaitForLog("RX", 1, 10000));
  const bool taken = ch.m_lock.TryEnter();
  if (taken) ch.m_lock.Leave();
  probe.join();
  EXPECT_FALSE(taken) << "the lock is free while the probe waits for its reply";
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(name, "4050");
  EXPECT_EQ(ch.m_baud, 19200u);
  const auto bauds = sim.LogLines("BAUD");
  ASSERT_FALSE(bauds.empty());
  EXPECT_EQ(bauds.back(), "19200");
  EXPECT_TRUE(ch.m_lock.TryEnter());
  ch.m_lock.Leave();
  ch.Close();
}

}  // namespace
