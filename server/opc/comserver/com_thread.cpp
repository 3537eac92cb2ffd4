#include "opc/comserver/com_thread.h"

#include <chrono>

#include "opc/comserver/comserver.h"
#include "opc/server/group.h"
#include "opc/server/group_core.h"
#include "opc/server/server_base.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

size_t LiveServers() {
  CLockGuard lock(g_serverListLock);
  return g_serverList.size();
}

// Waits at most ms (on the process clock) for the last server object to go.
void WaitForServersGone(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (LiveServers() > 0 && GetTickCount64() < end) Sleep(5);
}

// Cuts every connection point of the container from other processes.
void DisconnectPoints(IConnectionPointContainer *container) {
  com::ComPtr<IEnumConnectionPoints> points;
  if (FAILED(container->EnumConnectionPoints(points.put()))) return;
  IConnectionPoint *cp = nullptr;
  ULONG n = 0;
  while (points->Next(1, &cp, &n) == S_OK && n == 1) {
    CoDisconnectObject(cp, 0);
    cp->Release();
  }
}

}  // namespace

CComServerThread::~CComServerThread() {
  Stop(INFINITE);
  Join();
}

bool CComServerThread::Start(CDoc *doc, Options options) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_thread.joinable()) return false;
  m_quit = m_registeredKnown = m_ended = false;
  m_registered = m_result = S_OK;
  m_thread = std::thread([this, doc, o = std::move(options)]() mutable { Run(doc, std::move(o)); });
  return true;
}

bool CComServerThread::Stop(DWORD timeoutMs) {
  std::unique_lock<std::mutex> l(m_lock);
  if (!m_thread.joinable()) return true;
  m_quit = true;
  m_cv.notify_all();
  bool ended;
  if (timeoutMs == INFINITE) {
    m_cv.wait(l, [&] { return m_ended; });
    ended = true;
  } else {
    ended = m_cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return m_ended; });
  }
  l.unlock();
  if (ended) Join();
  return ended;
}

void CComServerThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}

HRESULT CComServerThread::WaitRegistered() {
  std::unique_lock<std::mutex> l(m_lock);
  m_cv.wait(l, [&] { return m_registeredKnown; });
  return m_registered;
}

HRESULT CComServerThread::Result() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_result;
}

bool CComServerThread::Running() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_thread.joinable() && !m_ended;
}

void CComServerThread::Run(CDoc *doc, Options options) {
  auto finish = [this](HRESULT result) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_registeredKnown) {
      m_registeredKnown = true;
      m_registered = result;
    }
    m_ended = true;
    m_result = result;
    m_cv.notify_all();
  };
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    finish(hr);
    return;
  }
  DWORD cookie = 0;
  {
    auto factory = com::MakeObject<CServerClassFactory>(doc, std::move(options.onCreated));
    HRESULT reg = CoRegisterClassObject(CLSID_QUOVINSvr, factory->Identity(),
                                        CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie);
    QTRACE(kTraceOpc, "class object registered: 0x%08x", unsigned(reg));
    {
      std::unique_lock<std::mutex> l(m_lock);
      m_registeredKnown = true;
      m_registered = reg;
      m_cv.notify_all();
      m_cv.wait(l, [&] { return m_quit; });
    }
    // No new client from here on.
    if (cookie) CoRevokeClassObject(cookie);
  }
  // Every server's shutdown sinks, called with no lock held (each server calls its sinks after
  // letting go of its own locks).
  for (auto &s : SnapshotServers()) s->BroadcastShutdown("Exiting Server");
  WaitForServersGone(options.lingerMs);
  // Cut the servers from their clients: the references other processes held are given back,
  // and a server nobody else holds goes with them (its groups are disconnected by it).
  for (auto &s : SnapshotServers()) {
    // Connection points are objects of their own to other processes (a client holding one
    // holds its server or group): the groups' and the server's are cut first.
    for (auto &g : s->SnapshotGroups()) {
      com::ComPtr<IConnectionPointContainer> cpc;
      if (SUCCEEDED(g->QueryInterface(IID_IConnectionPointContainer, cpc.put_void())))
        DisconnectPoints(cpc.get());
    }
    DisconnectPoints(s.get());
    com::ComPtr<IUnknown> unk;
    if (SUCCEEDED(s->QueryInterface(IID_IUnknown, unk.put_void())))
      CoDisconnectObject(unk.get(), 0);
  }
  CoUninitialize();
  WaitForServersGone(options.afterDisconnectMs);
  WaitForGroupTeardowns();
  if (size_t left = LiveServers())
    QTRACE(kTraceOpc, "%zu server object(s) still referenced in this process at shut-down", left);
  finish(S_OK);
}
