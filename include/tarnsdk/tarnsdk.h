// The controller SDK (libTarnSDK.so): backplane port I/O, delays, slot queries and the I/O of
// parallel modules in backplane slots.
//
// The three port and delay calls keep their names. The SDK's other calls are reached by
// ordinal on the controller; ELF has no ordinals, so they carry the prefix TarnSDK_ (the
// ordinal is given with each). Counts, channels and latch types are 16-bit values widened to
// int; a status is 16-bit, 0 meaning success. Every out-parameter is written (0 on failure)
// and a null out-pointer is accepted.
//
// Backends: the simulated backplane (the default; see tarnsdk_sim.h) and, when the library is
// built with QUOVIN_REAL_PORT_IO and the environment variable QUOVIN_TARNSDK_BACKEND (or the
// registry value HKLM\SOFTWARE\Tarn\TarnSDK "Backend") is "portio", real x86 port I/O for
// _vex_inp and _vex_outp. Slot queries, routing and the parallel-module calls always use the
// backplane description (tarnsdk_sim.h).
//
// Latch types: 0 low latch (channels seen at 0 since the last clear), 1 high latch (seen at 1).
// Slots: 0 .. TarnSDK_GetMaxSlot() (9). Routing COM1 to a slot switches COM1's line through
// Comlyn_RoutePort (comlyn.h).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TARN_DWORD;

// Statuses of the slot I/O calls.
#define TARNSDK_OK 0
#define TARNSDK_NO_MODULE 30     // the slot is out of range or holds no parallel module
#define TARNSDK_BAD_ARGUMENT 31  // a count (0..32), channel or latch type out of range

// Reads an 8-bit backplane port; slot s's registers start at port 2048 * (s + 4).
unsigned char _vex_inp(TARN_DWORD port);
// Writes the low byte of value to a backplane port.
void _vex_outp(TARN_DWORD port, TARN_DWORD value);
// Waits at least the given number of microseconds.
void _vex_us_delay(TARN_DWORD microseconds);

int TarnSDK_GetMaxSlot(void);               // ordinal 8
void TarnSDK_RecordError(TARN_DWORD code);  // ordinal 42
// Slot type: 0 empty, 255 a serial-bus card (reached by VELK commands on COM1 after
// TarnSDK_RouteComToSlot), other values a parallel module or an analog card. name (20 bytes)
// receives the module name, starting with its decimal model number; "" for an empty slot.
int TarnSDK_GetSlotModule(int slot, char name[20]);                                 // ordinal 2
void TarnSDK_RouteComToSlot(int slot);                                              // ordinal 6
void TarnSDK_WriteSlotDO(int zero, int slot, int doCount, TARN_DWORD value);        // ordinal 45
int TarnSDK_WriteSlotDOBit(int zero, int slot, int doCount, int channel, int bit);  // ordinal 46
int TarnSDK_ReadSlotDIO(int zero, int slot, int diCount, int doCount, TARN_DWORD *inputs,
                        TARN_DWORD *outputs);  // ordinal 49
void TarnSDK_ReadSlotLatch(int zero, int slot, int diCount, int doCount, int latchType,
                           TARN_DWORD *inputs, TARN_DWORD *outputs);  // ordinal 52
int TarnSDK_ClearSlotLatch(int zero, int slot);                       // ordinal 53
void TarnSDK_ReadSlotDICounter(int zero, int slot, int channel, int diCount,
                               TARN_DWORD *counter);                                 // ordinal 54
void TarnSDK_ClearSlotDICounter(int zero, int slot, int channel, int diCount);       // ordinal 55
void TarnSDK_ReadSlotCounter(int zero, int slot, int channel, TARN_DWORD *counter);  // ordinal 62
void TarnSDK_ClearSlotCounter(int zero, int slot, int channel);                      // ordinal 63

#ifdef __cplusplus
}
#endif
