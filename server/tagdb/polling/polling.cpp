// The polling engine: records per COM port, fieldbus slot and Modbus TCP device, their
// threads, and the document's calls by which OPC groups attach and detach.
#include "tagdb/polling/polling.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <unordered_map>

#include "tagdb/document/document.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/modbus/oport.h"
#include "tagdb/polling/device_io.h"
#include "tagdb/polling/device_paths.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/trace.h"

volatile LONG g_scanRunCount = 0;
volatile LONG g_opcGroupCount = 0;

// ---- ScanThreadRecord

void ScanThreadRecord::RequestStop() {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
}

bool ScanThreadRecord::Stopping() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_stop;
}

bool ScanThreadRecord::WaitForStop(DWORD ms) {
  std::unique_lock<std::mutex> g(m_mutex);
  return ClockWaitFor(g, m_wake, ms, [this] { return m_stop; });
}

// ---- the poll threads

namespace {

// BuildScanList over any range of tags. When every tag is a Modbus tag and modbus is given,
// only modbus is filled (in scan order) and scan is left alone.
template <class Tags>
void OrderForScan(const Tags &tags, OTagList &scan, std::vector<ModbusTagSnapshot> *modbus) {
  // The order of inserting the tags one by one: Modbus tags by (area, address), equal ones
  // in list order; command tags by command name, equal ones in reverse list order.
  struct Key {
    int64_t order;  // area, then address
    ModbusTagSnapshot tag;
  };
  std::vector<Key> keys;
  keys.reserve(tags.size());
  for (ORS485Tag *t : tags) PrefetchTag(t, false);
  std::unique_lock<CRITICAL_SECTION> values(g_tagValueLock);
  bool allModbus = true, allCommand = true;
  for (ORS485Tag *t : tags) {
    allModbus = allModbus && t->m_kind == TagKindModbus;
    allCommand = allCommand && t->m_kind == TagKindIoModule;
    if (allModbus)
      keys.push_back({int64_t(t->m_area) * 65536 + t->m_address,
                      {t, {t->m_area, t->m_address, t->m_requestedType}}});
  }
  if (allModbus) {
    values.unlock();  // the keys are copied: sort without the lock
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key &a, const Key &b) { return a.order < b.order; });
    if (modbus) {
      modbus->reserve(modbus->size() + keys.size());
      for (const Key &k : keys) modbus->push_back(k.tag);
    } else {
      for (const Key &k : keys) scan.push_back(k.tag.tag);
    }
  } else if (allCommand) {
    std::vector<ORS485Tag *> v(tags.rbegin(), tags.rend());
    std::stable_sort(v.begin(), v.end(), [](const ORS485Tag *a, const ORS485Tag *b) {
      return a->m_commandName < b->m_commandName;
    });
    scan.insert(scan.end(), v.begin(), v.end());
  } else {
    values.unlock();  // InsertIntoScanList takes the lock for each insert
    for (ORS485Tag *t : tags) CDoc::InsertIntoScanList(t, scan);
  }
}

}  // namespace

void BuildScanList(const OTagList &tags, OTagList &scan) { OrderForScan(tags, scan, nullptr); }

