// The client side of the object RPC: proxy managers, interface proxies, object references on
// the wire and the table of marshalers.
//
// A proxy manager stands for one object of a peer (its identity) and holds the references
// this process holds to it; the interface proxies it makes share its reference count. When
// the last reference goes, one release message gives all of them back. Object references on
// the wire name either an object of the sender (which becomes a proxy here) or an object of
// the receiver coming home (which becomes the object itself again).
#include <cstring>

#include "runtime/internal.h"

namespace com::rpc {
namespace {

// A private interface id: a proxy answers it with its manager, so the runtime can tell a proxy
// from a real object.
constexpr IID IID_ProxyManagerSelf = {
    0x6d1c4a70, 0x2f3e, 0x4b8a, {0x9e, 0x51, 0x0c, 0x77, 0x35, 0xa2, 0xd4, 0x18}};

}  // namespace

ProxyManager *AsProxy(IUnknown *p) {
  void *mgr = nullptr;
  if (p && SUCCEEDED(p->QueryInterface(IID_ProxyManagerSelf, &mgr)))
    return static_cast<ProxyManager *>(mgr);
  return nullptr;
}
// Proxy managers.
ProxyManager::~ProxyManager() = default;

bool ProxyManager::TryAddRef() {
  ULONG r = refs_.load();
  while (r > 0)
    if (refs_.compare_exchange_weak(r, r + 1)) return true;
  return false;
}

ULONG ProxyManager::Release() {
  ULONG r = --refs_;
  if (r) return r;
  uint32_t remote = 0;
  conn_->ForgetProxy(this, oid_, &remote);
  if (remote && !conn_->closed()) conn_->SendRelease(oid_, remote);
  delete this;
  return 0;
}

IUnknown *ProxyManager::InterfaceProxy(REFIID iid) {
  if (iid == IID_IUnknown) return this;
  std::lock_guard<std::mutex> g(mu_);
  auto it = itfs_.find(iid);
  if (it != itfs_.end()) return it->second->Itf();
  const Marshaler *m = FindMarshaler(iid);
  if (!m || !m->makeProxy) return nullptr;
  ProxyBase *p = m->makeProxy(this);
  itfs_[iid].reset(p);
  return p->Itf();
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_ProxyManagerSelf) {
    *ppv = this;
    return S_OK;
  }
  if (riid == IID_IUnknown) {
    AddRef();
    *ppv = static_cast<IUnknown *>(this);
    return S_OK;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = itfs_.find(riid);
    if (it != itfs_.end()) {
      AddRef();
      *ppv = it->second->Itf();
      return S_OK;
    }
  }
  if (!FindMarshaler(riid)) return E_NOINTERFACE;
  // Ask the object itself: the answer brings one more reference of the same object.
  std::vector<uint8_t> msg(kFrameHeader + kCallHead);
  Writer w(conn_.get());
  w.Guid(riid);
  PutU64(msg.data() + kFrameHeader, oid_);
  Writer head;
  head.Guid(IID_IUnknown);
  std::memcpy(msg.data() + kFrameHeader + 8, head.buffer().data(), 16);
  PutU32(msg.data() + kFrameHeader + 24, 0);
  msg.insert(msg.end(), w.buffer().begin(), w.buffer().end());
  std::vector<uint8_t> reply;
  HRESULT hr = conn_->Call(msg, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size(), conn_.get());
  int32_t mhr = 0;
  r.I32(&mhr);
  if (FAILED(mhr)) return mhr;
  if (!r.Interface(riid, ppv) || !*ppv) return E_NOINTERFACE;
  return S_OK;
}

// Interface proxies.
Writer ProxyBase::Args() const {
  Writer w(mgr_->connection());
  w.buffer().resize(kFrameHeader + kCallHead);
  return w;
}

HRESULT ProxyBase::Call(uint32_t method, Writer &args, Reply *reply) {
  if (FAILED(args.status())) return args.status();
  auto &m = args.buffer();
  PutU64(m.data() + kFrameHeader, mgr_->oid());
  Writer g;
  g.Guid(iid_);
  std::memcpy(m.data() + kFrameHeader + 8, g.buffer().data(), 16);
  PutU32(m.data() + kFrameHeader + 24, method);
  HRESULT hr = mgr_->connection()->Call(m, &reply->data);
  if (FAILED(hr)) return hr;
  reply->in = Reader(reply->data.data(), reply->data.size(), mgr_->connection());
  int32_t mhr = 0;
  reply->in.I32(&mhr);
  return mhr;
}

