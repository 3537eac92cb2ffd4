// Critical sections (ranked: win32/lock_rank.h), ranked mutexes, scoped guards, events and
// interlocked counters.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "win32/lock_rank.h"
#include "win32/types.h"

// Tells the processor that the thread is spinning on a lock.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A critical section is re-entrant, as the Windows one is. A process-wide one gets a rank and
// a name (win32/lock_rank.h); checked builds then verify that the thread takes it in order.
class CRITICAL_SECTION {
 public:
  CRITICAL_SECTION() = default;
  explicit CRITICAL_SECTION(LockRank rank, const char *name = "critical section")
      : rank_(rank), name_(name) {}
  CRITICAL_SECTION(const CRITICAL_SECTION &) = delete;
  CRITICAL_SECTION &operator=(const CRITICAL_SECTION &) = delete;

  // Spins a little before it sleeps, as the Windows one with a spin count does: the locks
  // of the tag database are held for microseconds, far less than a sleep and a wake-up cost.
  void Enter() {
    lockrank::CheckAcquire(this, rank_, name_);
    for (int i = 0; !m_.try_lock(); ++i) {
      if (i == kSpinCount) {
        m_.lock();
        break;
      }
      CpuRelax();
    }
    lockrank::Acquired(this, rank_, name_);
  }
  bool TryEnter() {
    if (!m_.try_lock()) return false;
    lockrank::Acquired(this, rank_, name_);
    return true;
  }
  void Leave() {
    lockrank::Released(this);
    m_.unlock();
  }
  // Satisfies Lockable, so std::unique_lock / std::scoped_lock accept it.
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }
  LockRank Rank() const { return rank_; }
#if QUOVIN_LOCK_RANKS_CHECKED
  bool HeldByThisThread() const { return lockrank::HeldByThisThread(this); }
#endif

 private:
  static constexpr int kSpinCount = 4000;
  std::recursive_mutex m_;
  LockRank rank_ = LockRank::kUnranked;
  const char *name_ = "critical section";
};

// A std::mutex with a rank, for the plain mutexes that are held together with ranked locks.
// Not re-entrant. Lockable: use it with std::lock_guard and std::unique_lock.
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank, const char *name = "mutex") : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex &) = delete;
  RankedMutex &operator=(const RankedMutex &) = delete;

  void lock() {
    lockrank::CheckAcquire(this, rank_, name_);
    m_.lock();
    lockrank::Acquired(this, rank_, name_);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    lockrank::Acquired(this, rank_, name_);
    return true;
  }
  void unlock() {
    lockrank::Released(this);
    m_.unlock();
  }
#if QUOVIN_LOCK_RANKS_CHECKED
  bool HeldByThisThread() const { return lockrank::HeldByThisThread(this); }
#endif

 private:
  std::mutex m_;
  const LockRank rank_;
  const char *const name_;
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