bool PollDevice(OTagGroup *node, ScanThreadRecord *record) {
  // The window may edit the lists at any time: take what this read needs under the tree
  // lock, with a reference on each tag and sub-group so that none is deleted meanwhile.
  std::vector<ORS485Tag *> tags;
  OTagList scan;
  std::vector<OTagGroup *> groups;
  std::vector<ModbusTagSnapshot> modbus;
  ODevice *device;
  // The tags of this node's last read tell where its tags lie: ask for their counts before
  // the tree lock is taken, so that the references under it do not wait for memory.
  struct Hint {
    std::vector<const void *> tags;   // addresses only: the tags may be gone since
    std::vector<const void *> where;  // the list's elements, likewise
  };
  thread_local std::unordered_map<const OTagGroup *, Hint> t_last;
  Hint &last = t_last[node];
  for (const void *w : last.where) __builtin_prefetch(w, 0);
  for (const void *t : last.tags) PrefetchTag(t, true);
  last.where.clear();
  last.where.reserve(last.tags.size());
  {
    CLockGuard tree(g_configTreeLock);
    tags.reserve(node->m_tags.size());
    node->ReferenceOwnTags(tags, &last.where);
    for (OTagGroup *g : node->m_groups) {
      g->AddRef();
      groups.push_back(g);
    }
    device = node->GetDevice();
  }
  // The references keep the tags alive without the tree lock. A node of Modbus tags that the
  // device reads in blocks is read from the copy the ordering made of them, without a scan
  // list; every other read (simulation, a link, another kind of device) takes the list.
  const bool blockRead = device && !device->m_simulate && !device->m_pParams->m_servedByLink &&
                         device->m_pParams->m_kind == DeviceKindModbus;
  OrderForScan(tags, scan, blockRead ? &modbus : nullptr);
  if (device) ReadDeviceTags(device, scan, modbus.empty() ? nullptr : &modbus);
  // A release still reads the tag (and its parents) after lowering the count; deletions test
  // the counts under the tree lock, so the references are given back under it too.
  if (!tags.empty()) {
    for (ORS485Tag *t : tags) PrefetchTag(t, true);
    CLockGuard tree(g_configTreeLock);
    node->ReleaseOwnTags(tags);
  }

  last.tags.assign(tags.begin(), tags.end());
  bool go = !record->Stopping() && !record->WaitForStop(5);
  for (OTagGroup *g : groups) {
    if (go) go = PollDevice(g, record);
    CLockGuard tree(g_configTreeLock);
    g->Release();
  }
  return go;
}

int PollThreadProc(ScanThreadRecord *record) {
  DWORD passTime = 0;
  // The first pass after a start reads every device, whatever its interval: the last-poll
  // ticks left by an earlier run say nothing about the tags of this one.
  bool firstPass = true;
  while (!record->Stopping()) {
    const DWORD passStart = GetTickCount();
    bool readAny = false;
    DWORD nextDue = INFINITE;  // ms until the first device that was not due is due
    for (ODevice *dev : record->m_devices) {
      ODeviceParams *p = dev->m_pParams;
      __atomic_store_n(&p->m_lastPassTime, passTime, __ATOMIC_RELAXED);
      bool read;
      const DWORD t = GetTickCount();
      if (p->m_scanMode == 0 || firstPass) {
        read = true;
      } else {
        // Unsigned 32-bit difference: right across a wrap of the tick counter. A device read
        // within the same millisecond is not due again.
        const DWORD since = t - __atomic_load_n(&p->m_lastPollTick, __ATOMIC_RELAXED);
        read = since >= p->m_scanInterval;
        if (!read && p->m_scanInterval - since < nextDue) nextDue = p->m_scanInterval - since;
      }
      record->m_lastVisitTick = t;
      if (read) {
        readAny = true;
        if (!PollDevice(dev, record)) return 1;
        __atomic_store_n(&p->m_lastPollTick, GetTickCount(), __ATOMIC_RELAXED);
      }
      if (record->Stopping()) return 1;
    }
    firstPass = false;
    passTime = GetTickCount() - passStart;
    // Nothing was due: sleep until the first device is, instead of spinning.
    if (!readAny && record->WaitForStop(nextDue == INFINITE ? 1000 : nextDue)) return 1;
  }
  return 1;
}

// ---- CScanEngine

namespace {

// The tags of a subtree, each referenced so that none is deleted once the tree lock is let go.
void CollectSubtreeTags(OTagGroup *node, std::vector<ORS485Tag *> &out) {
  for (ORS485Tag *tag : node->m_tags) {
    tag->AddRef();
    out.push_back(tag);
  }
  for (OTagGroup *g : node->m_groups) CollectSubtreeTags(g, out);
}

}  // namespace

CScanEngine::~CScanEngine() {
  std::lock_guard<RankedMutex> g(m_startStopLock);
  if (m_pBuiltDoc) Teardown();
}

void CScanEngine::StartScan() {
  std::lock_guard<RankedMutex> g(m_startStopLock);
  CDoc *doc = m_pDoc ? m_pDoc : g_pDocument;
  // The groups go by the document's copy of the mechanism (a change made while OPC objects
  // live waits for the next start), so polling follows the same copy and never leaves a group
  // waiting for poll threads that were not started; without a document, the stored value.
  DWORD clientUpdate;
  if (doc) {
    clientUpdate = doc->m_clientUpdate;
  } else {
    CAppSettings fresh;  // the stored values, or the defaults where nothing is stored
    fresh.Load();
    clientUpdate = fresh.m_clientUpdate;
  }
  m_settings.m_clientUpdate = clientUpdate;
  if (InterlockedIncrement(&g_scanRunCount) != 1) return;
  if (!doc) return;
  Build(doc);
  if (clientUpdate != 0) return;  // records and links stay; the groups read by themselves
  StartThreads();
}

