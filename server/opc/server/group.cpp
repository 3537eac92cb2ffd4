/*
 * Implements an OPC group: its settings, its item table, its connection point and the enumerator
 * over its items. The COM object is a shell around a GroupCore held by shared_ptr, which the
 * group's thread is started with. Settings are guarded by m_stateLock and the item table by the
 * core's itemLock; the methods here let go of the first before they take the second. Item calls
 * check their pointers, refuse a removed group, then go through ResolveItems for definitions or
 * ForEachItem for handles, which report one HRESULT per entry.
 */
#include "opc/server/group.h"

#include <time.h>

#include <cstring>
#include <new>

#include "opc/common/access_rights.h"
#include "opc/common/task_text.h"
#include "tagdb/document/document.h"
#include "win32/time.h"
#include "win32/trace.h"

// Minutes to add to local time to get UTC, as the sign is turned round: nine hours east of
// Greenwich, tm_gmtoff is 32400 and the result is -540. It is the offset in force now, daylight
// saving included.
LONG MachineTimeBias() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  time_t t = time_t((FileTimeToU64(now) - kFileTimeUnixEpoch) / 10000000ull);
  struct tm local {};
  localtime_r(&t, &local);
  return LONG(-local.tm_gmtoff / 60);
}

namespace {

// The zero fill matters to callers: an entry that is skipped or fails later goes back to the
// client with null pointers and a zero handle, not with garbage. The client frees the block, so it
// has to come from the task allocator.
template <class T>
T *TaskArray(DWORD count) {
  auto *p = static_cast<T *>(CoTaskMemAlloc(size_t(count) * sizeof(T)));
  if (p) std::memset(static_cast<void *>(p), 0, size_t(count) * sizeof(T));
  return p;
}

// The item attributes enumerator: a reference on its group and the item handles it had when
// it was made; items removed since are passed over.
class CEnumItemAttributes : public com::Object<CEnumItemAttributes, IEnumOPCItemAttributes> {
 public:
  CEnumItemAttributes(com::ComPtr<COPCGroupBase> group, std::vector<OPCHANDLE> handles,
                      size_t pos = 0)
      : group_(std::move(group)), handles_(std::move(handles)), pos_(pos) {}

  // Returns S_OK only when celt entries were filled. With five handles left, two of them removed
  // since, Next(5) fills three, moves to the end and returns S_FALSE. The array is handed over
  // even if nothing was filled, and the caller then owns it with the strings and EU arrays inside.
  HRESULT Next(ULONG celt, OPCITEMATTRIBUTES **ppItemArray, ULONG *pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (!ppItemArray) return E_INVALIDARG;
    *ppItemArray = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    size_t left = handles_.size() - pos_;
    DWORD n = DWORD(celt < left ? celt : left);
    auto *out = TaskArray<OPCITEMATTRIBUTES>(n);
    if (!out) return E_OUTOFMEMORY;
    ULONG filled = 0;
    GroupCore &core = group_->Core();
    while (filled < n && pos_ < handles_.size()) {
      std::shared_ptr<COPCItem> item;
      OPCITEMATTRIBUTES &a = out[filled];
      {
        CLockGuard lock(core.itemLock);
        // The shared_ptr copy keeps the item alive after the lock is dropped, so the slower work
        // below runs without itemLock even if a client removes the item meanwhile.
        if (auto *p = core.items.Find(handles_[pos_])) item = *p;
        ++pos_;
        // filled has not moved, so the next handle reuses the same slot and the output has no
        // gaps.
        if (!item) continue;
        a.bActive = item->active;
        a.hClient = item->client;
        a.hServer = item->handle;
        a.vtRequestedDataType = item->requested;
      }
      std::string id;
      {
        // The parent's full name and the tag's name are read under one hold of the tree lock, so
        // both come from the same state of the tree. A tag without a parent gives its bare name.
        CLockGuard tree(g_configTreeLock);
        id = (item->tag->m_parent ? item->tag->m_parent->GetFullName() : std::string()) +
             item->tag->m_name;
      }
      a.szAccessPath = TaskWideString(std::string_view());
      a.szItemID = TaskWideString(id);
      // The VARIANT stays empty unless the tag is a scaled analog one and the array can be made.
      VariantInit(&a.vEUInfo);
      {
        CLockGuard values(g_tagValueLock);
        a.dwAccessRights = AccessRightsOf(*item->tag);
        a.vtCanonicalDataType = item->tag->m_value.vt;
        a.dwEUType = OPC_NOENUM;
        if (item->tag->m_scaling && item->tag->m_pAnalog) {
          a.dwEUType = OPC_ANALOG;
          if (SAFEARRAY *sa = SafeArrayCreateVector(VT_R8, 0, 2)) {
            double *d = nullptr;
            SafeArrayAccessData(sa, reinterpret_cast<void **>(&d));
            // Element 0 is the low engineering limit and element 1 the high one. Putting the array
            // in vEUInfo hands it to the client, who clears the VARIANT.
            d[0] = item->tag->m_pAnalog->m_engLow;
            d[1] = item->tag->m_pAnalog->m_engHigh;
            SafeArrayUnaccessData(sa);
            a.vEUInfo.vt = VT_ARRAY | VT_R8;
            a.vEUInfo.parray = sa;
          }
        }
      }
      ++filled;
    }
    *ppItemArray = out;
    if (pceltFetched) *pceltFetched = filled;
    return filled == celt ? S_OK : S_FALSE;
  }
  // Counts handles, including those of items removed since, while Next passes over the latter.
  // Asking for exactly what is left succeeds; asking for more moves to the end and returns
  // S_FALSE.
  HRESULT Skip(ULONG celt) override {
    std::lock_guard<std::mutex> g(mu_);
    size_t left = handles_.size() - pos_;
    if (celt > left) {
      pos_ = handles_.size();
      return S_FALSE;
    }
    pos_ += celt;
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> g(mu_);
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumOPCItemAttributes **out) override {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    // The copy shares the group reference but has its own handle list and position, so the two
    // enumerators then move independently. Holding mu_ keeps pos_ steady while it is copied.
    auto *e = new (std::nothrow) CEnumItemAttributes(group_, handles_, pos_);
    *out = e;
    if (!e) return E_OUTOFMEMORY;
    e->AddRef();
    return S_OK;
  }

