// The controller's serial-port library (libComlyn.so). Its four calls are reached by ordinal on
// the controller; here they carry the prefix Comlyn_ (the ordinal is given with each).
//
// Statuses are 16-bit; 0 is success. See the status constants below for the others.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// port: COM number (1 = COM1), mapped to a device path by the COM-port name map.
uint16_t Comlyn_OpenPort(uint8_t port, uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits);       // ordinal 2
uint16_t Comlyn_ChangePortSettings(uint8_t port, uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits);  // ordinal 4
void Comlyn_ClosePort(uint8_t port);                                                                           // ordinal 6
// Sends command + (checksum when the low 16 bits of checksumFlag are non-zero) + CR, waits at
// most timeout ms for a reply up to CR, and returns it in reply (1024 bytes) without the CR,
// with its checksum digits kept. scratch may be null.
uint16_t Comlyn_SendCommand(uint8_t port, const char *command, char *reply, uint32_t timeout,
                            uint32_t checksumFlag, uint16_t *scratch);                                         // ordinal 7

#ifdef __cplusplus
}
#endif
