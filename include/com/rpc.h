// The object RPC between processes: the wire encoding, interface proxies and stubs.
//
// Messages are framed little-endian records. A call carries the object id, the interface id,
// the method number and the arguments; its reply carries the method's HRESULT and the out
// arguments. Everything a Reader takes is bounds-checked: a short or inconsistent message sets
// the reader's failure and is refused as RPC_E_INVALID_DATA, never read past its end.
//
// Each interface that crosses processes has a marshaler: a proxy class (derive from Proxy<I>
// and send each method through Call) and a stub function that decodes a call, runs it on the
// real object and encodes the results. Interface pointers are written with Writer::Interface and
// become proxies (or, when they come home, the original object) on the other side.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "com/base.h"
#include "com/objidl.h"
#include "com/oleauto.h"

namespace com::rpc {

class Connection;
class ProxyManager;

// Largest message accepted (larger frames close the connection).
constexpr uint32_t kMaxMessage = 64u << 20;

class Writer {
 public:
  explicit Writer(Connection *conn = nullptr) : conn_(conn) {}
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) { Put(&v, 2); }
  void U32(uint32_t v) { Put(&v, 4); }
  void I32(int32_t v) { Put(&v, 4); }
  void U64(uint64_t v) { Put(&v, 8); }
  void I64(int64_t v) { Put(&v, 8); }
  void F32(float v) { Put(&v, 4); }
  void F64(double v) { Put(&v, 8); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void Guid(const GUID &g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Put(g.Data4, 8);
  }
  void Time(const FILETIME &t) {
    U32(t.dwLowDateTime);
    U32(t.dwHighDateTime);
  }
  // Byte block with its 32-bit length.
  void Bytes(const void *p, uint32_t n) {
    U32(n);
    Put(p, n);
  }
  // Nullable UTF-16 text: a presence byte, the length in characters, the characters.
  void Str(const WCHAR *s);
  void Str(const std::u16string &s);
  // Nullable presence flag for optional values and arrays.
  bool Present(const void *p) {
    U8(p ? 1 : 0);
    return p != nullptr;
  }
  // A reference to the object behind p as interface iid (null allowed). The receiver owns one
  // reference when it reads it.
  void Interface(IUnknown *p, REFIID iid);
  void Variant(const VARIANT &v);
  // Marks the message as impossible to build (the call then fails with this HRESULT).
  void Fail(HRESULT hr) {
    if (SUCCEEDED(status_)) status_ = hr;
  }
  HRESULT status() const { return status_; }
  // The objects of ours that references in this message give the peer (one reference each):
  // given back if the message is never delivered.
  void NoteExported(uint64_t oid) { exported_.push_back(oid); }
  const std::vector<uint64_t> &exported() const { return exported_; }
  std::vector<uint8_t> &buffer() { return buf_; }
  Connection *connection() const { return conn_; }
  void Put(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    buf_.insert(buf_.end(), b, b + n);
  }

 private:
  Connection *conn_;
  std::vector<uint8_t> buf_;
  std::vector<uint64_t> exported_;
  HRESULT status_ = S_OK;
};

class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t *p, size_t n, Connection *conn = nullptr)
      : p_(p), end_(p + n), conn_(conn) {}
  bool ok() const { return ok_; }
  size_t remaining() const { return size_t(end_ - p_); }
  // True when everything was read and nothing is left over.
  bool Done() const { return ok_ && p_ == end_; }
  bool Fail() {
    ok_ = false;
    p_ = end_;
    return false;
  }
  bool Get(void *out, size_t n) {
    if (!ok_ || remaining() < n) {
      if (n) std::memset(out, 0, n);
      return Fail();
    }
    if (n) std::memcpy(out, p_, n);  // an empty block may have no buffer at all
    p_ += n;
    return true;
  }
  bool U8(uint8_t *v) { return Get(v, 1); }
  bool U16(uint16_t *v) { return Get(v, 2); }
  bool U32(uint32_t *v) { return Get(v, 4); }
  bool I32(int32_t *v) { return Get(v, 4); }
  bool U64(uint64_t *v) { return Get(v, 8); }
  bool I64(int64_t *v) { return Get(v, 8); }
  bool F32(float *v) { return Get(v, 4); }
  bool F64(double *v) { return Get(v, 8); }
  bool Bool(bool *v) {
    uint8_t b = 0;
    if (!U8(&b)) return false;
    if (b > 1) return Fail();
    *v = b != 0;
    return true;
  }
  bool Present(bool *v) { return Bool(v); }
  bool Guid(GUID *g) {
    return U32(&g->Data1) && U16(&g->Data2) && U16(&g->Data3) && Get(g->Data4, 8);
  }
  bool Time(FILETIME *t) { return U32(&t->dwLowDateTime) && U32(&t->dwHighDateTime); }
  // A count of elements that each take at least minBytes more of the message: a count the
  // rest of the message cannot hold is refused before anything is allocated.
  bool Count(uint32_t *n, size_t minBytes) {
    if (!U32(n)) return false;
    if (minBytes && *n > remaining() / minBytes) return Fail();
    return true;
  }
  // Checks a count that the message repeats against the count argument it must equal.
  bool Expect(uint32_t count) {
    uint32_t n = 0;
    if (!U32(&n)) return false;
    if (n != count) return Fail();
    if (count && count > remaining()) return Fail();
    return true;
  }
  bool Bytes(std::vector<uint8_t> *out);
  bool Str(std::u16string *s, bool *isNull = nullptr);
  // Text into a task-allocated string (null when the sender sent null).
  bool StrTask(WCHAR **out);
  // Text into a BSTR (null when the sender sent null).
  bool StrBstr(BSTR *out);
  // A reference written with Writer::Interface, given as an interface pointer of riid with one
  // reference (null when the sender sent null).
  bool Interface(REFIID riid, void **ppv);
  bool Variant(VARIANT *v);
  Connection *connection() const { return conn_; }

 private:
  const uint8_t *p_ = nullptr;
  const uint8_t *end_ = nullptr;
  Connection *conn_ = nullptr;
  bool ok_ = true;
};

