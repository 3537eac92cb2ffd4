// Well-formed call messages for the stub dispatcher (the payload of a call frame), built with
// the wire encoding, and the in-process objects they are dispatched to.
#pragma once
#include <string>
#include <vector>

#include "com/objbase.h"
#include "com/rpc.h"
#include "opc/data_callback.h"
#include "opc/opcda.h"
#include "opc_wire.h"
#include "peers/opc/fake_opc.h"

namespace rpctest {

// The bytes are a finished encoding with no pointers into the strings, variants or media they were
// built from, so a message stays valid after WellFormedCalls has freed those.
struct CallMessage {
  const char *name;
  int target;  // 0 server, 1 group, 2 data callback sink
  std::vector<uint8_t> bytes;
};

// Starts a message with a 64-bit 7, the interface id and the method index, in that order; the
// caller appends the in arguments to the writer it gets back. The index leaves out the three
// IUnknown methods, so AddGroup, the first method of IOPCServer itself, is 0.
inline com::rpc::Writer Head(REFIID iid, uint32_t method) {
  com::rpc::Writer w;
  w.U64(7);
  w.Guid(iid);
  w.U32(method);
  return w;
}

inline std::vector<CallMessage> WellFormedCalls() {
  using namespace opc::wire;
  std::vector<CallMessage> out;
  {
    auto w = Head(IID_IOPCServer, 0);  // AddGroup
    w.Str(u"g1");
    w.I32(1);
    w.U32(500);
    w.U32(3);
    // The optional pointers carry a presence byte: 1 here with the time bias 60 after it, then 0
    // for a deadband that is not passed and so has no value.
    w.U8(1);
    w.I32(60);
    w.U8(0);
    w.U32(0x409);
    w.Guid(IID_IOPCGroupStateMgt);
    w.U8(3);
    out.push_back({"AddGroup", 0, w.buffer()});
  }
  {
    auto w = Head(IID_IOPCItemProperties, 1);  // GetItemProperties
    w.Str(u"Dev.Int");
    // The count is an argument of its own and must equal the one given to WriteInArray below, or
    // the message would no longer be well formed.
    w.U32(3);
    DWORD ids[3] = {1, 2, 77};
    WriteInArray<U32C>(w, 3, ids);
    w.U8(3);
    out.push_back({"GetItemProperties", 0, w.buffer()});
  }
  {
    auto w = Head(IID_IOPCItemMgt, 0);  // AddItems
    OPCITEMDEF defs[2] = {};
    BYTE blob[4] = {1, 2, 3, 4};
    defs[0].szItemID = const_cast<WCHAR *>(u"Dev.Text");
    // The first item has an empty access path and a blob; the second leaves both null through the
    // zeroed array, so one message covers an empty and a null text.
    defs[0].szAccessPath = const_cast<WCHAR *>(u"");
    defs[0].dwBlobSize = 4;
    defs[0].pBlob = blob;
    defs[1].szItemID = const_cast<WCHAR *>(u"Dev.Arr");
    w.U32(2);
    ItemDefs::Write(w, 2, defs);
    w.U8(3);
    out.push_back({"AddItems", 1, w.buffer()});
  }
  {
    auto w = Head(IID_IOPCSyncIO, 1);  // Write
    OPCHANDLE hs[2] = {100, 101};
    VARIANT v[2];
    VariantInit(&v[0]);
    VariantInit(&v[1]);
    v[0].vt = VT_BSTR;
    v[0].bstrVal = SysAllocString(u"12");
    v[1].vt = VT_ARRAY | VT_VARIANT;
    // The vector's lower bound is 1, so its indexes are 1 and 2. Only index 1 is filled; the other
    // element stays VT_EMPTY.
    v[1].parray = SafeArrayCreateVector(VT_VARIANT, 1, 2);
    VARIANT e;
    VariantInit(&e);
    e.vt = VT_R8;
    e.dblVal = 1.5;
    LONG i = 1;
    SafeArrayPutElement(v[1].parray, &i, &e);
    w.U32(2);
    WriteInArray<U32C>(w, 2, hs);
    WriteInArray<VariantC>(w, 2, v);
    w.U8(1);
    // The arguments are already encoded, so the string and the array with its elements can be
    // freed.
    VariantClear(&v[0]);
    VariantClear(&v[1]);
    out.push_back({"SyncWrite", 1, w.buffer()});
  }
  {
    auto w = Head(IID_IDataObject, 4);  // SetData
    UINT cf = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
    FORMATETC f{CLIPFORMAT(cf), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    m.tymed = TYMED_HGLOBAL;
    m.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 6);
    com::rpc::WriteFormatEtc(w, &f);
    com::rpc::WriteStgMedium(w, &m);
    w.Bool(true);
    ReleaseStgMedium(&m);
    out.push_back({"SetData", 1, w.buffer()});
  }
  {
    auto w = Head(IID_IOPCDataCallback, 0);  // OnDataChange
    OPCHANDLE h[2] = {1, 2};
    VARIANT v[2];
    VariantInit(&v[0]);
    VariantInit(&v[1]);
    v[0].vt = VT_I4;
    v[0].lVal = 5;
    v[1].vt = VT_BSTR;
    v[1].bstrVal = SysAllocString(u"x");
    WORD q[2] = {192, 0};
    FILETIME t[2] = {{1, 2}, {3, 4}};
    HRESULT e[2] = {S_OK, E_FAIL};
    // Transaction, group, master quality, master error and count come first; five parallel arrays
    // of that count follow in the parameter order of OnDataChange.
    w.U32(1);
    w.U32(2);
    w.I32(S_OK);
    w.I32(S_OK);
    w.U32(2);
    WriteInArray<U32C>(w, 2, h);
    WriteInArray<VariantC>(w, 2, v);
    WriteInArray<U16C>(w, 2, q);
    WriteInArray<TimeC>(w, 2, t);
    WriteInArray<HrC>(w, 2, e);
    VariantClear(&v[1]);
    out.push_back({"OnDataChange", 2, w.buffer()});
  }
  return out;
}

// The objects the messages go to, made in this process.
class CallTargets {
 public:
  CallTargets() {
    // The holder releases the factory when the constructor ends; the server and the group live on
    // through their own references until the destructor.
    ComPtrFactory f(fakeopc::NewFactory());
    f.p->CreateInstance(nullptr, IID_IOPCServer, reinterpret_cast<void **>(&server));
    OPCHANDLE h = 0;
    DWORD rev = 0;
    server->AddGroup(u"target", TRUE, 100, 1, nullptr, nullptr, 0, &h, &rev, IID_IUnknown, &group);
    sink = new Sink();
    sink->AddRef();
  }
  ~CallTargets() {
    sink->Release();
    group->Release();
    server->Release();
  }
  // The server and the group are handed out without an added reference, so they are valid only
  // while this object lives. An index other than 0 or 1 gives the sink.
  IUnknown *Target(int i) const {
    return i == 0 ? static_cast<IUnknown *>(server) : i == 1 ? group : sink->Identity();
  }

 private:
  struct ComPtrFactory {
    explicit ComPtrFactory(IClassFactory *f) : p(f) {}
    ~ComPtrFactory() { p->Release(); }
    IClassFactory *p;
  };
  struct Sink : com::Object<Sink, opc::DataChangeSink> {
    // Null handles or values are an error only when count is not zero; an empty notification
    // without arrays succeeds.
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE *h, VARIANT *v,
                         WORD *, FILETIME *, HRESULT *) override {
      for (DWORD i = 0; i < count; ++i)
        if (!h || !v) return E_POINTER;
      return S_OK;
    }
  };
  IOPCServer *server = nullptr;
  IUnknown *group = nullptr;
  Sink *sink = nullptr;
};

}  // namespace rpctest
