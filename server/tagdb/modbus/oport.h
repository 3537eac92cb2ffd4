// OPort: the transport of the Modbus master. One COM port ("COM%d") or one TCP connection,
// with its own lock around each request-reply exchange.
//
// Serial lines go through the process-wide serial line registry (win32/serial_line.h) and
// the COM-port name map (win32/comports.h), so a tty is never opened twice. TCP uses POSIX
// sockets on loopback or the network.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "win32/sync.h"
#include "win32/types.h"

namespace serial {
class SerialLine;
}

class CModbusMessage;

// The baud rate of a device's baud-rate code: 0..10 give 1200, 2400, 4800, 9600, 19200,
// 38400, 57600, 115200, 230400, 460800, 921600; any other code gives 0 (which OpenComPort
// refuses).
DWORD BaudRateOfCode(int code);

// The COM time-outs of a port, in milliseconds.
struct OPortTimeouts {
  DWORD readInterval = 0;
  DWORD readMultiplier = 1;
  DWORD readConstant = 500;
  DWORD writeMultiplier = 1;
  DWORD writeConstant = 500;
};

class OPort {
 public:
  // Values of m_hCom.
  static constexpr intptr_t kComClosed = 0;   // closed (or marked closed by the caller)
  static constexpr intptr_t kComFailed = -1;  // the last open failed; stays so until closed
  static constexpr intptr_t kComOpen = 1;     // open; the serial line is held

  // The longest serial reply read before the exchange stops.
  static constexpr int kMaxSerialReply = 512;
  // The longest TCP reply accepted (MBAP header plus the longest Modbus PDU).
  static constexpr int kMaxTcpReply = 7 + 253;
  // How long a TCP connect may take.
  static constexpr int kConnectTimeoutMs = 1000;

  OPort();
  ~OPort();
  OPort(const OPort &) = delete;
  OPort &operator=(const OPort &) = delete;

  // Opens COM port comNumber (if not open yet) and configures it with baudRate and the
  // port's data bits, parity, stop bits and flow control when the needs-setup flag is set
  // or the line is set to something else. Returns 1 on success, 0 on failure. A failed
  // open leaves the port failed (kComFailed) until CloseComPort. Opening and closing take
  // the transaction lock, so they wait for an exchange under way.
  int OpenComPort(DWORD baudRate, int comNumber);
  // Lets go of the serial line; the handle becomes kComClosed.
  void CloseComPort();
  // One request-reply exchange on the serial line under the transaction lock, at the
  // device's baudRate and the port's other settings (set on the line first when it runs at
  // anything else; a rate that cannot be set fails the exchange). timeoutMs is the time-out
  // per byte (applied as the read and write constants). A line that hangs up ends the
  // exchange at once. After a time-out the line is kept until it has been silent (bounded),
  // so a late reply is dropped. Returns msg, now holding the reply and its state.
  CModbusMessage *SerialTransact(CModbusMessage *msg, DWORD timeoutMs, DWORD baudRate);

  // Connects to ipAddress:tcpPort (dotted IPv4 text) within kConnectTimeoutMs, or returns
  // the socket of the connection that is up. Returns the socket, or 0 on failure.
  int ConnectTcp(const char *ipAddress, int tcpPort);
  // One request-reply exchange on socket s under the transaction lock. When the device has
  // closed the connection since the last exchange, connects again to the same address
  // first. Replies of any unit id are taken; the transaction id and protocol id must
  // match. Returns msg.
  CModbusMessage *TcpTransact(CModbusMessage *msg, DWORD timeoutMs, int s);
  // Closes the socket; socket and connected flag become 0.
  void CloseSocket();

  // The serial line while the port is open (null otherwise).
  serial::SerialLine *Line() const { return m_line.get(); }

  // ---- fields, in the order of the port's record ----
  std::string m_name;        // "COM%d"
  LONG m_fileValue1 = 1;     // kept for the file record
  DWORD m_baudRate = 19200;  // set from the device's baud-rate code (ApplyBaudRate)
  WORD m_dataBits = 8;
  WORD m_parity = 0;             // DCB codes: 0 none, 1 odd, 2 even, 3 mark, 4 space
  DWORD m_flowControl = 2;       // 0 RTS/CTS handshake, any other value none
  WORD m_stopBits = 0;           // DCB codes: 0 one, 1 one and a half, 2 two
  CRITICAL_SECTION m_lock{LockRank::kPort, "OPort::m_lock"};  // the transaction lock
  intptr_t m_hCom = kComClosed;  // kComClosed, kComFailed or kComOpen
  int m_needsSetup = 1;          // 1 until configured; again after an open or a settings change
  OPortTimeouts m_timeouts;      // 0, 1, 500, 1, 500 until opened; 0, 3, 50, 3, 50 after
  int m_socket = 0;              // 0 while there is none
  LONG m_fileValue2 = 0;         // kept for the file record
  int m_connected = 0;           // 1 while the TCP connection is up

 private:
  // Sets the line to baudRate and the port's settings unless it runs at them already;
  // m_lock held.
  bool SetLineLocked(DWORD baudRate);
  // Connects a new socket to addr within kConnectTimeoutMs; m_lock held. The socket or 0.
  int ConnectLocked(const sockaddr_in &addr);

  std::shared_ptr<serial::SerialLine> m_line;
  WORD m_nextTransactionId = 1;  // per-port MBAP transaction identifier (under m_lock)
  sockaddr_in m_peer{};          // [m_lock] the address of the last connect that succeeded
};
