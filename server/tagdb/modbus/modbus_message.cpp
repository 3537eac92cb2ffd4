/*
 * Builds Modbus requests and checks and decodes their replies in three framings, using one frame
 * buffer for both directions. A request is appended byte by byte and closed by Finish; NoteRequest
 * must then run before the reply overwrites the frame, since CheckPdu compares the reply with what
 * it noted. CheckReply judges a reply only once the state is kMsgComplete: it verifies the
 * framing's own check, if there is one, and passes the bare PDU to CheckPdu. The bit and register
 * getters decode the data on first use and keep it until Reset.
 */
#include "tagdb/modbus/modbus_message.h"

#include "modbus/codec.h"

#include <algorithm>
#include <cstring>

using modbus::HexDigitValue;

// ---------------------------------------------------------------------------------------
// CModbusMessage

CModbusMessage::CModbusMessage() { Reset(); }

CModbusMessage::~CModbusMessage() = default;

void CModbusMessage::Reset() {
  m_frameLength = 0;
  m_dataLength = 0;
  std::memset(m_frame, 0xCD, 1024);
  // Dropping the decoded data makes HasData false, so the next getter decodes the new frame
  // instead of answering from the old one.
  m_data.reset();
  m_replyTime = FILETIME{0, 0};
  m_state = kMsgNotFinished;
}

// Reads through the virtual RequestByte, so the same offsets serve all framings: 0 slave, 1
// function, 4 and 5 the count. The old note is withdrawn first, so a refused request cannot leave
// an earlier one in force. A read request for 10 holding registers notes 20 expected bytes.
bool CModbusMessage::NoteRequest() {
  BYTE slave = 0, function = 0;
  m_requestNoted = false;
  m_expectedByteCount = -1;
  if (!RequestByte(0, &slave) || !RequestByte(1, &function) || function == 0) return false;
  m_requestSlave = slave;
  m_requestFunction = function;
  BYTE ch = 0, cl = 0;
  if (function >= modbus::kReadCoils && function <= modbus::kReadInputRegisters &&
      RequestByte(4, &ch) && RequestByte(5, &cl)) {
    const unsigned count = (ch << 8) | cl;
    m_expectedByteCount = static_cast<int>(modbus::ReadReplyByteCount(function, count));
  }
  m_requestNoted = true;
  return true;
}

bool CModbusMessage::AppendReceived(BYTE b) {
  if (m_frameLength >= kFrameSize) return false;
  m_frame[m_frameLength++] = b;
  return true;
}

// The source must not point into this object's own frame, because Reset overwrites the start of it
// before the copy. Bytes beyond kFrameSize are dropped.
void CModbusMessage::StoreReceived(const BYTE *data, size_t n) {
  Reset();
  n = std::min<size_t>(n, kFrameSize);
  if (n) std::memcpy(m_frame, data, n);
  m_frameLength = static_cast<WORD>(n);
}

void CModbusMessage::MakeData(const BYTE *src, size_t count) {
  // The pointer is set even for a count of 0; HasData relies on that to see that decoding has been
  // done.
  m_data = std::make_unique<BYTE[]>(count ? count : 1);
  if (count) std::memcpy(m_data.get(), src, count);
  m_dataLength = static_cast<WORD>(count);
}

// Bits count from the lowest bit of the first byte: n = 10 is bit 2 of byte 1. The limit is whole
// bytes received, so padding bits in the last byte are readable too.
WORD CModbusMessage::BitOfData(int n) const {
  if (n < 0 || !m_data) return 0;
  size_t byte = static_cast<size_t>(n) / 8;
  if (byte >= m_dataLength) return 0;
  return (m_data[byte] >> (n % 8)) & 1 ? 0xFFFF : 0;
}

WORD CModbusMessage::RegisterOfData(int n) const {
  if (n < 0 || !m_data) return 0;
  size_t at = static_cast<size_t>(n) * 2;
  // Both bytes must be present, so an odd last byte yields 0 rather than half a register.
  if (at + 1 >= m_dataLength) return 0;
  return static_cast<WORD>((m_data[at] << 8) | m_data[at + 1]);
}

