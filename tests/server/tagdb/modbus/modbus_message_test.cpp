// Modbus message framing, completeness and reply checks.
#include "tagdb/modbus/modbus_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/modbus/modbus_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the result stays valid after the message is reset or refilled.
// FrameLength bounds the copy because the frame buffer is larger than its content.
Bytes FrameOf(const CModbusMessage &m) { return Bytes(m.Frame(), m.Frame() + m.FrameLength()); }
std::string TextOf(const CModbusMessage &m) {
  return std::string(m.Frame(), m.Frame() + m.FrameLength());
}

// Stores bytes as a received reply of the message's request and marks it as the
// transaction does for a matching reply.
void Receive(CModbusMessage &m, const Bytes &reply) {
  m.Reset();
  for (uint8_t b : reply) m.AppendReceived(b);
  m.SetState(kMsgComplete);
}

// The CRC goes out low byte first: 0xCDC5 appears on the wire as C5 CD. The builder returns a
// pointer the caller owns, hence the unique_ptr.
TEST(ModbusMessage, RtuReadRequestMatchesReferenceVector) {
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingRtu, 1, 3, 0, 10));
  EXPECT_EQ(FrameOf(*m), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_EQ(m->State(), kMsgComplete);
}

TEST(ModbusMessage, CrcAgreesWithIndependentBitwiseCrc) {
  Bytes data;
  // Compares the CRC of each growing prefix, 1 to 300 bytes long. As 37 is odd, the first 256
  // steps produce each byte value once.
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<uint8_t>(i * 37 + 11));
    EXPECT_EQ(ModbusCrc16(data.data(), data.size()), peers::Crc16(data.data(), data.size())) << i;
  }
}

TEST(ModbusMessage, AsciiReadRequestCarriesLrcAndCrLf) {
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingAscii, 1, 3, 0, 10));
  // The bytes 01 03 00 00 00 0A sum to 0x0E, whose two's complement is F2.
  EXPECT_EQ(TextOf(*m), ":01030000000AF2\r\n");
  // Hex digits are upper case; the LRC is the two's complement of the byte sum.
  std::unique_ptr<CModbusMessage> m2(BuildModbusRequest(kFramingAscii, 0xF7, 1, 0xABCD, 0x1234));
  // The byte sum is 0x2B6; its low byte B6 negates to 4A, so carries out of the byte are dropped.
  EXPECT_EQ(TextOf(*m2), ":F701ABCD1234" + std::string("4A") + "\r\n");
}

TEST(ModbusMessage, RequestFunctionByArea) {
  const struct {
    int area;
    // Areas 0 to 3 do not map to the function codes in numeric order: area 0 reads with function 2
    // and area 1 with function 1.
    uint8_t function;
  } cases[] = {{0, 2}, {1, 1}, {2, 4}, {3, 3}};
  for (auto c : cases) {
    std::unique_ptr<CModbusMessage> rtu(BuildModbusRequest(kFramingRtu, 7, c.area, 0x0102, 0x0304));
    EXPECT_EQ(FrameOf(*rtu), peers::WithCrc({7, c.function, 1, 2, 3, 4})) << c.area;
    std::unique_ptr<CModbusMessage> tcp(BuildModbusRequest(kFramingTcp, 7, c.area, 0x0102, 0x0304));
    // The six leading bytes are the TCP header: transaction 0, protocol 0 and length 6, which
    // counts the slave address, the function and four bytes of address and quantity. No check
    // bytes follow.
    EXPECT_EQ(FrameOf(*tcp), (Bytes{0, 0, 0, 0, 0, 6, 7, c.function, 1, 2, 3, 4})) << c.area;
    // An RTU request is already complete once built, whereas a TCP request starts out unfinished.
    EXPECT_EQ(tcp->State(), kMsgNotFinished);
  }
}

// The builder still returns a message for an unknown area, so callers must look at the result of
// NoteRequest to learn that the request is unusable.
TEST(ModbusMessage, AreaOutsideTablesGivesRequestWithoutFunction) {
  for (int pv : {kFramingRtu, kFramingAscii, kFramingTcp}) {
    std::unique_ptr<CModbusMessage> m(BuildModbusRequest(pv, 1, 9, 0, 1));
    EXPECT_FALSE(m->NoteRequest()) << pv;
  }
}

