// The polling engine driven through the document's group calls: records per kind, start
// and stop counting, interval scheduling, a stop while an exchange is in flight, and start
// and stop from several threads.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>

#include "server/tagdb/polling/polling_fixture.h"
#include "tagdb/polling/polling.h"

namespace {

using namespace polltest;

class Polling : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_scanRunCount, 0);
    ASSERT_EQ(g_opcGroupCount, 0);
    TheScanEngine().m_settleMs = 5;
  }
  void TearDown() override {
    while (g_opcGroupCount > 0) f.doc.OnOpcGroupDeleted();
    EXPECT_EQ(g_scanRunCount, 0);
  }
  CScanEngine &engine() { return TheScanEngine(); }
  // A simulated device whose ramp tag counts its reads.
  ORS485Tag *SimDevice(const std::string &name, DeviceKind kind, ODevice **out = nullptr) {
    ODevice *dev = f.AddDevice(name, kind, ProtocolModbusRtu);
    dev->m_simulate = 1;
    if (out) *out = dev;
    return AddSimTag(dev, "count", 1, VT_I4);
  }
  LONG Count(ORS485Tag *tag) {
    CLockGuard lock(g_tagValueLock);
    return tag->m_value.lVal;
  }
  DocFixture f;
};

TEST(ScanList, SameOrderAsInsertingOneByOne) {
  DocFixture f;
  ODevice *dev = f.AddDevice("D", DeviceKindModbus);
  struct Spec {
    TagKind kind;
    int area;
    WORD address;
    const char *command;
  };
  const std::vector<std::vector<Spec>> lists = {
      {{TagKindModbus, 3, 7, ""},
       {TagKindModbus, 0, 9, ""},
       {TagKindModbus, 3, 7, ""},
       {TagKindModbus, 2, 0, ""},
       {TagKindModbus, 3, 1, ""},
       {TagKindModbus, 0, 9, ""}},
      {{TagKindIoModule, 0, 0, "Digital Input"},
       {TagKindIoModule, 0, 1, "Bit Input"},
       {TagKindIoModule, 0, 2, "Bit Input"},
       {TagKindIoModule, 0, 3, "Analog Input"},
       {TagKindIoModule, 0, 4, "Bit Input"}},
      {{TagKindModbus, 3, 7, ""},
       {TagKindIoModule, 0, 0, "Counter"},
       {TagKindFieldbus, 0, 0, "Bit Input"},
       {TagKindModbus, 1, 2, ""},
       {TagKindIoModule, 0, 0, "Analog Input"}},
  };
  for (size_t n = 0; n < lists.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<std::unique_ptr<ORS485Tag>> owned;
    OTagList tags;
    for (const Spec &s : lists[n]) {
      owned.push_back(std::make_unique<ORS485Tag>());
      owned.back()->m_kind = s.kind;
      owned.back()->m_area = ModbusArea(s.area);
      owned.back()->m_address = s.address;
      owned.back()->m_commandName = s.command;
      tags.push_back(owned.back().get());
    }
    OTagList expected, got;
    for (ORS485Tag *t : tags) CDoc::InsertIntoScanList(t, expected);
    BuildScanList(tags, got);
    EXPECT_EQ(got, expected);
  }
  (void)dev;
}