 private:
  OpcObjectCount count_;
  const com::ComPtr<COPCGroupBase> group_;  // [RO]
  const std::vector<OPCHANDLE> handles_;    // [RO]
  std::mutex mu_;                           // rank: before the group's item lock
  size_t pos_;                              // [mu_]
};

}  // namespace

// ---- lifetime and state

COPCGroupBase::COPCGroupBase(CDoc *doc)
    : m_core(std::make_shared<GroupCore>(doc ? doc : g_pDocument, nullptr)),
      m_point(this, m_core.get()),
      m_timeBias(MachineTimeBias()) {
  m_core->AttachShell(&m_point);
}

// The core is detached from this shell and told to stop before the threads are dealt with. Both
// threads are moved to ReapThread, since destroying a std::thread that is still joinable ends the
// process. The advise sinks are released last.
COPCGroupBase::~COPCGroupBase() {
  m_core->DetachShell();
  m_core->Stop();
  if (m_thread.joinable()) ReapThread(std::move(m_thread));
  if (std::thread worker = m_core->TakeWorker(); worker.joinable()) ReapThread(std::move(worker));
  m_core->ReleaseAdviseSinks();
}

// Fills in the settings under the lock before polling is attached and the thread starts, so
// neither begins with half-set values. A null timeBias keeps the machine's bias from the
// constructor, and a null deadband keeps the member's initial value.
HRESULT COPCGroupBase::Init(const std::string &name, BOOL active, DWORD rate,
                            OPCHANDLE clientHandle, const LONG *timeBias, const FLOAT *deadband,
                            DWORD lcid, std::shared_ptr<ServerLink> link) {
  {
    CLockGuard lock(m_stateLock);
    m_link = std::move(link);
    m_core->link = m_link;
    m_name = name;
    m_core->active = active ? TRUE : FALSE;
    SetUpdateRate(rate);
    m_core->clientGroup = clientHandle;
    if (timeBias) m_timeBias = *timeBias;
    if (deadband) m_percentDeadband = *deadband;
    m_locale = lcid;
  }
  m_core->AttachPolling();
  try {
    m_thread = m_core->StartThread(m_core);
  } catch (const std::system_error &) {
    // std::thread reports a failed start by an exception, which must not cross the COM boundary,
    // so it becomes an HRESULT.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

std::string COPCGroupBase::Name() {
  CLockGuard lock(m_stateLock);
  return m_name;
}

// Takes m_stateLock itself; the lock meant by the name is another one, held by the caller.
void COPCGroupBase::SetNameLocked(const std::string &name) {
  CLockGuard lock(m_stateLock);
  m_name = name;
}

com::ComPtr<COPCServerBase> COPCGroupBase::Server() {
  com::ComPtr<COPCServerBase> out;
  if (!m_link) return out;
  CLockGuard lock(g_serverListLock);
  // The link holds a plain pointer, so the reference has to be taken under g_serverListLock and
  // may be refused. The false argument makes the ComPtr adopt that reference and not add a second
  // one. Callers must expect a null result.
  if (m_link->server && m_link->server->TryAddRefLocked())
    out = com::ComPtr<COPCServerBase>(m_link->server, false);
  return out;
}

// Returns E_FAIL from the method that uses it. Where a method has pointer results it nulls them
// first, so a refused client does not find a stale pointer to free.
#define REFUSE_WHEN_REMOVED(method)                                                             \
  do {                                                                                          \
    if (IsRemoved()) {                                                                          \
      QTRACE(kTraceOpc, "group %u: %s refused, the group was removed", ServerHandle(), method); \
      return E_FAIL;                                                                            \
    }                                                                                           \
  } while (0)

HRESULT COPCGroupBase::GetState(DWORD *pUpdateRate, BOOL *pActive, LPWSTR *ppName, LONG *pTimeBias,
                                FLOAT *pPercentDeadband, DWORD *pLCID, OPCHANDLE *phClientGroup,
                                OPCHANDLE *phServerGroup) {
  if (ppName) *ppName = nullptr;
  REFUSE_WHEN_REMOVED("GetState");
  CLockGuard lock(m_stateLock);
  // The name is the one step that can fail, so it comes first and a failure leaves the other
  // outputs unwritten. Any output pointer may be null.
  if (ppName) {
    *ppName = TaskWideString(m_name);
    if (!*ppName) return E_OUTOFMEMORY;
  }
  if (pUpdateRate) *pUpdateRate = m_core->updateRate;
  if (pActive) *pActive = m_core->active;
  if (pTimeBias) *pTimeBias = m_timeBias;
  if (pPercentDeadband) *pPercentDeadband = m_percentDeadband;
  if (pLCID) *pLCID = m_locale;
  if (phClientGroup) *phClientGroup = m_core->clientGroup;
  if (phServerGroup) *phServerGroup = ServerHandle();
  return S_OK;
}

// Null inputs leave their settings as they are, and the rate now in force is always reported. An
// adjusted rate gives OPC_S_UNSUPPORTEDRATE, a success code, and the other changes are still made.
// Work that needs itemLock or wakes the core waits until m_stateLock is released.
HRESULT COPCGroupBase::SetState(DWORD *pRequestedUpdateRate, DWORD *pRevisedUpdateRate,
                                BOOL *pActive, LONG *pTimeBias, FLOAT *pPercentDeadband,
                                DWORD *pLCID, OPCHANDLE *phClientGroup) {
  if (!pRevisedUpdateRate) return E_POINTER;
  REFUSE_WHEN_REMOVED("SetState");
  HRESULT hr = S_OK;
  bool deactivated = false, wake = false;
  {
    CLockGuard lock(m_stateLock);
    if (pRequestedUpdateRate) {
      SetUpdateRate(*pRequestedUpdateRate);
      if (m_core->updateRate != *pRequestedUpdateRate) hr = OPC_S_UNSUPPORTEDRATE;
      wake = true;
    }
    *pRevisedUpdateRate = m_core->updateRate;
    if (pTimeBias) m_timeBias = *pTimeBias;
    if (pPercentDeadband) m_percentDeadband = *pPercentDeadband;
    if (pLCID) m_locale = *pLCID;
    if (phClientGroup) m_core->clientGroup = *phClientGroup;
    if (pActive) {
      // Brought to TRUE or FALSE first, so that a client passing -1 to an active group is not
      // taken for a change.
      BOOL active = *pActive ? TRUE : FALSE;
      if (active != m_core->active) {
        m_core->active = active;
        deactivated = !active;
        wake = wake || active;
      }
    }
  }
  if (deactivated) {
    {
      CLockGuard lock(m_core->itemLock);
      // Every item is marked, whatever its own active flag, so no value from before the
      // deactivation keeps a good quality.
      for (auto &kv : m_core->items.Entries()) kv.second->quality = OPC_QUALITY_OUT_OF_SERVICE;
    }
    OnActiveChanged(TRUE);
  }
  if (wake) m_core->Wake();
  return hr;
}

HRESULT COPCGroupBase::SetName(LPCWSTR szName) {
  if (!szName) return E_POINTER;
  REFUSE_WHEN_REMOVED("SetName");
  com::ComPtr<COPCServerBase> server = Server();
  if (!server) return E_FAIL;
  // The rename is left to the server, whose result is returned; the local ComPtr keeps the server
  // alive during the call.
  return server->RenameGroup(this, NarrowFromWide(szName));
}

HRESULT COPCGroupBase::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) {
  if (!ppUnk) return E_POINTER;
  *ppUnk = nullptr;
  REFUSE_WHEN_REMOVED("CloneGroup");
  com::ComPtr<COPCServerBase> server = Server();
  if (!server) return E_FAIL;
  // The settings are copied out under the lock and AddGroup is called without it, so m_stateLock
  // is not held while the server does its work. The clone starts inactive and gets the settings
  // only, not the items. The two null arguments are the server handle and revised rate, which
  // CloneGroup has no way to return.
  DWORD rate;
  OPCHANDLE client;
  LONG bias;
  FLOAT deadband;
  DWORD lcid;
  {
    CLockGuard lock(m_stateLock);
    rate = m_core->updateRate;
    client = m_core->clientGroup;
    bias = m_timeBias;
    deadband = m_percentDeadband;
    lcid = m_locale;
  }
  return server->AddGroup(szName, FALSE, rate, client, &bias, &deadband, lcid, nullptr, nullptr,
                          riid, ppUnk);
}

// ---- items

HRESULT COPCGroupBase::ResolveItems(DWORD count, OPCITEMDEF *defs, bool add, OPCITEMRESULT *results,
                                    HRESULT *errors) {
  // Serves both AddItems (add true) and ValidateItems (add false). A failing entry does not stop
  // the rest: with the second of three ids unknown, errors holds S_OK, OPC_E_UNKNOWNITEMID, S_OK,
  // the second result stays zeroed and the call returns S_FALSE.
  GroupCore &core = *m_core;
  HRESULT all = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    const OPCITEMDEF &d = defs[i];
    std::string id = NarrowFromWide(d.szItemID);
    ODevice *device = nullptr;
    ORS485Tag *tag = core.doc ? core.doc->FindTagByItemId(id.c_str(), &device) : nullptr;
    if (!tag) {
      QTRACE(kTraceOpc, "group %u: item \"%s\" is not known", ServerHandle(), id.c_str());
      errors[i] = OPC_E_UNKNOWNITEMID;
      all = S_FALSE;
      continue;
    }
    VARTYPE canonical;
    DWORD rights;
    {
      CLockGuard values(g_tagValueLock);
      canonical = tag->m_requestedType;
      rights = AccessRightsOf(*tag);
    }
    results[i].vtCanonicalDataType = canonical;
    results[i].dwAccessRights = rights;
    errors[i] = S_OK;
    if (!add) {
      tag->Release();  // a stand-in tag made for the lookup goes away again
      continue;
    }
    auto item = std::shared_ptr<COPCItem>(new (std::nothrow) COPCItem(tag, device));
    // This must follow the COPCItem constructor, which takes its own reference; released earlier,
    // a tag made just for the lookup could be gone. It also runs when the allocation failed, so
    // the lookup's reference is not leaked.
    tag->Release();  // the item holds its own reference
    if (!item) {
      errors[i] = E_OUTOFMEMORY;
      all = S_FALSE;
      continue;
    }
    // The item is filled in before it enters the table, so other threads never find it half set.
    // VT_EMPTY as the requested type means the tag's canonical type.
    item->active = d.bActive ? TRUE : FALSE;
    item->client = d.hClient;
    item->requested = d.vtRequestedDataType == VT_EMPTY ? canonical : d.vtRequestedDataType;
    CLockGuard lock(core.itemLock);
    OPCHANDLE h = core.items.Insert(item);
    // Zero marks a failed insert, so it is never given out as a handle. The handle and the scan
    // list entry are set under the same lock as the insert.
    if (h == 0) {
      errors[i] = E_OUTOFMEMORY;
      all = S_FALSE;
      continue;
    }
    item->handle = h;
    results[i].hServer = h;
    if (item->active) core.AddToScanListLocked(*item);
  }
  return all;
}

