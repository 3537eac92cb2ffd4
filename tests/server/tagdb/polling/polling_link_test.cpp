// Polling and remote stations: the first group connects the stations' links, the last one
// stops exactly those, and writes to mirrored tags travel over the link. Against the fake
// station on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "server/tagdb/polling/polling_fixture.h"
#include "server/tagdb/remotelink/station_peer.h"
#include "tagdb/polling/polling.h"
#include "tagdb/remotelink/remote_link.h"

namespace {

using namespace polltest;

const char kConfig[] =
    R"({"packets": 1, "devices": [{"name": "Pump", "module": "4017", "kind": 1, "groups": [], "tags": [)"
    R"({"name": "Level", "vt": 2, "value": 17, "quality": 192, "id": 0, "kind": 0, "sub": 3, "addr": 40}]}]})";

class PollingLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_scanRunCount, 0);
    TheScanEngine().m_settleMs = 5;
    // Tree changes of the links' receive threads run one at a time, as on the window thread.
    CRemoteStationLink::SetWindowThreadInvoker([](std::function<void()> call) {
      static std::mutex windowThread;
      std::lock_guard<std::mutex> g(windowThread);
      call();
    });
  }
  void TearDown() override {
    while (g_opcGroupCount > 0) f.doc.OnOpcGroupDeleted();
    CRemoteStationLink::SetWindowThreadInvoker(nullptr);
  }
  ODevice *AddStation(const std::string &name, linktest::Station &station, DeviceKind kind,
                      ProtocolVariant protocol) {
    ODevice *dev = f.AddDevice(name, kind, protocol);
    dev->m_pParams->m_ipAddress = "127.0.0.1";
    dev->m_pParams->m_linkPort = station.port();
    dev->m_pParams->m_modbusTimeout = 500;
    return dev;
  }
  // The first group, while the station accepts and sends its configuration.
  void StartWhileAccepting(linktest::Station &station) {
    auto started = std::async(std::launch::async, [this] { f.doc.OnOpcGroupCreated(); });
    EXPECT_EQ(station.Command("accept"), "ACCEPTED");
    EXPECT_EQ(station.Command(std::string("config ") + kConfig).rfind("SENT ", 0), 0u);
    started.get();
  }
  DocFixture f;
};

TEST_F(PollingLinks, StartConnectsStationsAndStopStopsExactlyThose) {
  linktest::Station mine, other;
  ASSERT_GT(mine.port(), 0);
  ASSERT_GT(other.port(), 0);
  ODevice *station = AddStation("Station", mine, DeviceKindRemoteStation, ProtocolRemoteLink);
  // A station whose link is already up when polling starts: not this start's to stop.
  ODevice *already = AddStation("Already", other, DeviceKindRemoteStation, ProtocolModbusTcp);
  already->m_link.m_peerAddress = "127.0.0.1";
  already->m_link.m_peerPort = DWORD(other.port());
  ASSERT_TRUE(already->m_link.OpenSocket());
  auto connected = std::async(std::launch::async, [&] { return already->m_link.Connect(); });
  EXPECT_EQ(other.Command("accept"), "ACCEPTED");
  EXPECT_EQ(other.Command(std::string("config ") + kConfig).rfind("SENT ", 0), 0u);
  ASSERT_TRUE(connected.get());

  StartWhileAccepting(mine);
  EXPECT_TRUE(station->m_link.IsEnabled());
  EXPECT_EQ(station->m_link.m_peerPort, DWORD(mine.port()));
  EXPECT_TRUE(WaitFor([&] {
    CLockGuard tree(g_configTreeLock);
    return station->m_pParams->m_mirroredTags.size() == 1;
  }));

  // A write to a mirrored tag goes over the station's link.
  ORS485Tag *level;
  ODevice *pump;
  {
    CLockGuard tree(g_configTreeLock);
    level = station->m_pParams->m_mirroredTags.front();
    pump = level->m_parent->GetDevice();
  }
  ASSERT_NE(pump, station);
  {
    CLockGuard values(g_tagValueLock);
    level->m_value.vt = VT_I2;
    level->m_value.iVal = 5;
    EXPECT_EQ(pump->WriteTag(level), 1);
    EXPECT_EQ(level->m_quality, kTagQualityGood);
  }
  EXPECT_EQ(mine.Command("recv 10").rfind("RECV 00000001", 0), 0u);

  f.doc.OnOpcGroupDeleted();
  EXPECT_FALSE(station->m_link.IsEnabled());
  EXPECT_TRUE(already->m_link.IsEnabled());
  {
    CLockGuard values(g_tagValueLock);
    EXPECT_EQ(pump->WriteTag(level), 0);  // the link is down
    EXPECT_EQ(level->m_quality, kTagQualityBad);
  }
  already->m_link.Stop();
}

TEST_F(PollingLinks, LinkServedDevicesOfOtherKindsConnectAndAStationThatIsAwayStaysDown) {
  linktest::Station mine;
  ODevice *served = AddStation("Served", mine, DeviceKindNotConfigured, ProtocolRemoteLink);
  StartWhileAccepting(mine);
  EXPECT_TRUE(served->m_link.IsEnabled());
  f.doc.OnOpcGroupDeleted();
  EXPECT_FALSE(served->m_link.IsEnabled());

  // Nothing listens: the start gives up on the link and polls the rest.
  ODevice *away = f.AddDevice("Away", DeviceKindRemoteStation, ProtocolRemoteLink);
  away->m_pParams->m_ipAddress = "127.0.0.1";
  away->m_pParams->m_linkPort = 1;
  ORS485Tag *t = AddSimTag(f.AddDevice("Sim", DeviceKindIoModule), "t", 1, VT_I2);
  t->m_parent->GetDevice()->m_simulate = 1;
  auto started = std::async(std::launch::async, [&] { f.doc.OnOpcGroupCreated(); });
  EXPECT_EQ(mine.Command("accept"), "ACCEPTED");  // the served device connects again
  EXPECT_EQ(mine.Command(std::string("config ") + kConfig).rfind("SENT ", 0), 0u);
  started.get();
  EXPECT_FALSE(away->m_link.IsEnabled());
  EXPECT_TRUE(WaitFor([&] { return QualityOf(t) == kTagQualityGood; }));
  f.doc.OnOpcGroupDeleted();
}

}  // namespace