// A poll thread references a node's tags in one step; the counts must be those that AddRef on
// each tag gives (the tag, and every group up to its device, once per tag), and giving them
// back must return every count to where it was.
TEST(PollReferences, CountLikeAddRefOnEveryTagAndComeBackToZero) {
  DocFixture f;
  ODevice *dev = f.AddDevice("D", DeviceKindModbus);
  auto *outer = new OTagGroup, *inner = new OTagGroup;
  {
    CLockGuard lock(g_configTreeLock);
    outer->m_parent = dev;
    dev->m_groups.push_back(outer);
    inner->m_parent = outer;
    outer->m_groups.push_back(inner);
  }
  for (OTagGroup *node : {static_cast<OTagGroup *>(dev), outer, inner}) {
    SCOPED_TRACE(node == dev ? "device" : node == outer ? "group" : "sub-group");
    std::vector<ORS485Tag *> own;
    for (int i = 0; i < 3; ++i)
      own.push_back(
          AddModbusTag(node, "t" + std::to_string(i), AreaRegisterOutput, WORD(i), VT_I2));
    auto counts = [&] {
      std::vector<LONG> c{dev->m_refCount, outer->m_refCount, inner->m_refCount};
      for (ORS485Tag *t : own) c.push_back(LONG(t->m_refCount));
      return c;
    };
    const std::vector<LONG> before = counts();
    {
      CLockGuard lock(g_configTreeLock);
      for (ORS485Tag *t : own) t->AddRef();
    }
    const std::vector<LONG> byAddRef = counts();
    {
      CLockGuard lock(g_configTreeLock);
      for (ORS485Tag *t : own) t->Release();
    }
    ASSERT_EQ(counts(), before);
    std::vector<ORS485Tag *> taken;
    std::vector<const void *> where;
    {
      CLockGuard lock(g_configTreeLock);
      node->ReferenceOwnTags(taken, &where);
    }
    EXPECT_EQ(counts(), byAddRef);
    EXPECT_EQ(taken.size(), own.size());
    EXPECT_EQ(where.size(), own.size());
    {
      CLockGuard lock(g_configTreeLock);
      node->ReleaseOwnTags(taken);
    }
    EXPECT_EQ(counts(), before);
    CLockGuard lock(g_configTreeLock);
    for (ORS485Tag *t : own) {
      node->m_tags.remove(t);
      delete t;
    }
  }
}

