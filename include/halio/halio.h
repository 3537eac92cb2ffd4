// The controller's I/O-control library (libHalio.so): the module database lookup, three
// module queries and a substring helper. On the controller its calls are reached by ordinal;
// here they carry the prefix Halio_ (the ordinal is given with each).
//
// Query block: 14 16-bit words (HALIO_BLOCK_WORDS), laid out as
//   0 DI count (out)   1 DO count (out)   2 AI count (out)   3 AO count (out)
//   4 counters (out)   5 expansion slots (out)
//   6 COM port         7 baud code (not used here: the caller has set the port's baud)
//   8 checksum flag    9 module address   10 time-out (ms)   11 expansion slot
//   12 not used        13 protocol: 0 serial-module (VELK) commands, 1 Modbus RTU
//
// Buffers: a name buffer holds HALIO_NAME_SIZE bytes, an expansion-information buffer
// HALIO_INFO_SIZE bytes, a database text buffer HALIO_TEXT_SIZE bytes; results are always
// NUL-terminated within them.
//
// Statuses (16-bit): 0 success; the serial-port library's statuses (comlyn.h) passed through;
// HALIO_BAD_REPLY for a reply that is not the expected answer (wrong first character, wrong
// address, too short, not printable, bad Modbus CRC or frame); HALIO_BAD_ARGUMENT for a null
// pointer, a port outside 1-255, an address outside 0-255, a slot outside 0-15 or an unknown
// protocol; HALIO_NOT_OPEN for a Modbus probe on a port that is not open.
//
// Serial-module commands used (AA = the address as two upper-case hexadecimal digits):
//   module name            $AAM        -> !AA<name>
//   expansion information  $AAEI       -> !AA<one hexadecimal digit per expansion slot:
//                                          the slot's module code, F = empty>
//   expansion slot name    $AAS<s>M    -> !AA<name>   (s = one hexadecimal digit)
// Modbus RTU module name: function 0x11 (report server ID) on the port's open line; the
// answer's data is the server ID byte, the run indicator (0x00 or 0xFF) and the additional
// data, which is the name.
//
// Module database (an INI file, read with private-profile semantics): one section per
// model text, the name the module reports (for example "[5050]", "[RF6497]", "[_5456]"):
//   DI=<digital inputs>  DO=<digital outputs>  AI=<analog inputs>  AO=<analog outputs>
//   Counter=<counters>   Slots=<expansion slots>   Description=<free text>
// Missing keys and values that are not numbers from 0 to 65535 count as 0.
//
// The library keeps no state and takes no lock of its own beyond the serial line's
// exchange lock; the caller serialises the queries of one port.
#pragma once
#include <stdint.h>

#if defined(__GNUC__)
#define HALIO_API __attribute__((visibility("default")))
#else
#define HALIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define HALIO_BLOCK_WORDS 14
#define HALIO_NAME_SIZE 32
#define HALIO_TEXT_SIZE 64
#define HALIO_MAX_EXPANSION_SLOTS 16
// Bytes 0-31: the reply's slot-code text (NUL-terminated); from byte 32: one 32-bit slot code
// (host byte order) per expansion slot, HALIO_MAX_EXPANSION_SLOTS of them (15 = empty).
#define HALIO_INFO_CODES_OFFSET 32
#define HALIO_INFO_SIZE (HALIO_INFO_CODES_OFFSET + 4 * HALIO_MAX_EXPANSION_SLOTS)
#define HALIO_EMPTY_SLOT 15

#define HALIO_OK 0
#define HALIO_NOT_OPEN 1
#define HALIO_BAD_REPLY 12
#define HALIO_BAD_ARGUMENT 87

// Ordinal 1. Asks the module at block[9] on COM port block[6] for its name, with the protocol
// of block[13]. name receives the name ("" on failure).
HALIO_API uint16_t Halio_ReadModuleName(uint16_t *block, char *name);

// Ordinal 13. Reads the module codes of the expansion slots of the module at block[9]; the
// slots past the reply (and every slot on failure) get HALIO_EMPTY_SLOT. The count of codes
// in the reply is left in block[5] when it was 0.
HALIO_API uint16_t Halio_ReadExpansionInfo(uint16_t *block, uint8_t *info);

// Ordinal 46. Name of the sub-module in expansion slot block[11] of the module at block[9].
HALIO_API uint16_t Halio_ReadSlotModuleName(uint16_t *block, char *name);

// Ordinal 54. Looks the model up in the database file iniPath. counts gets the six counts
// (words 0-5 of a query block; all 0 when the model is missing), text the entry's description,
// found 1 when the entry exists, else 0. Returns found. Null text or found is accepted.
HALIO_API int Halio_LookupModule(uint16_t *counts, const char *model, char *text, int *found,
                                 const char *iniPath);

// The library's substring function (_Mid on the controller): copies length characters of
// source from position start (counted from 0), stopping at its end, into destination and
// ends them with a NUL. A negative start or length copies nothing. destination must have
// room for length + 1 bytes.
HALIO_API void Halio_Mid(const char *source, int start, int length, char *destination);

#ifdef __cplusplus
}
#endif
