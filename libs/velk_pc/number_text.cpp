/*
 * Scans and prints numbers without the process locale. Each scanner skips leading blanks, handles
 * the sign itself, stops at the first character that does not belong to the number, and writes its
 * output on success alone. Text after the number is therefore not an error.
 */
#include "number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace velk {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view SkipBlanks(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsBlank(t[i])) ++i;
  return t.substr(i);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ScanHex(std::string_view text, size_t width, uint32_t *out) {
  std::string_view t = SkipBlanks(text);
  // The width is applied after the blanks are skipped and before the sign is read, so a sign uses
  // up one of the characters.
  if (width != 0 && t.size() > width) t = t.substr(0, width);
  bool negative = false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < t.size(); ++i) {
    int d = HexDigit(t[i]);
    if (d < 0) break;
    value = value * 16 + static_cast<uint64_t>(d);
    // Checking after every digit keeps the 64-bit value from wrapping on long input.
    if (value > 0xFFFFFFFFull) return false;
    ++digits;
  }
  if (digits == 0) return false;
  // Negation wraps modulo 2^32, so "-1" gives 0xFFFFFFFF.
  uint32_t v = static_cast<uint32_t>(value);
  *out = negative ? static_cast<uint32_t>(0u - v) : v;
  return true;
}

bool ScanSigned(std::string_view text, int64_t min, int64_t max, int64_t *out) {
  std::string_view t = SkipBlanks(text);
  bool negative = false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i >= t.size() || !IsDigit(t[i])) return false;
  uint64_t magnitude = 0;
  for (; i < t.size() && IsDigit(t[i]); ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(t[i] - '0');
    // Stopping here keeps long digit strings from wrapping the accumulator before the range check.
    if (magnitude > (1ull << 40)) return false;  // far beyond every range asked for
  }
  int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

bool ScanUnsigned32(std::string_view text, uint32_t *out) {
  std::string_view t = SkipBlanks(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  // After an optional '+' a digit must follow. Without this test ScanSigned would take a second
  // sign and accept "+-0".
  if (t.empty() || !IsDigit(t[0])) return false;
  if (!ScanSigned(t, 0, 0xFFFFFFFFll, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ScanFloat(std::string_view text, float *out) {
  std::string_view t = SkipBlanks(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // A digit, or a point followed by a digit, must come first: this refuses "inf", "nan",
  // a second sign and a lone point.
  if (t.empty()) return false;
  if (!IsDigit(t[0]) && !(t[0] == '.' && t.size() > 1 && IsDigit(t[1]))) return false;
  float v = 0;
  // std::from_chars does not accept a leading '+', which is why the sign was removed above and is
  // put back afterwards.
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  *out = negative ? -v : v;
  return true;
}

std::string FormatFixed3Width6(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  // A value too long for the buffer gives an empty string.
  if (r.ec != std::errc()) return std::string();
  std::string s(buf, r.ptr);
  size_t signLen = (!s.empty() && s[0] == '-') ? 1 : 0;
  // Zeros go in after the sign: 1.5 prints as "1.500" and becomes "01.500", while "-1.500" already
  // has six characters.
  if (s.size() < 6) s.insert(signLen, 6 - s.size(), '0');
  return s;
}

}  // namespace velk