TEST(ModbusMessage, FramingChosenByProtocolVariant) {
  const struct {
    int pv;
    // Only 0 and 3 select a serial framing here; the other values tried, including a negative one,
    // fall back to TCP.
    int framing;
  } cases[] = {
      {0, kFramingRtu}, {3, kFramingAscii}, {1, kFramingTcp}, {2, kFramingTcp}, {-5, kFramingTcp}};
  for (auto c : cases) {
    std::unique_ptr<CModbusMessage> m(NewModbusMessage(c.pv));
    EXPECT_EQ(m->Framing(), c.framing) << c.pv;
  }
}

TEST(ModbusMessage, ResetFillsFrameAndClearsState) {
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingRtu, 1, 3, 0, 1));
  Receive(*m, peers::WithCrc({1, 3, 2, 0, 42}));
  EXPECT_EQ(m->GetRegister(0), 42);
  m->Reset();
  EXPECT_EQ(m->FrameLength(), 0);
  EXPECT_EQ(m->DataLength(), 0);
  EXPECT_EQ(m->State(), kMsgNotFinished);
  // Reset overwrites the whole 1024-byte buffer, not just the used part, so no byte of the
  // previous frame remains behind the new length.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(m->Frame()[i], 0xCD) << i;
}

// Length at which an RTU reply counts as complete, by function code (0 = never).
TEST(ModbusMessage, RtuCompleteLengthTable) {
  const struct {
    uint8_t function;
    uint8_t byteCount;  // frame byte 2
    // Where byte 2 is a count, the total is 3 leading bytes, the data and 2 CRC bytes: function 3
    // with count 20 completes at 25. Functions such as 5 or 16 have a fixed length. With the high
    // bit set the reply is an exception of 5 bytes, so the 9 given for 0x81 is ignored.
    int completeAt;
  } cases[] = {
      {1, 2, 7},    {2, 1, 6},    {3, 20, 25}, {4, 2, 7},   {5, 0, 8},  {6, 0, 8},  {7, 0, 5},
      {11, 0, 8},   {15, 0, 8},   {16, 0, 8},  {22, 0, 10}, {12, 4, 9}, {17, 3, 8}, {21, 6, 11},
      {0x83, 2, 5}, {0x81, 9, 5}, {8, 0, 0},   {9, 0, 0},   {10, 0, 0}, {13, 0, 0}, {14, 0, 0},
      {18, 0, 0},   {0, 0, 0},    {23, 0, 0},  {100, 0, 0},
  };
  for (auto c : cases) {
    CModbusRtuMessage m;
    int completeAt = 0;
    // Feeds one byte at a time and stops at the first length reported complete. The limit of 40
    // lies above the longest expected length, 25, so a result of 0 means completion was never
    // reported.
    for (int len = 1; len <= 40 && !completeAt; ++len) {
      uint8_t b = len == 1 ? 1 : len == 2 ? c.function : len == 3 ? c.byteCount : 0;
      m.AppendReceived(b);
      if (m.IsReplyComplete()) completeAt = len;
    }
    EXPECT_EQ(completeAt, c.completeAt) << "function " << int(c.function);
  }
}

// Completion looks at length and the final line feed, not at content: "123456789\n" passes without
// a colon or carriage return. ":0102030\n" fails because only eight characters precede the line
// feed.
TEST(ModbusMessage, AsciiCompleteAtLineFeedAfterNineCharacters) {
  const struct {
    std::string text;
    bool complete;
  } cases[] = {
      {":010302002AD0\r\n", true}, {":010302002AD0\r", false}, {":01\r\n", false},
      {":0102030\r\n", true},      {"123456789\n", true},      {":0102030\n", false},
  };
  for (auto &c : cases) {
    CModbusAsciiMessage m;
    m.Reset();
    for (char ch : c.text) m.AppendReceived(static_cast<uint8_t>(ch));
    EXPECT_EQ(m.IsReplyComplete(), c.complete) << c.text;
  }
}

TEST(ModbusMessage, RtuRegisterReplyDecodes) {
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingRtu, 1, 3, 0, 1));
  // NoteRequest must run before Reset, while the request is still in the buffer; CheckReply later
  // compares the reply with what was noted.
  ASSERT_TRUE(m->NoteRequest());
  m->Reset();
  Bytes reply = peers::WithCrc({1, 3, 2, 0, 0x2A});
  for (size_t i = 0; i < reply.size(); ++i) {
    EXPECT_FALSE(m->IsReplyComplete()) << i;
    m->AppendReceived(reply[i]);
  }
  EXPECT_TRUE(m->IsReplyComplete());
  EXPECT_EQ(m->FrameLength(), 7);
  m->SetState(kMsgComplete);
  EXPECT_EQ(m->CheckReply(), kMsgComplete);
  EXPECT_EQ(m->GetSlaveAddress(), 1);
  EXPECT_EQ(m->GetFunctionCode(), 3);
  EXPECT_EQ(m->GetRegister(0), 42);
}