// The common part of every interface proxy: the object it speaks for and the call path.
class ProxyBase {
 public:
  explicit ProxyBase(ProxyManager *mgr, REFIID iid) : mgr_(mgr), iid_(iid) {}
  virtual ~ProxyBase() = default;
  virtual IUnknown *Itf() = 0;
  ProxyManager *manager() const { return mgr_; }

 protected:
  // The reply of one call: the method's HRESULT and a reader over its out arguments.
  struct Reply {
    std::vector<uint8_t> data;
    Reader in;
  };
  // Arguments for a call (references written to it go to the proxy's connection).
  Writer Args() const;
  // Sends the call and waits for the reply. Returns the transport's HRESULT when the call did
  // not complete (disconnected, refused, undecodable); else the method's HRESULT, with
  // reply->in positioned at its out arguments.
  HRESULT Call(uint32_t method, Writer &args, Reply *reply);
  // A call whose one out argument is an interface pointer of riid: the reply must hold exactly
  // that reference. *out (when given) receives it; without out it is released again.
  HRESULT CallForInterface(uint32_t method, Writer &args, REFIID riid, void **out);
  // A call whose caller does not wait.
  void CallOneWay(uint32_t method, Writer &args);
  HRESULT QueryInterfaceImpl(REFIID riid, void **ppv);
  ULONG AddRefImpl();
  ULONG ReleaseImpl();

 private:
  ProxyManager *mgr_;
  IID iid_;
};

template <class I>
class Proxy : public ProxyBase, public I {
 public:
  explicit Proxy(ProxyManager *mgr, REFIID iid) : ProxyBase(mgr, iid) {}
  IUnknown *Itf() override { return static_cast<I *>(this); }
  HRESULT QueryInterface(REFIID riid, void **ppv) override { return QueryInterfaceImpl(riid, ppv); }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
};

// Decodes one call of `method` from in, runs it on obj (the interface itself) and writes the
// method's HRESULT and out arguments to out. Returns S_OK when the call was run, or
// RPC_E_INVALID_DATA / RPC_E_INVALID_METHOD-style errors when the message was refused (then
// nothing was run or everything it gave out was freed again).
using StubFn = HRESULT (*)(IUnknown *obj, uint32_t method, Reader &in, Writer &out);
using ProxyMaker = ProxyBase *(*)(ProxyManager *mgr);

struct Marshaler {
  IID iid;
  const char *name;
  ProxyMaker makeProxy;
  StubFn stub;
  // Methods that are one-way (bit n set for method n): their stubs write no reply.
  uint64_t oneWayMethods = 0;
};

// Registers (or replaces) the marshaler of an interface. Safe at static-initialisation time.
void RegisterMarshaler(const Marshaler &m);
const Marshaler *FindMarshaler(REFIID iid);

constexpr HRESULT RPC_E_INVALID_METHOD = MakeHResult(0x80010107u);  // no such method number

// Decodes one call message (object id, interface id, method, arguments) and runs it on obj as
// the stub dispatcher does for calls from another process; the reply is dropped. For the fuzz
// target and tests: obj stands for whatever object the message names.
HRESULT DispatchCallForTest(IUnknown *obj, const uint8_t *data, size_t size);

// Helpers shared by stubs and proxies.
bool WriteFormatEtc(Writer &w, const FORMATETC *f);  // the format by name when registered
bool ReadFormatEtc(Reader &r, FORMATETC *f);         // ptd task-allocated
bool WriteStgMedium(Writer &w, const STGMEDIUM *m);  // TYMED_HGLOBAL: the block's bytes
bool ReadStgMedium(Reader &r, STGMEDIUM *m);         // a new global block owned by the reader
void FreeFormatEtc(FORMATETC *f);                    // the ptd only

}  // namespace com::rpc
