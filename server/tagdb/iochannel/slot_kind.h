// The byte each device keeps for the I/O channel's routed operations: what the channel found
// in the device's backplane slot. Part of the I/O channel's header (iochannel.h includes it);
// on its own so that the devices can hold one without the channel's library.
#pragma once
#include "win32/types.h"

enum SlotKind : BYTE {
  SlotKindUnknown = 0,
  SlotKindParallel = 1,   // a parallel module or analog card in the backplane slot
  SlotKindSerialBus = 2,  // a serial-bus card in the slot
};
