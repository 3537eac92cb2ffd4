// Value helpers shared by the device reads and writes and the device paths: bits as
// VARIANT_BOOL and back, elapsed milliseconds between two FILETIMEs, and the time a reading
// is stamped with (from the process clock).
#pragma once
#include "com/oleauto.h"
#include "win32/types.h"

// 0 gives 0, anything else VARIANT_TRUE (-1).
VARIANT_BOOL BitToVariantBool(DWORD bit);
// Exactly 0xFFFF (VARIANT_TRUE) gives 1, anything else 0.
int VariantBoolToBit(WORD value);
// later minus earlier in milliseconds, as an unsigned 32-bit number.
DWORD ElapsedMilliseconds(const FILETIME &earlier, const FILETIME &later);
// The system time now, as tags are stamped with it.
FILETIME NowFileTime();