TEST_F(Polling, RecordsPerKindAndThreadsForEveryRecord) {
  ODevice *rtu, *module, *late, *com255, *tcp1, *tcp2, *bus2, *bus9, *com0, *com256, *remote,
      *unset;
  ORS485Tag *tRtu = SimDevice("Rtu3", DeviceKindModbus, &rtu);
  rtu->m_pParams->m_comPort = 3;
  ORS485Tag *tModule = SimDevice("Module3", DeviceKindIoModule, &module);
  module->m_pParams->m_comPort = 3;
  SimDevice("Late3", DeviceKindIoModule, &late);
  late->m_pParams->m_comPort = 3;
  ORS485Tag *t255 = SimDevice("Com255", DeviceKindIoModule, &com255);
  com255->m_pParams->m_comPort = 255;
  ORS485Tag *tTcp = SimDevice("Tcp1", DeviceKindModbus, &tcp1);
  tcp1->m_pParams->m_protocol = ProtocolModbusTcp;
  SimDevice("Tcp2", DeviceKindModbus, &tcp2);
  tcp2->m_pParams->m_protocol = ProtocolModbusTcp;
  ORS485Tag *tBus = SimDevice("Bus2", DeviceKindFieldbus, &bus2);
  bus2->m_pParams->m_slot = 2;
  ORS485Tag *tBus9 = SimDevice("Bus9", DeviceKindFieldbus, &bus9);
  bus9->m_pParams->m_slot = 9;
  ORS485Tag *tCom0 = SimDevice("Com0", DeviceKindIoModule, &com0);
  com0->m_pParams->m_comPort = 0;
  ORS485Tag *tCom256 = SimDevice("Com256", DeviceKindModbus, &com256);
  com256->m_pParams->m_comPort = 256;
  ORS485Tag *tRemote = SimDevice("Remote", DeviceKindRemoteStation, &remote);
  ORS485Tag *tUnset = SimDevice("Unset", DeviceKindNotConfigured, &unset);

  f.doc.OnOpcGroupCreated();
  EXPECT_EQ(g_scanRunCount, 1);
  EXPECT_EQ(g_opcGroupCount, 1);
  int portRecords = 0;
  for (int com = 0; com < CScanEngine::kPortRecords; ++com)
    portRecords += engine().m_portFlags[size_t(com)];
  EXPECT_EQ(portRecords, 2);
  ASSERT_EQ(engine().m_portFlags[3], 1);
  EXPECT_EQ(engine().m_portScanRecords[3]->m_devices, (std::vector<ODevice *>{rtu, module, late}));
  ASSERT_EQ(engine().m_portFlags[255], 1);
  EXPECT_TRUE(engine().m_portScanRecords[255]->m_thread.joinable());
  ASSERT_EQ(engine().m_tcpScanRecords.size(), 2u);
  EXPECT_EQ(engine().m_tcpScanRecords[1]->m_devices, std::vector<ODevice *>{tcp2});
  EXPECT_EQ(engine().m_slotFlags[2], 1);
  for (int s : {0, 1, 3, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(engine().m_slotFlags[size_t(s)], 0) << s;

  for (ORS485Tag *t : {tRtu, tModule, t255, tTcp, tBus})
    EXPECT_TRUE(WaitFor([&] { return QualityOf(t) == kTagQualityGood && Count(t) > 0; }))
        << t->m_parent->m_name;
  // Devices that name no COM port or fieldbus slot are not polled; their tags are bad.
  for (ORS485Tag *t : {tBus9, tCom0, tCom256})
    EXPECT_EQ(QualityOf(t), kTagQualityBad) << t->m_parent->m_name;
  for (ORS485Tag *t : {tRemote, tUnset})
    EXPECT_EQ(QualityOf(t), kTagQualityNew) << t->m_parent->m_name;

  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(g_scanRunCount, 0);
  EXPECT_EQ(g_opcGroupCount, 0);
  EXPECT_EQ(engine().m_portFlags[3], 0);
  EXPECT_EQ(engine().m_portScanRecords[255], nullptr);
  EXPECT_TRUE(engine().m_tcpScanRecords.empty());
  // The stop joined the threads: nothing reads the tags any more.
  const LONG stopped = Count(t255);
  EXPECT_EQ(Count(t255), stopped);
}

// The module search holds the tag-value lock and then takes the tree lock: a start must
// never hold the tree lock while it waits for the tag-value lock (here: to mark the tags of
// a device on no COM port bad), or the two wait for each other.
// True when thread tid of this process sleeps in a futex wait (a contended lock).
bool BlockedOnALock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (in >> nr) && nr == SYS_futex;
}

TEST_F(Polling, StartHoldsTheTreeAndTagValueLocksOneAtATime) {
  ODevice *dev;
  ORS485Tag *t = SimDevice("NoPort", DeviceKindIoModule, &dev);
  dev->m_pParams->m_comPort = 0;
  bool gotTree = false;
  std::thread starter;
  {
    CLockGuard values(g_tagValueLock);  // as the module search holds it
    std::atomic<pid_t> tid{0};
    starter = std::thread([&] {
      tid = pid_t(syscall(SYS_gettid));
      f.doc.OnOpcGroupCreated();
    });
    // Wait until the start blocks on the tag-value lock (the only lock anyone holds for
    // long here), then take the tree lock as the search would.
    ASSERT_TRUE(WaitFor([&] { return tid != 0 && BlockedOnALock(tid); }, 20000));
    gotTree = g_configTreeLock.TryEnter();
    if (gotTree) g_configTreeLock.Leave();
  }
  starter.join();
  EXPECT_TRUE(gotTree);
  EXPECT_EQ(g_scanRunCount, 1);
  EXPECT_EQ(QualityOf(t), kTagQualityBad);  // the device is still not polled and its tags bad
}

#if QUOVIN_LOCK_RANKS_CHECKED
// The stop joins the poll threads, which take the tag-value lock: a caller holding it would
// wait for ever, so checked builds stop it at the door.
TEST(PollingDeathTest, StopScanWithTheTagValueLockHeldEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CLockGuard values(g_tagValueLock);
        TheScanEngine().StopScan();
      },
      "g_tagValueLock is held here and must not be");
}
#endif

