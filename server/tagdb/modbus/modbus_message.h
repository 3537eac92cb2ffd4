// Modbus master messages: one request and, after the exchange, its reply, in RTU (CRC-16),
// ASCII (LRC) or TCP (MBAP header) framing.
//
// One object is the request until it is sent and then the reply: the port's transaction
// resets it and stores the received bytes into it. Every reader checks its index against
// the bytes actually received, so a short or lying reply never makes a reader run past it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "modbus/codec.h"
#include "win32/types.h"

// Message states.
enum ModbusMessageState : int {
  kMsgNotFinished = 0,
  kMsgComplete = 1,
  kMsgTransportFailure = 2,  // write or read failed, or time-out
  kMsgBadFrame = 3,          // too short, wrong check, wrong slave/function/length
  kMsgException = 4,         // exception reply
};

// Framing values (a device's ProtocolVariant).
enum ModbusFraming : int { kFramingRtu = 0, kFramingTcp = 1, kFramingAscii = 3 };

// CRC-16 of the Modbus serial line (table-driven, both check bytes starting at 0xFF).
// Returns the CRC with the byte sent first in the low 8 bits.
inline WORD ModbusCrc16(const BYTE *data, size_t n) { return modbus::Crc16(data, n); }

class CModbusMessage {
 public:
  static constexpr int kFrameSize = 2048;

  CModbusMessage();
  virtual ~CModbusMessage();
  CModbusMessage(const CModbusMessage &) = delete;
  CModbusMessage &operator=(const CModbusMessage &) = delete;

  // Frame length and data length 0, the first 1024 frame bytes 0xCD, decoded data freed,
  // reply time 0, state 0. What NoteRequest remembered stays.
  void Reset();

  // Validates a received reply; returns (and keeps) the new state.
  virtual int CheckReply() = 0;
  virtual BYTE GetSlaveAddress() = 0;
  virtual BYTE GetFunctionCode() = 0;
  // Bit n of the reply's data: 0xFFFF when set, 0 when clear or past the data.
  virtual WORD GetBit(int n) = 0;
  // Register n of the reply's data (high byte first); 0 past the data.
  virtual WORD GetRegister(int n) = 0;
  // Adds one byte of the request.
  virtual void AppendByte(BYTE b) = 0;
  // Closes the request (check and trailer); state 1.
  virtual void Finish() = 0;
  // Whether the bytes received so far form a whole serial reply.
  virtual bool IsReplyComplete() = 0;
  // The framing of this class (a ProtocolVariant value).
  virtual int Framing() const = 0;

  // Byte i of the request's PDU with the slave address as byte 0 (the unit identifier for
  // TCP), as it stands in the frame now. False when the request has no such byte.
  virtual bool RequestByte(int i, BYTE *b) const = 0;

  // Remembers, from the request now in the frame, the slave address, the function code and
  // the byte count a read reply must carry (2 x count for functions 3 and 4, ceil(count / 8)
  // for 1 and 2). The transactions call it before they send. False when the request has no
  // function code (nothing must then be sent).
  bool NoteRequest();
  bool HasRequest() const { return m_requestNoted; }
  BYTE RequestSlave() const { return m_requestSlave; }
  BYTE RequestFunction() const { return m_requestFunction; }
  int ExpectedByteCount() const { return m_expectedByteCount; }

  // Adds one received byte to the frame; false when the frame is full.
  bool AppendReceived(BYTE b);
  // Resets and stores received bytes (at most kFrameSize); state stays 0.
  void StoreReceived(const BYTE *data, size_t n);

  const BYTE *Frame() const { return m_frame; }
  BYTE *MutableFrame() { return m_frame; }
  WORD FrameLength() const { return m_frameLength; }
  WORD DataLength() const { return m_dataLength; }
  int State() const { return m_state; }
  void SetState(int s) { m_state = s; }
  const FILETIME &ReplyTime() const { return m_replyTime; }
  void SetReplyTime(const FILETIME &t) { m_replyTime = t; }

