// Proxies and stubs of the OLE interfaces: class factories, connection points, the
// enumerators, data objects and advise sinks.
#include <cstring>

// Each stub switches on its interface's method enum: one that misses a method does not build.
#pragma GCC diagnostic error "-Wswitch"

#include "com/object.h"
#include "runtime/internal.h"

namespace com::rpc {
namespace {

// The stub of Next checks this before it allocates, because the element count comes from the peer
// and sizes a vector. A request above 1,048,576 gets E_INVALIDARG rather than a smaller batch.
constexpr ULONG kMaxFetch = 1u << 20;  // elements one Next may ask for across processes

// Method numbers on the wire, one enum per interface, shared by its proxy and its stub. A number
// is the method's vtable place after the three IUnknown methods; the numbers are part of the wire
// and never change.
enum class EnumMethod : uint32_t {  // every IEnum* interface: the same four methods
  // Example: 0 here is the fourth vtable entry, as QueryInterface, AddRef and Release fill the
  // first three. A new method can only be added at the end with the next number.
  kNext = 0,
  kSkip = 1,
  kReset = 2,
  kClone = 3,
};
enum class ClassFactoryMethod : uint32_t {
  kCreateInstance = 0,
  kLockServer = 1,
};
enum class ConnectionPointContainerMethod : uint32_t {
  kEnumConnectionPoints = 0,
  kFindConnectionPoint = 1,
};
enum class ConnectionPointMethod : uint32_t {
  kGetConnectionInterface = 0,
  kGetConnectionPointContainer = 1,
  kAdvise = 2,
  kUnadvise = 3,
  kEnumConnections = 4,
};
enum class DataObjectMethod : uint32_t {
  kGetData = 0,
  kGetDataHere = 1,
  kQueryGetData = 2,
  kGetCanonicalFormatEtc = 3,
  kSetData = 4,
  kEnumFormatEtc = 5,
  kDAdvise = 6,
  kDUnadvise = 7,
  kEnumDAdvise = 8,
};
enum class AdviseSinkMethod : uint32_t {
  kOnDataChange = 0,
  kOnViewChange = 1,
  kOnRename = 2,
  kOnSave = 3,
  kOnClose = 4,
};

// The head of a call carries a plain uint32_t, so a scoped enum value has to be converted
// explicitly before a proxy can send it.
template <class E>
constexpr uint32_t Num(E method) {
  return static_cast<uint32_t>(method);
}

// Every method of IAdviseSink is one-way (a bit per method number in the marshaler's mask).
constexpr uint32_t kAdviseSinkMethods = Num(AdviseSinkMethod::kOnClose) + 1;
static_assert(kAdviseSinkMethods <= 64, "one-way methods are a 64-bit mask");
// Five methods numbered 0 to 4 give (1 << 5) - 1 = 31, so bits 0 to 4 are set. The mask has to
// agree with AdviseSinkProxy, which sends these methods with CallOneWay and waits for no reply.
constexpr uint64_t kAdviseSinkOneWay = (uint64_t(1) << kAdviseSinkMethods) - 1;

// Hides a return from the enclosing function, so anything not held by a ComPtr or a guard has to
// be released before it. It is one statement and may follow an if without braces.
#define BAD_DATA return RPC_E_INVALID_DATA

// The result of a call whose success promises an object in *out: a success that brought none is a
// malformed reply (the caller would take the null for an object). Nothing is held on refusal.
template <class T>
HRESULT ObjectGiven(HRESULT hr, T **out) {
  // The null check is needed because Reader::Interface reads a null reference as valid and
  // CallForInterface passes it on. Taking out by address matters: *out is read only after the call
  // in the first argument has filled it. A failing hr passes through unchanged.
  return SUCCEEDED(hr) && !*out ? RPC_E_INVALID_DATA : hr;
}

// ---- enumerators: Next(celt) -> hr, fetched, elements; Skip(celt); Reset(); Clone() -> itf
template <class IEnum, class Elem, class Codec>
struct EnumMarshal {
  // Reads the arguments to their end before the object is called, so a malformed request has no
  // effect on it. The object's own result goes first in the reply, where ProxyBase::Call picks it
  // up. The S_OK returned here says only that a reply was written.
  static HRESULT Stub(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
    using M = EnumMethod;
    // The cast checks nothing: obj must already be the object's IEnum pointer, not just any of its
    // IUnknown pointers.
    auto *e = static_cast<IEnum *>(obj);
    // The switch has no default, so the compiler can report a missing method. A wire number that
    // matches no enumerator falls out of it to RPC_E_INVALID_METHOD below.
    switch (M(method)) {
      case M::kNext: {
        uint32_t celt = 0;
        if (!in.U32(&celt) || !in.Done()) BAD_DATA;
        if (celt > kMaxFetch) {
          out.I32(E_INVALIDARG);
          return S_OK;
        }
        // The elements start zeroed, with null pointers, before the object fills them.
        std::vector<Elem> items(celt);
        ULONG fetched = 0;
        HRESULT hr = e->Next(celt, items.data(), &fetched);
        if (FAILED(hr)) fetched = 0;
        // Keeps the loop below inside items, whatever count the object reports.
        if (fetched > celt) fetched = celt;
        // Example: celt 5 with three elements left gives S_FALSE, then 3, then three elements. The
        // proxy accepts that because 3 is not above 5 and the result is not S_OK.
        out.I32(hr);
        out.U32(fetched);
        for (ULONG i = 0; i < fetched; ++i) {
          Codec::Write(out, items[i]);
          // Next handed these elements to its caller, which is this stub. Once written to the
          // reply, the local copy has to be given back here or it would leak.
          Codec::Free(&items[i]);
        }
        return S_OK;
      }
      case M::kSkip: {
        uint32_t celt = 0;
        if (!in.U32(&celt) || !in.Done()) BAD_DATA;
        out.I32(e->Skip(celt));
        return S_OK;
      }
      case M::kReset:
        if (!in.Done()) BAD_DATA;
        out.I32(e->Reset());
        return S_OK;
      case M::kClone: {
        if (!in.Done()) BAD_DATA;
        ComPtr<IEnum> c;
        HRESULT hr = e->Clone(c.put());
        out.I32(hr);
        // A reference follows only a success. On failure the proxy stops at the HRESULT and reads
        // no further.
        if (SUCCEEDED(hr)) out.Interface(c.get(), IidOf<IEnum>());
        return S_OK;
      }
    }
    return RPC_E_INVALID_METHOD;
  }

