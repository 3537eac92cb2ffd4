// VARIANT life cycle, conversions and comparison.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "com/oleauto.h"
#include "com/utf.h"
#include "variant_internal.h"

namespace {

using com::detail::kMaxDateExclusive;
using com::detail::kMinDate;

// Lists the types a VARIANT can hold directly, without VT_ARRAY or VT_BYREF. VT_VARIANT is absent
// because it is accepted only as an array element or behind a reference.
bool IsScalarType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool IsArrayElementType(VARTYPE t) {
  return t == VT_VARIANT || (IsScalarType(t) && t != VT_EMPTY && t != VT_NULL);
}

// ---- the value of a scalar VARIANT, without its storage type

enum class Kind { Empty, Null, Signed, Unsigned, Double, Cy, Bool, Str, Error, Object };

// kind decides which field counts: i for Signed, Error and Cy (scaled by 10000), u for Unsigned, d
// for Double, b for Bool, s for Str. Empty, Null and Object carry no payload. s is a view into the
// source string, so a Value must not outlive it.
struct Value {
  Kind kind = Kind::Empty;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::u16string_view s;
  VARTYPE from = VT_EMPTY;  // the source type
};

// Reads a scalar (not VT_ARRAY, not VT_BYREF) VARIANT.
Value Read(const VARIANT &v) {
  Value r;
  r.from = v.vt;
  switch (v.vt) {
    case VT_EMPTY:
      r.kind = Kind::Empty;
      break;
    case VT_NULL:
      r.kind = Kind::Null;
      break;
    case VT_I1:
      // The cast makes the byte 0xFF read as -1 even where plain char is unsigned.
      r.kind = Kind::Signed, r.i = static_cast<signed char>(v.cVal);
      break;
    case VT_I2:
      r.kind = Kind::Signed, r.i = v.iVal;
      break;
    case VT_I4:
      r.kind = Kind::Signed, r.i = v.lVal;
      break;
    case VT_INT:
      r.kind = Kind::Signed, r.i = v.intVal;
      break;
    case VT_I8:
      r.kind = Kind::Signed, r.i = v.llVal;
      break;
    case VT_UI1:
      r.kind = Kind::Unsigned, r.u = v.bVal;
      break;
    case VT_UI2:
      r.kind = Kind::Unsigned, r.u = v.uiVal;
      break;
    case VT_UI4:
      r.kind = Kind::Unsigned, r.u = v.ulVal;
      break;
    case VT_UINT:
      r.kind = Kind::Unsigned, r.u = v.uintVal;
      break;
    case VT_UI8:
      r.kind = Kind::Unsigned, r.u = v.ullVal;
      break;
    case VT_R4:
      r.kind = Kind::Double, r.d = v.fltVal;
      break;
    case VT_R8:
      r.kind = Kind::Double, r.d = v.dblVal;
      break;
    case VT_DATE:
      r.kind = Kind::Double, r.d = v.date;
      break;
    case VT_CY:
      r.kind = Kind::Cy, r.i = v.cyVal.int64;
      break;
    case VT_BOOL:
      // Any nonzero boolVal is true, so 1 reads the same as VARIANT_TRUE.
      r.kind = Kind::Bool, r.b = v.boolVal != 0;
      break;
    case VT_BSTR:
      r.kind = Kind::Str, r.s = com::BstrView(v.bstrVal);
      break;
    case VT_ERROR:
      r.kind = Kind::Error, r.i = v.scode;
      break;
    default:
      r.kind = Kind::Object;
      break;
  }
  return r;
}

// Rounds half to even.
double RoundEven(double x) {
  // Since floor goes downward, negatives need no case of their own: -2.5 gives f = -3 and diff =
  // 0.5, and the odd f moves up to -2. Infinity stays infinity and NaN stays NaN, which leaves
  // their rejection to the callers.
  double f = std::floor(x);
  double diff = x - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// Integer division by 10000 rounding half to even.
int64_t CyToInteger(int64_t cy) {
  int64_t q = cy / 10000, r = cy % 10000;
  if (r < 0) r = -r;
  // The direction comes from cy, not q, because q is 0 for amounts between -1 and 1: -6000 has to
  // become -1. At a tie an even q stays: 25000 gives 2, 35000 gives 4 and -15000 gives -2.
  if (r > 5000 || (r == 5000 && (q % 2 != 0))) q += cy < 0 ? -1 : 1;
  return q;
}

// ---- text to number, locale 0x0409: blanks, a sign, digits with ',' group separators, a
// '.' decimal point and an exponent.
struct ParsedNumber {
  bool integral = false;  // no fraction and no exponent: held exactly in mag
  bool negative = false;
  bool magOverflow = false;
  uint64_t mag = 0;
  double d = 0;
};

// One pass copies digits, point and exponent into norm, without sign or separators, while the
// whole digits also add up exactly in mag. from_chars then reads norm, which keeps the result
// independent of the C locale. The whole text must be used up, so "12x" fails, as does a text with
// no digit. *out is written only on success.
bool ParseNumber(std::u16string_view s, ParsedNumber *out) {
  size_t i = 0, n = s.size();
  auto blank = [](char16_t c) { return c == ' ' || c == '\t' || c == 0xA0; };
  while (i < n && blank(s[i])) ++i;
  while (n > i && blank(s[n - 1])) --n;
  std::string norm;
  ParsedNumber p;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    p.negative = s[i] == '-';
    ++i;
  }
  bool digits = false, point = false, exponent = false;
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      norm.push_back(char(c));
      if (!point) {
        // The test comes before the multiplication so that mag cannot wrap. With UINT64_MAX at
        // 18446744073709551615, a mag of 1844674407370955161 may still take a 5 but not a 6. Once
        // set, the flag stays set and the caller uses the double instead.
        if (p.mag > (UINT64_MAX - uint64_t(c - '0')) / 10)
          p.magOverflow = true;
        else
          p.mag = p.mag * 10 + uint64_t(c - '0');
      }
    } else if (c == ',' && !point && digits) {
      // Group positions are not checked, so "1,2,3" reads as 123. A comma before the first digit
      // or after the point ends the scan and the parse fails.
      continue;
    } else if (c == '.' && !point) {
      point = true;
      norm.push_back('.');
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    norm.push_back('e');
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) norm.push_back(char(s[i++]));
    bool expDigits = false;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
      norm.push_back(char(s[i]));
      expDigits = true;
    }
    if (!expDigits) return false;
  }
  if (i != n) return false;
  auto res = std::from_chars(norm.data(), norm.data() + norm.size(), p.d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal exponent of the first significant
    // digit tells which.
    long lead = 0;
    // lead is the decimal position of the first nonzero digit: 3 for "123", -2 for "0.001".
    size_t k = 0, e = norm.find('e');
    std::string_view mant(norm.data(), e == std::string::npos ? norm.size() : e);
    size_t pt = mant.find('.');
    std::string_view whole = mant.substr(0, pt);
    while (k < whole.size() && whole[k] == '0') ++k;
    if (k < whole.size()) {
      lead = long(whole.size() - k);
    } else if (pt != std::string_view::npos) {
      std::string_view frac = mant.substr(pt + 1);
      size_t z = 0;
      while (z < frac.size() && frac[z] == '0') ++z;
      lead = -long(z);
    }
    long expo = 0;
    if (e != std::string::npos) {
      const char *b = norm.data() + e + 1, *end = norm.data() + norm.size();
      if (b < end && *b == '+') ++b;
      // An exponent too long for a long is replaced by a large one of the same sign, as only the
      // sign of the sum below matters.
      if (std::from_chars(b, end, expo).ec != std::errc()) expo = (*b == '-') ? -100000 : 100000;
    }
    // "1e400" gives 1 + 400 and becomes infinity, which NumberFromText reports as overflow.
    // "1e-400" gives 1 - 400 and is accepted as zero.
    p.d = lead + expo > 0 ? HUGE_VAL : 0.0;
  } else if (res.ec != std::errc()) {
    return false;
  }
  if (p.negative) p.d = -p.d;
  // A fraction of zeros still counts as a fraction: "2.0" converts like 2.0.
  p.integral = !point && !exponent;
  *out = p;
  return true;
}