 protected:
  // Appends a frame byte when there is room.
  void PutFrameByte(BYTE b) {
    if (m_frameLength < kFrameSize) m_frame[m_frameLength++] = b;
  }
  // Decodes the reply's data (once): count bytes from src, already bounded by the caller.
  void MakeData(const BYTE *src, size_t count);
  bool HasData() const { return m_data != nullptr; }
  WORD BitOfData(int n) const;
  WORD RegisterOfData(int n) const;
  // The shared structure check of a reply's PDU (slave, function, byte count, data):
  // pdu holds n bytes without any check bytes. Returns 1, 3 or 4.
  int CheckPdu(const BYTE *pdu, size_t n) const;

  BYTE m_frame[kFrameSize];
  std::unique_ptr<BYTE[]> m_data;
  WORD m_dataLength = 0;
  WORD m_frameLength = 0;
  FILETIME m_replyTime{0, 0};
  int m_state = kMsgNotFinished;

 private:
  bool m_requestNoted = false;
  BYTE m_requestSlave = 0;
  BYTE m_requestFunction = 0;
  int m_expectedByteCount = -1;  // -1: not a read request
};

// RTU and TCP replies share the layout unit/slave, function, byte count, data.
class CModbusBinaryMessage : public CModbusMessage {
 public:
  BYTE GetSlaveAddress() override { return m_frameLength > 0 ? m_frame[0] : 0; }
  BYTE GetFunctionCode() override { return m_frameLength > 1 ? m_frame[1] : 0; }
  WORD GetBit(int n) override;
  WORD GetRegister(int n) override;
  void AppendByte(BYTE b) override { PutFrameByte(b); }

 protected:
  void EnsureData();
  // Bytes of the frame that hold the PDU (RTU: without the CRC).
  virtual size_t PduBytes() const = 0;
};

class CModbusRtuMessage : public CModbusBinaryMessage {
 public:
  int CheckReply() override;
  void Finish() override;
  bool IsReplyComplete() override;
  int Framing() const override { return kFramingRtu; }
  bool RequestByte(int i, BYTE *b) const override;

 protected:
  size_t PduBytes() const override { return m_frameLength >= 2 ? m_frameLength - 2u : 0u; }
};

class CModbusTcpMessage : public CModbusBinaryMessage {
 public:
  int CheckReply() override;
  // TCP requests carry no check; Finish only marks the request finished.
  void Finish() override { m_state = kMsgComplete; }
  // Not used for TCP (the transaction reads the length the header announces).
  bool IsReplyComplete() override { return false; }
  int Framing() const override { return kFramingTcp; }
  bool RequestByte(int i, BYTE *b) const override;

 protected:
  size_t PduBytes() const override { return m_frameLength; }
};

class CModbusAsciiMessage : public CModbusMessage {
 public:
  CModbusAsciiMessage();
  int CheckReply() override;
  BYTE GetSlaveAddress() override { return HexByteAt(1); }
  BYTE GetFunctionCode() override { return HexByteAt(3); }
  WORD GetBit(int n) override;
  WORD GetRegister(int n) override;
  void AppendByte(BYTE b) override;
  void Finish() override;
  bool IsReplyComplete() override;
  int Framing() const override { return kFramingAscii; }
  bool RequestByte(int i, BYTE *b) const override;

  // Starts a new request (':' and an LRC sum of 0).
  void BeginRequest();

 private:
  // The byte that the two hex digits at frame position pos encode (0 when absent or not hex).
  BYTE HexByteAt(size_t pos) const;
  // Decodes the hex pairs between ':' and the LRC into out (at most cap bytes). Returns the
  // count, or -1 when the frame is not well formed.
  int DecodeBody(BYTE *out, size_t cap) const;
  void EnsureData();

  BYTE m_lrcSum = 0;
};

// A new message of a framing: 0 RTU, 3 ASCII, any other value TCP.
CModbusMessage *NewModbusMessage(int protocolVariant);

// Builds the finished read request for a block: function 2, 1, 4 or 3 for Modbus area 0, 1,
// 2 or 3, then the address and the count, high byte first. TCP requests get the MBAP header
// with transaction identifier 0 (the port's transaction stamps its own). An area outside
// 0..3 gives a request without a function code, which the transactions refuse to send.
// The caller deletes the message.
CModbusMessage *BuildModbusRequest(int protocolVariant, BYTE slaveId, int modbusArea, WORD address,
                                   WORD count);