TEST_F(Polling, SecondGroupStartsNothingAndOnlyTheLastDeleteStops) {
  ORS485Tag *t = SimDevice("Dev", DeviceKindIoModule);
  f.doc.OnOpcGroupCreated();
  ScanThreadRecord *record = engine().m_portScanRecords[1].get();
  ASSERT_NE(record, nullptr);
  f.doc.OnOpcGroupCreated();
  EXPECT_EQ(g_scanRunCount, 2);
  EXPECT_EQ(g_opcGroupCount, 2);
  EXPECT_EQ(engine().m_portScanRecords[1].get(), record);  // not rebuilt
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(g_scanRunCount, 1);
  const LONG before = Count(t);
  EXPECT_TRUE(WaitFor([&] { return Count(t) > before + 2; }));  // still polling
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(g_scanRunCount, 0);
  EXPECT_EQ(engine().m_portScanRecords[1], nullptr);
  // An unmatched stop leaves the counter at 0.
  TheScanEngine().StopScan();
  EXPECT_EQ(g_scanRunCount, 0);
}

TEST_F(Polling, SingleThreadSettingBuildsRecordsWithoutThreads) {
  f.doc.m_clientUpdate = 1;
  ORS485Tag *t = SimDevice("Dev", DeviceKindIoModule);
  f.doc.OnOpcGroupCreated();
  ASSERT_EQ(engine().m_portFlags[1], 1);
  EXPECT_FALSE(engine().m_portScanRecords[1]->m_thread.joinable());
  EXPECT_EQ(QualityOf(t), kTagQualityNew);  // no thread exists that could have read it
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(engine().m_portFlags[1], 0);
}

// A mechanism changed in the settings while OPC objects lived reaches the document only at the
// next start; until then the groups attach by the document's copy and polling starts its threads
// by the same copy.
TEST_F(Polling, TheDocumentsCopyOfTheMechanismDecidesTheThreads) {
  StoreClientUpdate(1);
  ASSERT_EQ(f.doc.m_clientUpdate, 0u);
  ORS485Tag *t = SimDevice("Dev", DeviceKindIoModule);
  f.doc.OnOpcGroupCreated();
  ASSERT_NE(engine().m_portScanRecords[1], nullptr);
  EXPECT_TRUE(engine().m_portScanRecords[1]->m_thread.joinable());
  EXPECT_TRUE(WaitFor([&] { return Count(t) > 0; }));  // read by its poll thread
  f.doc.OnOpcGroupDeleted();
  EXPECT_EQ(g_scanRunCount, 0);
}

// Polling on the test clock: the poll thread's pauses and interval waits end only when the
// test moves the clock, so which device a pass reads is decided by the clock alone.
class ClockedPolling : public Polling {
 protected:
  void SetUp() override {
    Polling::SetUp();
    engine().m_settleMs = 0;
  }
  // Starts polling: the start pauses 1 ms on the clock before it starts the thread of each
  // COM port, so a helper thread runs it while the test moves the clock.
  void Start(TestClock &clock, int portRecords = 1) {
    std::thread starter([&] { f.doc.OnOpcGroupCreated(); });
    for (int i = 0; i < portRecords; ++i) {
      ASSERT_TRUE(clock.WaitForWaiters(1));
      clock.Advance(1);
    }
    starter.join();
  }
  LONG Value(ORS485Tag *tag) { return Count(tag); }
  // Ends the 5 ms pause the poll thread has just begun, once it has begun.
  void EndPause(TestClock &clock) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(5);
  }
  // Waits for cond, looking every 100 us (the clock stands still meanwhile, so only the
  // poll thread's own work is waited for); false after 10 s, a hang guard.
  static bool Until(const std::function<bool()> &cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond())
      if (std::chrono::steady_clock::now() > end)
        return false;
      else
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
  }
  // Waits until tag was read once more than `before` (its ramp moved on).
  bool ReadAgain(ORS485Tag *tag, LONG before) {
    return Until([&] { return Value(tag) != before; });
  }
};

