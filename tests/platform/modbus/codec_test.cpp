// The shared Modbus codec against published frames and against the CRC of the libmodbus
// peer's own helper.
#include "modbus/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/modbus/modbus_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ModbusCodec, Crc16OfKnownFrames) {
  struct Case {
    Bytes frame;  // with its CRC, low byte first
  };
  const std::vector<Case> cases = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
      {{0x01, 0x04, 0x02, 0xFF, 0xFF, 0xB8, 0x80}},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(modbus::CheckCrc16(c.frame.data(), c.frame.size()));
    Bytes b(c.frame.begin(), c.frame.end() - 2);
    b.resize(b.size() + 2);
    EXPECT_EQ(modbus::AppendCrc16(b.data(), b.size() - 2), c.frame.size());
    EXPECT_EQ(b, c.frame);
    Bytes broken = c.frame;
    broken[1] ^= 0x40;
    EXPECT_FALSE(modbus::CheckCrc16(broken.data(), broken.size()));
  }
  // Every length of a running pattern agrees with the peers' bitwise CRC.
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(modbus::Crc16(data.data(), data.size()), peers::Crc16(data.data(), data.size())) << i;
    data.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
  EXPECT_FALSE(modbus::CheckCrc16(data.data(), 2));  // too short to hold a CRC
}

TEST(ModbusCodec, AsciiFramesEncodeAndDecode) {
  const Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(modbus::Lrc(req.data(), req.size()), 0xF2);
  uint8_t out[64];
  const size_t n = modbus::EncodeAsciiFrame(req.data(), req.size(), out);
  EXPECT_EQ(std::string(out, out + n), ":01030000000AF2\r\n");

  struct Case {
    std::string frame;
    int bytes;  // -1: refused
  };
  const std::vector<Case> cases = {
      {":01030000000AF2\r\n", 6},
      {":01030000000af2\r\n", 6},   // lower-case digits are read too
      {":01030000000AF3\r\n", -1},  // wrong LRC
      {":01030000000AF\r\n", -1},   // odd digit count
      {":0103000000GAF2\r\n", -1},  // not a digit
      {":01030000000AF2\n", -1},    // no CR
      {"01030000000AF2\r\n", -1},   // no ':'
      {":FF01\r\n", 1},             // the shortest frame: one byte and its LRC
      {":\r\n", -1},
  };
  for (const auto &c : cases) {
    uint8_t bytes[64];
    const int got = modbus::DecodeAsciiFrame(reinterpret_cast<const uint8_t *>(c.frame.data()),
                                             c.frame.size(), bytes, sizeof bytes);
    EXPECT_EQ(got, c.bytes) << c.frame;
    if (c.bytes == 6) {
      EXPECT_EQ(Bytes(bytes, bytes + 6), req);
    }
  }
  uint8_t small[3];
  EXPECT_EQ(modbus::DecodeAsciiFrame(reinterpret_cast<const uint8_t *>(":01030000000AF2\r\n"), 17,
                                     small, sizeof small),
            -1);  // does not fit the caller's buffer
}

TEST(ModbusCodec, MbapHeader) {
  const uint8_t wire[7] = {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x11};
  const auto h = modbus::ReadMbap(wire);
  EXPECT_EQ(h.transaction, 0x1234);
  EXPECT_EQ(h.protocol, 0);
  EXPECT_EQ(h.length, 6);
  EXPECT_EQ(h.unit, 0x11);
  uint8_t back[7];
  modbus::WriteMbap(h, back);
  EXPECT_EQ(Bytes(back, back + 7), Bytes(wire, wire + 7));
  struct Case {
    uint16_t protocol, length;
    bool ok;
  };
  for (const Case &c : std::vector<Case>{
           {0, 2, true}, {0, 254, true}, {0, 1, false}, {0, 255, false}, {1, 6, false}}) {
    modbus::MbapHeader x;
    x.protocol = c.protocol;
    x.length = c.length;
    EXPECT_EQ(modbus::MbapAcceptable(x), c.ok) << c.protocol << " " << c.length;
  }
}

TEST(ModbusCodec, ReadReplyByteCounts) {
  EXPECT_EQ(modbus::ReadReplyByteCount(modbus::kReadCoils, 1), 1u);
  EXPECT_EQ(modbus::ReadReplyByteCount(modbus::kReadDiscreteInputs, 9), 2u);
  EXPECT_EQ(modbus::ReadReplyByteCount(modbus::kReadCoils, 2000), 250u);
  EXPECT_EQ(modbus::ReadReplyByteCount(modbus::kReadHoldingRegisters, 125), 250u);
  // The largest answers fit an RTU frame.
  EXPECT_LE(1 + 2 + modbus::ReadReplyByteCount(modbus::kReadCoils, modbus::kMaxReadBits) + 2,
            modbus::kMaxRtuFrame);
}

}  // namespace
