// The group's IOPCSyncIO, IOPCAsyncIO, IOPCAsyncIO2 and IDataObject: argument checks, handle
// resolution and queueing; the work itself is GroupCore's (group_io.cpp).
#include <cstring>
#include <new>

#include "opc/server/da1_stream.h"
#include "opc/server/group.h"
#include "win32/trace.h"

namespace {

// Gives out task memory, which the COM client later frees with CoTaskMemFree. A count of 0 still
// allocates one element, so a null result means only that memory ran out. The zero fill makes an
// HRESULT start as S_OK and a VARIANT as VT_EMPTY, so an entry nobody writes still has a defined
// value.
template <class T>
T *TaskArray(DWORD count) {
  auto *p = static_cast<T *>(CoTaskMemAlloc(size_t(count ? count : 1) * sizeof(T)));
  if (p) std::memset(static_cast<void *>(p), 0, size_t(count ? count : 1) * sizeof(T));
  return p;
}

// The mask keeps the two main quality bits and drops substatus and limits: 0xD8 & 0xC0 is 0xC0,
// which is good, while 0x40 stays 0x40 (uncertain) and is not.
bool Good(WORD quality) { return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD; }

}  // namespace

// Returns from the method that uses it, so it has to stand before that method allocates anything.
// The do/while (0) makes it a single statement that takes a semicolon.
#define REFUSE_WHEN_REMOVED(method)                                                             \
  do {                                                                                          \
    if (IsRemoved()) {                                                                          \
      QTRACE(kTraceOpc, "group %u: %s refused, the group was removed", ServerHandle(), method); \
      return E_FAIL;                                                                            \
    }                                                                                           \
  } while (0)

// Keeps items and errors in step with the caller's handles: for a valid, an unknown and a valid
// handle, items holds {a, null, c}, only errors[1] is OPC_E_INVALIDHANDLE and the result is
// S_FALSE. Callers must expect null entries. errors needs room for count codes.
HRESULT COPCGroupBase::Resolve(DWORD count, const OPCHANDLE *handles,
                               std::vector<std::shared_ptr<COPCItem>> &items, HRESULT *errors) {
  HRESULT all = S_OK;
  items.assign(count, nullptr);
  // The copied shared_ptrs keep the items alive once the lock is let go, even if one is then
  // removed from the group.
  CLockGuard lock(m_core->itemLock);
  for (DWORD i = 0; i < count; ++i) {
    if (std::shared_ptr<COPCItem> *p = m_core->items.Find(handles[i])) {
      items[i] = *p;
      errors[i] = S_OK;
    } else {
      errors[i] = OPC_E_INVALIDHANDLE;
      all = S_FALSE;
    }
  }
  return all;
}

// ---- IOPCSyncIO

