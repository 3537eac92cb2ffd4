// Times the object RPC between two processes against a raw Unix-socket ping-pong of the same
// message sizes (a 48-byte request, a 20-byte reply): slices of raw round trips and of null
// calls (IOPCCommon::SetLocaleID) alternate within each of five blocks, so both meet the same
// load of the machine; the median block gives the latency per call and the CPU per call of
// both processes together (the caller's and the server's, read from their CPU clocks). Then
// the rate of item values delivered through IOPCDataCallback::OnDataChange in calls of 1,000
// items (median of five blocks). The program is its own local server (started with -Embedding
// through a private registry and runtime directory). The last line reads
//   ratio=<RPC latency / raw latency> cpu_ratio=<RPC CPU per call / raw CPU per call>
//   ondatachange_values_per_s=<n>
// Goals: ratio <= 1.5, cpu_ratio <= 2.0, at least 1,000,000 values a second.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "opc/data_callback.h"
#include "opc/opcda.h"
#include "win32/progdir.h"
#include "win32/registry.h"

namespace {

constexpr CLSID CLSID_BenchTarget = {
    0x7d3e9a51, 0x1b2c, 0x4e8f, {0xa0, 0x14, 0x6c, 0x39, 0x5e, 0x81, 0x27, 0xd2}};

class Target : public com::Object<Target, IOPCCommon, opc::DataChangeSink> {
 public:
  HRESULT SetLocaleID(LCID) override { return S_OK; }  // the null call
  // The server's process id (so the caller can read its CPU clock).
  HRESULT GetLocaleID(LCID *p) override { return p ? (*p = LCID(getpid()), S_OK) : E_INVALIDARG; }
  HRESULT QueryAvailableLocaleIDs(DWORD *, LCID **) override { return E_NOTIMPL; }
  HRESULT GetErrorString(HRESULT, LPWSTR *) override { return E_NOTIMPL; }
  HRESULT SetClientName(LPCWSTR) override { return S_OK; }
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *, VARIANT *v,
                       WORD *, FILETIME *, HRESULT *) override {
    double sum = 0;
    for (DWORD i = 0; i < count; ++i) sum += v[i].dblVal;
    return sum >= 0 ? S_OK : S_FALSE;
  }

 private:
  com::ModuleObject mod_;
};

HRESULT MakeTarget(REFIID riid, void **ppv, void *) {
  return com::CreateAndQuery<Target>(riid, ppv);
}

int Serve() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto f = com::MakeObject<com::ClassFactory>(&MakeTarget);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_BenchTarget, f.get(), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 1;
  bool used = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    LONG n = com::ModuleLockCount();
    if (n > 0) used = true;
    if ((used && n == 0) ||
        (!used && std::chrono::steady_clock::now() - start > std::chrono::seconds(30)))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CoRevokeClassObject(cookie);
  f.reset();
  CoUninitialize();
  return 0;
}

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 5;

