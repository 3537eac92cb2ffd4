// Module lock count, class factory, connection points and the snapshot enumerators.
#include "com/object.h"

#include <atomic>

#include "com/objbase.h"

namespace com {
namespace {
// Counts what keeps the module in use, lets class factories create objects until the module ends,
// keeps the sinks of connection points, and hands out lists as enumerators. Objects and server
// locks share one count, which EndModuleIfUnused reads to decide whether the module may stop.
// Sinks live in a table under the point's mutex, while their own code runs outside it. Each list
// is first copied into a snapshot, which Publish wraps in an Enumerator whose policy knows how to
// copy and free an element.
std::atomic<LONG> g_moduleLocks{0};

// In each policy, Stored is how the snapshot keeps an item, Copy makes one that belongs to the
// receiver, and Free undoes a Copy.
struct StringPolicy {
  using Stored = std::u16string;
  static bool Copy(const Stored &s, LPWSTR *out) {
    // The size has room for the terminator: three characters take four WCHARs. Without memory,
    // *out is null and Copy fails.
    auto *p = static_cast<WCHAR *>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    *out = p;
    if (!p) return false;
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return true;
  }
  static void Free(LPWSTR *p) {
    CoTaskMemFree(*p);
    *p = nullptr;
  }
};

template <class I>
struct RefPolicy {
  using Stored = ComPtr<I>;
  static bool Copy(const Stored &s, I **out) {
    *out = s.get();
    if (*out) (*out)->AddRef();
    return true;
  }
  static void Free(I **p) {
    if (*p) (*p)->Release();
    *p = nullptr;
  }
};

struct ConnPolicy {
  struct Stored {
    ComPtr<IUnknown> unk;
    DWORD cookie;
  };
  static bool Copy(const Stored &s, CONNECTDATA *out) {
    out->pUnk = s.unk.get();
    if (out->pUnk) out->pUnk->AddRef();
    out->dwCookie = s.cookie;
    return true;
  }
  // Gives back the reference Copy added; the cookie owns nothing and stays.
  static void Free(CONNECTDATA *p) {
    if (p->pUnk) p->pUnk->Release();
    p->pUnk = nullptr;
  }
};

template <class IEnum, class Elem, class Policy>
HRESULT Publish(std::vector<typename Policy::Stored> items, IEnum **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The items are const from here on, so enumerators can share one vector without a lock.
  auto shared = std::make_shared<const std::vector<typename Policy::Stored>>(std::move(items));
  auto *e = new (std::nothrow) Enumerator<IEnum, Elem, Policy>(shared);
  if (!e) return E_OUTOFMEMORY;
  // This reference is the caller's.
  e->AddRef();
  *out = e;
  return S_OK;
}
}  // namespace

// A factory making an object or taking a lock counts itself in g_making first, then looks at
// g_ending; EndModuleIfUnused sets g_ending first, then looks at both counts. Either the
// factory sees the end and refuses, or the end sees the factory and does not happen.
std::atomic<int> g_making{0};
// Stays true once EndModuleIfUnused has succeeded, so factories refuse from then on.
std::atomic<bool> g_ending{false};
class Making {
 public:
  Making() { ++g_making; }
  ~Making() { --g_making; }
  bool ending() const { return g_ending.load(); }
};

LONG ModuleLock() { return ++g_moduleLocks; }
LONG ModuleUnlock() { return --g_moduleLocks; }
LONG ModuleLockCount() { return g_moduleLocks.load(); }

bool EndModuleIfUnused() {
  g_ending = true;
  // g_making must be read first. A factory raises the lock count before it leaves g_making; with
  // the reads swapped, it could finish between them and both would show 0 although a new lock
  // exists.
  if (g_making.load() == 0 && g_moduleLocks.load() == 0) return true;
  g_ending = false;
  return false;
}

// The object counts as a module lock from here to its destructor.
ModuleObject::ModuleObject() { ModuleLock(); }
ModuleObject::~ModuleObject() { ModuleUnlock(); }

HRESULT ClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  // Lives until creator_ has returned, so a new ModuleObject is in the lock count before g_making
  // drops.
  Making making;
  if (making.ending()) return CO_E_SERVER_STOPPING;
  return creator_(riid, ppv, context_);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  if (lock) {
    Making making;
    if (making.ending()) return CO_E_SERVER_STOPPING;
    ModuleLock();
  } else {
    ModuleUnlock();
  }
  return S_OK;
}

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
  *ppv = static_cast<IConnectionPoint *>(this);
  AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID *iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer **ppcpc) {
  if (!ppcpc) return E_POINTER;
  *ppcpc = owner_;
  owner_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown *sink, DWORD *cookie) {
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  // The query runs the sink's code, so it comes before the mutex is taken. Its reference passes to
  // sinks_, and the stored pointer is really the iid_ interface, whatever its declared type.
  IUnknown *itf = nullptr;
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void **>(&itf))) || !itf)
    return CONNECT_E_CANNOTCONNECT;
  std::lock_guard<std::mutex> g(mu_);
  DWORD c = nextCookie_++;
  // Cookie 0 is skipped on wrap-around, since callers get 0 when Advise fails.
  if (nextCookie_ == 0) nextCookie_ = 1;
  sinks_[c] = itf;
  *cookie = c;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  IUnknown *itf = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    itf = it->second;
    sinks_.erase(it);
  }
  // Released after the mutex is dropped: the sink's code may call back into this point, and
  // std::mutex cannot be locked twice by one thread.
  itf->Release();
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections **ppenum) {
  if (!ppenum) return E_POINTER;
  std::vector<ConnPolicy::Stored> items;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The enumerator shows the sinks of this moment; a later Advise or Unadvise does not change
    // it.
    for (auto &kv : sinks_) items.push_back({ComPtr<IUnknown>(kv.second), kv.first});
  }
  return Publish<IEnumConnections, CONNECTDATA, ConnPolicy>(std::move(items), ppenum);
}

