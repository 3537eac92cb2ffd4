// Encoding of the OPC structures and of task-allocated arrays for the OPC proxies and stubs.
#pragma once
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "com/rpc.h"
#include "opc/opcda.h"

namespace opc::wire {
using com::rpc::Reader;
using com::rpc::Writer;

// Packs OPC arrays and structures into RPC messages and rebuilds them on the far side. Codec types
// each pair an element type with Write, Read and Free, and the array templates call these for
// every element. Arrays and blobs coming back as results land in CoTaskMem memory that the
// receiver releases, while InArray, InStr and ItemDefs own incoming arguments for the length of a
// call. Each Read must take the fields in exactly the order its Write put them.
template <class T>
T *TaskAlloc(size_t n) {
  // With n of 0 one byte is still allocated, so a null result can only mean that memory ran out,
  // never that the array was empty.
  void *p = CoTaskMemAlloc(n ? n * sizeof(T) : 1);
  if (p) std::memset(p, 0, n ? n * sizeof(T) : 1);
  return static_cast<T *>(p);
}

// ---- element codecs: Write(w, const T&), Read(r, T*) into caller-owned (task) memory, Free(T*)
struct U32C {
  using T = DWORD;
  // The least number of bytes an element can take in the message. The array readers divide the
  // bytes left by it to refuse an impossible count before allocating: with 40 bytes left, at most
  // 10 of these elements pass.
  static constexpr size_t kMin = 4;
  static void Write(Writer &w, const T &v) { w.U32(v); }
  static bool Read(Reader &r, T *v) { return r.U32(v); }
  static void Free(T *) {}
};
struct HrC {
  using T = HRESULT;
  static constexpr size_t kMin = 4;
  static void Write(Writer &w, const T &v) { w.I32(v); }
  static bool Read(Reader &r, T *v) { return r.I32(v); }
  static void Free(T *) {}
};
struct U16C {
  using T = WORD;
  static constexpr size_t kMin = 2;
  static void Write(Writer &w, const T &v) { w.U16(v); }
  static bool Read(Reader &r, T *v) { return r.U16(v); }
  static void Free(T *) {}
};
struct TimeC {
  using T = FILETIME;
  static constexpr size_t kMin = 8;
  static void Write(Writer &w, const T &v) { w.Time(v); }
  static bool Read(Reader &r, T *v) { return r.Time(v); }
  static void Free(T *) {}
};
struct VariantC {
  using T = VARIANT;
  static constexpr size_t kMin = 2;
  static void Write(Writer &w, const T &v) { w.Variant(v); }
  static bool Read(Reader &r, T *v) { return r.Variant(v); }
  static void Free(T *v) { VariantClear(v); }
};
struct StrC {
  using T = LPWSTR;
  static constexpr size_t kMin = 1;
  static void Write(Writer &w, const T &v) { w.Str(v); }
  static bool Read(Reader &r, T *v) { return r.StrTask(v); }
  static void Free(T *v) {
    CoTaskMemFree(*v);
    *v = nullptr;
  }
};

// A blob: presence, then its bytes (the size is written with them).
inline void WriteBlob(Writer &w, DWORD size, const BYTE *p) {
  if (!w.Present(p)) return;
  w.Bytes(p, size);
}
// Reads a blob into task memory; *size is its length (0 when absent).
inline bool ReadBlob(Reader &r, DWORD *size, BYTE **p) {
  *size = 0;
  *p = nullptr;
  bool present = false;
  if (!r.Present(&present)) return false;
  if (!present) return true;
  std::vector<uint8_t> b;
  if (!r.Bytes(&b)) return false;
  *p = TaskAlloc<BYTE>(b.size());
  // A blob that is present but empty still gets a one-byte block, so *p is non-null with *size 0
  // and stays distinct from an absent blob, where *p is null.
  if (!*p) return r.Fail();
  std::memcpy(*p, b.data(), b.size());
  *size = DWORD(b.size());
  return true;
}

struct ItemResultC {
  using T = OPCITEMRESULT;
  static constexpr size_t kMin = 13;
  static void Write(Writer &w, const T &v) {
    w.U32(v.hServer);
    w.U16(v.vtCanonicalDataType);
    w.U16(v.wReserved);
    w.U32(v.dwAccessRights);
    WriteBlob(w, v.dwBlobSize, v.pBlob);
  }
  static bool Read(Reader &r, T *v) {
    // Zeroed first so that pBlob is null if an early field fails. The blob is read last and leaves
    // no memory behind on failure, so this Read needs no cleanup of its own.
    std::memset(v, 0, sizeof *v);
    return r.U32(&v->hServer) && r.U16(&v->vtCanonicalDataType) && r.U16(&v->wReserved) &&
           r.U32(&v->dwAccessRights) && ReadBlob(r, &v->dwBlobSize, &v->pBlob);
  }
  static void Free(T *v) {
    CoTaskMemFree(v->pBlob);
    v->pBlob = nullptr;
  }
};

struct ItemStateC {
  using T = OPCITEMSTATE;
  static constexpr size_t kMin = 18;
  static void Write(Writer &w, const T &v) {
    w.U32(v.hClient);
    w.Time(v.ftTimeStamp);
    w.U16(v.wQuality);
    w.U16(v.wReserved);
    w.Variant(v.vDataValue);
  }
  static bool Read(Reader &r, T *v) {
    // All zeroes makes vDataValue a VT_EMPTY variant, which VariantClear accepts even before a
    // value has been read into it.
    std::memset(v, 0, sizeof *v);
    return r.U32(&v->hClient) && r.Time(&v->ftTimeStamp) && r.U16(&v->wQuality) &&
           r.U16(&v->wReserved) && r.Variant(&v->vDataValue);
  }
  static void Free(T *v) { VariantClear(&v->vDataValue); }
};

struct ItemAttributesC {
  using T = OPCITEMATTRIBUTES;
  static constexpr size_t kMin = 29;  // two null texts, no blob, an empty value
  static void Write(Writer &w, const T &v) {
    w.Str(v.szAccessPath);
    w.Str(v.szItemID);
    w.I32(v.bActive);
    w.U32(v.hClient);
    w.U32(v.hServer);
    w.U32(v.dwAccessRights);
    WriteBlob(w, v.dwBlobSize, v.pBlob);
    w.U16(v.vtRequestedDataType);
    w.U16(v.vtCanonicalDataType);
    w.U32(v.dwEUType);
    w.Variant(v.vEUInfo);
  }
  static bool Read(Reader &r, T *v) {
    std::memset(v, 0, sizeof *v);
    uint32_t eu = 0;
    bool ok = r.StrTask(&v->szAccessPath) && r.StrTask(&v->szItemID) && r.I32(&v->bActive) &&
              r.U32(&v->hClient) && r.U32(&v->hServer) && r.U32(&v->dwAccessRights) &&
              ReadBlob(r, &v->dwBlobSize, &v->pBlob) && r.U16(&v->vtRequestedDataType) &&
              r.U16(&v->vtCanonicalDataType) && r.U32(&eu) && r.Variant(&v->vEUInfo);
    v->dwEUType = OPCEUTYPE(eu);
    // Texts or the blob may already be allocated when a later field fails. The array readers free
    // only the elements before the failing one, so this element must release its own parts here.
    if (!ok) Free(v);
    return ok;
  }
  static void Free(T *v) {
    CoTaskMemFree(v->szAccessPath);
    CoTaskMemFree(v->szItemID);
    CoTaskMemFree(v->pBlob);
    VariantClear(&v->vEUInfo);
    v->szAccessPath = v->szItemID = nullptr;
    v->pBlob = nullptr;
  }
};

// ---- out arrays: presence, the count (checked against the count argument), the elements
template <class C>
void WriteOutArray(Writer &w, DWORD count, const typename C::T *p) {
  if (!w.Present(p)) return;
  w.U32(count);
  for (DWORD i = 0; i < count; ++i) C::Write(w, p[i]);
}

// On success *out is null for an absent array, otherwise a task block to release with FreeOutArray
// and the same count. On failure *out stays null and nothing is left to free.
template <class C>
bool ReadOutArray(Reader &r, DWORD count, typename C::T **out) {
  *out = nullptr;
  bool present = false;
  if (!r.Present(&present)) return false;
  if (!present) return true;
  uint32_t n = 0;
  // The count in the message must equal the one the call was made with, and must fit the bytes
  // left. For ItemResultC, whose kMin is 13, a count of 3 needs at least 39 bytes; with 38 the
  // division gives 2 and the read fails.
  if (!r.U32(&n) || n != count || (C::kMin && n > r.remaining() / C::kMin)) return r.Fail();
  auto *a = TaskAlloc<typename C::T>(n);
  if (!a) return r.Fail();
  for (DWORD i = 0; i < n; ++i) {
    if (!C::Read(r, &a[i])) {
      for (DWORD k = 0; k < i; ++k) C::Free(&a[k]);
      CoTaskMemFree(a);
      return r.Fail();
    }
  }
  *out = a;
  return true;
}

// Frees an out array the way its receiver would (elements, then the array).
template <class C>
void FreeOutArray(DWORD count, typename C::T *p) {
  if (!p) return;
  for (DWORD i = 0; i < count; ++i) C::Free(&p[i]);
  CoTaskMemFree(p);
}

// ---- in arrays: the same form; the stub keeps them in vectors for the call.
template <class C>
void WriteInArray(Writer &w, DWORD count, const typename C::T *p) {
  WriteOutArray<C>(w, count, p);
}

// Owns what its elements point to and frees it in the destructor. Do not copy an instance: both
// copies would free the same texts or variants.
template <class C>
struct InArray {
  std::vector<typename C::T> items;
  bool present = false;
  ~InArray() {
    for (auto &v : items) C::Free(&v);
  }
  typename C::T *data() { return present ? items.data() : nullptr; }
  bool Read(Reader &r, DWORD count) {
    if (!r.Present(&present)) return false;
    if (!present) return true;
    uint32_t n = 0;
    if (!r.U32(&n) || n != count || (C::kMin && n > r.remaining() / C::kMin)) return r.Fail();
    items.resize(n);
    for (DWORD i = 0; i < n; ++i) {
      if (!C::Read(r, &items[i])) {
        // Cuts off the failing element and those not yet read, so the destructor calls Free only
        // on elements whose Read succeeded.
        items.resize(i);
        return r.Fail();
      }
    }
    return true;
  }
};

// A nullable in text kept for the call.
struct InStr {
  std::u16string s;
  bool isNull = true;
  bool Read(Reader &r) { return r.Str(&s, &isNull); }
  WCHAR *get() { return isNull ? nullptr : s.data(); }
};

// Item definitions for AddItems / ValidateItems.
struct ItemDefs {
  std::vector<OPCITEMDEF> defs;
  // The entries of defs point into these strings and blobs. A deque does not move its elements on
  // push_back; a vector would on growth, and a short string keeps its characters inside the
  // object, so the pointers would dangle.
  std::deque<std::u16string> strs;
  std::deque<std::vector<uint8_t>> blobs;
  bool present = false;
  static void Write(Writer &w, DWORD count, const OPCITEMDEF *p) {
    if (!w.Present(p)) return;
    w.U32(count);
    for (DWORD i = 0; i < count; ++i) {
      w.Str(p[i].szAccessPath);
      w.Str(p[i].szItemID);
      w.I32(p[i].bActive);
      w.U32(p[i].hClient);
      WriteBlob(w, p[i].dwBlobSize, p[i].pBlob);
      w.U16(p[i].vtRequestedDataType);
      w.U16(p[i].wReserved);
    }
  }
  // Null is returned both for a null text and for a failed read; only *ok tells them apart.
  WCHAR *Keep(Reader &r, bool *ok) {
    std::u16string s;
    bool isNull = true;
    *ok = r.Str(&s, &isNull);
    if (!*ok || isNull) return nullptr;
    strs.push_back(std::move(s));
    return strs.back().data();
  }
  bool Read(Reader &r, DWORD count) {
    if (!r.Present(&present)) return false;
    if (!present) return true;
    uint32_t n = 0;
    // The smallest definition takes 15 bytes: two null texts 1 + 1, bActive 4, hClient 4, an
    // absent blob 1, and two 16-bit fields 2 + 2.
    if (!r.U32(&n) || n != count || n > r.remaining() / 15) return r.Fail();
    defs.resize(n);
    for (auto &d : defs) {
      std::memset(&d, 0, sizeof d);
      bool ok = true;
      d.szAccessPath = Keep(r, &ok);
      if (ok) d.szItemID = Keep(r, &ok);
      if (!ok || !r.I32(&d.bActive) || !r.U32(&d.hClient)) return r.Fail();
      bool hasBlob = false;
      if (!r.Present(&hasBlob)) return false;
      if (hasBlob) {
        blobs.emplace_back();
        if (!r.Bytes(&blobs.back())) return false;
        d.dwBlobSize = DWORD(blobs.back().size());
        d.pBlob = blobs.back().data();
      }
      if (!r.U16(&d.vtRequestedDataType) || !r.U16(&d.wReserved)) return false;
    }
    return true;
  }
  OPCITEMDEF *data() { return present ? defs.data() : nullptr; }
};

}  // namespace opc::wire
