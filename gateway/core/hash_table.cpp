/*
 * Keeps keys and values in one zeroed array of slots, where an add and a lookup follow the same
 * probe sequence through FindSlot. hash_add makes room before it probes, so there is a free slot
 * to end the search. Growing fills a second, larger table and hands its array to the first, so the
 * caller's table pointer stays valid.
 */
#include "hash_table.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "win32/trace.h"

namespace {

uint32_t hash_key(const HashTable *t, uintptr_t key) {
  if (t->keyKind == kHashIntegerKeys) return static_cast<uint32_t>(key);
  // Text keys compare without regard to case, so they hash without it too.
  uint32_t h = 0;
  // A null text hashes to 0. Both "ab" and "AB" give 97 * 31 + 98 = 3105.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); p && *p; ++p)
    h = h * 31 + static_cast<unsigned char>(std::tolower(*p));
  return h;
}

uint32_t hash_step_key(const HashTable *t, uintptr_t key) { return hash_key(t, key) >> 3; }

bool KeysEqual(const HashTable *t, uintptr_t a, uintptr_t b) {
  if (t->keyKind == kHashIntegerKeys) return a == b;
  if (!a || !b) return a == b;
  return strcasecmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0;
}

bool IsPrime(unsigned n) {
  if (n < 2) return false;
  for (unsigned d = 2; d <= n / 2; ++d)
    if (n % d == 0) return false;
  return true;
}

bool hash_grow(HashTable *t) {
  HashTable *bigger = hash_create(2 * t->slotCount, t->keyKind);
  if (!bigger) return false;
  for (unsigned i = 0; i < t->slotCount; ++i)
    if (t->slots[i].mark == kHashUsed) hash_add(bigger, t->slots[i].key, t->slots[i].value);
  // Reached only when the larger table exists, so a failed growth leaves t as it was. Of bigger
  // just the header is freed, as its slots now belong to t.
  std::free(t->slots);
  t->slots = bigger->slots;
  t->slotCount = bigger->slotCount;
  t->threshold = bigger->threshold;
  t->used = bigger->used;
  std::free(bigger);
  return true;
}

}  // namespace

unsigned next_prime(unsigned n) {
  unsigned c = n + 1;
  while (!IsPrime(c)) ++c;
  return c;
}

HashTable *hash_create(unsigned size, int keyKind) {
  // The minimum keeps slotCount / 8 above zero for the step in FindSlot: size 8 gives 11 slots,
  // while size 5 would give 7 and a modulo by zero.
  if (size < 8) size = 8;
  auto *t = static_cast<HashTable *>(std::calloc(1, sizeof(HashTable)));
  if (!t) return nullptr;
  t->keyKind = keyKind;
  t->slotCount = next_prime(static_cast<unsigned>(size * 1.25));
  t->threshold = static_cast<unsigned>(t->slotCount * 0.8);
  t->slots = static_cast<HashSlot *>(std::calloc(t->slotCount, sizeof(HashSlot)));
  if (!t->slots) {
    std::free(t);
    return nullptr;
  }
  return t;
}

int FindSlot(const HashTable *t, uintptr_t key, int mode, unsigned *slot) {
  const unsigned n = t->slotCount;
  unsigned i = hash_key(t, key) % n;
  unsigned step = 0;
  for (unsigned probes = 0; probes < n; ++probes) {
    const HashSlot &s = t->slots[i];
    if (mode == 1) {
      // A slot never used ends the search: keys are not removed singly, so the key would have been
      // placed here at the latest.
      if (s.mark == 0) return 0;
      if (s.mark == kHashUsed && KeysEqual(t, s.key, key)) {
        *slot = i;
        return 1;
      }
    } else {
      if (s.mark != kHashUsed) {
        *slot = i;
        return 1;
      }
      if (KeysEqual(t, s.key, key)) return 0;
    }
    // The step lies between 1 and n / 8, and as n is prime the sequence reaches each slot once.
    // With 5147 slots, key 5247 starts at slot 100, gets step 655 % 643 + 1 = 13 and goes on at
    // slot 113.
    if (step == 0) step = hash_step_key(t, key) % (n / 8) + 1;
    i = (i + step) % n;
  }
  // Cannot happen below the 80 % threshold; reported, not fatal.
  QTRACE(kTraceModbus, "address table: probe sequence exhausted (%u slots)", n);
  return 0;
}

int hash_add(HashTable *t, uintptr_t key, void *value) {
  if (!t) return 0;
  // Tested before the key is looked for, so adding a present key at the threshold grows the table
  // too.
  if (t->used >= t->threshold && !hash_grow(t)) return 0;
  unsigned slot = 0;
  if (!FindSlot(t, key, 0, &slot)) return 0;
  t->slots[slot] = HashSlot{key, kHashUsed, value};
  ++t->used;
  return 1;
}

void *hash_lookup(const HashTable *t, uintptr_t key) {
  if (!t) return nullptr;
  unsigned slot = 0;
  return FindSlot(t, key, 1, &slot) ? t->slots[slot].value : nullptr;
}

int hash_destroy(HashTable *t) {
  if (!t) return 0;
  std::free(t->slots);
  std::free(t);
  return 0;
}
