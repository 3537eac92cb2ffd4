// The polling engine against libmodbus TCP servers on loopback.
//
// For 1, 16 and 64 Modbus TCP devices of 1,000 tags each (500 input and 500 holding
// registers, one libmodbus server per device): the tag updates per second that the poll
// threads reach, next to a fair reference: one libmodbus client per device on a connection
// of its own, in a thread of its own as the poll threads are, reading the same blocks in the
// same order and pausing 5 ms after each node as polling does. Engine and reference run in
// turn, three times each; the ratio of a size is the median of its three ratios. Then 100
// interval devices that are not due: the CPU the process uses meanwhile, in percent of a core.
//
// Usage: bench_polling [seconds per measurement (default 2)] [reply delay ms (default 0)]
// Ends with: ratio_1=<n> ratio_16=<n> ratio_64=<n> idle_cpu_pct=<n> (ratio: ours / reference)
#include <modbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/modbus/modbus_peers.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/polling/device_io.h"
#include "tagdb/polling/polling.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerArea = 500;  // 500 input registers and 500 holding registers: 1,000 tags

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

ODevice *AddDevice(CDoc &doc, int index, int port) {
  auto *dev = new ODevice;
  dev->m_name = "Dev" + std::to_string(index);
  ODeviceParams *p = dev->m_pParams;
  p->m_kind = DeviceKindModbus;
  p->m_protocol = ProtocolModbusTcp;
  p->m_ipAddress = "127.0.0.1";
  p->m_tcpPort = port;
  p->m_modbusTimeout = 1000;
  CLockGuard lock(g_configTreeLock);
  dev->m_parent = &doc.m_root;
  doc.m_root.m_groups.push_back(dev);
  return dev;
}

void AddTags(ODevice *dev) {
  CLockGuard lock(g_configTreeLock);
  for (ModbusArea area : {AreaRegisterInput, AreaRegisterOutput}) {
    for (int a = 0; a < kPerArea; ++a) {
      auto *t = new ORS485Tag;
      char name[32];
      std::snprintf(name, sizeof name, "%c%03d", area == AreaRegisterInput ? 'I' : 'H', a);
      t->m_name = name;
      t->m_kind = TagKindModbus;
      t->m_area = area;
      t->m_address = WORD(a);
      t->m_requestedType = VT_I2;
      dev->AddTagSorted(t);
    }
  }
}

// The blocks the engine reads for one device, as (area, address, count).
std::vector<ModbusBlock> BlocksOf(ODevice *dev) {
  OTagList list;
  for (ORS485Tag *t : dev->m_tags) CDoc::InsertIntoScanList(t, list);
  std::vector<ORS485Tag *> tags(list.begin(), list.end());
  return CutModbusBlocks(tags, dev->m_pParams->m_coilBlockLimit,
                         dev->m_pParams->m_registerBlockLimit, false);
}

struct Peers {
  std::vector<std::unique_ptr<peers::LibmodbusServer>> servers;
  bool Start(int n, int delayMs) {
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<peers::LibmodbusServer>();
      s->SetReplyDelayMs(delayMs);
      for (int a = 0; a < kPerArea; ++a) {
        s->SetInputRegister(a, uint16_t(a));
        s->SetHoldingRegister(a, uint16_t(a + 1));
      }
      if (!s->StartTcp()) return false;
      servers.push_back(std::move(s));
    }
    return true;
  }
  long Served() {
    long n = 0;
    for (auto &s : servers) n += s->Served();
    return n;
  }
};

// Tag updates per second of the poll threads with n devices.
double RunOurs(Peers &peers, int n, double seconds, size_t *blocksPerPass) {
  CDoc doc;
  doc.OnNewDocument();
  std::vector<ODevice *> devices;
  for (int i = 0; i < n; ++i) {
    devices.push_back(AddDevice(doc, i, peers.servers[size_t(i)]->Port()));
    AddTags(devices.back());
  }
  *blocksPerPass = BlocksOf(devices[0]).size();
  TheScanEngine().m_settleMs = 0;
  doc.OnOpcGroupCreated();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connected and running
  const long served0 = peers.Served();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long served1 = peers.Served();
  const auto t1 = Clock::now();
  doc.OnOpcGroupDeleted();
  // Every request of a pass stores the tags of its block: 1,000 tags per device pass.
  const double passes = double(served1 - served0) / double(*blocksPerPass);
  return passes * 2 * kPerArea / Seconds(t0, t1);
}

