// Station packets and archive records built by hand, byte by byte, for the link's tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace linktest {

using testbytes::Bytes;

// One packet from the station: big-endian header of 18 bytes, payload, trailer.
inline std::string Packet(uint32_t id, uint32_t total, uint16_t type, std::string_view payload,
                          uint8_t seq, std::string_view trailer = "morvax",
                          int payloadLength = -1) {
  std::string s;
  auto be32 = [&](uint32_t v) {
    for (int k = 24; k >= 0; k -= 8) s += char(uint8_t(v >> k));
  };
  auto be16 = [&](uint16_t v) {
    s += char(uint8_t(v >> 8));
    s += char(uint8_t(v));
  };
  be32(id);
  be32(total);
  be16(type);
  be16(uint16_t(payloadLength < 0 ? payload.size() : size_t(payloadLength)));
  s += char(0);
  s += char(seq);
  be32(0);
  s.append(payload);
  s.append(trailer);
  return s;
}

// A whole message in `parts` packets of near-equal size.
inline std::string Message(uint32_t id, uint16_t type, std::string_view payload, int parts) {
  std::string s;
  size_t chunk = (payload.size() + size_t(parts) - 1) / size_t(parts);
  for (int i = 0; i < parts; ++i) {
    size_t from = std::min(payload.size(), size_t(i) * chunk);
    size_t n = std::min(chunk, payload.size() - from);
    s += Packet(id, uint32_t(payload.size()), type, payload.substr(from, n), uint8_t(i + 1));
  }
  return s;
}

// Class tags: a new class (0xFFFF, schema, name length, name) or one written before.
inline Bytes NewClass(std::string_view name) {
  return Bytes().w(0xFFFF).w(1).w(uint16_t(name.size())).raw(name);
}
inline Bytes OldClass(uint16_t index) { return Bytes().w(uint16_t(0x8000 | index)); }

// The fields of one VirtualTag record after its class tag; `value` is the VARIANT bytes
// (type word and value).
inline Bytes TagFields(std::string_view name, const Bytes &value, uint16_t quality, uint16_t id,
                       uint8_t kind, uint8_t sub, uint16_t addr, uint16_t vtWord) {
  return Bytes().text(name).add(value).w(quality).w(id).b(kind).b(sub).w(addr).w(vtWord);
}
inline Bytes I2(int16_t v) { return Bytes().w(2).w(uint16_t(v)); }
inline Bytes I4(int32_t v) { return Bytes().w(3).d(uint32_t(v)); }
inline Bytes R8(double v) { return Bytes().w(5).f64(v); }
// A text value: its byte length as a DWORD, then its UTF-16LE code units.
inline Bytes Bstr(std::u16string_view t) {
  Bytes b;
  b.w(8).d(uint32_t(t.size() * 2));
  for (char16_t c : t) b.w(uint16_t(c));
  return b;
}
// The same for ASCII text.
inline Bytes Bstr(std::string_view ascii) {
  std::u16string u;
  for (char c : ascii) u += char16_t(uint8_t(c));
  return Bstr(std::u16string_view(u));
}

}  // namespace linktest
