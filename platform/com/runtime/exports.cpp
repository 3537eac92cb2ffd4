// The export table and the stub dispatcher.
#include <cstring>

#include "runtime/internal.h"

namespace com::rpc {

// ---- the export table
Exports &TheExports() {
  static Exports *e = new Exports();
  return *e;
}

// Drops n references of oid; the released pointers are returned for release in their apartment.
void DropRefs(uint64_t oid, uint64_t n, std::vector<IUnknown *> *toRelease,
              std::shared_ptr<Apartment> *apt) {
  Exports &ex = TheExports();
  auto it = ex.byOid.find(oid);
  if (it == ex.byOid.end()) return;  // disconnected meanwhile
  ExportEntry &e = it->second;
  e.refs = n >= e.refs ? 0 : e.refs - n;
  if (e.refs) return;
  *apt = e.apt;
  for (auto &kv : e.itfs) toRelease->push_back(kv.second);
  toRelease->push_back(e.identity);
  ex.byIdentity.erase(e.identity);
  ex.byOid.erase(it);
}

void ReleaseAllIn(const std::shared_ptr<Apartment> &apt, std::vector<IUnknown *> ptrs) {
  if (ptrs.empty()) return;
  PostTo(apt, [ptrs = std::move(ptrs)] {
    for (auto *p : ptrs) p->Release();
  });
}

// ---- exports
uint64_t Export(Connection *conn, IUnknown *p, REFIID iid, const std::shared_ptr<Apartment> &apt) {
  IUnknown *identity = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity))) || !identity)
    return 0;
  Exports &ex = TheExports();
  uint64_t oid;
  IUnknown *extra = nullptr;
  {
    std::lock_guard<std::mutex> g(ex.mu);
    auto it = ex.byIdentity.find(identity);
    if (it == ex.byIdentity.end()) {
      oid = ex.next++;
      ExportEntry &e = ex.byOid[oid];
      e.identity = identity;  // keeps the reference of the query
      e.apt = apt ? apt : CurrentSta();
      ex.byIdentity[identity] = oid;
    } else {
      oid = it->second;
      extra = identity;  // the entry already holds one
    }
    ExportEntry &e = ex.byOid[oid];
    if (!e.itfs.count(iid)) {
      p->AddRef();
      e.itfs[iid] = p;
    }
    ++e.refs;
  }
  if (extra) extra->Release();
  if (!conn->NoteExport(oid)) {
    // The peer is gone (it died while the call that gives it this reference ran).
    std::vector<IUnknown *> rel;
    std::shared_ptr<Apartment> owner;
    {
      std::lock_guard<std::mutex> g(ex.mu);
      DropRefs(oid, 1, &rel, &owner);
    }
    ReleaseAllIn(owner, std::move(rel));
    return 0;
  }
  return oid;
}
// ---- the stub dispatcher
HRESULT DispatchCall(Connection *conn, const uint8_t *payload, size_t size, IUnknown *target,
                     std::vector<uint8_t> *out, bool *oneWay) {
  Reader in(payload, size, conn);
  uint64_t oid = 0;
  IID iid;
  uint32_t method = 0;
  if (!in.U64(&oid) || !in.Guid(&iid) || !in.U32(&method)) return RPC_E_INVALID_DATA;
  Writer w(conn);
  w.buffer().resize(kFrameHeader);
  ComPtr<IUnknown> itf;
  std::shared_ptr<Apartment> clsApt;
  if (target) {
    if (FAILED(target->QueryInterface(iid, itf.put_void()))) return E_NOINTERFACE;
  } else if (oid == kActivatorOid) {
    // GetClassObject(clsid, iid)
    CLSID clsid;
    IID riid;
    if (method != 0 || !in.Guid(&clsid) || !in.Guid(&riid) || !in.Done()) return RPC_E_INVALID_DATA;
    ComPtr<IUnknown> obj;
    HRESULT hr = ActivatorGetClassObject(clsid, riid, obj.put_void(), &clsApt);
    if (SUCCEEDED(hr) && !FindMarshaler(riid) && riid != IID_IUnknown) hr = E_NOINTERFACE;
    w.I32(hr);
    if (SUCCEEDED(hr)) {
      uint64_t id = Export(conn, obj.get(), riid, clsApt);
      if (!id) return E_FAIL;
      w.U8(1);
      w.U64(id);
      w.Guid(riid);
    }
    *out = std::move(w.buffer());
    return S_OK;
  } else {
    std::lock_guard<std::mutex> g(TheExports().mu);
    auto it = TheExports().byOid.find(oid);
    if (it == TheExports().byOid.end()) return RPC_E_DISCONNECTED;
    if (iid == IID_IUnknown) {
      itf = ComPtr<IUnknown>(it->second.identity);
    } else {
      auto j = it->second.itfs.find(iid);
      if (j == it->second.itfs.end()) return E_NOINTERFACE;
      itf = ComPtr<IUnknown>(j->second);
    }
  }
  if (iid == IID_IUnknown) {
    // Remote QueryInterface(iid)
    IID riid;
    if (method != 0 || !in.Guid(&riid) || !in.Done()) return RPC_E_INVALID_DATA;
    ComPtr<IUnknown> q;
    HRESULT hr = FindMarshaler(riid) ? itf->QueryInterface(riid, q.put_void()) : E_NOINTERFACE;
    w.I32(hr);
    if (SUCCEEDED(hr)) w.Interface(q.get(), riid);
    if (FAILED(w.status())) return w.status();
    *out = std::move(w.buffer());
    return S_OK;
  }
  const Marshaler *m = FindMarshaler(iid);
  if (!m || !m->stub) return E_NOINTERFACE;
  if (method < 64 && (m->oneWayMethods >> method) & 1) *oneWay = true;
  HRESULT hr = m->stub(itf.get(), method, in, w);
  if (FAILED(hr)) return hr;
  if (FAILED(w.status())) return w.status();
  *out = std::move(w.buffer());
  return S_OK;
}

HRESULT DispatchCallForTest(IUnknown *obj, const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  bool oneWay = false;
  return DispatchCall(nullptr, data, size, obj, &out, &oneWay);
}

}  // namespace com::rpc

HRESULT CoDisconnectObject(IUnknown *unk, DWORD) {
  using namespace com;
  using namespace com::rpc;
  if (!unk) return E_INVALIDARG;
  IUnknown *identity = nullptr;
  if (FAILED(unk->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity))) || !identity)
    return E_FAIL;
  std::vector<IUnknown *> rel;
  {
    Exports &ex = TheExports();
    std::lock_guard<std::mutex> g(ex.mu);
    auto it = ex.byIdentity.find(identity);
    if (it != ex.byIdentity.end()) {
      auto e = ex.byOid.find(it->second);
      for (auto &kv : e->second.itfs) rel.push_back(kv.second);
      rel.push_back(e->second.identity);
      ex.byOid.erase(e);
      ex.byIdentity.erase(it);
    }
  }
  // The references other processes held are given back exactly once, here; their later calls
  // and releases find no object.
  for (auto *p : rel) p->Release();
  identity->Release();
  return S_OK;
}
