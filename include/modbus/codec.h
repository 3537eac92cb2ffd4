// The Modbus frame codec shared by the master of the tag database and the slave library:
// function-code and exception names, the PDU limits of the protocol, CRC-16 (RTU), LRC and
// hexadecimal digits (ASCII) and the MBAP header (TCP). Pure functions, no state, no I/O.
#pragma once
#include <cstddef>
#include <cstdint>

namespace modbus {

// Function codes by name. A reply with kExceptionFlag set in its function byte is an
// exception reply to the function of the low seven bits.
enum FunctionCode : uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteSingleCoil = 5,
  kWriteSingleRegister = 6,
  kReadExceptionStatus = 7,
  kDiagnostics = 8,
  kLegacyProgram = 9,  // the legacy program and poll functions, replies of open length
  kLegacyPoll = 10,
  kGetCommEventCounter = 11,
  kGetCommEventLog = 12,
  kProgramController = 13,
  kPollController = 14,
  kWriteMultipleCoils = 15,
  kWriteMultipleRegisters = 16,
  kReportServerId = 17,
  kLegacyProgramExtended = 18,
  kReadFileRecord = 20,
  kWriteFileRecord = 21,
  kMaskWriteRegister = 22,
  kReadWriteMultipleRegisters = 23,
  kReadFifoQueue = 24,
  kEncapsulatedInterface = 43,
};
constexpr uint8_t kExceptionFlag = 0x80;

// Exception codes of an exception reply.
enum ExceptionCode : uint8_t {
  kIllegalFunction = 1,
  kIllegalDataAddress = 2,
  kIllegalDataValue = 3,
  kServerDeviceFailure = 4,
};

// Limits of the protocol.
constexpr size_t kMaxPdu = 253;               // function code and data
constexpr size_t kMaxRtuFrame = 256;          // address, PDU, CRC
constexpr size_t kMaxAsciiFrame = 513;        // ':' hex digits CR LF
constexpr size_t kMbapHeaderSize = 7;         // transaction, protocol, length, unit
constexpr size_t kMaxTcpAdu = 260;            // header and PDU
constexpr unsigned kMaxReadBits = 2000;       // functions 1 and 2
constexpr unsigned kMaxReadRegisters = 125;   // functions 3 and 4
constexpr unsigned kMaxWriteBits = 1968;      // function 15
constexpr unsigned kMaxWriteRegisters = 123;  // function 16
constexpr uint32_t kAddressSpace = 65536;     // start + quantity may not exceed it
constexpr uint16_t kCoilOn = 0xFF00;          // function 5's value for on (0 is off)

// CRC-16 of the serial line (polynomial 0xA001 reflected, both check bytes starting at 0xFF).
// The byte sent first is in the low 8 bits of the result.
uint16_t Crc16(const uint8_t *data, size_t n);
// Appends the CRC of out[0..n) at out[n], out[n + 1] (low byte first); returns n + 2.
size_t AppendCrc16(uint8_t *out, size_t n);
// True when the last two bytes of frame[0..n) are the CRC of the bytes before them.
bool CheckCrc16(const uint8_t *frame, size_t n);

// LRC: the two's complement of the 8-bit sum of the bytes.
uint8_t Lrc(const uint8_t *data, size_t n);

// The value of one hexadecimal digit (either case), -1 when c is none.
int HexDigitValue(uint8_t c);
// The upper-case digit of a value 0..15.
inline char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0x0F]; }
// The byte that two digits encode; false when either is not a digit.
bool DecodeHexPair(uint8_t hi, uint8_t lo, uint8_t *out);
// Writes two upper-case digits of b at out.
inline void EncodeHexPair(uint8_t b, uint8_t *out) {
  out[0] = static_cast<uint8_t>(HexDigit(b >> 4));
  out[1] = static_cast<uint8_t>(HexDigit(b));
}

// An ASCII frame of bytes[0..n): ':' the digits of the bytes and of their LRC, CR LF.
// out must hold 2 * n + 5 characters; returns the count written.
size_t EncodeAsciiFrame(const uint8_t *bytes, size_t n, uint8_t *out);
// Decodes an ASCII frame from ':' to CR LF inclusive into bytes (LRC checked and removed).
// Returns the byte count, or -1 when the frame is malformed, too long for cap or its LRC is
// wrong.
int DecodeAsciiFrame(const uint8_t *frame, size_t n, uint8_t *bytes, size_t cap);

// The MBAP header in front of a TCP PDU.
struct MbapHeader {
  uint16_t transaction = 0;
  uint16_t protocol = 0;  // 0 for Modbus
  uint16_t length = 0;    // the unit byte and the PDU
  uint8_t unit = 0;
};
// Reads a header from 7 bytes.
MbapHeader ReadMbap(const uint8_t *p);
// Writes a header into 7 bytes.
void WriteMbap(const MbapHeader &h, uint8_t *p);
// True when a header announces a Modbus frame of a length the protocol allows (protocol 0,
// length 2..254: the unit and 1..253 bytes of PDU).
bool MbapAcceptable(const MbapHeader &h);

// The byte count a read reply carries for function 1..4 and a quantity.
inline unsigned ReadReplyByteCount(uint8_t function, unsigned quantity) {
  return function <= kReadDiscreteInputs ? (quantity + 7) / 8 : 2 * quantity;
}

// Big-endian 16-bit helpers of the PDU.
inline uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBe16(uint16_t v, uint8_t *p) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace modbus