HRESULT ProxyBase::CallForInterface(uint32_t method, Writer &args, REFIID riid, void **out) {
  Reply r;
  HRESULT hr = Call(method, args, &r);
  if (FAILED(hr)) return hr;
  IUnknown *p = nullptr;
  if (!r.in.Interface(riid, reinterpret_cast<void **>(&p)) || !r.in.Done()) {
    if (p) p->Release();
    return RPC_E_INVALID_DATA;
  }
  if (out)
    *out = p;
  else if (p)
    p->Release();
  return hr;
}

void ProxyBase::CallOneWay(uint32_t method, Writer &args) {
  if (FAILED(args.status())) return;
  auto &m = args.buffer();
  PutU64(m.data() + kFrameHeader, mgr_->oid());
  Writer g;
  g.Guid(iid_);
  std::memcpy(m.data() + kFrameHeader + 8, g.buffer().data(), 16);
  PutU32(m.data() + kFrameHeader + 24, method);
  mgr_->connection()->SendOneWay(m);
}

HRESULT ProxyBase::QueryInterfaceImpl(REFIID riid, void **ppv) {
  return mgr_->QueryInterface(riid, ppv);
}
ULONG ProxyBase::AddRefImpl() { return mgr_->AddRef(); }
ULONG ProxyBase::ReleaseImpl() { return mgr_->Release(); }

// Object references on the wire: u8 kind (0 null, 1 the sender's object, 2 the
// receiver's own object), u64 object id, IID.
void Writer::Interface(IUnknown *p, REFIID iid) {
  if (!p) {
    U8(0);
    return;
  }
  if (!conn_) return Fail(E_UNEXPECTED);
  if (iid != IID_IUnknown && !FindMarshaler(iid)) return Fail(E_NOINTERFACE);
  if (ProxyManager *m = AsProxy(p); m && m->connection() == conn_) {
    U8(2);
    U64(m->oid());
    Guid(iid);
    return;
  }
  uint64_t oid = Export(conn_, p, iid, nullptr);
  if (!oid) return Fail(E_FAIL);
  NoteExported(oid);
  U8(1);
  U64(oid);
  Guid(iid);
}

bool Reader::Interface(REFIID riid, void **ppv) {
  *ppv = nullptr;
  uint8_t kind = 0;
  if (!U8(&kind)) return false;
  if (kind == 0) return true;
  uint64_t oid = 0;
  IID iid;
  if (!U64(&oid) || !Guid(&iid)) return false;
  if (!conn_ || kind > 2) return Fail();
  if (kind == 2) {
    // One of ours coming home: only what this peer was given.
    if (!conn_->Holds(oid)) {
      QTRACE(kTraceRpc, "refused a reference: object %llu was never given to this peer",
             static_cast<unsigned long long>(oid));
      return Fail();
    }
    ComPtr<IUnknown> obj;
    {
      std::lock_guard<std::mutex> g(TheExports().mu);
      auto it = TheExports().byOid.find(oid);
      if (it == TheExports().byOid.end()) return Fail();
      obj = ComPtr<IUnknown>(it->second.identity);
    }
    if (FAILED(obj->QueryInterface(riid, ppv))) return Fail();
    return true;
  }
  if (iid != IID_IUnknown && !FindMarshaler(iid)) return Fail();
  ProxyManager *mgr = conn_->AcquireProxy(oid);
  IUnknown *itf = mgr->InterfaceProxy(iid);
  if (!itf) {
    mgr->Release();
    return Fail();
  }
  if (riid == iid) {
    *ppv = itf;
    return true;
  }
  HRESULT hr = itf->QueryInterface(riid, ppv);
  mgr->Release();
  if (FAILED(hr)) return Fail();
  return true;
}

// The marshaler table.
namespace {
struct MarshalerTable {
  std::mutex mu;
  std::map<IID, Marshaler> byIid;
};
MarshalerTable &Table() {
  static MarshalerTable *t = new MarshalerTable();
  return *t;
}
}  // namespace

void RegisterMarshaler(const Marshaler &m) {
  std::lock_guard<std::mutex> g(Table().mu);
  Table().byIid[m.iid] = m;
}

const Marshaler *FindMarshaler(REFIID iid) {
  static std::once_flag once;
  std::call_once(once, [] { RegisterOleMarshalers(); });
  std::lock_guard<std::mutex> g(Table().mu);
  auto it = Table().byIid.find(iid);
  return it == Table().byIid.end() ? nullptr : &it->second;
}

}  // namespace com::rpc
