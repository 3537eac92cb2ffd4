// Reads 100 holding registers 20,000 times from one libmodbus TCP server on loopback, with
// OPort::TcpTransact and with libmodbus's own client, in alternating runs.
// Ends with: ours_per_s=<n> peer_per_s=<n> ratio=<ours/peer>
#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "peers/modbus/modbus_peers.h"
#include "tagdb/modbus/modbus_message.h"
#include "tagdb/modbus/oport.h"

namespace {

using Clock = std::chrono::steady_clock;
// Modbus allows at most 125 registers in one function 3 read, so 100 still fit in a single
// request.
constexpr int kRegisters = 100;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Building and freeing a message for each read is part of the time measured. CheckReply alone
// decides whether a read succeeded, and the first incomplete reply ends the run.
bool RunOurs(OPort &port, int reads, unsigned *check) {
  for (int i = 0; i < reads; ++i) {
    std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingTcp, 1, 3, 0, kRegisters));
    port.TcpTransact(m.get(), 1000, port.m_socket);
    if (m->CheckReply() != kMsgComplete) return false;
    *check += m->GetRegister(kRegisters - 1);
  }
  return true;
}

// Sums the same register as RunOurs, so equal numbers of reads must give equal sums.
bool RunPeer(modbus_t *ctx, int reads, unsigned *check) {
  uint16_t regs[kRegisters];
  for (int i = 0; i < reads; ++i) {
    if (modbus_read_registers(ctx, 0, kRegisters, regs) != kRegisters) return false;
    *check += regs[kRegisters - 1];
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  // Many short alternating runs, so that a burst of load elsewhere on the machine falls on
  // both clients alike instead of on one long run of one of them.
  const int runs = std::min(200, total);
  // The division drops the remainder: a total of 250 gives 200 runs of 1 read. A total below 200
  // gives that many runs of 1 read, so perRun is at least 1.
  const int perRun = total / runs;
  peers::LibmodbusServer server;
  // Register i holds 3 * i, so each read adds 297 (register 99) to its client's sum.
  for (int i = 0; i < kRegisters; ++i) server.SetHoldingRegister(i, static_cast<uint16_t>(i * 3));
  if (!server.StartTcp()) {
    std::fprintf(stderr, "cannot start the libmodbus server\n");
    return 1;
  }
  OPort port;
  if (port.ConnectTcp("127.0.0.1", server.Port()) == 0) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", server.Port());
  if (!ctx || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus client cannot connect\n");
    return 1;
  }
  double ours = 0, peer = 0;
  unsigned checkOurs = 0, checkPeer = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    if (!RunOurs(port, perRun, &checkOurs)) {
      std::fprintf(stderr, "our read failed in run %d\n", r);
      return 1;
    }
    // This one clock reading both ends our run and starts the peer's.
    auto t1 = Clock::now();
    if (!RunPeer(ctx, perRun, &checkPeer)) {
      std::fprintf(stderr, "libmodbus read failed in run %d\n", r);
      return 1;
    }
    auto t2 = Clock::now();
    ours += Seconds(t0, t1);
    peer += Seconds(t1, t2);
    if (r % 50 == 49)
      std::printf("run %d: ours %.0f/s libmodbus %.0f/s\n", r, perRun / Seconds(t0, t1),
                  perRun / Seconds(t1, t2));
  }
  modbus_close(ctx);
  modbus_free(ctx);
  // With the default 20,000 reads both sums come to 5,940,000; a mismatch discards the timings.
  if (checkOurs != checkPeer) {
    std::fprintf(stderr, "the two clients read different values\n");
    return 1;
  }
  // The rates use the reads really made, perRun * runs, which can be fewer than total.
  const double oursPerS = perRun * runs / ours;
  const double peerPerS = perRun * runs / peer;
  std::printf("ours_per_s=%.0f peer_per_s=%.0f ratio=%.3f\n", oursPerS, peerPerS,
              oursPerS / peerPerS);
  return 0;
}
