#include "tagdb/polling/device_values.h"

#include "win32/time.h"

VARIANT_BOOL BitToVariantBool(DWORD bit) { return bit ? VARIANT_TRUE : VARIANT_FALSE; }

int VariantBoolToBit(WORD value) { return value == 0xFFFF ? 1 : 0; }

DWORD ElapsedMilliseconds(const FILETIME &earlier, const FILETIME &later) {
  const ULONGLONG diff = FileTimeToU64(later) - FileTimeToU64(earlier);
  return DWORD(diff / 10000u);
}

FILETIME NowFileTime() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return t;
}
