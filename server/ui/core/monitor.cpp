// The Monitor controller (see monitor.h).
#include "ui/core/monitor.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "tagdb/iochannel/iochannel.h"
#include "tagdb/modbus/oport.h"
#include "tagdb/polling/device_paths.h"
#include "tagdb/polling/polling.h"

namespace ui {

struct MonitorController::Shared : std::enable_shared_from_this<Shared> {
  Shared(CDoc &d, mfc::Dispatcher &disp, DWORD period)
      : doc(d), dispatcher(disp), periodMs(period) {}

  bool Start();
  void Stop();
  void Publish();
  void ReaderProc();
  void ConnectorProc(std::vector<ODevice *> links);
  static void ClosePortsOf(ODevice *dev);

  CDoc &doc;
  mfc::Dispatcher &dispatcher;
  const DWORD periodMs;
  WindowHooks hooks;  // [window]

  // Lock order: m is never taken while g_configTreeLock is held.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool running = false;                // [m]
  bool stopping = false;               // [m] a Stop is tearing down
  bool stopRequested = false;          // [m] tells the threads to end
  std::thread reader, connector;       // [m] moved out by Stop before joining
  OTagGroup *pending = nullptr;        // [m] referenced: the node to read next
  bool pendingSet = false;             // [m]
  OTagGroup *monitored = nullptr;      // [m] the node the last reading read
  unsigned cycles = 0;                 // [m]
  std::vector<ODevice *> touched;      // [m] referenced: every device this run read
  std::vector<ODevice *> linkDevices;  // [m] referenced: the links the connector works on
  std::vector<ODevice *> connected;    // [m] links this run connected
  ODevice *connecting = nullptr;       // [m]
};

namespace {

bool ValidCom(LONG com) { return com >= 1 && com <= CDoc::kPortCount; }

void ReleaseNodes(const std::vector<OTagGroup *> &nodes) {
  if (nodes.empty()) return;
  CLockGuard tree(g_configTreeLock);  // deletions test the counts under it
  for (OTagGroup *n : nodes)
    if (n) n->Release();
}

}  // namespace

void MonitorController::Shared::ClosePortsOf(ODevice *dev) {
  ODeviceParams *p = dev->m_pParams;
  if (p->m_kind == DeviceKindIoModule) {
    if (ValidCom(p->m_comPort))
      if (CIoChannel *ch = DeviceIoChannels().Get(int(p->m_comPort))) ch->Close();
  } else if (p->m_kind == DeviceKindModbus) {
    if (p->m_protocol == ProtocolModbusTcp) {
      p->m_ownPort.CloseSocket();
    } else if (OPort *port = p->m_pPort) {
      CLockGuard g(port->m_lock);
      if (port->m_hCom != OPort::kComClosed) port->CloseComPort();
    }
  }
}

void MonitorController::Shared::Publish() {
  OTagGroup *node;
  {
    CLockGuard tree(g_configTreeLock);
    node = doc.m_pSelection;
    if (node) node->AddRef();
  }
  OTagGroup *old;
  {
    std::lock_guard<std::mutex> g(m);
    if (running) {
      old = pending;
      pending = node;
      pendingSet = true;
    } else {
      old = node;
    }
  }
  ReleaseNodes({old});
}

bool MonitorController::Shared::Start() {
  // What the run needs from the tree, taken first (the tree lock is never taken under m).
  OTagGroup *node;
  std::vector<ODevice *> links;
  {
    CLockGuard tree(g_configTreeLock);
    node = doc.m_pSelection;
    if (node) node->AddRef();
    for (OTagGroup *g : doc.m_root.m_groups) {
      auto *dev = dynamic_cast<ODevice *>(g);
      if (!dev || dev->m_pParams->m_protocol != ProtocolRemoteLink || dev->m_link.IsEnabled())
        continue;
      dev->AddRef();
      dev->m_link.m_peerPort = DWORD(dev->m_pParams->m_linkPort);
      dev->m_link.m_peerAddress = dev->m_pParams->m_ipAddress;
      links.push_back(dev);
    }
  }
  auto giveBack = [&] {
    std::vector<OTagGroup *> nodes(links.begin(), links.end());
    nodes.push_back(node);
    ReleaseNodes(nodes);
  };
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return !stopping; });
  if (running) {
    lk.unlock();
    giveBack();
    return true;
  }
  doc.m_monitorOn.store(1);
  // An OPC group counted before this point is seen here; one counted after sees the flag.
  if (__atomic_load_n(&g_opcGroupCount, __ATOMIC_SEQ_CST) != 0) {
    doc.m_monitorOn.store(0);
    lk.unlock();
    giveBack();
    return false;
  }
  stopRequested = false;
  pending = node;
  pendingSet = true;
  monitored = nullptr;
  linkDevices = links;
  try {
    reader = std::thread([self = shared_from_this()] { self->ReaderProc(); });
    if (!links.empty())
      connector = std::thread([self = shared_from_this(), links] { self->ConnectorProc(links); });
  } catch (const std::system_error &) {
    stopRequested = true;
    std::thread r = std::move(reader);
    pending = nullptr;
    pendingSet = false;
    linkDevices.clear();
    doc.m_monitorOn.store(0);
    lk.unlock();
    cv.notify_all();
    if (r.joinable()) r.join();
    giveBack();
    return false;
  }
  running = true;
  lk.unlock();
  if (hooks.started) hooks.started();
  return true;
}

