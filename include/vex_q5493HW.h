// vex_q5493HW: driver of the backplane analog input card Q-5493HW (16-bit conversions on 8
// differential or 16 single-ended inputs, five ranges, calibration pairs in a serial EEPROM).
//
// Every function but the last two returns 1 for success and 0 for failure, and records an
// error code with TarnSDK_RecordError (0 when the argument check passed):
//   0x15001 a null pointer argument
//   0x15002 no card of this kind in the slot (identification not 3)
//   0x15003 slot below 0, above 7 or above TarnSDK_GetMaxSlot()
//   0x15004 channel outside 0-7 (jumper 0) or 0-15 (jumper 1)
//   0x15005 range outside 0-4
//   0x15006 mode outside 0-1
//   0x15007 the conversion did not complete (no ready bit within 1000 polls)
//   0x15008 the slot's calibration was not loaded (vex_q5493HW_Init has not succeeded)
// Ranges: 0 +/-10 V, 1 +/-5 V, 2 +/-2.5 V, 3 +/-1.25 V, 4 20 mA.
// The library takes no locks: callers serialise the calls of one card.
#pragma once
#include <stdint.h>

#if defined(__GNUC__)
#define VEX_Q5493HW_API __attribute__((visibility("default")))
#else
#define VEX_Q5493HW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VEX_Q5493HW_ERR_NULL_POINTER = 0x15001,
  VEX_Q5493HW_ERR_NO_CARD = 0x15002,
  VEX_Q5493HW_ERR_SLOT = 0x15003,
  VEX_Q5493HW_ERR_CHANNEL = 0x15004,
  VEX_Q5493HW_ERR_RANGE = 0x15005,
  VEX_Q5493HW_ERR_MODE = 0x15006,
  VEX_Q5493HW_ERR_NOT_READY = 0x15007,
  VEX_Q5493HW_ERR_NOT_CALIBRATED = 0x15008
};

// Reads the jumper and the ten calibration words, turns the LEDs off.
VEX_Q5493HW_API uint8_t vex_q5493HW_Init(int slot);
// One conversion, calibrated, in volts (milliamperes for range 4).
VEX_Q5493HW_API uint8_t vex_q5493HW_ReadAI(int slot, int channel, int range, float *value);
// One conversion, calibrated, in counts (-32768..32767).
VEX_Q5493HW_API uint8_t vex_q5493HW_ReadAIHex(int slot, int channel, int range, short *value);
VEX_Q5493HW_API uint8_t vex_q5493HW_GetFirmwareVersion(int slot, uint16_t *version);
VEX_Q5493HW_API uint8_t vex_q5493HW_GetSingleEndJumper(int slot, uint16_t *jumper);
VEX_Q5493HW_API uint8_t vex_q5493HW_ReadGainOffset_Info(int slot, int range, uint16_t *gain,
                                                        uint16_t *offset);
VEX_Q5493HW_API uint8_t vex_q5493HW_SetLED(int slot, uint16_t pattern);
VEX_Q5493HW_API uint16_t vex_q5493HW_GetLibVersion(void);
// Copies the library date "Sep 10 2009" with its NUL (12 bytes).
VEX_Q5493HW_API void vex_q5493HW_GetLibDate(char *buffer);

#ifdef __cplusplus
}
#endif