HRESULT COPCGroupBase::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE *phServer,
                            OPCITEMSTATE **ppItemValues, HRESULT **ppErrors) {
  REFUSE_WHEN_REMOVED("Read");
  if (!phServer || !ppItemValues || !ppErrors) return E_POINTER;
  *ppItemValues = nullptr;
  *ppErrors = nullptr;
  auto *states = TaskArray<OPCITEMSTATE>(dwCount);
  auto *errors = TaskArray<HRESULT>(dwCount);
  if (!states || !errors) {
    // CoTaskMemFree accepts null, so it does not matter which of the two allocations failed.
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    return E_OUTOFMEMORY;
  }
  // The read fills in the type wanted for each item; the loop below converts the values whose type
  // differs.
  std::vector<VARTYPE> requested(dwCount, VT_EMPTY);
  HRESULT hr;
  if (dwSource == OPC_DS_CACHE) {
    hr = m_core->ReadCache(dwCount, phServer, states, errors, requested.data());
  } else {
    std::vector<std::shared_ptr<COPCItem>> items;
    // The result can be dropped: a bad handle is already recorded in errors and as a null item,
    // and the overall result comes from ReadItems.
    Resolve(dwCount, phServer, items, errors);
    hr = m_core->ReadItems(dwSource, items, states, errors, requested.data());
  }
  // Converts in place what was read successfully with good quality. Arrays, failed items and
  // values of lesser quality go out in the type they were read in.
  for (DWORD i = 0; i < dwCount; ++i) {
    OPCITEMSTATE &st = states[i];
    // Decided by the quality just read, not the item's cache.
    if (errors[i] != S_OK || (st.vDataValue.vt & VT_ARRAY) || !Good(st.wQuality) ||
        st.vDataValue.vt == requested[i])
      continue;
    // The conversion goes to a separate variant, so a failure leaves the value that was read
    // untouched and only the item's error changes.
    VARIANT v;
    VariantInit(&v);
    errors[i] = VariantChangeType(&v, &st.vDataValue, 0, requested[i]);
    if (errors[i] == S_OK) {
      // The old value must be cleared before it is overwritten, or a string in it would leak. The
      // assignment then moves ownership of v's contents into st, which is why v itself is not
      // cleared.
      VariantClear(&st.vDataValue);
      st.vDataValue = v;
    } else {
      // One failed conversion lowers the whole call to S_FALSE; the caller finds the item through
      // its error code.
      hr = S_FALSE;
    }
  }
  *ppItemValues = states;
  *ppErrors = errors;
  return hr;
}

HRESULT COPCGroupBase::Write(DWORD dwCount, OPCHANDLE *phServer, VARIANT *pItemValues,
                             HRESULT **ppErrors) {
  REFUSE_WHEN_REMOVED("Write");
  if (!phServer || !pItemValues || !ppErrors) return E_POINTER;
  *ppErrors = nullptr;
  auto *errors = TaskArray<HRESULT>(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  std::vector<std::shared_ptr<COPCItem>> items;
  // Unknown handles stay as null items, so pItemValues[i] still belongs to items[i] when
  // WriteItems walks them.
  Resolve(dwCount, phServer, items, errors);
  HRESULT hr = m_core->WriteItems(items, pItemValues, errors);
  *ppErrors = errors;
  return hr;
}

// ---- queueing

HRESULT COPCGroupBase::QueueItems(AsyncRequestKind kind, DWORD connection, OPCDATASOURCE source,
                                  DWORD transaction, DWORD count, OPCHANDLE *handles,
                                  VARIANT *values, DWORD *id, HRESULT **ppErrors) {
  // Common path of the DA 1.0 and DA 2.0 reads and writes. The callers have checked the pointers
  // and set *ppErrors to null, so a return that does not set it leaves null there.
  const bool da2 = IsDA2(kind);
  {
    CLockGuard lock(m_core->itemLock);
    // An early refusal before any allocation. The lock is let go again, so the queue may fill up
    // meanwhile; the answer of Queue below is the one that counts.
    if (m_core->queue.size() > GroupCore::kQueueLimit) return CONNECT_E_ADVISELIMIT;
  }
  auto *errors = TaskArray<HRESULT>(count);
  if (!errors) return E_OUTOFMEMORY;
  // An empty DA 2.0 request queues nothing but still hands out an array. An empty DA 1.0 request
  // ends the same way further down, where r->items is empty.
  if (da2 && count == 0) {
    *ppErrors = errors;
    return S_FALSE;
  }
  std::vector<std::shared_ptr<COPCItem>> items;
  HRESULT all = Resolve(count, handles, items, errors);
  auto r = std::unique_ptr<AsyncRequest>(new (std::nothrow) AsyncRequest);
  if (!r) {
    CoTaskMemFree(errors);
    return E_OUTOFMEMORY;
  }
  r->kind = kind;
  r->connection = connection;
  r->source = source;
  r->transaction = transaction;
  for (DWORD i = 0; i < count; ++i) {
    // The request holds the valid items only, so its indexes differ from the caller's: with the
    // second of three handles bad, the third item and its value both land at index 1. Items,
    // errors and values must therefore be pushed together.
    if (!items[i]) continue;
    r->items.push_back(items[i]);
    r->errors.push_back(S_OK);
    if (values) {
      // The caller's values are theirs again once this call returns, while the request waits in
      // the queue, so it needs its own copies.
      VARIANT v;
      VariantInit(&v);
      if (FAILED(VariantCopy(&v, &values[i]))) {
        CoTaskMemFree(errors);
        return E_OUTOFMEMORY;
      }
      r->values.push_back(v);
    }
  }
  // DA 1.0 requests with an invalid handle are not queued at all; DA 2.0 ones for the valid
  // handles, when there is any.
  if ((!da2 && all != S_OK) || r->items.empty()) {
    *ppErrors = errors;
    return S_FALSE;
  }
  // Queue takes over the request; r must not be used after this.
  HRESULT hr = m_core->Queue(std::move(r), id);
  if (hr == CONNECT_E_ADVISELIMIT) {
    CoTaskMemFree(errors);
    return hr;
  }
  *ppErrors = errors;
  // S_FALSE here means the request is queued for the valid handles. The same code above means
  // nothing was queued, so the client has to look at the error array to tell them apart.
  return FAILED(hr) ? hr : all;
}

// ---- IOPCAsyncIO

HRESULT COPCGroupBase::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                            OPCHANDLE *phServer, DWORD *pTransactionID, HRESULT **ppErrors) {
  REFUSE_WHEN_REMOVED("Read");
  if (!phServer || !pTransactionID || !ppErrors) return E_INVALIDARG;
  *ppErrors = nullptr;
  GroupCore::Slot slot = GroupCore::SlotOf(dwConnection);
  // Only the two data slots can receive a read result; the write-complete slot is refused here.
  if (slot != GroupCore::kSlotData && slot != GroupCore::kSlotDataTime) return E_INVALIDARG;
  {
    // The lock covers just the look at the slot and is let go before QueueItems, which takes it
    // again. The sink may be withdrawn in between.
    CLockGuard lock(m_core->itemLock);
    if (!m_core->adviseSinks[slot]) return CONNECT_E_NOCONNECTION;
  }
  return QueueItems(AsyncRequestKind::kRead1, dwConnection, dwSource, 0, dwCount, phServer, nullptr,
                    pTransactionID, ppErrors);
}

