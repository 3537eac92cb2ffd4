// Data-change delivery end to end: a server process (this program, started by the COM runtime
// with -Embedding) holds a document with one device of 10,000 VT_R8 tags and a writer that
// gives every tag a new value and timestamp every 100 ms; the client (this program's first
// process) adds all 10,000 items to one active group at update rate 100 ms and counts what
// OnDataChange brings for 10 s. Latency runs from the tag's new value (its timestamp) to the
// client's OnDataChange; the server's CPU comes from its own process times.
//
// Ends with: values_per_s=<n> p99_latency_ms=<n> server_cpu_pct=<n>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/utf.h"
#include "opc/common/task_text.h"
#include "opc/data_callback.h"
#include "opc/opcda.h"
#include "opc/server/group_core.h"
#include "opc/server/server_object.h"
#include "opc_bench.h"
#include "tagdb/document/document.h"
#include "win32/time.h"

namespace {

constexpr CLSID CLSID_BenchServer = {
    0x2f6b8c31, 0x7a4d, 0x4c19, {0x9e, 0x52, 0x13, 0x8d, 0x6a, 0x70, 0xc4, 0x05}};
constexpr CLSID CLSID_BenchProbe = {
    0x2f6b8c32, 0x7a4d, 0x4c19, {0x9e, 0x52, 0x13, 0x8d, 0x6a, 0x70, 0xc4, 0x05}};
constexpr int kItems = 10000;
constexpr DWORD kPeriodMs = 100;
constexpr int kWindowS = 10;

// Set before the class factories are served and cleared after serving ends, because CreateServer
// hands it to each new server object.
CDoc *g_doc = nullptr;

// User plus system time over all threads of the calling process. For example, 1 s and 250,000 us
// give 1250 ms.
double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// IOPCCommon::GetErrorString answers the server process's CPU time in ms.
class Probe : public com::Object<Probe, IOPCCommon> {
 public:
  HRESULT SetLocaleID(LCID) override { return E_NOTIMPL; }
  HRESULT GetLocaleID(LCID *) override { return E_NOTIMPL; }
  HRESULT QueryAvailableLocaleIDs(DWORD *, LCID **) override { return E_NOTIMPL; }
  // The string is task memory that passes to the caller; ServerCpuMs parses it and frees it with
  // CoTaskMemFree.
  HRESULT GetErrorString(HRESULT, LPWSTR *text) override {
    *text = TaskWideString(std::to_string(ProcessCpuMs()));
    return S_OK;
  }
  HRESULT SetClientName(LPCWSTR) override { return E_NOTIMPL; }

 private:
  com::ModuleObject module_;
};

HRESULT CreateServer(REFIID riid, void **ppv, void *) {
  com::ComPtr<COPCServerBase> s(new COPCServerObject(g_doc));
  return s->QueryInterface(riid, ppv);
}
HRESULT CreateProbe(REFIID riid, void **ppv, void *) {
  return com::CreateAndQuery<Probe>(riid, ppv);
}

// Both classes are served from this one process, so the CPU time Probe reports includes the
// document's writer and the OPC server's work. The exit code is 1 if COM does not start and 2 if
// serving fails.
int Serve() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  opc::RegisterOpcMarshalers();
  int rc = 0;
  {
    CDoc doc;
    doc.OnNewDocument();
    g_doc = &doc;
    std::vector<ORS485Tag *> tags = benchopc::AddBenchDevice(doc, kItems, "T%05d");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      auto next = std::chrono::steady_clock::now();
      // Counting up from 1 makes every pass write a value different from the last, so each tag
      // really changes each period.
      for (double seq = 1; !stop; ++seq) {
        {
          // The time is taken before the lock, so waiting for the lock and writing all the tags
          // count towards the latency. All tags of a pass share this timestamp.
          FILETIME now;
          GetSystemTimeAsFileTime(&now);
          CLockGuard lock(g_tagValueLock);
          for (ORS485Tag *t : tags) {
            t->m_value.dblVal = seq;
            t->m_quality = 0xC0;
            t->m_timestamp = now;
          }
        }
        // Sleeping until an absolute time keeps the period at 100 ms whatever the pass costs:
        // after an 8 ms pass the thread sleeps about 92 ms. After an overrun the next pass starts
        // at once, to catch up.
        next += std::chrono::milliseconds(kPeriodMs);
        std::this_thread::sleep_until(next);
      }
    });
    if (!benchopc::ServeUntilUnused(
            {{&CLSID_BenchServer, &CreateServer}, {&CLSID_BenchProbe, &CreateProbe}}))
      rc = 2;
    stop = true;
    // The writer uses tags, stop and the document by reference, so it must end before they are
    // destroyed. The join may wait for the rest of its current sleep.
    writer.join();
    g_doc = nullptr;
  }
  CoUninitialize();
  return rc;
}

