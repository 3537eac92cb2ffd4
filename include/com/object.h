// Reference-counted COM objects with interface tables, smart pointers, class factories,
// connection points and enumerators.
//
//   class CSink : public com::Object<CSink, IOPCShutdown> { ... };
//   com::ComPtr<CSink> sink = com::MakeObject<CSink>(args...);
//
// Object<Derived, Bases...> answers QueryInterface for IUnknown and for the interface of every
// base (a base may be an interface or an implementation class naming its `Interface`), then asks
// Derived::QueryExtra. The identity is the first base's IUnknown. Objects start with no
// reference; the last Release deletes them.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "com/base.h"
#include "com/objidl.h"
#include "com/ocidl.h"
#include "com/taskmem.h"

namespace com {

template <class T>
struct InterfaceId;  // InterfaceId<I>::value is the IID of interface I

#define QUOVIN_INTERFACE_ID(Itf, iid) \
  template <>                         \
  struct com::InterfaceId<Itf> {      \
    static constexpr IID value = iid; \
  }

template <class T>
constexpr const IID &IidOf() {
  return InterfaceId<T>::value;
}

// A smart pointer holding one reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  explicit ComPtr(T *p, bool addRef = true) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  ComPtr(const ComPtr &o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
  ComPtr(const ComPtr<U> &o) : p_(o.get()) {
    if (p_) p_->AddRef();
  }
  ~ComPtr() { reset(); }
  ComPtr &operator=(const ComPtr &o) {
    ComPtr(o).swap(*this);
    return *this;
  }
  ComPtr &operator=(ComPtr &&o) noexcept {
    ComPtr(std::move(o)).swap(*this);
    return *this;
  }
  void reset() {
    if (T *p = std::exchange(p_, nullptr)) p->Release();
  }
  void swap(ComPtr &o) noexcept { std::swap(p_, o.p_); }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference to the caller.
  T *detach() { return std::exchange(p_, nullptr); }
  // For out-parameters: releases what is held and gives the address of the pointer.
  T **put() {
    reset();
    return &p_;
  }
  void **put_void() { return reinterpret_cast<void **>(put()); }
  template <class U>
  HRESULT As(ComPtr<U> *out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IidOf<U>(), out->put_void());
  }

 private:
  T *p_ = nullptr;
};

template <class I, class = void>
struct InterfaceOfT {
  using type = I;
};
template <class I>
struct InterfaceOfT<I, std::void_t<typename I::Interface>> {
  using type = typename I::Interface;
};
template <class I>
using InterfaceOf = typename InterfaceOfT<I>::type;

template <class Derived, class First, class... Rest>
class Object : public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown *>(static_cast<InterfaceOf<First> *>(static_cast<First *>(this)));
    } else {
      (Try<First>(riid, ppv) || ... || Try<Rest>(riid, ppv));
    }
    if (!*ppv) return static_cast<Derived *>(this)->QueryExtra(riid, ppv);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete static_cast<Derived *>(this);
    return r;
  }
  // Further interfaces (tear-offs, aggregated parts): set *ppv with a reference, or fail.
  HRESULT QueryExtra(REFIID, void **) { return E_NOINTERFACE; }
  IUnknown *Identity() {
    return static_cast<IUnknown *>(static_cast<InterfaceOf<First> *>(static_cast<First *>(this)));
  }
  ULONG RefCount() const { return refs_.load(); }

 protected:
  Object() = default;
  virtual ~Object() = default;

 private:
  template <class B>
  bool Try(REFIID riid, void **ppv) {
    using I = InterfaceOf<B>;
    if (riid != IidOf<I>()) return false;
    *ppv = static_cast<I *>(static_cast<B *>(this));
    return true;
  }
  std::atomic<ULONG> refs_{0};
};

// Makes a new object of T holding one reference for the caller.
template <class T, class... A>
ComPtr<T> MakeObject(A &&...args) {
  return ComPtr<T>(new T(std::forward<A>(args)...));
}

// Holds a lock on the module for its own lifetime (a member of objects that keep a server up).
class ModuleObject {
 public:
  ModuleObject();
  ~ModuleObject();
  ModuleObject(const ModuleObject &) = delete;
  ModuleObject &operator=(const ModuleObject &) = delete;
};

}  // namespace com

QUOVIN_INTERFACE_ID(IUnknown, IID_IUnknown);
QUOVIN_INTERFACE_ID(IClassFactory, IID_IClassFactory);
QUOVIN_INTERFACE_ID(IEnumUnknown, IID_IEnumUnknown);
QUOVIN_INTERFACE_ID(IEnumString, IID_IEnumString);
QUOVIN_INTERFACE_ID(IEnumFORMATETC, IID_IEnumFORMATETC);
QUOVIN_INTERFACE_ID(IEnumSTATDATA, IID_IEnumSTATDATA);
QUOVIN_INTERFACE_ID(IDataObject, IID_IDataObject);
QUOVIN_INTERFACE_ID(IAdviseSink, IID_IAdviseSink);
QUOVIN_INTERFACE_ID(IGlobalInterfaceTable, IID_IGlobalInterfaceTable);
QUOVIN_INTERFACE_ID(IConnectionPointContainer, IID_IConnectionPointContainer);
QUOVIN_INTERFACE_ID(IConnectionPoint, IID_IConnectionPoint);
QUOVIN_INTERFACE_ID(IEnumConnectionPoints, IID_IEnumConnectionPoints);
QUOVIN_INTERFACE_ID(IEnumConnections, IID_IEnumConnections);

