// The link against the fake station on loopback: connecting, the mirror, values, loss of the
// connection, reconnection, writes and Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tagdb/remotelink/remotelink_bytes.h"
#include "server/tagdb/remotelink/station_peer.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/remotelink/remote_link.h"
#include "win32/time.h"

using namespace linktest;
using Clock = std::chrono::steady_clock;

namespace {

const char kConfig[] =
    R"({"packets": 3, "devices": [{"name": "Pump", "module": "4017", "kind": 1, "groups": [{"name": "Inputs", "tags": [)"
    R"({"name": "Level", "vt": 2, "value": 17, "quality": 192, "id": 0, "kind": 0, "sub": 3, "addr": 40},)"
    R"({"name": "Flow", "vt": 5, "value": 2.5, "quality": 192, "id": 1, "kind": 1, "sub": 7, "addr": 4}]}],)"
    R"("tags": [{"name": "Big", "vt": 19, "value": 4000000000, "quality": 192, "id": 2, "kind": 3, "sub": 2, "addr": 12}]}]})";

const char kValues[] =
    R"({"packets": 2, "tags": [{"vt": 5, "value": -3.5, "quality": 192, "id": 1, "kind": 1, "addr": 4},)"
    R"({"vt": 2, "value": 1234, "quality": 192, "id": 0, "kind": 0, "addr": 40},)"
    R"({"vt": 19, "value": 4294967295, "quality": 192, "id": 2, "kind": 3, "sub": 2, "addr": 12},)"
    R"({"vt": 2, "value": 5, "quality": 192, "id": 9}]})";

class LinkStation : public ::testing::Test {
 protected:
  testenv::ScopedRegistry registry;
  Station station;
  ODevice owner;

  LinkStation() {
    owner.m_name = "Station";
    owner.m_pParams->m_kind = DeviceKindRemoteStation;
    owner.m_pParams->m_protocol = ProtocolRemoteLink;
    owner.m_pParams->m_modbusTimeout = 500;
    owner.m_link.m_peerAddress = "127.0.0.1";
    owner.m_link.m_peerPort = DWORD(station.port());
  }
  ~LinkStation() override { owner.m_link.Stop(); }