HRESULT COPCGroupBase::AddItems(DWORD dwCount, OPCITEMDEF *pItemArray, OPCITEMRESULT **ppAddResults,
                                HRESULT **ppErrors) {
  if (ppAddResults) *ppAddResults = nullptr;
  if (ppErrors) *ppErrors = nullptr;
  if ((dwCount && !pItemArray) || !ppAddResults || !ppErrors) return E_POINTER;
  REFUSE_WHEN_REMOVED("AddItems");
  auto *results = TaskArray<OPCITEMRESULT>(dwCount);
  auto *errors = TaskArray<HRESULT>(dwCount);
  // One of the two may have been allocated; CoTaskMemFree ignores null, so both can be passed to
  // it.
  if (!results || !errors) {
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = ResolveItems(dwCount, pItemArray, true, results, errors);
  *ppAddResults = results;
  *ppErrors = errors;
  return hr;
}

// The unnamed BOOL asks for blobs, and it is ignored. The checks are those of AddItems, but no
// item is made and the hServer fields stay 0.
HRESULT COPCGroupBase::ValidateItems(DWORD dwCount, OPCITEMDEF *pItemArray, BOOL,
                                     OPCITEMRESULT **ppValidationResults, HRESULT **ppErrors) {
  if (ppValidationResults) *ppValidationResults = nullptr;
  if (ppErrors) *ppErrors = nullptr;
  if ((dwCount && !pItemArray) || !ppValidationResults || !ppErrors) return E_POINTER;
  REFUSE_WHEN_REMOVED("ValidateItems");
  auto *results = TaskArray<OPCITEMRESULT>(dwCount);
  auto *errors = TaskArray<HRESULT>(dwCount);
  if (!results || !errors) {
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = ResolveItems(dwCount, pItemArray, false, results, errors);
  *ppValidationResults = results;
  *ppErrors = errors;
  return hr;
}

// Runs fn under itemLock for each handle found, so fn must be short and must not wait for anything
// that needs that lock. Just an unknown handle turns the result into S_FALSE; what fn returns goes
// to its errors entry alone. Callers check ppErrors beforehand, and on E_OUTOFMEMORY no item was
// touched.
template <class F>
HRESULT COPCGroupBase::ForEachItem(DWORD count, const OPCHANDLE *handles, HRESULT **ppErrors,
                                   F fn) {
  auto *errors = TaskArray<HRESULT>(count);
  if (!errors) return E_OUTOFMEMORY;
  HRESULT all = S_OK;
  {
    CLockGuard lock(m_core->itemLock);
    for (DWORD i = 0; i < count; ++i) {
      std::shared_ptr<COPCItem> *item = m_core->items.Find(handles[i]);
      if (!item) {
        errors[i] = OPC_E_INVALIDHANDLE;
        all = S_FALSE;
        continue;
      }
      errors[i] = fn(i, *item);
    }
  }
  *ppErrors = errors;
  return all;
}

HRESULT COPCGroupBase::RemoveItems(DWORD dwCount, OPCHANDLE *phServer, HRESULT **ppErrors) {
  if (ppErrors) *ppErrors = nullptr;
  if ((dwCount && !phServer) || !ppErrors) return E_POINTER;
  REFUSE_WHEN_REMOVED("RemoveItems");
  GroupCore &core = *m_core;
  return ForEachItem(dwCount, phServer, ppErrors, [&](DWORD i, std::shared_ptr<COPCItem> &item) {
    // item refers to the table's own entry, which Take removes, so the code works on a copy from
    // here. Moving it to pending keeps the item from being destroyed under the lock. A handle
    // listed twice succeeds once and then gives OPC_E_INVALIDHANDLE.
    std::shared_ptr<COPCItem> taken = item;
    core.items.Take(phServer[i], &taken);  // the handle is invalid from now on
    core.pending.push_front(std::move(taken));
    return S_OK;
  });
}

HRESULT COPCGroupBase::SetActiveState(DWORD dwCount, OPCHANDLE *phServer, BOOL bActive,
                                      HRESULT **ppErrors) {
  if (ppErrors) *ppErrors = nullptr;
  if ((dwCount && !phServer) || !ppErrors) return E_POINTER;
  REFUSE_WHEN_REMOVED("SetActiveState");
  const BOOL active = bActive ? TRUE : FALSE;
  GroupCore &core = *m_core;
  HRESULT hr =
      ForEachItem(dwCount, phServer, ppErrors, [&](DWORD, std::shared_ptr<COPCItem> &item) {
        if (!active) item->quality = OPC_QUALITY_OUT_OF_SERVICE;
        // The scan list changes only when the state does: activating an active item again does not
        // add it twice. The flag is therefore updated after both tests.
        if (active && !item->active) core.AddToScanListLocked(*item);
        if (!active && item->active) core.RemoveFromScanListLocked(*item);
        item->active = active;
        return S_OK;
      });
  // One wake serves the whole batch, after ForEachItem has released itemLock.
  if (active) core.Wake();
  return hr;
}

HRESULT COPCGroupBase::SetClientHandles(DWORD dwCount, OPCHANDLE *phServer, OPCHANDLE *phClient,
                                        HRESULT **ppErrors) {
  if (ppErrors) *ppErrors = nullptr;
  if ((dwCount && (!phServer || !phClient)) || !ppErrors) return E_POINTER;
  REFUSE_WHEN_REMOVED("SetClientHandles");
  return ForEachItem(dwCount, phServer, ppErrors, [&](DWORD i, std::shared_ptr<COPCItem> &item) {
    item->client = phClient[i];
    return S_OK;
  });
}

HRESULT COPCGroupBase::SetDatatypes(DWORD dwCount, OPCHANDLE *phServer,
                                    VARTYPE *pRequestedDatatypes, HRESULT **ppErrors) {
  if (ppErrors) *ppErrors = nullptr;
  if ((dwCount && (!phServer || !pRequestedDatatypes)) || !ppErrors) return E_POINTER;
  REFUSE_WHEN_REMOVED("SetDatatypes");
  return ForEachItem(dwCount, phServer, ppErrors, [&](DWORD i, std::shared_ptr<COPCItem> &item) {
    item->requested = pRequestedDatatypes[i] == VT_EMPTY ? VARTYPE(VT_R8) : pRequestedDatatypes[i];
    return S_OK;
  });
}

HRESULT COPCGroupBase::CreateEnumerator(REFIID riid, LPUNKNOWN *ppUnk) {
  if (!ppUnk) return E_POINTER;
  *ppUnk = nullptr;
  REFUSE_WHEN_REMOVED("CreateEnumerator");
  std::vector<OPCHANDLE> handles;
  {
    // The handles are a snapshot: items added later do not appear in this enumerator, and removed
    // ones are skipped by its Next.
    CLockGuard lock(m_core->itemLock);
    for (auto &kv : m_core->items.Entries()) handles.push_back(kv.first);
  }
  auto *e =
      new (std::nothrow) CEnumItemAttributes(com::ComPtr<COPCGroupBase>(this), std::move(handles));
  if (!e) return E_OUTOFMEMORY;
  // hold takes the first reference. After a successful query the client's reference remains when
  // hold goes; after a failed one the enumerator is destroyed, and its reference on the group with
  // it.
  com::ComPtr<CEnumItemAttributes> hold(e);
  return e->QueryInterface(riid, reinterpret_cast<void **>(ppUnk));
}

// ---- connection point container

HRESULT COPCGroupBase::EnumConnectionPoints(IEnumConnectionPoints **ppenum) {
  if (!ppenum) return E_POINTER;
  return com::MakeEnumConnectionPoints({&m_point}, ppenum);
}

HRESULT COPCGroupBase::FindConnectionPoint(REFIID riid, IConnectionPoint **ppcp) {
  if (!ppcp) return E_POINTER;
  *ppcp = nullptr;
  // The data callback is the one outgoing interface offered here, matching the single point that
  // EnumConnectionPoints lists.
  if (riid != IID_IOPCDataCallback) return CONNECT_E_NOCONNECTION;
  // The point is a member of the group, not an object made for this call; the reference taken here
  // is the client's to release.
  m_point.AddRef();
  *ppcp = &m_point;
  return S_OK;
}

// ---- the group the server makes

COPCGroupObject::COPCGroupObject(CDoc *doc) : COPCGroupBase(doc) {}

// Raises anything below the minimum, 0 included, and leaves higher rates as asked. SetState
// compares the stored rate with the request to tell the client of the change. Init and SetState
// call this with m_stateLock held.
void COPCGroupObject::SetUpdateRate(DWORD rate) {
  Core().updateRate = rate < kMinimumUpdateRate ? kMinimumUpdateRate : rate;
}
