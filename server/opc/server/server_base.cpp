/*
 * Answers the server-level COM calls of one client and owns the groups made for it. Most calls
 * clear their out-parameters, narrow the client's wide strings, then work under m_dataLock or hand
 * over to a virtual hook. A group enters the handle table through AddGroup and leaves it through
 * RemoveGroup or the destructor; it is marked removed on the way out, because clients may keep
 * their own references. The global list and the ServerLink are tied to the reference count: the
 * last Release clears both under g_serverListLock before the server is deleted. Where both locks
 * are needed, g_serverListLock comes first.
 */
#include "opc/server/server_base.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "com/objbase.h"
#include "com/utf.h"
#include "opc/common/task_text.h"
#include "opc/server/group.h"
#include "tagdb/model/tag.h"
#include "win32/time.h"
#include "win32/trace.h"

CRITICAL_SECTION g_serverListLock(LockRank::kOpcServerList, "OPC server list");
std::list<COPCServerBase *> g_serverList;

namespace {
// Run once, by the initialiser of g_serverStartTime, so the default start time is the moment the
// globals are set up.
FILETIME ProcessStartTime() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return t;
}
std::mutex g_localeLock;  // rank: a leaf
}  // namespace

FILETIME g_serverStartTime = ProcessStartTime();
std::vector<DWORD> g_localeIds = {0x0409};  // [g_localeLock]

// Adding a locale twice has no effect, so start-up code may call this without checking; 0x0409 is
// already there.
void AddLocaleId(DWORD lcid) {
  std::lock_guard<std::mutex> g(g_localeLock);
  if (std::find(g_localeIds.begin(), g_localeIds.end(), lcid) == g_localeIds.end())
    g_localeIds.push_back(lcid);
}

// Hands out a copy, so callers can walk the list without holding the lock.
std::vector<DWORD> LocaleIds() {
  std::lock_guard<std::mutex> g(g_localeLock);
  return g_localeIds;
}

std::vector<com::ComPtr<COPCServerBase>> SnapshotServers() {
  std::vector<com::ComPtr<COPCServerBase>> out;
  CLockGuard lock(g_serverListLock);
  // Servers whose count is 0 are passed over: they are being freed or have not had their first
  // reference yet. The false makes the ComPtr take over the reference TryAddRefLocked has just
  // added instead of adding another.
  for (COPCServerBase *s : g_serverList)
    if (s->TryAddRefLocked()) out.emplace_back(s, false);
  return out;
}

// ---- lifetime

COPCServerBase::COPCServerBase() : m_link(std::make_shared<ServerLink>()) {
  m_shutdownPoint = &AddConnectionPoint(IID_IOPCShutdown);
  // The server becomes visible here while derived constructors have yet to run. Its count is still
  // 0, so SnapshotServers skips it until the creator takes the first reference.
  CLockGuard lock(g_serverListLock);
  m_link->server = this;
  g_serverList.push_back(this);
}

ULONG COPCServerBase::AddRef() { return ++m_refs; }