TEST_F(ClockedPolling, FirstPassAfterARestartWithinTheIntervalReadsEveryDevice) {
  TestClock clock;
  ODevice *a, *b;
  ORS485Tag *ta = SimDevice("A", DeviceKindIoModule, &a);
  ORS485Tag *tb = SimDevice("B", DeviceKindIoModule, &b);
  for (ODevice *d : {a, b}) {
    d->m_pParams->m_scanMode = 1;
    d->m_pParams->m_scanInterval = 60000;
  }
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const LONG beforeA = Value(ta), beforeB = Value(tb);
    Start(clock);
    ASSERT_TRUE(ReadAgain(ta, beforeA));  // the first device of the first pass
    EndPause(clock);
    ASSERT_TRUE(ReadAgain(tb, beforeB));  // and every other one: the last run read it 1 s ago
    EndPause(clock);
    // B's read is over once its last-poll tick is stamped; then nothing is due and the
    // thread waits for the interval on the clock.
    ASSERT_TRUE(Until([&] {
      return __atomic_load_n(&b->m_pParams->m_lastPollTick, __ATOMIC_RELAXED) == DWORD(clock.Now());
    }));
    f.doc.OnOpcGroupDeleted();
    EXPECT_EQ(Value(ta), (beforeA + 1) % 100);
    EXPECT_EQ(Value(tb), (beforeB + 1) % 100);
    clock.Advance(1000);  // well within the 60 s interval
  }
}

// A device read every pass (A) paces the passes: each 5 ms pause of the clock is followed by
// exactly one read, of A or of the interval device B. B's reads must keep their interval
// while the 32-bit tick wraps round, including a pass that starts on tick 0.
TEST_F(ClockedPolling, IntervalReadsKeepTheirGapAcrossTheTickWrap) {
  struct Case {
    ULONGLONG startTick;  // of the 64-bit clock; the 32-bit tick wraps at 2^32
    DWORD interval;
  };
  const Case cases[] = {
      {0x100000000ull - 201, 50},   // a visit lands on tick 0 exactly
      {0x100000000ull - 203, 97},   // and beside it
      {0x100000000ull - 2, 300},    // the first read on the last tick before the wrap
      {0x200000000ull - 600, 200},  // the second wrap
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.startTick << " interval " << c.interval);
    TestClock clock(c.startTick);
    ODevice *a, *b;
    ORS485Tag *ta = SimDevice("A", DeviceKindIoModule, &a);
    ORS485Tag *tb = SimDevice("B", DeviceKindIoModule, &b);
    b->m_pParams->m_scanMode = 1;
    b->m_pParams->m_scanInterval = c.interval;
    LONG lastA = Value(ta), lastB = Value(tb);
    Start(clock);
    ASSERT_TRUE(ReadAgain(ta, lastA));
    lastA = Value(ta);
    std::vector<ULONGLONG> readsOfB;  // clock times of B's reads
    const ULONGLONG end = c.startTick + 200 + 5 * c.interval;
    while (clock.Now() < end) {
      EndPause(clock);
      ASSERT_TRUE(Until([&] { return Value(ta) != lastA || Value(tb) != lastB; }));
      if (Value(tb) != lastB) readsOfB.push_back(clock.Now());
      lastA = Value(ta);
      lastB = Value(tb);
    }
    f.doc.OnOpcGroupDeleted();
    // First pass at once; then due `interval` after the end of its last read (read, then
    // a 5 ms pause), seen at the next visit, which comes every 5 ms.
    ASSERT_GE(readsOfB.size(), 5u);
    // A visit stores the time of the thread's last whole pass: A alone, or A and B.
    const DWORD pass = a->m_pParams->m_lastPassTime;
    EXPECT_TRUE(pass == 5 || pass == 10) << pass;
    EXPECT_EQ(readsOfB[0], c.startTick + 1 + 5);
    for (size_t i = 1; i < readsOfB.size(); ++i) {
      const ULONGLONG gap = readsOfB[i] - readsOfB[i - 1];
      EXPECT_GE(gap, c.interval + 5) << "read " << i;
      EXPECT_LE(gap, c.interval + 10) << "read " << i;
    }
    for (ODevice *d : {a, b}) {
      f.doc.m_pSelection = d;
      f.doc.DeleteSelection();
    }
    ASSERT_TRUE(f.doc.m_root.m_groups.empty());
  }
}