HRESULT COPCGroupBase::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE *phServer,
                             VARIANT *pItemValues, DWORD *pTransactionID, HRESULT **ppErrors) {
  REFUSE_WHEN_REMOVED("Write");
  if (!phServer || !pItemValues || !pTransactionID || !ppErrors) return E_POINTER;
  *ppErrors = nullptr;
  if (GroupCore::SlotOf(dwConnection) != GroupCore::kSlotWriteComplete)
    return CONNECT_E_NOCONNECTION;
  {
    CLockGuard lock(m_core->itemLock);
    if (!m_core->adviseSinks[GroupCore::kSlotWriteComplete]) return CONNECT_E_NOCONNECTION;
  }
  // DA 1.0 clients bring no transaction number, so 0 is stored, and the id the queue gives out
  // serves as the transaction id.
  return QueueItems(AsyncRequestKind::kWrite1, dwConnection, OPC_DS_DEVICE, 0, dwCount, phServer,
                    pItemValues, pTransactionID, ppErrors);
}

HRESULT COPCGroupBase::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD *pTransactionID) {
  REFUSE_WHEN_REMOVED("Refresh");
  if (!m_core->active) return E_FAIL;
  if (!pTransactionID) return E_POINTER;
  GroupCore::Slot slot = GroupCore::SlotOf(dwConnection);
  if (slot != GroupCore::kSlotData && slot != GroupCore::kSlotDataTime) return E_INVALIDARG;
  {
    CLockGuard lock(m_core->itemLock);
    if (!m_core->adviseSinks[slot]) return CONNECT_E_NOCONNECTION;
  }
  // Built by hand and not through QueueItems because a refresh names no handles; the request's
  // item list stays empty.
  auto r = std::unique_ptr<AsyncRequest>(new (std::nothrow) AsyncRequest);
  if (!r) return E_OUTOFMEMORY;
  r->kind = AsyncRequestKind::kRefresh1;
  r->connection = dwConnection;
  r->source = dwSource;
  return m_core->Queue(std::move(r), pTransactionID);
}

