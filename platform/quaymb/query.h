// The slave side of the Modbus protocol without I/O: validation of a request PDU, the reply
// PDUs, and the three receivers that cut frames out of a byte stream (RTU by length and line
// silence, ASCII from ':' to CR LF, TCP by the MBAP header). The library's ports feed them
// what the line or socket gave; the fuzz targets feed them anything.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/codec.h"

namespace quaymb {

// A validated request.
struct Query {
  uint8_t slave = 0;  // slave address or unit id
  uint8_t function = 0;
  uint16_t start = 0;      // zero-based protocol address
  uint16_t quantity = 0;   // 1 for functions 5 and 6
  uint16_t value = 0;      // functions 5 and 6: the value written
  uint8_t byteCount = 0;   // functions 15 and 16: the bytes of data
  uint8_t data[256] = {};  // functions 15 and 16: the data bytes as sent
};

enum class Verdict {
  kAccept,     // the query may be served
  kException,  // answer with the exception code given
};

// Validates a request PDU (function code first, n bytes, n >= 1) of slave `slave`. On
// kAccept q holds the query; on kException *code is the exception to send.
Verdict ValidateRequest(uint8_t slave, const uint8_t *pdu, size_t n, Query *q, uint8_t *code);

// Reply PDUs written to out (at least modbus::kMaxPdu bytes); each returns its length.
size_t ExceptionReply(uint8_t function, uint8_t code, uint8_t *out);
// Functions 1 and 2: bit i of the query from bits[i / 8] bit (i % 8); unused bits of the
// last byte are sent as 0.
size_t ReadBitsReply(const Query &q, const uint8_t *bits, uint8_t *out);
// Functions 3 and 4: quantity registers, high byte first.
size_t ReadRegistersReply(const Query &q, const uint16_t *registers, uint8_t *out);
// Functions 5, 6, 15, 16: the normal answer of a write.
size_t WriteReply(const Query &q, uint8_t *out);
// The data of a write: functions 5 and 15 into a bit buffer (5: byte 0 is 1 for on),
// functions 6 and 16 into a register buffer. False for the other kind.
bool WrittenBits(const Query &q, uint8_t *bits256);
bool WrittenRegisters(const Query &q, uint16_t *registers256);

inline bool IsBitRead(uint8_t f) {
  return f == modbus::kReadCoils || f == modbus::kReadDiscreteInputs;
}
inline bool IsRegisterRead(uint8_t f) {
  return f == modbus::kReadHoldingRegisters || f == modbus::kReadInputRegisters;
}
inline bool IsBitWrite(uint8_t f) {
  return f == modbus::kWriteSingleCoil || f == modbus::kWriteMultipleCoils;
}
inline bool IsRegisterWrite(uint8_t f) {
  return f == modbus::kWriteSingleRegister || f == modbus::kWriteMultipleRegisters;
}

// RTU receiver. A frame ends where its function code says (functions 1-6, 15, 16) or, for
// other functions, at a silence of 3.5 characters; bytes that give no valid frame are
// dropped one at a time until one does (resynchronisation).
class RtuReceiver {
 public:
  void Feed(const uint8_t *p, size_t n);
  // The next frame (address and PDU, CRC removed). silent: the line has been quiet for 3.5
  // characters since the last byte, so what is buffered is all there is.
  bool Next(bool silent, std::vector<uint8_t> *frame);
  size_t Buffered() const { return buf_.size(); }
  void Clear() { buf_.clear(); }

 private:
  void DropFront(size_t n);
  std::vector<uint8_t> buf_;
};

// ASCII receiver: a frame runs from ':' to CR LF; anything before ':' is dropped, a new ':'
// restarts the frame, a frame longer than 513 characters or with a wrong LRC is dropped.
class AsciiReceiver {
 public:
  void Feed(const uint8_t *p, size_t n);
  bool Next(std::vector<uint8_t> *frame);  // address and PDU, LRC removed
  size_t Buffered() const { return buf_.size(); }
  void Clear() {
    buf_.clear();
    pending_.clear();
  }

 private:
  std::vector<uint8_t> buf_;                   // the frame being received, from ':'
  std::vector<std::vector<uint8_t>> pending_;  // complete frames up to LF, not yet decoded
};

// TCP receiver of one connection.
class TcpReceiver {
 public:
  enum class Result { kFrame, kNeedMore, kBad };
  void Feed(const uint8_t *p, size_t n);
  // kFrame: *h is the header and pdu the PDU; kBad: the stream is not Modbus (the
  // connection is to be closed).
  Result Next(modbus::MbapHeader *h, std::vector<uint8_t> *pdu);
  size_t Buffered() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace quaymb
