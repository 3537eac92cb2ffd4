// UTF-8 <-> UTF-16. Malformed input (bad sequences, lone surrogates, overlong forms, code
// points above U+10FFFF) becomes U+FFFD; nothing is dropped silently and nothing reads past
// the input.
#pragma once
#include <string>
#include <string_view>

namespace com {
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
}  // namespace com