// A successful cancel returns the request taken from the queue, and it is destroyed right here.
// Unlike Cancel2, no completion is sent.
HRESULT COPCGroupBase::Cancel(DWORD dwTransactionID) {
  return m_core->Cancel(dwTransactionID, false) ? S_OK : E_FAIL;
}

// ---- IOPCAsyncIO2

HRESULT COPCGroupBase::Read(DWORD dwCount, OPCHANDLE *phServer, DWORD dwTransactionID,
                            DWORD *pdwCancelID, HRESULT **ppErrors) {
  REFUSE_WHEN_REMOVED("Read");
  if (!phServer || !pdwCancelID || !ppErrors) return E_INVALIDARG;
  *ppErrors = nullptr;
  // Two numbers are in play: dwTransactionID is the client's own and is kept in the request, while
  // pdwCancelID receives the queue's id, which Cancel2 expects.
  return QueueItems(AsyncRequestKind::kRead2, 0, OPC_DS_DEVICE, dwTransactionID, dwCount, phServer,
                    nullptr, pdwCancelID, ppErrors);
}

HRESULT COPCGroupBase::Write(DWORD dwCount, OPCHANDLE *phServer, VARIANT *pItemValues,
                             DWORD dwTransactionID, DWORD *pdwCancelID, HRESULT **ppErrors) {
  REFUSE_WHEN_REMOVED("Write");
  if (!phServer || !pItemValues || !pdwCancelID || !ppErrors) return E_POINTER;
  *ppErrors = nullptr;
  return QueueItems(AsyncRequestKind::kWrite2, 0, OPC_DS_DEVICE, dwTransactionID, dwCount, phServer,
                    pItemValues, pdwCancelID, ppErrors);
}

HRESULT COPCGroupBase::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD *pdwCancelID) {
  REFUSE_WHEN_REMOVED("Refresh2");
  if (!m_core->active) return E_FAIL;
  {
    CLockGuard lock(m_core->itemLock);
    // A group with no active item has nothing to refresh: three items, all inactive, give E_FAIL,
    // and so does an empty group.
    bool any = false;
    for (auto &kv : m_core->items.Entries()) any = any || kv.second->active;
    if (!any) return E_FAIL;
  }
  if (!pdwCancelID) return E_POINTER;
  auto r = std::unique_ptr<AsyncRequest>(new (std::nothrow) AsyncRequest);
  if (!r) return E_OUTOFMEMORY;
  r->kind = AsyncRequestKind::kRefresh2;
  r->source = dwSource;
  r->transaction = dwTransactionID;
  return m_core->Queue(std::move(r), pdwCancelID);
}

HRESULT COPCGroupBase::Cancel2(DWORD dwCancelID) {
  std::unique_ptr<AsyncRequest> r = m_core->Cancel(dwCancelID, true);
  if (!r) return E_FAIL;
  // Copied out first because the request, with its references to items, is destroyed before the
  // client's sink is called.
  const DWORD transaction = r->transaction;
  r.reset();
  m_core->SendCancelComplete(transaction);
  return S_OK;
}

