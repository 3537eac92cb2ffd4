// VELK_PC: the command library of the serial I/O modules (VELK ASCII protocol).
//
// Every function formats one command, sends it through the serial-port library
// (Comlyn_SendCommand), checks the reply's first character, parses the reply and returns a
// status. The library keeps no state between calls and takes no lock: the caller serialises
// the commands of one port.
//
// Arguments common to every function, in this order:
//   port     COM number (1 = COM1), 0-255, handed to the serial-port library.
//   address  module address, 0-255, sent as two upper-case hexadecimal digits.
//   slot     below 0: the module itself; 0-9: the sub-module in that expansion slot.
// The checksum flag (only its low 16 bits count; non-zero = checksum mode) always comes right
// before the time-out (milliseconds); both are passed to the serial-port library unchanged.
// In checksum mode the reply's last two characters are its checksum and are never parsed.
//
// Counts (DI, DO, AI, AO) are 0-32. Digital values are bit masks, bit n = channel n; a bit
// array holds one byte (0 or 1) per channel and must have room for the count given.
// Outputs are written only when the status is 0, 19 or 20; any output pointer may be null
// when the caller does not want that output.
//
// On the controller these functions are reached by ordinal; the ordinals are given with
// each declaration for reference. ELF has no ordinals: link by name.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELK_API __attribute__((visibility("default")))
#else
#define VELK_API
#endif

// Statuses (the low 16 bits of the result).
#define VELK_STATUS_OK 0
// 12: wrong first character, or a reply too short or without the number that is read
#define VELK_STATUS_BAD_REPLY 12
#define VELK_STATUS_UNDER_RANGE 19   // analog value below range (the value is stored)
#define VELK_STATUS_OVER_RANGE 20    // analog value above range (the value is stored)
#define VELK_STATUS_BAD_ARGUMENT 87  // an argument that no command can carry; nothing is sent
// Any other status is the serial-port library's, returned unchanged.

#define VELK_MAX_COUNT 32             // largest DI, DO, AI or AO count
#define VELK_AI_MAX_CHANNELS 32       // entries that VELK_Read_AI_ALL may fill in its arrays
#define VELK_AO_MAX_MAGNITUDE 1.0e6f  // analog output values must be finite and below this

// Analog input formats: VELK_FORMAT_HEX reads two's-complement hexadecimal into the hex
// value; any other format reads engineering units (decimal text) into the float value.
#define VELK_FORMAT_HEX 2

// --- Digital outputs ---------------------------------------------------------------------

// Ordinal 501. Writes all outputs; value is masked to the low doCount bits. A sub-module
// takes doCount 8, 16 or 32 only (other counts: VELK_STATUS_BAD_ARGUMENT).
VELK_API uint32_t VELK_Write_DO(uint32_t port, int16_t address, int16_t slot, int16_t doCount,
                                uint32_t value, uint32_t checksum, uint32_t timeout);

// Ordinal 502. Writes one output channel (bitValue 0 or 1).
VELK_API uint32_t VELK_Write_DO_Bit(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                    int16_t doCount, int16_t bitValue, uint32_t checksum,
                                    uint32_t timeout);

// --- Counters -----------------------------------------------------------------------------

// Ordinal 503. Counter of a digital input channel.
VELK_API uint32_t VELK_Read_DI_Counter(uint32_t port, int16_t address, int16_t slot,
                                       int16_t channel, int16_t diCount, uint32_t checksum,
                                       uint32_t timeout, uint32_t *counter);
// Ordinal 504.
VELK_API uint32_t VELK_Clear_DI_Counter(uint32_t port, int16_t address, int16_t slot,
                                        int16_t channel, int16_t diCount, uint32_t checksum,
                                        uint32_t timeout);
// Ordinal 508. Counter of a counter module's channel.
VELK_API uint32_t VELK_Read_Counter(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                    uint32_t checksum, uint32_t timeout, uint32_t *counter);
// Ordinal 509.
VELK_API uint32_t VELK_Clear_Counter(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                     uint32_t checksum, uint32_t timeout);
// Ordinal 514. Overflow count of a counter channel.
VELK_API uint32_t VELK_Read_Overflow(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                     uint32_t checksum, uint32_t timeout, int32_t *overflow);

// --- Digital inputs and outputs, latches --------------------------------------------------

// Ordinal 510. Reads inputs and outputs; diBits/doBits get diCount/doCount bytes.
VELK_API uint32_t VELK_Read_DIO(uint32_t port, int16_t address, int16_t slot, int16_t diCount,
                                int16_t doCount, uint32_t checksum, uint32_t timeout, uint32_t *di,
                                uint32_t *dout, uint8_t *diBits, uint8_t *doBits);

// Ordinal 511. Reads the input and output latches of latch type 0-9.
VELK_API uint32_t VELK_Read_DIO_Latch(uint32_t port, int16_t address, int16_t slot, int16_t diCount,
                                      int16_t doCount, int16_t latchType, uint32_t checksum,
                                      uint32_t timeout, uint32_t *inputLatch, uint32_t *outputLatch,
                                      uint8_t *inputLatchBits, uint8_t *outputLatchBits);
// Ordinal 512.
VELK_API uint32_t VELK_Clear_DIO_Latch(uint32_t port, int16_t address, int16_t slot,
                                       uint32_t checksum, uint32_t timeout);

// --- Analog -------------------------------------------------------------------------------

// Ordinal 507. One analog input. With aiCount above 20 the module answers with all its
// channels and the field of channel (0 to VELK_AI_MAX_CHANNELS - 1) is returned.
VELK_API uint32_t VELK_Read_AI(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                               int16_t aiCount, uint32_t checksum, uint32_t timeout, int16_t format,
                               float *value, uint16_t *hexValue);

// Ordinal 513. All analog inputs: channel k goes to values[k] (engineering formats) or
// hexValues[k] (VELK_FORMAT_HEX). The array of the format must hold VELK_AI_MAX_CHANNELS
// entries; fields past that are ignored.
VELK_API uint32_t VELK_Read_AI_ALL(uint32_t port, int16_t address, int16_t slot, uint32_t checksum,
                                   uint32_t timeout, int16_t format, float values[],
                                   uint16_t hexValues[]);

// Ordinal 505. Writes one analog output.
VELK_API uint32_t VELK_Write_AO(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                                int16_t aoCount, float value, uint32_t checksum, uint32_t timeout);

// Ordinal 515. As VELK_Write_AO with the value passed by pointer. On the controller this
// export carries a decorated name that is not a valid ELF symbol; here it is named
// VELK_Write_AO_DOTNET.
VELK_API uint32_t VELK_Write_AO_DOTNET(uint32_t port, int16_t address, int16_t slot,
                                       int16_t channel, int16_t aoCount, const float *value,
                                       uint32_t checksum, uint32_t timeout);

// Ordinal 506. Reads back an analog output.
VELK_API uint32_t VELK_Read_AO(uint32_t port, int16_t address, int16_t slot, int16_t channel,
                               int16_t aoCount, uint32_t checksum, uint32_t timeout, float *value);

#ifdef __cplusplus
}
#endif
