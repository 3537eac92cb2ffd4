// The typed parts of the wire encoding: texts, VARIANTs, format descriptions and media.
#include <cstring>

#include "com/oleauto.h"
#include "runtime/internal.h"

namespace com::rpc {
namespace {
// The outermost VARIANT is depth 0 and each array of VARIANTs adds one, so depth 4 still passes
// and depth 5 fails, when writing and when reading.
constexpr int kMaxVariantDepth = 4;

// Gives the width of the types that travel as raw bytes; 0 sends the callers on to the types with
// an encoding of their own, or to a failure.
size_t ScalarSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

void WriteVariant(Writer &w, const VARIANT &v, int depth);
bool ReadVariant(Reader &r, VARIANT *v, int depth);

void WriteArray(Writer &w, SAFEARRAY *psa, VARTYPE elem, int depth) {
  if (!psa) {
    w.U8(0);
    return;
  }
  w.U8(1);
  // The encoding holds one lower bound and one count, so only a single dimension can be sent.
  if (SafeArrayGetDim(psa) != 1) return w.Fail(DISP_E_BADVARTYPE);
  LONG lb = 0, ub = -1;
  SafeArrayGetLBound(psa, 1, &lb);
  SafeArrayGetUBound(psa, 1, &ub);
  // Widening to 64 bits keeps the subtraction from overflowing: bounds -2 and 3 give 6, and an
  // empty array's 0 and -1 give 0.
  uint32_t count = uint32_t(int64_t(ub) - lb + 1);
  w.I32(lb);
  w.U32(count);
  void *data = nullptr;
  if (FAILED(SafeArrayAccessData(psa, &data))) return w.Fail(E_UNEXPECTED);
  if (size_t sz = ScalarSize(elem)) {
    w.Put(data, sz * count);
  } else if (elem == VT_BSTR) {
    for (uint32_t i = 0; i < count; ++i) {
      BSTR b = static_cast<BSTR *>(data)[i];
      w.Str(std::u16string(BstrView(b)));
    }
  } else if (elem == VT_VARIANT) {
    for (uint32_t i = 0; i < count; ++i)
      WriteVariant(w, static_cast<VARIANT *>(data)[i], depth + 1);
  } else if (elem == VT_UNKNOWN || elem == VT_DISPATCH) {
    for (uint32_t i = 0; i < count; ++i)
      w.Interface(static_cast<IUnknown **>(data)[i], IID_IUnknown);
  } else {
    w.Fail(DISP_E_BADVARTYPE);
  }
  SafeArrayUnaccessData(psa);
}

void WriteVariant(Writer &w, const VARIANT &v, int depth) {
  if (depth > kMaxVariantDepth) return w.Fail(E_INVALIDARG);
  VARTYPE vt = v.vt;
  // A by-reference value is a pointer into the sender's memory, which means nothing to the
  // receiver.
  if ((vt & VT_BYREF) || !IsValidVariantType(vt)) return w.Fail(DISP_E_BADVARTYPE);
  w.U16(vt);
  if (vt & VT_ARRAY) {
    VARTYPE elem = vt & VT_TYPEMASK;
    WriteArray(w, v.parray, elem, depth);
    return;
  }
  if (size_t sz = ScalarSize(vt)) {
    // The union's members share one address, so llVal serves for each width: a VT_I2 sends just
    // the first 2 bytes.
    w.Put(&v.llVal, sz);
    return;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return;
    case VT_BSTR:
      // A null BSTR goes out as a present text of length 0, so ReadVariant makes an empty BSTR of
      // it, not a null one.
      return w.Str(v.bstrVal ? std::u16string(BstrView(v.bstrVal)) : std::u16string());
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return w.Interface(v.punkVal, IID_IUnknown);
    default:
      return w.Fail(DISP_E_BADVARTYPE);
  }
}

// Reads what WriteArray wrote. Only v->parray is set here; ReadVariant adds the type after
// success, so a failed read leaves v as VT_EMPTY.
bool ReadArray(Reader &r, VARIANT *v, VARTYPE elem, int depth) {
  bool present = false;
  if (!r.Present(&present)) return false;
  if (!present) {
    v->parray = nullptr;
    return true;
  }
  int32_t lb = 0;
  uint32_t count = 0;
  size_t sz = ScalarSize(elem);
  // The fewest bytes one element can take on the wire, handed to Count: a VARIANT has at least its
  // 2-byte type, and an absent text is just its presence flag.
  size_t minBytes = sz ? sz : elem == VT_BSTR ? 1 : elem == VT_VARIANT ? 2 : 1;
  if (!r.I32(&lb) || !r.Count(&count, minBytes)) return false;
  if (!sz && elem != VT_BSTR && elem != VT_VARIANT && elem != VT_UNKNOWN && elem != VT_DISPATCH)
    return r.Fail();
  SAFEARRAY *psa = SafeArrayCreateVector(elem, lb, count);
  if (!psa) return r.Fail();
  void *data = nullptr;
  SafeArrayAccessData(psa, &data);
  bool ok = true;
  if (sz) {
    ok = r.Get(data, sz * count);
  } else {
    for (uint32_t i = 0; ok && i < count; ++i) {
      if (elem == VT_BSTR) {
        std::u16string s;
        ok = r.Str(&s);
        if (ok) {
          BSTR b = SysAllocStringLen(s.data(), UINT(s.size()));
          static_cast<BSTR *>(data)[i] = b;
          ok = b != nullptr;
        }
      } else if (elem == VT_VARIANT) {
        ok = ReadVariant(r, &static_cast<VARIANT *>(data)[i], depth + 1);
      } else {
        ok = r.Interface(IID_IUnknown,
                         reinterpret_cast<void **>(&static_cast<IUnknown **>(data)[i]));
      }
    }
  }
  SafeArrayUnaccessData(psa);
  if (!ok) {
    // Destroying the array also releases the texts, VARIANTs and interfaces already stored in it;
    // v does not point to it yet.
    SafeArrayDestroy(psa);
    return r.Fail();
  }
  v->parray = psa;
  return true;
}

// VariantInit comes first and vt is set last, so after a failure v is still VT_EMPTY and clearing
// it touches no half-read value.
bool ReadVariant(Reader &r, VARIANT *v, int depth) {
  VariantInit(v);
  if (depth > kMaxVariantDepth) return r.Fail();
  VARTYPE vt = 0;
  if (!r.U16(&vt)) return false;
  if ((vt & VT_BYREF) || !IsValidVariantType(vt)) return r.Fail();
  if (vt & VT_ARRAY) {
    if (!ReadArray(r, v, vt & VT_TYPEMASK, depth)) return false;
    v->vt = vt;
    return true;
  }
  if (size_t sz = ScalarSize(vt)) {
    // A narrow value fills only the first bytes of the union; zeroing keeps the rest from being
    // indeterminate.
    v->llVal = 0;
    if (!r.Get(&v->llVal, sz)) return false;
    // VARIANT_TRUE is -1, so a received 1 becomes -1 and comparisons with VARIANT_TRUE hold.
    if (vt == VT_BOOL && v->boolVal != VARIANT_TRUE && v->boolVal != VARIANT_FALSE)
      v->boolVal = VARIANT_TRUE;
    v->vt = vt;
    return true;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      v->vt = vt;
      return true;
    case VT_BSTR: {
      std::u16string s;
      if (!r.Str(&s)) return false;
      v->bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
      if (!v->bstrVal) return r.Fail();
      v->vt = VT_BSTR;
      return true;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (!r.Interface(IID_IUnknown, reinterpret_cast<void **>(&v->punkVal))) return false;
      v->vt = vt;
      return true;
    default:
      return r.Fail();
  }
}
}  // namespace

// The length counts UTF-16 units without the terminator: "ab" sends 2 and then 4 bytes. A null
// pointer sends only its absence.
void Writer::Str(const WCHAR *s) {
  if (!Present(s)) return;
  size_t n = 0;
  while (s[n]) ++n;
  U32(uint32_t(n));
  Put(s, n * 2);
}

// There is no null case here, and since the length comes from size(), zeros inside the text are
// kept.
void Writer::Str(const std::u16string &s) {
  U8(1);
  U32(uint32_t(s.size()));
  Put(s.data(), s.size() * 2);
}

void Writer::Variant(const VARIANT &v) { WriteVariant(*this, v, 0); }

bool Reader::Bytes(std::vector<uint8_t> *out) {
  uint32_t n = 0;
  if (!Count(&n, 1)) return false;
  out->resize(n);
  return Get(out->data(), n);
}

// A null text and an empty one both leave s empty and return true; only isNull tells them apart.
bool Reader::Str(std::u16string *s, bool *isNull) {
  s->clear();
  bool present = false;
  if (!Present(&present)) return false;
  if (isNull) *isNull = !present;
  if (!present) return true;
  uint32_t n = 0;
  if (!Count(&n, 2)) return false;
  s->resize(n);
  return Get(s->data(), size_t(n) * 2);
}

// On success the caller owns *out and frees it with CoTaskMemFree; a null text succeeds with *out
// null.
bool Reader::StrTask(WCHAR **out) {
  *out = nullptr;
  std::u16string s;
  bool isNull = true;
  if (!Str(&s, &isNull)) return false;
  if (isNull) return true;
  // One extra unit holds the terminator, which is not sent: "ab" needs 3 units, 6 bytes.
  auto *p = static_cast<WCHAR *>(CoTaskMemAlloc((s.size() + 1) * 2));
  if (!p) return Fail();
  std::memcpy(p, s.data(), s.size() * 2);
  p[s.size()] = 0;
  *out = p;
  return true;
}

// Unlike a BSTR inside a VARIANT, a null text stays null here, while an empty one gets an
// allocated BSTR.
bool Reader::StrBstr(BSTR *out) {
  *out = nullptr;
  std::u16string s;
  bool isNull = true;
  if (!Str(&s, &isNull)) return false;
  if (isNull) return true;
  *out = SysAllocStringLen(s.data(), UINT(s.size()));
  if (!*out) return Fail();
  return true;
}

bool Reader::Variant(VARIANT *v) { return ReadVariant(*this, v, 0); }

// FORMATETC: a registered format travels by name, so the receiver gets its own number.
bool WriteFormatEtc(Writer &w, const FORMATETC *f) {
  if (!w.Present(f)) return true;
  char name[256];
  // Registered formats start at 0xC000; lower numbers mean the same everywhere and go as they are,
  // as does a format whose name can't be fetched.
  int n = f->cfFormat >= 0xC000 ? GetClipboardFormatNameA(f->cfFormat, name, sizeof name) : 0;
  if (n > 0) {
    w.U8(1);
    w.Bytes(name, uint32_t(n));
  } else {
    w.U8(0);
    w.U16(f->cfFormat);
  }
  if (w.Present(f->ptd)) {
    // The structure states its own total size, which must at least cover the size field;
    // ReadFormatEtc applies the same limits.
    uint32_t size = f->ptd->tdSize;
    if (size < sizeof(DWORD) || size > 0x10000) {
      w.Fail(E_INVALIDARG);
      return false;
    }
    w.Bytes(f->ptd, size);
  }
  w.U32(f->dwAspect);
  w.I32(f->lindex);
  w.U32(f->tymed);
  return true;
}

// On success f owns ptd, and the caller releases it with FreeFormatEtc.
bool ReadFormatEtc(Reader &r, FORMATETC *f) {
  std::memset(f, 0, sizeof *f);
  bool present = false;
  if (!r.Present(&present)) return false;
  if (!present) return r.Fail();  // callers read only what was sent as present
  uint8_t byName = 0;
  if (!r.U8(&byName) || byName > 1) return r.Fail();
  if (byName) {
    std::vector<uint8_t> name;
    if (!r.Bytes(&name) || name.empty() || name.size() > 255) return r.Fail();
    std::string s(name.begin(), name.end());
    // c_str() would end at an inner zero and register a shorter, different name.
    if (s.find('\0') != std::string::npos) return r.Fail();
    UINT cf = RegisterClipboardFormatA(s.c_str());
    if (!cf) return r.Fail();
    f->cfFormat = CLIPFORMAT(cf);
  } else if (!r.U16(&f->cfFormat)) {
    return false;
  }
  bool hasTd = false;
  if (!r.Present(&hasTd)) return false;
  if (hasTd) {
    std::vector<uint8_t> td;
    if (!r.Bytes(&td) || td.size() < sizeof(DWORD) || td.size() > 0x10000) return r.Fail();
    uint32_t declared;
    std::memcpy(&declared, td.data(), 4);
    // Later users go by tdSize to find the end of the block, so it must match the bytes received.
    if (declared != td.size()) return r.Fail();
    // The block covers at least the whole struct, zero-filled, so a short description can still be
    // read field by field.
    size_t alloc = std::max(td.size(), sizeof(DVTARGETDEVICE));
    auto *p = static_cast<DVTARGETDEVICE *>(CoTaskMemAlloc(alloc));
    if (!p) return r.Fail();
    std::memset(p, 0, alloc);
    std::memcpy(p, td.data(), td.size());
    f->ptd = p;
  }
  // From here f may own ptd, so a failure has to free it before returning.
  if (!r.U32(&f->dwAspect) || !r.I32(&f->lindex) || !r.U32(&f->tymed)) {
    FreeFormatEtc(f);
    return false;
  }
  return true;
}

// Accepts null, and clearing ptd makes a second call harmless.
void FreeFormatEtc(FORMATETC *f) {
  if (f && f->ptd) {
    CoTaskMemFree(f->ptd);
    f->ptd = nullptr;
  }
}

bool WriteStgMedium(Writer &w, const STGMEDIUM *m) {
  if (!w.Present(m)) return true;
  if (m->tymed == TYMED_NULL) {
    w.U32(TYMED_NULL);
    return true;
  }
  if (m->tymed != TYMED_HGLOBAL) {
    w.Fail(DV_E_TYMED);
    return false;
  }
  w.U32(TYMED_HGLOBAL);
  // A null handle is sent as absent, and ReadStgMedium then returns TYMED_HGLOBAL with a null
  // handle.
  if (!w.Present(m->hGlobal)) return true;
  size_t n = GlobalSize(m->hGlobal);
  void *p = GlobalLock(m->hGlobal);
  // The size is checked before it is narrowed to 32 bits, and the block is unlocked only if the
  // lock succeeded.
  if (!p || n > kMaxMessage) {
    if (p) GlobalUnlock(m->hGlobal);
    w.Fail(E_INVALIDARG);
    return false;
  }
  w.Bytes(p, uint32_t(n));
  GlobalUnlock(m->hGlobal);
  return true;
}

// On success m owns the memory block; pUnkForRelease stays null from the memset, so
// ReleaseStgMedium frees the block itself.
bool ReadStgMedium(Reader &r, STGMEDIUM *m) {
  std::memset(m, 0, sizeof *m);
  bool present = false;
  if (!r.Present(&present)) return false;
  if (!present) return r.Fail();
  uint32_t tymed = 0;
  if (!r.U32(&tymed)) return false;
  if (tymed == TYMED_NULL) return true;
  if (tymed != TYMED_HGLOBAL) return r.Fail();
  m->tymed = TYMED_HGLOBAL;
  bool has = false;
  if (!r.Present(&has)) return false;
  if (!has) return true;
  uint32_t n = 0;
  if (!r.Count(&n, 1)) return false;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, n);
  if (!h) return r.Fail();
  void *p = GlobalLock(h);
  bool ok = r.Get(p, n);
  GlobalUnlock(h);
  // The handle is not in m yet, so it must be freed here or it would leak.
  if (!ok) {
    GlobalFree(h);
    return false;
  }
  m->hGlobal = h;
  return true;
}

}  // namespace com::rpc