  // Connects while the station accepts and sends the configuration message.
  bool ConnectWithConfig(const std::string &config = kConfig) {
    if (!owner.m_link.OpenSocket()) return false;
    auto connected = std::async(std::launch::async, [this] { return owner.m_link.Connect(); });
    EXPECT_EQ(station.Command("accept"), "ACCEPTED");
    EXPECT_EQ(station.Command("config " + config).rfind("SENT ", 0), 0u);
    return connected.get();
  }
  // Waits up to ms for pred, evaluated under the tree and tag-value locks.
  bool WaitFor(const std::function<bool()> &pred, int ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      {
        CLockGuard tree(g_configTreeLock);
        CLockGuard values(g_tagValueLock);
        if (pred()) return true;
      }
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits until the connection is lost and the connect thread waits for its next attempt
  // (false after a generous guard).
  bool WaitLost() {
    for (int i = 0; i < 20000 && owner.m_link.IsConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !owner.m_link.IsConnected();
  }
  // With the connection lost, moves the clock to the next attempt: nothing before a second
  // has passed, the attempt when it has. expect: the connection count it then reaches (0:
  // do not wait for it).
  void NextAttempt(TestClock &clock, unsigned expect) {
    ASSERT_TRUE(WaitLost());
    const unsigned before = owner.m_link.ConnectionCount();
    ASSERT_TRUE(clock.WaitForWaiters(1));  // the connect thread waits out its delay
    clock.Advance(CRemoteStationLink::kReconnectDelayMs - 1);
    EXPECT_EQ(owner.m_link.ConnectionCount(), before) << "an attempt before its second";
    clock.Advance(1);
    if (expect == 0) return;
    for (int i = 0; i < 20000 && owner.m_link.ConnectionCount() < expect; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(owner.m_link.ConnectionCount(), expect);
  }
  std::vector<ORS485Tag *> Mirrored() {
    CLockGuard tree(g_configTreeLock);
    return {owner.m_pParams->m_mirroredTags.begin(), owner.m_pParams->m_mirroredTags.end()};
  }
  bool AllQualities(WORD q) {
    for (auto *t : owner.m_pParams->m_mirroredTags)
      if (t->m_quality != q) return false;
    return !owner.m_pParams->m_mirroredTags.empty();
  }
};

TEST_F(LinkStation, BuildsTheMirrorAndTakesValuesByTheirIds) {
  ASSERT_TRUE(ConnectWithConfig());
  EXPECT_TRUE(owner.m_link.IsEnabled());
  ASSERT_TRUE(WaitFor([&] { return owner.m_pParams->m_mirroredTags.size() == 3; }));
  auto tags = Mirrored();
  {
    CLockGuard tree(g_configTreeLock);
    ASSERT_EQ(owner.m_groups.size(), 1u);
    ODevice *pump = dynamic_cast<ODevice *>(owner.m_groups.front());
    ASSERT_NE(pump, nullptr);
    EXPECT_EQ(pump->m_name, "Pump");
    EXPECT_EQ(pump->m_groups.front()->m_name, "Inputs");
    EXPECT_EQ(pump->m_tags.front()->m_name, "Big");
    EXPECT_EQ(tags[2]->m_kind, TagKindMirrored4);
    EXPECT_EQ(tags[2]->m_area, AreaRegisterOutput);
  }
  EXPECT_EQ(station.Command(std::string("values ") + kValues).rfind("SENT ", 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return tags[0]->m_value.iVal == 1234; }));
  CLockGuard values(g_tagValueLock);
  EXPECT_EQ(tags[0]->m_name, "Level");
  EXPECT_EQ(tags[1]->m_value.dblVal, -3.5);
  ASSERT_EQ(tags[2]->m_value.vt, VT_UI4);
  EXPECT_EQ(tags[2]->m_value.ulVal, 4294967295u);
  for (auto *t : tags) EXPECT_EQ(t->m_quality, 0xC0);
}

// Reconnection is tried a second apart on the process clock: driven by the test clock, each
// attempt comes exactly when the clock has moved a second past the loss of the previous one.
TEST_F(LinkStation, LossMarksTheTagsBadAndReconnectsASecondApart) {
  TestClock clock;
  ASSERT_TRUE(ConnectWithConfig());
  ASSERT_TRUE(WaitFor([&] { return owner.m_pParams->m_mirroredTags.size() == 3; }));
  EXPECT_EQ(station.Command("close"), "CLOSED");
  // The loss is seen at once, without the clock moving.
  ASSERT_TRUE(WaitFor([&] { return AllQualities(0x18); }));
  EXPECT_TRUE(owner.m_link.IsEnabled());  // reconnecting
  ASSERT_TRUE(WaitLost());
  EXPECT_FALSE(owner.m_link.IsConnected());

  // Each attempt is accepted and closed at once by the station.
  ASSERT_TRUE(station.Send("cycle 3"));
  for (unsigned n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    NextAttempt(clock, n);
  }
  const std::string times = station.ReadLine(20000);
  EXPECT_EQ(times.rfind("TIMES ", 0), 0u) << times;

  // The station comes back: the mirror stays as it was and values flow again.
  ASSERT_TRUE(station.Send("accept"));
  NextAttempt(clock, 0);
  EXPECT_EQ(station.ReadLine(15000), "ACCEPTED");
  EXPECT_EQ(station.Command(std::string("config ") + kConfig).rfind("SENT ", 0), 0u);
  EXPECT_EQ(station.Command(std::string("values ") + kValues).rfind("SENT ", 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return AllQualities(0xC0); }));
  EXPECT_TRUE(owner.m_link.IsConnected());
  EXPECT_EQ(owner.m_pParams->m_mirroredTags.size(), 3u);
  EXPECT_EQ(owner.m_link.ConnectionCount(), 5u);
}

// After a reconnection the ids of the previous connection mean nothing: until the new
// connection's configuration has been matched, writes are refused and values dropped (the
// station may number its points differently now).
TEST_F(LinkStation, WritesAndValuesWaitForTheNewConnectionsConfiguration) {
  TestClock clock;
  ASSERT_TRUE(ConnectWithConfig());
  ASSERT_TRUE(WaitFor([&] { return owner.m_pParams->m_mirroredTags.size() == 3; }));
  std::vector<ORS485Tag *> tags = Mirrored();
  ORS485Tag *level = tags[0], *big = tags[2];
  EXPECT_EQ(station.Command("close"), "CLOSED");
  ASSERT_TRUE(WaitLost());
  ASSERT_TRUE(station.Send("accept"));
  NextAttempt(clock, 0);
  EXPECT_EQ(station.ReadLine(15000), "ACCEPTED");
  // The new connection begins with values under the old ids: id 2 is not a point of the
  // station any more.
  EXPECT_EQ(
      station.Command(R"(values {"tags": [{"vt": 19, "value": 777, "quality": 192, "id": 2}]})")
          .rfind("SENT ", 0),
      0u);
  ASSERT_TRUE(WaitFor([&] { return owner.m_link.ConnectionCount() == 2; }));
  {
    CLockGuard values(g_tagValueLock);
    EXPECT_FALSE(owner.m_link.SendWrite(level)) << "a write under the previous connection's id";
  }
  // The new configuration: Level is id 7 now, Big is gone.
  const std::string renumbered =
      R"({"devices": [{"name": "Pump", "module": "4017", "kind": 1, "groups": [{"name": "Inputs", "tags": [)"
      R"({"name": "Level", "vt": 2, "value": 17, "quality": 192, "id": 7, "kind": 0, "sub": 3, "addr": 40},)"
      R"({"name": "Flow", "vt": 5, "value": 2.5, "quality": 192, "id": 1, "kind": 1, "sub": 7, "addr": 4}]}],)"
      R"("tags": []}]})";
  EXPECT_EQ(station.Command("config " + renumbered).rfind("SENT ", 0), 0u);
  EXPECT_EQ(
      station.Command(R"(values {"tags": [{"vt": 2, "value": 4321, "quality": 192, "id": 7}]})")
          .rfind("SENT ", 0),
      0u);
  ASSERT_TRUE(WaitFor([&] { return level->m_value.iVal == 4321; }));
  {
    CLockGuard values(g_tagValueLock);
    EXPECT_EQ(level->m_quality, 0xC0);
    EXPECT_NE(big->m_value.ulVal, 777u) << "a value stored under the previous connection's id";
    EXPECT_EQ(big->m_quality, 0x18);
    EXPECT_TRUE(owner.m_link.SendWrite(level));
    EXPECT_FALSE(owner.m_link.SendWrite(big));
  }
}

TEST_F(LinkStation, WritesGoOutInTheIncomingFrameFormOnlyWhileConnected) {
  ASSERT_TRUE(ConnectWithConfig());
  ASSERT_TRUE(WaitFor([&] { return owner.m_pParams->m_mirroredTags.size() == 3; }));
  ORS485Tag *level = Mirrored()[0];
  ORS485Tag *big = Mirrored()[2];
  {
    CLockGuard values(g_tagValueLock);  // as the device write holds it
    level->m_value.iVal = -2;
    EXPECT_TRUE(owner.m_link.SendWrite(level));
  }
  // Header: identifier 1, payload length, type 2; the VirtualTag's fields; the trailer.
  std::string payload = TagFields("VirtualTag", I2(-2), 0x40, 0, 1, 0, 0, 2).str();
  std::string frame = Bytes()
                          .raw({0, 0, 0, 1, 0, 0, 0, uint8_t(payload.size()), 0, 2})
                          .raw(payload)
                          .raw("morvax")
                          .str();
  auto hex = [](const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
    return h;
  };
  EXPECT_EQ(station.Command("recv " + std::to_string(frame.size())), "RECV " + hex(frame));
  {
    CLockGuard values(g_tagValueLock);
    EXPECT_TRUE(owner.m_link.SendWrite(big));  // VT_UI4 travels as VT_I4
  }
  std::string p2 = TagFields("VirtualTag", I4(-294967296), 0x40, 2, 1, 0, 0, 19).str();
  std::string f2 =
      Bytes().raw({0, 0, 0, 2, 0, 0, 0, uint8_t(p2.size()), 0, 2}).raw(p2).raw("morvax").str();
  EXPECT_EQ(station.Command("recv " + std::to_string(f2.size())), "RECV " + hex(f2));

  // A tag the station's configuration does not name is not sent.
  ORS485Tag stranger;
  stranger.m_tagId = 0;
  EXPECT_FALSE(owner.m_link.SendWrite(&stranger));

  EXPECT_EQ(station.Command("close"), "CLOSED");
  ASSERT_TRUE(WaitFor([&] { return AllQualities(0x18); }));
  EXPECT_FALSE(owner.m_link.SendWrite(level));  // reconnecting
  owner.m_link.Stop();
  EXPECT_FALSE(owner.m_link.SendWrite(level));  // stopped
}

TEST_F(LinkStation, TextValuesFromTheStationAndBack) {
  const std::string config =
      R"({"devices": [{"name": "Panel", "kind": 1, "tags": [)"
      R"({"name": "Label", "vt": 8, "value": "\u03a9 ok", "quality": 192, "id": 5, "kind": 1}]}]})";
  ASSERT_TRUE(ConnectWithConfig(config));
  ASSERT_TRUE(WaitFor([&] { return owner.m_pParams->m_mirroredTags.size() == 1; }));
  ORS485Tag *label = Mirrored()[0];
  {
    CLockGuard values(g_tagValueLock);
    ASSERT_EQ(label->m_value.vt, VT_BSTR);
    EXPECT_EQ(com::Utf8FromBstr(label->m_value.bstrVal), "\xce\xa9 ok");
  }
  EXPECT_EQ(
      station
          .Command(R"(values {"tags": [{"vt": 8, "value": "\u00b0C", "quality": 192, "id": 5}]})")
          .rfind("SENT ", 0),
      0u);
  ASSERT_TRUE(WaitFor([&] {
    return label->m_value.vt == VT_BSTR && com::Utf8FromBstr(label->m_value.bstrVal) ==
                                               "\xc2\xb0"
                                               "C";
  }));
  {
    CLockGuard values(g_tagValueLock);
    EXPECT_TRUE(owner.m_link.SendWrite(label));
  }
  // Payload: name "VirtualTag", VT_BSTR with byte length 4 and "\u00b0C" in UTF-16LE, quality
  // 0x40, id 5, kind 1, sub-type 0, address 0, VARTYPE word 8.
  const std::string payload =
      "0a5669727475616c546167"
      "0800"
      "04000000"
      "b0004300"
      "4000"
      "0500"
      "01"
      "00"
      "0000"
      "0800";
  const std::string frame =
      "00000001"
      "000000" +
      std::string("1f") + "0002" + payload + "6d6f72766178";
  ASSERT_EQ(payload.size() / 2, 0x1Fu);
  EXPECT_EQ(station.Command("recv " + std::to_string(frame.size() / 2)), "RECV " + frame);
}

TEST_F(LinkStation, StopIsCleanWhileReceivingAndWhileReconnecting) {
  ASSERT_TRUE(ConnectWithConfig());
  ASSERT_TRUE(WaitFor([&] { return owner.m_pParams->m_mirroredTags.size() == 3; }));
  // The process clock never moves: Stop waits for no time-out.
  TestClock clock;
  owner.m_link.Stop();
  EXPECT_FALSE(owner.m_link.IsEnabled());
  EXPECT_EQ(station.Command("waitclose"), "PEERCLOSED");

  // Again, and lose the connection: Stop ends the reconnect attempts.
  ASSERT_TRUE(ConnectWithConfig());
  EXPECT_EQ(station.Command("close"), "CLOSED");
  EXPECT_EQ(station.Command("unlisten"), "UNLISTENED");
  ASSERT_TRUE(WaitFor([&] { return AllQualities(0x18); }));
  // Two refused attempts, then Stop while the connect thread waits for the third.
  for (int i = 0; i < 2; ++i) NextAttempt(clock, 0);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  owner.m_link.Stop();
  EXPECT_FALSE(owner.m_link.IsEnabled());
  EXPECT_EQ(owner.m_link.ConnectionCount(), 2u);
}

// Two stops at once, one of them made under the tree lock (as when a device is deleted):
// the receive thread, still busy with bytes it has received, must see that a stop is under
// way until the last one is done, or the stop holding the tree lock waits for it for ever.
TEST_F(LinkStation, TwoStopsAtOnceWhileTheTreeIsLocked) {
  CDoc doc;
  std::mutex m;
  std::condition_variable cv;
  bool inWindowCall = false, release = false;
  // Holds the receive thread in the hand-over of its tree changes until released.
  CRemoteStationLink::SetWindowThreadInvoker([&](std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(m);
    inWindowCall = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    fn();
  });
  ASSERT_TRUE(owner.m_link.OpenSocket());
  auto connected = std::async(std::launch::async, [this] { return owner.m_link.Connect(); });
  EXPECT_EQ(station.Command("accept"), "ACCEPTED");
  // A configuration and a values message in one send: the values are parsed right after the
  // configuration's tree changes have been handed over.
  const std::string config = Bytes()
                                 .w(1)
                                 .add(NewClass("VirtualDevice"))
                                 .text("Pump")
                                 .text("4017")
                                 .b(1)
                                 .w(0)
                                 .w(1)
                                 .add(NewClass("VirtualTag"))
                                 .add(TagFields("Level", I2(17), 0xC0, 0, 0, 3, 40, 2))
                                 .str();
  const std::string values = Bytes()
                                 .w(1)
                                 .add(NewClass("VirtualTag"))
                                 .add(TagFields("", I2(99), 0xC0, 0, 0, 0, 40, 2))
                                 .str();
  const std::string both = Message(1, 1, config, 1) + Message(2, 2, values, 1);
  std::string hex;
  for (unsigned char c : both) hex += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
  EXPECT_EQ(station.Command("raw " + hex).rfind("SENT ", 0), 0u);
  ASSERT_TRUE(connected.get());
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inWindowCall; }));
  }
  auto underTreeLock = std::async(std::launch::async, [this] {
    CLockGuard tree(g_configTreeLock);
    owner.m_link.Stop();
  });
  // Once the station sees the close, that stop has taken the threads and joins them; this
  // one then ends meanwhile (it has nothing to join).
  const std::string closed = station.Command("waitclose");
  EXPECT_EQ(closed, "PEERCLOSED");
  if (closed == "PEERCLOSED") owner.m_link.Stop();
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  bool done = underTreeLock.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(done) << "the stop under the tree lock never ended";
  // Free the stuck stop, if any, so that the test can end.
  for (int i = 0; !done && i < 100000; ++i) {
    owner.m_link.Stop();
    done = underTreeLock.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }
  CRemoteStationLink::SetWindowThreadInvoker(nullptr);
  EXPECT_FALSE(owner.m_link.IsEnabled());
}

