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
#include "opc/opcda.h"
#include "opc/server/group_core.h"
#include "opc/server/server_object.h"
#include "tagdb/document/document.h"
#include "win32/progdir.h"
#include "win32/registry.h"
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
class NullCallback : public com::Object<NullCallback, IOPCDataCallback> {
 public:
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE *, VARIANT *, WORD *,
                       FILETIME *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE *, VARIANT *, WORD *,
                         FILETIME *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE *, HRESULT *) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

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
    auto *dev = new ODevice;  // not configured: no poll thread touches its tags
    dev->m_name = "Bench";
    {
      CLockGuard lock(g_configTreeLock);
      dev->m_parent = &doc.m_root;
      doc.m_root.m_groups.push_back(dev);
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      for (int i = 0; i < kItems; ++i) {
        auto *t = new ORS485Tag;
        char name[16];
        std::snprintf(name, sizeof name, "T%04d", i);
        t->m_name = name;
        t->m_requestedType = VT_R8;
        t->m_value.vt = VT_R8;
        t->m_value.dblVal = i * 0.5;
        t->m_quality = 0xC0;
        t->m_timestamp = now;
        dev->m_tags.push_back(t);  // already in name order
        t->m_parent = dev;
      }
    }
    auto server = com::MakeObject<com::ClassFactory>(&CreateServer);
    auto null = com::MakeObject<com::ClassFactory>(&CreateNull);
    DWORD c1 = 0, c2 = 0;
    if (FAILED(CoRegisterClassObject(CLSID_BenchServer, server->Identity(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &c1)) ||
        FAILED(CoRegisterClassObject(CLSID_BenchNull, null->Identity(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &c2))) {
      rc = 2;
    } else {
      bool used = false;
      for (int waited = 0;; waited += 5) {
        LONG n = com::ModuleLockCount();
        if (n > 0) used = true;
        if ((used && n == 0) || (!used && waited > 20000)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      WaitForGroupTeardowns();
    }
    if (c1) CoRevokeClassObject(c1);
    if (c2) CoRevokeClassObject(c2);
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

  // A private registry and runtime directory, so the benchmark never meets a real server.
  char tmpl[] = "/tmp/bench_opc_sync_read.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setenv("QUOVIN_REGISTRY_DIR", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  for (const CLSID &c : {CLSID_BenchServer, CLSID_BenchNull})
    reg::WriteString(HKEY_CLASSES_ROOT, "CLSID\\" + com::GuidToString(c) + "\\LocalServer32", "",
                     GetProgramPath());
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
    std::vector<std::u16string> ids(kItems);
    std::vector<OPCITEMDEF> defs(kItems);
    for (int i = 0; i < kItems; ++i) {
      char name[24];
      std::snprintf(name, sizeof name, "Bench.T%04d", i);
      ids[i] = com::Utf8ToUtf16(name);
      defs[i] = OPCITEMDEF{};
      defs[i].szItemID = ids[i].data();
      defs[i].bActive = TRUE;
      defs[i].hClient = OPCHANDLE(i + 1);
    }
    OPCITEMRESULT *res = nullptr;
    HRESULT *errs = nullptr;
    HRESULT hr = items->AddItems(kItems, defs.data(), &res, &errs);
    std::vector<OPCHANDLE> handles(kItems);
    for (int i = 0; i < kItems && res; ++i) handles[i] = res[i].hServer;
    CoTaskMemFree(res);
    CoTaskMemFree(errs);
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
