// FILETIME (100 ns units since 1601-01-01 UTC), tick counts and sleeping.
#pragma once
#include "win32/types.h"

constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;

void GetSystemTimeAsFileTime(FILETIME *ft);
inline ULONGLONG FileTimeToU64(const FILETIME &ft) {
  return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(ULONGLONG v) {
  return FILETIME{DWORD(v & 0xFFFFFFFFu), DWORD(v >> 32)};
}
// Milliseconds of the steady clock, truncated to 32 bits (wraps like the Windows one).
DWORD GetTickCount();
// Milliseconds of the steady clock, 64 bits.
ULONGLONG GetTickCount64();
void Sleep(DWORD ms);
