// The controller's serial-port library (libComlyn.so). Its four calls are reached by ordinal on
// the controller; here they carry the prefix Comlyn_ (the ordinal is given with each).
//
// Ports: port is the COM number (1 = COM1), mapped to a tty by the COM-port name map
// (win32/comports.h) and opened through the process-wide serial-line registry
// (win32/serial_line.h), so a tty is never opened twice in a process.
//
// Settings: data bits 5..8; parity 0 none, 1 odd, 2 even; stop bits 0 one, 2 two; baud rates
// as serial::IsSupportedBaud. Anything else is COMLYN_BAD_SETTINGS.
//
// Frame: SendCommand writes the command text, then, when the low 16 bits of checksumFlag are
// non-zero, two upper-case hexadecimal digits of the checksum, then CR (0x0D). The checksum is
// the 8-bit sum of the command's characters. The reply is read up to its CR and returned
// without it, NUL-terminated; its checksum digits (in checksum mode) are kept for the caller to
// cut, but they are checked: a reply whose last two characters are not the checksum of the
// characters before them is COMLYN_REPLY_CHECKSUM. At most COMLYN_MAX_REPLY characters are kept;
// a longer reply is read on to its CR, dropped, and reported as COMLYN_REPLY_OVERFLOW. A reply
// holding a NUL byte is likewise read on to its CR and reported as COMLYN_REPLY_GARBLED. On any
// error reply holds "". Unread input is discarded before each command; after a time-out the
// line is kept until it has been silent for the time-out (at most 1 s, for at most three such
// silences in all) and then flushed, so a late reply to a timed-out command never answers the
// next one. A line that hangs up during a command ends it at once with COMLYN_READ_ERROR.
//
// Settings are read back after they are applied: a driver that does not take them (a pty
// keeps 8 data bits and no parity) fails OpenPort with COMLYN_BAD_SETTINGS and
// ChangePortSettings with COMLYN_REOPEN. Each command runs at its port's settings, also when
// another user of the same tty set others meanwhile.
//
// Threads: any thread may call; all four calls of one port take that port's lock, so commands
// never interleave and closing a port during a command waits for the command to end.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Statuses (16-bit).
#define COMLYN_OK 0
#define COMLYN_NOT_OPEN 1        // the port is not open
#define COMLYN_OPEN_FAILED 2     // the tty could not be opened (missing, in use, not a tty)
#define COMLYN_BAD_SETTINGS 3    // port number, baud, data bits, parity or stop bits invalid
#define COMLYN_WRITE_ERROR 4     // the command could not be written within the time-out
#define COMLYN_TIMEOUT 5         // no complete reply (up to CR) within the time-out
#define COMLYN_REPLY_OVERFLOW 6  // the reply was longer than COMLYN_MAX_REPLY characters
#define COMLYN_REPLY_CHECKSUM 7  // checksum mode: the reply's checksum digits are wrong
#define COMLYN_REOPEN 8          // ChangePortSettings: the port must be opened again
#define COMLYN_BAD_ARGUMENT 9    // null command or reply, or a command too long or with CR
#define COMLYN_READ_ERROR 10     // the line failed or hung up while reading
#define COMLYN_REPLY_GARBLED 11  // the reply held a NUL byte (line noise, a break)

#define COMLYN_MAX_REPLY 1023    // characters; the reply buffer holds 1024 bytes
#define COMLYN_MAX_COMMAND 1000  // characters of a command, without checksum and CR

uint16_t Comlyn_OpenPort(uint8_t port, uint32_t baud, uint8_t dataBits, uint8_t parity,
                         uint8_t stopBits);  // ordinal 2
// On a closed port returns COMLYN_REOPEN. On an open port applies the settings, or returns
// COMLYN_BAD_SETTINGS (nothing changed) or COMLYN_REOPEN (the driver refused them).
uint16_t Comlyn_ChangePortSettings(uint8_t port, uint32_t baud, uint8_t dataBits, uint8_t parity,
                                   uint8_t stopBits);  // ordinal 4
void Comlyn_ClosePort(uint8_t port);                   // ordinal 6
// Sends command + (checksum when the low 16 bits of checksumFlag are non-zero) + CR, waits at
// most timeout ms for a reply up to CR, and returns it in reply (1024 bytes) without the CR,
// with its checksum digits kept. scratch, when not null, receives the count of reply
// characters received (0 on failure).
uint16_t Comlyn_SendCommand(uint8_t port, const char *command, char *reply, uint32_t timeout,
                            uint32_t checksumFlag, uint16_t *scratch);  // ordinal 7

// The controller's backplane multiplexer: which tty a COM port's UART reaches. The controller
// SDK calls it when COM1 is routed to a backplane slot. devicePath null: the port's own tty of
// the COM-port name map (the default); "": nothing (commands are written into the void and time
// out); otherwise that tty. Takes effect at the port's next command (or open); the port keeps
// its settings.
void Comlyn_RoutePort(uint8_t port, const char *devicePath);

#ifdef __cplusplus
}
#endif
