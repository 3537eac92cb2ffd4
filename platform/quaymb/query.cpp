/*
 * Turns raw Modbus traffic into checked queries and builds the replies, with no I/O of its own.
 * The receivers buffer what Feed is given and Next cuts out one frame at a time, so a caller
 * repeats Next until it has nothing more to give. A request PDU then goes through ValidateRequest,
 * which fills the Query that the reply builders and the write decoders read. Those functions do no
 * range checks themselves and depend on the quantity and byteCount limits enforced there.
 */
#include "query.h"

#include <algorithm>
#include <cstring>

namespace quaymb {

using namespace modbus;

namespace {

Verdict Refuse(uint8_t exception, uint8_t *code) {
  *code = exception;
  return Verdict::kException;
}

// The sum is taken in 32 bits, so start 65535 with quantity 2 gives 65537 instead of wrapping to
// 1.
bool RangeFits(uint16_t start, uint16_t quantity) {
  return static_cast<uint32_t>(start) + quantity <= kAddressSpace;
}

}  // namespace

// Fields are stored as they are parsed, so after a refusal q may be partly filled and only kAccept
// makes it usable. Quantity is tested before the address range: a request wrong in both gets
// kIllegalDataValue.
Verdict ValidateRequest(uint8_t slave, const uint8_t *pdu, size_t n, Query *q, uint8_t *code) {
  *q = Query{};
  q->slave = slave;
  q->function = pdu[0];
  const uint8_t f = pdu[0];
  switch (f) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
      if (n != 5) return Refuse(kIllegalDataValue, code);
      q->start = Be16(pdu + 1);
      q->quantity = Be16(pdu + 3);
      const unsigned max = IsBitRead(f) ? kMaxReadBits : kMaxReadRegisters;
      if (q->quantity < 1 || q->quantity > max) return Refuse(kIllegalDataValue, code);
      if (!RangeFits(q->start, q->quantity)) return Refuse(kIllegalDataAddress, code);
      return Verdict::kAccept;
    }
    case kWriteSingleCoil:
    case kWriteSingleRegister:
      if (n != 5) return Refuse(kIllegalDataValue, code);
      q->start = Be16(pdu + 1);
      q->value = Be16(pdu + 3);
      q->quantity = 1;
      if (f == kWriteSingleCoil && q->value != kCoilOn && q->value != 0)
        return Refuse(kIllegalDataValue, code);
      return Verdict::kAccept;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: {
      // Function, start, quantity and byte count take six bytes; they must be present before
      // byteCount can be read and the full length tested.
      if (n < 6) return Refuse(kIllegalDataValue, code);
      q->start = Be16(pdu + 1);
      q->quantity = Be16(pdu + 3);
      q->byteCount = pdu[5];
      const bool bits = f == kWriteMultipleCoils;
      const unsigned max = bits ? kMaxWriteBits : kMaxWriteRegisters;
      if (q->quantity < 1 || q->quantity > max) return Refuse(kIllegalDataValue, code);
      // Coils are packed eight to a byte, rounded up: 10 coils need (10 + 7) / 8 = 2 bytes, 10
      // registers need 20.
      const unsigned want = bits ? (q->quantity + 7u) / 8u : 2u * q->quantity;
      // byteCount must agree with both the quantity and the bytes received, which keeps the memcpy
      // below inside the PDU.
      if (q->byteCount != want || n != 6u + q->byteCount) return Refuse(kIllegalDataValue, code);
      if (!RangeFits(q->start, q->quantity)) return Refuse(kIllegalDataAddress, code);
      std::memcpy(q->data, pdu + 6, q->byteCount);
      return Verdict::kAccept;
    }
    default:
      return Refuse(kIllegalFunction, code);
  }
}

size_t ExceptionReply(uint8_t function, uint8_t code, uint8_t *out) {
  out[0] = static_cast<uint8_t>(function | kExceptionFlag);
  out[1] = code;
  return 2;
}

size_t ReadBitsReply(const Query &q, const uint8_t *bits, uint8_t *out) {
  const unsigned count = ReadReplyByteCount(q.function, q.quantity);
  out[0] = q.function;
  out[1] = static_cast<uint8_t>(count);
  std::memcpy(out + 2, bits, count);
  // With quantity 10 and count 2 the mask is 0x03 and lands on out[3], the second data byte.
  // Multiples of 8 are left out because their mask would be 0 and wipe a full byte.
  if (q.quantity % 8) out[1 + count] &= static_cast<uint8_t>((1u << (q.quantity % 8)) - 1);
  return 2 + count;
}

size_t ReadRegistersReply(const Query &q, const uint16_t *registers, uint8_t *out) {
  out[0] = q.function;
  out[1] = static_cast<uint8_t>(2 * q.quantity);
  for (unsigned i = 0; i < q.quantity; ++i) PutBe16(registers[i], out + 2 + 2 * i);
  return 2 + 2u * q.quantity;
}

size_t WriteReply(const Query &q, uint8_t *out) {
  out[0] = q.function;
  PutBe16(q.start, out + 1);
  const bool single = q.function == kWriteSingleCoil || q.function == kWriteSingleRegister;
  // A single write echoes its value, a multiple write confirms how many items it covered.
  PutBe16(single ? q.value : q.quantity, out + 3);
  return 5;
}

