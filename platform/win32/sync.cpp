/*
 * Implements an event that threads signal and wait on and, when QUOVIN_LOCK_RANKS_CHECKED is on, a
 * per-thread check of lock order. The event is a flag under a mutex, and its waits go through
 * ClockWaitFor, so a test clock can time them out. In the lock check, CheckAcquire tests a lock
 * against the thread's table, Acquired adds it and Released removes it. A broken order prints one
 * line and aborts.
 */
#include "win32/sync.h"

#include <chrono>

#include "win32/time.h"

void CEvent::Set() {
  {
    std::lock_guard<std::mutex> l(m_);
    signaled_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> l(m_);
  signaled_ = false;
}

bool CEvent::IsSet() const {
  std::lock_guard<std::mutex> l(m_);
  return signaled_;
}

DWORD CEvent::Wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  if (!ClockWaitFor(l, cv_, timeoutMs, [this] { return signaled_; })) return WAIT_TIMEOUT;
  // An auto-reset event is consumed in the same hold of m_ that saw it set, so one Set lets one
  // waiter through.
  if (!manual_) signaled_ = false;
  return WAIT_OBJECT_0;
}

// ---- lock order check

#if QUOVIN_LOCK_RANKS_CHECKED

#include <cstdio>
#include <cstdlib>

namespace lockrank {
namespace {

// The locks the thread holds, oldest first; a re-entered lock stands once per hold.
struct Held {
  const void *lock;
  LockRank rank;
  const char *name;
};
constexpr int kMaxHeld = 64;
thread_local Held t_held[kMaxHeld];
thread_local int t_count = 0;

[[noreturn]] void Fail(const char *what, const char *name, LockRank rank, const Held *other) {
  if (other)
    std::fprintf(stderr, "lock order: %s %s (rank %d) while holding %s (rank %d)\n", what, name,
                 int(rank), other->name, int(other->rank));
  else
    std::fprintf(stderr, "lock order: %s %s (rank %d)\n", what, name, int(rank));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void CheckAcquire(const void *lock, LockRank rank, const char *name) {
  if (rank == LockRank::kUnranked) return;
  const Held *highest = nullptr;
  for (int i = 0; i < t_count; ++i) {
    if (t_held[i].lock == lock) return;  // re-entry
    if (t_held[i].rank != LockRank::kUnranked && (!highest || t_held[i].rank > highest->rank))
      highest = &t_held[i];
  }
  // Ranks must strictly rise: holding 10 and 30, taking 20 fails because 30 >= 20, and so does
  // another lock of rank 30.
  if (highest && highest->rank >= rank) Fail("taking", name, rank, highest);
}

void Acquired(const void *lock, LockRank rank, const char *name) {
  if (rank == LockRank::kUnranked) return;
  if (t_count == kMaxHeld) Fail("more than 64 holds at once, taking", name, rank, nullptr);
  t_held[t_count++] = {lock, rank, name};
}

void Released(const void *lock) {
  // Searched from the newest hold: with A, B, A held, releasing A leaves A, B. An unrecorded lock
  // changes nothing.
  for (int i = t_count - 1; i >= 0; --i) {
    if (t_held[i].lock != lock) continue;
    for (int j = i; j + 1 < t_count; ++j) t_held[j] = t_held[j + 1];
    --t_count;
    return;
  }
}

bool HeldByThisThread(const void *lock) {
  for (int i = 0; i < t_count; ++i)
    if (t_held[i].lock == lock) return true;
  return false;
}

void AssertNotHeld(bool held, const char *what) {
  if (!held) return;
  std::fprintf(stderr, "lock order: %s is held here and must not be\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lockrank

#endif