// A failed exchange reloads n, so each round judges the current count: 2 becomes 3, while 0 ends
// the loop with false and is never raised.
bool COPCServerBase::TryAddRefLocked() {
  ULONG n = m_refs.load();
  while (n != 0)
    if (m_refs.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

// Counts above 1 go down without a lock; only the step from 1 to 0 needs g_serverListLock, which
// keeps ordinary releases cheap.
ULONG COPCServerBase::Release() {
  ULONG n = m_refs.load();
  while (n > 1)
    if (m_refs.compare_exchange_weak(n, n - 1)) return n - 1;
  {
    // The last reference: drop it where SnapshotServers and the groups cannot take one.
    CLockGuard lock(g_serverListLock);
    // The count may have risen while this thread waited for the lock. If SnapshotServers raised it
    // from 1 to 2, this gives 1 and the server lives on, still in the list.
    n = --m_refs;
    if (n != 0) return n;
    g_serverList.remove(this);
    m_link->server = nullptr;
  }
  // Must come after the lock is let go: the destructor takes g_serverListLock itself and then
  // disconnects groups.
  delete this;
  return 0;
}

COPCServerBase::~COPCServerBase() {
  {
    // A server that never got a reference is still in the list.
    CLockGuard lock(g_serverListLock);
    // After the usual last Release the entry is already gone and remove does nothing.
    g_serverList.remove(this);
    m_link->server = nullptr;
  }
  std::map<DWORD, com::ComPtr<COPCGroupBase>> groups;
  {
    CLockGuard lock(m_dataLock);
    // The table is emptied under the lock, but the groups are disconnected and released without
    // it, since those calls run code outside this class.
    groups.swap(m_groups.Entries());
  }
  for (auto &kv : groups) {
    // Marked first, so a caller inside this process that still holds the group is refused; the
    // disconnect then cuts off callers in other processes.
    kv.second->MarkRemoved();
    CoDisconnectObject(kv.second->Identity(), 0);
  }
  groups.clear();  // the server's references
}

// ---- groups

bool COPCServerBase::NameTakenLocked(const std::string &name) {
  // The caller holds m_dataLock. Reserved names count as taken, so a group still being built
  // already blocks its name. The comparison is case-sensitive: "Pump" and "pump" can exist side by
  // side.
  if (m_reservedNames.count(name)) return true;
  for (auto &kv : m_groups.Entries())
    if (kv.second->Name() == name) return true;
  return false;
}

com::ComPtr<COPCGroupBase> COPCServerBase::FindGroupByName(const std::string &name) {
  CLockGuard lock(m_dataLock);
  for (auto &kv : m_groups.Entries())
    if (kv.second->Name() == name) return kv.second;
  return {};
}

HRESULT COPCServerBase::CreateGroup(const std::string &name, BOOL active, DWORD rate,
                                    OPCHANDLE clientHandle, const LONG *timeBias,
                                    const FLOAT *deadband, DWORD lcid,
                                    com::ComPtr<COPCGroupBase> *out) {
  auto *g = new (std::nothrow) COPCGroupObject(m_groupDoc);
  if (!g) return E_OUTOFMEMORY;
  // From here the smart pointer owns the group, so the return after a failed Init also frees it.
  // *out is set only on success.
  com::ComPtr<COPCGroupBase> group(g);
  HRESULT hr = group->Init(name, active, rate, clientHandle, timeBias, deadband, lcid, m_link);
  if (FAILED(hr)) return hr;
  *out = std::move(group);
  return S_OK;
}

HRESULT COPCServerBase::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                 OPCHANDLE hClientGroup, LONG *pTimeBias, FLOAT *pPercentDeadband,
                                 DWORD dwLCID, OPCHANDLE *phServerGroup, DWORD *pRevisedUpdateRate,
                                 REFIID riid, LPUNKNOWN *ppUnk) {
  // Cleared before the first check, so the client sees null and 0 on the failure paths too.
  if (ppUnk) *ppUnk = nullptr;
  if (phServerGroup) *phServerGroup = 0;
  if (pRevisedUpdateRate) *pRevisedUpdateRate = 0;
  if (!ppUnk) return E_POINTER;

  // Choose and reserve the name; the group is built without the lock.
  std::string name;
  {
    CLockGuard lock(m_dataLock);
    if (szName && *szName) {
      name = NarrowFromWide(szName);
      if (NameTakenLocked(name)) {
        QTRACE(kTraceOpc, "AddGroup refused: a group named \"%s\" exists", name.c_str());
        return OPC_E_DUPLICATENAME;
      }
    } else {
      // Takes the lowest free number: with "Group1" and "Group3" in use, the new group is
      // "Group2". Names reserved by other calls are skipped as well.
      for (unsigned n = 1;; ++n) {
        name = "Group" + std::to_string(n);
        if (!NameTakenLocked(name)) break;
      }
    }
    // From here until the erase below, no other AddGroup or RenameGroup on this server can get the
    // name.
    m_reservedNames.insert(name);
  }
  com::ComPtr<COPCGroupBase> group;
  HRESULT hr = CreateGroup(name, bActive ? TRUE : FALSE, dwRequestedUpdateRate, hClientGroup,
                           pTimeBias, pPercentDeadband, dwLCID, &group);
  OPCHANDLE handle = 0;
  {
    CLockGuard lock(m_dataLock);
    // The reservation has to go before NameTakenLocked is asked again, or the call would find its
    // own entry and refuse itself. Erasing by iterator removes just one entry of the multiset.
    m_reservedNames.erase(m_reservedNames.find(name));
    if (SUCCEEDED(hr) && group) {
      if (NameTakenLocked(name)) {
        hr = OPC_E_DUPLICATENAME;
      } else {
        handle = m_groups.Insert(group);
        // 0 is never a valid handle: here it means the table could not take the group, and
        // RemoveGroup rejects it.
        if (handle == 0)
          hr = E_OUTOFMEMORY;
        else
          group->SetServerHandle(handle);
      }
    } else if (SUCCEEDED(hr)) {
      // A hook that reports success without a group is treated as a failure, because the code
      // below uses the group without checking.
      hr = E_OUTOFMEMORY;
    }
  }
  if (FAILED(hr)) {
    QTRACE(kTraceOpc, "AddGroup \"%s\": the group could not be made (0x%08X)", name.c_str(),
           unsigned(hr));
    if (group) group->MarkRemoved();
    return hr;  // `group` releases what was made
  }
  DWORD revised = group->UpdateRate();
  // The group is already in the table at this point, so a failure has to take it out again, or the
  // client would have a group it got no handle for.
  hr = group->QueryInterface(riid, reinterpret_cast<void **>(ppUnk));
  if (FAILED(hr)) {
    QTRACE(kTraceOpc, "AddGroup \"%s\": the group does not serve the interface asked for",
           name.c_str());
    // Receives the table's reference, so that it is dropped after the lock is let go.
    com::ComPtr<COPCGroupBase> taken;
    {
      CLockGuard lock(m_dataLock);
      m_groups.Take(handle, &taken);
    }
    group->MarkRemoved();
    *ppUnk = nullptr;
    return hr;
  }
  if (phServerGroup) *phServerGroup = handle;
  if (pRevisedUpdateRate) *pRevisedUpdateRate = revised;
  // OPC_S_UNSUPPORTEDRATE is a success code: if the client asked for 10 and the group settled on
  // 50, the group exists, 50 is reported and the interface must still be released.
  return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT COPCServerBase::RenameGroup(COPCGroupBase *group, const std::string &name) {
  // Check and change happen under one hold of the lock, so two renames cannot both find the same
  // name free.
  CLockGuard lock(m_dataLock);
  // Must come before NameTakenLocked, which would find this very group and report a duplicate.
  if (group->Name() == name) return S_OK;
  if (NameTakenLocked(name)) {
    QTRACE(kTraceOpc, "SetName refused: a group named \"%s\" exists", name.c_str());
    return OPC_E_DUPLICATENAME;
  }
  group->SetNameLocked(name);
  return S_OK;
}

HRESULT COPCServerBase::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) {
  if (!ppUnk) return E_POINTER;
  *ppUnk = nullptr;
  if (!szName) return E_INVALIDARG;
  std::string name = NarrowFromWide(szName);
  // Held across QueryInterface, so the group cannot leave the table between being found and
  // getting the client's reference.
  CLockGuard lock(m_dataLock);
  for (auto &kv : m_groups.Entries())
    if (kv.second->Name() == name)
      return kv.second->QueryInterface(riid, reinterpret_cast<void **>(ppUnk));
  QTRACE(kTraceOpc, "GetGroupByName: no group named \"%s\"", name.c_str());
  return E_INVALIDARG;
}

HRESULT COPCServerBase::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
  // Declared outside the locked block so the table's reference is dropped only at the end of the
  // call, with m_dataLock free.
  com::ComPtr<COPCGroupBase> group;
  {
    CLockGuard lock(m_dataLock);
    if (hServerGroup == 0 || !m_groups.Take(hServerGroup, &group)) {
      QTRACE(kTraceOpc, "RemoveGroup: %u is no group handle of this server", hServerGroup);
      return E_INVALIDARG;
    }
  }
  group->MarkRemoved();
  // Forced: other processes lose the group now; what this process still holds stays valid
  // (and fails with E_FAIL) until it is released.
  if (bForce) CoDisconnectObject(group->Identity(), 0);
  return S_OK;
}

