// The remote-station link of a device: the TCP client that mirrors the devices, groups and
// tags of another station, keeps their values and qualities current and sends writes back.
//
// The link is embedded in every device, but only remote-station devices use theirs. Its
// working state (socket, buffers, threads) is made when it is first used, so an unused link
// costs a few words and needs nothing of this component's code to be built or destroyed.
//
// Frame of one packet from the station (big-endian numbers):
//   0 u32 message identifier   4 u32 total length (sum of the payloads of the message)
//   8 u16 type (1 configuration, 2 values)   10 u16 payload length   12 u8 unused
//   13 u8 sequence number (1, 2, ...)   14 u32 unused   18 payload   then "morvax"
// Frame of one write to the station (SendWrite), the same form with a 10-byte header:
//   0 u32 message identifier (1, 2, ... per link)   4 u32 payload length   8 u16 type 2
//   10 payload: one VirtualTag record (fields only)   then "morvax"
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "win32/types.h"

class ODevice;
class ORS485Tag;
struct RemoteLinkState;

// Holds the function that stops and frees a link's state, set together with the state, so
// that a link never used refers to none of the link's code.
struct RemoteLinkStateDeleter {
  void (*destroy)(RemoteLinkState *) = nullptr;
  void operator()(RemoteLinkState *s) const {
    if (destroy) destroy(s);
  }
};

class CRemoteStationLink {
 public:
  static constexpr size_t kHeaderSize = 18;
  static constexpr size_t kTrailerSize = 6;
  static constexpr const char kTrailer[] = "morvax";
  static constexpr size_t kMaxPacket = 4096;           // header, payload and trailer
  static constexpr size_t kAssemblySize = 160 * 1024;  // payloads of one message
  static constexpr size_t kWriteHeaderSize = 10;
  static constexpr size_t kMaxWritePayload = 81920;
  static constexpr DWORD kDefaultPort = 505;
  static constexpr int kConnectWaits = 21;
  static constexpr DWORD kMinWaitMs = 500;
  static constexpr DWORD kReconnectDelayMs = 1000;
  static constexpr int kKeepAliveIdleSeconds = 3;
  static constexpr int kKeepAliveIntervalSeconds = 10;

  explicit CRemoteStationLink(ODevice *owner) : m_owner(owner) {}
  CRemoteStationLink(const CRemoteStationLink &) = delete;
  CRemoteStationLink &operator=(const CRemoteStationLink &) = delete;
  // Stops the link (joining its threads) and frees its state.
  ~CRemoteStationLink() = default;

  // Makes the socket of a new connection (non-blocking, TCP keep-alive 3 s idle, 10 s
  // between probes). False when it cannot be made, or while the link is enabled.
  bool OpenSocket();
  // Connects to m_peerAddress:m_peerPort on the socket of OpenSocket and waits for the
  // station's first bytes: up to 21 waits of the owner's Modbus time-out (at least 500 ms).
  // Then enables the link and starts the receive thread. False when the connection fails or
  // is refused, nothing arrives, Stop intervenes, or the link is enabled already.
  bool Connect();
  // Disables the link, wakes and joins its threads and closes its socket. A connection that
  // completes afterwards does not enable the link again. The link can be opened again.
  void Stop();
  // Sends the tag's current value to the station under the tag's id. False when the link
  // is not connected, the tag is not one the station's current configuration names under
  // that id, or not every byte went out within the wait time.
  bool SendWrite(ORS485Tag *tag);
  // Sends all n bytes within one wait time in total. False on error or time-out.
  bool SendAll(const BYTE *data, size_t n);

  // Received bytes, in any split. Complete packets are assembled into messages, and
  // complete messages go to OnConfigurationMessage or OnValuesMessage. Runs on the receive
  // thread; tests and the fuzzer call it directly on a link that has no connection.
  void ParseStream(const BYTE *data, size_t n);
  // A configuration message: builds the mirrored devices, groups and tags under the owner
  // (first time), or matches the existing mirrored tags to the message's tag ids by device,
  // group and tag name. False when the payload is no valid list of VirtualDevice.
  bool OnConfigurationMessage(const BYTE *payload, size_t n, ODevice *owner);
  // A values message: stores value, quality and timestamp of every record whose tag id is in
  // the tag map. False when the payload is no valid list of VirtualTag.
  bool OnValuesMessage(const BYTE *payload, size_t n);
  // Every mirrored tag of the owner: quality 0x18, timestamp now.
  void MarkMirroredTagsBad();

  bool IsEnabled() const { return m_enabled.load() != 0; }
  // True while a connection is established and its receive thread runs.
  bool IsConnected() const;
  // Connections established since the link was made (for status displays and tests).
  unsigned ConnectionCount() const;

  // The application's way to run a call on the window thread. Tree changes made by a
  // configuration message reach the document's views through it (hint 4 per new node, and
  // the modified flag). Without one they are made on the receive thread. The invoker must
  // queue the call and return without waiting for it: Stop, which joins the receive thread,
  // may itself run on the window thread.
  using WindowThreadInvoker = std::function<void(std::function<void()>)>;
  static void SetWindowThreadInvoker(WindowThreadInvoker invoker);

  std::string m_peerAddress;        // dotted IPv4 text
  DWORD m_peerPort = kDefaultPort;  // copied from the device's link port
  ODevice *m_owner;                 // the device that embeds the link

 private:
  RemoteLinkState &State();
  std::atomic<LONG> m_enabled{0};  // 1 from a successful Connect until Stop
  std::once_flag m_stateOnce;
  std::unique_ptr<RemoteLinkState, RemoteLinkStateDeleter> m_state;
  friend struct RemoteLinkState;
};