// CPU seconds used so far by process pid (0: this process).
double CpuOf(pid_t pid) {
  clockid_t id = CLOCK_PROCESS_CPUTIME_ID;
  if (pid && clock_getcpuclockid(pid, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One block's cost per call: wall-clock microseconds and CPU microseconds of both sides.
struct PerCall {
  double us = 0, cpuUs = 0;
};

template <class F>
PerCall TimeBlock(int calls, pid_t server, F &&once) {
  double c0 = CpuOf(0), s0 = CpuOf(server);
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) once(i);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  double cpu = (CpuOf(0) - c0) + (CpuOf(server) - s0);
  return {us / calls, cpu * 1e6 / calls};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The raw peer: a child process answering each 48-byte request with 20 bytes.
struct RawPeer {
  int fd = -1;
  pid_t pid = -1;
  bool Start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(sv[0]);
      char req[48], rep[20] = {};
      for (;;) {
        size_t got = 0;
        while (got < sizeof req) {
          ssize_t n = read(sv[1], req + got, sizeof req - got);
          if (n <= 0) _exit(0);
          got += size_t(n);
        }
        if (write(sv[1], rep, sizeof rep) != ssize_t(sizeof rep)) _exit(0);
      }
    }
    close(sv[1]);
    fd = sv[0];
    return true;
  }
  void Once() {
    char req[48] = {}, rep[20];
    (void)!write(fd, req, sizeof req);
    size_t got = 0;
    while (got < sizeof rep) {
      ssize_t n = read(fd, rep + got, sizeof rep - got);
      if (n <= 0) return;
      got += size_t(n);
    }
  }
  void Stop() {
    if (fd >= 0) close(fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "-Embedding") == 0) return Serve();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;  // calls per block
  if (rounds <= 0) rounds = 20000;

  // A private registry and runtime directory, so the benchmark never meets a real server.
  char tmpl[] = "/tmp/bench_com_rpc.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setenv("QUOVIN_REGISTRY_DIR", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  reg::WriteString(HKEY_CLASSES_ROOT,
                   "CLSID\\" + com::GuidToString(CLSID_BenchTarget) + "\\LocalServer32", "",
                   GetProgramPath());

  RawPeer raw;
  if (!raw.Start()) return 1;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::vector<double> rawUs, rawCpu, rpcUs, rpcCpu, values;
  LCID serverPid = 0;
  bool serverGone = false;
  {
    com::ComPtr<IOPCCommon> common;
    if (FAILED(CoCreateInstance(CLSID_BenchTarget, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCCommon,
                                common.put_void()))) {
      std::fprintf(stderr, "cannot start the benchmark server\n");
      return 1;
    }
    common->GetLocaleID(&serverPid);
    // Warm both paths, then alternate their blocks.
    for (int i = 0; i < 1000; ++i) {
      raw.Once();
      common->SetLocaleID(0x409);
    }
    // Each block is ten raw and ten RPC slices in turn, so both meet the same load of the
    // machine.
    constexpr int kSlices = 10;
    int perSlice = std::max(1, rounds / kSlices);
    for (int b = 0; b < kBlocks; ++b) {
      PerCall r, c;
      for (int k = 0; k < kSlices; ++k) {
        PerCall rs = TimeBlock(perSlice, raw.pid, [&](int) { raw.Once(); });
        PerCall cs =
            TimeBlock(perSlice, pid_t(serverPid), [&](int) { common->SetLocaleID(0x409); });
        r.us += rs.us / kSlices;
        r.cpuUs += rs.cpuUs / kSlices;
        c.us += cs.us / kSlices;
        c.cpuUs += cs.cpuUs / kSlices;
      }
      rawUs.push_back(r.us);
      rawCpu.push_back(r.cpuUs);
      rpcUs.push_back(c.us);
      rpcCpu.push_back(c.cpuUs);
      std::printf("block %d: raw %.2f us (cpu %.2f us), rpc %.2f us (cpu %.2f us)\n", b + 1, r.us,
                  r.cpuUs, c.us, c.cpuUs);
    }

    com::ComPtr<IOPCDataCallback> cb;
    common.As(&cb);
    constexpr DWORD kItems = 1000;
    std::vector<OPCHANDLE> h(kItems);
    std::vector<VARIANT> v(kItems);
    std::vector<WORD> q(kItems, OPC_QUALITY_GOOD);
    std::vector<FILETIME> t(kItems, FILETIME{1, 2});
    std::vector<HRESULT> e(kItems, S_OK);
    for (DWORD i = 0; i < kItems; ++i) {
      h[i] = i + 1;
      VariantInit(&v[i]);
      v[i].vt = VT_R8;
      v[i].dblVal = i * 0.5;
    }
    int calls = std::max(200, rounds / 50);
    for (int i = 0; i < 20; ++i)
      cb->OnDataChange(0, 1, S_OK, S_OK, kItems, h.data(), v.data(), q.data(), t.data(), e.data());
    for (int b = 0; b < kBlocks; ++b) {
      PerCall p = TimeBlock(calls, pid_t(serverPid), [&](int i) {
        cb->OnDataChange(DWORD(i), 1, S_OK, S_OK, kItems, h.data(), v.data(), q.data(), t.data(),
                         e.data());
      });
      values.push_back(kItems * 1e6 / p.us);
    }
  }
  CoUninitialize();
  raw.Stop();
  // The server goes once its last object has; its files go with the directory after it.
  for (int i = 0; i < 500 && serverGone == false; ++i) {
    serverGone = serverPid == 0 || (kill(pid_t(serverPid), 0) != 0 && errno == ESRCH);
    if (!serverGone) usleep(10000);
  }
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
  double rawMed = Median(rawUs), rpcMed = Median(rpcUs);
  double rawCpuMed = Median(rawCpu), rpcCpuMed = Median(rpcCpu);
  std::printf("null_call_us=%.2f raw_pingpong_us=%.2f null_call_cpu_us=%.2f raw_cpu_us=%.2f\n",
              rpcMed, rawMed, rpcCpuMed, rawCpuMed);
  std::printf("ratio=%.2f cpu_ratio=%.2f ondatachange_values_per_s=%.0f\n",
              rawMed > 0 ? rpcMed / rawMed : 0.0, rawCpuMed > 0 ? rpcCpuMed / rawCpuMed : 0.0,
              Median(values));
  return 0;
}