  // The client's side of the same four methods. It shares Elem and Codec with Stub, so both ends
  // agree on the layout of an element.
  class P : public Proxy<IEnum> {
   public:
    explicit P(ProxyManager *m) : Proxy<IEnum>(m, IidOf<IEnum>()) {}
    HRESULT Next(ULONG celt, Elem *rgelt, ULONG *fetched) override {
      if (fetched) *fetched = 0;
      // The count may be left out only when at most one element is asked for, since S_OK or
      // S_FALSE then tells the caller whether it got one.
      if (!rgelt || (celt > 1 && !fetched)) return E_POINTER;
      Writer w = this->Args();
      w.U32(celt);
      typename ProxyBase::Reply r;
      HRESULT hr = this->Call(Num(EnumMethod::kNext), w, &r);
      if (FAILED(hr)) return hr;
      uint32_t n = 0;
      // rgelt has room for celt elements, so a larger count from the peer must be refused before
      // the first write.
      if (!r.in.U32(&n) || n > celt) return RPC_E_INVALID_DATA;
      for (uint32_t i = 0; i < n; ++i) {
        if (!Codec::Read(r.in, &rgelt[i])) {
          // Frees the elements before the one that failed: a failure at i = 2 frees 0 and 1.
          // Element 2 is left out because a codec's Read cleans up after itself when it returns
          // false.
          for (uint32_t k = 0; k < i; ++k) Codec::Free(&rgelt[k]);
          return RPC_E_INVALID_DATA;
        }
      }
      // S_OK says all celt were fetched: a caller without a count reads them all.
      if (!r.in.Done() || (hr == S_OK && n != celt)) {
        // All n elements were read by now, so all of them are given back. *fetched is still 0, and
        // the caller sees no elements it would have to free.
        for (uint32_t k = 0; k < n; ++k) Codec::Free(&rgelt[k]);
        return RPC_E_INVALID_DATA;
      }
      if (fetched) *fetched = n;
      return hr;
    }
    HRESULT Skip(ULONG celt) override {
      Writer w = this->Args();
      w.U32(celt);
      typename ProxyBase::Reply r;
      // The reply holds nothing but the HRESULT, which Call has already taken out of it, so its
      // return value is the whole result.
      return this->Call(Num(EnumMethod::kSkip), w, &r);
    }
    HRESULT Reset() override {
      // Args is needed even without arguments: it reserves the room for the frame header and the
      // call head, which Call fills in at fixed offsets.
      Writer w = this->Args();
      typename ProxyBase::Reply r;
      return this->Call(Num(EnumMethod::kReset), w, &r);
    }
    HRESULT Clone(IEnum **ppenum) override {
      if (!ppenum) return E_POINTER;
      *ppenum = nullptr;
      Writer w = this->Args();
      return ObjectGiven(this->CallForInterface(Num(EnumMethod::kClone), w, IidOf<IEnum>(),
                                                reinterpret_cast<void **>(ppenum)),
                         ppenum);
    }
  };
  static ProxyBase *Make(ProxyManager *m) { return new P(m); }
  // Builds the table entry for one enumerator interface. The last field is the one-way mask; 0
  // means that every method waits for its reply.
  static Marshaler Describe(const char *name) {
    return Marshaler{IidOf<IEnum>(), name, &Make, &Stub, 0};
  }
};

struct StringCodec {
  static void Write(Writer &w, LPWSTR s) { w.Str(s); }
  static bool Read(Reader &r, LPWSTR *s) { return r.StrTask(s); }
  // Used at both ends: the stub frees the strings that Next returned to it, and the proxy frees
  // those already read when the rest of a reply turns out bad.
  static void Free(LPWSTR *s) {
    CoTaskMemFree(*s);
    *s = nullptr;
  }
};
template <class I>
struct ItfCodec {
  static void Write(Writer &w, I *p) { w.Interface(p, IidOf<I>()); }
  static bool Read(Reader &r, I **p) {
    return r.Interface(IidOf<I>(), reinterpret_cast<void **>(p));
  }
  static void Free(I **p) {
    // The pointer can be null after a successful Read, because a null reference is valid on the
    // wire.
    if (*p) (*p)->Release();
    *p = nullptr;
  }
};
struct ConnectDataCodec {
  // Read must take the fields in this same order, the reference before the cookie; the wire
  // carries no field names.
  static void Write(Writer &w, const CONNECTDATA &c) {
    w.Interface(c.pUnk, IID_IUnknown);
    w.U32(c.dwCookie);
  }
  static bool Read(Reader &r, CONNECTDATA *c) {
    c->dwCookie = 0;
    if (!r.Interface(IID_IUnknown, reinterpret_cast<void **>(&c->pUnk))) return false;
    if (!r.U32(&c->dwCookie)) {
      // The reference was already taken when the cookie turned out to be missing. It is released
      // here because callers do not free an element whose Read failed.
      Free(c);
      return false;
    }
    return true;
  }
  static void Free(CONNECTDATA *c) {
    if (c->pUnk) c->pUnk->Release();
    c->pUnk = nullptr;
  }
};
struct FormatCodec {
  static void Write(Writer &w, const FORMATETC &f) { WriteFormatEtc(w, &f); }
  static bool Read(Reader &r, FORMATETC *f) { return ReadFormatEtc(r, f); }
  static void Free(FORMATETC *f) { FreeFormatEtc(f); }
};
struct StatDataCodec {
  static void Write(Writer &w, const STATDATA &s) {
    WriteFormatEtc(w, &s.formatetc);
    w.U32(s.advf);
    w.Interface(s.pAdvSink, IID_IAdviseSink);
    w.U32(s.dwConnection);
  }
  static bool Read(Reader &r, STATDATA *s) {
    // Zeroing first lets Free run after a partial read: if advf is missing, pAdvSink is still null
    // and is skipped.
    std::memset(s, 0, sizeof *s);
    if (!ReadFormatEtc(r, &s->formatetc)) return false;
    if (!r.U32(&s->advf) ||
        !r.Interface(IID_IAdviseSink, reinterpret_cast<void **>(&s->pAdvSink)) ||
        !r.U32(&s->dwConnection)) {
      Free(s);
      return false;
    }
    return true;
  }
  static void Free(STATDATA *s) {
    // An element owns both what its format holds and one reference to the sink. Clearing the
    // pointer afterwards keeps a second Free from releasing the sink twice.
    FreeFormatEtc(&s->formatetc);
    if (s->pAdvSink) s->pAdvSink->Release();
    s->pAdvSink = nullptr;
  }
};

// ---- IClassFactory
HRESULT StubClassFactory(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = ClassFactoryMethod;
  auto *f = static_cast<IClassFactory *>(obj);
  switch (M(method)) {
    case M::kCreateInstance: {
      IID iid;
      if (!in.Guid(&iid) || !in.Done()) BAD_DATA;
      ComPtr<IUnknown> o;
      // Checks the interface before creating anything: Writer::Interface refuses an id without a
      // marshaler, so the new object could not be returned. IID_IUnknown needs no marshaler
      // because the proxy manager itself answers for it.
      HRESULT hr = (iid == IID_IUnknown || FindMarshaler(iid))
                       ? f->CreateInstance(nullptr, iid, o.put_void())
                       : E_NOINTERFACE;
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(o.get(), iid);
      return S_OK;
    }
    case M::kLockServer: {
      bool lock = false;
      if (!in.Bool(&lock) || !in.Done()) BAD_DATA;
      Connection *c = out.connection();
      HRESULT hr = S_OK;
      // A lock is taken first and then noted on the connection; if the note is refused, the lock
      // is undone so that none stays behind for a peer that has gone.
      if (lock) {
        hr = f->LockServer(TRUE);
        if (SUCCEEDED(hr) && c && !c->NoteServerLock(f, true)) {
          f->LockServer(FALSE);  // the peer went while the lock was taken
          hr = RPC_E_DISCONNECTED;
        }
      } else if (!c || c->NoteServerLock(f, false)) {
        hr = f->LockServer(FALSE);
      }
      out.I32(hr);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

class ClassFactoryProxy : public Proxy<IClassFactory> {
 public:
  explicit ClassFactoryProxy(ProxyManager *m) : Proxy(m, IID_IClassFactory) {}
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only the interface id travels in the request, so an outer object cannot take part. The stub
    // accordingly passes a null outer to the factory.
    if (outer) return CLASS_E_NOAGGREGATION;
    Writer w = Args();
    w.Guid(riid);
    return ObjectGiven(CallForInterface(Num(ClassFactoryMethod::kCreateInstance), w, riid, ppv),
                       ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    Writer w = Args();
    // BOOL is an integer in which any nonzero value means true; the comparison reduces it to the
    // bool the wire carries.
    w.Bool(lock != 0);
    Reply r;
    return Call(Num(ClassFactoryMethod::kLockServer), w, &r);
  }
};

// ---- IConnectionPointContainer
HRESULT StubCpc(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = ConnectionPointContainerMethod;
  auto *c = static_cast<IConnectionPointContainer *>(obj);
  switch (M(method)) {
    case M::kEnumConnectionPoints: {
      if (!in.Done()) BAD_DATA;
      // Holds the stub's own reference and drops it when the case ends, after the reference has
      // been written to the reply.
      ComPtr<IEnumConnectionPoints> e;
      HRESULT hr = c->EnumConnectionPoints(e.put());
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(e.get(), IID_IEnumConnectionPoints);
      return S_OK;
    }
    case M::kFindConnectionPoint: {
      IID iid;
      if (!in.Guid(&iid) || !in.Done()) BAD_DATA;
      ComPtr<IConnectionPoint> p;
      // The object's own failure code goes back to the caller unchanged; only a success is
      // followed by a connection point.
      HRESULT hr = c->FindConnectionPoint(iid, p.put());
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(p.get(), IID_IConnectionPoint);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

class CpcProxy : public Proxy<IConnectionPointContainer> {
 public:
  explicit CpcProxy(ProxyManager *m) : Proxy(m, IID_IConnectionPointContainer) {}
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    Writer w = Args();
    return ObjectGiven(
        CallForInterface(Num(ConnectionPointContainerMethod::kEnumConnectionPoints), w,
                         IID_IEnumConnectionPoints, reinterpret_cast<void **>(ppenum)),
        ppenum);
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **ppcp) override {
    if (!ppcp) return E_POINTER;
    *ppcp = nullptr;
    Writer w = Args();
    w.Guid(riid);
    return ObjectGiven(CallForInterface(Num(ConnectionPointContainerMethod::kFindConnectionPoint),
                                        w, IID_IConnectionPoint, reinterpret_cast<void **>(ppcp)),
                       ppcp);
  }
};

// ---- IConnectionPoint
HRESULT StubCp(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = ConnectionPointMethod;
  auto *p = static_cast<IConnectionPoint *>(obj);
  switch (M(method)) {
    case M::kGetConnectionInterface: {
      if (!in.Done()) BAD_DATA;
      // Starts as GUID_NULL, so the reply never carries uninitialized bytes even if the object
      // reports success without setting the id.
      IID iid = GUID_NULL;
      HRESULT hr = p->GetConnectionInterface(&iid);
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Guid(iid);
      return S_OK;
    }
    case M::kGetConnectionPointContainer: {
      if (!in.Done()) BAD_DATA;
      ComPtr<IConnectionPointContainer> c;
      HRESULT hr = p->GetConnectionPointContainer(c.put());
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(c.get(), IID_IConnectionPointContainer);
      return S_OK;
    }
    case M::kAdvise: {
      ComPtr<IUnknown> sink;
      // sink holds its reference only until this case ends. An object that keeps the sink for
      // later events has to take a reference of its own during Advise.
      if (!in.Interface(IID_IUnknown, sink.put_void()) || !in.Done()) BAD_DATA;
      DWORD cookie = 0;
      HRESULT hr = p->Advise(sink.get(), &cookie);
      out.I32(hr);
      // The cookie field is written on failure too, as 0, so the reply has one layout. The proxy
      // reads it only after a success.
      out.U32(SUCCEEDED(hr) ? cookie : 0);
      return S_OK;
    }
    case M::kUnadvise: {
      uint32_t cookie = 0;
      if (!in.U32(&cookie) || !in.Done()) BAD_DATA;
      out.I32(p->Unadvise(cookie));
      return S_OK;
    }
    case M::kEnumConnections: {
      if (!in.Done()) BAD_DATA;
      ComPtr<IEnumConnections> e;
      HRESULT hr = p->EnumConnections(e.put());
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(e.get(), IID_IEnumConnections);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

class CpProxy : public Proxy<IConnectionPoint> {
 public:
  explicit CpProxy(ProxyManager *m) : Proxy(m, IID_IConnectionPoint) {}

 private:
  using M = ConnectionPointMethod;

 public:
  HRESULT GetConnectionInterface(IID *iid) override {
    if (!iid) return E_POINTER;
    Writer w = Args();
    Reply r;
    HRESULT hr = Call(Num(M::kGetConnectionInterface), w, &r);
    // On a failed call *iid is left as the caller had it; only a malformed reply resets it to
    // GUID_NULL.
    if (FAILED(hr)) return hr;
    if (!r.in.Guid(iid) || !r.in.Done()) {
      *iid = GUID_NULL;
      return RPC_E_INVALID_DATA;
    }
    return hr;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer **ppcpc) override {
    if (!ppcpc) return E_POINTER;
    *ppcpc = nullptr;
    Writer w = Args();
    return ObjectGiven(
        CallForInterface(Num(M::kGetConnectionPointContainer), w, IID_IConnectionPointContainer,
                         reinterpret_cast<void **>(ppcpc)),
        ppcpc);
  }
  HRESULT Advise(IUnknown *sink, DWORD *cookie) override {
    // Cleared before the argument checks, so a caller finds 0 after any failure, including a null
    // sink.
    if (cookie) *cookie = 0;
    if (!sink || !cookie) return E_POINTER;
    Writer w = Args();
    // The sink lives in this process and is sent as a reference through which the peer calls back.
    // If it cannot be written, the writer keeps the error and Call returns it without sending
    // anything.
    w.Interface(sink, IID_IUnknown);
    Reply r;
    HRESULT hr = Call(Num(M::kAdvise), w, &r);
    if (FAILED(hr)) return hr;
    if (!r.in.U32(cookie) || !r.in.Done()) {
      *cookie = 0;
      return RPC_E_INVALID_DATA;
    }
    return hr;
  }
  HRESULT Unadvise(DWORD cookie) override {
    Writer w = Args();
    w.U32(cookie);
    Reply r;
    return Call(Num(M::kUnadvise), w, &r);
  }
  HRESULT EnumConnections(IEnumConnections **ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    Writer w = Args();
    return ObjectGiven(CallForInterface(Num(M::kEnumConnections), w, IID_IEnumConnections,
                                        reinterpret_cast<void **>(ppenum)),
                       ppenum);
  }
};

// ---- IDataObject
HRESULT StubDataObject(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  using M = DataObjectMethod;
  auto *d = static_cast<IDataObject *>(obj);
  FORMATETC f{};
  // Frees the format on every way out of the function, including the returns hidden in BAD_DATA. f
  // starts zeroed, so the methods that read no format just free an empty one.
  struct FreeF {
    FORMATETC *f;
    ~FreeF() { FreeFormatEtc(f); }
  } freeF{&f};
  switch (M(method)) {
    case M::kGetData:        // format -> medium
    case M::kGetDataHere: {  // format, medium -> medium
      // Zeroed, so it is an empty medium (TYMED_NULL) for GetData to fill. For GetDataHere it
      // becomes a local copy of the caller's medium, which the object then writes into.
      STGMEDIUM m{};
      if (!ReadFormatEtc(in, &f)) BAD_DATA;
      if (M(method) == M::kGetDataHere && !ReadStgMedium(in, &m)) BAD_DATA;
      if (!in.Done()) {
        ReleaseStgMedium(&m);
        BAD_DATA;
      }
      HRESULT hr = M(method) == M::kGetData ? d->GetData(&f, &m) : d->GetDataHere(&f, &m);
      out.I32(hr);
      if (SUCCEEDED(hr)) WriteStgMedium(out, &m);
      // Runs after the medium is written. A successful GetData gave the medium to this stub, while
      // a failed one gave nothing to release. For GetDataHere the medium is the stub's own copy
      // and is released whatever the result.
      if (SUCCEEDED(hr) || M(method) == M::kGetDataHere) ReleaseStgMedium(&m);
      return S_OK;
    }
    case M::kQueryGetData: {
      if (!ReadFormatEtc(in, &f) || !in.Done()) BAD_DATA;
      out.I32(d->QueryGetData(&f));
      return S_OK;
    }
    case M::kGetCanonicalFormatEtc: {
      if (!ReadFormatEtc(in, &f) || !in.Done()) BAD_DATA;
      FORMATETC o{};
      HRESULT hr = d->GetCanonicalFormatEtc(&f, &o);
      out.I32(hr);
      if (SUCCEEDED(hr)) WriteFormatEtc(out, &o);
      // Freed on failure as well; o began zeroed, so this works even when the object never filled
      // it.
      FreeFormatEtc(&o);
      return S_OK;
    }
    case M::kSetData: {
      STGMEDIUM m{};
      bool release = false;
      if (!ReadFormatEtc(in, &f) || !ReadStgMedium(in, &m) || !in.Bool(&release) || !in.Done()) {
        // Releasing is right at any point of the failed read: if the format was the part that
        // failed, m is still an empty medium and nothing happens.
        ReleaseStgMedium(&m);
        BAD_DATA;
      }
      // The copy made here is the callee's to keep only when the caller gave it away.
      HRESULT hr = d->SetData(&f, &m, release ? TRUE : FALSE);
      // Example: release true with S_OK leaves the medium to the object. Release true with a
      // failure, or release false, frees it here, because the object did not take it over.
      if (!release || FAILED(hr)) ReleaseStgMedium(&m);
      out.I32(hr);
      return S_OK;
    }
    case M::kEnumFormatEtc: {
      uint32_t dir = 0;
      if (!in.U32(&dir) || !in.Done()) BAD_DATA;
      ComPtr<IEnumFORMATETC> e;
      HRESULT hr = d->EnumFormatEtc(dir, e.put());
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(e.get(), IID_IEnumFORMATETC);
      return S_OK;
    }
    case M::kDAdvise: {
      uint32_t advf = 0;
      ComPtr<IAdviseSink> sink;
      if (!ReadFormatEtc(in, &f) || !in.U32(&advf) ||
          !in.Interface(IID_IAdviseSink, sink.put_void()) || !in.Done())
        BAD_DATA;
      DWORD conn = 0;
      // The stub's references to the sink and the format end with this case, so the object must
      // keep its own if it is to notify later.
      HRESULT hr = d->DAdvise(&f, advf, sink.get(), &conn);
      out.I32(hr);
      out.U32(SUCCEEDED(hr) ? conn : 0);
      return S_OK;
    }
    case M::kDUnadvise: {
      uint32_t conn = 0;
      if (!in.U32(&conn) || !in.Done()) BAD_DATA;
      out.I32(d->DUnadvise(conn));
      return S_OK;
    }
    case M::kEnumDAdvise: {
      if (!in.Done()) BAD_DATA;
      ComPtr<IEnumSTATDATA> e;
      HRESULT hr = d->EnumDAdvise(e.put());
      out.I32(hr);
      if (SUCCEEDED(hr)) out.Interface(e.get(), IID_IEnumSTATDATA);
      return S_OK;
    }
  }
  return RPC_E_INVALID_METHOD;
}

class DataObjectProxy : public Proxy<IDataObject> {
 public:
  explicit DataObjectProxy(ProxyManager *m) : Proxy(m, IID_IDataObject) {}

 private:
  using M = DataObjectMethod;

 public:
  HRESULT GetData(FORMATETC *format, STGMEDIUM *medium) override {
    if (!format || !medium) return E_INVALIDARG;
    // Leaves the caller with an empty medium when the call fails, and makes the release below work
    // after a partial read.
    std::memset(medium, 0, sizeof *medium);
    Writer w = Args();
    WriteFormatEtc(w, format);
    Reply r;
    HRESULT hr = Call(Num(M::kGetData), w, &r);
    if (FAILED(hr)) return hr;
    if (!ReadStgMedium(r.in, medium) || !r.in.Done()) {
      ReleaseStgMedium(medium);
      return RPC_E_INVALID_DATA;
    }
    return hr;
  }
  HRESULT GetDataHere(FORMATETC *format, STGMEDIUM *medium) override {
    if (!format || !medium) return E_INVALIDARG;
    Writer w = Args();
    WriteFormatEtc(w, format);
    // The caller's medium travels along with the request, because the object has to be given one
    // to write into; the stub builds its copy from this.
    WriteStgMedium(w, medium);
    Reply r;
    HRESULT hr = Call(Num(M::kGetDataHere), w, &r);
    if (FAILED(hr)) return hr;
    // A separate medium receives the reply, so a malformed one never touches the caller's storage.
    STGMEDIUM back{};
    if (!ReadStgMedium(r.in, &back) || !r.in.Done()) {
      ReleaseStgMedium(&back);
      return RPC_E_INVALID_DATA;
    }
    // The caller's block keeps its handle; its bytes become the callee's.
    if (medium->tymed == TYMED_HGLOBAL && back.tymed == TYMED_HGLOBAL && medium->hGlobal &&
        back.hGlobal) {
      // The smaller size bounds the copy, as the caller's block is never grown: a 64-byte block
      // and a 100-byte reply copy 64 bytes.
      size_t n = std::min(GlobalSize(medium->hGlobal), GlobalSize(back.hGlobal));
      void *dst = GlobalLock(medium->hGlobal);
      void *src = GlobalLock(back.hGlobal);
      if (dst && src) std::memcpy(dst, src, n);
      GlobalUnlock(back.hGlobal);
      GlobalUnlock(medium->hGlobal);
    }
    // back was allocated for this reply only; its bytes have been copied, so it is released
    // whether or not the copy took place.
    ReleaseStgMedium(&back);
    return hr;
  }
  HRESULT QueryGetData(FORMATETC *format) override {
    if (!format) return E_INVALIDARG;
    Writer w = Args();
    WriteFormatEtc(w, format);
    Reply r;
    return Call(Num(M::kQueryGetData), w, &r);
  }
  HRESULT GetCanonicalFormatEtc(FORMATETC *in, FORMATETC *outFmt) override {
    if (!in || !outFmt) return E_INVALIDARG;
    // Gives the caller a zeroed format on failure and lets FreeFormatEtc run on a partly read one.
    std::memset(outFmt, 0, sizeof *outFmt);
    Writer w = Args();
    WriteFormatEtc(w, in);
    Reply r;
    HRESULT hr = Call(Num(M::kGetCanonicalFormatEtc), w, &r);
    if (FAILED(hr)) return hr;
    if (!ReadFormatEtc(r.in, outFmt) || !r.in.Done()) {
      FreeFormatEtc(outFmt);
      return RPC_E_INVALID_DATA;
    }
    return hr;
  }
  HRESULT SetData(FORMATETC *format, STGMEDIUM *medium, BOOL release) override {
    if (!format || !medium) return E_INVALIDARG;
    Writer w = Args();
    WriteFormatEtc(w, format);
    WriteStgMedium(w, medium);
    w.Bool(release != 0);
    Reply r;
    HRESULT hr = Call(Num(M::kSetData), w, &r);
    // The object worked on a copy in its own process, so on success the medium the caller gave
    // away is still here and has to be released. After a failure it remains the caller's, as
    // SetData requires.
    if (release && SUCCEEDED(hr)) ReleaseStgMedium(medium);
    return hr;
  }
  HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC **ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    Writer w = Args();
    w.U32(direction);
    return ObjectGiven(CallForInterface(Num(M::kEnumFormatEtc), w, IID_IEnumFORMATETC,
                                        reinterpret_cast<void **>(ppenum)),
                       ppenum);
  }
  HRESULT DAdvise(FORMATETC *format, DWORD advf, IAdviseSink *sink, DWORD *connection) override {
    if (connection) *connection = 0;
    // All three are required: without the connection number the caller could never end the
    // subscription through DUnadvise.
    if (!format || !sink || !connection) return E_INVALIDARG;
    Writer w = Args();
    WriteFormatEtc(w, format);
    w.U32(advf);
    w.Interface(sink, IID_IAdviseSink);
    Reply r;
    HRESULT hr = Call(Num(M::kDAdvise), w, &r);
    if (FAILED(hr)) return hr;
    if (!r.in.U32(connection) || !r.in.Done()) {
      *connection = 0;
      return RPC_E_INVALID_DATA;
    }
    return hr;
  }
  HRESULT DUnadvise(DWORD connection) override {
    Writer w = Args();
    w.U32(connection);
    Reply r;
    return Call(Num(M::kDUnadvise), w, &r);
  }
  HRESULT EnumDAdvise(IEnumSTATDATA **ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    Writer w = Args();
    return ObjectGiven(CallForInterface(Num(M::kEnumDAdvise), w, IID_IEnumSTATDATA,
                                        reinterpret_cast<void **>(ppenum)),
                       ppenum);
  }
};

// ---- IAdviseSink: every method is one-way.
HRESULT StubAdviseSink(IUnknown *obj, uint32_t method, Reader &in, Writer &) {
  using M = AdviseSinkMethod;
  auto *s = static_cast<IAdviseSink *>(obj);
  switch (M(method)) {
    case M::kOnDataChange: {
      FORMATETC f{};
      STGMEDIUM m{};
      if (!ReadFormatEtc(in, &f)) BAD_DATA;
      // The format has been read by now and no guard frees it here, so both it and whatever part
      // of the medium arrived are released by hand.
      if (!ReadStgMedium(in, &m) || !in.Done()) {
        FreeFormatEtc(&f);
        ReleaseStgMedium(&m);
        BAD_DATA;
      }
      // The sink only borrows the format and the medium for the length of the call. Both are freed
      // right after, so a sink that needs the data later must copy it.
      s->OnDataChange(&f, &m);
      ReleaseStgMedium(&m);
      FreeFormatEtc(&f);
      return S_OK;
    }
    case M::kOnViewChange: {
      uint32_t aspect = 0;
      int32_t index = 0;
      if (!in.U32(&aspect) || !in.I32(&index) || !in.Done()) BAD_DATA;
      s->OnViewChange(aspect, index);
      return S_OK;
    }
    case M::kOnRename: {
      ComPtr<IUnknown> mk;
      // Travels as a plain IUnknown; a sink that needs another interface of the object has to
      // query for it.
      if (!in.Interface(IID_IUnknown, mk.put_void()) || !in.Done()) BAD_DATA;
      s->OnRename(mk.get());
      return S_OK;
    }
    case M::kOnSave:
      if (!in.Done()) BAD_DATA;
      s->OnSave();
      return S_OK;
    case M::kOnClose:
      if (!in.Done()) BAD_DATA;
      s->OnClose();
      return S_OK;
  }
  return RPC_E_INVALID_METHOD;
}

class AdviseSinkProxy : public Proxy<IAdviseSink> {
 public:
  explicit AdviseSinkProxy(ProxyManager *m) : Proxy(m, IID_IAdviseSink) {}

 private:
  using M = AdviseSinkMethod;

 public:
  void OnDataChange(FORMATETC *format, STGMEDIUM *medium) override {
    // The method returns void and cannot report a bad argument, so the notification is dropped.
    if (!format || !medium) return;
    Writer w = Args();
    WriteFormatEtc(w, format);
    WriteStgMedium(w, medium);
    // Returns without waiting for the sink. If an argument could not be written, CallOneWay sends
    // nothing and the caller is not told.
    CallOneWay(Num(M::kOnDataChange), w);
  }
  void OnViewChange(DWORD aspect, LONG index) override {
    Writer w = Args();
    w.U32(aspect);
    w.I32(index);
    CallOneWay(Num(M::kOnViewChange), w);
  }
  void OnRename(IUnknown *moniker) override {
    Writer w = Args();
    w.Interface(moniker, IID_IUnknown);
    CallOneWay(Num(M::kOnRename), w);
  }
  void OnSave() override {
    Writer w = Args();
    CallOneWay(Num(M::kOnSave), w);
  }
  void OnClose() override {
    Writer w = Args();
    CallOneWay(Num(M::kOnClose), w);
  }
};

template <class P>
ProxyBase *MakeProxy(ProxyManager *m) {
  // The manager that asked for the proxy keeps it in its interface table and owns it. The proxy's
  // AddRef and Release go to the manager, so it must not be deleted on its own.
  return new P(m);
}

}  // namespace

// FindMarshaler runs this once, at the first lookup. Nothing here may call FindMarshaler, as that
// would enter the same call_once again and never return. The table is keyed by IID, so a second
// entry for the same interface would replace the first.
void RegisterOleMarshalers() {
  RegisterMarshaler(
      {IID_IClassFactory, "IClassFactory", &MakeProxy<ClassFactoryProxy>, &StubClassFactory, 0});
  RegisterMarshaler({IID_IConnectionPointContainer, "IConnectionPointContainer",
                     &MakeProxy<CpcProxy>, &StubCpc, 0});
  RegisterMarshaler({IID_IConnectionPoint, "IConnectionPoint", &MakeProxy<CpProxy>, &StubCp, 0});
  RegisterMarshaler(
      {IID_IDataObject, "IDataObject", &MakeProxy<DataObjectProxy>, &StubDataObject, 0});
  // The only entry with a nonzero mask.
  RegisterMarshaler({IID_IAdviseSink, "IAdviseSink", &MakeProxy<AdviseSinkProxy>, &StubAdviseSink,
                     kAdviseSinkOneWay});
  // The template arguments pair an interface with the element type its Next fills and the codec
  // for that type. All three must match, because Stub passes an array of Elem directly to Next.
  RegisterMarshaler(EnumMarshal<IEnumString, LPWSTR, StringCodec>::Describe("IEnumString"));
  RegisterMarshaler(
      EnumMarshal<IEnumUnknown, IUnknown *, ItfCodec<IUnknown>>::Describe("IEnumUnknown"));
  RegisterMarshaler(
      EnumMarshal<IEnumConnectionPoints, IConnectionPoint *, ItfCodec<IConnectionPoint>>::Describe(
          "IEnumConnectionPoints"));
  RegisterMarshaler(
      EnumMarshal<IEnumConnections, CONNECTDATA, ConnectDataCodec>::Describe("IEnumConnections"));
  RegisterMarshaler(
      EnumMarshal<IEnumFORMATETC, FORMATETC, FormatCodec>::Describe("IEnumFORMATETC"));
  RegisterMarshaler(EnumMarshal<IEnumSTATDATA, STATDATA, StatDataCodec>::Describe("IEnumSTATDATA"));
}

}  // namespace com::rpc
