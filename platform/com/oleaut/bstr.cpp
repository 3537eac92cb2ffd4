/*
 * Implements BSTR strings as one task-memory block: a four-byte length in bytes, the text, then a
 * two-byte NUL. Callers hold a pointer to the text, and the length and free functions step back to
 * the prefix. The allocating functions all go through AllocBytes, so the layout is set in one
 * place.
 */
#include <cstring>
#include <limits>

#include "com/oleauto.h"
#include "com/utf.h"

namespace {
constexpr size_t kPrefix = sizeof(uint32_t);
// Leaves room for the prefix and the NUL within a 32-bit byte count.
constexpr UINT kMaxChars = (std::numeric_limits<uint32_t>::max() - 16) / 2;

uint32_t *Prefix(BSTR b) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(b) - kPrefix);
}

// A block of byteLen bytes of text plus a two-byte NUL; the text is zeroed.
BSTR AllocBytes(size_t byteLen) {
  if (byteLen > size_t(kMaxChars) * 2) return nullptr;
  // Two characters need 4 + 4 + 2 = 10 bytes, and the returned pointer lies 4 bytes into the
  // block.
  char *block = static_cast<char *>(CoTaskMemAlloc(kPrefix + byteLen + 2));
  if (!block) return nullptr;
  uint32_t len = uint32_t(byteLen);
  std::memcpy(block, &len, kPrefix);
  std::memset(block + kPrefix, 0, byteLen + 2);
  return reinterpret_cast<BSTR>(block + kPrefix);
}
}  // namespace

BSTR SysAllocStringLen(const OLECHAR *text, UINT len) {
  if (len > kMaxChars) return nullptr;
  BSTR b = AllocBytes(size_t(len) * 2);
  // With null text the result is a zeroed string of the requested length.
  if (b && text) std::memcpy(b, text, size_t(len) * 2);
  return b;
}

BSTR SysAllocString(const OLECHAR *text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  if (n > kMaxChars) return nullptr;
  return SysAllocStringLen(text, UINT(n));
}

BSTR SysAllocStringByteLen(const char *bytes, UINT len) {
  BSTR b = AllocBytes(len);
  if (b && bytes) std::memcpy(b, bytes, len);
  return b;
}

BOOL SysReAllocStringLen(BSTR *bstr, const OLECHAR *text, UINT len) {
  if (!bstr) return FALSE;
  BSTR b = SysAllocStringLen(text, len);
  if (!b) return FALSE;
  // The old string is freed last, so text may point into it and a failed allocation leaves it
  // intact.
  SysFreeString(*bstr);
  *bstr = b;
  return TRUE;
}

BOOL SysReAllocString(BSTR *bstr, const OLECHAR *text) {
  if (!bstr) return FALSE;
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  if (n > kMaxChars) return FALSE;
  return SysReAllocStringLen(bstr, text, UINT(n));
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? *Prefix(bstr) : 0; }
// Comes from the prefix, so embedded NULs count; an odd byte length rounds down, 5 bytes giving 2.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

void SysFreeString(BSTR bstr) {
  if (bstr) CoTaskMemFree(Prefix(bstr));
}

namespace com {
BSTR BstrFromUtf8(std::string_view text) {
  std::u16string w = Utf8ToUtf16(text);
  if (w.size() > kMaxChars) return nullptr;
  return SysAllocStringLen(w.data(), UINT(w.size()));
}

std::u16string_view BstrView(BSTR bstr) {
  return bstr ? std::u16string_view(bstr, SysStringLen(bstr)) : std::u16string_view();
}

std::string Utf8FromBstr(BSTR bstr) { return Utf16ToUtf8(BstrView(bstr)); }
}  // namespace com
