// Proxies and stubs of the OPC group interfaces: IOPCGroupStateMgt, IOPCItemMgt,
// IEnumOPCItemAttributes, IOPCSyncIO, IOPCAsyncIO, IOPCAsyncIO2 and IOPCDataCallback.
#include "opc_marshalers.h"

// Each stub switches on its interface's method enum: one that misses a method does not build.
#pragma GCC diagnostic error "-Wswitch"

namespace opc::wire {
namespace {
using com::ComPtr;
using com::rpc::Proxy;
using com::rpc::ProxyManager;
using com::rpc::RPC_E_INVALID_METHOD;

// Carries calls on the OPC group interfaces between a client-side proxy and a stub beside the real
// object. A proxy method writes its arguments, with a mask byte where result pointers are
// optional, sends them and unpacks the reply. The stub reads them in the same order, calls the
// object and writes its HRESULT, with the results following on success. The two halves share no
// layout description, so a change to one must be mirrored in the other. RegisterOpcMarshalers
// registers the pairs at start-up. The limit below bounds one Next request.
constexpr ULONG kMaxFetch = 1u << 20;

// Reads an errors array (and nothing else) as the last part of a reply.
HRESULT FinishErrors(Reader &in, DWORD count, HRESULT **ppErrors, HRESULT hr) {
  HRESULT *errs = nullptr;
  // The chain stops at the first failure. errs starts as null and CoTaskMemFree accepts null, so
  // the one exit below serves a short array, trailing data and an array that was asked for but not
  // sent.
  if (!ReadOutArray<HrC>(in, count, &errs) || !in.Done() || Missing(ppErrors, count, errs)) {
    CoTaskMemFree(errs);
    return RPC_E_INVALID_DATA;
  }
  // The caller now owns the array. Passing hr through instead of S_OK keeps S_FALSE, which tells
  // the caller to look at the per-item errors.
  Give(ppErrors, errs);
  return hr;
}

// Ends a stub whose one result is an errors array, and takes ownership of errs: it is written on
// success and freed in both cases. FinishErrors reads this layout on the other side.
void ReplyErrors(Writer &out, HRESULT hr, DWORD count, HRESULT *errs) {
  out.I32(hr);
  if (SUCCEEDED(hr)) WriteOutArray<HrC>(out, count, errs);
  CoTaskMemFree(errs);
}

// ---- IOPCGroupStateMgt
HRESULT StubState(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCGroupStateMgtMethod;
  // The cast is unchecked, so obj must really be this interface's pointer; the registration table
  // at the end of the file pairs the stub with the matching interface id.
  auto *g = static_cast<IOPCGroupStateMgt *>(obj);
  uint8_t mask = 0;
  switch (M(method)) {
    case M::kGetState: {
      if (!in.U8(&mask) || !in.Done()) BAD_DATA;
      DWORD rate = 0, lcid = 0;
      BOOL active = 0;
      LPWSTR name = nullptr;
      LONG bias = 0;
      FLOAT deadband = 0;
      OPCHANDLE hc = 0, hs = 0;
      // The mask has one bit per out pointer, in argument order from bit 0 for the rate to bit 7
      // for the server handle. A client asking for just the active flag and the name sends 2 + 4 =
      // 6, and the object sees null for the other six, as it would in a direct call.
      HRESULT hr = g->GetState((mask & 1) ? &rate : nullptr, (mask & 2) ? &active : nullptr,
                               (mask & 4) ? &name : nullptr, (mask & 8) ? &bias : nullptr,
                               (mask & 16) ? &deadband : nullptr, (mask & 32) ? &lcid : nullptr,
                               (mask & 64) ? &hc : nullptr, (mask & 128) ? &hs : nullptr);
      out.I32(hr);
      // The eight values are sent whatever the mask says, with zeros or a null name for those not
      // requested. The proxy can then read one fixed layout.
      if (SUCCEEDED(hr)) {
        out.U32(rate);
        out.I32(active);
        out.Str(name);
        out.I32(bias);
        out.F32(deadband);
        out.U32(lcid);
        out.U32(hc);
        out.U32(hs);
      }
      // The object allocated the name for its caller, which here is the stub, so it is freed once
      // it has been copied into the reply.
      CoTaskMemFree(name);
      // S_OK says the call was carried out and answered. The method's own failure, if there is
      // one, travels as the HRESULT at the start of the reply.
      return S_OK;
    }
    case M::kSetState: {
      bool hRate, hActive, hBias, hDead, hLcid, hClient;
      uint32_t rate = 0, lcid = 0, hc = 0;
      int32_t active = 0, bias = 0;
      float dead = 0;
      // An optional input is a presence flag, followed by its value if the flag is set. A call
      // that sets just the active state sends flag 0 for the rate, flag 1 and the value, four more
      // 0 flags and the mask. Reading a value without testing its flag would shift the fields
      // after it.
      if (!in.Present(&hRate) || (hRate && !in.U32(&rate)) || !in.Present(&hActive) ||
          (hActive && !in.I32(&active)) || !in.Present(&hBias) || (hBias && !in.I32(&bias)) ||
          !in.Present(&hDead) || (hDead && !in.F32(&dead)) || !in.Present(&hLcid) ||
          (hLcid && !in.U32(&lcid)) || !in.Present(&hClient) || (hClient && !in.U32(&hc)) ||
          !in.U8(&mask) || !in.Done())
        BAD_DATA;
      DWORD revised = 0;
      HRESULT hr =
          g->SetState(hRate ? &rate : nullptr, (mask & 1) ? &revised : nullptr,
                      hActive ? &active : nullptr, hBias ? &bias : nullptr, hDead ? &dead : nullptr,
                      hLcid ? &lcid : nullptr, hClient ? &hc : nullptr);
      out.I32(hr);
      // Sent even if the client passed no pointer for it, because the proxy reads this field on
      // every success.
      if (SUCCEEDED(hr)) out.U32(revised);
      return S_OK;
    }
    case M::kSetName: {
      InStr name;
      if (!name.Read(in) || !in.Done()) BAD_DATA;
      out.I32(g->SetName(name.get()));
      return S_OK;
    }
    case M::kCloneGroup: {
      InStr name;
      IID riid;
      if (!name.Read(in) || !in.Guid(&riid) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      // The new object has to be marshaled as riid. An unknown id is refused before the call, so
      // no group is cloned that could not be handed back.
      if (!KnownInterface(riid)) {
        out.I32(E_NOINTERFACE);
        return S_OK;
      }
      // Holds the stub's own reference, which is released on return after the interface has been
      // written to the reply.
      ComPtr<IUnknown> clone;
      HRESULT hr = g->CloneGroup(name.get(), riid, (mask & 1) ? clone.put() : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(clone.get(), riid);
      return S_OK;
    }
  }
  // The method number comes from the wire and need not match an enumerator; such a number falls
  // through to here. A default label would do the same but would turn off the -Wswitch check.
  return RPC_E_INVALID_METHOD;
}

// Client side of StubState. The order and width of the writes in a method must match the reads in
// the stub's case of the same name.
class StateProxy : public Proxy<IOPCGroupStateMgt> {
 public:
  explicit StateProxy(ProxyManager *m) : Proxy(m, IID_IOPCGroupStateMgt) {}

 private:
  using M = IOPCGroupStateMgtMethod;

 public:
  HRESULT GetState(DWORD *pRate, BOOL *pActive, LPWSTR *ppName, LONG *pBias, FLOAT *pDead,
                   DWORD *pLcid, OPCHANDLE *phClient, OPCHANDLE *phServer) override {
    // Cleared before the call, so a failure leaves the caller a null it can pass to CoTaskMemFree
    // instead of a stale pointer.
    if (ppName) *ppName = nullptr;
    Writer w = Args();
    w.U8(Mask(pRate, pActive, ppName, pBias, pDead, pLcid, phClient, phServer));
    Reply r;
    HRESULT hr = Call(Num(M::kGetState), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t rate = 0, lcid = 0, hc = 0, hs = 0;
    int32_t active = 0, bias = 0;
    float dead = 0;
    LPWSTR name = nullptr;
    // The whole reply is parsed into locals first. A malformed one therefore leaves the caller's
    // variables as they were, apart from the name pointer cleared above, and a name already read
    // is freed.
    if (!r.in.U32(&rate) || !r.in.I32(&active) || !r.in.StrTask(&name) || !r.in.I32(&bias) ||
        !r.in.F32(&dead) || !r.in.U32(&lcid) || !r.in.U32(&hc) || !r.in.U32(&hs) || !r.in.Done() ||
        Missing(ppName, 1, name)) {
      CoTaskMemFree(name);
      return RPC_E_INVALID_DATA;
    }
    if (pRate) *pRate = rate;
    if (pActive) *pActive = active;
    Give(ppName, name);
    if (pBias) *pBias = bias;
    if (pDead) *pDead = dead;
    if (pLcid) *pLcid = lcid;
    if (phClient) *phClient = hc;
    if (phServer) *phServer = hs;
    return hr;
  }
  HRESULT SetState(DWORD *pRate, DWORD *pRevised, BOOL *pActive, LONG *pBias, FLOAT *pDead,
                   DWORD *pLcid, OPCHANDLE *phClient) override {
    Writer w = Args();
    // Present writes the flag and tells whether the value has to follow, which is the pattern
    // StubState reads back. The six optional inputs must keep this order.
    if (w.Present(pRate)) w.U32(*pRate);
    if (w.Present(pActive)) w.I32(*pActive);
    if (w.Present(pBias)) w.I32(*pBias);
    if (w.Present(pDead)) w.F32(*pDead);
    if (w.Present(pLcid)) w.U32(*pLcid);
    if (w.Present(phClient)) w.U32(*phClient);
    w.U8(Mask(pRevised));
    Reply r;
    HRESULT hr = Call(Num(M::kSetState), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t rev = 0;
    // The revised rate is taken off the reply even when pRevised is null; otherwise the Done check
    // would see it as trailing data.
    if (!r.in.U32(&rev) || !r.in.Done()) return RPC_E_INVALID_DATA;
    if (pRevised) *pRevised = rev;
    return hr;
  }
  HRESULT SetName(LPCWSTR name) override {
    Writer w = Args();
    w.Str(name);
    Reply r;
    // The reply holds nothing beyond the HRESULT, so the result of Call is the result of the
    // method.
    return Call(Num(M::kSetName), w, &r);
  }
  HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN *ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    Writer w = Args();
    w.Str(name);
    w.Guid(riid);
    // The stub creates the clone just if this bit is set; a null ppUnk reaches the object as null,
    // and the object decides how to answer.
    w.U8(Mask(ppUnk));
    return ObjectGiven(
        CallForInterface(Num(M::kCloneGroup), w, riid, reinterpret_cast<void **>(ppUnk)), ppUnk);
  }
};

// ---- IOPCItemMgt
HRESULT StubItems(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCItemMgtMethod;
  auto *m = static_cast<IOPCItemMgt *>(obj);
  uint8_t mask = 0;
  uint32_t count = 0;
  switch (M(method)) {
    case M::kAddItems:
    // The two requests have the same layout except for the blob flag, which kValidateItems carries
    // between the definitions and the mask. AddOrValidate in the proxy makes the same distinction.
    case M::kValidateItems: {
      ItemDefs defs;
      int32_t blobUpdate = 0;
      if (!in.U32(&count) || !defs.Read(in, count) ||
          (M(method) == M::kValidateItems && !in.I32(&blobUpdate)) || !in.U8(&mask) || !in.Done())
        BAD_DATA;
      OPCITEMRESULT *res = nullptr;
      HRESULT *errs = nullptr;
      HRESULT hr =
          M(method) == M::kAddItems
              ? m->AddItems(count, defs.data(), (mask & 1) ? &res : nullptr,
                            (mask & 2) ? &errs : nullptr)
              : m->ValidateItems(count, defs.data(), blobUpdate, (mask & 1) ? &res : nullptr,
                                 (mask & 2) ? &errs : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) {
        // Results first, then errors: the proxy reads them back in this order. An array that was
        // not requested is still null here but is written all the same, so the layout holds.
        WriteOutArray<ItemResultC>(out, count, res);
        WriteOutArray<HrC>(out, count, errs);
      }
      // An OPCITEMRESULT can own a blob, so the results are freed through their codec with the
      // count, while the errors are one flat block.
      FreeOutArray<ItemResultC>(count, res);
      CoTaskMemFree(errs);
      return S_OK;
    }
    case M::kRemoveItems:
    case M::kSetActiveState: {
      InArray<U32C> hs;
      int32_t active = 0;
      // The count comes first because the array reads depend on it. The active flag is on the wire
      // for kSetActiveState alone, and the short-circuit leaves it unread for kRemoveItems.
      if (!in.U32(&count) || !hs.Read(in, count) ||
          (M(method) == M::kSetActiveState && !in.I32(&active)) || !in.U8(&mask) || !in.Done())
        BAD_DATA;
      HRESULT *errs = nullptr;
      HRESULT hr = M(method) == M::kRemoveItems
                       ? m->RemoveItems(count, hs.data(), (mask & 1) ? &errs : nullptr)
                       : m->SetActiveState(count, hs.data(), active, (mask & 1) ? &errs : nullptr);
      ReplyErrors(out, hr, count, errs);
      return S_OK;
    }
    case M::kSetClientHandles: {
      InArray<U32C> hs, hc;
      // One count governs both arrays: entry i of hc is the new client handle for the item whose
      // server handle is entry i of hs.
      if (!in.U32(&count) || !hs.Read(in, count) || !hc.Read(in, count) || !in.U8(&mask) ||
          !in.Done())
        BAD_DATA;
      HRESULT *errs = nullptr;
      HRESULT hr = m->SetClientHandles(count, hs.data(), hc.data(), (mask & 1) ? &errs : nullptr);
      ReplyErrors(out, hr, count, errs);
      return S_OK;
    }
    case M::kSetDatatypes: {
      InArray<U32C> hs;
      InArray<U16C> vts;
      if (!in.U32(&count) || !hs.Read(in, count) || !vts.Read(in, count) || !in.U8(&mask) ||
          !in.Done())
        BAD_DATA;
      HRESULT *errs = nullptr;
      HRESULT hr = m->SetDatatypes(count, hs.data(), vts.data(), (mask & 1) ? &errs : nullptr);
      ReplyErrors(out, hr, count, errs);
      return S_OK;
    }
    case M::kCreateEnumerator: {
      IID riid;
      if (!in.Guid(&riid) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      // As in CloneGroup, an id that can't be marshaled is refused before the object makes an
      // enumerator for it.
      if (!KnownInterface(riid)) {
        out.I32(E_NOINTERFACE);
        return S_OK;
      }
      ComPtr<IUnknown> e;
      HRESULT hr = m->CreateEnumerator(riid, (mask & 1) ? e.put() : nullptr);
      out.I32(hr);
      // S_FALSE: no items, and no enumerator.
      if (SUCCEEDED(hr)) out.Interface(e.get(), riid);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

// Client side of StubItems. A missing input array with a non-zero count is refused locally with
// E_INVALIDARG, without a round trip. A count of 0 is still sent, so the server decides what an
// empty request means.
class ItemsProxy : public Proxy<IOPCItemMgt> {
 public:
  explicit ItemsProxy(ProxyManager *m) : Proxy(m, IID_IOPCItemMgt) {}

 private:
  using M = IOPCItemMgtMethod;

 public:
  HRESULT AddItems(DWORD count, OPCITEMDEF *items, OPCITEMRESULT **ppRes,
                   HRESULT **ppErrors) override {
    return AddOrValidate(M::kAddItems, count, items, FALSE, ppRes, ppErrors);
  }
  HRESULT ValidateItems(DWORD count, OPCITEMDEF *items, BOOL blobUpdate, OPCITEMRESULT **ppRes,
                        HRESULT **ppErrors) override {
    return AddOrValidate(M::kValidateItems, count, items, blobUpdate, ppRes, ppErrors);
  }
  HRESULT RemoveItems(DWORD count, OPCHANDLE *hs, HRESULT **ppErrors) override {
    // Comes before the argument check so that the early return also leaves the caller's pointer
    // cleared.
    Null(ppErrors);
    if (count && !hs) return E_INVALIDARG;
    Writer w = Args();
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    w.U8(Mask(ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kRemoveItems), w, &r);
    if (FAILED(hr)) return hr;
    // By now hr is a success code, which FinishErrors relies on: it returns this value when the
    // errors array is good and RPC_E_INVALID_DATA when it is not.
    return FinishErrors(r.in, count, ppErrors, hr);
  }
  HRESULT SetActiveState(DWORD count, OPCHANDLE *hs, BOOL active, HRESULT **ppErrors) override {
    Null(ppErrors);
    if (count && !hs) return E_INVALIDARG;
    Writer w = Args();
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    w.I32(active);
    w.U8(Mask(ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kSetActiveState), w, &r);
    if (FAILED(hr)) return hr;
    return FinishErrors(r.in, count, ppErrors, hr);
  }
  HRESULT SetClientHandles(DWORD count, OPCHANDLE *hs, OPCHANDLE *hc, HRESULT **ppErrors) override {
    Null(ppErrors);
    // Both arrays are needed for a non-zero count, since the stub hands them to the object under
    // the same count.
    if (count && (!hs || !hc)) return E_INVALIDARG;
    Writer w = Args();
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    WriteInArray<U32C>(w, count, hc);
    w.U8(Mask(ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kSetClientHandles), w, &r);
    if (FAILED(hr)) return hr;
    return FinishErrors(r.in, count, ppErrors, hr);
  }
  HRESULT SetDatatypes(DWORD count, OPCHANDLE *hs, VARTYPE *vts, HRESULT **ppErrors) override {
    Null(ppErrors);
    if (count && (!hs || !vts)) return E_INVALIDARG;
    Writer w = Args();
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    // VARTYPE is 16 bits wide, hence the U16C codec here and in the stub, unlike the 32-bit
    // handles before it.
    WriteInArray<U16C>(w, count, vts);
    w.U8(Mask(ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kSetDatatypes), w, &r);
    if (FAILED(hr)) return hr;
    return FinishErrors(r.in, count, ppErrors, hr);
  }
  HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN *ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    Writer w = Args();
    w.Guid(riid);
    w.U8(Mask(ppUnk));
    // An empty enumeration may answer S_FALSE with no object. This option lets that through;
    // CloneGroup and Clone use the default instead.
    return ObjectGiven(
        CallForInterface(Num(M::kCreateEnumerator), w, riid, reinterpret_cast<void **>(ppUnk)),
        ppUnk, NullObject::kAllowedWithSFalse);
  }

 private:
  // Shared by AddItems and ValidateItems. The FALSE that AddItems passes as blobUpdate is not
  // sent.
  HRESULT AddOrValidate(M method, DWORD count, OPCITEMDEF *items, BOOL blobUpdate,
                        OPCITEMRESULT **ppRes, HRESULT **ppErrors) {
    Null(ppRes, ppErrors);
    if (count && !items) return E_INVALIDARG;
    Writer w = Args();
    w.U32(count);
    ItemDefs::Write(w, count, items);
    if (method == M::kValidateItems) w.I32(blobUpdate);
    w.U8(Mask(ppRes, ppErrors));
    Reply r;
    HRESULT hr = Call(Num(method), w, &r);
    if (FAILED(hr)) return hr;
    OPCITEMRESULT *res = nullptr;
    HRESULT *errs = nullptr;
    // Both arrays are read before either is given out. If the errors turn out to be bad, the
    // results already read are freed too, and the caller keeps the nulls set at the top.
    if (!ReadOutArray<ItemResultC>(r.in, count, &res) || !ReadOutArray<HrC>(r.in, count, &errs) ||
        !r.in.Done() || Missing(ppRes, count, res) || Missing(ppErrors, count, errs)) {
      FreeOutArray<ItemResultC>(count, res);
      CoTaskMemFree(errs);
      return RPC_E_INVALID_DATA;
    }
    GiveArray<ItemResultC>(ppRes, count, res);
    Give(ppErrors, errs);
    return hr;
  }
};

// ---- IEnumOPCItemAttributes
HRESULT StubAttrEnum(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IEnumOPCItemAttributesMethod;
  auto *e = static_cast<IEnumOPCItemAttributes *>(obj);
  switch (M(method)) {
    case M::kNext: {
      uint32_t celt = 0;
      if (!in.U32(&celt) || !in.Done()) BAD_DATA;
      // Tested before the object is called, so a single request can't ask it for an unbounded
      // batch. 1u << 20 is 1048576: that many is accepted and 1048577 gets E_INVALIDARG, sent as
      // an ordinary reply.
      if (celt > kMaxFetch) {
        out.I32(E_INVALIDARG);
        return S_OK;
      }
      OPCITEMATTRIBUTES *items = nullptr;
      ULONG fetched = 0;
      HRESULT hr = e->Next(celt, &items, &fetched);
      // The object was asked for at most celt entries, and fetched is the length used for writing
      // and freeing below. If it reports 12 for a request of 10, 10 are used.
      if (fetched > celt) fetched = celt;
      out.I32(hr);
      if (SUCCEEDED(hr)) {
        out.U32(fetched);
        WriteOutArray<ItemAttributesC>(out, fetched, items);
      }
      FreeOutArray<ItemAttributesC>(fetched, items);
      return S_OK;
    }
    case M::kSkip: {
      uint32_t celt = 0;
      if (!in.U32(&celt) || !in.Done()) BAD_DATA;
      // Skip returns no items, so the fetch limit does not apply to it.
      out.I32(e->Skip(celt));
      return S_OK;
    }
    case M::kReset:
      if (!in.Done()) BAD_DATA;
      out.I32(e->Reset());
      return S_OK;
    case M::kClone: {
      if (!in.Done()) BAD_DATA;
      // The interface of a clone is fixed by the method, so no id is on the wire and no
      // KnownInterface test is needed.
      ComPtr<IEnumOPCItemAttributes> c;
      HRESULT hr = e->Clone(c.put());
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(c.get(), IID_IEnumOPCItemAttributes);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

// Client side of StubAttrEnum. The enumeration position is kept by the remote object; the proxy
// holds no copy of it, so Skip and Reset are plain forwarded calls.
class AttrEnumProxy : public Proxy<IEnumOPCItemAttributes> {
 public:
  explicit AttrEnumProxy(ProxyManager *m) : Proxy(m, IID_IEnumOPCItemAttributes) {}

 private:
  using M = IEnumOPCItemAttributesMethod;

 public:
  HRESULT Next(ULONG celt, OPCITEMATTRIBUTES **ppItems, ULONG *pFetched) override {
    if (ppItems) *ppItems = nullptr;
    if (pFetched) *pFetched = 0;
    // Both pointers are required, which is why Next sends no mask. The clearing above comes first,
    // so if one pointer is null the other is still reset.
    if (!ppItems || !pFetched) return E_POINTER;
    Writer w = Args();
    w.U32(celt);
    Reply r;
    HRESULT hr = Call(Num(M::kNext), w, &r);
    if (FAILED(hr)) return hr;
    // The count in the reply is checked against the request before the array is read. For celt =
    // 10, S_FALSE with 3 items is accepted, S_OK with 3 is refused, and 11 is refused with either
    // code.
    uint32_t n = 0;
    OPCITEMATTRIBUTES *items = nullptr;
    // S_OK says all celt were fetched.
    if (!r.in.U32(&n) || n > celt || !ReadOutArray<ItemAttributesC>(r.in, n, &items) ||
        !r.in.Done() || Missing(ppItems, n, items) || (hr == S_OK && n != celt)) {
      FreeOutArray<ItemAttributesC>(n, items);
      return RPC_E_INVALID_DATA;
    }
    *ppItems = items;
    *pFetched = n;
    return hr;
  }
  HRESULT Skip(ULONG celt) override {
    Writer w = Args();
    w.U32(celt);
    Reply r;
    return Call(Num(M::kSkip), w, &r);
  }
  HRESULT Reset() override {
    Writer w = Args();
    Reply r;
    return Call(Num(M::kReset), w, &r);
  }
  HRESULT Clone(IEnumOPCItemAttributes **pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    Writer w = Args();
    return ObjectGiven(CallForInterface(Num(M::kClone), w, IID_IEnumOPCItemAttributes,
                                        reinterpret_cast<void **>(pp)),
                       pp);
  }
};

// ---- IOPCSyncIO
HRESULT StubSync(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCSyncIOMethod;
  auto *s = static_cast<IOPCSyncIO *>(obj);
  uint8_t mask = 0;
  uint32_t count = 0;
  InArray<U32C> hs;
  switch (M(method)) {
    case M::kRead: {
      uint32_t src = 0;
      if (!in.U32(&src) || !in.U32(&count) || !hs.Read(in, count) || !in.U8(&mask) || !in.Done())
        BAD_DATA;
      OPCITEMSTATE *states = nullptr;
      HRESULT *errs = nullptr;
      // The source value is passed on as it was received; judging one outside the enumeration is
      // left to the object.
      HRESULT hr = s->Read(OPCDATASOURCE(src), count, hs.data(), (mask & 1) ? &states : nullptr,
                           (mask & 2) ? &errs : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) {
        WriteOutArray<ItemStateC>(out, count, states);
        WriteOutArray<HrC>(out, count, errs);
      }
      // An item state contains a VARIANT that may own a string or an array, so the states are
      // freed through their codec rather than as one block.
      FreeOutArray<ItemStateC>(count, states);
      CoTaskMemFree(errs);
      return S_OK;
    }
    case M::kWrite: {
      InArray<VariantC> vals;
      if (!in.U32(&count) || !hs.Read(in, count) || !vals.Read(in, count) || !in.U8(&mask) ||
          !in.Done())
        BAD_DATA;
      HRESULT *errs = nullptr;
      // The variants stay owned by vals, which the object just reads; the errors array is the one
      // thing handed back.
      HRESULT hr = s->Write(count, hs.data(), vals.data(), (mask & 1) ? &errs : nullptr);
      ReplyErrors(out, hr, count, errs);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

// Client side of StubSync. Both methods block until the reply arrives, and values and errors come
// back in the same reply.
class SyncProxy : public Proxy<IOPCSyncIO> {
 public:
  explicit SyncProxy(ProxyManager *m) : Proxy(m, IID_IOPCSyncIO) {}

 private:
  using M = IOPCSyncIOMethod;

 public:
  HRESULT Read(OPCDATASOURCE src, DWORD count, OPCHANDLE *hs, OPCITEMSTATE **ppValues,
               HRESULT **ppErrors) override {
    Null(ppValues, ppErrors);
    if (count && !hs) return E_INVALIDARG;
    Writer w = Args();
    w.U32(src);
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    // The values pointer is bit 0 and the errors pointer bit 1, so a caller that passes both sends
    // 3.
    w.U8(Mask(ppValues, ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kRead), w, &r);
    if (FAILED(hr)) return hr;
    OPCITEMSTATE *states = nullptr;
    HRESULT *errs = nullptr;
    // As in AddOrValidate, nothing is handed over until both arrays and the end of the reply have
    // been checked.
    if (!ReadOutArray<ItemStateC>(r.in, count, &states) || !ReadOutArray<HrC>(r.in, count, &errs) ||
        !r.in.Done() || Missing(ppValues, count, states) || Missing(ppErrors, count, errs)) {
      FreeOutArray<ItemStateC>(count, states);
      CoTaskMemFree(errs);
      return RPC_E_INVALID_DATA;
    }
    // The caller becomes the owner of the states, including what their variants hold, and of the
    // errors below.
    GiveArray<ItemStateC>(ppValues, count, states);
    Give(ppErrors, errs);
    return hr;
  }
  HRESULT Write(DWORD count, OPCHANDLE *hs, VARIANT *vals, HRESULT **ppErrors) override {
    Null(ppErrors);
    if (count && (!hs || !vals)) return E_INVALIDARG;
    Writer w = Args();
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    WriteInArray<VariantC>(w, count, vals);
    w.U8(Mask(ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kWrite), w, &r);
    if (FAILED(hr)) return hr;
    return FinishErrors(r.in, count, ppErrors, hr);
  }
};

// ---- IOPCAsyncIO (DA 1.0)
HRESULT StubAsync(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCAsyncIOMethod;
  auto *a = static_cast<IOPCAsyncIO *>(obj);
  uint8_t mask = 0;
  uint32_t conn = 0, src = 0, count = 0, tid = 0;
  InArray<U32C> hs;
  switch (M(method)) {
    case M::kRead:
    case M::kWrite: {
      InArray<VariantC> vals;
      // Read sends connection, source, count and handles; Write leaves out the source and adds the
      // values after the handles. The two conditions pick out the field that belongs to one
      // method, as ReadWrite does when it writes them.
      if (!in.U32(&conn) || (M(method) == M::kRead && !in.U32(&src)) || !in.U32(&count) ||
          !hs.Read(in, count) || (M(method) == M::kWrite && !vals.Read(in, count)) ||
          !in.U8(&mask) || !in.Done())
        BAD_DATA;
      HRESULT *errs = nullptr;
      DWORD t = 0;
      HRESULT hr = M(method) == M::kRead
                       ? a->Read(conn, OPCDATASOURCE(src), count, hs.data(),
                                 (mask & 1) ? &t : nullptr, (mask & 2) ? &errs : nullptr)
                       : a->Write(conn, count, hs.data(), vals.data(), (mask & 1) ? &t : nullptr,
                                  (mask & 2) ? &errs : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) {
        // The transaction id goes before the errors, so the proxy can read it alone and leave the
        // rest of the reply to FinishErrors.
        out.U32(t);
        WriteOutArray<HrC>(out, count, errs);
      }
      CoTaskMemFree(errs);
      return S_OK;
    }
    case M::kRefresh: {
      if (!in.U32(&conn) || !in.U32(&src) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      DWORD t = 0;
      HRESULT hr = a->Refresh(conn, OPCDATASOURCE(src), (mask & 1) ? &t : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.U32(t);
      return S_OK;
    }
    case M::kCancel:
      // Cancel takes the id that an earlier Read, Write or Refresh gave out.
      if (!in.U32(&tid) || !in.Done()) BAD_DATA;
      out.I32(a->Cancel(tid));
      return S_OK;
  }
  return RPC_E_INVALID_METHOD;
}

// Client side of StubAsync. The calls return once the server has accepted the request; the data
// itself comes later, through the connection named by conn.
class AsyncProxy : public Proxy<IOPCAsyncIO> {
 public:
  explicit AsyncProxy(ProxyManager *m) : Proxy(m, IID_IOPCAsyncIO) {}

 private:
  using M = IOPCAsyncIOMethod;

 public:
  HRESULT Read(DWORD conn, OPCDATASOURCE src, DWORD count, OPCHANDLE *hs, DWORD *pTid,
               HRESULT **ppErrors) override {
    return ReadWrite(M::kRead, conn, src, count, hs, nullptr, pTid, ppErrors);
  }
  HRESULT Write(DWORD conn, DWORD count, OPCHANDLE *hs, VARIANT *vals, DWORD *pTid,
                HRESULT **ppErrors) override {
    // The 0 just fills the parameter: ReadWrite sends a source for kRead alone.
    return ReadWrite(M::kWrite, conn, OPCDATASOURCE(0), count, hs, vals, pTid, ppErrors);
  }
  HRESULT Refresh(DWORD conn, OPCDATASOURCE src, DWORD *pTid) override {
    Writer w = Args();
    w.U32(conn);
    w.U32(src);
    w.U8(Mask(pTid));
    Reply r;
    HRESULT hr = Call(Num(M::kRefresh), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t t = 0;
    if (!r.in.U32(&t) || !r.in.Done()) return RPC_E_INVALID_DATA;
    if (pTid) *pTid = t;
    return hr;
  }
  HRESULT Cancel(DWORD tid) override {
    Writer w = Args();
    w.U32(tid);
    Reply r;
    return Call(Num(M::kCancel), w, &r);
  }

 private:
  HRESULT ReadWrite(M method, DWORD conn, OPCDATASOURCE src, DWORD count, OPCHANDLE *hs,
                    VARIANT *vals, DWORD *pTid, HRESULT **ppErrors) {
    Null(ppErrors);
    // Values are required for a write; Read passes null for them, which is accepted here.
    if (count && (!hs || (method == M::kWrite && !vals))) return E_INVALIDARG;
    Writer w = Args();
    w.U32(conn);
    if (method == M::kRead) w.U32(src);
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    if (method == M::kWrite) WriteInArray<VariantC>(w, count, vals);
    w.U8(Mask(pTid, ppErrors));
    Reply r;
    HRESULT hr = Call(Num(method), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t t = 0;
    // Nothing has been allocated yet, so this exit has nothing to free.
    if (!r.in.U32(&t)) return RPC_E_INVALID_DATA;
    // FinishErrors replaces hr with RPC_E_INVALID_DATA if the rest of the reply is bad, and the
    // test below depends on that new value.
    hr = FinishErrors(r.in, count, ppErrors, hr);
    if (SUCCEEDED(hr) && pTid) *pTid = t;  // nothing given out with a refused reply
    return hr;
  }
};

// ---- IOPCAsyncIO2
HRESULT StubAsync2(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCAsyncIO2Method;
  auto *a = static_cast<IOPCAsyncIO2 *>(obj);
  uint8_t mask = 0;
  uint32_t count = 0, tid = 0, src = 0, id = 0;
  InArray<U32C> hs;
  switch (M(method)) {
    case M::kRead:
    case M::kWrite: {
      InArray<VariantC> vals;
      // Here the client chooses the transaction id and sends it after the arrays, and the server
      // answers with a cancel id. In IOPCAsyncIO the server makes up the transaction id itself.
      if (!in.U32(&count) || !hs.Read(in, count) ||
          (M(method) == M::kWrite && !vals.Read(in, count)) || !in.U32(&tid) || !in.U8(&mask) ||
          !in.Done())
        BAD_DATA;
      DWORD cancel = 0;
      HRESULT *errs = nullptr;
      HRESULT hr = M(method) == M::kRead
                       ? a->Read(count, hs.data(), tid, (mask & 1) ? &cancel : nullptr,
                                 (mask & 2) ? &errs : nullptr)
                       : a->Write(count, hs.data(), vals.data(), tid,
                                  (mask & 1) ? &cancel : nullptr, (mask & 2) ? &errs : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) {
        out.U32(cancel);
        WriteOutArray<HrC>(out, count, errs);
      }
      CoTaskMemFree(errs);
      return S_OK;
    }
    case M::kRefresh2: {
      if (!in.U32(&src) || !in.U32(&tid) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      DWORD cancel = 0;
      HRESULT hr = a->Refresh2(OPCDATASOURCE(src), tid, (mask & 1) ? &cancel : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.U32(cancel);
      return S_OK;
    }
    case M::kCancel2:
      // The id is the cancel id returned by Read, Write or Refresh2, not the client's transaction
      // id.
      if (!in.U32(&id) || !in.Done()) BAD_DATA;
      out.I32(a->Cancel2(id));
      return S_OK;
    case M::kSetEnable: {
      int32_t en = 0;
      if (!in.I32(&en) || !in.Done()) BAD_DATA;
      out.I32(a->SetEnable(en));
      return S_OK;
    }
    case M::kGetEnable: {
      if (!in.U8(&mask) || !in.Done()) BAD_DATA;
      BOOL en = 0;
      HRESULT hr = a->GetEnable((mask & 1) ? &en : nullptr);
      out.I32(hr);
      // Sent even if the client gave no pointer; the proxy reads the value and then drops it.
      if (SUCCEEDED(hr)) out.I32(en);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

// Client side of StubAsync2. No connection number is sent: results go to the IOPCDataCallback sink
// that the client has connected to the group.
class Async2Proxy : public Proxy<IOPCAsyncIO2> {
 public:
  explicit Async2Proxy(ProxyManager *m) : Proxy(m, IID_IOPCAsyncIO2) {}

 private:
  using M = IOPCAsyncIO2Method;

 public:
  HRESULT Read(DWORD count, OPCHANDLE *hs, DWORD tid, DWORD *pCancel, HRESULT **ppErrors) override {
    return ReadWrite(M::kRead, count, hs, nullptr, tid, pCancel, ppErrors);
  }
  HRESULT Write(DWORD count, OPCHANDLE *hs, VARIANT *vals, DWORD tid, DWORD *pCancel,
                HRESULT **ppErrors) override {
    return ReadWrite(M::kWrite, count, hs, vals, tid, pCancel, ppErrors);
  }
  HRESULT Refresh2(OPCDATASOURCE src, DWORD tid, DWORD *pCancel) override {
    Writer w = Args();
    w.U32(src);
    w.U32(tid);
    w.U8(Mask(pCancel));
    Reply r;
    HRESULT hr = Call(Num(M::kRefresh2), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t c = 0;
    if (!r.in.U32(&c) || !r.in.Done()) return RPC_E_INVALID_DATA;
    // Stored after the whole reply has been checked, so a malformed reply leaves *pCancel as it
    // was.
    if (pCancel) *pCancel = c;
    return hr;
  }
  HRESULT Cancel2(DWORD id) override {
    Writer w = Args();
    w.U32(id);
    Reply r;
    return Call(Num(M::kCancel2), w, &r);
  }
  HRESULT SetEnable(BOOL en) override {
    Writer w = Args();
    w.I32(en);
    Reply r;
    return Call(Num(M::kSetEnable), w, &r);
  }
  HRESULT GetEnable(BOOL *pEn) override {
    Writer w = Args();
    w.U8(Mask(pEn));
    Reply r;
    HRESULT hr = Call(Num(M::kGetEnable), w, &r);
    if (FAILED(hr)) return hr;
    int32_t v = 0;
    if (!r.in.I32(&v) || !r.in.Done()) return RPC_E_INVALID_DATA;
    if (pEn) *pEn = v;
    return hr;
  }

 private:
  // Shared by Read and Write, which differ on the wire by the values array alone. The cancel id
  // leads the reply and the errors follow, as in AsyncProxy::ReadWrite.
  HRESULT ReadWrite(M method, DWORD count, OPCHANDLE *hs, VARIANT *vals, DWORD tid, DWORD *pCancel,
                    HRESULT **ppErrors) {
    Null(ppErrors);
    if (count && (!hs || (method == M::kWrite && !vals))) return E_INVALIDARG;
    Writer w = Args();
    w.U32(count);
    WriteInArray<U32C>(w, count, hs);
    if (method == M::kWrite) WriteInArray<VariantC>(w, count, vals);
    w.U32(tid);
    w.U8(Mask(pCancel, ppErrors));
    Reply r;
    HRESULT hr = Call(Num(method), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t c = 0;
    if (!r.in.U32(&c)) return RPC_E_INVALID_DATA;
    hr = FinishErrors(r.in, count, ppErrors, hr);
    if (SUCCEEDED(hr) && pCancel) *pCancel = c;  // nothing given out with a refused reply
    return hr;
  }
};

// ---- IOPCDataCallback
HRESULT StubCallback(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCDataCallbackMethod;
  // The direction is reversed for this interface: the client implements the sink, so this stub
  // runs on the client's side and the server calls through CallbackProxy.
  auto *cb = static_cast<IOPCDataCallback *>(obj);
  uint32_t tid = 0, group = 0, count = 0;
  int32_t hrQ = 0, hrE = 0;
  switch (M(method)) {
    case M::kOnDataChange:
    case M::kOnReadComplete: {
      InArray<U32C> handles;
      InArray<VariantC> vals;
      InArray<U16C> quals;
      InArray<TimeC> times;
      InArray<HrC> errs;
      // The quality and error summaries precede the count, and five parallel arrays of that length
      // follow. The errors are input here, so they live in an InArray and are not freed by hand as
      // in the other stubs.
      if (!in.U32(&tid) || !in.U32(&group) || !in.I32(&hrQ) || !in.I32(&hrE) || !in.U32(&count) ||
          !handles.Read(in, count) || !vals.Read(in, count) || !quals.Read(in, count) ||
          !times.Read(in, count) || !errs.Read(in, count) || !in.Done())
        BAD_DATA;
      // The sink reads every array for count entries: none of them may be missing.
      if (count &&
          !(handles.present && vals.present && quals.present && times.present && errs.present))
        BAD_DATA;
      // The two methods have the same signature, so one decoder serves both and a member pointer
      // picks the target. The call through it is still virtual and reaches the client's override.
      auto fn = M(method) == M::kOnDataChange ? &IOPCDataCallback::OnDataChange
                                              : &IOPCDataCallback::OnReadComplete;
      HRESULT hr = (cb->*fn)(tid, group, hrQ, hrE, count, handles.data(), vals.data(), quals.data(),
                             times.data(), errs.data());
      out.I32(hr);
      return S_OK;
    }
    case M::kOnWriteComplete: {
      InArray<U32C> handles;
      InArray<HrC> errs;
      if (!in.U32(&tid) || !in.U32(&group) || !in.I32(&hrE) || !in.U32(&count) ||
          !handles.Read(in, count) || !errs.Read(in, count) || !in.Done())
        BAD_DATA;
      // The same rule as for data changes: with a count of 0 missing arrays are fine, otherwise
      // the sink would index a null pointer.
      if (count && !(handles.present && errs.present)) BAD_DATA;
      out.I32(cb->OnWriteComplete(tid, group, hrE, count, handles.data(), errs.data()));
      return S_OK;
    }
    case M::kOnCancelComplete:
      if (!in.U32(&tid) || !in.U32(&group) || !in.Done()) BAD_DATA;
      out.I32(cb->OnCancelComplete(tid, group));
      return S_OK;
  }
  return RPC_E_INVALID_METHOD;
}

// Used by the server to notify a client's sink. It makes no null checks of its own; an array
// missing under a non-zero count is refused by StubCallback. Nothing but the HRESULT comes back,
// so no mask is sent.
class CallbackProxy : public Proxy<IOPCDataCallback> {
 public:
  explicit CallbackProxy(ProxyManager *m) : Proxy(m, IID_IOPCDataCallback) {}

 private:
  using M = IOPCDataCallbackMethod;

 public:
  HRESULT OnDataChange(DWORD tid, OPCHANDLE group, HRESULT hrQ, HRESULT hrE, DWORD count,
                       OPCHANDLE *handles, VARIANT *vals, WORD *quals, FILETIME *times,
                       HRESULT *errs) override {
    return Values(M::kOnDataChange, tid, group, hrQ, hrE, count, handles, vals, quals, times, errs);
  }
  HRESULT OnReadComplete(DWORD tid, OPCHANDLE group, HRESULT hrQ, HRESULT hrE, DWORD count,
                         OPCHANDLE *handles, VARIANT *vals, WORD *quals, FILETIME *times,
                         HRESULT *errs) override {
    return Values(M::kOnReadComplete, tid, group, hrQ, hrE, count, handles, vals, quals, times,
                  errs);
  }
  HRESULT OnWriteComplete(DWORD tid, OPCHANDLE group, HRESULT hrE, DWORD count, OPCHANDLE *handles,
                          HRESULT *errs) override {
    Writer w = Args();
    w.U32(tid);
    w.U32(group);
    // A write has no values and thus no quality summary, so one HRESULT is sent here where Values
    // sends two.
    w.I32(hrE);
    w.U32(count);
    WriteInArray<U32C>(w, count, handles);
    WriteInArray<HrC>(w, count, errs);
    Reply r;
    return Call(Num(M::kOnWriteComplete), w, &r);
  }
  HRESULT OnCancelComplete(DWORD tid, OPCHANDLE group) override {
    Writer w = Args();
    w.U32(tid);
    w.U32(group);
    Reply r;
    return Call(Num(M::kOnCancelComplete), w, &r);
  }

 private:
  // Builds the request for both data notifications. The array order, handles, values, qualities,
  // times and errors, is the order in which StubCallback reads them.
  HRESULT Values(M method, DWORD tid, OPCHANDLE group, HRESULT hrQ, HRESULT hrE, DWORD count,
                 OPCHANDLE *handles, VARIANT *vals, WORD *quals, FILETIME *times, HRESULT *errs) {
    Writer w = Args();
    w.U32(tid);
    w.U32(group);
    w.I32(hrQ);
    w.I32(hrE);
    w.U32(count);
    WriteInArray<U32C>(w, count, handles);
    WriteInArray<VariantC>(w, count, vals);
    WriteInArray<U16C>(w, count, quals);
    WriteInArray<TimeC>(w, count, times);
    WriteInArray<HrC>(w, count, errs);
    Reply r;
    return Call(Num(method), w, &r);
  }
};

}  // namespace

// Ties each interface id to the factory of its proxy and to its stub. The three must belong
// together: the stub casts the object to its interface without a check, so a mixed-up row would
// call through the wrong method table.
void RegisterGroupMarshalers() {
  using com::rpc::RegisterMarshaler;
  RegisterMarshaler({IID_IOPCGroupStateMgt, "IOPCGroupStateMgt", &Make<StateProxy>, &StubState, 0});
  RegisterMarshaler({IID_IOPCItemMgt, "IOPCItemMgt", &Make<ItemsProxy>, &StubItems, 0});
  RegisterMarshaler({IID_IEnumOPCItemAttributes, "IEnumOPCItemAttributes", &Make<AttrEnumProxy>,
                     &StubAttrEnum, 0});
  RegisterMarshaler({IID_IOPCSyncIO, "IOPCSyncIO", &Make<SyncProxy>, &StubSync, 0});
  RegisterMarshaler({IID_IOPCAsyncIO, "IOPCAsyncIO", &Make<AsyncProxy>, &StubAsync, 0});
  RegisterMarshaler({IID_IOPCAsyncIO2, "IOPCAsyncIO2", &Make<Async2Proxy>, &StubAsync2, 0});
  RegisterMarshaler(
      {IID_IOPCDataCallback, "IOPCDataCallback", &Make<CallbackProxy>, &StubCallback, 0});
}

}  // namespace opc::wire

namespace opc {
void RegisterOpcMarshalers() {
  // The initialiser of a function-local static runs once, even if threads arrive together, so
  // calling this again after the start-up registration adds no second set of entries.
  static const bool once = [] {
    wire::RegisterServerMarshalers();
    wire::RegisterGroupMarshalers();
    return true;
  }();
  (void)once;
}

namespace {
// Registered at start-up, so any program that links the OPC definitions can marshal them.
const bool g_registered = (RegisterOpcMarshalers(), true);
}  // namespace
}  // namespace opc
