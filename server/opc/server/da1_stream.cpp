/*
 * Turns item values and write results into byte vectors and copies such bytes into global memory
 * for an STGMEDIUM. DataStream lays out a 20-byte head, then a block of fixed-size item headers,
 * then the values, which AppendValue adds one after another. An item header holds the offset of
 * its value, so the headers are reserved first and patched with Set32 as the offsets become known.
 * WriteCompleteStream has no variable-sized part and is written straight through.
 */
#include "opc/server/da1_stream.h"

#include <cstring>
#include <mutex>

#include "com/oleauto.h"

namespace da1 {

const Formats &RegisteredFormats() {
  // call_once makes concurrent first callers wait until the three numbers are set; later calls
  // return the same struct, so the reference stays valid.
  static std::once_flag once;
  static Formats f{};
  std::call_once(once, [] {
    f.data = RegisterClipboardFormatA("OPCSTMFORMATDATA");
    f.dataTime = RegisterClipboardFormatA("OPCSTMFORMATDATATIME");
    f.writeComplete = RegisterClipboardFormatA("OPCSTMFORMATWRITECOMPLETE");
  });
  return f;
}

namespace {

void Put16(std::vector<uint8_t> &o, uint16_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
void Put64(std::vector<uint8_t> &o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
// Overwrites four bytes that must already exist in o; unlike the Put helpers it does not grow the
// vector.
void Set32(std::vector<uint8_t> &o, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) o[at + i] = uint8_t(v >> (8 * i));
}

// The size of one element in the 32-bit image; 0 for a type that has none.
uint32_t ElementSize(VARTYPE t) {
  switch (t) {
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
    case VT_BSTR:  // a pointer
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_VARIANT:
      return 16;
    default:
      return 0;
  }
}

// The 16 bytes of a VARIANT with no pointer in it (pointer-holding types get 0 data).
void PutVariant(std::vector<uint8_t> &o, const VARIANT &v) {
  Put16(o, v.vt);
  Put16(o, 0);
  Put16(o, 0);
  Put16(o, 0);
  VARTYPE t = v.vt;
  // A pointer means nothing in another process, so its place is written as 0. The text of a plain
  // BSTR follows separately, from AppendValue.
  bool pointer = (t & (VT_ARRAY | VT_BYREF)) || t == VT_BSTR || t == VT_DISPATCH ||
                 t == VT_UNKNOWN || t == VT_VARIANT;
  uint64_t data = 0;
  if (!pointer) {
    uint32_t n = ElementSize(t);
    // Copying just the type's own bytes keeps leftovers of the union out of the stream: a VT_I2 of
    // 5 gives 05 00 and six zero bytes.
    if (n) std::memcpy(&data, &v.llVal, n);  // little-endian host
  }
  Put64(o, data);
}

void PutString(std::vector<uint8_t> &o, BSTR s) {
  // The byte length leaves out the terminator, which is added below. A null BSTR becomes length 0
  // and the NUL, 6 bytes in all; "AB" takes 4 + 4 + 2 = 10.
  UINT bytes = s ? SysStringByteLen(s) : 0;
  Put32(o, bytes);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
  o.insert(o.end(), p, p + bytes);
  Put16(o, 0);
}

}  // namespace

bool AppendValue(std::vector<uint8_t> &out, const VARIANT &value) {
  if (!(value.vt & VT_ARRAY)) {
    PutVariant(out, value);
    if (value.vt == VT_BSTR) PutString(out, value.bstrVal);
    return true;
  }
  SAFEARRAY *sa = value.parray;
  const VARTYPE elem = VARTYPE(value.vt & VT_TYPEMASK);
  const uint32_t size = ElementSize(elem);
  // These cases are refused before anything is appended, so the output holds one well-formed
  // 16-byte VARIANT and the offsets of later items stay right.
  if (!sa || SafeArrayGetDim(sa) != 1 || size == 0 || (value.vt & VT_BYREF)) {
    VARIANT empty;
    VariantInit(&empty);
    PutVariant(out, empty);
    return false;
  }
  PutVariant(out, value);
  const uint32_t count = sa->rgsabound[0].cElements;
  // The descriptor starts here: the dimension count, the feature flags, the element size, two
  // zeroed fields, then the bound's count and lower index, 2 + 2 + 5 * 4 = 24 bytes.
  Put16(out, 1);
  Put16(out, sa->fFeatures);
  Put32(out, size);
  Put32(out, 0);  // cLocks
  Put32(out, 0);  // pvData
  Put32(out, count);
  Put32(out, uint32_t(sa->rgsabound[0].lLbound));
  const uint8_t *data = static_cast<const uint8_t *>(sa->pvData);
  if (elem == VT_BSTR) {
    out.insert(out.end(), size_t(count) * 4, 0);  // the element pointers
    for (uint32_t i = 0; i < count; ++i) PutString(out, reinterpret_cast<BSTR const *>(data)[i]);
  } else if (elem == VT_VARIANT) {
    for (uint32_t i = 0; i < count; ++i)
      PutVariant(out, reinterpret_cast<const VARIANT *>(data)[i]);
  } else {
    out.insert(out.end(), data, data + size_t(size) * count);
  }
  return true;
}

std::vector<uint8_t> DataStream(bool withTime, OPCHANDLE group, DWORD transaction,
                                const std::vector<StreamItem> &items) {
  const size_t header = withTime ? 20 : 12;
  const size_t n = items.size();
  std::vector<uint8_t> out;
  out.reserve(20 + header * n + 32 * n);
  Put32(out, 0);  // dwSize, set below
  Put32(out, uint32_t(n));
  Put32(out, group);
  Put32(out, transaction);
  Put32(out, uint32_t(S_OK));
  // Room for the item headers is made before any value, so values start at a known place: two
  // items without time put the first value at 20 + 12 * 2 = 44. If that is a VT_I4 it takes 16
  // bytes and the second starts at 60.
  out.resize(20 + header * n, 0);
  for (size_t k = 0; k < n; ++k) {
    const StreamItem &it = items[k];
    const size_t at = 20 + header * k;
    Set32(out, at, it.client);
    Set32(out, at + 4, uint32_t(out.size()));
    WORD quality = it.quality;
    VARIANT empty;
    VariantInit(&empty);
    // A null value pointer is sent as an empty VARIANT and keeps the item's quality; only a value
    // that AppendValue refuses turns it bad.
    if (!AppendValue(out, it.value ? *it.value : empty)) quality = OPC_QUALITY_BAD;
    out[at + 8] = uint8_t(quality);
    out[at + 9] = uint8_t(quality >> 8);
    if (withTime) {
      Set32(out, at + 12, it.timestamp.dwLowDateTime);
      Set32(out, at + 16, it.timestamp.dwHighDateTime);
    }
  }
  Set32(out, 0, uint32_t(out.size()));
  return out;
}

std::vector<uint8_t> WriteCompleteStream(OPCHANDLE group, DWORD transaction,
                                         const std::vector<OPCHANDLE> &clients,
                                         const std::vector<HRESULT> &errors) {
  std::vector<uint8_t> out;
  HRESULT status = S_OK;
  for (HRESULT e : errors)
    if (FAILED(e)) status = S_FALSE;
  Put32(out, uint32_t(clients.size()));
  Put32(out, group);
  Put32(out, transaction);
  Put32(out, uint32_t(status));
  for (size_t k = 0; k < clients.size(); ++k) {
    Put32(out, clients[k]);
    // A missing entry in errors counts as success, so a shorter errors vector is never read past
    // its end.
    Put32(out, uint32_t(k < errors.size() ? errors[k] : S_OK));
  }
  return out;
}

bool ToMedium(const std::vector<uint8_t> &bytes, STGMEDIUM *medium) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (!h) return false;
  void *p = GlobalLock(h);
  if (!p) {
    GlobalFree(h);
    return false;
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  GlobalUnlock(h);
  // The medium is filled in only once nothing can fail any more. With no release object,
  // ReleaseStgMedium frees the block itself, so ownership passes to whoever holds the medium.
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = h;
  medium->pUnkForRelease = nullptr;
  return true;
}

}  // namespace da1