size_t ConnectionPoint::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return sinks_.size();
}

void ConnectionPoint::UnadviseAll() {
  std::map<DWORD, IUnknown *> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The swap empties the table in one step, so a racing Unadvise finds no cookie and no sink is
    // released twice.
    old.swap(sinks_);
  }
  for (auto &kv : old) kv.second->Release();
}

ConnectionPoint &ConnectionPointContainerImpl::AddConnectionPoint(REFIID iid) {
  // The point lives behind a pointer, so the returned reference stays valid when points_ grows. No
  // lock guards points_ here: add points before other threads look them up.
  points_.push_back(std::make_unique<ConnectionPoint>(this, iid));
  return *points_.back();
}

ConnectionPoint *ConnectionPointContainerImpl::FindPoint(REFIID iid) {
  for (auto &p : points_)
    if (p->Iid() == iid) return p.get();
  return nullptr;
}

HRESULT ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints **ppenum) {
  std::vector<IConnectionPoint *> items;
  for (auto &p : points_) items.push_back(p.get());
  // A null ppenum is refused in Publish.
  return MakeEnumConnectionPoints(items, ppenum);
}

HRESULT ConnectionPointContainerImpl::FindConnectionPoint(REFIID riid, IConnectionPoint **ppcp) {
  if (!ppcp) return E_POINTER;
  *ppcp = nullptr;
  ConnectionPoint *p = FindPoint(riid);
  if (!p) return CONNECT_E_NOCONNECTION;
  p->AddRef();
  *ppcp = p;
  return S_OK;
}

HRESULT MakeEnumString(std::vector<std::u16string> items, IEnumString **out) {
  return Publish<IEnumString, LPWSTR, StringPolicy>(std::move(items), out);
}

HRESULT MakeEnumUnknown(const std::vector<IUnknown *> &items, IEnumUnknown **out) {
  std::vector<ComPtr<IUnknown>> v;
  for (auto *p : items) v.emplace_back(p);
  return Publish<IEnumUnknown, IUnknown *, RefPolicy<IUnknown>>(std::move(v), out);
}

HRESULT MakeEnumConnectionPoints(const std::vector<IConnectionPoint *> &items,
                                 IEnumConnectionPoints **out) {
  std::vector<ComPtr<IConnectionPoint>> v;
  for (auto *p : items) v.emplace_back(p);
  return Publish<IEnumConnectionPoints, IConnectionPoint *, RefPolicy<IConnectionPoint>>(
      std::move(v), out);
}

HRESULT MakeEnumConnections(const std::vector<CONNECTDATA> &items, IEnumConnections **out) {
  std::vector<ConnPolicy::Stored> v;
  for (auto &c : items) v.push_back({ComPtr<IUnknown>(c.pUnk), c.dwCookie});
  return Publish<IEnumConnections, CONNECTDATA, ConnPolicy>(std::move(v), out);
}

}  // namespace com