// The slave and function are compared only if a request was noted; without one, just the structure
// is checked.
int CModbusMessage::CheckPdu(const BYTE *pdu, size_t n) const {
  if (n < 2) return kMsgBadFrame;
  const BYTE slave = pdu[0];
  const BYTE function = pdu[1];
  if (m_requestNoted) {
    if (slave != m_requestSlave) return kMsgBadFrame;
    if (function != m_requestFunction && function != (m_requestFunction | 0x80))
      return kMsgBadFrame;
  }
  // Must come before the switch, where a code with the exception flag would reach the default case
  // and pass as complete. The three bytes are slave, function and exception code.
  if (function & modbus::kExceptionFlag) return n == 3 ? kMsgException : kMsgBadFrame;
  switch (function) {
    case modbus::kReadCoils:
    case modbus::kReadDiscreteInputs:
    case modbus::kReadHoldingRegisters:
    case modbus::kReadInputRegisters: {
      if (n < 3) return kMsgBadFrame;
      const size_t count = pdu[2];
      // The announced count must match the bytes received exactly: two registers give a count of 4
      // and n = 7.
      if (n != count + 3) return kMsgBadFrame;
      if (m_requestNoted && m_expectedByteCount >= 0 &&
          count != static_cast<size_t>(m_expectedByteCount))
        return kMsgBadFrame;
      return kMsgComplete;
    }
    case modbus::kWriteSingleCoil:
    case modbus::kWriteSingleRegister:
    case modbus::kWriteMultipleCoils:
    case modbus::kWriteMultipleRegisters:
      // Slave, function and two 16-bit fields make 6 bytes.
      return n == 6 ? kMsgComplete : kMsgBadFrame;
    default:
      return kMsgComplete;
  }
}

// ---------------------------------------------------------------------------------------
// RTU and TCP

void CModbusBinaryMessage::EnsureData() {
  if (HasData()) return;
  const size_t pdu = PduBytes();
  // The count byte comes from the other station, so it is capped by the bytes that really follow
  // it. A TCP reply is laid out here without its MBAP header, with the unit identifier at index 0.
  const size_t count = m_frameLength > 2 ? m_frame[2] : 0;
  const size_t avail = pdu > 3 ? pdu - 3 : 0;
  MakeData(m_frame + 3, std::min(count, avail));
}

WORD CModbusBinaryMessage::GetBit(int n) {
  EnsureData();
  return BitOfData(n);
}

WORD CModbusBinaryMessage::GetRegister(int n) {
  EnsureData();
  return RegisterOfData(n);
}

// Any state other than kMsgComplete is returned as it is, so a transport failure is not turned
// into a bad frame, and an earlier rejection stands when this is called again.
int CModbusRtuMessage::CheckReply() {
  if (m_state != kMsgComplete) return m_state;
  if (m_frameLength <= 3) return m_state = kMsgBadFrame;
  if (!modbus::CheckCrc16(m_frame, m_frameLength)) return m_state = kMsgBadFrame;
  return m_state = CheckPdu(m_frame, m_frameLength - 2u);
}

// The CRC is computed before either of its bytes is appended, and goes out low byte first. Call
// this once per request: a second call would append another CRC over the first.
void CModbusRtuMessage::Finish() {
  const uint16_t crc = modbus::Crc16(m_frame, m_frameLength);
  PutFrameByte(static_cast<BYTE>(crc & 0xFF));
  PutFrameByte(static_cast<BYTE>(crc >> 8));
  m_state = kMsgComplete;
}

// The lengths are compared for equality, so the test has to run after each received byte; adding
// several at once could step over the match. All lengths include the two CRC bytes.
bool CModbusRtuMessage::IsReplyComplete() {
  const int len = m_frameLength;
  if (len <= 3) return false;
  const BYTE f = m_frame[1];
  if (f & modbus::kExceptionFlag) return len == 5;
  switch (f) {
    case modbus::kWriteSingleCoil:
    case modbus::kWriteSingleRegister:
    case modbus::kGetCommEventCounter:
    case modbus::kWriteMultipleCoils:
    case modbus::kWriteMultipleRegisters:
      return len == 8;
    case modbus::kReadExceptionStatus:
      return len == 5;
    case modbus::kDiagnostics:
    case modbus::kLegacyProgram:
    case modbus::kLegacyPoll:
    case modbus::kProgramController:
    case modbus::kPollController:
    case modbus::kLegacyProgramExtended:
      // No reply length is worked out for these functions, so they never count as complete here.
      return false;
    case modbus::kMaskWriteRegister:
      return len == 10;
    default:
      if (f == 0 || f > modbus::kMaskWriteRegister) return false;
      // Slave, function, count byte and CRC make 5 bytes around the data: a count of 4 is complete
      // at 9.
      return len == m_frame[2] + 5;
  }
}

