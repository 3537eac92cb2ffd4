// The hash-table module under the gateways' address tables: open addressing with double
// hashing over a prime number of slots, integer keys or text keys (compared without regard to
// case; the table keeps the caller's pointer), no removal of single keys.
//
// Sizes: hash_create(4096) gives 5147 slots; the table grows (to 2 x the slots, next prime:
// 12889, then 32233, ...) when an add finds the used count at the threshold of 80 % of the
// slots, so a table of 5147 slots holds 4117 keys and the 4118th add grows it first.
//
// A null table is refused (0 or null results), never fatal: the gateways look addresses up in
// tables that a disconnect may have destroyed. Not thread-safe: CAddressTable holds the lock.
#pragma once
#include <cstdint>

enum HashKeyKind : int { kHashIntegerKeys = 0, kHashTextKeys = 1 };

struct HashSlot {
  uintptr_t key;  // the integer, or the text's pointer
  uint32_t mark;  // 0 never used, kHashUsed used
  void *value;
};
constexpr uint32_t kHashUsed = 0x11111111;

struct HashTable {
  int keyKind;
  unsigned threshold;  // slots x 0.8, truncated
  unsigned slotCount;  // a prime
  unsigned used;
  HashSlot *slots;
};

// A new table for at least `size` keys (a size below 8 counts as 8); null when out of memory.
HashTable *hash_create(unsigned size, int keyKind);
// 1 added, 0 the key is present (its value unchanged), the table is null or cannot grow.
int hash_add(HashTable *t, uintptr_t key, void *value);
// The value stored for key, or null.
void *hash_lookup(const HashTable *t, uintptr_t key);
// Frees the table; returns 0.
int hash_destroy(HashTable *t);
// Double-hashing probe: mode 0 finds the slot for an insert (1, or 0 when the key is
// present), mode 1 the key's slot (1, or 0 when absent).
int FindSlot(const HashTable *t, uintptr_t key, int mode, unsigned *slot);
// The smallest prime above n.
unsigned next_prime(unsigned n);
