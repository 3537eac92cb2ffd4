// The TCP gateway under load: QUOVINSvr_VTA (started by the COM runtime from a private
// registry, with the demo configuration and a libmodbus slave behind its Plc device) serves
// ten OPC items that the gateway maps onto holding registers 1-10 from its item list; 1, 4
// and 16 libmodbus masters, each on its own connection and thread, read those ten registers
// (function 3, quantity 10) as fast as they are answered. The same masters then read the
// same ten values from a libmodbus server (a modbus_receive / modbus_reply loop over every
// connection, on one thread like the gateway's slave) that holds a snapshot of the gateway's
// values. Runs alternate, so a burst of load
// elsewhere on the machine falls on both alike.
//
// Usage: bench_gateway_tcp [seconds per run, default 1] [rounds, default 3]
// Ends with: ratio=<ours/peer requests per second at 16 masters> p99_ms=<ours at 16 masters>
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "opc/opcda.h"
#include "peers/modbus/modbus_peers.h"
#include "support/run_capture.h"
#include "support/test_env.h"
#include "tcp/tcp_gateway.h"
#include "win32/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kQuantity = 10;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Prompts : public mfc::PromptService {
 public:
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    std::fprintf(stderr, "gateway: %s\n", p.text.c_str());
    return mfc::PromptAnswer::kOk;
  }
};

// The reference: libmodbus's own server loop over every connection, on one thread.
class ReferenceServer {
 public:
  explicit ReferenceServer(const uint16_t *values) {
    mapping_ = modbus_mapping_new(0, 0, 64, 0);
    std::memcpy(mapping_->tab_registers, values, kQuantity * sizeof *values);
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    port_ = FreePort();
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    ok_ = bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          listen(listen_, 64) == 0 && pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~ReferenceServer() {
    if (thread_.joinable()) {
      const char c = 1;
      (void)!write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : stop_)
      if (fd >= 0) close(fd);
    close(listen_);
    modbus_free(ctx_);
    modbus_mapping_free(mapping_);
  }
  bool ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  void Run() {
    std::vector<int> clients;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int c : clients) p.push_back({c, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) break;
      if (p[1].revents & POLLIN) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          const int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          clients.push_back(c);
        }
      }
      for (size_t i = 2; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        modbus_set_socket(ctx_, p[i].fd);
        const int n = modbus_receive(ctx_, query);
        if (n > 0) {
          modbus_reply(ctx_, query, n, mapping_);
        } else if (n < 0) {
          close(p[i].fd);
          clients.erase(std::find(clients.begin(), clients.end(), p[i].fd));
        }
      }
    }
    for (int c : clients) close(c);
  }
  modbus_t *ctx_ = nullptr;
  modbus_mapping_t *mapping_ = nullptr;
  int listen_ = -1, port_ = 0, stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
};

struct RunResult {
  long requests = 0;
  long failures = 0;
  double seconds = 0;
  std::vector<float> latenciesMs;
};

// n masters on their own connections read the ten registers until the run's time is up.
// Every answer is checked: ten registers, the first two as expected.
RunResult RunMasters(int port, int n, double seconds, const uint16_t *want) {
  std::vector<modbus_t *> ctxs;
  for (int i = 0; i < n; ++i) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
      std::fprintf(stderr, "master %d cannot connect: %s\n", i, modbus_strerror(errno));
      std::exit(1);
    }
    // libmodbus sets TCP_NODELAY on its client sockets.
    ctxs.push_back(ctx);
  }
  std::vector<RunResult> per(n);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      RunResult &r = per[i];
      r.latenciesMs.reserve(200000);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      uint16_t regs[kQuantity];
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        const int got = modbus_read_registers(ctxs[i], 0, kQuantity, regs);
        const auto t1 = Clock::now();
        if (got != kQuantity || regs[0] != want[0] || regs[1] != want[1]) {
          ++r.failures;
          continue;
        }
        ++r.requests;
        r.latenciesMs.push_back(std::chrono::duration<float, std::milli>(t1 - t0).count());
      }
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto &t : threads) t.join();
  RunResult all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto &r : per) {
    all.requests += r.requests;
    all.failures += r.failures;
    all.latenciesMs.insert(all.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
  }
  for (modbus_t *ctx : ctxs) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  return all;
}

double P99(std::vector<float> v) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