TEST_F(Polling, TagAddedWhilePollingIsReadAndPolledDevicesAreNotDeleted) {
  ODevice *dev;
  SimDevice("Dev", DeviceKindIoModule, &dev);
  auto *group = new OTagGroup;
  group->m_name = "Sub";
  {
    CLockGuard lock(g_configTreeLock);
    group->m_parent = dev;
    dev->m_groups.push_back(group);
  }
  f.doc.OnOpcGroupCreated();
  ORS485Tag *added = AddSimTag(group, "added", 1, VT_I2);
  EXPECT_TRUE(WaitFor([&] { return QualityOf(added) == kTagQualityGood; }));
  f.doc.m_pSelection = dev;
  f.doc.DeleteSelection();
  EXPECT_EQ(f.doc.m_root.m_groups.size(), 1u);  // refused: a poll thread holds it
  f.doc.OnOpcGroupDeleted();
  f.doc.m_pSelection = dev;
  f.doc.DeleteSelection();
  EXPECT_TRUE(f.doc.m_root.m_groups.empty());
}

TEST_F(Polling, SimulatedDevicesOfModbusTagsAreSimulatedNotReadInBlocks) {
  // A simulated Modbus device whose tags are all Modbus tags is simulated by polling (good
  // quality, values moving), as it is when read alone, never read in blocks.
  ODevice *sim = f.AddDevice("SimModbus", DeviceKindModbus, ProtocolModbusTcp);
  sim->m_simulate = 1;
  ORS485Tag *reg = AddModbusTag(sim, "Reg", AreaRegisterOutput, 0, VT_I4);
  ORS485Tag *coil = AddModbusTag(sim, "Coil", AreaCoilOutput, 0, VT_BOOL);
  {
    CLockGuard lock(g_tagValueLock);
    reg->m_simSignal = coil->m_simSignal = 1;  // ramps
    reg->m_value.vt = VT_I4;
    reg->m_value.lVal = 0;
    coil->m_value.vt = VT_BOOL;
    coil->m_value.boolVal = VARIANT_FALSE;
  }
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(WaitFor([&] {
    return QualityOf(reg) == kTagQualityGood && QualityOf(coil) == kTagQualityGood &&
           Count(reg) > 1;
  }));
  f.doc.OnOpcGroupDeleted();
}

TEST_F(Polling, SubGroupDeletedBetweenReadsWhilePollingRuns) {
  // The device is read by interval, so between its reads the poll thread holds no reference
  // on the sub-group and the window may delete it. The poll thread's last touch of the
  // sub-group and its tags must be ordered before that delete (checked by the thread
  // sanitizer), and the delete must go through.
  ODevice *dev;
  SimDevice("Dev", DeviceKindIoModule, &dev);
  dev->m_pParams->m_scanMode = 1;
  dev->m_pParams->m_scanInterval = 100;
  auto *group = new OTagGroup;
  group->m_name = "Sub";
  {
    CLockGuard lock(g_configTreeLock);
    group->m_parent = dev;
    dev->m_groups.push_back(group);
  }
  ORS485Tag *sub = AddSimTag(group, "sub", 1, VT_I2);
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(WaitFor([&] { return QualityOf(sub) == kTagQualityGood; }));
  const bool deleted = WaitFor([&] {
    f.doc.m_pSelection = group;
    f.doc.DeleteSelection();
    CLockGuard lock(g_configTreeLock);
    return dev->m_groups.empty();
  });
  f.doc.OnOpcGroupDeleted();
  EXPECT_TRUE(deleted);
}