TEST(ModbusMessage, BitsAreLeastSignificantFirst) {
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingRtu, 1, 1, 0, 16));
  ASSERT_TRUE(m->NoteRequest());
  Receive(*m, peers::WithCrc({1, 1, 2, 0x00, 0x02}));
  ASSERT_EQ(m->CheckReply(), kMsgComplete);
  // Bit 9 is bit 1 of the second data byte, 0x02. A set bit reads as 0xFFFF rather than 1.
  for (int n = 0; n < 16; ++n) EXPECT_EQ(m->GetBit(n), n == 9 ? 0xFFFF : 0) << n;
}

TEST(ModbusMessage, GettersStopAtTheData) {
  // The byte count claims 200 bytes but only 2 came: readers give 0 past what arrived.
  CModbusRtuMessage m;
  // The last two bytes take the place of the CRC and do not count as data, so register 0 is the
  // only one present. Register 99 and bit 1599 are the last ones the claimed 200 bytes would hold.
  Receive(m, {1, 3, 200, 0x12, 0x34, 0x00, 0x00});
  EXPECT_EQ(m.GetRegister(0), 0x1234);
  for (int n : {1, 2, 99, 100000, -1}) EXPECT_EQ(m.GetRegister(n), 0) << n;
  for (int n : {16, 40, 1599, -3}) EXPECT_EQ(m.GetBit(n), 0) << n;
  EXPECT_LE(m.DataLength(), 2);

  CModbusTcpMessage t;
  // A received TCP reply is stored without its header, so it starts at the slave address, and its
  // data runs to the end of the frame.
  Receive(t, {1, 3, 250, 0xAB, 0xCD});
  EXPECT_EQ(t.GetRegister(0), 0xABCD);
  EXPECT_EQ(t.GetRegister(1), 0);

  CModbusAsciiMessage a;
  Receive(a, peers::AsciiFrame({1, 3, 100, 0x00, 0x07}));
  EXPECT_EQ(a.GetRegister(0), 7);
  EXPECT_EQ(a.GetRegister(1), 0);

  CModbusRtuMessage empty;
  EXPECT_EQ(empty.GetRegister(0), 0);
  EXPECT_EQ(empty.GetBit(0), 0);
}

Bytes Corrupt(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}

// The reply check of each framing against one request: read 2 holding registers from
// slave 5 at address 0x10.
TEST(ModbusMessage, ReplyCheckTable) {
  // Two registers make 4 data bytes, which both the byte count and the number of bytes received
  // must match. A reply that is consistent in itself but holds one or three registers is still
  // rejected.
  const Bytes good = {5, 3, 4, 0x00, 0x01, 0x00, 0x02};
  const Bytes exception = {5, 0x83, 0x02};
  const struct {
    const char *name;
    Bytes pdu;
    bool corruptCheck;
    int state;
  } cases[] = {
      {"good", good, false, kMsgComplete},
      {"bad check", good, true, kMsgBadFrame},
      {"exception", exception, false, kMsgException},
      {"exception with extra byte", {5, 0x83, 0x02, 0x00}, false, kMsgBadFrame},
      {"wrong slave", {6, 3, 4, 0, 1, 0, 2}, false, kMsgBadFrame},
      {"wrong function", {5, 4, 4, 0, 1, 0, 2}, false, kMsgBadFrame},
      {"byte count lies high", {5, 3, 6, 0, 1, 0, 2}, false, kMsgBadFrame},
      {"byte count lies low", {5, 3, 2, 0, 1, 0, 2}, false, kMsgBadFrame},
      {"fewer registers than asked", {5, 3, 2, 0, 1}, false, kMsgBadFrame},
      {"more registers than asked", {5, 3, 6, 0, 1, 0, 2, 0, 3}, false, kMsgBadFrame},
      {"no byte count", {5, 3}, false, kMsgBadFrame},
  };
  for (int framing : {kFramingRtu, kFramingAscii, kFramingTcp}) {
    for (auto &c : cases) {
      std::unique_ptr<CModbusMessage> m(BuildModbusRequest(framing, 5, 3, 0x10, 2));
      ASSERT_TRUE(m->NoteRequest());
      Bytes wire;
      if (framing == kFramingRtu) {
        wire = peers::WithCrc(c.pdu);
        if (c.corruptCheck) wire = Corrupt(wire, wire.size() - 1);
      } else if (framing == kFramingAscii) {
        wire = peers::AsciiFrame(c.pdu);
        // Changes the last LRC digit, just before CR LF, to a different valid hex digit, so the
        // frame fails on the checksum and not on its syntax.
        if (c.corruptCheck) wire[wire.size() - 3] = wire[wire.size() - 3] == '0' ? '1' : '0';
      } else {
        if (c.corruptCheck) continue;  // TCP carries no check
        wire = c.pdu;
      }
      Receive(*m, wire);
      EXPECT_EQ(m->CheckReply(), c.state) << c.name << " framing " << framing;
      // CheckReply also stores its verdict in the message, so a later State call returns the same
      // result.
      EXPECT_EQ(m->State(), c.state) << c.name;
    }
  }
}