// Tag updates per second of one libmodbus client per device reading the same blocks, with
// the 5 ms pause after each node (a device of one node: once per pass).
double RunPeer(Peers &peers, int n, const std::vector<ModbusBlock> &blocks, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> tags{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      modbus_t *ctx = modbus_new_tcp("127.0.0.1", peers.servers[size_t(i)]->Port());
      if (!ctx || modbus_connect(ctx) != 0) {
        ++failures;
        if (ctx) modbus_free(ctx);
        return;
      }
      uint16_t regs[125];
      long mine = 0;
      while (!stop) {
        for (const ModbusBlock &b : blocks) {
          const int got = b.area == AreaRegisterInput
                              ? modbus_read_input_registers(ctx, b.address, b.count, regs)
                              : modbus_read_registers(ctx, b.address, b.count, regs);
          if (got != b.count)
            ++failures;
          else
            mine += long(b.end - b.first);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      tags += mine;
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &t : threads) t.join();
  const auto t1 = Clock::now();
  if (failures) std::fprintf(stderr, "peer client: %d failed reads\n", failures.load());
  return double(tags.load()) / Seconds(t0, t1);
}

// CPU percent of one core used while 100 interval devices wait for their next turn.
double RunIdle(double seconds) {
  Peers peers;  // one server per device: all connect at once
  if (!peers.Start(100, 0)) return -1;
  CDoc doc;
  doc.OnNewDocument();
  for (int i = 0; i < 100; ++i) {
    ODevice *dev = AddDevice(doc, i, peers.servers[size_t(i)]->Port());
    dev->m_pParams->m_scanMode = 1;
    dev->m_pParams->m_scanInterval = 3600 * 1000;
    auto *t = new ORS485Tag;
    t->m_name = "T";
    t->m_kind = TagKindModbus;
    t->m_area = AreaRegisterOutput;
    t->m_requestedType = VT_I2;
    CLockGuard lock(g_configTreeLock);
    dev->AddTagSorted(t);
  }
  doc.OnOpcGroupCreated();
  // Each device is read once at once; then none is due for an hour.
  for (int i = 0; i < 200 && peers.Served() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = CpuSeconds();
  const auto t1 = Clock::now();
  doc.OnOpcGroupDeleted();
  if (peers.Served() < 100) std::fprintf(stderr, "idle: only %ld first reads\n", peers.Served());
  return 100.0 * (c1 - c0) / Seconds(t0, t1);
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int delayMs = argc > 2 ? std::atoi(argv[2]) : 0;
  testenv::ScopedRegistry registry;  // default settings: ClientUpdate 0, poll threads run
  std::vector<double> ratios;
  for (int n : {1, 16, 64}) {
    Peers peers;
    if (!peers.Start(n, delayMs)) {
      std::fprintf(stderr, "cannot start %d libmodbus servers\n", n);
      return 1;
    }
    std::vector<ModbusBlock> cut;
    {
      CDoc doc;
      doc.OnNewDocument();
      ODevice *dev = AddDevice(doc, 0, 0);
      AddTags(dev);
      cut = BlocksOf(dev);
    }
    double runRatios[3];
    for (int run = 0; run < 3; ++run) {
      size_t blocks = 0;
      const double ours = RunOurs(peers, n, seconds, &blocks);
      const double peer = RunPeer(peers, n, cut, seconds);
      runRatios[run] = peer > 0 ? ours / peer : 0;
      std::printf(
          "devices=%d tags=%d run=%d blocks_per_pass=%zu ours_tags_per_s=%.0f "
          "peer_tags_per_s=%.0f ratio=%.3f\n",
          n, n * 2 * kPerArea, run + 1, blocks, ours, peer, runRatios[run]);
      std::fflush(stdout);
    }
    std::sort(runRatios, runRatios + 3);
    ratios.push_back(runRatios[1]);
  }
  const double idle = RunIdle(seconds);
  std::printf("idle_devices=100 idle_cpu_pct=%.2f\n", idle);
  std::printf("ratio_1=%.3f ratio_16=%.3f ratio_64=%.3f idle_cpu_pct=%.2f\n", ratios[0],
              ratios[1], ratios[2], idle);
  return 0;
}
