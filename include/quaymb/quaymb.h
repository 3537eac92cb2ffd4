// The Modbus slave library (libQuaymb.so): RTU and ASCII slaves on COM ports and one Modbus
// TCP slave, behind the calls the gateways make.
//
// A slave thread waits for a query (the *_Wait_Query calls), which comes out as slave
// address, zero-based start address, quantity and function code, then answers it: a read of
// bits with Set_Coils, a read of registers with Set_Registers; a write is fetched with
// Get_Coils or Get_Registers, which also sends the write's normal answer. The library
// validates every query before a thread sees it: a frame whose CRC or LRC is wrong, that is
// too long (256 bytes RTU, 513 characters ASCII, 260 bytes TCP) or that is cut short is
// dropped and the receiver resynchronises on what follows; a query for another slave (or a
// broadcast) is not answered; a query of a function other than 1-6, 15 and 16 is answered
// with exception 01; quantities outside 1-2000 bits / 1-125 registers (reads), 1-1968 bits /
// 1-123 registers (writes), byte counts that do not match, a function 5 value other than
// 0xFF00 and 0, and a PDU of the wrong length are answered with exception 03; start +
// quantity above 65536 with exception 02. Threads therefore only see queries they can serve
// from a 256-byte bit buffer and a 256-register buffer.
//
// Waits are interruptible: they return as soon as the stop word the caller hands them is not
// 0 (checked at least every 10 ms), when the port is closed from another thread, when the
// line hangs up, and after the port's time-out (the last argument of the Init calls, in
// milliseconds; 0 waits without a time-out). The time-out runs on the process clock
// (win32/time.h), so a test clock drives it.
//
// Serial ports: the COM number names the tty through the COM-port map (win32/comports.h);
// the line is opened exclusively through the process-wide serial-line registry. Parity
// 0 none, 1 odd, 2 even; stop-bits code 0 one, 1 one and a half, 2 two; data bits 8 for RTU,
// 7 or 8 for ASCII. The slave address that is answered is set with SLRTU_Set_Slave /
// SLASC_Set_Slave (1-247); until then every address from 1 to 247 is passed on.
//
// Threads: each port is served by one thread at a time (its waits, answers and fetches);
// Close may come from any thread and waits for a wait in progress to return. Close of a port
// that is not open does nothing and returns 0.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QUAYMB_API __attribute__((visibility("default")))

// Results.
#define QUAYMB_OK 0
#define QUAYMB_TIMEOUT 1      // no query within the port's time-out
#define QUAYMB_STOPPED 2      // the caller's stop word became non-zero
#define QUAYMB_NOT_OPEN 3     // the port is not open (or was closed during the wait)
#define QUAYMB_BAD_ARG 4      // a port number, setting or pointer that is not allowed
#define QUAYMB_OPEN_FAILED 5  // the tty or the listening socket could not be opened
#define QUAYMB_IN_USE 6       // the port is already open in this library
#define QUAYMB_NO_PENDING 7   // no query of that kind waits for its answer
#define QUAYMB_IO_ERROR 8     // the line or the connection failed, or hung up
#define QUAYMB_HAS_QUERY 119  // SLTCP_Has_Query: a pending query has been fetched

// Prepares the library; may be called more than once. Returns 0.
QUAYMB_API int SlaveInit(void);

// RTU framing on COM port com.
QUAYMB_API int SLRTUInit(int com, int baud, int parity, int dataBits, int stopBits, int timeoutMs);
QUAYMB_API int SLRTU_Set_Slave(int com, int slaveId);
QUAYMB_API int SLRTU_Wait_Query(int com, int *slave, int *start, int *quantity, int *function,
                                volatile int *stop);
QUAYMB_API int SLRTU_Set_Coils(int com, const unsigned char *bits);
QUAYMB_API int SLRTU_Set_Registers(int com, const unsigned short *registers);
QUAYMB_API int SLRTU_Get_Coils(int com, unsigned char *bits);
QUAYMB_API int SLRTU_Get_Registers(int com, unsigned short *registers);
QUAYMB_API int SLRTUClose(int com);

// ASCII framing on COM port com.
QUAYMB_API int SLASCInit(int com, int baud, int parity, int dataBits, int stopBits, int timeoutMs);
QUAYMB_API int SLASC_Set_Slave(int com, int slaveId);
QUAYMB_API int SLASC_Wait_Query(int com, int *slave, int *start, int *quantity, int *function,
                                volatile int *stop);
QUAYMB_API int SLASC_Set_Coils(int com, const unsigned char *bits);
QUAYMB_API int SLASC_Set_Registers(int com, const unsigned short *registers);
QUAYMB_API int SLASC_Get_Coils(int com, unsigned char *bits);
QUAYMB_API int SLASC_Get_Registers(int com, unsigned short *registers);
QUAYMB_API int SLASCClose(int com);

// The Modbus TCP slave, listening on every interface at a TCP port. Every unit id is
// answered. SLTCP_Wait_Query returns 0 when queries are pending (its outputs are set to 0);
// SLTCP_Has_Query then fetches them one at a time (QUAYMB_HAS_QUERY) until none is left.
// A query fetched and not answered is dropped by the next fetch or wait. Up to 16 masters may
// be connected at once (a further one is closed at once) and up to 64 queries wait to be
// fetched; queries beyond that stay in their connection's buffer (and then in the socket)
// until there is room, so none is lost, and each connection's answers keep the order of its
// queries. A connection whose
// header is not Modbus (protocol other than 0, length outside 2-254) is closed.
QUAYMB_API int SLTCPInit(int port);
// SLTCPInit on one local IPv4 address (dotted text; null or "" for every interface). A text
// that is no address gives QUAYMB_BAD_ARG; when the socket cannot be bound or listen
// (QUAYMB_OPEN_FAILED), errno says why (EADDRINUSE: the port is taken).
QUAYMB_API int SLTCPInitAt(const char *address, int port);
QUAYMB_API int SLTCP_Wait_Query(int *unit, int *start, int *quantity, int *function,
                                volatile int *stop);
QUAYMB_API int SLTCP_Has_Query(int *unit, int *start, int *quantity, int *function);
QUAYMB_API int SLTCP_Set_Coils(const unsigned char *bits);
QUAYMB_API int SLTCP_Set_Registers(const unsigned short *registers);
QUAYMB_API int SLTCP_Get_Coils(unsigned char *bits);
QUAYMB_API int SLTCP_Get_Registers(unsigned short *registers);
QUAYMB_API int SLTCPClose(void);

#ifdef __cplusplus
}
#endif