// Calls can arrive on COM's threads while main sleeps, so mu guards the three fields below it.
// Deliveries outside the counting window are accepted but not recorded.
class Sink : public com::Object<Sink, opc::DataChangeSink> {
 public:
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *, VARIANT *,
                       WORD *, FILETIME *times, HRESULT *) override {
    // Read before taking the mutex, so waiting for main or another call does not add to the
    // latency.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG n = FileTimeToU64(now);
    std::lock_guard<std::mutex> g(mu);
    if (!counting) return S_OK;
    values += count;
    for (DWORD i = 0; i < count; ++i) {
      ULONGLONG t = FileTimeToU64(times[i]);
      // FILETIME counts 100 ns units, so 250,000 units are 25 ms. The comparison keeps the
      // unsigned subtraction from wrapping when a timestamp is not earlier than now.
      latenciesMs.push_back(n > t ? double(n - t) / 1e4 : 0.0);
    }
    return S_OK;
  }
  std::mutex mu;
  bool counting = false;
  unsigned long long values = 0;
  std::vector<double> latenciesMs;
};

// The difference between two of these readings gives the server's CPU use over the window.
double ServerCpuMs(IOPCCommon *probe) {
  LPWSTR text = nullptr;
  if (FAILED(probe->GetErrorString(0, &text))) return 0;
  double v = std::atof(com::Utf16ToUtf8(text).c_str());
  CoTaskMemFree(text);
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "-Embedding") == 0) return Serve();

  if (!benchopc::UsePrivateRegistry("bench_opc_update", {&CLSID_BenchServer, &CLSID_BenchProbe}))
    return 1;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  opc::RegisterOpcMarshalers();
  int rc = 0;
  {
    com::ComPtr<IOPCServer> server;
    com::ComPtr<IOPCCommon> probe;
    if (FAILED(CoCreateInstance(CLSID_BenchServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                server.put_void())) ||
        FAILED(CoCreateInstance(CLSID_BenchProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCCommon,
                                probe.put_void()))) {
      std::fprintf(stderr, "bench_opc_update: the server process did not start\n");
      return 1;
    }
    com::ComPtr<IOPCItemMgt> items;
    OPCHANDLE hGroup = 0;
    server->AddGroup(u"bench", TRUE, kPeriodMs, 1, nullptr, nullptr, 0, &hGroup, nullptr,
                     IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put()));
    auto sink = com::MakeObject<Sink>();
    com::ComPtr<IConnectionPointContainer> cpc;
    com::ComPtr<IConnectionPoint> cp;
    DWORD cookie = 0;
    // The callback is connected before any item is added, so the items' first values already go to
    // the sink, which is not counting yet.
    if (!items || FAILED(items.As(&cpc)) ||
        FAILED(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.put())) ||
        FAILED(cp->Advise(sink->Identity(), &cookie))) {
      std::fprintf(stderr, "bench_opc_update: no group or no data callback\n");
      return 1;
    }
    // The name pattern and count must match those Serve gives to AddBenchDevice.
    HRESULT hr = benchopc::AddBenchItems(items.get(), kItems, "T%05d");
    if (hr != S_OK) {
      std::fprintf(stderr, "bench_opc_update: AddItems failed (0x%08X)\n", unsigned(hr));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the first full delivery passes
    const double cpu0 = ServerCpuMs(probe.get());
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(sink->mu);
      sink->counting = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kWindowS));
    unsigned long long values;
    std::vector<double> lat;
    {
      std::lock_guard<std::mutex> g(sink->mu);
      sink->counting = false;
      values = sink->values;
      // Swapping takes the samples without copying them, so the lock is held only briefly.
      lat.swap(sink->latenciesMs);
    }
    // Uses the measured time rather than kWindowS, since a sleep can last longer than asked.
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu1 = ServerCpuMs(probe.get());
    // Callbacks are disconnected before the group goes, and the interface pointers are released
    // before CoUninitialize.
    cp->Unadvise(cookie);
    cp.reset();
    cpc.reset();
    items.reset();
    server->RemoveGroup(hGroup, FALSE);
    server.reset();
    probe.reset();
    double p99 = 0;
    if (!lat.empty()) {
      // For 100 samples k is 98, the 99th smallest. nth_element puts just that position in order,
      // which is cheaper than a full sort.
      size_t k = size_t(double(lat.size() - 1) * 0.99);
      std::nth_element(lat.begin(), lat.begin() + long(k), lat.end());
      p99 = lat[k];
    }
    // Full delivery is 10,000 items every 100 ms, or about 100,000 values a second.
    const double perS = double(values) * 1000.0 / wallMs;
    // This is a percentage of one core: 5,000 ms of CPU in 10,000 ms is 50, and several busy
    // threads can exceed 100.
    const double cpuPct = (cpu1 - cpu0) * 100.0 / wallMs;
    std::printf("items=%d period_ms=%u window_s=%d\n", kItems, kPeriodMs, kWindowS);
    std::printf("values_per_s=%.0f p99_latency_ms=%.1f server_cpu_pct=%.1f\n", perS, p99, cpuPct);
    rc = perS > 0 ? 0 : 1;
  }
  CoUninitialize();
  return rc;
}