namespace com {

// A class factory whose creator makes a new object and queries it for the interface.
// CreateInstance: null out -> E_POINTER; an outer unknown -> CLASS_E_NOAGGREGATION.
// LockServer raises and lowers the module lock count.
class ClassFactory : public Object<ClassFactory, IClassFactory> {
 public:
  using Creator = HRESULT (*)(REFIID riid, void **ppv, void *context);
  ClassFactory(Creator creator, void *context = nullptr) : creator_(creator), context_(context) {}
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  Creator creator_;
  void *context_;
};

// Creates T, queries it for riid; the query's failure destroys it again.
template <class T>
HRESULT CreateAndQuery(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  T *obj = new (std::nothrow) T();
  if (!obj) return E_OUTOFMEMORY;
  obj->AddRef();
  HRESULT hr = obj->QueryInterface(riid, ppv);
  obj->Release();
  return hr;
}

// One outgoing interface of a container. Not an object of its own: AddRef and Release go to
// the container, so it lives exactly as long as its container.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer *owner, REFIID iid) : owner_(owner), iid_(iid) {}
  ~ConnectionPoint();
  HRESULT QueryInterface(REFIID riid, void **ppv) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID *iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer **ppcpc) override;
  // The sink must answer the connection interface (else CONNECT_E_CANNOTCONNECT); cookies are
  // numbers from this point's table, never reused.
  HRESULT Advise(IUnknown *sink, DWORD *cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections **ppenum) override;

  const IID &Iid() const { return iid_; }
  // The advised sinks as the connection interface, each with a reference: call them after
  // every lock is let go.
  template <class I>
  std::vector<ComPtr<I>> Sinks() const {
    std::vector<ComPtr<I>> out;
    std::lock_guard<std::mutex> g(mu_);
    for (auto &kv : sinks_) out.emplace_back(static_cast<I *>(kv.second));
    return out;
  }
  size_t Count() const;
  // Drops every sink (releasing them after the table's lock is let go).
  void UnadviseAll();

 private:
  IConnectionPointContainer *owner_;
  IID iid_;
  mutable std::mutex mu_;
  std::map<DWORD, IUnknown *> sinks_;  // each queried for iid_, one reference
  DWORD nextCookie_ = 1;
};

// Base of an object that is a connection point container: add its points in the constructor.
class ConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  using Interface = IConnectionPointContainer;
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **ppenum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **ppcp) override;

 protected:
  ConnectionPoint &AddConnectionPoint(REFIID iid);
  ConnectionPoint *FindPoint(REFIID iid);
  ~ConnectionPointContainerImpl() = default;

 private:
  std::vector<std::unique_ptr<ConnectionPoint>> points_;
};

// Snapshot enumerators.
HRESULT MakeEnumString(std::vector<std::u16string> items, IEnumString **out);
HRESULT MakeEnumUnknown(const std::vector<IUnknown *> &items, IEnumUnknown **out);
HRESULT MakeEnumConnectionPoints(const std::vector<IConnectionPoint *> &items,
                                 IEnumConnectionPoints **out);
HRESULT MakeEnumConnections(const std::vector<CONNECTDATA> &items, IEnumConnections **out);

// Shared enumerator body: Policy gives Stored, Copy(const Stored&, Elem*) -> bool and Free(Elem*).
template <class IEnum, class Elem, class Policy>
class Enumerator : public Object<Enumerator<IEnum, Elem, Policy>, IEnum> {
 public:
  using Stored = typename Policy::Stored;
  explicit Enumerator(std::shared_ptr<const std::vector<Stored>> items, size_t pos = 0)
      : items_(std::move(items)), pos_(pos) {}
  HRESULT Next(ULONG celt, Elem *rgelt, ULONG *fetched) override {
    if (fetched) *fetched = 0;
    if (!rgelt || (celt > 1 && !fetched)) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    ULONG n = 0;
    while (n < celt && pos_ < items_->size()) {
      if (!Policy::Copy((*items_)[pos_], &rgelt[n])) {
        for (ULONG i = 0; i < n; ++i) Policy::Free(&rgelt[i]);
        return E_OUTOFMEMORY;
      }
      ++n;
      ++pos_;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    std::lock_guard<std::mutex> g(mu_);
    size_t left = items_->size() - pos_;
    if (celt > left) {
      pos_ = items_->size();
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
  HRESULT Clone(IEnum **ppenum) override {
    if (!ppenum) return E_POINTER;
    size_t pos;
    {
      std::lock_guard<std::mutex> g(mu_);
      pos = pos_;
    }
    auto *e = new (std::nothrow) Enumerator(items_, pos);
    *ppenum = e;
    if (!e) return E_OUTOFMEMORY;
    e->AddRef();
    return S_OK;
  }

 private:
  std::shared_ptr<const std::vector<Stored>> items_;
  std::mutex mu_;
  size_t pos_;
};

}  // namespace com
