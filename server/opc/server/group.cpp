#include "opc/server/group.h"

#include <time.h>

#include "opc/common/task_text.h"
#include "win32/time.h"
#include "win32/trace.h"

LONG MachineTimeBias() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  time_t t = time_t((FileTimeToU64(now) - kFileTimeUnixEpoch) / 10000000ull);
  struct tm local {};
  localtime_r(&t, &local);
  return LONG(-local.tm_gmtoff / 60);
}

COPCGroupBase::COPCGroupBase() : m_timeBias(MachineTimeBias()) {}

HRESULT COPCGroupBase::Init(const std::string &name, BOOL active, DWORD rate,
                            OPCHANDLE clientHandle, const LONG *timeBias, const FLOAT *deadband,
                            DWORD lcid, std::shared_ptr<ServerLink> link) {
  CLockGuard lock(m_stateLock);
  m_link = std::move(link);
  m_name = name;
  m_active = active ? TRUE : FALSE;
  SetUpdateRate(rate);
  m_clientHandle = clientHandle;
  if (timeBias) m_timeBias = *timeBias;
  if (deadband) m_percentDeadband = *deadband;
  m_locale = lcid;
  return S_OK;
}

std::string COPCGroupBase::Name() {
  CLockGuard lock(m_stateLock);
  return m_name;
}

void COPCGroupBase::SetNameLocked(const std::string &name) {
  CLockGuard lock(m_stateLock);
  m_name = name;
}

DWORD COPCGroupBase::UpdateRate() {
  CLockGuard lock(m_stateLock);
  return m_updateRate;
}

com::ComPtr<COPCServerBase> COPCGroupBase::Server() {
  com::ComPtr<COPCServerBase> out;
  if (!m_link) return out;
  CLockGuard lock(g_serverListLock);
  if (m_link->server && m_link->server->TryAddRefLocked())
    out = com::ComPtr<COPCServerBase>(m_link->server, false);
  return out;
}

HRESULT COPCGroupBase::GetState(DWORD *pUpdateRate, BOOL *pActive, LPWSTR *ppName, LONG *pTimeBias,
                                FLOAT *pPercentDeadband, DWORD *pLCID, OPCHANDLE *phClientGroup,
                                OPCHANDLE *phServerGroup) {
  if (ppName) *ppName = nullptr;
  if (IsRemoved()) {
    QTRACE(kTraceOpc, "group %u: GetState refused, the group was removed", ServerHandle());
    return E_FAIL;
  }
  CLockGuard lock(m_stateLock);
  if (ppName) {
    *ppName = TaskWideString(m_name);
    if (!*ppName) return E_OUTOFMEMORY;
  }
  if (pUpdateRate) *pUpdateRate = m_updateRate;
  if (pActive) *pActive = m_active;
  if (pTimeBias) *pTimeBias = m_timeBias;
  if (pPercentDeadband) *pPercentDeadband = m_percentDeadband;
  if (pLCID) *pLCID = m_locale;
  if (phClientGroup) *phClientGroup = m_clientHandle;
  if (phServerGroup) *phServerGroup = ServerHandle();
  return S_OK;
}

HRESULT COPCGroupBase::SetState(DWORD *pRequestedUpdateRate, DWORD *pRevisedUpdateRate,
                                BOOL *pActive, LONG *pTimeBias, FLOAT *pPercentDeadband,
                                DWORD *pLCID, OPCHANDLE *phClientGroup) {
  if (!pRevisedUpdateRate) return E_POINTER;
  if (IsRemoved()) {
    QTRACE(kTraceOpc, "group %u: SetState refused, the group was removed", ServerHandle());
    return E_FAIL;
  }
  HRESULT hr = S_OK;
  BOOL activeChanged = -1;  // -1: the active flag was not changed
  {
    CLockGuard lock(m_stateLock);
    if (pRequestedUpdateRate) {
      SetUpdateRate(*pRequestedUpdateRate);
      if (m_updateRate != *pRequestedUpdateRate) hr = OPC_S_UNSUPPORTEDRATE;
    }
    *pRevisedUpdateRate = m_updateRate;
    if (pTimeBias) m_timeBias = *pTimeBias;
    if (pPercentDeadband) m_percentDeadband = *pPercentDeadband;
    if (pLCID) m_locale = *pLCID;
    if (phClientGroup) m_clientHandle = *phClientGroup;
    if (pActive) {
      BOOL active = *pActive ? TRUE : FALSE;
      if (active != m_active) {
        m_active = active;
        activeChanged = active ? FALSE : TRUE;
      }
    }
  }
  if (activeChanged == TRUE) OnActiveChanged(TRUE);
  return hr;
}

HRESULT COPCGroupBase::SetName(LPCWSTR szName) {
  if (!szName) return E_POINTER;
  if (IsRemoved()) {
    QTRACE(kTraceOpc, "group %u: SetName refused, the group was removed", ServerHandle());
    return E_FAIL;
  }
  com::ComPtr<COPCServerBase> server = Server();
  if (!server) return E_FAIL;
  return server->RenameGroup(this, NarrowFromWide(szName));
}

HRESULT COPCGroupBase::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) {
  if (!ppUnk) return E_POINTER;
  *ppUnk = nullptr;
  if (IsRemoved()) {
    QTRACE(kTraceOpc, "group %u: CloneGroup refused, the group was removed", ServerHandle());
    return E_FAIL;
  }
  com::ComPtr<COPCServerBase> server = Server();
  if (!server) return E_FAIL;
  DWORD rate;
  OPCHANDLE client;
  LONG bias;
  FLOAT deadband;
  DWORD lcid;
  {
    CLockGuard lock(m_stateLock);
    rate = m_updateRate;
    client = m_clientHandle;
    bias = m_timeBias;
    deadband = m_percentDeadband;
    lcid = m_locale;
  }
  return server->AddGroup(szName, FALSE, rate, client, &bias, &deadband, lcid, nullptr, nullptr,
                          riid, ppUnk);
}

void COPCGroupObject::SetUpdateRate(DWORD rate) {
  m_updateRate = rate < kMinimumUpdateRate ? kMinimumUpdateRate : rate;
}