void MonitorController::Shared::Stop() {
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return !stopping; });
  if (!running) return;
  running = false;
  stopping = true;
  stopRequested = true;
  doc.m_monitorOn.store(0);
  std::thread r = std::move(reader), c = std::move(connector);
  ODevice *interrupt = connecting;
  lk.unlock();
  cv.notify_all();
  if (interrupt) interrupt->m_link.Stop();  // cuts a connect's wait short
  if (r.joinable()) r.join();
  if (c.joinable()) c.join();

  lk.lock();
  std::vector<ODevice *> links = std::move(connected), devices = std::move(touched),
                         held = std::move(linkDevices);
  OTagGroup *left = pending;
  pending = nullptr;
  pendingSet = false;
  monitored = nullptr;
  connected.clear();
  touched.clear();
  linkDevices.clear();
  lk.unlock();

  // Exactly the links this run connected: a link connected by New Device stays up.
  for (ODevice *dev : links) dev->m_link.Stop();
  for (ODevice *dev : devices) ClosePortsOf(dev);
  std::vector<OTagGroup *> nodes(devices.begin(), devices.end());
  nodes.insert(nodes.end(), held.begin(), held.end());
  nodes.push_back(left);
  ReleaseNodes(nodes);

  lk.lock();
  stopping = false;
  lk.unlock();
  cv.notify_all();

  auto effects = [self = shared_from_this()] {
    if (self->hooks.stopped) self->hooks.stopped();
    self->doc.UpdateAllViews(kHintTagsChanged);  // the list is rebuilt without values
  };
  if (dispatcher.OnGuiThread())
    effects();
  else
    dispatcher.Post(effects);
}

void MonitorController::Shared::ConnectorProc(std::vector<ODevice *> links) {
  for (ODevice *dev : links) {
    {
      std::lock_guard<std::mutex> g(m);
      if (stopRequested) return;
      connecting = dev;
    }
    const bool ok = dev->m_link.OpenSocket() && dev->m_link.Connect();
    if (!ok) dev->m_link.Stop();  // frees the socket; the link stays down
    std::lock_guard<std::mutex> g(m);
    connecting = nullptr;
    if (ok) connected.push_back(dev);
  }
}

void MonitorController::Shared::ReaderProc() {
  OTagGroup *node = nullptr;  // referenced by whoever published it
  std::vector<ORS485Tag *> refs;
  OTagList scan;
  ODevice *dev = nullptr;
  for (;;) {
    OTagGroup *next = nullptr;
    bool switchNode = false;
    {
      std::unique_lock<std::mutex> lk(m);
      cv.wait_for(lk, std::chrono::milliseconds(periodMs), [&] { return stopRequested; });
      if (stopRequested) break;
      if (pendingSet) {
        next = pending;
        pending = nullptr;
        pendingSet = false;
        switchNode = true;
      }
    }
    if (switchNode) {
      {
        CLockGuard tree(g_configTreeLock);
        if (node) {
          node->ReleaseOwnTags(refs);
          node->Release();
        }
        refs.clear();
        scan.clear();
        node = next;
        dev = nullptr;
        if (node) {
          node->ReferenceOwnTags(refs);
          for (ORS485Tag *t : refs) CDoc::InsertIntoScanList(t, scan);
          dev = node->GetDevice();
        }
      }
      // The node's reference reaches its device, so the device is there meanwhile.
      if (dev) {
        std::lock_guard<std::mutex> g(m);
        if (std::find(touched.begin(), touched.end(), dev) == touched.end()) {
          dev->AddRef();  // its ports are closed at the stop; it stays until then
          touched.push_back(dev);
        }
      }
    }
    if (dev && !scan.empty()) dev->ReadTags(scan, 300);
    {
      std::lock_guard<std::mutex> g(m);
      ++cycles;
      monitored = node;
    }
    cv.notify_all();
  }
  CLockGuard tree(g_configTreeLock);
  if (node) {
    node->ReleaseOwnTags(refs);
    node->Release();
  }
}

// ---- the controller

MonitorController::MonitorController(CDoc &doc, mfc::Dispatcher &dispatcher, DWORD periodMs)
    : m_shared(std::make_shared<Shared>(doc, dispatcher, periodMs)) {
  doc.AddView(this);
  doc.SetMonitorStopper([s = m_shared] { s->Stop(); });
}

MonitorController::~MonitorController() {
  m_shared->doc.SetMonitorStopper({});
  m_shared->Stop();
  m_shared->doc.RemoveView(this);
}

void MonitorController::SetWindowHooks(WindowHooks hooks) { m_shared->hooks = std::move(hooks); }
bool MonitorController::Start() { return m_shared->Start(); }
void MonitorController::Stop() { m_shared->Stop(); }

void MonitorController::Toggle() {
  if (Running())
    Stop();
  else
    Start();
}

bool MonitorController::Running() const {
  std::lock_guard<std::mutex> g(m_shared->m);
  return m_shared->running;
}

unsigned MonitorController::Cycles() const {
  std::lock_guard<std::mutex> g(m_shared->m);
  return m_shared->cycles;
}

OTagGroup *MonitorController::MonitoredNode() const {
  std::lock_guard<std::mutex> g(m_shared->m);
  return m_shared->monitored;
}

bool MonitorController::WaitForCycles(unsigned n, unsigned guardMs) const {
  std::unique_lock<std::mutex> lk(m_shared->m);
  return m_shared->cv.wait_for(lk, std::chrono::milliseconds(guardMs),
                               [&] { return m_shared->cycles >= n || !m_shared->running; });
}

void MonitorController::OnUpdate(CDoc *, int hint, OTagGroup *, ORS485Tag *) {
  if (hint == kHintTagValuesChanged) return;  // the refresh of values, every 500 ms
  m_shared->Publish();
}

}  // namespace ui
