/*
 * Converts GUIDs to and from the 38-character braced text. One template parses both narrow and
 * wide text, and the exported functions add argument checks and their own error codes around it.
 * Printing goes through com::GuidToString, whose ASCII result is widened one character at a time.
 */
#include "com/guid.h"

#include <cstdio>

#include "com/taskmem.h"

namespace {

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// Positions of the hex digit pairs of the 16 bytes in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
template <class Char>
bool ParseBraced(const Char *s, size_t n, GUID *out) {
  // The length is tested first, so the fixed indexes that follow stay inside the text.
  if (n != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
      s[24] != '-')
    return false;
  auto hex = [&](size_t pos, size_t digits, uint64_t *v) {
    uint64_t r = 0;
    for (size_t i = 0; i < digits; ++i) {
      int d = HexValue(char32_t(s[pos + i]));
      if (d < 0) return false;
      r = r * 16 + uint64_t(d);
    }
    *v = r;
    return true;
  };
  uint64_t d1, d2, d3, b;
  // The fields are gathered in a local GUID, so *out is not touched when a later digit is bad.
  GUID g{};
  if (!hex(1, 8, &d1) || !hex(10, 4, &d2) || !hex(15, 4, &d3)) return false;
  g.Data1 = uint32_t(d1);
  g.Data2 = uint16_t(d2);
  g.Data3 = uint16_t(d3);
  // Each entry is where a byte's two digits start; the jump from 22 to 25 steps over the dash at
  // 24.
  static const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(bytePos[i], 2, &b)) return false;
    g.Data4[i] = uint8_t(b);
  }
  *out = g;
  return true;
}

// Counting stops at 64, which is enough for ParseBraced to refuse the text as too long.
size_t Length(LPCOLESTR s) {
  size_t n = 0;
  while (s[n] && n < 64) ++n;
  return n;
}

}  // namespace

namespace com {
std::string GuidToString(REFGUID g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool GuidFromString(std::string_view text, GUID *guid) {
  return ParseBraced(text.data(), text.size(), guid);
}
}  // namespace com

int StringFromGUID2(REFGUID guid, LPOLESTR buf, int cchMax) {
  // 39 is the 38 characters plus the NUL, and the returned count includes that NUL.
  if (!buf || cchMax < 39) return 0;
  std::string s = com::GuidToString(guid);
  for (size_t i = 0; i < s.size(); ++i) buf[i] = OLECHAR(s[i]);
  buf[s.size()] = 0;
  return int(s.size() + 1);
}

// The output is set to GUID_NULL before parsing, so bad text leaves that value behind. Null text
// counts as a malformed class string here, whereas IIDFromString reports an invalid argument.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID *clsid) {
  if (!clsid) return E_INVALIDARG;
  *clsid = GUID_NULL;
  if (!text) return CO_E_CLASSSTRING;
  return ParseBraced(text, Length(text), clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID *iid) {
  if (!iid) return E_INVALIDARG;
  *iid = GUID_NULL;
  if (!text) return E_INVALIDARG;
  return ParseBraced(text, Length(text), iid) ? S_OK : E_INVALIDARG;
}

// The text is allocated with CoTaskMemAlloc and belongs to the caller, who releases it with
// CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR *text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}
