// The local server of crafted_reply.h: the fake OPC objects behind stubs that answer an armed
// call with the reply the test described. Started by the COM runtime with -Embedding; it offers
// its class until its last object and lock are gone (or nobody came for 20 s), then exits.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "com/ocidl.h"
#include "com/rpc.h"
#include "opc/opc_methods.h"
#include "opc/opcda.h"
#include "peers/opc/crafted_reply.h"
#include "peers/opc/fake_opc.h"

namespace {
using com::rpc::Reader;
using com::rpc::StubFn;
using com::rpc::Writer;
using craftedreply::Ref;
using craftedreply::Script;

// An object that only counts how many of it are alive; written into crafted replies under
// whatever interface the script names (nothing is ever called on it but AddRef and Release).
std::atomic<long> g_probes{0};
class Probe final : public IUnknown {
 public:
  Probe() { ++g_probes; }
  HRESULT QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown *>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

 private:
  ~Probe() { --g_probes; }
  std::atomic<ULONG> refs_{1};
};

std::mutex g_mu;
std::optional<Script> g_armed;  // [g_mu]

// The interfaces whose calls can be answered by a script, with their real stubs ([RO] once the
// server offers its class).
const IID *const kWrapped[] = {
    &IID_IClassFactory,
    &IID_IEnumString,
    &IID_IEnumUnknown,
    &IID_IEnumConnectionPoints,
    &IID_IEnumConnections,
    &IID_IEnumFORMATETC,
    &IID_IEnumSTATDATA,
    &IID_IConnectionPointContainer,
    &IID_IConnectionPoint,
    &IID_IDataObject,
    &IID_IOPCServer,
    &IID_IOPCCommon,
    &IID_IOPCBrowseServerAddressSpace,
    &IID_IOPCGroupStateMgt,
    &IID_IOPCItemProperties,
    &IID_IOPCSyncIO,
    &IID_IOPCAsyncIO,
    &IID_IOPCAsyncIO2,
    &IID_IOPCItemMgt,
    &IID_IEnumOPCItemAttributes,
};
constexpr size_t kWrappedCount = sizeof kWrapped / sizeof kWrapped[0];
StubFn g_real[kWrappedCount];

void WriteCrafted(const Script &s, Writer &out) {
  out.I32(s.hr);
  if (!s.prefix.empty()) out.Put(s.prefix.data(), s.prefix.size());
  if (s.ref == Ref::kNull) {
    out.Interface(nullptr, s.refIid);
  } else if (s.ref == Ref::kProbe) {
    auto *p = new Probe();
    out.Interface(p, s.refIid);  // the export holds its own reference
    p->Release();
  }
  for (uint32_t i = 0; i < s.trailing; ++i) out.U8(0);
}

// The control calls of IOPCCommon; true when the call was one (and was answered).
bool Control(uint32_t method, Reader &in, Writer &out) {
  using M = opc::wire::IOPCCommonMethod;
  Reader peek = in;
  if (M(method) == M::kSetClientName) {
    std::u16string name;
    bool isNull = true;
    if (!peek.Str(&name, &isNull) || isNull || !peek.Done()) return false;
    Script s;
    if (!craftedreply::ParseCommand(com::Utf16ToUtf8(name), &s)) return false;
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_armed = s;
    }
    out.I32(S_OK);
    return true;
  }
  if (M(method) == M::kGetErrorString) {
    int32_t err = 0;
    uint8_t mask = 0;
    if (!peek.I32(&err) || err != craftedreply::kProbeCountQuery || !peek.U8(&mask) || !peek.Done())
      return false;
    out.I32(S_OK);
    out.Str(com::Utf8ToUtf16(std::to_string(g_probes.load())));
    return true;
  }
  return false;
}

template <size_t N>
HRESULT Stub(IUnknown *obj, uint32_t method, Reader &in, Writer &out) {
  const IID &iid = *kWrapped[N];
  if (iid == IID_IOPCCommon && Control(method, in, out)) return S_OK;
  std::optional<Script> s;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_armed && g_armed->iid == iid && g_armed->method == method) s = std::exchange(g_armed, {});
  }
  if (s && s->ref == Ref::kReal) {
    HRESULT hr = g_real[N](obj, method, in, out);
    for (uint32_t i = 0; i < s->trailing; ++i) out.U8(0);
    return hr;
  }
  if (s) {
    WriteCrafted(*s, out);
    return S_OK;
  }
  return g_real[N](obj, method, in, out);
}

template <size_t... N>
void WrapAll(std::index_sequence<N...>) {
  const StubFn stubs[] = {&Stub<N>...};
  for (size_t i = 0; i < kWrappedCount; ++i) {
    const com::rpc::Marshaler *m = com::rpc::FindMarshaler(*kWrapped[i]);
    if (!m) std::abort();  // every interface above has a marshaler in this program
    com::rpc::Marshaler wrapped = *m;
    g_real[i] = m->stub;
    wrapped.stub = stubs[i];
    com::rpc::RegisterMarshaler(wrapped);
  }
}

}  // namespace

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  WrapAll(std::make_index_sequence<kWrappedCount>());
  IClassFactory *factory = fakeopc::NewFactory();
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(craftedreply::CLSID_CraftedReplyServer, factory,
                                     CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  if (FAILED(hr)) {
    CoUninitialize();
    return 2;
  }
  bool used = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    LONG n = com::ModuleLockCount();
    if (n > 0 || fakeopc::EverCreated()) used = true;
    if (used && n == 0) break;
    if (!used && std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}
