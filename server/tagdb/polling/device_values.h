// Value helpers shared by the device reads and writes and the device paths: bits as
// VARIANT_BOOL and back, elapsed milliseconds between two FILETIMEs, and the time a reading
// is stamped with (from the process clock).
#pragma once
#include <string>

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

// Asks the processor to bring the fields of a tag that scans and stores use into its cache, so
// that a loop under a shared lock over many tags does not wait for memory while it holds the
// lock. tag is the address of an ORS485Tag, possibly one freed since (a hint from an earlier
// pass): nothing is read through it, so it may be called without any lock.
void PrefetchTag(const void *tag, bool forWriting);

class ODevice;
// How trace lines name a device: by its address (protocol, COM number or IP address, unit,
// module address or fieldbus slot), which polling never changes, rather than by its name,
// which the window may change meanwhile.
std::string TraceDeviceName(const ODevice *dev);