// Folds ASCII letters only. b has to be plain ASCII, because its bytes are widened one by one to
// UTF-16 units.
bool EqualsNoCase(std::u16string_view a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = a[i];
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
    char16_t d = char16_t(b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i]);
    if (c != d) return false;
  }
  return true;
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A text as a number Value (Signed, Unsigned or Double).
HRESULT NumberFromText(std::u16string_view s, Value *out) {
  ParsedNumber p;
  if (!ParseNumber(s, &p)) return DISP_E_TYPEMISMATCH;
  Value v;
  v.from = VT_BSTR;
  if (std::isinf(p.d)) return DISP_E_OVERFLOW;
  // Whole numbers stay integers so that 64-bit values lose no digits in a double: "42" becomes
  // Unsigned and "-42" Signed. A fraction, an exponent or a value too big for 64 bits gives a
  // Double.
  if (p.integral && !p.magOverflow) {
    if (!p.negative) {
      v.kind = Kind::Unsigned, v.u = p.mag;
    } else if (p.mag <= uint64_t(INT64_MAX) + 1) {
      // INT64_MIN is named directly because its magnitude is one more than an int64_t can hold
      // before negation.
      v.kind = Kind::Signed, v.i = p.mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(p.mag);
    } else {
      v.kind = Kind::Double, v.d = p.d;
    }
  } else {
    v.kind = Kind::Double, v.d = p.d;
  }
  *out = v;
  return S_OK;
}

