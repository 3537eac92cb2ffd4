// What the three query fuzz targets share: every frame a receiver gives is validated and
// answered the way the library does it, and the promises the slave threads rely on are
// checked (a broken one aborts, which the fuzzer reports).
#pragma once
#include <cstdlib>
#include <cstring>

#include "query.h"

namespace quaymbfuzz {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

inline void ServeFrame(uint8_t slave, const uint8_t *pdu, size_t n) {
  Require(n >= 1 && n <= modbus::kMaxPdu);
  quaymb::Query q;
  uint8_t code = 0;
  uint8_t out[modbus::kMaxPdu];
  uint8_t bits[256];
  uint16_t regs[256];
  if (quaymb::ValidateRequest(slave, pdu, n, &q, &code) == quaymb::Verdict::kException) {
    Require(code >= 1 && code <= 3);
    Require(quaymb::ExceptionReply(pdu[0], code, out) == 2);
    return;
  }
  Require(q.quantity >= 1 && uint32_t(q.start) + q.quantity <= modbus::kAddressSpace);
  std::memset(bits, 0xFF, sizeof bits);
  for (auto &r : regs) r = 0xFFFF;
  size_t len = 0;
  if (quaymb::IsBitRead(q.function)) {
    Require(q.quantity <= modbus::kMaxReadBits);
    len = quaymb::ReadBitsReply(q, bits, out);
  } else if (quaymb::IsRegisterRead(q.function)) {
    Require(q.quantity <= modbus::kMaxReadRegisters);
    len = quaymb::ReadRegistersReply(q, regs, out);
  } else if (quaymb::IsBitWrite(q.function)) {
    Require(q.quantity <= modbus::kMaxWriteBits);
    Require(quaymb::WrittenBits(q, bits));
    len = quaymb::WriteReply(q, out);
  } else {
    Require(quaymb::IsRegisterWrite(q.function));
    Require(q.quantity <= modbus::kMaxWriteRegisters);
    Require(quaymb::WrittenRegisters(q, regs));
    len = quaymb::WriteReply(q, out);
  }
  Require(len >= 2 && len <= modbus::kMaxPdu);
}

// Splits the input into pieces whose sizes the input's own bytes choose.
template <class Feed>
void InPieces(const uint8_t *data, size_t size, Feed feed) {
  size_t i = 0;
  while (i < size) {
    const size_t piece = 1 + data[i] % 64;
    const size_t n = piece < size - i ? piece : size - i;
    feed(data + i, n, i + n == size);
    i += n;
  }
}

}  // namespace quaymbfuzz
