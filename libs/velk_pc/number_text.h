// Locale-independent number scanning and formatting for VELK command and reply texts.
//
// The scanners follow the C library's scanf conversions (leading blanks skipped, an optional
// sign, a maximum field width that counts the sign) but never depend on the process locale
// and never read past the text they are given. Each returns false when no digit is found or
// the number does not fit its type.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

// "%<width>X": up to width characters (sign included) of hexadecimal digits; a '-' negates
// modulo 2^32. width 0 means no limit.
bool ScanHex(std::string_view text, size_t width, uint32_t *out);

// "%d" / "%ld": a signed decimal number in [min, max].
bool ScanSigned(std::string_view text, int64_t min, int64_t max, int64_t *out);

// "%lu" restricted to 32 bits: an optional '+' and decimal digits, at most 0xFFFFFFFF.
bool ScanUnsigned32(std::string_view text, uint32_t *out);

// "%f": a finite decimal number with optional sign, fraction and exponent ("inf" and "nan"
// are refused, as are values a float cannot hold).
bool ScanFloat(std::string_view text, float *out);

// printf "%06.3f" of a finite value: three decimals, '.' as the decimal point, zero-padded
// after the sign to at least six characters.
std::string FormatFixed3Width6(double value);

// A hexadecimal digit's value, or -1.
int HexDigit(char c);

}  // namespace velk