// Takes the last two bytes to be the CRC, so it is meant for a request after Finish. A request of
// only a slave address is then 3 bytes long and has no byte 1, which makes NoteRequest refuse it.
bool CModbusRtuMessage::RequestByte(int i, BYTE *b) const {
  if (i < 0 || m_frameLength < 2 || i >= m_frameLength - 2) return false;
  *b = m_frame[i];
  return true;
}

int CModbusTcpMessage::CheckReply() {
  if (m_state != kMsgComplete) return m_state;
  if (m_frameLength < 3) return m_state = kMsgBadFrame;
  return m_state = CheckPdu(m_frame, m_frameLength);
}

bool CModbusTcpMessage::RequestByte(int i, BYTE *b) const {
  // The request still has its 6 header bytes in front of the unit identifier, unlike a reply.
  if (i < 0 || 6 + i >= m_frameLength) return false;
  *b = m_frame[6 + i];
  return true;
}

// ---------------------------------------------------------------------------------------
// ASCII

CModbusAsciiMessage::CModbusAsciiMessage() { BeginRequest(); }

// Reset does not touch the LRC sum, so it is cleared here; a sum left from an earlier request
// would spoil the next LRC.
void CModbusAsciiMessage::BeginRequest() {
  Reset();
  m_lrcSum = 0;
  PutFrameByte(':');
}

// The LRC sums the binary bytes, not the hex characters sent for them, so the sum is updated
// before the byte is split into two digits.
void CModbusAsciiMessage::AppendByte(BYTE b) {
  m_lrcSum = static_cast<BYTE>(m_lrcSum + b);
  PutFrameByte(static_cast<BYTE>(modbus::HexDigit(b >> 4)));
  PutFrameByte(static_cast<BYTE>(modbus::HexDigit(b)));
}

void CModbusAsciiMessage::Finish() {
  // The two's complement makes all bytes plus the LRC add up to 0 modulo 256. The bytes 01 03 00
  // 00 00 0A sum to 0x0E, so the LRC is 0xF2.
  const BYTE lrc = static_cast<BYTE>(0u - m_lrcSum);  // the LRC of the bytes summed so far
  PutFrameByte(static_cast<BYTE>(modbus::HexDigit(lrc >> 4)));
  PutFrameByte(static_cast<BYTE>(modbus::HexDigit(lrc)));
  PutFrameByte('\r');
  PutFrameByte('\n');
  m_state = kMsgComplete;
}

bool CModbusAsciiMessage::IsReplyComplete() {
  // Only the length and the final line feed are tested here; the colon, carriage return and digits
  // are left to DecodeBody.
  return m_frameLength > 9 && m_frame[m_frameLength - 1] == '\n';
}

BYTE CModbusAsciiMessage::HexByteAt(size_t pos) const {
  if (pos + 1 >= m_frameLength) return 0;
  int h = HexDigitValue(m_frame[pos]), l = HexDigitValue(m_frame[pos + 1]);
  if (h < 0 || l < 0) return 0;
  return static_cast<BYTE>((h << 4) | l);
}

// The LRC is decoded too and is the last byte in out, so callers use one byte less than the
// returned count. A frame of 17 characters has 14 digits and gives 7 bytes. On -1, out may be
// partly filled.
int CModbusAsciiMessage::DecodeBody(BYTE *out, size_t cap) const {
  const size_t len = m_frameLength;
  if (len < 9 || m_frame[0] != ':' || m_frame[len - 2] != '\r' || m_frame[len - 1] != '\n')
    return -1;
  const size_t digits = len - 3;  // between ':' and CR LF, the LRC included
  if (digits % 2 != 0) return -1;
  const size_t bytes = digits / 2;
  if (bytes > cap) return -1;
  for (size_t i = 0; i < bytes; ++i) {
    int h = HexDigitValue(m_frame[1 + 2 * i]), l = HexDigitValue(m_frame[2 + 2 * i]);
    if (h < 0 || l < 0) return -1;
    out[i] = static_cast<BYTE>((h << 4) | l);
  }
  return static_cast<int>(bytes);
}

