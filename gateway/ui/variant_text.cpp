/*
 * Turns a VARIANT into text in two layers. VariantToText picks the path from the type tag: arrays
 * go to ArrayText, scalars go to ScalarText with a pointer to the matching union member. ArrayText
 * passes its elements to the same ScalarText, so both paths share one set of conversions, and no
 * state is kept between calls.
 */
#include "variant_text.h"

#include <charconv>
#include <cstdio>

#include "com/utf.h"

namespace {

// "%g" in the C locale whatever the process's locale is.
std::string General(double d) {
  char buf[64];
  // to_chars writes no NUL, so r.ptr marks the end. Six significant digits: 1234567.0 becomes
  // "1.23457e+06".
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

std::string FormatInt(const char *fmt, long long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

// One scalar of type vt at p; element = inside an array (Booleans then read "1"/"0").
bool ScalarText(VARTYPE vt, const void *p, bool element, std::string *out) {
  switch (vt) {
    case VT_I2:
    case VT_UI2:
      *out = FormatInt("%lld", static_cast<short>(*static_cast<const unsigned short *>(p)));
      return true;
    case VT_UI1:
      *out = FormatInt("%lld", *static_cast<const unsigned char *>(p));
      return true;
    case VT_I4:
      *out = FormatInt("%lld", *static_cast<const int32_t *>(p));
      return true;
    case VT_R4:
      *out = General(*static_cast<const float *>(p));
      return true;
    case VT_R8:
      *out = General(*static_cast<const double *>(p));
      return true;
    case VT_BSTR: {
      // The length comes from the BSTR itself, so a NUL inside the text does not end it.
      BSTR b = *static_cast<const BSTR *>(p);
      *out = b ? com::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b))) : std::string();
      return true;
    }
    case VT_BOOL: {
      const bool on = *static_cast<const VARIANT_BOOL *>(p) != 0;
      *out = element ? (on ? "1" : "0") : (on ? "On" : "Off");
      return true;
    }
    default:
      return false;
  }
}

std::string ArrayText(VARTYPE elementType, SAFEARRAY *sa) {
  if (!sa || SafeArrayGetDim(sa) < 1) return "?";
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi))) return "?";
  // Widened before subtracting so that extreme bounds cannot overflow a LONG. Bounds 2 to 4 give
  // 3; 0 to -1 gives 0 and skips the data access.
  const long long count = hi >= lo ? static_cast<long long>(hi) - lo + 1 : 0;
  std::string text = FormatInt("(%lld) ", count);
  const UINT size = SafeArrayGetElemsize(sa);
  void *data = nullptr;
  if (count > 0 && (size == 0 || FAILED(SafeArrayAccessData(sa, &data)) || !data)) return "?";
  for (long long i = 0; i < count; ++i) {
    if (i) text += ", ";
    std::string one;
    // A type that ScalarText rejects keeps its separator: two such elements read "(2) , ".
    if (ScalarText(elementType, static_cast<const char *>(data) + i * size, true, &one))
      text += one;
  }
  if (count > 0) SafeArrayUnaccessData(sa);
  return text;
}

}  // namespace

std::string VariantToText(const VARIANT &v) {
  if (v.vt & VT_ARRAY) {
    if (v.vt & VT_BYREF) return "?";
    return ArrayText(static_cast<VARTYPE>(v.vt & VT_TYPEMASK), v.parray);
  }
  std::string text;
  // The whole tag is compared, so a scalar with VT_BYREF set matches no case and gives "?".
  switch (v.vt) {
    case VT_I2:
    case VT_UI2:
      return ScalarText(v.vt, &v.iVal, false, &text), text;
    case VT_UI1:
      return ScalarText(v.vt, &v.bVal, false, &text), text;
    case VT_I4:
      return ScalarText(v.vt, &v.lVal, false, &text), text;
    case VT_R4:
      return ScalarText(v.vt, &v.fltVal, false, &text), text;
    case VT_R8:
      return ScalarText(v.vt, &v.dblVal, false, &text), text;
    case VT_BSTR:
      return ScalarText(v.vt, &v.bstrVal, false, &text), text;
    case VT_BOOL:
      return ScalarText(v.vt, &v.boolVal, false, &text), text;
    default:
      return "?";
  }
}
