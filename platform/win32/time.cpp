#include "win32/time.h"

#include <chrono>
#include <thread>

void GetSystemTimeAsFileTime(FILETIME *ft) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  *ft = U64ToFileTime(kFileTimeUnixEpoch + ULONGLONG(since / 100));
}

ULONGLONG GetTickCount64() {
  using namespace std::chrono;
  return ULONGLONG(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

DWORD GetTickCount() { return DWORD(GetTickCount64()); }

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