TEST(ModbusMessage, ShortAndMalformedRepliesAreBadFrames) {
  const struct {
    int framing;
    Bytes wire;
  } cases[] = {
      {kFramingRtu, {}},
      {kFramingRtu, {5}},
      {kFramingRtu, {5, 3, 0}},
      {kFramingTcp, {5}},
      {kFramingTcp, {}},
      {kFramingAscii, {':', '0', '5', '\r', '\n'}},
      {kFramingAscii, {'0', '5', '0', '3', '0', '0', 'F', '8', '\r', '\n'}},       // no ':'
      {kFramingAscii, {':', '0', '5', '0', '3', '0', '0', 'F', '8', '\n', '\r'}},  // no CR LF
      {kFramingAscii,
       {':', '0', '5', '0', '3', '0', '0', 'F', '8', '9', '\r', '\n'}},            // odd digits
      {kFramingAscii, {':', '0', '5', 'G', '3', '0', '0', 'F', '8', '\r', '\n'}},  // not hex
  };
  for (auto &c : cases) {
    std::unique_ptr<CModbusMessage> m(NewModbusMessage(c.framing));
    Receive(*m, c.wire);
    EXPECT_EQ(m->CheckReply(), kMsgBadFrame) << c.framing << " " << c.wire.size();
  }
}

TEST(ModbusMessage, CheckReplyKeepsEveryStateButComplete) {
  for (int s : {kMsgNotFinished, kMsgTransportFailure, kMsgBadFrame, kMsgException}) {
    CModbusRtuMessage m;
    // The frame carries a valid CRC, yet a state set earlier, such as a transport failure, is
    // returned unchanged and not upgraded to complete.
    Receive(m, peers::WithCrc({1, 3, 2, 0, 1}));
    m.SetState(s);
    EXPECT_EQ(m.CheckReply(), s);
  }
}

TEST(ModbusMessage, CoilAndWriteRepliesCheckTheirLength) {
  // Coils: 10 coils need 2 data bytes.
  std::unique_ptr<CModbusMessage> m(BuildModbusRequest(kFramingRtu, 1, 1, 0, 10));
  ASSERT_TRUE(m->NoteRequest());
  Receive(*m, peers::WithCrc({1, 1, 2, 0xFF, 0x03}));
  EXPECT_EQ(m->CheckReply(), kMsgComplete);
  // The second reply is checked against the same noted request. Its CRC and byte count are right,
  // but 8 bits cannot cover 10 coils.
  Receive(*m, peers::WithCrc({1, 1, 1, 0xFF}));
  EXPECT_EQ(m->CheckReply(), kMsgBadFrame);

  // A single-register write echoes 6 bytes.
  CModbusRtuMessage w;
  // Builds the write request by hand; Finish closes the frame before NoteRequest reads it.
  for (uint8_t b : {1, 6, 0, 5, 0x12, 0x34}) w.AppendByte(b);
  w.Finish();
  ASSERT_TRUE(w.NoteRequest());
  Receive(w, peers::WithCrc({1, 6, 0, 5, 0x12, 0x34}));
  EXPECT_EQ(w.CheckReply(), kMsgComplete);
  // The CRC is computed over the shortened echo, so the missing byte is what makes the check fail.
  Receive(w, peers::WithCrc({1, 6, 0, 5, 0x12}));
  EXPECT_EQ(w.CheckReply(), kMsgBadFrame);
}

}  // namespace