// Group enumeration is not offered.
HRESULT COPCServerBase::CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN *ppUnk) {
  if (ppUnk) *ppUnk = nullptr;
  return E_NOTIMPL;
}

HRESULT COPCServerBase::GetStatus(OPCSERVERSTATUS **ppServerStatus) {
  if (!ppServerStatus) return E_POINTER;
  *ppServerStatus = nullptr;
  auto *st = static_cast<OPCSERVERSTATUS *>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
  if (!st) return E_OUTOFMEMORY;
  // The zero fill also makes szVendorInfo null, so the failure path can free it whether or not
  // FillServerStatus got as far as setting it.
  std::memset(st, 0, sizeof(*st));
  HRESULT hr;
  {
    CLockGuard lock(m_dataLock);
    hr = FillServerStatus(st);
  }
  if (FAILED(hr)) {
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
    return hr;
  }
  *ppServerStatus = st;
  return hr;
}

std::vector<com::ComPtr<COPCGroupBase>> COPCServerBase::SnapshotGroups() {
  std::vector<com::ComPtr<COPCGroupBase>> out;
  CLockGuard lock(m_dataLock);
  out.reserve(m_groups.Count());
  for (auto &entry : m_groups.Entries()) out.push_back(entry.second);
  return out;
}

void COPCServerBase::TouchLastUpdateTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  CLockGuard lock(m_dataLock);
  m_lastUpdateTime = now;
}

