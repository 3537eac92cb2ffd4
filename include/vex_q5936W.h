// vex_q5936W: driver of the backplane Kolbus master card Q-5936W. Two Kolbus ports, each with
// eight 16-bit output groups and eight 16-bit input groups exchanged with remote modules.
//
// Arguments: slot 0-7, port 0-1, group 0-7 (the reads take the group modulo 8), bit 0-15.
// Arguments outside these ranges never reach a register: writes are ignored and reads give 0
// (the analog calls give -1 or -3).
// Remote analog input range codes: 0x07 4-20 mA, 0x08 +/-10 V, 0x09 +/-5 V, 0x0A +/-1 V,
// 0x0B +/-500 mV, 0x0C +/-150 mV, 0x0D +/-20 mA, 0x1A 0-20 mA.
// Remote analog output range codes: 0x30 0-20 mA, 0x31 4-20 mA, 0x32 0-10 V, 0x33 +/-10 V,
// 0x34 0-5 V, 0x35 +/-5 V.
// Mode 16: the remote module sends 16-bit values; any other mode: 12-bit values with the
// channel number in the low 4 bits.
// The library takes no locks; the output shadows are shared by all threads.
#pragma once
#include <stdint.h>

#if defined(__GNUC__)
#define VEX_Q5936W_API __attribute__((visibility("default")))
#else
#define VEX_Q5936W_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the card answers in the slot, else -1.
VEX_Q5936W_API int vex_q5936W_Init(int slot);
VEX_Q5936W_API void vex_q5936W_WriteDOGroup(int slot, int port, int group, uint16_t value);
VEX_Q5936W_API void vex_q5936W_WriteDOBit(int slot, int port, int group, int bit, int on);
// For 8-bit remote modules: the low byte goes to both bytes of the group register.
VEX_Q5936W_API void vex_q5936W_WriteDOGroupInDIO(int slot, int port, int group, uint16_t value);
VEX_Q5936W_API void vex_q5936W_WriteDOBitInDIO(int slot, int port, int group, int bit, int on);
VEX_Q5936W_API uint16_t vex_q5936W_ReadDIGroup(int slot, int port, int group);
VEX_Q5936W_API int vex_q5936W_ReadDIBit(int slot, int port, int group, int bit);
VEX_Q5936W_API uint16_t vex_q5936W_ReadDIGroupInDIO(int slot, int port, int group);
VEX_Q5936W_API int vex_q5936W_ReadDIBitInDIO(int slot, int port, int group, int bit);
// 1 while the input group is being received, else 0.
VEX_Q5936W_API int vex_q5936W_ReadInputGroupStatus(int slot, int port, int group);
// The first stable pair of group-word reads: returns its read number (1-127) or -1.
VEX_Q5936W_API int vex_q5936W_ReadAIHex(int slot, int port, int group, short mode,
                                        uint16_t *channel, uint16_t *hex);
// Elapsed milliseconds, or -1 after 50 ms without the wanted channel.
VEX_Q5936W_API int vex_q5936W_ReadAI(int slot, int port, int group, short mode, short range,
                                     short channel, float *value);
// Elapsed milliseconds, or -1 after 100 ms without every channel; count is the length of
// ranges and values.
VEX_Q5936W_API int vex_q5936W_ReadAIAll(int slot, int port, int group, short mode, short count,
                                        uint16_t ranges[], float values[]);
VEX_Q5936W_API void vex_q5936W_AIHexToFloat(uint16_t hex, short range, short mode, float *value);
// 0, or -3 (nothing written) for a channel outside 0-3 or an argument outside the card.
VEX_Q5936W_API int vex_q5936W_WriteAOHex(int slot, int port, int group, int unused, short channel,
                                         int hex, short wait);
// 0, or -3 (nothing written) for a channel outside 0-3, an unknown range code, a value that is
// not finite or an argument outside the card.
VEX_Q5936W_API int vex_q5936W_WriteAOFloat(int slot, int port, int group, short flag, short channel,
                                           short range, float value, short wait);
VEX_Q5936W_API uint16_t vex_q5936W_GetLibVersion(void);
// Copies the library date "Jul  5 2010" with its NUL (12 bytes).
VEX_Q5936W_API void vex_q5936W_GetLibDate(char *buffer);

#ifdef __cplusplus
}
#endif