void CScanEngine::StopScan() {
  // The teardown joins the poll threads, which take the tag-value lock.
  QUOVIN_ASSERT_NOT_HELD(g_tagValueLock);
  std::lock_guard<RankedMutex> g(m_startStopLock);
  if (g_scanRunCount <= 0) return;  // nothing to stop: an unmatched call
  if (InterlockedDecrement(&g_scanRunCount) != 0) return;
  if (m_pBuiltDoc) Teardown();
}

void CScanEngine::Build(CDoc *doc) {
  m_portFlags.fill(0);
  m_slotFlags.fill(0);
  for (auto &r : m_portScanRecords) r.reset();
  for (auto &r : m_slotScanRecords) r.reset();
  m_tcpScanRecords.clear();
  m_heldDevices.clear();
  m_connectedLinks.clear();
  m_pBuiltDoc = doc;

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::vector<ODevice *> linksToConnect;
  std::vector<ORS485Tag *> unpolled;
  BuildRecords(doc, linksToConnect, unpolled);
  {
    // The tree lock is let go before the tag-value lock is taken: the two are held one at a
    // time (the module search takes them in the other order).
    CLockGuard values(g_tagValueLock);
    for (ORS485Tag *tag : unpolled) {
      tag->m_quality = kTagQualityBad;
      tag->m_timestamp = now;
    }
  }
  {
    CLockGuard tree(g_configTreeLock);  // as in PollDevice: deletions test the counts under it
    for (ORS485Tag *tag : unpolled) tag->Release();
  }
  // A connect waits for the station's first bytes (seconds at worst): not under the tree lock.
  // The references taken keep the devices in the tree meanwhile.
  for (ODevice *dev : linksToConnect) {
    if (dev->m_link.OpenSocket() && dev->m_link.Connect()) {
      m_connectedLinks.push_back(dev);
    } else {
      dev->m_link.Stop();  // frees the socket; the link stays down until the next start
    }
  }
}

void CScanEngine::BuildRecords(CDoc *doc, std::vector<ODevice *> &linksToConnect,
                               std::vector<ORS485Tag *> &unpolled) {
  CLockGuard tree(g_configTreeLock);
  auto hold = [&](ODevice *dev) {
    dev->AddRef();  // a polled device is not deleted while its thread can reach it
    m_heldDevices.push_back(dev);
  };
  auto placeIn = [&](auto &records, auto &flags, long index, ODevice *dev) {
    if (!flags[size_t(index)]) {
      records[size_t(index)] = std::make_unique<ScanThreadRecord>();
      flags[size_t(index)] = 1;
    }
    records[size_t(index)]->m_devices.push_back(dev);
    hold(dev);
  };
  for (OTagGroup *node : doc->m_root.m_groups) {
    auto *dev = dynamic_cast<ODevice *>(node);
    if (!dev) continue;
    ODeviceParams *p = dev->m_pParams;
    const bool serialKind = (p->m_kind == DeviceKindModbus && p->m_protocol != ProtocolModbusTcp) ||
                            p->m_kind == DeviceKindIoModule;
    if (p->m_kind == DeviceKindModbus && p->m_protocol == ProtocolModbusTcp) {
      auto rec = std::make_unique<ScanThreadRecord>();
      rec->m_devices.push_back(dev);
      m_tcpScanRecords.push_back(std::move(rec));
      hold(dev);
    } else if (serialKind) {
      if (ValidComNumber(p->m_comPort)) {
        placeIn(m_portScanRecords, m_portFlags, p->m_comPort, dev);
      } else {
        QTRACE(kTracePoll, "device %s: COM%ld names no port, not polled, its tags quality 0",
               dev->m_name.c_str(), long(p->m_comPort));
        CollectSubtreeTags(dev, unpolled);  // no such COM port: never polled, its tags go bad
      }
    } else if (p->m_kind == DeviceKindFieldbus) {
      if (p->m_slot >= 0 && p->m_slot < kFieldbusSlots) {
        placeIn(m_slotScanRecords, m_slotFlags, p->m_slot, dev);
      } else {
        QTRACE(kTracePoll,
               "device %s: fieldbus slot %ld is outside 0-7, not polled, its tags quality 0",
               dev->m_name.c_str(), long(p->m_slot));
        CollectSubtreeTags(dev, unpolled);  // no such fieldbus slot: never polled, its tags go bad
      }
    }
    // Remote stations, and other devices served through the remote-station link, have no
    // poll thread: their values come from the link, which is connected below.
    const bool linked = p->m_kind == DeviceKindRemoteStation ||
                        (p->m_protocol == ProtocolRemoteLink && p->m_kind != DeviceKindModbus &&
                         p->m_kind != DeviceKindIoModule && p->m_kind != DeviceKindFieldbus);
    if (linked && !dev->m_link.IsEnabled()) {
      dev->m_link.m_peerAddress = p->m_ipAddress;
      dev->m_link.m_peerPort = DWORD(p->m_linkPort);
      hold(dev);
      linksToConnect.push_back(dev);
    }
  }
}