int COPCServerBase::BroadcastShutdown(const char *reason) {
  // A null reason is sent as an empty string, so sinks do not get a null pointer.
  std::u16string text = com::Utf8ToUtf16(reason ? reason : "");
  int delivered = 0;
  for (auto &sink : m_shutdownPoint->Sinks<IOPCShutdown>()) {
    try {
      HRESULT hr = sink->ShutdownRequest(text.c_str());
      // Only S_OK counts: of three sinks where one answers S_OK, one fails and one throws, the
      // result is 1.
      if (hr == S_OK)
        ++delivered;
      else
        QTRACE(kTraceOpc, "shutdown sink answered 0x%08X", unsigned(hr));
    } catch (...) {
      QTRACE(kTraceOpc, "shutdown sink threw; the others are still told");
    }
  }
  return delivered;
}

// ---- IOPCCommon

HRESULT COPCServerBase::SetLocaleID(LCID dwLcid) {
  // Checked against the fixed value and not against LocaleIds(). Until the first successful call,
  // m_locale keeps its initial 0x0800, and GetLocaleID reports that.
  if (dwLcid != 0x0409) {
    QTRACE(kTraceOpc, "SetLocaleID refused: 0x%04X is not served (only 0x0409)", dwLcid);
    return E_INVALIDARG;
  }
  CLockGuard lock(m_dataLock);
  m_locale = dwLcid;
  return S_OK;
}

HRESULT COPCServerBase::GetLocaleID(LCID *pdwLcid) {
  if (!pdwLcid) return E_POINTER;
  CLockGuard lock(m_dataLock);
  *pdwLcid = m_locale;
  return S_OK;
}

