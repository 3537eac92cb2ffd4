// Strings at the COM boundary: narrow strings are UTF-8 here, wide ones UTF-16 from the task
// allocator (the caller frees them with CoTaskMemFree).
#pragma once
#include <string>
#include <string_view>

#include "com/objidl.h"

// A task-memory copy of text as UTF-16, or null when out of memory.
LPWSTR TaskWideString(std::string_view utf8);
LPWSTR TaskWideString(std::u16string_view wide);
// A wide COM string as UTF-8; null gives the empty string.
std::string NarrowFromWide(LPCWSTR wide);
