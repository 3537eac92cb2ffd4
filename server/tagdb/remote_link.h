// The remote-station link of a device: the TCP client that mirrors the devices, groups and
// tags of another station.
#pragma once

class ODevice;

class CRemoteStationLink {
 public:
  explicit CRemoteStationLink(ODevice *owner) : m_owner(owner) {}
  CRemoteStationLink(const CRemoteStationLink &) = delete;
  CRemoteStationLink &operator=(const CRemoteStationLink &) = delete;

  ODevice *m_owner;  // the device that embeds the link
};