bool WrittenBits(const Query &q, uint8_t *bits256) {
  std::memset(bits256, 0, 256);
  if (q.function == kWriteSingleCoil) {
    bits256[0] = q.value == kCoilOn ? 1 : 0;
    return true;
  }
  if (q.function != kWriteMultipleCoils) return false;
  std::memcpy(bits256, q.data, q.byteCount);
  // Clears the padding: 10 coils sent as FF FF become FF 03. A validated quantity is at least 1,
  // so byteCount - 1 cannot fall below zero.
  if (q.quantity % 8)
    bits256[q.byteCount - 1] &= static_cast<uint8_t>((1u << (q.quantity % 8)) - 1);
  return true;
}

bool WrittenRegisters(const Query &q, uint16_t *registers256) {
  std::fill(registers256, registers256 + 256, uint16_t{0});
  if (q.function == kWriteSingleRegister) {
    registers256[0] = q.value;
    return true;
  }
  if (q.function != kWriteMultipleRegisters) return false;
  for (unsigned i = 0; i < q.quantity; ++i) registers256[i] = Be16(q.data + 2 * i);
  return true;
}

// ---------------------------------------------------------------------------------------
// RTU

void RtuReceiver::Feed(const uint8_t *p, size_t n) {
  buf_.insert(buf_.end(), p, p + n);
  // No frame is longer than 256 bytes: older bytes that would make one longer can start
  // none that is still to come.
  if (buf_.size() > 2 * kMaxRtuFrame) DropFront(buf_.size() - 2 * kMaxRtuFrame);
}

void RtuReceiver::DropFront(size_t n) { buf_.erase(buf_.begin(), buf_.begin() + n); }

// Each pass returns or drops at least one byte, so the loop ends. False without silence leaves a
// possible frame start buffered; false with silence leaves the buffer empty.
bool RtuReceiver::Next(bool silent, std::vector<uint8_t> *frame) {
  for (;;) {
    const size_t have = buf_.size();
    if (have < 4) {
      // Address, function and CRC at the least; a fragment before a silence is noise.
      if (silent) buf_.clear();
      return false;
    }
    const uint8_t f = buf_[1];
    size_t len = 0;  // 0: the function does not say
    if (f >= kReadCoils && f <= kWriteSingleRegister) {
      len = 8;
    } else if (f == kWriteMultipleCoils || f == kWriteMultipleRegisters) {
      if (have < 7) {
        if (!silent) return false;
        DropFront(1);
        continue;
      }
      // Nine fixed bytes surround the data: address, function, start, quantity, byte count and
      // CRC. A byte count of 4 gives a frame of 13.
      len = 9u + buf_[6];
    }
    if (len != 0) {
      if (len > kMaxRtuFrame) {
        DropFront(1);
        continue;
      }
      if (have < len) {
        // More bytes may still complete the frame. After a silence none will, so the first byte
        // cannot be its start.
        if (!silent) return false;
        DropFront(1);
        continue;
      }
      if (CheckCrc16(buf_.data(), len)) {
        frame->assign(buf_.begin(), buf_.begin() + (len - 2));
        DropFront(len);
        return true;
      }
      DropFront(1);
      continue;
    }
    // A function of open length: the frame is everything up to the silence.
    if (!silent && have < kMaxRtuFrame) return false;
    // A full-size buffer is tried even without silence, since one frame cannot hold more.
    const size_t take = std::min(have, kMaxRtuFrame);
    if (CheckCrc16(buf_.data(), take)) {
      frame->assign(buf_.begin(), buf_.begin() + (take - 2));
      DropFront(take);
      return true;
    }
    DropFront(1);
  }
}

// ---------------------------------------------------------------------------------------
// ASCII

void AsciiReceiver::Feed(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == ':') {
      buf_.assign(1, c);  // a new frame starts; an unfinished one is dropped
    } else if (!buf_.empty()) {
      buf_.push_back(c);
      if (buf_.size() > kMaxAsciiFrame) buf_.clear();  // too long: wait for the next ':'
    }
    // The empty test skips line ends outside a frame and one that has just overrun the limit.
    if (c == '\n' && !buf_.empty()) {
      // Next() takes the whole frame; keep it whole until then by stopping here.
      if (pending_.size() < 16) pending_.push_back(std::move(buf_));
      // A moved-from vector has unspecified contents, so it is emptied explicitly. This also
      // discards the frame when 16 are already waiting.
      buf_.clear();
    }
  }
}

bool AsciiReceiver::Next(std::vector<uint8_t> *frame) {
  while (!pending_.empty()) {
    std::vector<uint8_t> chars = std::move(pending_.front());
    pending_.erase(pending_.begin());
    uint8_t bytes[kMaxAsciiFrame / 2];
    const int n = DecodeAsciiFrame(chars.data(), chars.size(), bytes, sizeof bytes);
    // Fewer than two bytes cannot hold address and function; the loop goes on to the next waiting
    // frame.
    if (n >= 2) {
      frame->assign(bytes, bytes + n);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// TCP

void TcpReceiver::Feed(const uint8_t *p, size_t n) { buf_.insert(buf_.end(), p, p + n); }

TcpReceiver::Result TcpReceiver::Next(MbapHeader *h, std::vector<uint8_t> *pdu) {
  if (buf_.size() < kMbapHeaderSize) return Result::kNeedMore;
  *h = ReadMbap(buf_.data());
  if (!MbapAcceptable(*h)) return Result::kBad;
  // The header's length counts from the unit id, after the first six bytes: length 6 makes 12
  // bytes in all, 5 of them PDU.
  const size_t total = 6u + h->length;
  if (buf_.size() < total) return Result::kNeedMore;
  pdu->assign(buf_.begin() + kMbapHeaderSize, buf_.begin() + total);
  buf_.erase(buf_.begin(), buf_.begin() + total);
  return Result::kFrame;
}

}  // namespace quaymb