void CScanEngine::StartThreads() {
  auto start = [](ScanThreadRecord *rec) {
    try {
      rec->m_thread = std::thread(PollThreadProc, rec);
    } catch (const std::system_error &) {
      // No thread: the record's devices are not polled and the teardown has nothing to join.
    }
  };
  for (int com = 1; com < kPortRecords; ++com) {
    if (!m_portFlags[size_t(com)]) continue;
    Sleep(1);
    start(m_portScanRecords[size_t(com)].get());
  }
  for (auto &rec : m_tcpScanRecords) start(rec.get());
  for (int slot = 0; slot < kSlotRecords; ++slot)
    if (m_slotFlags[size_t(slot)]) start(m_slotScanRecords[size_t(slot)].get());
}

void CScanEngine::Teardown() {
  // Tell every thread first, so that they all wind down together, then join them.
  auto each = [&](auto fn) {
    for (int com = 1; com < kPortRecords; ++com)
      if (m_portFlags[size_t(com)]) fn(*m_portScanRecords[size_t(com)]);
    for (int slot = 0; slot < kSlotRecords; ++slot)
      if (m_slotFlags[size_t(slot)]) fn(*m_slotScanRecords[size_t(slot)]);
    for (auto &rec : m_tcpScanRecords) fn(*rec);
  };
  each([](ScanThreadRecord &r) { r.RequestStop(); });
  each([](ScanThreadRecord &r) {
    if (r.m_thread.joinable()) r.m_thread.join();
  });
  for (int com = 1; com < kPortRecords; ++com)
    if (m_portFlags[size_t(com)])
      if (CIoChannel *ch = DeviceIoChannels().Get(com)) ch->Close();
  for (auto &rec : m_tcpScanRecords)
    for (ODevice *dev : rec->m_devices) dev->m_pParams->m_ownPort.CloseSocket();
  // Exactly the links this start connected; a link connected by someone else stays up.
  for (ODevice *dev : m_connectedLinks) dev->m_link.Stop();
  m_connectedLinks.clear();
  Sleep(m_settleMs);
  {
    CLockGuard tree(g_configTreeLock);
    for (OPort *port : m_pBuiltDoc->m_ports) {
      if (!port) continue;
      CLockGuard portGuard(port->m_lock);
      if (port->m_hCom != OPort::kComClosed) port->CloseComPort();
    }
  }
  Sleep(m_settleMs);
  for (ODevice *dev : m_heldDevices) dev->Release();
  m_heldDevices.clear();
  m_portFlags.fill(0);
  m_slotFlags.fill(0);
  for (auto &r : m_portScanRecords) r.reset();
  for (auto &r : m_slotScanRecords) r.reset();
  m_tcpScanRecords.clear();
  m_pBuiltDoc = nullptr;
}

CScanEngine &TheScanEngine() {
  static CScanEngine engine;
  return engine;
}

// ---- the document's group calls

void CDoc::OnOpcGroupCreated() {
  InterlockedIncrement(&g_opcGroupCount);
  if (m_monitorOn) StopMonitor();
  TheScanEngine().StartScan();
}

void CDoc::OnOpcGroupDeleted() {
  InterlockedDecrement(&g_opcGroupCount);
  TheScanEngine().StopScan();
}
