// Proxies and stubs of the OPC server-object interfaces: IOPCServer, IOPCCommon, IOPCShutdown,
// IOPCBrowseServerAddressSpace and IOPCItemProperties.
#include "opc_marshalers.h"

// Each stub switches on its interface's method enum: one that misses a method does not build.
#pragma GCC diagnostic error "-Wswitch"

namespace opc::wire {
namespace {

// ---- IOPCServer
HRESULT StubServer(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCServerMethod;
  // The stub has two result channels. Its return value says whether the request could be decoded
  // and the method number is known, while the object's own HRESULT travels as the first field of
  // the reply. A failing AddGroup therefore still ends in S_OK here. The static_cast does no
  // check, so obj has to be the object's IOPCServer pointer.
  auto *s = static_cast<IOPCServer *>(obj);
  uint8_t mask = 0;
  switch (M(method)) {
    case M::kAddGroup: {
      InStr name;
      int32_t active = 0, bias = 0;
      uint32_t rate = 0, hClient = 0, lcid = 0;
      bool hasBias = false, hasDeadband = false;
      float deadband = 0;
      IID riid;
      // The reads follow the order in which ServerProxy::AddGroup writes, so a change to one side
      // needs the same change to the other. Time bias and deadband are each preceded by a presence
      // flag, and the value is read only when its flag is set.
      if (!name.Read(in) || !in.I32(&active) || !in.U32(&rate) || !in.U32(&hClient) ||
          !in.Present(&hasBias) || (hasBias && !in.I32(&bias)) || !in.Present(&hasDeadband) ||
          (hasDeadband && !in.F32(&deadband)) || !in.U32(&lcid) || !in.Guid(&riid) ||
          !in.U8(&mask) || !in.Done())
        BAD_DATA;
      // An interface without a marshaler is turned down before the object is called. Otherwise the
      // object would create a group whose pointer could not be sent back. The refusal goes into
      // the reply like a result of the object, which is why the stub itself returns S_OK.
      if (!KnownInterface(riid)) {
        out.I32(E_NOINTERFACE);
        return S_OK;
      }
      // These start at zero because both are written to the reply on success, even when the caller
      // did not ask for them and the object got a null pointer instead.
      OPCHANDLE hServer = 0;
      DWORD revised = 0;
      com::ComPtr<IUnknown> group;
      // Absent optional inputs become null pointers again, so the object can tell "not given" from
      // a zero bias or deadband. The mask does the same for outputs: a caller that wants the
      // handle and the group but not the revised rate sends 1 + 4 = 5, so the test with 2 fails
      // and that argument is null.
      HRESULT hr =
          s->AddGroup(name.get(), active, rate, hClient, hasBias ? &bias : nullptr,
                      hasDeadband ? &deadband : nullptr, lcid, (mask & 1) ? &hServer : nullptr,
                      (mask & 2) ? &revised : nullptr, riid, (mask & 4) ? group.put() : nullptr);
      out.I32(hr);
      // Outputs follow the HRESULT only on success, and the proxy stops reading on failure by the
      // same rule. S_FALSE and other success codes count as success here.
      if (SUCCEEDED(hr)) {
        out.U32(hServer);
        out.U32(revised);
        out.Interface(group.get(), riid);
      }
      return S_OK;
    }
    case M::kGetErrorString: {
      int32_t err = 0;
      uint32_t lcid = 0;
      if (!in.I32(&err) || !in.U32(&lcid) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      LPWSTR str = nullptr;
      HRESULT hr = s->GetErrorString(err, lcid, (mask & 1) ? &str : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Str(str);
      // The object allocated the string and the stub acts as its caller, so the stub frees it once
      // it has been written. This also runs after a failed call, where str is normally still null
      // and CoTaskMemFree does nothing.
      CoTaskMemFree(str);
      return S_OK;
    }
    case M::kGetGroupByName: {
      InStr name;
      IID riid;
      if (!name.Read(in) || !in.Guid(&riid) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      if (!KnownInterface(riid)) {
        out.I32(E_NOINTERFACE);
        return S_OK;
      }
      com::ComPtr<IUnknown> group;
      HRESULT hr = s->GetGroupByName(name.get(), riid, (mask & 1) ? group.put() : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(group.get(), riid);
      return S_OK;
    }
    case M::kGetStatus: {
      if (!in.U8(&mask) || !in.Done()) BAD_DATA;
      OPCSERVERSTATUS *st = nullptr;
      HRESULT hr = s->GetStatus((mask & 1) ? &st : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) WriteStatus(out, st);
      // FreeStatus is needed rather than a bare CoTaskMemFree because the vendor string is a block
      // of its own. It accepts the null left when the caller did not want the status.
      FreeStatus(st);
      return S_OK;
    }
    case M::kRemoveGroup: {
      uint32_t h = 0;
      int32_t force = 0;
      if (!in.U32(&h) || !in.I32(&force) || !in.Done()) BAD_DATA;
      out.I32(s->RemoveGroup(h, force));
      return S_OK;
    }
    case M::kCreateGroupEnumerator: {
      uint32_t scope = 0;
      IID riid;
      if (!in.U32(&scope) || !in.Guid(&riid) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      if (!KnownInterface(riid)) {
        out.I32(E_NOINTERFACE);
        return S_OK;
      }
      com::ComPtr<IUnknown> e;
      HRESULT hr =
          s->CreateGroupEnumerator(OPCENUMSCOPE(scope), riid, (mask & 1) ? e.put() : nullptr);
      out.I32(hr);
      // On S_FALSE the enumerator may be null and is still written, so the field is present in
      // every successful reply. The proxy decides whether a null is acceptable.
      if (SUCCEEDED(hr)) out.Interface(e.get(), riid);
      return S_OK;
    }
  }
  // Reached for a number outside the enum. The switch has no default label on purpose: with one,
  // -Wswitch would no longer report a method that has no case.
  return com::rpc::RPC_E_INVALID_METHOD;
}

// Client side of IOPCServer. Each method writes its arguments in the order StubServer reads them,
// sends them with the method number and unpacks the reply. Pointers to objects or memory blocks
// are nulled before the call, so an error return does not leave the caller with a stale pointer to
// release or free.
class ServerProxy : public com::rpc::Proxy<IOPCServer> {
 public:
  explicit ServerProxy(com::rpc::ProxyManager *m) : Proxy(m, IID_IOPCServer) {}

 private:
  using M = IOPCServerMethod;

 public:
  HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD rate, OPCHANDLE hClientGroup,
                   LONG *pTimeBias, FLOAT *pPercentDeadband, DWORD lcid, OPCHANDLE *phServerGroup,
                   DWORD *pRevisedUpdateRate, REFIID riid, LPUNKNOWN *ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    Writer w = Args();
    w.Str(szName);
    w.I32(bActive);
    w.U32(rate);
    w.U32(hClientGroup);
    // Present writes the flag and tells whether the value has to follow, so a null pointer costs
    // only the flag and is never dereferenced.
    if (w.Present(pTimeBias)) w.I32(*pTimeBias);
    if (w.Present(pPercentDeadband)) w.F32(*pPercentDeadband);
    w.U32(lcid);
    w.Guid(riid);
    // Argument order fixes the bit numbers the stub tests: handle 1, revised rate 2, group 4.
    // Reordering the list here without changing the stub would pass the wrong null pointers to the
    // object.
    w.U8(Mask(phServerGroup, pRevisedUpdateRate, ppUnk));
    Reply r;
    HRESULT hr = Call(Num(M::kAddGroup), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t hs = 0, rev = 0;
    IUnknown *g = nullptr;
    // Results are collected in locals, and the caller's pointers are set only after the whole
    // reply has been checked. The group may already have been read when Done fails, so the error
    // path has to release that reference.
    if (!r.in.U32(&hs) || !r.in.U32(&rev) || !r.in.Interface(riid, reinterpret_cast<void **>(&g)) ||
        !r.in.Done()) {
      if (g) g->Release();
      return RPC_E_INVALID_DATA;
    }
    if (ppUnk && !g) return RPC_E_INVALID_DATA;  // a group was asked for and promised
    if (phServerGroup) *phServerGroup = hs;
    if (pRevisedUpdateRate) *pRevisedUpdateRate = rev;
    // The reference read from the reply goes to the caller. If the caller passed no pointer,
    // nobody else would own it, so it is released here.
    if (ppUnk)
      *ppUnk = g;
    else if (g)
      g->Release();
    return hr;
  }
  HRESULT GetErrorString(HRESULT err, LCID lcid, LPWSTR *ppString) override {
    if (ppString) *ppString = nullptr;
    Writer w = Args();
    w.I32(err);
    w.U32(lcid);
    w.U8(Mask(ppString));
    Reply r;
    HRESULT hr = Call(Num(M::kGetErrorString), w, &r);
    if (FAILED(hr)) return hr;
    LPWSTR s = nullptr;
    // The count of 1 makes Missing treat the string as a single required entry. A success with a
    // null string is refused when the caller asked for one and accepted when ppString is null.
    if (!r.in.StrTask(&s) || !r.in.Done() || Missing(ppString, 1, s)) {
      CoTaskMemFree(s);
      return RPC_E_INVALID_DATA;
    }
    Give(ppString, s);
    return hr;
  }
  HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN *ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    Writer w = Args();
    w.Str(szName);
    w.Guid(riid);
    w.U8(Mask(ppUnk));
    // The default rule applies: any success code that leaves *ppUnk null, S_FALSE included, is
    // turned into RPC_E_INVALID_DATA. With a null ppUnk the result passes through unchanged.
    return ObjectGiven(
        CallForInterface(Num(M::kGetGroupByName), w, riid, reinterpret_cast<void **>(ppUnk)),
        ppUnk);
  }
  HRESULT GetStatus(OPCSERVERSTATUS **pp) override {
    if (pp) *pp = nullptr;
    Writer w = Args();
    w.U8(Mask(pp));
    Reply r;
    HRESULT hr = Call(Num(M::kGetStatus), w, &r);
    if (FAILED(hr)) return hr;
    OPCSERVERSTATUS *st = nullptr;
    // ReadStatus frees its own partial work and leaves st null when it fails. The FreeStatus below
    // therefore matters when the status was read but Done then failed.
    if (!ReadStatus(r.in, &st) || !r.in.Done() || Missing(pp, 1, st)) {
      FreeStatus(st);
      return RPC_E_INVALID_DATA;
    }
    // Give would not do here: for an unwanted result it frees only the outer block, and the vendor
    // string inside the status would leak.
    if (pp)
      *pp = st;
    else
      FreeStatus(st);
    return hr;
  }
  HRESULT RemoveGroup(OPCHANDLE h, BOOL force) override {
    Writer w = Args();
    w.U32(h);
    w.I32(force);
    Reply r;
    return Call(Num(M::kRemoveGroup), w, &r);
  }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN *ppUnk) override {
    if (ppUnk) *ppUnk = nullptr;
    Writer w = Args();
    w.U32(scope);
    w.Guid(riid);
    w.U8(Mask(ppUnk));
    // S_FALSE with no enumerator is handed to the caller as it is, since it can mean there are no
    // groups to list. S_OK with no enumerator becomes RPC_E_INVALID_DATA, so a caller that gets
    // S_OK can use the pointer without a null check.
    return ObjectGiven(
        CallForInterface(Num(M::kCreateGroupEnumerator), w, riid, reinterpret_cast<void **>(ppUnk)),
        ppUnk, NullObject::kAllowedWithSFalse);
  }
};

// ---- IOPCCommon
HRESULT StubCommon(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCCommonMethod;
  auto *c = static_cast<IOPCCommon *>(obj);
  uint8_t mask = 0;
  switch (M(method)) {
    case M::kSetLocaleID: {
      uint32_t lcid = 0;
      if (!in.U32(&lcid) || !in.Done()) BAD_DATA;
      out.I32(c->SetLocaleID(lcid));
      return S_OK;
    }
    case M::kGetLocaleID: {
      if (!in.U8(&mask) || !in.Done()) BAD_DATA;
      LCID lcid = 0;
      HRESULT hr = c->GetLocaleID((mask & 1) ? &lcid : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.U32(lcid);
      return S_OK;
    }
    case M::kQueryAvailableLocaleIDs: {
      if (!in.U8(&mask) || !in.Done()) BAD_DATA;
      DWORD count = 0;
      LCID *ids = nullptr;
      // Count and list are separate mask bits, so each can be null on its own. The count is
      // written before the list because the proxy needs it to read the list.
      HRESULT hr =
          c->QueryAvailableLocaleIDs((mask & 1) ? &count : nullptr, (mask & 2) ? &ids : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) {
        out.U32(count);
        WriteOutArray<U32C>(out, count, ids);
      }
      // The entries are plain numbers that own nothing, so freeing the one block is enough.
      CoTaskMemFree(ids);
      return S_OK;
    }
    case M::kGetErrorString: {
      int32_t err = 0;
      if (!in.I32(&err) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      LPWSTR s = nullptr;
      HRESULT hr = c->GetErrorString(err, (mask & 1) ? &s : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Str(s);
      CoTaskMemFree(s);
      return S_OK;
    }
    case M::kSetClientName: {
      InStr name;
      if (!name.Read(in) || !in.Done()) BAD_DATA;
      out.I32(c->SetClientName(name.get()));
      return S_OK;
    }
  }
  return com::rpc::RPC_E_INVALID_METHOD;
}

// Client side of IOPCCommon, paired field by field with StubCommon. The two setters have no
// outputs, so the HRESULT from Call is their whole result and the reply body is not read.
class CommonProxy : public com::rpc::Proxy<IOPCCommon> {
 public:
  explicit CommonProxy(com::rpc::ProxyManager *m) : Proxy(m, IID_IOPCCommon) {}

 private:
  using M = IOPCCommonMethod;

 public:
  HRESULT SetLocaleID(LCID lcid) override {
    Writer w = Args();
    w.U32(lcid);
    Reply r;
    return Call(Num(M::kSetLocaleID), w, &r);
  }
  HRESULT GetLocaleID(LCID *p) override {
    Writer w = Args();
    w.U8(Mask(p));
    Reply r;
    HRESULT hr = Call(Num(M::kGetLocaleID), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t v = 0;
    if (!r.in.U32(&v) || !r.in.Done()) return RPC_E_INVALID_DATA;
    // The value is in the reply whether or not it was wanted. It is read and checked first, and
    // dropped only here when p is null.
    if (p) *p = v;
    return hr;
  }
  HRESULT QueryAvailableLocaleIDs(DWORD *pdwCount, LCID **pdwLcid) override {
    if (pdwCount) *pdwCount = 0;
    if (pdwLcid) *pdwLcid = nullptr;
    Writer w = Args();
    w.U8(Mask(pdwCount, pdwLcid));
    Reply r;
    HRESULT hr = Call(Num(M::kQueryAvailableLocaleIDs), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t n = 0;
    LCID *ids = nullptr;
    // The number of entries comes from the reply. With n = 0 a null list is valid and Missing lets
    // it pass; with n = 3 a null list is refused if the caller asked for it, because the caller
    // would go on to read three entries through it.
    if (!r.in.U32(&n) || !ReadOutArray<U32C>(r.in, n, &ids) || !r.in.Done() ||
        Missing(pdwLcid, n, ids)) {
      CoTaskMemFree(ids);
      return RPC_E_INVALID_DATA;
    }
    if (pdwCount) *pdwCount = n;
    Give(pdwLcid, ids);
    return hr;
  }
  HRESULT GetErrorString(HRESULT err, LPWSTR *ppString) override {
    if (ppString) *ppString = nullptr;
    Writer w = Args();
    w.I32(err);
    w.U8(Mask(ppString));
    Reply r;
    HRESULT hr = Call(Num(M::kGetErrorString), w, &r);
    if (FAILED(hr)) return hr;
    LPWSTR s = nullptr;
    if (!r.in.StrTask(&s) || !r.in.Done() || Missing(ppString, 1, s)) {
      CoTaskMemFree(s);
      return RPC_E_INVALID_DATA;
    }
    Give(ppString, s);
    return hr;
  }
  HRESULT SetClientName(LPCWSTR name) override {
    Writer w = Args();
    w.Str(name);
    Reply r;
    return Call(Num(M::kSetClientName), w, &r);
  }
};

// ---- IOPCShutdown
HRESULT StubShutdown(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  // With only one method a comparison replaces the switch. An unknown number is refused before
  // anything is read from the request.
  if (IOPCShutdownMethod(method) != IOPCShutdownMethod::kShutdownRequest)
    return com::rpc::RPC_E_INVALID_METHOD;
  InStr reason;
  if (!reason.Read(in) || !in.Done()) BAD_DATA;
  out.I32(static_cast<IOPCShutdown *>(obj)->ShutdownRequest(reason.get()));
  return S_OK;
}

// Client side of IOPCShutdown. The request carries just the reason text, and the result of
// ShutdownRequest on the other side comes back through Call.
class ShutdownProxy : public com::rpc::Proxy<IOPCShutdown> {
 public:
  explicit ShutdownProxy(com::rpc::ProxyManager *m) : Proxy(m, IID_IOPCShutdown) {}
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    Writer w = Args();
    w.Str(reason);
    Reply r;
    return Call(Num(IOPCShutdownMethod::kShutdownRequest), w, &r);
  }
};

// ---- IOPCBrowseServerAddressSpace
HRESULT StubBrowse(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCBrowseServerAddressSpaceMethod;
  // The enumerators returned by this interface have a fixed type, IEnumString, on both sides. The
  // requests therefore carry no IID, and there is no KnownInterface check as in StubServer.
  auto *b = static_cast<IOPCBrowseServerAddressSpace *>(obj);
  uint8_t mask = 0;
  switch (M(method)) {
    case M::kQueryOrganization: {
      if (!in.U8(&mask) || !in.Done()) BAD_DATA;
      // Starts at zero so that the reply holds a defined value when the caller passed no pointer.
      // The proxy reads the field in either case and then discards it.
      OPCNAMESPACETYPE t = OPCNAMESPACETYPE(0);
      HRESULT hr = b->QueryOrganization((mask & 1) ? &t : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.U32(t);
      return S_OK;
    }
    case M::kChangeBrowsePosition: {
      uint32_t dir = 0;
      InStr s;
      if (!in.U32(&dir) || !s.Read(in) || !in.Done()) BAD_DATA;
      out.I32(b->ChangeBrowsePosition(OPCBROWSEDIRECTION(dir), s.get()));
      return S_OK;
    }
    case M::kBrowseOPCItemIDs: {
      uint32_t type = 0, rights = 0;
      uint16_t vt = 0;
      InStr filter;
      if (!in.U32(&type) || !filter.Read(in) || !in.U16(&vt) || !in.U32(&rights) || !in.U8(&mask) ||
          !in.Done())
        BAD_DATA;
      com::ComPtr<IEnumString> e;
      HRESULT hr = b->BrowseOPCItemIDs(OPCBROWSETYPE(type), filter.get(), vt, rights,
                                       (mask & 1) ? e.put() : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(e.get(), IID_IEnumString);
      return S_OK;
    }
    case M::kGetItemID: {
      InStr id;
      if (!id.Read(in) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      LPWSTR s = nullptr;
      HRESULT hr = b->GetItemID(id.get(), (mask & 1) ? &s : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Str(s);
      CoTaskMemFree(s);
      return S_OK;
    }
    case M::kBrowseAccessPaths: {
      InStr id;
      if (!id.Read(in) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      com::ComPtr<IEnumString> e;
      HRESULT hr = b->BrowseAccessPaths(id.get(), (mask & 1) ? e.put() : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(e.get(), IID_IEnumString);
      return S_OK;
    }
  }
  return com::rpc::RPC_E_INVALID_METHOD;
}

// Client side of IOPCBrowseServerAddressSpace. Enumerations that find nothing may answer S_FALSE
// without an enumerator, so both browse methods use the kAllowedWithSFalse rule. GetItemID has no
// such exception: when asked for, its string must be there on any success.
class BrowseProxy : public com::rpc::Proxy<IOPCBrowseServerAddressSpace> {
 public:
  explicit BrowseProxy(com::rpc::ProxyManager *m) : Proxy(m, IID_IOPCBrowseServerAddressSpace) {}

 private:
  using M = IOPCBrowseServerAddressSpaceMethod;

 public:
  HRESULT QueryOrganization(OPCNAMESPACETYPE *p) override {
    Writer w = Args();
    w.U8(Mask(p));
    Reply r;
    HRESULT hr = Call(Num(M::kQueryOrganization), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t v = 0;
    if (!r.in.U32(&v) || !r.in.Done()) return RPC_E_INVALID_DATA;
    if (p) *p = OPCNAMESPACETYPE(v);
    return hr;
  }
  HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dir, LPCWSTR s) override {
    Writer w = Args();
    w.U32(dir);
    w.Str(s);
    Reply r;
    return Call(Num(M::kChangeBrowsePosition), w, &r);
  }
  HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt, DWORD rights,
                           IEnumString **pp) override {
    if (pp) *pp = nullptr;
    Writer w = Args();
    w.U32(type);
    w.Str(filter);
    w.U16(vt);
    w.U32(rights);
    w.U8(Mask(pp));
    // CallForInterface stores the enumerator through pp, and ObjectGiven then looks at *pp. This
    // works because pp was nulled above, so an old value of the caller's variable cannot be taken
    // for a result.
    return ObjectGiven(CallForInterface(Num(M::kBrowseOPCItemIDs), w, IID_IEnumString,
                                        reinterpret_cast<void **>(pp)),
                       pp, NullObject::kAllowedWithSFalse);
  }
  HRESULT GetItemID(LPWSTR dataId, LPWSTR *itemId) override {
    if (itemId) *itemId = nullptr;
    Writer w = Args();
    w.Str(dataId);
    w.U8(Mask(itemId));
    Reply r;
    HRESULT hr = Call(Num(M::kGetItemID), w, &r);
    if (FAILED(hr)) return hr;
    LPWSTR s = nullptr;
    if (!r.in.StrTask(&s) || !r.in.Done() || Missing(itemId, 1, s)) {
      CoTaskMemFree(s);
      return RPC_E_INVALID_DATA;
    }
    Give(itemId, s);
    return hr;
  }
  HRESULT BrowseAccessPaths(LPCWSTR id, IEnumString **pp) override {
    if (pp) *pp = nullptr;
    Writer w = Args();
    w.Str(id);
    w.U8(Mask(pp));
    return ObjectGiven(CallForInterface(Num(M::kBrowseAccessPaths), w, IID_IEnumString,
                                        reinterpret_cast<void **>(pp)),
                       pp, NullObject::kAllowedWithSFalse);
  }
};

// ---- IOPCItemProperties
HRESULT StubProperties(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = IOPCItemPropertiesMethod;
  auto *p = static_cast<IOPCItemProperties *>(obj);
  uint8_t mask = 0;
  switch (M(method)) {
    case M::kQueryAvailableProperties: {
      InStr id;
      if (!id.Read(in) || !in.U8(&mask) || !in.Done()) BAD_DATA;
      DWORD count = 0;
      DWORD *ids = nullptr;
      LPWSTR *descs = nullptr;
      VARTYPE *vts = nullptr;
      // Four outputs, four bits. A caller that wants only the count and the types sends 1 + 8 = 9,
      // and the object sees null for the IDs and the descriptions.
      HRESULT hr = p->QueryAvailableProperties(
          id.get(), (mask & 1) ? &count : nullptr, (mask & 2) ? &ids : nullptr,
          (mask & 4) ? &descs : nullptr, (mask & 8) ? &vts : nullptr);
      out.I32(hr);
      if (SUCCEEDED(hr)) {
        // One count serves all three arrays, so it goes first. The proxy reads the arrays in this
        // same order with that number.
        out.U32(count);
        WriteOutArray<U32C>(out, count, ids);
        WriteOutArray<StrC>(out, count, descs);
        WriteOutArray<U16C>(out, count, vts);
      }
      // Freeing happens on success and failure alike, after the reply has been written. The
      // descriptions need the element type, since every string is a separate block besides the
      // array that holds them.
      FreeOutArray<U32C>(count, ids);
      FreeOutArray<StrC>(count, descs);
      FreeOutArray<U16C>(count, vts);
      return S_OK;
    }
    // Both methods take the same request: item ID, count, property IDs and mask. They differ only
    // in the first output array, VARIANTs or strings, so decoding and the error array are shared
    // and the method number is tested again for the call itself.
    case M::kGetItemProperties:
    case M::kLookupItemIDs: {
      InStr id;
      uint32_t count = 0;
      InArray<U32C> pids;
      // The count has to be read before the property IDs, because it tells pids.Read how many
      // entries to take.
      if (!id.Read(in) || !in.U32(&count) || !pids.Read(in, count) || !in.U8(&mask) || !in.Done())
        BAD_DATA;
      HRESULT *errs = nullptr;
      HRESULT hr;
      if (M(method) == M::kGetItemProperties) {
        VARIANT *vals = nullptr;
        hr = p->GetItemProperties(id.get(), count, pids.data(), (mask & 1) ? &vals : nullptr,
                                  (mask & 2) ? &errs : nullptr);
        out.I32(hr);
        if (SUCCEEDED(hr)) WriteOutArray<VariantC>(out, count, vals);
        // Each branch frees its own array because the element types differ: a VARIANT may own
        // memory such as a BSTR, and the item IDs are separate strings.
        if (vals) FreeOutArray<VariantC>(count, vals);
      } else {
        LPWSTR *ids = nullptr;
        hr = p->LookupItemIDs(id.get(), count, pids.data(), (mask & 1) ? &ids : nullptr,
                              (mask & 2) ? &errs : nullptr);
        out.I32(hr);
        if (SUCCEEDED(hr)) WriteOutArray<StrC>(out, count, ids);
        if (ids) FreeOutArray<StrC>(count, ids);
      }
      // The error array comes after the values in the reply for both methods. No count is sent
      // back, as the caller supplied it. S_FALSE passes this test too, so a partly failed request
      // still delivers its errors per property.
      if (SUCCEEDED(hr)) WriteOutArray<HrC>(out, count, errs);
      CoTaskMemFree(errs);
      return S_OK;
    }
  }
  return com::rpc::RPC_E_INVALID_METHOD;
}

// Client side of IOPCItemProperties. QueryAvailableProperties learns its array length from the
// reply, while the other two methods use the count the caller passed in.
class PropertiesProxy : public com::rpc::Proxy<IOPCItemProperties> {
 public:
  explicit PropertiesProxy(com::rpc::ProxyManager *m) : Proxy(m, IID_IOPCItemProperties) {}

 private:
  using M = IOPCItemPropertiesMethod;

 public:
  HRESULT QueryAvailableProperties(LPWSTR id, DWORD *pdwCount, DWORD **ppIds, LPWSTR **ppDescs,
                                   VARTYPE **ppVts) override {
    if (pdwCount) *pdwCount = 0;
    Null(ppIds, ppDescs, ppVts);
    Writer w = Args();
    w.Str(id);
    w.U8(Mask(pdwCount, ppIds, ppDescs, ppVts));
    Reply r;
    HRESULT hr = Call(Num(M::kQueryAvailableProperties), w, &r);
    if (FAILED(hr)) return hr;
    uint32_t n = 0;
    DWORD *ids = nullptr;
    LPWSTR *descs = nullptr;
    VARTYPE *vts = nullptr;
    // The chain stops at the first failure, and arrays not yet reached are still null. If the
    // descriptions cannot be read, for example, vts is null while ids may hold a block, and the
    // cleanup below covers all three.
    if (!r.in.U32(&n) || !ReadOutArray<U32C>(r.in, n, &ids) ||
        !ReadOutArray<StrC>(r.in, n, &descs) || !ReadOutArray<U16C>(r.in, n, &vts) ||
        !r.in.Done() || Missing(ppIds, n, ids) || Missing(ppDescs, n, descs) ||
        Missing(ppVts, n, vts)) {
      FreeOutArray<U32C>(n, ids);
      FreeOutArray<StrC>(n, descs);
      FreeOutArray<U16C>(n, vts);
      return RPC_E_INVALID_DATA;
    }
    if (pdwCount) *pdwCount = n;
    // IDs and types are flat blocks, so Give can free an unwanted one. Descriptions go through
    // GiveArray, which also needs n in order to free each string.
    Give(ppIds, ids);
    GiveArray<StrC>(ppDescs, n, descs);
    Give(ppVts, vts);
    return hr;
  }
  HRESULT GetItemProperties(LPWSTR id, DWORD count, DWORD *pids, VARIANT **ppvData,
                            HRESULT **ppErrors) override {
    // Clearing comes before the argument check so that the E_INVALIDARG return leaves null outputs
    // as well.
    Null(ppvData, ppErrors);
    // Writing the request would read count entries through pids, so a null list with a nonzero
    // count is refused without a call. A count of zero with a null list is let through.
    if (count && !pids) return E_INVALIDARG;
    Writer w = Args();
    w.Str(id);
    w.U32(count);
    WriteInArray<U32C>(w, count, pids);
    w.U8(Mask(ppvData, ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kGetItemProperties), w, &r);
    if (FAILED(hr)) return hr;
    VARIANT *vals = nullptr;
    HRESULT *errs = nullptr;
    // The lengths come from the caller's own count. For count = 3 the reply must supply three
    // values and three errors, each array being required only if its pointer was passed. Done then
    // rejects a reply with anything left over.
    if (!ReadOutArray<VariantC>(r.in, count, &vals) || !ReadOutArray<HrC>(r.in, count, &errs) ||
        !r.in.Done() || Missing(ppvData, count, vals) || Missing(ppErrors, count, errs)) {
      FreeOutArray<VariantC>(count, vals);
      CoTaskMemFree(errs);
      return RPC_E_INVALID_DATA;
    }
    // The values need GiveArray because a VARIANT can own memory that freeing the outer block
    // would leak. The HRESULTs own nothing, so Give is enough for them.
    GiveArray<VariantC>(ppvData, count, vals);
    Give(ppErrors, errs);
    return hr;
  }
  HRESULT LookupItemIDs(LPWSTR id, DWORD count, DWORD *pids, LPWSTR **ppNew,
                        HRESULT **ppErrors) override {
    Null(ppNew, ppErrors);
    if (count && !pids) return E_INVALIDARG;
    Writer w = Args();
    w.Str(id);
    w.U32(count);
    WriteInArray<U32C>(w, count, pids);
    w.U8(Mask(ppNew, ppErrors));
    Reply r;
    HRESULT hr = Call(Num(M::kLookupItemIDs), w, &r);
    if (FAILED(hr)) return hr;
    LPWSTR *ids = nullptr;
    HRESULT *errs = nullptr;
    // The order matches the shared case in StubProperties: strings first, errors second. On
    // failure the strings are freed one by one with their array, the errors as a single block.
    if (!ReadOutArray<StrC>(r.in, count, &ids) || !ReadOutArray<HrC>(r.in, count, &errs) ||
        !r.in.Done() || Missing(ppNew, count, ids) || Missing(ppErrors, count, errs)) {
      FreeOutArray<StrC>(count, ids);
      CoTaskMemFree(errs);
      return RPC_E_INVALID_DATA;
    }
    GiveArray<StrC>(ppNew, count, ids);
    Give(ppErrors, errs);
    return hr;
  }
};

}  // namespace

// Has to run before these interfaces are marshaled. KnownInterface looks an IID up among the
// registered marshalers, so until then the stubs answer E_NOINTERFACE for a request that names one
// of them.
void RegisterServerMarshalers() {
  using com::rpc::RegisterMarshaler;
  // Each entry ties an IID to both directions: Make builds the proxy for the calling side, and the
  // stub function serves the side that holds the object. A proxy and stub that do not belong
  // together would disagree on method numbers and field order.
  RegisterMarshaler({IID_IOPCServer, "IOPCServer", &Make<ServerProxy>, &StubServer, 0});
  RegisterMarshaler({IID_IOPCCommon, "IOPCCommon", &Make<CommonProxy>, &StubCommon, 0});
  RegisterMarshaler({IID_IOPCShutdown, "IOPCShutdown", &Make<ShutdownProxy>, &StubShutdown, 0});
  RegisterMarshaler({IID_IOPCBrowseServerAddressSpace, "IOPCBrowseServerAddressSpace",
                     &Make<BrowseProxy>, &StubBrowse, 0});
  RegisterMarshaler(
      {IID_IOPCItemProperties, "IOPCItemProperties", &Make<PropertiesProxy>, &StubProperties, 0});
}

}  // namespace opc::wire
