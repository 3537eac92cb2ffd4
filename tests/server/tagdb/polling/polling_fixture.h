// Shared set-up of the device read/write and polling tests: a document in a private
// registry, devices and tags built the way the configuration window builds them.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modbus_peers.h"
#include "support/test_env.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"
#include "tagdb/settings/settings.h"
#include "win32/time.h"

// Builds the device tree that polling tests run against and reads back what the poll threads leave
// in it. DocFixture opens a fresh document, its Add methods hang devices under the root, and the
// free functions add tags to those devices. Tree changes take g_configTreeLock and value reads
// take g_tagValueLock, because polling may already be running when a test calls these helpers.
extern char **environ;

namespace polltest {

// Uses the same scale as TimeOf, 100 ns units, so a test can compare the two directly.
inline ULONGLONG NowFt() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return FileTimeToU64(t);
}

// Waits up to ms for cond, checking every 5 ms.
inline bool WaitFor(const std::function<bool()> &cond, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and with ms = 0 it is still checked once.
  return cond();
}

inline void StoreClientUpdate(DWORD value) {
  // Loading first keeps the other settings as stored, since Save follows on the same object.
  CAppSettings s;
  s.Load();
  s.m_clientUpdate = value;
  s.Save();
}

// A document with the default ports, in a registry of its own.
struct DocFixture {
  // Declared before doc, so the registry exists when the document is built and outlives it.
  testenv::ScopedRegistry registry;
  CDoc doc;
  DocFixture() { doc.OnNewDocument(); }

  ODevice *AddDevice(const std::string &name, DeviceKind kind,
                     ProtocolVariant protocol = ProtocolModbusTcp) {
    auto *dev = new ODevice;
    dev->m_name = name;
    dev->m_pParams->m_kind = kind;
    dev->m_pParams->m_protocol = protocol;
    CLockGuard lock(g_configTreeLock);
    // The parent is set before the device joins the root's list, all under one lock hold, so a
    // thread walking the tree under that lock never meets a half-linked device.
    dev->m_parent = &doc.m_root;
    doc.m_root.m_groups.push_back(dev);
    return dev;
  }
  ODevice *AddTcpDevice(const std::string &name, int port, BYTE slave = 1) {
    ODevice *dev = AddDevice(name, DeviceKindModbus, ProtocolModbusTcp);
    dev->m_pParams->m_ipAddress = "127.0.0.1";
    dev->m_pParams->m_tcpPort = port;
    dev->m_pParams->m_slaveId = slave;
    dev->m_pParams->m_modbusTimeout = 300;
    return dev;
  }
  ODevice *AddSerialDevice(const std::string &name, ProtocolVariant protocol, int com, BYTE slave) {
    ODevice *dev = AddDevice(name, DeviceKindModbus, protocol);
    ODeviceParams *p = dev->m_pParams;
    p->m_comPort = com;
    p->m_slaveId = slave;
    p->m_baudCode = 4;  // 19200
    p->m_modbusTimeout = 300;
    // COM numbers start at 1 and m_ports at 0, so COM 3 takes m_ports[2]. A number outside the
    // range leaves m_pPort untouched.
    if (com >= 1 && com <= CDoc::kPortCount) p->m_pPort = doc.m_ports[size_t(com - 1)];
    p->ApplyBaudRate();
    return dev;
  }
};

inline ORS485Tag *AddModbusTag(OTagGroup *group, const std::string &name, ModbusArea area,
                               WORD address, VARTYPE type) {
  auto *tag = new ORS485Tag;
  tag->m_name = name;
  tag->m_kind = TagKindModbus;
  tag->m_area = area;
  tag->m_address = address;
  tag->m_requestedType = type;
  // The tag is filled in without the lock because no other thread can reach it until AddTagSorted
  // links it.
  CLockGuard lock(g_configTreeLock);
  group->AddTagSorted(tag);
  return tag;
}

inline ORS485Tag *AddSimTag(OTagGroup *group, const std::string &name, SHORT signal,
                            VARTYPE initial) {
  auto *tag = new ORS485Tag;
  tag->m_name = name;
  tag->m_kind = TagKindIoModule;
  tag->m_commandIndex = 0;
  tag->m_commandName = "Analog Input";
  tag->m_simSignal = signal;
  tag->m_value.vt = initial;
  // Clears the widest integer member, so a VT_I2 or VT_I4 ramp starts from 0.
  tag->m_value.llVal = 0;
  CLockGuard lock(g_configTreeLock);
  group->AddTagSorted(tag);
  return tag;
}

// The scan list of a node's own tags, in scan order.
inline OTagList ScanListOf(OTagGroup *node) {
  OTagList list;
  for (ORS485Tag *t : node->m_tags) CDoc::InsertIntoScanList(t, list);
  return list;
}

// Each of these getters locks separately, so a quality and a value fetched one after the other may
// come from different reads.
inline WORD QualityOf(ORS485Tag *tag) {
  CLockGuard lock(g_tagValueLock);
  return tag->m_quality;
}
inline ULONGLONG TimeOf(ORS485Tag *tag) {
  CLockGuard lock(g_tagValueLock);
  return FileTimeToU64(tag->m_timestamp);
}
inline VARIANT ValueOf(ORS485Tag *tag) {
  CLockGuard lock(g_tagValueLock);
  VARIANT v;
  // VariantCopy clears its destination first, so v must already be a valid, empty variant.
  VariantInit(&v);
  VariantCopy(&v, &tag->m_value);
  return v;
}

using PymodbusPeer = peers::PymodbusSerialPeer;

}  // namespace polltest
