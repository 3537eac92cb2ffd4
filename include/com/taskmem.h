// The COM task allocator. Every block that crosses an interface (out-arrays, strings, BSTRs,
// SAFEARRAYs) comes from here, so tests can check that nothing leaks.
#pragma once
#include <cstddef>
#include <cstdint>

// A new block of cb bytes (a valid, unique pointer also for cb = 0); null when out of memory.
void *CoTaskMemAlloc(size_t cb);
// Resizes pv. pv null: as CoTaskMemAlloc. cb 0 with pv not null: frees pv and returns null.
// On failure pv stays valid and null is returned.
void *CoTaskMemRealloc(void *pv, size_t cb);
// Frees pv; null is ignored.
void CoTaskMemFree(void *pv);

namespace com {
// The number of task-allocator blocks currently allocated in this process.
long TaskMemLiveBlocks();
}  // namespace com