int CModbusAsciiMessage::CheckReply() {
  if (m_state != kMsgComplete) return m_state;
  BYTE body[kFrameSize / 2];
  const int n = DecodeBody(body, sizeof body);
  // At least one byte besides the LRC is needed, so that n - 1 below is a real index and length.
  if (n < 2) return m_state = kMsgBadFrame;
  BYTE sum = 0;
  for (int i = 0; i < n - 1; ++i) sum = static_cast<BYTE>(sum + body[i]);
  if (static_cast<BYTE>(0u - sum) != body[n - 1]) return m_state = kMsgBadFrame;
  return m_state = CheckPdu(body, static_cast<size_t>(n - 1));
}

void CModbusAsciiMessage::EnsureData() {
  if (HasData()) return;
  BYTE body[kFrameSize / 2];
  const int n = DecodeBody(body, sizeof body);
  // Without the LRC: slave, function, byte count, data.
  const size_t pdu = n > 1 ? static_cast<size_t>(n - 1) : 0;
  const size_t count = pdu > 2 ? body[2] : 0;
  const size_t avail = pdu > 3 ? pdu - 3 : 0;
  MakeData(body + 3, std::min(count, avail));
}

WORD CModbusAsciiMessage::GetBit(int n) {
  EnsureData();
  return BitOfData(n);
}

WORD CModbusAsciiMessage::GetRegister(int n) {
  EnsureData();
  return RegisterOfData(n);
}

bool CModbusAsciiMessage::RequestByte(int i, BYTE *b) const {
  size_t end = m_frameLength;
  // A finished request ends in two LRC digits, CR and LF, which are cut off; an unfinished one is
  // read to its end. With 17 characters end is 13, so byte 5 at positions 11 and 12 is the last.
  if (end >= 2 && m_frame[end - 2] == '\r' && m_frame[end - 1] == '\n')
    end = end >= 4 ? end - 4 : 0;
  if (i < 0) return false;
  const size_t pos = 1 + 2 * static_cast<size_t>(i);
  if (pos + 1 >= end) return false;
  int h = HexDigitValue(m_frame[pos]), l = HexDigitValue(m_frame[pos + 1]);
  if (h < 0 || l < 0) return false;
  *b = static_cast<BYTE>((h << 4) | l);
  return true;
}

// ---------------------------------------------------------------------------------------

CModbusMessage *NewModbusMessage(int protocolVariant) {
  switch (protocolVariant) {
    case kFramingRtu:
      return new CModbusRtuMessage();
    case kFramingAscii:
      return new CModbusAsciiMessage();
    default:
      return new CModbusTcpMessage();
  }
}

CModbusMessage *BuildModbusRequest(int protocolVariant, BYTE slaveId, int modbusArea, WORD address,
                                   WORD count) {
  static constexpr BYTE kFunctionOfArea[4] = {modbus::kReadDiscreteInputs, modbus::kReadCoils,
                                              modbus::kReadInputRegisters,
                                              modbus::kReadHoldingRegisters};
  CModbusMessage *msg = NewModbusMessage(protocolVariant);
  const bool tcp = msg->Framing() == kFramingTcp;
  // The header must come first, since RequestByte expects the unit identifier at index 6. Its
  // length of 6 counts the unit identifier, function, address and count.
  if (tcp) {
    // Transaction identifier (stamped by the transaction), protocol 0, length 6.
    for (BYTE b : {BYTE{0}, BYTE{0}, BYTE{0}, BYTE{0}, BYTE{0}, BYTE{6}}) msg->AppendByte(b);
  }
  msg->AppendByte(slaveId);
  if (modbusArea >= 0 && modbusArea <= 3) {
    msg->AppendByte(kFunctionOfArea[modbusArea]);
    msg->AppendByte(static_cast<BYTE>(address >> 8));
    msg->AppendByte(static_cast<BYTE>(address & 0xFF));
    msg->AppendByte(static_cast<BYTE>(count >> 8));
    msg->AppendByte(static_cast<BYTE>(count & 0xFF));
  } else if (tcp) {
    // Only the unit identifier follows the header in this case, so the announced length drops from
    // 6 to 1.
    msg->MutableFrame()[5] = 1;
  }
  if (!tcp) msg->Finish();
  return msg;
}
