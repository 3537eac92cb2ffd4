/*
 * Turns OLE variants into the bit patterns that Modbus registers carry, and back again.
 * RegisterCountOf settles which types have a register form, and ValueBits asks it before
 * converting anything. ValueFromBits reverses ValueBits for the six numeric types. The functions
 * keep no state, so calls do not depend on each other.
 */
#include "value_codec.h"

#include <bit>

const char *TypeNameOf(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
      return "Short";
    case VT_I4:
      return "Long";
    case VT_R4:
      return "Float";
    case VT_R8:
      return "Double";
    case VT_BSTR:
      return "String";
    case VT_BOOL:
      return "Boolean";
    case VT_UI1:
      return "Byte";
    case VT_UI2:
      return "WORD";
    case VT_UI4:
      return "DWORD";
    default:
      return "Unknown";
  }
}

int RegisterCountOf(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 1;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
      return 2;
    case VT_R8:
      return 4;
    default:
      return 0;
  }
}

bool ValueBits(const VARIANT &v, VARTYPE canonical, uint64_t *bits) {
  // A Boolean counts as one register but has no bit pattern here; its state is read with
  // ValueIsOn.
  if (canonical == VT_BOOL || RegisterCountOf(canonical) == 0) return false;
  VARIANT c;
  VariantInit(&c);
  if (v.vt == canonical) {
    c = v;  // plain numbers only: nothing owned is copied
  } else if (FAILED(VariantChangeType(&c, &v, 0, canonical))) {
    return false;
  }
  switch (canonical) {
    // Casting to the unsigned type of the same width stops sign extension: a Short of -1 gives
    // 0xFFFF, not 64 set bits.
    case VT_I2:
      *bits = static_cast<uint16_t>(c.iVal);
      break;
    case VT_UI2:
      *bits = c.uiVal;
      break;
    case VT_I4:
      *bits = static_cast<uint32_t>(c.lVal);
      break;
    case VT_UI4:
      *bits = c.ulVal;
      break;
    // The IEEE pattern is kept, not the rounded number: 1.0 gives 0x3F800000, so register 0 holds
    // 0x0000 and register 1 holds 0x3F80.
    case VT_R4:
      *bits = std::bit_cast<uint32_t>(c.fltVal);
      break;
    case VT_R8:
      *bits = std::bit_cast<uint64_t>(c.dblVal);
      break;
    default:
      return false;
  }
  return true;
}

bool ValueFromBits(VARTYPE canonical, uint64_t bits, VARIANT *out) {
  VariantInit(out);
  switch (canonical) {
    case VT_I2:
      out->iVal = static_cast<int16_t>(bits);
      break;
    case VT_UI2:
      out->uiVal = static_cast<uint16_t>(bits);
      break;
    case VT_I4:
      out->lVal = static_cast<int32_t>(bits);
      break;
    case VT_UI4:
      out->ulVal = static_cast<uint32_t>(bits);
      break;
    case VT_R4:
      out->fltVal = std::bit_cast<float>(static_cast<uint32_t>(bits));
      break;
    case VT_R8:
      out->dblVal = std::bit_cast<double>(bits);
      break;
    default:
      return false;
  }
  // The type is set last, so a refused type leaves *out as VT_EMPTY.
  out->vt = canonical;
  return true;
}

bool ValueIsOn(const VARIANT &v) {
  if (v.vt == VT_BOOL) return v.boolVal != 0;
  VARIANT b;
  VariantInit(&b);
  if (FAILED(VariantChangeType(&b, &v, 0, VT_BOOL))) return false;
  return b.boolVal != 0;
}