TEST_F(LinkStation, StopDuringTheFirstWaitLeavesTheLinkStopped) {
  TestClock clock;
  ASSERT_TRUE(owner.m_link.OpenSocket());
  auto connected = std::async(std::launch::async, [this] { return owner.m_link.Connect(); });
  EXPECT_EQ(station.Command("accept"), "ACCEPTED");  // the station says nothing yet
  ASSERT_TRUE(clock.WaitForWaiters(1));              // Connect waits for its first bytes
  owner.m_link.Stop();
  EXPECT_FALSE(connected.get());
  // What the station sends now changes nothing: no receive thread was started, and the
  // socket is shut.
  station.Command(std::string("config ") + kConfig);
  EXPECT_EQ(station.Command("waitclose"), "PEERCLOSED");
  EXPECT_FALSE(owner.m_link.IsEnabled());
  EXPECT_EQ(owner.m_link.ConnectionCount(), 0u);
  EXPECT_TRUE(Mirrored().empty());
  EXPECT_FALSE(owner.m_link.Connect());  // needs a new OpenSocket
}

TEST_F(LinkStation, ARefusedConnectionFailsWithoutWaitingForData) {
  EXPECT_EQ(station.Command("unlisten"), "UNLISTENED");
  ASSERT_TRUE(owner.m_link.OpenSocket());
  // The process clock never moves: a wait for data would never end.
  TestClock clock;
  EXPECT_FALSE(owner.m_link.Connect());
  EXPECT_FALSE(owner.m_link.IsEnabled());
  EXPECT_FALSE(owner.m_link.SendWrite(nullptr));
}

TEST_F(LinkStation, DestroyingTheDeviceStopsItsLink) {
  auto *device = new ODevice;
  device->m_pParams->m_modbusTimeout = 500;
  device->m_link.m_peerAddress = "127.0.0.1";
  device->m_link.m_peerPort = DWORD(station.port());
  ASSERT_TRUE(device->m_link.OpenSocket());
  auto connected = std::async(std::launch::async, [&] { return device->m_link.Connect(); });
  EXPECT_EQ(station.Command("accept"), "ACCEPTED");
  EXPECT_EQ(station.Command(std::string("config ") + kConfig).rfind("SENT ", 0), 0u);
  ASSERT_TRUE(connected.get());
  // The tree lock is held by whoever deletes a device; the receive thread must not need it.
  {
    CLockGuard tree(g_configTreeLock);
    delete device;
  }
  EXPECT_EQ(station.Command("waitclose"), "PEERCLOSED");
}

}  // namespace
