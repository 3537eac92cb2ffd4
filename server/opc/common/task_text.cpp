/*
 * Converts text between UTF-8 and wide strings; the wide results are task memory, to be freed with
 * CoTaskMemFree.
 */
#include "opc/common/task_text.h"

#include "com/taskmem.h"
#include "com/utf.h"

LPWSTR TaskWideString(std::u16string_view wide) {
  // One extra unit holds the terminator: "AB" takes 3.
  auto *p = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  std::char_traits<char16_t>::copy(p, wide.data(), wide.size());
  p[wide.size()] = 0;
  return p;
}

LPWSTR TaskWideString(std::string_view utf8) { return TaskWideString(com::Utf8ToUtf16(utf8)); }

std::string NarrowFromWide(LPCWSTR wide) {
  return wide ? com::Utf16ToUtf8(std::u16string_view(wide)) : std::string();
}
