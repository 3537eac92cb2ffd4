// The export table and the stub dispatcher: the server side of the object RPC.
//
// An object handed to another process is entered once (by its identity) under an object id,
// with the interfaces given out and the number of references all peers hold; each connection
// counts the references its own peer holds, so a peer may call only what it was given, and
// what it held goes back when it goes. The stub dispatcher decodes a call, finds the object
// for the calling connection and runs the interface's stub on it. It is the barrier between
// the peer and our objects: a refusal, a fault or an exception thrown by the object becomes
// an error reply, and the server goes on.
#include <cstring>

#include "runtime/internal.h"

namespace com::rpc {

// The export table.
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
    for (auto *p : ptrs) RunGuarded("Release of an object given back", [p] { p->Release(); });
  });
}

// Exporting an object to a connection.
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
// The stub dispatcher.
namespace {

HRESULT Dispatch(Connection *conn, Reader &in, uint64_t oid, REFIID iid, uint32_t method,
                 IUnknown *target, Writer &w, bool *oneWay) {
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
      w.NoteExported(id);
      w.U8(1);
      w.U64(id);
      w.Guid(riid);
    }
    return S_OK;
  } else {
    // Only what was given to this peer (and not given back) may be called by it.
    if (!conn->Holds(oid)) {
      QTRACE(kTraceRpc, "refused a call: object %llu was never given to this peer",
             static_cast<unsigned long long>(oid));
      return RPC_E_DISCONNECTED;
    }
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
    return w.status();
  }
  const Marshaler *m = FindMarshaler(iid);
  if (!m || !m->stub) return E_NOINTERFACE;
  if (method < 64 && (m->oneWayMethods >> method) & 1) *oneWay = true;
  HRESULT hr = m->stub(itf.get(), method, in, w);
  if (FAILED(hr)) return hr;
  return w.status();
}

const char *NameOf(REFIID iid) {
  if (iid == IID_IUnknown) return "IUnknown";
  const Marshaler *m = FindMarshaler(iid);
  return m && m->name ? m->name : "an unknown interface";
}

}  // namespace

void TraceFault(const char *what, const char *exception) {
  QTRACE(kTraceRpc, "server fault: %s threw %s", what, exception);
}

HRESULT DispatchCall(Connection *conn, const uint8_t *payload, size_t size, IUnknown *target,
                     Writer *reply, bool *oneWay) {
  Reader in(payload, size, conn);
  uint64_t oid = 0;
  IID iid;
  uint32_t method = 0;
  if (!in.U64(&oid) || !in.Guid(&iid) || !in.U32(&method)) return RPC_E_INVALID_DATA;
  Writer w(conn);
  w.buffer().resize(kFrameHeader);
  HRESULT hr = E_FAIL;
  try {
    hr = Dispatch(conn, in, oid, iid, method, target, w, oneWay);
  } catch (const std::exception &e) {
    QTRACE(kTraceRpc, "server fault: %s method %u of object %llu threw %s", NameOf(iid), method,
           static_cast<unsigned long long>(oid), e.what());
    hr = RPC_E_SERVERFAULT;
  } catch (...) {
    QTRACE(kTraceRpc, "server fault: %s method %u of object %llu threw an exception", NameOf(iid),
           method, static_cast<unsigned long long>(oid));
    hr = RPC_E_SERVERFAULT;
  }
  if (FAILED(hr)) {
    // What the reply would have given the peer goes back now.
    if (conn) conn->TakeBackExports(w.exported());
    return hr;
  }
  *reply = std::move(w);
  return S_OK;
}

HRESULT DispatchCallForTest(IUnknown *obj, const uint8_t *data, size_t size) {
  Writer out;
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
