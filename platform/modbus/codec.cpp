#include "modbus/codec.h"

#include <array>

namespace modbus {
namespace {

// The CRC-16 tables of the serial line, one per check byte, generated at compile time. The
// table-driven form keeps the two check bytes apart: the index is taken with the byte sent
// first, which holds the low 8 bits of the running CRC.
struct CrcTables {
  std::array<uint8_t, 256> first{};
  std::array<uint8_t, 256> second{};
};

constexpr CrcTables MakeCrcTables() {
  CrcTables t;
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k)
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    t.first[i] = static_cast<uint8_t>(crc & 0xFF);
    t.second[i] = static_cast<uint8_t>(crc >> 8);
  }
  return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

}  // namespace

uint16_t Crc16(const uint8_t *data, size_t n) {
  uint8_t first = 0xFF;
  uint8_t second = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t idx = first ^ data[i];
    first = static_cast<uint8_t>(second ^ kCrc.first[idx]);
    second = kCrc.second[idx];
  }
  return static_cast<uint16_t>(first | (second << 8));
}

size_t AppendCrc16(uint8_t *out, size_t n) {
  const uint16_t crc = Crc16(out, n);
  out[n] = static_cast<uint8_t>(crc & 0xFF);
  out[n + 1] = static_cast<uint8_t>(crc >> 8);
  return n + 2;
}

bool CheckCrc16(const uint8_t *frame, size_t n) {
  if (n < 3) return false;
  const uint16_t crc = Crc16(frame, n - 2);
  return frame[n - 2] == (crc & 0xFF) && frame[n - 1] == (crc >> 8);
}

uint8_t Lrc(const uint8_t *data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return static_cast<uint8_t>(0u - sum);
}

int HexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool DecodeHexPair(uint8_t hi, uint8_t lo, uint8_t *out) {
  const int h = HexDigitValue(hi), l = HexDigitValue(lo);
  if (h < 0 || l < 0) return false;
  *out = static_cast<uint8_t>((h << 4) | l);
  return true;
}

size_t EncodeAsciiFrame(const uint8_t *bytes, size_t n, uint8_t *out) {
  size_t k = 0;
  out[k++] = ':';
  for (size_t i = 0; i < n; ++i, k += 2) EncodeHexPair(bytes[i], out + k);
  EncodeHexPair(Lrc(bytes, n), out + k);
  k += 2;
  out[k++] = '\r';
  out[k++] = '\n';
  return k;
}

int DecodeAsciiFrame(const uint8_t *frame, size_t n, uint8_t *bytes, size_t cap) {
  // ':' at least one byte and the LRC (four digits), CR LF.
  if (n < 7 || frame[0] != ':' || frame[n - 2] != '\r' || frame[n - 1] != '\n') return -1;
  const size_t digits = n - 3;
  if (digits % 2 != 0) return -1;
  const size_t count = digits / 2;  // the LRC included
  if (count - 1 > cap) return -1;
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b;
    if (!DecodeHexPair(frame[1 + 2 * i], frame[2 + 2 * i], &b)) return -1;
    sum = static_cast<uint8_t>(sum + b);
    if (i + 1 < count) bytes[i] = b;
  }
  // The sum of the bytes and their LRC is 0.
  if (sum != 0) return -1;
  return static_cast<int>(count - 1);
}

MbapHeader ReadMbap(const uint8_t *p) {
  MbapHeader h;
  h.transaction = Be16(p);
  h.protocol = Be16(p + 2);
  h.length = Be16(p + 4);
  h.unit = p[6];
  return h;
}

void WriteMbap(const MbapHeader &h, uint8_t *p) {
  PutBe16(h.transaction, p);
  PutBe16(h.protocol, p + 2);
  PutBe16(h.length, p + 4);
  p[6] = h.unit;
}

bool MbapAcceptable(const MbapHeader &h) {
  return h.protocol == 0 && h.length >= 2 && h.length <= kMaxPdu + 1;
}

}  // namespace modbus