HRESULT COPCGroupBase::SetEnable(BOOL bEnable) {
  // Normalised, so GetEnable reports 1 even when the client passed -1 (VARIANT_TRUE).
  m_core->callbacksEnabled = bEnable ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCGroupBase::GetEnable(BOOL *pbEnable) {
  if (!pbEnable) return E_POINTER;
  *pbEnable = m_core->callbacksEnabled;
  return S_OK;
}

// ---- IDataObject

HRESULT COPCGroupBase::QueryGetData(FORMATETC *format) {
  if (!format) return E_POINTER;
  // The medium must be exactly TYMED_HGLOBAL; a combination such as TYMED_HGLOBAL | TYMED_ISTREAM
  // (1 | 4 = 5) is turned down.
  if (format->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
  GroupCore::Slot slot = GroupCore::SlotOf(format->cfFormat);
  // The write-complete format can be advised but not fetched, as it stands for an event and not
  // for data.
  return slot == GroupCore::kSlotData || slot == GroupCore::kSlotDataTime ? S_OK : DV_E_FORMATETC;
}

HRESULT COPCGroupBase::GetData(FORMATETC *format, STGMEDIUM *medium) {
  if (!format || !medium) return E_INVALIDARG;
  HRESULT hr = QueryGetData(format);
  if (hr != S_OK) return hr;
  bool withTime = GroupCore::SlotOf(format->cfFormat) == GroupCore::kSlotDataTime;
  return m_core->BuildStream(withTime, 0, medium) ? S_OK : E_OUTOFMEMORY;
}

// Each slot holds one sink, and the connection number given out is the clipboard format itself.
// That lets DUnadvise and the DA 1.0 calls find the slot again with SlotOf, without a table of
// connections.
HRESULT COPCGroupBase::DAdvise(FORMATETC *format, DWORD advf, IAdviseSink *sink,
                               DWORD *connection) {
  REFUSE_WHEN_REMOVED("DAdvise");
  if (!format || !sink || !connection) return E_POINTER;
  *connection = 0;
  if (format->ptd || format->dwAspect != DVASPECT_CONTENT || format->lindex != -1 ||
      format->tymed != TYMED_HGLOBAL)
    return E_FAIL;
  GroupCore::Slot slot = GroupCore::SlotOf(format->cfFormat);
  if (slot == GroupCore::kSlots) return E_FAIL;
  {
    CLockGuard lock(m_core->itemLock);
    if (m_core->adviseSinks[slot]) return CONNECT_E_ADVISELIMIT;
  }
  // Queried with no lock held: the sink may live in another process.
  com::ComPtr<IAdviseSink> held;
  HRESULT hr = sink->QueryInterface(IID_IAdviseSink, held.put_void());
  if (FAILED(hr)) return hr;
  bool taken = false;
  {
    // The slot must be looked at again: two callers can both pass the first check, and the second
    // to get here finds the slot filled and leaves taken false.
    CLockGuard lock(m_core->itemLock);
    if (!m_core->adviseSinks[slot]) {
      m_core->adviseSinks[slot] = held;
      taken = true;
    }
  }
  if (!taken) return CONNECT_E_ADVISELIMIT;  // another advise came first; held is released here
  *connection = format->cfFormat;
  // Runs with the lock let go, after the sink is stored, so the new sink is in place for the first
  // data.
  if ((advf & ADVF_PRIMEFIRST) && slot != GroupCore::kSlotWriteComplete) m_core->PrimeStream(slot);
  return S_OK;
}

HRESULT COPCGroupBase::DUnadvise(DWORD connection) {
  GroupCore::Slot slot = GroupCore::SlotOf(connection);
  if (slot == GroupCore::kSlots) return OLE_E_NOCONNECTION;
  com::ComPtr<IAdviseSink> gone;
  {
    CLockGuard lock(m_core->itemLock);
    // Moving the pointer out leaves the slot empty, so a new DAdvise can take it and a second
    // DUnadvise gets OLE_E_NOCONNECTION.
    gone = std::move(m_core->adviseSinks[slot]);
  }
  return gone ? S_OK : OLE_E_NOCONNECTION;  // released here, outside the lock
}
