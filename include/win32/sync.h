// Critical sections, scoped guards, events and interlocked counters.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "win32/types.h"

// A critical section is re-entrant, as the Windows one is.
class CRITICAL_SECTION {
 public:
  void Enter() { m_.lock(); }
  bool TryEnter() { return m_.try_lock(); }
  void Leave() { m_.unlock(); }
  // Satisfies BasicLockable, so std::unique_lock / std::scoped_lock accept it.
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

inline void InitializeCriticalSection(CRITICAL_SECTION *) {}
inline void DeleteCriticalSection(CRITICAL_SECTION *) {}
inline void EnterCriticalSection(CRITICAL_SECTION *cs) { cs->Enter(); }
inline void LeaveCriticalSection(CRITICAL_SECTION *cs) { cs->Leave(); }
inline BOOL TryEnterCriticalSection(CRITICAL_SECTION *cs) { return cs->TryEnter() ? TRUE : FALSE; }

// Scoped guard of a critical section.
class CLockGuard {
 public:
  explicit CLockGuard(CRITICAL_SECTION &cs) : cs_(cs) { cs_.Enter(); }
  explicit CLockGuard(CRITICAL_SECTION *cs) : cs_(*cs) { cs_.Enter(); }
  ~CLockGuard() { cs_.Leave(); }
  CLockGuard(const CLockGuard &) = delete;
  CLockGuard &operator=(const CLockGuard &) = delete;

 private:
  CRITICAL_SECTION &cs_;
};

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;

// An event with automatic or manual reset.
class CEvent {
 public:
  explicit CEvent(bool manualReset = false, bool initialState = false)
      : manual_(manualReset), signaled_(initialState) {}
  CEvent(const CEvent &) = delete;
  CEvent &operator=(const CEvent &) = delete;

  void Set();
  void Reset();
  // Waits until the event is signalled or timeoutMs passes (INFINITE waits forever).
  // Returns WAIT_OBJECT_0 or WAIT_TIMEOUT. An auto-reset event is reset by a successful wait.
  DWORD Wait(DWORD timeoutMs = INFINITE);
  bool IsSet() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  const bool manual_;
  bool signaled_;
};

inline LONG InterlockedIncrement(volatile LONG *p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG *p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG *p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG *p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG *p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
