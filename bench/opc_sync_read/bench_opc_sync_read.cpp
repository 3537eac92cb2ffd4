// Synchronous reads from cache end to end: a server process (this program, started by the COM
// runtime with -Embedding) holds a document with one device of 1,000 good VT_R8 tags; the
// client (this program's first process) adds all of them to one active group and calls
// IOPCSyncIO::Read from cache for all 1,000 items, 2,000 times. The raw figure is the object
// RPC alone: one IOPCDataCallback::OnDataChange call carrying the same 1,000 VARIANTs (with
// their handles, qualities, timestamps and errors) to an object in the server process that does
// nothing, made 2,000 times.
//
// Ends with: reads_per_s=<n> items_per_s=<n> ratio=<items_per_s / raw RPC items per second>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "com/utf.h"
#include "opc/data_callback.h"
#include "opc/opcda.h"
#include "opc/server/group_core.h"
#include "opc/server/server_object.h"
#include "opc_bench.h"
#include "tagdb/document/document.h"
#include "win32/time.h"

namespace {

constexpr CLSID CLSID_BenchServer = {
    0x6a1e0d41, 0x2b7c, 0x4e58, {0x91, 0x3a, 0x55, 0x0f, 0x8e, 0x21, 0xb7, 0x3c}};
constexpr CLSID CLSID_BenchNull = {
    0x6a1e0d42, 0x2b7c, 0x4e58, {0x91, 0x3a, 0x55, 0x0f, 0x8e, 0x21, 0xb7, 0x3c}};
constexpr int kItems = 1000;
constexpr int kRounds = 2000;

CDoc *g_doc = nullptr;

// Takes every call and does nothing with it.
class NullCallback : public com::Object<NullCallback, opc::DataChangeSink> {
 private:
  com::ModuleObject module_;
};

HRESULT CreateServer(REFIID riid, void **ppv, void *) {
  com::ComPtr<COPCServerBase> s(new COPCServerObject(g_doc));
  return s->QueryInterface(riid, ppv);
}
HRESULT CreateNull(REFIID riid, void **ppv, void *) {
  return com::CreateAndQuery<NullCallback>(riid, ppv);
}

int Serve() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  opc::RegisterOpcMarshalers();
  int rc = 0;
  {
    CDoc doc;
    doc.OnNewDocument();
    g_doc = &doc;
    std::vector<ORS485Tag *> tags = benchopc::AddBenchDevice(doc, kItems, "T%04d");
    {
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      CLockGuard lock(g_tagValueLock);
      for (size_t i = 0; i < tags.size(); ++i) {
        tags[i]->m_value.dblVal = double(i) * 0.5;
        tags[i]->m_quality = 0xC0;
        tags[i]->m_timestamp = now;
      }
    }
    if (!benchopc::ServeUntilUnused(
            {{&CLSID_BenchServer, &CreateServer}, {&CLSID_BenchNull, &CreateNull}}))
      rc = 2;
    g_doc = nullptr;
  }
  CoUninitialize();
  return rc;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "-Embedding") == 0) return Serve();

  if (!benchopc::UsePrivateRegistry("bench_opc_sync_read", {&CLSID_BenchServer, &CLSID_BenchNull}))
    return 1;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  opc::RegisterOpcMarshalers();
  int rc = 1;
  {
    com::ComPtr<IOPCServer> server;
    com::ComPtr<IOPCDataCallback> null;
    if (FAILED(CoCreateInstance(CLSID_BenchServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                server.put_void())) ||
        FAILED(CoCreateInstance(CLSID_BenchNull, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCDataCallback,
                                null.put_void()))) {
      std::fprintf(stderr, "bench_opc_sync_read: the server process did not start\n");
      return 1;
    }
    com::ComPtr<IOPCItemMgt> items;
    OPCHANDLE hGroup = 0;
    server->AddGroup(u"bench", TRUE, 3600000, 1, nullptr, nullptr, 0, &hGroup, nullptr,
                     IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put()));
    com::ComPtr<IOPCSyncIO> sync;
    if (!items || FAILED(items.As(&sync))) {
      std::fprintf(stderr, "bench_opc_sync_read: no group or no IOPCSyncIO\n");
      return 1;
    }
    std::vector<OPCHANDLE> handles;
    HRESULT hr = benchopc::AddBenchItems(items.get(), kItems, "T%04d", &handles);
    if (hr != S_OK) {
      std::fprintf(stderr, "bench_opc_sync_read: AddItems failed (0x%08X)\n", unsigned(hr));
      return 1;
    }

    // The raw object RPC carries the same 1,000 VARIANTs.
    std::vector<OPCHANDLE> clients(kItems);
    std::vector<VARIANT> values(kItems);
    std::vector<WORD> qualities(kItems, 0xC0);
    std::vector<FILETIME> times(kItems);
    std::vector<HRESULT> errors(kItems, S_OK);
    for (int i = 0; i < kItems; ++i) {
      clients[i] = OPCHANDLE(i + 1);
      VariantInit(&values[i]);
      values[i].vt = VT_R8;
      values[i].dblVal = i * 0.5;
      GetSystemTimeAsFileTime(&times[i]);
    }
    // Reads and raw calls alternate, so a machine that gets busier meanwhile slows both alike.
    // Every read is checked, so a failing read cannot pass for a fast one.
    unsigned long long good = 0;
    int rawOk = 0;
    double readS = 0, rawS = 0;
    for (int r = 0; r < kRounds; ++r) {
      OPCITEMSTATE *st = nullptr;
      HRESULT *e = nullptr;
      auto t0 = std::chrono::steady_clock::now();
      hr = sync->Read(OPC_DS_CACHE, kItems, handles.data(), &st, &e);
      readS += Seconds(t0);
      if (hr == S_OK) {
        for (int i = 0; i < kItems; ++i) {
          good += e[i] == S_OK && st[i].vDataValue.vt == VT_R8 && st[i].wQuality == 0xC0;
          VariantClear(&st[i].vDataValue);
        }
      }
      CoTaskMemFree(st);
      CoTaskMemFree(e);
      t0 = std::chrono::steady_clock::now();
      rawOk += null->OnDataChange(0, 1, S_OK, S_OK, kItems, clients.data(), values.data(),
                                  qualities.data(), times.data(), errors.data()) == S_OK;
      rawS += Seconds(t0);
    }

    sync.reset();
    items.reset();
    server->RemoveGroup(hGroup, FALSE);
    server.reset();
    null.reset();
    const unsigned long long want = 1ull * kItems * kRounds;
    if (good != want || rawOk != kRounds) {
      std::fprintf(stderr, "bench_opc_sync_read: %llu of %llu values read, %d of %d raw calls\n",
                   good, want, rawOk, kRounds);
    } else {
      const double readsPerS = kRounds / readS;
      const double itemsPerS = readsPerS * kItems;
      const double rawItemsPerS = kRounds * double(kItems) / rawS;
      std::printf("items=%d rounds=%d raw_items_per_s=%.0f\n", kItems, kRounds, rawItemsPerS);
      std::printf("reads_per_s=%.0f items_per_s=%.0f ratio=%.2f\n", readsPerS, itemsPerS,
                  itemsPerS / rawItemsPerS);
      rc = 0;
    }
  }
  CoUninitialize();
  return rc;
}