HRESULT COPCServerBase::QueryAvailableLocaleIDs(DWORD *pdwCount, LCID **pdwLcid) {
  if (pdwCount) *pdwCount = 0;
  if (pdwLcid) *pdwLcid = nullptr;
  if (!pdwCount || !pdwLcid) return E_POINTER;
  // Both the allocation and the count come from this one copy, so they agree even if a locale is
  // added meanwhile.
  std::vector<DWORD> ids = LocaleIds();
  auto *out = static_cast<LCID *>(CoTaskMemAlloc(ids.size() * sizeof(LCID)));
  if (!out) return E_OUTOFMEMORY;
  std::copy(ids.begin(), ids.end(), out);
  *pdwCount = DWORD(ids.size());
  *pdwLcid = out;
  return S_OK;
}

HRESULT COPCServerBase::GetErrorString(HRESULT dwError, LPWSTR *ppString) {
  // The locale is copied so the lock is free before the other overload builds the text.
  LCID lcid;
  {
    CLockGuard lock(m_dataLock);
    lcid = m_locale;
  }
  return GetErrorString(dwError, lcid, ppString);
}

HRESULT COPCServerBase::SetClientName(LPCWSTR szName) {
  if (!szName) return E_POINTER;
  std::string name = NarrowFromWide(szName);
  CLockGuard lock(m_dataLock);
  m_clientName = std::move(name);
  return S_OK;
}

HRESULT COPCServerBase::GetVendorErrorString(HRESULT, LCID, std::string *) { return E_FAIL; }

// ---- IOPCBrowseServerAddressSpace

HRESULT COPCServerBase::QueryOrganization(OPCNAMESPACETYPE *pNameSpaceType) {
  if (!pNameSpaceType) return E_POINTER;
  return OnQueryOrganization(pNameSpaceType);
}

HRESULT COPCServerBase::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                             LPCWSTR szString) {
  return OnChangeBrowsePosition(dwBrowseDirection, NarrowFromWide(szString));
}

HRESULT COPCServerBase::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                         VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                         IEnumString **ppIEnumString) {
  if (!ppIEnumString) return E_POINTER;
  *ppIEnumString = nullptr;
  // *ppIEnumString is already null here, so the client has a defined value even when the hook
  // fails without setting it.
  return OnBrowseOPCItemIDs(dwBrowseFilterType, NarrowFromWide(szFilterCriteria), vtDataTypeFilter,
                            dwAccessRightsFilter, ppIEnumString);
}

HRESULT COPCServerBase::GetItemID(LPWSTR szItemDataID, LPWSTR *szItemID) {
  if (!szItemID) return E_POINTER;
  *szItemID = nullptr;
  return OnGetItemID(NarrowFromWide(szItemDataID), szItemID);
}

HRESULT COPCServerBase::BrowseAccessPaths(LPCWSTR szItemID, IEnumString **ppIEnumString) {
  if (!ppIEnumString) return E_POINTER;
  *ppIEnumString = nullptr;
  return OnBrowseAccessPaths(NarrowFromWide(szItemID), ppIEnumString);
}

HRESULT COPCServerBase::OnBrowseAccessPaths(const std::string &, IEnumString **) {
  return E_NOTIMPL;
}

// ---- IOPCItemProperties

