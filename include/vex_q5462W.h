// vex_q5462W: driver of the backplane analog output card Q-5462W: four channels, each driven
// as a voltage (+/-10 V) or a current (0-20 mA) by a 14-bit output code, with per-channel
// calibration codes in a serial EEPROM on the card.
//
// Slots 0-7 and channels 0-3; calls with other slots or channels do nothing (reads give 0).
// Output codes are limited to 0..0x3FFF; hexadecimal inputs to -32768..32767; float outputs
// that are not finite are ignored. The card reports nothing, so the calls have no status.
// The library takes no locks: callers serialise the calls of one card.
#pragma once
#include <stdint.h>

#if defined(__GNUC__)
#define VEX_Q5462W_API __attribute__((visibility("default")))
#else
#define VEX_Q5462W_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Reads the calibration codes, sets every channel to 0 V and enables the outputs; returns 0.
VEX_Q5462W_API int vex_q5462W_Initial(int slot);
// As vex_q5462W_Initial but leaves the outputs as they are.
VEX_Q5462W_API int vex_q5462W_Initial_Not_Zero(int slot);
VEX_Q5462W_API void vex_q5462W_VoltageOut(int slot, int channel, float volts);
VEX_Q5462W_API void vex_q5462W_CurrentOut(int slot, int channel, float milliamperes);
// hex -32768..32767 spans -10 V..+10 V.
VEX_Q5462W_API void vex_q5462W_VoltageOut_Hex(int slot, int channel, int hex);
// hex 0..32767 spans 0..20 mA.
VEX_Q5462W_API void vex_q5462W_CurrentOut_Hex(int slot, int channel, int hex);
// The channel's last float output (voltage or current); ReadCurrent is the same function.
VEX_Q5462W_API float vex_q5462W_ReadVoltage(int slot, int channel);
VEX_Q5462W_API float vex_q5462W_ReadCurrent(int slot, int channel);
// The channel's last hexadecimal output; ReadCurrentHex is the same function.
VEX_Q5462W_API short vex_q5462W_ReadVoltageHex(int slot, int channel);
VEX_Q5462W_API short vex_q5462W_ReadCurrentHex(int slot, int channel);
VEX_Q5462W_API uint16_t vex_q5462W_GetLibVersion(void);
// Copies the library date "Jul 12 2010" with its NUL (12 bytes).
VEX_Q5462W_API void vex_q5462W_GetLibDate(char *buffer);

#ifdef __cplusplus
}
#endif