// ---- number to integer types with range checks

HRESULT ToInt64Range(const Value &v, int64_t lo, uint64_t hi, bool isUnsigned, int64_t *si,
                     uint64_t *ui) {
  // Success writes both si and ui, and the caller takes the one that matches its target; failure
  // writes neither. lo has to be 0 for an unsigned target, since that is what refuses negative
  // input.
  switch (v.kind) {
    case Kind::Empty:
      *si = 0, *ui = 0;
      return S_OK;
    case Kind::Bool:
      *si = v.b ? -1 : 0;
      *ui = v.b ? hi : 0;  // VARIANT_TRUE is all bits set in an unsigned target
      return S_OK;
    case Kind::Signed:
      if (v.i < lo || (v.i > 0 && uint64_t(v.i) > hi)) return DISP_E_OVERFLOW;
      *si = v.i, *ui = uint64_t(v.i);
      return S_OK;
    case Kind::Unsigned:
      if (v.u > hi) return DISP_E_OVERFLOW;
      *si = int64_t(v.u), *ui = v.u;
      return S_OK;
    case Kind::Cy: {
      int64_t q = CyToInteger(v.i);
      if (q < lo || (q > 0 && uint64_t(q) > hi)) return DISP_E_OVERFLOW;
      *si = q, *ui = uint64_t(q);
      return S_OK;
    }
    case Kind::Double: {
      // None of the range tests below would stop a NaN, and casting it to an integer is undefined.
      if (std::isnan(v.d)) return DISP_E_OVERFLOW;
      // Rounding comes before the range tests: for a BYTE target 255.4 fits as 255 and -0.5 as 0,
      // while 255.5 rounds to 256 and overflows.
      double r = RoundEven(v.d);
      // 2^63 and 2^64 are exact doubles: compare against them, not against the maxima.
      if (r < double(lo)) return DISP_E_OVERFLOW;
      if (isUnsigned) {
        if (r >= 18446744073709551616.0 || (hi != UINT64_MAX && r > double(hi)))
          return DISP_E_OVERFLOW;
        *ui = uint64_t(r), *si = int64_t(*ui);
      } else {
        if (r >= 9223372036854775808.0 || r > double(hi)) return DISP_E_OVERFLOW;
        *si = int64_t(r), *ui = uint64_t(*si);
      }
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToDouble(const Value &v, double *d) {
  switch (v.kind) {
    case Kind::Empty:
      *d = 0;
      return S_OK;
    case Kind::Bool:
      *d = v.b ? -1.0 : 0.0;
      return S_OK;
    case Kind::Signed:
      *d = double(v.i);
      return S_OK;
    case Kind::Unsigned:
      *d = double(v.u);
      return S_OK;
    case Kind::Cy:
      *d = double(v.i) / 10000.0;
      return S_OK;
    case Kind::Double:
      *d = v.d;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Yields the amount times 10000. Integers are scaled exactly, with the limit found by division
// beforehand: 922337203685477 still fits and one more does not. Empty, Bool and Double go through
// a double, so true gives -10000.
HRESULT ToCy(const Value &v, int64_t *cy) {
  switch (v.kind) {
    case Kind::Cy:
      *cy = v.i;
      return S_OK;
    case Kind::Signed:
      if (v.i > INT64_MAX / 10000 || v.i < INT64_MIN / 10000) return DISP_E_OVERFLOW;
      *cy = v.i * 10000;
      return S_OK;
    case Kind::Unsigned:
      if (v.u > uint64_t(INT64_MAX / 10000)) return DISP_E_OVERFLOW;
      *cy = int64_t(v.u) * 10000;
      return S_OK;
    default: {
      double d;
      HRESULT hr = ToDouble(v, &d);
      if (FAILED(hr)) return hr;
      double r = RoundEven(d * 10000.0);
      // The upper bound is 2^63 with >=, because INT64_MAX has no exact double.
      if (std::isnan(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        return DISP_E_OVERFLOW;
      *cy = int64_t(r);
      return S_OK;
    }
  }
}

// ---- formatting, locale 0x0409

std::string FormatDouble(double d, int digits) {
  // Non-finite values are handled here because snprintf would spell them its own way, such as INF.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "1.#INF" : "-1.#INF";
  if (d == 0) d = 0;  // negative zero (e.g. a scaled 0 with a falling range) is written "0"
  char buf[64];
  // %G drops trailing zeros and changes to an exponent when the number outgrows the digits: with
  // 15 digits, 2.5 prints as "2.5" and 1e20 as "1E+20".
  std::snprintf(buf, sizeof buf, "%.*G", digits, d);
  // snprintf follows LC_NUMERIC: put a '.' back wherever a program's locale put ','.
  for (char *p = buf; *p; ++p)
    if (*p == ',') *p = '.';
  return buf;
}

std::string FormatCy(int64_t cy) {
  bool neg = cy < 0;
  // Unsigned subtraction gives the right magnitude even for INT64_MIN, whose negation would
  // overflow.
  uint64_t mag = neg ? uint64_t(0) - uint64_t(cy) : uint64_t(cy);
  std::string s = std::to_string(mag / 10000);
  unsigned frac = unsigned(mag % 10000);
  if (frac) {
    char buf[8];
    // Padding to four digits keeps the scale: a frac of 50 becomes ".0050", then ".005". As frac
    // is not zero, the trimming stops at a nonzero digit and never reaches the point.
    std::snprintf(buf, sizeof buf, ".%04u", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return neg ? "-" + s : s;
}

HRESULT ToText(const Value &v, USHORT flags, std::string *out) {
  switch (v.kind) {
    case Kind::Empty:
      out->clear();
      return S_OK;
    case Kind::Signed:
      *out = std::to_string(v.i);
      return S_OK;
    case Kind::Unsigned:
      *out = std::to_string(v.u);
      return S_OK;
    case Kind::Cy:
      *out = FormatCy(v.i);
      return S_OK;
    case Kind::Bool:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        *out = v.b ? "True" : "False";
      else
        *out = v.b ? "-1" : "0";
      return S_OK;
    case Kind::Double:
      // VT_DATE, VT_R4 and VT_R8 all read as Kind::Double, so only v.from tells them apart. A
      // float gets 7 digits because 0.1f widens to about 0.10000000149, which 15 digits would
      // show.
      if (v.from == VT_DATE) {
        // Written as a negated range test so that NaN fails it too.
        if (!(v.d >= kMinDate && v.d < kMaxDateExclusive)) return DISP_E_OVERFLOW;
        *out = com::detail::FormatDate(v.d);
      } else {
        *out = FormatDouble(v.d, v.from == VT_R4 ? 7 : 15);
      }
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// ---- one scalar conversion into an empty result VARIANT

HRESULT ConvertScalar(const VARIANT &src, VARTYPE vt, USHORT flags, VARIANT *res) {
  // src may be a shallow view of data owned elsewhere, so nothing here frees it, and v.s may point
  // into its string. The order of the checks matters: Null, Object, Error and Str sources are
  // refused, finished or reduced to a number first, so the switch on vt meets only Empty, Bool and
  // numeric kinds.
  Value v = Read(src);
  VariantInit(res);
  // These targets drop the value, so any source will do except an interface pointer.
  if (vt == VT_EMPTY || vt == VT_NULL) {
    if (v.kind == Kind::Object) return DISP_E_TYPEMISMATCH;
    res->vt = vt;
    return S_OK;
  }
  if (v.kind == Kind::Null) return DISP_E_TYPEMISMATCH;
  if (v.kind == Kind::Object) {
    // No other interface is asked for: VT_UNKNOWN does not convert to VT_DISPATCH or back. The
    // same type goes through VariantCopy, which takes a reference for res.
    if (src.vt != vt) return DISP_E_TYPEMISMATCH;
    return VariantCopy(res, &src);
  }
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  if (v.kind == Kind::Error) {
    // An error code converts only to itself and to the 32-bit integers.
    if (vt != VT_ERROR && vt != VT_I4 && vt != VT_UI4) return DISP_E_TYPEMISMATCH;
  }
  if (vt == VT_ERROR) {
    // The test is on the storage type, so a VT_INT or a text is refused even if its value would
    // fit. For VT_UI4, lVal reads the same 32 bits.
    if (src.vt != VT_ERROR && src.vt != VT_I4 && src.vt != VT_UI4) return DISP_E_TYPEMISMATCH;
    res->vt = VT_ERROR;
    res->scode = src.vt == VT_ERROR ? src.scode : src.lVal;
    return S_OK;
  }
  if (vt == VT_BSTR) {
    if (src.vt == VT_BSTR) {
      // Copying by length keeps embedded nulls. A null result counts as out of memory only if the
      // source pointer was not null.
      res->bstrVal = SysAllocStringLen(v.s.data(), UINT(v.s.size()));
      if (!res->bstrVal && src.bstrVal) return E_OUTOFMEMORY;
      res->vt = VT_BSTR;
      return S_OK;
    }
    std::string text;
    HRESULT hr = ToText(v, flags, &text);
    if (FAILED(hr)) return hr;
    res->bstrVal = com::BstrFromUtf8(text);
    if (!res->bstrVal) return E_OUTOFMEMORY;
    res->vt = VT_BSTR;
    return S_OK;
  }
  // Read has already put the sign-extended code into i, so VT_I4 needs only a new kind. The code
  // 0x80004005 becomes -2147467259 as VT_I4 and 2147500037 as VT_UI4.
  if (v.kind == Kind::Error) {
    // The code's 32 bits as they stand, signed or unsigned (failure codes have the top bit set).
    if (vt == VT_UI4)
      v.kind = Kind::Unsigned, v.u = uint32_t(src.scode);
    else
      v.kind = Kind::Signed;
  }
  if (v.kind == Kind::Str) {
    std::u16string_view t = Trim(v.s);
    // The two words count only for a VT_BOOL target. Other text goes on to the number parser, so
    // "0" is false and "2" is true.
    if (vt == VT_BOOL && (EqualsNoCase(t, "true") || EqualsNoCase(t, "false"))) {
      res->vt = VT_BOOL;
      res->boolVal = EqualsNoCase(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    if (vt == VT_DATE) {
      auto d = com::detail::ParseDate(t);
      if (!d) return DISP_E_TYPEMISMATCH;
      res->vt = VT_DATE;
      res->date = *d;
      return S_OK;
    }
    Value num;
    // This takes the untrimmed text, as ParseNumber strips blanks itself, including 0xA0, which
    // Trim leaves in place.
    HRESULT hr = NumberFromText(v.s, &num);
    if (FAILED(hr)) return hr;
    v = num;
  }
  int64_t si = 0;
  uint64_t ui = 0;
  HRESULT hr = S_OK;
  // A case may store into res before hr is looked at. The check after the switch wipes res on
  // failure, and res->vt is set only once the value is known to be good.
  switch (vt) {
    case VT_I1:
      hr = ToInt64Range(v, INT8_MIN, INT8_MAX, false, &si, &ui);
      res->cVal = CHAR(si);
      break;
    case VT_UI1:
      hr = ToInt64Range(v, 0, UINT8_MAX, true, &si, &ui);
      res->bVal = BYTE(ui);
      break;
    case VT_I2:
      hr = ToInt64Range(v, INT16_MIN, INT16_MAX, false, &si, &ui);
      res->iVal = SHORT(si);
      break;
    case VT_UI2:
      hr = ToInt64Range(v, 0, UINT16_MAX, true, &si, &ui);
      res->uiVal = USHORT(ui);
      break;
    case VT_I4:
    case VT_INT:
      hr = ToInt64Range(v, INT32_MIN, INT32_MAX, false, &si, &ui);
      res->lVal = LONG(si);
      break;
    case VT_UI4:
    case VT_UINT:
      hr = ToInt64Range(v, 0, UINT32_MAX, true, &si, &ui);
      res->ulVal = ULONG(ui);
      break;
    case VT_I8:
      hr = ToInt64Range(v, INT64_MIN, INT64_MAX, false, &si, &ui);
      res->llVal = si;
      break;
    case VT_UI8:
      hr = ToInt64Range(v, 0, UINT64_MAX, true, &si, &ui);
      res->ullVal = ui;
      break;
    case VT_R4: {
      double d;
      hr = ToDouble(v, &d);
      // Infinity and NaN carry over to float; only a finite value beyond FLT_MAX, such as 1e39,
      // overflows.
      if (SUCCEEDED(hr) && std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) hr = DISP_E_OVERFLOW;
      res->fltVal = float(d);
      break;
    }
    case VT_R8:
      hr = ToDouble(v, &res->dblVal);
      break;
    case VT_DATE: {
      double d;
      hr = ToDouble(v, &d);
      if (SUCCEEDED(hr) && !(d >= kMinDate && d < kMaxDateExclusive)) hr = DISP_E_OVERFLOW;
      res->date = d;
      break;
    }
    case VT_CY:
      hr = ToCy(v, &res->cyVal.int64);
      break;
    case VT_BOOL:
      // Truth is taken from the unrounded value: 0.4 is true here although it converts to the
      // integer 0. In the same way a Cy with i = 1, an amount of 0.0001, is true.
      switch (v.kind) {
        case Kind::Empty:
          res->boolVal = VARIANT_FALSE;
          break;
        case Kind::Bool:
          res->boolVal = v.b ? VARIANT_TRUE : VARIANT_FALSE;
          break;
        case Kind::Signed:
        case Kind::Cy:
          res->boolVal = v.i ? VARIANT_TRUE : VARIANT_FALSE;
          break;
        case Kind::Unsigned:
          res->boolVal = v.u ? VARIANT_TRUE : VARIANT_FALSE;
          break;
        case Kind::Double:
          res->boolVal = v.d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
          break;
        default:
          hr = DISP_E_TYPEMISMATCH;
          break;
      }
      break;
    default:
      hr = DISP_E_BADVARTYPE;
      break;
  }
  if (FAILED(hr)) {
    VariantInit(res);
    return hr;
  }
  if (vt == VT_INT || vt == VT_UINT) {
    // INT and UINT share the 32-bit members.
  }
  res->vt = vt;
  return S_OK;
}

// A shallow VARIANT holding what a VT_BYREF VARIANT points at (nothing is copied).
bool Deref(const VARIANT &src, VARIANT *out) {
  // out only borrows: a string, array or interface pointer in it still belongs to the referenced
  // storage, so it must never go to VariantClear. The result is false for a null pointer, for a
  // reference to a VARIANT that is itself a reference, and for a type not handled below.
  VariantInit(out);
  VARTYPE t = VARTYPE(src.vt & ~VT_BYREF);
  if (!src.byref) return false;
  if (t == VT_VARIANT) {
    if (src.pvarVal->vt & VT_BYREF) return false;
    *out = *src.pvarVal;
    return true;
  }
  out->vt = t;
  if (t & VT_ARRAY) {
    out->parray = *src.pparray;
    return true;
  }
  // Types of equal width can share a read because only the bits move; out->vt says how to
  // interpret them.
  switch (t) {
    case VT_I1:
    case VT_UI1:
      out->bVal = *src.pbVal;
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      out->iVal = *src.piVal;
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      out->lVal = *src.plVal;
      break;
    case VT_R4:
      out->fltVal = *src.pfltVal;
      break;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
      out->llVal = *src.pllVal;
      break;
    case VT_R8:
    case VT_DATE:
      out->dblVal = *src.pdblVal;
      break;
    case VT_BSTR:
      out->bstrVal = *src.pbstrVal;
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      out->punkVal = *src.ppunkVal;
      break;
    default:
      return false;
  }
  return true;
}

HRESULT ConvertArray(const VARIANT &src, VARTYPE vt, USHORT flags, VARIANT *res) {
  VariantInit(res);
  VARTYPE toElem = VARTYPE(vt & VT_TYPEMASK);
  SAFEARRAY *sa = src.parray;
  // A null array stays null under the new type; VariantInit has already zeroed parray.
  if (!sa) {
    res->vt = vt;
    return S_OK;
  }
  VARTYPE fromElem;
  if (FAILED(SafeArrayGetVartype(sa, &fromElem))) return DISP_E_TYPEMISMATCH;
  // With equal element types nothing needs converting, and SafeArrayCopy makes the separate copy
  // that res will own.
  if (fromElem == toElem) {
    SAFEARRAY *copy;
    HRESULT hr = SafeArrayCopy(sa, &copy);
    if (FAILED(hr)) return hr;
    res->vt = vt;
    res->parray = copy;
    return S_OK;
  }
  SAFEARRAY *out = SafeArrayCreate(toElem, 1, sa->rgsabound);
  if (!out) return E_OUTOFMEMORY;
  const char *from = static_cast<const char *>(sa->pvData);
  char *to = static_cast<char *>(out->pvData);
  for (ULONG i = 0; i < sa->rgsabound[0].cElements; ++i) {
    const void *e = from + size_t(i) * sa->cbElements;
    VARIANT item;  // shallow view of the source element
    VariantInit(&item);
    if (fromElem == VT_VARIANT) {
      item = *static_cast<const VARIANT *>(e);
    } else {
      item.vt = fromElem;
      // Union members share one address, so copying cbElements bytes to llVal fills whichever
      // member belongs to fromElem.
      std::memcpy(&item.llVal, e, sa->cbElements);
    }
    HRESULT hr;
    void *dst = to + size_t(i) * out->cbElements;
    if (toElem == VT_VARIANT) {
      // VariantCopyInd clears its destination first, so it relies on the new array's slots being
      // valid VARIANTs already. It also follows references, which keeps VT_BYREF elements out of
      // the result.
      hr = VariantCopyInd(static_cast<VARIANT *>(dst), &item);
    } else {
      VARIANT conv;
      VariantInit(&conv);
      // conv is not cleared after the copy below, since that would free a string or release an
      // object the new array now holds.
      hr = VariantChangeTypeEx(&conv, &item, LOCALE_ENGLISH_US, flags, toElem);
      if (SUCCEEDED(hr)) std::memcpy(dst, &conv.llVal, out->cbElements);  // ownership moves
    }
    // One bad element fails the whole conversion. Destroying out also releases the elements
    // converted so far.
    if (FAILED(hr)) {
      SafeArrayDestroy(out);
      return hr;
    }
  }
  res->vt = vt;
  res->parray = out;
  return S_OK;
}

// ---- comparison helpers

int Sign3(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Maps a-z and the Latin-1 letters 0xE0 to 0xFE to the capital 32 places lower, so 0xE9 becomes
// 0xC9. 0xF7 is the division sign, not a letter, and 0xFF is left alone because its capital lies
// outside Latin-1.
char16_t FoldCase(char16_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return char16_t(c - 32);
  return c;
}

// Orders by UTF-16 unit value, not by the rules of a language. If one text is a prefix of the
// other the shorter comes first, so "ab" is less than "abc".
int CompareText(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = ignoreCase ? FoldCase(a[i]) : a[i];
    char16_t y = ignoreCase ? FoldCase(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

long double AsLongDouble(const Value &v) {
  switch (v.kind) {
    case Kind::Bool:
      return v.b ? -1.0L : 0.0L;
    case Kind::Signed:
      return (long double)v.i;
    case Kind::Unsigned:
      return (long double)v.u;
    case Kind::Cy:
      return (long double)v.i / 10000.0L;
    case Kind::Double:
      return (long double)v.d;
    default:
      return 0.0L;
  }
}

// Integer kinds are compared exactly by sign and magnitude, which lets a negative Signed meet a
// large Unsigned without wrapping. Two currencies compare by their scaled integers. Other pairs go
// through long double.
int CompareNumbers(const Value &a, const Value &b) {
  auto isInt = [](const Value &v) {
    return v.kind == Kind::Signed || v.kind == Kind::Unsigned || v.kind == Kind::Bool ||
           v.kind == Kind::Empty;
  };
  if (isInt(a) && isInt(b)) {
    auto key = [](const Value &v, bool *neg, uint64_t *mag) {
      int64_t s = v.kind == Kind::Bool ? (v.b ? -1 : 0) : v.kind == Kind::Signed ? v.i : 0;
      if (v.kind == Kind::Unsigned) {
        *neg = false, *mag = v.u;
      } else {
        *neg = s < 0, *mag = s < 0 ? uint64_t(0) - uint64_t(s) : uint64_t(s);
      }
    };
    bool na, nb;
    uint64_t ma, mb;
    key(a, &na, &ma);
    key(b, &nb, &mb);
    if (na != nb) return na ? -1 : 1;
    if (ma == mb) return 0;
    // For two negatives the larger magnitude is the smaller number: with -3 and -5, ma < mb and na
    // are both true, so the result is 1.
    return ((ma < mb) != na) ? -1 : 1;
  }
  if (a.kind == Kind::Cy && b.kind == Kind::Cy) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  long double x = AsLongDouble(a), y = AsLongDouble(b);
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

}  // namespace

namespace com {
// Accepts a scalar, an array of an element type, or a reference to either or to a VARIANT. The
// array test comes before the reference test so that VT_ARRAY | VT_BYREF is judged by its element
// type. Other flag bits are refused.
bool IsValidVariantType(VARTYPE vt) {
  VARTYPE base = VARTYPE(vt & VT_TYPEMASK);
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  if (vt & VT_ARRAY) return IsArrayElementType(base);
  if (vt & VT_BYREF)
    return base == VT_VARIANT || (IsScalarType(base) && base != VT_EMPTY && base != VT_NULL);
  return IsScalarType(base);
}
}  // namespace com

// Overwrites without releasing, so it suits raw storage or a value whose ownership has moved on; a
// VARIANT that still owns something needs VariantClear.
void VariantInit(VARIANTARG *v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Frees only what v owns: with VT_BYREF the data belongs to someone else and just the reference is
// dropped. For an invalid vt, or an array that cannot be destroyed, it returns before the reset,
// so v keeps its type and pointer.
HRESULT VariantClear(VARIANTARG *v) {
  if (!v) return E_INVALIDARG;
  if (!com::IsValidVariantType(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

// The copy is finished in tmp before dest is cleared, so a failed allocation leaves dest as it
// was. dest must already hold a valid VARIANT. A VT_BYREF source is copied as a reference, without
// following it.
HRESULT VariantCopy(VARIANTARG *dest, const VARIANTARG *src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return com::IsValidVariantType(src->vt) ? S_OK : DISP_E_BADVARTYPE;
  if (!com::IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT tmp = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
      if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      // Using the byte length keeps embedded nulls and an odd last byte.
      tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char *>(src->bstrVal),
                                          SysStringByteLen(src->bstrVal));
      if (!tmp.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    // dest did not take over the copy, so the string, array or reference held by tmp has to be
    // given up here.
    VariantClear(&tmp);
    return hr;
  }
  *dest = tmp;
  return S_OK;
}

// Follows one level of reference and gives dest a copy of its own. The copy is made before dest is
// cleared, because src may refer to data that dest owns.
HRESULT VariantCopyInd(VARIANT *dest, const VARIANTARG *src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!com::IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT view;
  if (!Deref(*src, &view)) return E_INVALIDARG;
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopy(&copy, &view);
  if (FAILED(hr)) return hr;
  // If dest is src it holds a reference here, as other types returned above, so it owns nothing
  // and can be overwritten directly.
  if (dest != src) {
    hr = VariantClear(dest);
    if (FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG *dest, const VARIANTARG *src, LCID, USHORT flags,
                            VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!com::IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  if ((vt & VT_BYREF) || !com::IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  // view is a shallow copy and is never cleared. The result is built in res, apart from both
  // arguments, so dest may be the same as src and a failed conversion leaves dest untouched.
  VARIANT view = *src;
  if (src->vt & VT_BYREF) {
    if (!Deref(*src, &view)) return DISP_E_TYPEMISMATCH;
  }
  VARIANT res;
  HRESULT hr;
  if ((view.vt & VT_ARRAY) || (vt & VT_ARRAY)) {
    // Arrays convert only to arrays and scalars only to scalars.
    if (!((view.vt & VT_ARRAY) && (vt & VT_ARRAY))) return DISP_E_TYPEMISMATCH;
    hr = ConvertArray(view, vt, flags, &res);
  } else {
    hr = ConvertScalar(view, vt, flags, &res);
  }
  if (FAILED(hr)) return hr;
  // The old contents of dest can go only now: when dest is src, view was still using its string or
  // array during the conversion.
  if (dest != src) {
    hr = VariantClear(dest);
    if (FAILED(hr)) {
      VariantClear(&res);
      return hr;
    }
  } else if (!(src->vt & VT_BYREF)) {
    VariantClear(dest);
  }
  *dest = res;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG *dest, const VARIANTARG *src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, LOCALE_ENGLISH_US, flags, vt);
}

// The locale argument has no effect, and of the flags only NORM_IGNORECASE is used, for two texts.
// l and r are shallow views, so they are not cleared.
HRESULT VarCmp(const VARIANT *left, const VARIANT *right, LCID, ULONG flags) {
  if (!left || !right) return E_INVALIDARG;
  if (!com::IsValidVariantType(left->vt) || !com::IsValidVariantType(right->vt))
    return DISP_E_BADVARTYPE;
  VARIANT l = *left, r = *right;
  if ((left->vt & VT_BYREF) && !Deref(*left, &l)) return DISP_E_TYPEMISMATCH;
  if ((right->vt & VT_BYREF) && !Deref(*right, &r)) return DISP_E_TYPEMISMATCH;
  if ((l.vt & VT_ARRAY) || (r.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  // This comes after the array test but before the one for objects and error codes: Null against
  // an interface pointer gives VARCMP_NULL, Null against an array a type mismatch.
  if (l.vt == VT_NULL || r.vt == VT_NULL) return VARCMP_NULL;
  Value a = Read(l), b = Read(r);
  auto bad = [](const Value &v) { return v.kind == Kind::Object || v.kind == Kind::Error; };
  if (bad(a) || bad(b)) return DISP_E_TYPEMISMATCH;
  int c;
  // A text is not parsed to meet a number, so "5" is greater than 10. Empty acts as "" against a
  // text and as 0 against a number.
  if (a.kind == Kind::Str || b.kind == Kind::Str) {
    if (a.kind == Kind::Str && b.kind == Kind::Str)
      c = CompareText(a.s, b.s, flags & NORM_IGNORECASE);
    else if (a.kind == Kind::Empty)
      c = CompareText(u"", b.s, false);
    else if (b.kind == Kind::Empty)
      c = CompareText(a.s, u"", false);
    else
      c = a.kind == Kind::Str ? 1 : -1;  // a text is greater than any number
  } else {
    c = CompareNumbers(a, b);
  }
  c = Sign3(c);
  return c < 0 ? VARCMP_LT : (c > 0 ? VARCMP_GT : VARCMP_EQ);
}
