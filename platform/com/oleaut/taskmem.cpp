/*
 * Wraps malloc, realloc and free as the COM task allocator and keeps an atomic count of the blocks
 * not yet freed.
 */
#include "com/taskmem.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long> g_liveBlocks{0};
}

void *CoTaskMemAlloc(size_t cb) {
  void *p = std::malloc(cb == 0 ? 1 : cb);
  if (p) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void *CoTaskMemRealloc(void *pv, size_t cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    CoTaskMemFree(pv);
    return nullptr;
  }
  // Whether this succeeds or fails, one block stays live, so the count is unchanged.
  return std::realloc(pv, cb);
}

void CoTaskMemFree(void *pv) {
  if (!pv) return;
  std::free(pv);
  g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

namespace com {
long TaskMemLiveBlocks() { return g_liveBlocks.load(std::memory_order_relaxed); }
}  // namespace com
