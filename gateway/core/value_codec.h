// How an item's value lies in Modbus registers: by the item's canonical type, 16-bit types
// in one register, 32-bit types (integers and the IEEE bits of a Float) in two and a Double's
// IEEE bits in four, the low word at the first address. Texts, bytes and unknown types take
// no register. Coils and discrete inputs hold Boolean items.
#pragma once
#include <cstdint>

#include "com/oleauto.h"

// The type name shown and stored for a canonical type ("Short", "Long", ..., "Unknown").
const char *TypeNameOf(VARTYPE vt);
// The registers an item of a canonical type takes (a Boolean takes one bit address).
int RegisterCountOf(VARTYPE vt);

// The value converted to the canonical type, as the bits of that type (zero-extended).
// False when it does not convert or the type takes no register.
bool ValueBits(const VARIANT &v, VARTYPE canonical, uint64_t *bits);
// Register k (0 = the item's first address) of bits.
inline uint16_t RegisterOfBits(uint64_t bits, int k) {
  return static_cast<uint16_t>(bits >> (16 * k));
}
inline uint64_t WithRegister(uint64_t bits, int k, uint16_t r) {
  const uint64_t mask = uint64_t{0xFFFF} << (16 * k);
  return (bits & ~mask) | (uint64_t{r} << (16 * k));
}
// A value of the canonical type made from its bits. False for a type without registers.
bool ValueFromBits(VARTYPE canonical, uint64_t bits, VARIANT *out);
// Whether a value reads as an "on" bit: it converts to a true Boolean.
bool ValueIsOn(const VARIANT &v);