void Spit(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  testenv::ScopedRegistry registry;
  testenv::TempDir runtime, folder;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  com::SetActivationTimeout(20000);
  peers::LibmodbusServer plc;
  if (!plc.StartTcp()) {
    std::fprintf(stderr, "cannot start the libmodbus slave behind the server\n");
    return 1;
  }
  plc.SetHoldingRegister(0, 1234);
  plc.SetHoldingRegister(1, 4321);
  const std::string config = runtime.file("demo.tdb");
  int status = -1;
  testenv::RunCapture({DEMO_MAKER, config, std::to_string(plc.Port())}, &status);
  if (status != 0) return std::fprintf(stderr, "cannot make the demo configuration\n"), 1;
  testenv::RunCapture({SERVER_PROGRAM, "-RegServer"}, &status);
  if (status != 0) return std::fprintf(stderr, "cannot register the server\n"), 1;
  reg::WriteString(HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List", "File1",
                   config);
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 1;
  opc::RegisterOpcMarshalers();

  const int port = FreePort();
  Spit(folder.file("Config.ini"),
       "[Configure]\nAutoImport=1\nUpdaterate=100\nBindAddress=127.0.0.1\n"
       "Port=" +
           std::to_string(port) + "\n");
  // Ten holding registers, every one an item's: two Shorts of the Plc, the simulated Double
  // (four), the simulated Long (two) and two Booleans.
  Spit(folder.file("TCPItemInfor.csv"),
       " ItemID , Type , StartAddress \nPlc.HR0,Short,400001,\nPlc.HR1,Short,400002,\n"
       "Sim.AI0,Double,400003,\nSimModbus.Reg,Long,400007,\nSim.DO0,Boolean,400009,\n"
       "SimModbus.Coil,Boolean,400010,\n");
  Prompts prompts;
  int result = 0;
  {
    CTcpGateway gw(folder.path(), prompts);
    gw.AutoConnect();
    if (!gw.SlaveRunning()) {
      std::fprintf(stderr, "%s\n", gw.SlaveError().c_str());
      return 1;
    }
    // The values the masters will see: the polled Plc registers must have come. The
    // simulated ones move; the masters check the Plc's two and the count of every answer.
    modbus_t *probe = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(probe, 5, 0);
    if (modbus_connect(probe) != 0) return std::fprintf(stderr, "cannot reach the gateway\n"), 1;
    uint16_t values[kQuantity] = {};
    const auto guard = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < guard &&
           (modbus_read_registers(probe, 0, kQuantity, values) != kQuantity || values[0] != 1234 ||
            values[1] != 4321 || !(values[2] | values[3] | values[4] | values[5])))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (values[0] != 1234) return std::fprintf(stderr, "the server's values did not come\n"), 1;
    modbus_close(probe);
    modbus_free(probe);

    ReferenceServer peer(values);
    if (!peer.ok()) return std::fprintf(stderr, "cannot start the reference server\n"), 1;
    double ratio16 = 0, p99at16 = 0;
    for (int n : {1, 4, 16}) {
      RunResult ours, theirs;
      for (int r = 0; r < rounds; ++r) {
        RunResult a = RunMasters(port, n, seconds, values);
        RunResult b = RunMasters(peer.Port(), n, seconds, values);
        ours.requests += a.requests;
        ours.failures += a.failures;
        ours.seconds += a.seconds;
        ours.latenciesMs.insert(ours.latenciesMs.end(), a.latenciesMs.begin(), a.latenciesMs.end());
        theirs.requests += b.requests;
        theirs.failures += b.failures;
        theirs.seconds += b.seconds;
        theirs.latenciesMs.insert(theirs.latenciesMs.end(), b.latenciesMs.begin(),
                                  b.latenciesMs.end());
      }
      const double oursRate = ours.requests / ours.seconds;
      const double peerRate = theirs.requests / theirs.seconds;
      const double ratio = peerRate > 0 ? oursRate / peerRate : 0;
      std::printf(
          "masters=%d ours_per_s=%.0f peer_per_s=%.0f ratio=%.3f ours_p99_ms=%.3f "
          "peer_p99_ms=%.3f failures=%ld/%ld\n",
          n, oursRate, peerRate, ratio, P99(ours.latenciesMs), P99(theirs.latenciesMs),
          ours.failures, theirs.failures);
      if (ours.failures || theirs.failures) result = 1;
      if (n == 16) {
        ratio16 = ratio;
        p99at16 = P99(ours.latenciesMs);
      }
    }
    std::printf("ratio=%.3f p99_ms=%.3f\n", ratio16, p99at16);
    gw.Exit();
  }
  CoUninitialize();
  return result;
}
