// FILETIME (100 ns units since 1601-01-01 UTC), tick counts, sleeping and timed waits, all read
// from one process clock: the system's, or a TestClock that a test installs and drives.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

// Waits on cv (whose mutex the caller holds through `lock`) until pred() holds or ms
// milliseconds pass on the process clock; INFINITE waits for pred alone. True when pred held.
bool ClockWaitFor(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, DWORD ms,
                  const std::function<bool()> &pred);

// How long, in real milliseconds, code that waits on a file descriptor may block when
// remainingMs are left on the process clock: all of them normally, at most 1 ms while a test
// clock is installed (so the wait notices soon after the test moves the clock past it).
int ClockPollSliceMs(ULONGLONG remainingMs);
bool TestClockInstalled();

// A clock the tests drive. While one exists, GetTickCount, GetTickCount64,
// GetSystemTimeAsFileTime, Sleep, ClockWaitFor and CEvent::Wait use it instead of the
// system's: time stands still until Advance moves it. One at a time; the threads that wait
// on it must be stopped before it is destroyed (those still waiting then return at once).
class TestClock {
 public:
  // startTick: the first reading of GetTickCount64 (the default is 5 s before the 32-bit tick
  // wraps round); the system time starts at its real value.
  explicit TestClock(ULONGLONG startTick = 0x100000000ull - 5000);
  ~TestClock();
  TestClock(const TestClock &) = delete;
  TestClock &operator=(const TestClock &) = delete;

  // Moves the clock forward and wakes the waits whose time has come.
  void Advance(ULONGLONG ms);
  ULONGLONG Now() const;
  // Threads now waiting on the clock (in Sleep, ClockWaitFor or CEvent::Wait with a time-out).
  int Waiters() const;
  // Blocks until at least n threads wait on the clock, or `guard` of real time passes (a hang
  // guard: false then).
  bool WaitForWaiters(int n, std::chrono::milliseconds guard = std::chrono::seconds(20)) const;
  // The same for the threads in Sleep, ClockWaitFor or CEvent::Wait only (descriptor waits
  // not counted): for a test that must know a thread has reached a pause, not a read.
  bool WaitForSleepers(int n, std::chrono::milliseconds guard = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Counts the calling thread as waiting on the test clock while it lives, for waits that do
// not go through Sleep, ClockWaitFor or CEvent (descriptor waits against a deadline), so
// TestClock::WaitForWaiters sees them too. Does nothing without a test clock.
class ClockWaitScope {
 public:
  ClockWaitScope();
  ~ClockWaitScope();
  ClockWaitScope(const ClockWaitScope &) = delete;
  ClockWaitScope &operator=(const ClockWaitScope &) = delete;

 private:
  std::shared_ptr<TestClock::State> state_;
};
