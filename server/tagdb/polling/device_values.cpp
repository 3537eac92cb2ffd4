/*
 * Converts bits, times and device addresses into the forms that device reads, writes and trace
 * lines need, and issues cache hints for tags. The functions keep no state between calls, except
 * that the first PrefetchTag measures the tag's field offsets, which later calls reuse.
 */
#include "tagdb/polling/device_values.h"

#include <cstdio>

#include "tagdb/model/group.h"
#include "win32/time.h"

VARIANT_BOOL BitToVariantBool(DWORD bit) { return bit ? VARIANT_TRUE : VARIANT_FALSE; }

// value is unsigned, so VARIANT_TRUE (-1) arrives as 65535; a comparison with -1 would never
// match.
int VariantBoolToBit(WORD value) { return value == 0xFFFF ? 1 : 0; }

DWORD ElapsedMilliseconds(const FILETIME &earlier, const FILETIME &later) {
  // FILETIME counts 100 ns units, so a difference of 25,000 gives 2 ms, the rest being dropped.
  // The subtraction is unsigned: if later precedes earlier, the result is a large number, not a
  // negative one. The cast wraps after about 49.7 days.
  const ULONGLONG diff = FileTimeToU64(later) - FileTimeToU64(earlier);
  return DWORD(diff / 10000u);
}

FILETIME NowFileTime() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return t;
}

namespace {
// Where the fields of a scan and of a store lie in a tag, measured once on a tag of our own.
struct TagLines {
  size_t value, timestamp, refCount, requestedType, kind, address;
};
const TagLines &Lines() {
  // A function-local static is initialised once even when several poll threads arrive together.
  // The probe tag dies with the lambda; only its offsets remain.
  static const TagLines lines = [] {
    const ORS485Tag probe;
    auto at = [&](const void *field) {
      return size_t(static_cast<const char *>(field) - reinterpret_cast<const char *>(&probe));
    };
    return TagLines{at(&probe.m_value),
                    at(&probe.m_timestamp),
                    at(const_cast<const LONG *>(&probe.m_refCount)),
                    at(&probe.m_requestedType),
                    at(&probe.m_kind),
                    at(&probe.m_address)};
  }();
  return lines;
}
}  // namespace

void PrefetchTag(const void *tag, bool forWriting) {
  const TagLines &l = Lines();
  const char *p = static_cast<const char *>(tag);
  // The second builtin argument, 1, announces a write. A prefetch of a stale address does not
  // fault, so addresses of freed tags are acceptable here.
  if (forWriting) {
    __builtin_prefetch(p + l.value, 1);
    __builtin_prefetch(p + l.timestamp, 1);
    __builtin_prefetch(p + l.refCount, 1);
  } else {
    __builtin_prefetch(p + l.requestedType, 0);
    __builtin_prefetch(p + l.kind, 0);
    __builtin_prefetch(p + l.address, 0);
  }
}

std::string TraceDeviceName(const ODevice *dev) {
  const ODeviceParams *p = dev->m_pParams;
  // snprintf cuts longer text to 95 characters plus the terminator.
  char text[96];
  switch (p->m_kind) {
    case DeviceKindModbus:
      if (p->m_protocol == ProtocolModbusTcp)
        std::snprintf(text, sizeof text, "modbus %s:%ld unit %u", p->m_ipAddress.c_str(),
                      long(p->m_tcpPort), unsigned(p->m_slaveId));
      else
        std::snprintf(text, sizeof text, "modbus COM%ld unit %u", long(p->m_comPort),
                      unsigned(p->m_slaveId));
      break;
    case DeviceKindIoModule:
      // Slot -1 in the trace marks a module whose m_onBoard is not set.
      std::snprintf(text, sizeof text, "module COM%ld address %u slot %ld", long(p->m_comPort),
                    unsigned(p->m_moduleAddress), p->m_onBoard ? long(p->m_slot) : -1L);
      break;
    case DeviceKindFieldbus:
      std::snprintf(text, sizeof text, "fieldbus slot %ld port %ld", long(p->m_slot),
                    long(p->m_fieldbusPort));
      break;
    default:
      std::snprintf(text, sizeof text, "device of kind %d", int(p->m_kind));
      break;
  }
  return text;
}