HRESULT COPCServerBase::QueryAvailableProperties(LPWSTR szItemID, DWORD *pdwCount,
                                                 DWORD **ppPropertyIDs, LPWSTR **ppDescriptions,
                                                 VARTYPE **ppvtDataTypes) {
  if (pdwCount) *pdwCount = 0;
  if (ppPropertyIDs) *ppPropertyIDs = nullptr;
  if (ppDescriptions) *ppDescriptions = nullptr;
  if (ppvtDataTypes) *ppvtDataTypes = nullptr;
  if (!szItemID || !pdwCount || !ppPropertyIDs || !ppDescriptions || !ppvtDataTypes)
    return E_POINTER;
  DWORD count = 0;
  // On success the hook may leave a referenced tag here, which this method has to release; null is
  // allowed.
  ORS485Tag *tag = nullptr;
  HRESULT hr = CountItemProperties(NarrowFromWide(szItemID), &count, &tag);
  if (FAILED(hr)) return hr;
  auto *ids = static_cast<DWORD *>(CoTaskMemAlloc(count * sizeof(DWORD)));
  auto *descs = static_cast<LPWSTR *>(CoTaskMemAlloc(count * sizeof(LPWSTR)));
  auto *types = static_cast<VARTYPE *>(CoTaskMemAlloc(count * sizeof(VARTYPE)));
  hr = ids && descs && types ? S_OK : E_OUTOFMEMORY;
  // Needed before the hook runs, because the failure path frees all count entries: if it fails
  // after two of five strings, the other three are null and freeing them does nothing.
  if (descs) std::fill(descs, descs + count, nullptr);
  if (SUCCEEDED(hr)) hr = DescribeItemProperties(tag, count, ids, descs, types);
  // Placed before the result is checked, so one release serves success, hook failure and failed
  // allocation alike.
  if (tag) tag->Release();
  if (FAILED(hr)) {
    if (descs)
      for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descs[i]);
    CoTaskMemFree(ids);
    CoTaskMemFree(descs);
    CoTaskMemFree(types);
    return hr;
  }
  *pdwCount = count;
  *ppPropertyIDs = ids;
  *ppDescriptions = descs;
  *ppvtDataTypes = types;
  return S_OK;
}

HRESULT COPCServerBase::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD *pdwPropertyIDs,
                                          VARIANT **ppvData, HRESULT **ppErrors) {
  if (ppvData) *ppvData = nullptr;
  if (ppErrors) *ppErrors = nullptr;
  // The id array may be null only when dwCount is 0.
  if (!szItemID || (dwCount && !pdwPropertyIDs) || !ppvData || !ppErrors) return E_POINTER;
  auto *values = static_cast<VARIANT *>(CoTaskMemAlloc(size_t(dwCount) * sizeof(VARIANT)));
  auto *errors = static_cast<HRESULT *>(CoTaskMemAlloc(size_t(dwCount) * sizeof(HRESULT)));
  HRESULT hr = values && errors ? S_OK : E_OUTOFMEMORY;
  // Lets the failure path call VariantClear on each entry, including those the hook never reached.
  if (values)
    for (DWORD i = 0; i < dwCount; ++i) VariantInit(&values[i]);
  if (errors) std::fill(errors, errors + dwCount, S_OK);
  if (SUCCEEDED(hr))
    hr = GetItemPropertyValues(NarrowFromWide(szItemID), dwCount, pdwPropertyIDs, values, errors);
  if (FAILED(hr)) {
    if (values)
      for (DWORD i = 0; i < dwCount; ++i) VariantClear(&values[i]);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
    return hr;
  }
  *ppvData = values;
  *ppErrors = errors;
  // Passes on the hook's own success code, so an S_FALSE reaches the client along with the single
  // error codes.
  return hr;
}

HRESULT COPCServerBase::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD *pdwPropertyIDs,
                                      LPWSTR **ppszNewItemIDs, HRESULT **ppErrors) {
  if (ppszNewItemIDs) *ppszNewItemIDs = nullptr;
  if (ppErrors) *ppErrors = nullptr;
  if (!szItemID || (dwCount && !pdwPropertyIDs) || !ppszNewItemIDs || !ppErrors) return E_POINTER;
  return LookupPropertyItemIds(NarrowFromWide(szItemID), dwCount, pdwPropertyIDs, nullptr, nullptr);
}

HRESULT COPCServerBase::LookupPropertyItemIds(const std::string &, DWORD, const DWORD *, LPWSTR *,
                                              HRESULT *) {
  return E_NOTIMPL;
}
