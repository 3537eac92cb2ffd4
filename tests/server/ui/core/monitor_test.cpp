// The Monitor controller: readings of the current node, the switch to another node within one
// cycle with every reference given back, the refusal while OPC groups are attached, a stop
// from an OPC client's thread (its window effects posted), the ports it opened closed, and
// link connects that hold up nothing.
#include "ui/core/monitor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "tag_fixture.h"
#include "tagdb/polling/polling.h"

namespace {

using namespace ui;

LONG Count(OTagGroup *g) { return __atomic_load_n(&g->m_refCount, __ATOMIC_SEQ_CST); }
LONG Count(ORS485Tag *t) { return __atomic_load_n(&t->m_refCount, __ATOMIC_SEQ_CST); }

struct MonitorFixture : ::testing::Test {
  polltest::DocFixture f;
  tagtest::QueueDispatcher dispatcher;
  tagtest::HintLog views;
  int started = 0, stopped = 0;
  std::unique_ptr<MonitorController> monitor;

  MonitorFixture() {
    monitor = std::make_unique<MonitorController>(f.doc, dispatcher, 20);
    monitor->SetWindowHooks({[this] { ++started; }, [this] { ++stopped; }});
    f.doc.AddView(&views);
  }
  ~MonitorFixture() override {
    monitor.reset();
    f.doc.RemoveView(&views);
  }
  ODevice *SimDevice(const std::string &name, OTagGroup **group = nullptr) {
    ODevice *dev = f.AddDevice(name, DeviceKindIoModule);
    dev->m_simulate = 1;
    polltest::AddSimTag(dev, name + "T", 1, VT_R8);
    if (group) {
      auto *g = new OTagGroup;
      g->m_name = "G";
      g->m_parent = dev;
      dev->m_groups.push_back(g);
      polltest::AddSimTag(g, name + "GT", 1, VT_R8);
      *group = g;
    }
    return dev;
  }
  // Selects node as the tree view does: the selection, then the hint.
  void Select(OTagGroup *node) {
    f.doc.m_pSelection = node;
    f.doc.UpdateAllViews(kHintTagsChanged);
  }
  bool NextCycles(unsigned n) { return monitor->WaitForCycles(monitor->Cycles() + n, 10000); }
};

TEST_F(MonitorFixture, SwitchesNodeWithinOneCycleAndBalancesReferences) {
  OTagGroup *group = nullptr;
  ODevice *a = SimDevice("A", &group);
  ODevice *b = SimDevice("B");
  ORS485Tag *aTag = a->m_tags.front(), *groupTag = group->m_tags.front();
  ORS485Tag *bTag = b->m_tags.front();
  Select(group);
  ASSERT_TRUE(monitor->Start());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(f.doc.m_monitorOn.load(), 1);
  ASSERT_TRUE(NextCycles(2));
  EXPECT_EQ(monitor->MonitoredNode(), group);
  // The group and its tag are referenced, the device through the group.
  EXPECT_GT(Count(group), 0);
  EXPECT_GT(Count(groupTag), 0);
  EXPECT_GT(Count(a), 0);
  EXPECT_EQ(Count(aTag), 0);  // the device's own tags are not the group's
  EXPECT_EQ(polltest::QualityOf(groupTag), kTagQualityGood);
  Select(b);
  const unsigned at = monitor->Cycles();
  ASSERT_TRUE(monitor->WaitForCycles(at + 1, 10000));
  EXPECT_EQ(monitor->MonitoredNode(), b);  // the very next reading took the new node
  EXPECT_EQ(Count(groupTag), 0);
  EXPECT_GT(Count(bTag), 0);
  const ULONGLONG before = polltest::TimeOf(bTag);
  ASSERT_TRUE(NextCycles(2));
  EXPECT_GT(polltest::TimeOf(bTag), before);

  monitor->Stop();
  EXPECT_FALSE(monitor->Running());
  EXPECT_EQ(f.doc.m_monitorOn.load(), 0);
  EXPECT_EQ(stopped, 1);
  EXPECT_GE(views.Count(kHintTagsChanged), 1);  // the list is rebuilt without values
  for (OTagGroup *g : {static_cast<OTagGroup *>(a), group, static_cast<OTagGroup *>(b)})
    EXPECT_EQ(Count(g), 0) << g->m_name;
  for (ORS485Tag *t : {aTag, groupTag, bTag}) EXPECT_EQ(Count(t), 0) << t->m_name;
}

TEST_F(MonitorFixture, StartWithoutNodeReadsNothingUntilOneIsSelected) {
  ODevice *a = SimDevice("A");
  ASSERT_TRUE(monitor->Start());
  ASSERT_TRUE(NextCycles(2));
  EXPECT_EQ(monitor->MonitoredNode(), nullptr);
  EXPECT_EQ(polltest::QualityOf(a->m_tags.front()), kTagQualityNew);
  Select(a);
  ASSERT_TRUE(NextCycles(2));
  EXPECT_EQ(polltest::QualityOf(a->m_tags.front()), kTagQualityGood);
}

TEST_F(MonitorFixture, StartAndStopAreIdempotent) {
  ODevice *a = SimDevice("A");
  Select(a);
  ASSERT_TRUE(monitor->Start());
  ASSERT_TRUE(monitor->Start());
  EXPECT_EQ(started, 1);
  monitor->Stop();
  monitor->Stop();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(Count(a), 0);
  monitor->Toggle();
  EXPECT_TRUE(monitor->Running());
  monitor->Toggle();
  EXPECT_FALSE(monitor->Running());
}

TEST_F(MonitorFixture, StartIsRefusedWhileGroupsAreAttached) {
  ODevice *a = SimDevice("A");
  Select(a);
  InterlockedIncrement(&g_opcGroupCount);
  EXPECT_FALSE(monitor->Start());
  EXPECT_FALSE(monitor->Running());
  EXPECT_EQ(f.doc.m_monitorOn.load(), 0);  // the flag is not left up
  EXPECT_EQ(started, 0);
  EXPECT_EQ(Count(a), 0);
  InterlockedDecrement(&g_opcGroupCount);
  EXPECT_TRUE(monitor->Start());
}

// An OPC client's first group stops the Monitor on the client's thread: the readings end
// there, before polling starts, and the window's part waits for the window thread.
TEST_F(MonitorFixture, StopFromAnOpcThreadPostsItsWindowEffects) {
  peers::LibmodbusServer server;
  ASSERT_TRUE(server.StartTcp());
  ODevice *plc = f.AddTcpDevice("Plc", server.Port());
  polltest::AddModbusTag(plc, "R", AreaRegisterInput, 0, VT_I2);
  ODevice *other = f.AddTcpDevice("Other", server.Port());
  polltest::AddModbusTag(other, "R", AreaRegisterInput, 1, VT_I2);
  f.doc.m_clientUpdate = 1;  // the groups would read by themselves: no poll threads
  Select(plc);
  ASSERT_TRUE(monitor->Start());
  ASSERT_TRUE(NextCycles(2));
  Select(other);  // the Monitor has now opened two connections
  ASSERT_TRUE(NextCycles(2));
  ASSERT_NE(plc->m_pParams->m_ownPort.m_socket, 0);
  ASSERT_NE(other->m_pParams->m_ownPort.m_socket, 0);
  views.hints.clear();

  std::thread client([this] { f.doc.OnOpcGroupCreated(); });
  client.join();
  EXPECT_FALSE(monitor->Running());
  EXPECT_EQ(f.doc.m_monitorOn.load(), 0);
  // Every connection the Monitor opened is closed, the first node's too.
  EXPECT_EQ(plc->m_pParams->m_ownPort.m_socket, 0);
  EXPECT_EQ(other->m_pParams->m_ownPort.m_socket, 0);
  // The window's part has not run on the client's thread.
  EXPECT_EQ(stopped, 0);
  EXPECT_TRUE(views.hints.empty());
  ASSERT_EQ(dispatcher.Queued(), 1u);
  dispatcher.RunPosted();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(views.Count(kHintTagsChanged), 1);
  // While the group is attached the Monitor stays off.
  EXPECT_FALSE(monitor->Start());
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(Count(plc), 0);  // polling held them too; now nobody does
  EXPECT_EQ(Count(other), 0);
  EXPECT_TRUE(monitor->Start());
}

// A station that takes the connection and never sends: its connect waits seconds, on a
// thread of its own; the readings go on and a stop cuts the wait short.
TEST_F(MonitorFixture, LinkConnectsHoldUpNothing) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ODevice *station = f.AddDevice("Station", DeviceKindRemoteStation, ProtocolRemoteLink);
  station->m_pParams->m_ipAddress = "127.0.0.1";
  station->m_pParams->m_linkPort = ntohs(addr.sin_port);
  station->m_pParams->m_modbusTimeout = 2000;  // 21 waits of 2 s before it gives up
  ODevice *a = SimDevice("A");
  Select(a);
  ASSERT_TRUE(monitor->Start());
  // The connector has reached the station (its connect now waits for the first bytes).
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  int peer = accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(NextCycles(3));
  EXPECT_EQ(polltest::QualityOf(a->m_tags.front()), kTagQualityGood);
  EXPECT_FALSE(station->m_link.IsEnabled());  // still waiting for the station's first bytes
  monitor->Stop();
  EXPECT_FALSE(station->m_link.IsEnabled());
  EXPECT_EQ(Count(station), 0);
  close(peer);
  close(fd);
}

// The document's own ways of ending the Monitor go through the controller.
TEST_F(MonitorFixture, NewDocumentStopsIt) {
  ODevice *a = SimDevice("A");
  Select(a);
  ASSERT_TRUE(monitor->Start());
  ASSERT_TRUE(NextCycles(1));
  ASSERT_TRUE(f.doc.OnNewDocument());
  EXPECT_FALSE(monitor->Running());
  EXPECT_EQ(stopped, 1);
}

}  // namespace
