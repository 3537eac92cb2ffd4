// The device paths that go through the per-COM-port I/O channels, the fieldbus master and
// the remote-station link (used by ODevice::ReadTags and ODevice::WriteTag).
#pragma once
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

class CIoChannels;

// The channels and the fieldbus master that device reads and writes use: the installed
// ones, else a process-wide set of its own.
CIoChannels &DeviceIoChannels();
// Installs the application's channels (null goes back to the process-wide set).
void InstallDeviceIoChannels(CIoChannels *channels);

// The serial-module pass over dev->m_pScanList, for a caller that stores its list there and
// reads the device from no other thread meanwhile. Returns 0.
int ScanVELKDevice(ODevice *dev);
// Serial I/O modules and backplane cards: one command per tag, bits from the read caches;
// runs the serial-module pass over list on a worker thread and waits for it.
void ReadModuleTags(ODevice *dev, OTagList &list);
// 1 when the module took the value, else 0 (quality 0).
int WriteModuleTag(ODevice *dev, ORS485Tag *tag);
// Fieldbus remote modules through the fieldbus master.
void ReadFieldbusTags(ODevice *dev, OTagList &list);
int WriteFieldbusTag(ODevice *dev, ORS485Tag *tag);
// A device mirrored from a remote station: the write goes to the station's link.
int WriteLinkedTag(ODevice *dev, ORS485Tag *tag);
