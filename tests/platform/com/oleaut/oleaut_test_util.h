// Builders of VARIANTs for the automation tests.
#pragma once
#include <string>

#include "com/oleauto.h"

namespace oleaut_test {

// The other builders start from this empty VARIANT and then set the tag together with the union
// member that belongs to it; a mismatch would make the reader take the wrong bytes.
inline VARIANT V() {
  VARIANT v;
  VariantInit(&v);
  return v;
}
inline VARIANT Null() {
  VARIANT v = V();
  v.vt = VT_NULL;
  return v;
}
// The parameter is signed char because plain char may be unsigned on some platforms; Show casts
// back the same way, so -128 prints as -128.
inline VARIANT I1(signed char x) {
  VARIANT v = V();
  v.vt = VT_I1;
  v.cVal = CHAR(x);
  return v;
}
inline VARIANT UI1(BYTE x) {
  VARIANT v = V();
  v.vt = VT_UI1;
  v.bVal = x;
  return v;
}
inline VARIANT I2(SHORT x) {
  VARIANT v = V();
  v.vt = VT_I2;
  v.iVal = x;
  return v;
}
inline VARIANT UI2(USHORT x) {
  VARIANT v = V();
  v.vt = VT_UI2;
  v.uiVal = x;
  return v;
}
inline VARIANT I4(LONG x) {
  VARIANT v = V();
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}
inline VARIANT UI4(ULONG x) {
  VARIANT v = V();
  v.vt = VT_UI4;
  v.ulVal = x;
  return v;
}
inline VARIANT Int(INT x) {
  VARIANT v = V();
  v.vt = VT_INT;
  v.intVal = x;
  return v;
}
inline VARIANT UInt(UINT x) {
  VARIANT v = V();
  v.vt = VT_UINT;
  v.uintVal = x;
  return v;
}
inline VARIANT I8(LONGLONG x) {
  VARIANT v = V();
  v.vt = VT_I8;
  v.llVal = x;
  return v;
}
inline VARIANT UI8(ULONGLONG x) {
  VARIANT v = V();
  v.vt = VT_UI8;
  v.ullVal = x;
  return v;
}
inline VARIANT R4(float x) {
  VARIANT v = V();
  v.vt = VT_R4;
  v.fltVal = x;
  return v;
}
inline VARIANT R8(double x) {
  VARIANT v = V();
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}
// Takes the amount already multiplied by 10000, the fixed scale of a CY: 12345 stands for 1.2345.
inline VARIANT Cy(LONGLONG x10000) {
  VARIANT v = V();
  v.vt = VT_CY;
  v.cyVal.int64 = x10000;
  return v;
}
// Days from 1899-12-30 with the time of day as fraction: 36526.5 is noon on 2000-01-01.
inline VARIANT Date(double x) {
  VARIANT v = V();
  v.vt = VT_DATE;
  v.date = x;
  return v;
}
// VARIANT_TRUE is -1, all bits set, and not 1.
inline VARIANT Bool(bool x) {
  VARIANT v = V();
  v.vt = VT_BOOL;
  v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
inline VARIANT Err(SCODE x) {
  VARIANT v = V();
  v.vt = VT_ERROR;
  v.scode = x;
  return v;
}
// The caller owns the BSTR (VariantClear).
inline VARIANT Str(const std::string &utf8) {
  VARIANT v = V();
  v.vt = VT_BSTR;
  v.bstrVal = com::BstrFromUtf8(utf8);
  return v;
}

// A readable image of a scalar VARIANT: "<vt>:<value>".
inline std::string Show(const VARIANT &v) {
  // The tag leads the text, so a right value of the wrong type still fails a comparison: 2 as
  // VT_I4 is "3:2", as VT_I2 "2:2".
  std::string t = std::to_string(v.vt) + ":";
  switch (v.vt) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I1:
      return t + std::to_string(int(static_cast<signed char>(v.cVal)));
    case VT_UI1:
      return t + std::to_string(v.bVal);
    case VT_I2:
      return t + std::to_string(v.iVal);
    case VT_UI2:
      return t + std::to_string(v.uiVal);
    case VT_I4:
      return t + std::to_string(v.lVal);
    case VT_UI4:
      return t + std::to_string(v.ulVal);
    case VT_INT:
      return t + std::to_string(v.intVal);
    case VT_UINT:
      return t + std::to_string(v.uintVal);
    case VT_I8:
      return t + std::to_string(v.llVal);
    case VT_UI8:
      return t + std::to_string(v.ullVal);
    // std::to_string prints six decimals, so smaller differences don't show.
    case VT_R4:
      return t + std::to_string(v.fltVal);
    case VT_R8:
      return t + std::to_string(v.dblVal);
    case VT_DATE:
      return t + std::to_string(v.date);
    // Prints the scaled integer, so 1.2346 reads "6:12346" with no rounding on the way.
    case VT_CY:
      return t + std::to_string(v.cyVal.int64);
    case VT_BOOL:
      return t + std::to_string(v.boolVal);
    case VT_ERROR:
      return t + std::to_string(v.scode);
    case VT_BSTR:
      return t + "\"" + com::Utf8FromBstr(v.bstrVal) + "\"";
    // Arrays and other tags show their number only; their contents aren't read.
    default:
      return t + "?";
  }
}

}  // namespace oleaut_test