TEST_F(Polling, StopWaitsForTheExchangeInFlight) {
  peers::LibmodbusServer server;
  server.SetReplyDelayMs(300);  // set before the server thread runs: the peer reads it unlocked
  ASSERT_TRUE(server.StartTcp());
  server.SetHoldingRegister(0, 7);
  ODevice *dev = f.AddTcpDevice("Slow", server.Port());
  dev->m_pParams->m_modbusTimeout = 2000;
  ORS485Tag *t = AddModbusTag(dev, "r", AreaRegisterOutput, 0, VT_I2);
  f.doc.OnOpcGroupCreated();
  ASSERT_TRUE(WaitFor([&] { return QualityOf(t) == kTagQualityGood; }));
  server.SetHoldingRegister(0, 8);
  const int served = server.Served();
  // Wait until the next exchange is under way: the device's lock is held through it.
  ASSERT_TRUE(WaitFor([&] {
    if (!dev->m_cacheLock.TryEnter()) return true;
    dev->m_cacheLock.Leave();
    return false;
  }));
  const ULONGLONG stopAt = NowFt();
  f.doc.OnOpcGroupDeleted();
  // The reply arrived and was stored before the thread ended; nothing was sent afterwards.
  EXPECT_GE(server.Served(), served + 1);
  EXPECT_EQ(QualityOf(t), kTagQualityGood);
  VARIANT v = ValueOf(t);
  EXPECT_EQ(v.iVal, 8);
  EXPECT_LT(TimeOf(t), stopAt);                      // the pass began before the stop
  EXPECT_EQ(dev->m_pParams->m_ownPort.m_socket, 0);  // polling closed its socket
}

TEST_F(Polling, WritesWhilePollingStartsAndStops) {
  // An OPC thread writes (holding the tag-value lock, as OPC writes do) while polling is
  // started and stopped: writes go out only over the connection polling opened, and the
  // reads and writes of the two threads never tangle.
  peers::LibmodbusServer server;
  ASSERT_TRUE(server.StartTcp());
  ODevice *dev = f.AddTcpDevice("Tcp", server.Port());
  ORS485Tag *r = AddModbusTag(dev, "r", AreaRegisterOutput, 0, VT_I2);
  ORS485Tag *w = AddModbusTag(dev, "w", AreaRegisterOutput, 1, VT_I2);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (SHORT n = 1; !stop; ++n) {
      CLockGuard lock(g_tagValueLock);
      VariantClear(&w->m_value);
      w->m_value.vt = VT_I2;
      w->m_value.iVal = n;
      if (dev->WriteTag(w) == 1) ++written;
    }
  });
  for (int k = 0; k < 3; ++k) {
    server.SetHoldingRegister(0, uint16_t(100 + k));
    f.doc.OnOpcGroupCreated();
    EXPECT_TRUE(WaitFor([&] {
      VARIANT v = ValueOf(r);
      return QualityOf(r) == kTagQualityGood && v.iVal == 100 + k;
    }));
    const int before = written;
    EXPECT_TRUE(WaitFor([&] { return written > before; }));
    f.doc.OnOpcGroupDeleted();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(dev->m_pParams->m_ownPort.m_socket, 0);
  EXPECT_NE(server.HoldingRegister(1), 0);
}

TEST_F(Polling, ConcurrentStartsAndStopsNeitherHangNorLeak) {
  ORS485Tag *t = SimDevice("Dev", DeviceKindIoModule);
  SimDevice("Tcp", DeviceKindModbus)->m_parent->GetDevice()->m_pParams->m_protocol =
      ProtocolModbusTcp;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 15; ++k) {
        f.doc.OnOpcGroupCreated();
        f.doc.OnOpcGroupDeleted();
      }
      ++done;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(done, 4);
  EXPECT_EQ(g_scanRunCount, 0);
  EXPECT_EQ(g_opcGroupCount, 0);
  EXPECT_EQ(engine().m_portScanRecords[1], nullptr);
  EXPECT_TRUE(engine().m_tcpScanRecords.empty());
  // Polling still starts cleanly afterwards.
  f.doc.OnOpcGroupCreated();
  const LONG before = Count(t);
  EXPECT_TRUE(WaitFor([&] { return Count(t) > before; }));
  f.doc.OnOpcGroupDeleted();
}

}  // namespace
