// The local server of the cross-process OPC tests: started by the COM runtime with -Embedding,
// it offers the real server class on a document of simulated devices, and the probe, until the
// last object is gone (or nobody came for 20 s).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "opc/common/task_text.h"
#include "opc/server/group_core.h"
#include "opc/server/server_object.h"
#include "server/opc/opc_fixture.h"
#include "server/opc/opc_test_server.h"

namespace {

// Builds the tree, registers one class factory for the server and one for the probe, then sleeps
// in a loop until the COM lock count has risen and dropped back to zero. The factories are called
// without a context, so they and the probe reach the document through g_tree. That pointer is
// therefore set before the classes are registered and cleared after they are revoked. The probe
// reads counters that the server objects and their groups change on other threads, taking the list
// and tree locks for the walks.
opctest::TreeDoc *g_tree = nullptr;

HRESULT CreateServer(REFIID riid, void **ppv, void *) {
  com::ComPtr<COPCServerBase> s(new (std::nothrow) COPCServerObject(&g_tree->doc));
  if (!s) return E_OUTOFMEMORY;
  return s->QueryInterface(riid, ppv);
}

class Probe : public com::Object<Probe, IOPCCommon> {
 public:
  HRESULT SetLocaleID(LCID) override { return E_NOTIMPL; }
  HRESULT GetLocaleID(LCID *) override { return E_NOTIMPL; }
  HRESULT QueryAvailableLocaleIDs(DWORD *, LCID **) override { return E_NOTIMPL; }
  HRESULT GetErrorString(HRESULT, LPWSTR *text) override {
    if (!text) return E_POINTER;
    // Groups still being torn down are waited for before counting, so what they are about to free
    // does not show up as held.
    WaitForGroupTeardowns();
    // Read before TaskWideString allocates the answer, so the report does not count its own block.
    long blocks = com::TaskMemLiveBlocks();
    size_t servers;
    {
      CLockGuard lock(g_serverListLock);
      servers = g_serverList.size();
    }
    LONG refs = 0;
    {
      // Sums the direct children of the root, which are the devices; references on nested groups
      // such as Grp are not part of the figure.
      CLockGuard lock(g_configTreeLock);
      for (OTagGroup *d : g_tree->doc.m_root.m_groups)
        refs += __atomic_load_n(&d->m_refCount, __ATOMIC_SEQ_CST);  // counted interlocked
    }
    std::string s = "blocks=" + std::to_string(blocks) + " servers=" + std::to_string(servers) +
                    " refs=" + std::to_string(refs) + " docobjects=" +
                    std::to_string(__atomic_load_n(&g_moduleLockCount, __ATOMIC_SEQ_CST)) +
                    " pid=" + std::to_string(getpid());
    *text = TaskWideString(s);
    return *text ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT SetClientName(LPCWSTR name) override {
    if (!name || std::u16string_view(name) != u"broadcast") return E_INVALIDARG;
    for (auto &s : SnapshotServers()) s->BroadcastShutdown("Exiting Server");
    return S_OK;
  }

 private:
  // Keeps com::ModuleLockCount above zero while a probe lives, so main goes on serving it. The
  // docobjects figure is another counter, g_moduleLockCount, which can be 0 with the probe alive.
  com::ModuleObject module_;
};

HRESULT CreateProbe(REFIID riid, void **ppv, void *) {
  return com::CreateAndQuery<Probe>(riid, ppv);
}

}  // namespace

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  opc::RegisterOpcMarshalers();
  int rc = 0;
  {
    opctest::TreeDoc tree;
    g_tree = &tree;
    // A Modbus TCP device on the test's libmodbus peer, when the test names its port.
    if (const char *port = std::getenv("QUOVIN_TEST_MODBUS_PORT")) {
      ODevice *plc = opctest::AddDevice(tree.doc, "Plc", DeviceKindModbus);
      // AddDevice switches simulation on; it is switched off here so that the device talks to the
      // peer.
      plc->m_simulate = 0;
      plc->m_pParams->m_protocol = ProtocolModbusTcp;
      plc->m_pParams->m_ipAddress = "127.0.0.1";
      plc->m_pParams->m_tcpPort = std::atoi(port);
      plc->m_pParams->m_slaveId = 1;
      plc->m_pParams->m_modbusTimeout = 300;
      opctest::AddTag(plc, "HR0", VT_I2, kCommandNone, AreaRegisterOutput);
      // A device on the same peer whose register lies outside the peer's table: the peer
      // refuses every read and write of it.
      ODevice *far = opctest::AddDevice(tree.doc, "Far", DeviceKindModbus);
      far->m_simulate = 0;
      far->m_pParams->m_protocol = ProtocolModbusTcp;
      far->m_pParams->m_ipAddress = "127.0.0.1";
      far->m_pParams->m_tcpPort = std::atoi(port);
      far->m_pParams->m_slaveId = 1;
      far->m_pParams->m_modbusTimeout = 300;
      ORS485Tag *hr = opctest::AddTag(far, "HR600", VT_I2, kCommandNone, AreaRegisterOutput);
      hr->m_address = 600;
    }
    DWORD cookies[2] = {};
    auto server = com::MakeObject<com::ClassFactory>(&CreateServer);
    auto probe = com::MakeObject<com::ClassFactory>(&CreateProbe);
    // If the first registration fails the second is not tried and its cookie stays 0, which the
    // revoking loop skips.
    if (FAILED(CoRegisterClassObject(opctest::CLSID_TestOpcServer, server->Identity(),
                                     CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookies[0])) ||
        FAILED(CoRegisterClassObject(opctest::CLSID_TestProbe, probe->Identity(),
                                     CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookies[1]))) {
      rc = 2;
    } else {
      bool used = false;
      auto start = std::chrono::steady_clock::now();
      for (;;) {
        LONG n = com::ModuleLockCount();
        // Tells "nobody came yet" from "everybody left", as both read 0: the counts 0, 0, 2, 1, 0
        // end the loop at the last 0, not the first.
        if (n > 0) used = true;
        if (used && n == 0) break;
        if (!used && std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    for (DWORD c : cookies)
      if (c) CoRevokeClassObject(c);
    g_tree = nullptr;
  }
  CoUninitialize();
  return rc;
}
