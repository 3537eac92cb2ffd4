// The New Device and New Group commands (see device_new.h).
#include "ui/core/device_new.h"

#include <cstdio>

#include "halio/halio.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"

namespace ui::devsheet {

// Turns the answers of the New Device sheet into a device in the configuration tree, and connects
// remote links on threads of their own. RunNewDevice owns the device until it is inserted, so each
// earlier return deletes it. Names are chosen and nodes inserted under g_configTreeLock, while
// views and hooks are called without it. LinkConnector holds a reference to a device for as long
// as its connect runs, and its threads must be joined before it goes.
void StoreIoCounts(ODevice &device, const std::string &model, const std::string &iniPath) {
  uint16_t counts[HALIO_BLOCK_WORDS];
  for (uint16_t &c : counts) c = 0xFFFF;  // -1: not known
  char text[HALIO_TEXT_SIZE] = {};
  int found = 0;
  // A model the database does not know keeps every count "not known" rather than 0.
  if (!Halio_LookupModule(counts, model.c_str(), text, &found, iniPath.c_str()) || !found)
    for (uint16_t &c : counts) c = 0xFFFF;
  ODeviceParams &p = *device.m_pParams;
  p.m_digitalInputs = SHORT(counts[0]);
  p.m_digitalOutputs = SHORT(counts[1]);
  p.m_analogInputs = SHORT(counts[2]);
  p.m_analogOutputs = SHORT(counts[3]);
  p.m_counters = SHORT(counts[4]);
}

// Keeps the device's present name if no sibling has it, ignoring letter case. Otherwise it tries
// the module name with the document's counter: "5462" with the counter at 7 becomes "5462_7".
std::string UniqueDeviceName(CDoc &doc, ODevice &device, OTagGroup &parent) {
  // RunNewDevice already holds this lock when it calls, so the lock has to be re-entrant. The
  // outer hold keeps the name free until the device is inserted.
  CLockGuard lock(g_configTreeLock);
  std::string name = device.m_name;
  auto taken = [&](const std::string &n) {
    for (OTagGroup *g : parent.m_groups)
      if (g != &device && NamesEqualNoCase(g->m_name, n)) return true;
    return false;
  };
  // The counter is 16 bits: after one full turn every name it can give has been tried.
  for (int tries = 0; taken(name) && tries <= 0x10000; ++tries)
    name = device.m_pParams->m_moduleName + "_" + std::to_string(doc.m_deviceCounter++);
  return name;
}

void InsertGroupSorted(OTagGroup &parent, OTagGroup *group) {
  CLockGuard lock(g_configTreeLock);
  auto it = parent.m_groups.begin();
  for (; it != parent.m_groups.end(); ++it)
    if (CompareNamesNoCase(group->m_name, (*it)->m_name) < 0) break;
  // With no greater name, or an empty list, this appends. A group whose name equals an existing
  // one goes after it.
  parent.m_groups.insert(it, group);
  group->m_parent = &parent;
}

NewDeviceResult RunNewDevice(CDoc &doc, const NewDeviceHooks &hooks) {
  NewDeviceResult result;
  auto device = std::make_unique<ODevice>();
  {
    CLockGuard lock(g_configTreeLock);
    // The number is used up even when the sheet is cancelled.
    device->m_name = "Device" + std::to_string(doc.m_deviceCounter++);
  }
  {
    DeviceSheetModel sheet(true);
    sheet.AddPage(std::make_unique<VelkPageModel>(*device, doc));
    sheet.AddPage(std::make_unique<KolbusPageModel>(*device, doc));
    sheet.AddPage(std::make_unique<ModbusPageModel>(*device, doc));
    // A missing hook counts as a cancelled sheet.
    if (!hooks.runSheet || !hooks.runSheet(sheet)) return result;  // kCancelled
  }
  ODeviceParams &p = *device->m_pParams;
  OTagGroup *parent = &doc.m_root;
  bool belowController = false;
  switch (p.m_kind) {
    case DeviceKindNotConfigured:
      result.outcome = NewDeviceOutcome::kNotConfigured;
      return result;
    case DeviceKindFieldbus:
      StoreIoCounts(*device, p.m_moduleName, doc.m_programFolder + "module_Kolbus.ini");
      break;
    case DeviceKindIoModule: {
      // A module for a slot of the current controller; a controller itself always stays at
      // the top level.
      if (p.m_onBoard == 1 && p.m_localSlot != 1 && !IsControllerCode(p.GetModuleTypeCode())) {
        OTagGroup *current = doc.m_pSelection;
        ODevice *owner = nullptr;
        if (current) {
          CLockGuard lock(g_configTreeLock);
          owner = current->GetDevice();
        }
        if (!owner) {
          result.outcome = NewDeviceOutcome::kNoCurrentNode;
          return result;
        }
        parent = owner;
        belowController = true;
      }
      if (p.m_localSlot == 1 && hooks.resetCardSettings) {
        if (p.m_moduleName == "5462")
          hooks.resetCardSettings(5462, int(p.m_slot));
        else if (p.m_moduleName == "5493H")
          hooks.resetCardSettings(5493, int(p.m_slot));
      }
      std::string model = p.m_moduleName;
      // Only the lookup uses the prefixed name, "RF6497" for example; the device keeps "6497" as
      // its module name.
      if (model == "6497" || model == "6493") model = "RF" + model;
      StoreIoCounts(*device, model, doc.m_programFolder + "module.ini");
      // "5462" in slot 3 becomes "5462_S3". If that name is taken, UniqueDeviceName replaces it
      // with the counter form.
      if (belowController) device->m_name = p.m_moduleName + "_S" + std::to_string(p.m_slot);
      break;
    }
    default:  // Modbus devices and remote stations
      break;
  }
  // release() below empties the unique_ptr, so the plain pointer is taken first.
  ODevice *dev = device.get();
  {
    CLockGuard lock(g_configTreeLock);
    dev->m_name = UniqueDeviceName(doc, *dev, *parent);
    dev->m_parent = parent;
    parent->m_groups.push_back(device.release());
    doc.m_pSelection = dev;
  }
  doc.UpdateAllViews(kHintNodeAdded, dev);
  doc.SetModifiedFlag();
  if (p.m_protocol == ProtocolRemoteLink) {
    {
      CLockGuard lock(g_configTreeLock);
      p.m_servedByLink = 1;
      // The device is already in the tree, so its link fields are set under the lock. The peer
      // must be complete before connectLink runs.
      dev->m_link.m_peerPort = DWORD(p.m_linkPort);
      dev->m_link.m_peerAddress = p.m_ipAddress;
    }
    if (hooks.connectLink) hooks.connectLink(dev);
  }
  result.outcome = NewDeviceOutcome::kInserted;
  result.device = dev;
  result.parent = parent;
  return result;
}

// ---------------------------------------------------------------------------- LinkConnector

void LinkConnector::Start(ODevice *device) {
  // The reference is taken before the thread exists, and the thread gives it back when its connect
  // has ended.
  device->AddRef();
  auto c = std::make_unique<Connect>();
  c->device = device;
  Connect *entry = c.get();
  // Held until the entry is in m_connects, so the thread cannot mark itself done before the entry
  // is listed.
  std::lock_guard<std::mutex> lock(m_lock);
  c->thread = std::thread([this, entry] {
    ODevice *d = entry->device;
    if (!(d->m_link.OpenSocket() && d->m_link.Connect())) d->m_link.Stop();
    std::lock_guard<std::mutex> done(m_lock);
    entry->done = true;
    d->Release();  // an interlocked decrement, nothing more
  });
  m_connects.push_back(std::move(c));
}

void LinkConnector::JoinAll() {
  std::vector<std::unique_ptr<Connect>> connects;
  {
    // The list is taken out under the lock but joined without it: a thread needs m_lock to finish,
    // so joining while holding it would deadlock.
    std::lock_guard<std::mutex> lock(m_lock);
    connects.swap(m_connects);
  }
  for (auto &c : connects) c->thread.join();
}

LinkConnector::~LinkConnector() {
  std::vector<ODevice *> waiting;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A finished entry has already given up its reference, so its device pointer must not be used
    // here.
    for (auto &c : m_connects)
      if (!c->done) waiting.push_back(c->device);
  }
  // A connect still under way gives up at the Stop. The device cannot go meanwhile: only
  // this thread deletes devices.
  for (ODevice *d : waiting) d->m_link.Stop();
  JoinAll();
}

}  // namespace ui::devsheet
