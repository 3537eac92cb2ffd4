// Shared helpers of the OPC proxies and stubs.
#pragma once
#include "opc/opc_methods.h"
#include "opc_wire.h"

#define BAD_DATA return RPC_E_INVALID_DATA

namespace opc::wire {

inline bool KnownInterface(REFIID iid) {
  return iid == IID_IUnknown || com::rpc::FindMarshaler(iid) != nullptr;
}

// How a call whose success promises an object treats a success that brought none.
enum class NullObject {
  kRefused,           // a malformed reply: the caller would take the null for an object
  kAllowedWithSFalse  // S_FALSE may mean "nothing to enumerate" without an enumerator
};
// The result of such a call: when the caller asked for the object (out not null), a success
// without one is refused as RPC_E_INVALID_DATA. Nothing is held on refusal.
template <class T>
HRESULT ObjectGiven(HRESULT hr, T **out, NullObject rule = NullObject::kRefused) {
  if (FAILED(hr) || !out || *out) return hr;
  if (rule == NullObject::kAllowedWithSFalse && hr == S_FALSE) return hr;
  return RPC_E_INVALID_DATA;
}

// True when a block the caller asked for (out not null) is missing from a successful reply
// although it has entries (count): the caller would read them through a null pointer.
template <class T>
bool Missing(T **out, DWORD count, const void *block) {
  return out && count && !block;
}

// Bit i set when out pointer i is wanted: the stub passes null for the others, so the object
// sees exactly what the caller passed.
template <class... P>
uint8_t Mask(P... p) {
  uint8_t m = 0, bit = 1;
  ((m |= (p ? bit : 0), bit <<= 1), ...);
  return m;
}

template <class... P>
void Null(P... p) {
  ((p ? (void)(*p = nullptr) : (void)0), ...);
}

// Hands a task block to the caller's out pointer, or frees it when the caller passed none.
template <class T>
void Give(T **out, T *v) {
  if (out)
    *out = v;
  else
    CoTaskMemFree(v);
}
template <class C>
void GiveArray(typename C::T **out, DWORD n, typename C::T *v) {
  if (out)
    *out = v;
  else
    FreeOutArray<C>(n, v);
}

inline void WriteStatus(Writer &w, const OPCSERVERSTATUS *s) {
  if (!w.Present(s)) return;
  w.Time(s->ftStartTime);
  w.Time(s->ftCurrentTime);
  w.Time(s->ftLastUpdateTime);
  w.U32(s->dwServerState);
  w.U32(s->dwGroupCount);
  w.U32(s->dwBandWidth);
  w.U16(s->wMajorVersion);
  w.U16(s->wMinorVersion);
  w.U16(s->wBuildNumber);
  w.U16(s->wReserved);
  w.Str(s->szVendorInfo);
}
inline void FreeStatus(OPCSERVERSTATUS *s) {
  if (!s) return;
  CoTaskMemFree(s->szVendorInfo);
  CoTaskMemFree(s);
}
inline bool ReadStatus(Reader &r, OPCSERVERSTATUS **out) {
  *out = nullptr;
  bool present = false;
  if (!r.Present(&present)) return false;
  if (!present) return true;
  auto *s = TaskAlloc<OPCSERVERSTATUS>(1);
  if (!s) return r.Fail();
  uint32_t state = 0;
  bool ok = r.Time(&s->ftStartTime) && r.Time(&s->ftCurrentTime) && r.Time(&s->ftLastUpdateTime) &&
            r.U32(&state) && r.U32(&s->dwGroupCount) && r.U32(&s->dwBandWidth) &&
            r.U16(&s->wMajorVersion) && r.U16(&s->wMinorVersion) && r.U16(&s->wBuildNumber) &&
            r.U16(&s->wReserved) && r.StrTask(&s->szVendorInfo);
  s->dwServerState = OPCSERVERSTATE(state);
  if (!ok) {
    FreeStatus(s);
    return false;
  }
  *out = s;
  return true;
}

template <class P>
com::rpc::ProxyBase *Make(com::rpc::ProxyManager *m) {
  return new P(m);
}

void RegisterServerMarshalers();
void RegisterGroupMarshalers();

}  // namespace opc::wire
