// OLE automation types: BSTR, VARIANT, SAFEARRAY, DATE, CY and their conversions.
//
// VARTYPE numbers are the standard ones (they are stored in files). Strings are parsed and
// formatted the way locale 0x0409 (English, United States) does, whatever locale id is
// passed and whatever the process locale is. Integer conversions round half to even and
// report DISP_E_OVERFLOW when the value does not fit. VARIANT_TRUE is -1.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "com/base.h"
#include "com/guid.h"
#include "com/taskmem.h"
#include "win32/types.h"

using BSTR = OLECHAR *;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using SCODE = int32_t;
using DATE = double;
using FLOAT = float;
using DOUBLE = double;
using LCID = uint32_t;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Currency: a 64-bit integer holding the value times 10000.
struct CY {
  LONGLONG int64;
};

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_ENGLISH_US = 0x0409;

// VariantChangeType(Ex) flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;  // VT_BOOL <-> VT_BSTR as "True"/"False"
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;  // as VARIANT_ALPHABOOL here (names of 0x0409)

// VarCmp results and flags.
constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;
constexpr ULONG NORM_IGNORECASE = 0x00000001;

struct SAFEARRAY;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown *punkVal;
    IUnknown *pdispVal;  // IDispatch is not defined; held and released as IUnknown
    SAFEARRAY *parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    void *byref;
    BYTE *pbVal;
    SHORT *piVal;
    LONG *plVal;
    LONGLONG *pllVal;
    FLOAT *pfltVal;
    DOUBLE *pdblVal;
    VARIANT_BOOL *pboolVal;
    SCODE *pscode;
    CY *pcyVal;
    DATE *pdate;
    BSTR *pbstrVal;
    IUnknown **ppunkVal;
    SAFEARRAY **pparray;
    VARIANT *pvarVal;
    CHAR *pcVal;
    USHORT *puiVal;
    ULONG *pulVal;
    ULONGLONG *pullVal;
    INT *pintVal;
    UINT *puintVal;
  };
};
using VARIANTARG = VARIANT;

// ---- BSTR: a 4-byte byte-length prefix, the UTF-16 text and a NUL, from the task allocator.
// The BSTR points at the text. A null BSTR is the empty string.
BSTR SysAllocString(const OLECHAR *text);
// len characters copied from text (text may be null: the characters are zero).
BSTR SysAllocStringLen(const OLECHAR *text, UINT len);
// len bytes copied from bytes (bytes may be null), plus a NUL character.
BSTR SysAllocStringByteLen(const char *bytes, UINT len);
// Replaces *bstr with a new copy of text (len characters). FALSE when out of memory.
BOOL SysReAllocStringLen(BSTR *bstr, const OLECHAR *text, UINT len);
BOOL SysReAllocString(BSTR *bstr, const OLECHAR *text);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);
void SysFreeString(BSTR bstr);

// ---- VARIANT
void VariantInit(VARIANTARG *v);
// Frees what v owns (BSTR, array, interface reference) and makes it VT_EMPTY.
// DISP_E_BADVARTYPE (v unchanged) for a type that is not valid in a VARIANT.
HRESULT VariantClear(VARIANTARG *v);
// Clears dest, then makes it a deep copy of src (BSTRs and arrays copied, interfaces AddRef'd;
// VT_BYREF values copy the reference). dest may be src.
HRESULT VariantCopy(VARIANTARG *dest, const VARIANTARG *src);
// As VariantCopy, but VT_BYREF values are copied as the value they point at.
HRESULT VariantCopyInd(VARIANT *dest, const VARIANTARG *src);
// Converts src into dest (which may be src) as type vt. On failure dest is unchanged.
// DISP_E_BADVARTYPE: vt or src's type is not valid; DISP_E_TYPEMISMATCH: no conversion
// exists or a text does not parse; DISP_E_OVERFLOW: the value does not fit in vt.
HRESULT VariantChangeType(VARIANTARG *dest, const VARIANTARG *src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG *dest, const VARIANTARG *src, LCID lcid, USHORT flags,
                            VARTYPE vt);
// Compares two VARIANTs: VARCMP_LT, VARCMP_EQ, VARCMP_GT, or VARCMP_NULL when either is
// VT_NULL. Numbers (BOOL, DATE, CY included) compare by value; EMPTY is 0 against a number
// and "" against a text; a text is greater than any number. flags NORM_IGNORECASE compares
// texts without regard to case. DISP_E_BADVARTYPE / DISP_E_TYPEMISMATCH for other types.
HRESULT VarCmp(const VARIANT *left, const VARIANT *right, LCID lcid, ULONG flags);

// ---- SAFEARRAY (one dimension)
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

constexpr USHORT FADF_AUTO = 0x0001;
constexpr USHORT FADF_STATIC = 0x0002;
constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_VARIANT = 0x0800;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void *pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// Element types: I1, UI1, I2, UI2, I4, UI4, INT, UINT, I8, UI8, R4, R8, CY, DATE, BSTR,
// BOOL, ERROR, VARIANT, UNKNOWN, DISPATCH. Only one dimension is supported: other cDims give
// null. Elements start zeroed (empty BSTRs, VT_EMPTY variants, null interfaces).
SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND *bounds);
SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements' contents and the array. DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayDestroy(SAFEARRAY *psa);
HRESULT SafeArrayCopy(SAFEARRAY *psa, SAFEARRAY **out);
HRESULT SafeArrayLock(SAFEARRAY *psa);
HRESULT SafeArrayUnlock(SAFEARRAY *psa);
HRESULT SafeArrayAccessData(SAFEARRAY *psa, void **data);
HRESULT SafeArrayUnaccessData(SAFEARRAY *psa);
// Copies element indices[0] into pv (BSTRs and VARIANTs are copied, interfaces AddRef'd).
// DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayGetElement(SAFEARRAY *psa, const LONG *indices, void *pv);
// Stores a copy of *pv (for BSTR and interface arrays pv is the BSTR / interface itself).
HRESULT SafeArrayPutElement(SAFEARRAY *psa, const LONG *indices, void *pv);
HRESULT SafeArrayGetLBound(SAFEARRAY *psa, UINT dim, LONG *lbound);
HRESULT SafeArrayGetUBound(SAFEARRAY *psa, UINT dim, LONG *ubound);
UINT SafeArrayGetDim(SAFEARRAY *psa);
UINT SafeArrayGetElemsize(SAFEARRAY *psa);
HRESULT SafeArrayGetVartype(SAFEARRAY *psa, VARTYPE *vt);

// ---- DATE (days since 1899-12-30, the fraction the time of day) and FILETIME (UTC)
// FALSE when the value lies outside the DATE range (years 100 to 9999) or before 1601.
// Times are kept to the millisecond.
BOOL FileTimeToVariantTime(const FILETIME &ft, DATE *date);
BOOL VariantTimeToFileTime(DATE date, FILETIME *ft);

namespace com {
// Helpers for code that keeps narrow (UTF-8) strings.
BSTR BstrFromUtf8(std::string_view text);  // null when out of memory
std::string Utf8FromBstr(BSTR bstr);
std::u16string_view BstrView(BSTR bstr);
// True when vt (VT_ARRAY and VT_BYREF bits included) may stand in a VARIANT.
bool IsValidVariantType(VARTYPE vt);
}  // namespace com
