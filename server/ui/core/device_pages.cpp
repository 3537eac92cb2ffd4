// The device pages' models (see device_pages.h).
#include "ui/core/device_pages.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>

#include "tagdb/document/document.h"
#include "tagdb/modbus/oport.h"
#include "tagdb/model/group.h"
#include "ui/core/device_lists.h"

namespace ui::devsheet {

// ---------------------------------------------------------------------------- ControlStates

ControlStates::ControlStates(std::initializer_list<int> ids) {
  // Listing an id twice does no harm, because the second assignment just resets the same entry.
  for (int id : ids) m_states[id] = ControlState{};
}

// Calls take effect in order and the last one wins, so callers first switch a broad set off and
// then switch a few ids of that set back on.
void ControlStates::Enable(std::initializer_list<int> ids, bool on) {
  for (int id : ids) Enable(id, on);
}

void ControlStates::Check(std::initializer_list<int> ids, bool on) {
  for (int id : ids) Check(id, on);
}

// An id with no entry counts as enabled, so asking about a control the page does not manage never
// reports it as closed.
bool ControlStates::Enabled(int id) const {
  auto it = m_states.find(id);
  return it == m_states.end() || it->second.enabled;
}

// An id with no entry counts as not checked.
bool ControlStates::Checked(int id) const {
  auto it = m_states.find(id);
  return it != m_states.end() && it->second.checked;
}

bool IsIpv4Address(const std::string &text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

namespace {

// A 32-bit unsigned field: a decimal integer that is not negative.
void DDX_Unsigned(mfc::CDataExchange &dx, int id, int &value) {
  // The range check follows the exchange of the same control, since it tests the value just read.
  // The upper bound is INT_MAX because the member is an int; the later cast to DWORD then cannot
  // change the value.
  mfc::DDX_Text(dx, id, value);
  mfc::DDV_MinMaxInt(dx, id, value, 0, INT_MAX);
}

bool IsControllerOrGateway(DWORD code) { return IsControllerCodeWithGateways(code); }
bool Is3K(DWORD code) { return code >= 0x3000 && code <= 0x3FFF; }
bool IsRf(DWORD code) { return code >= 0x6000 && code <= 0x6FFF; }
// The mask drops the low three hex digits, so 0x53000 to 0x53FFF match: 0x53012 becomes 0x53000.
// The five-digit codes do not overlap the 5K range, where 0x5301 belongs.
bool Is53K(DWORD code) { return (code & 0xFFFFF000u) == 0x53000u; }
bool Is5K(DWORD code) { return code >= 0x5000 && code <= 0x5FFF; }

// The device's module-type code, computed from its name without writing its cache.
DWORD CodeOf(ODevice &dev) {
  // Zero means the code has not been worked out. This is why the code that stores a new module
  // name also sets m_moduleCode to 0; a stale code would be returned here for the new name.
  if (dev.m_pParams->m_moduleCode) return dev.m_pParams->m_moduleCode;
  // Only the name is copied into the scratch parameters, so the type code must depend on nothing
  // else.
  ODeviceParams probe;
  probe.m_moduleName = dev.m_pParams->m_moduleName;
  return probe.GetModuleTypeCode();
}

// Walks up the parent links until the document's root or a null parent. A device with no parent is
// not in the tree. The caller holds g_configTreeLock, so the links stay put during the walk.
bool InTree(CDoc &doc, ODevice &dev) {
  for (OTagGroup *n = dev.m_parent; n; n = n->m_parent)
    if (n == &doc.m_root) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------- DevicePageModel

OTagGroup *DevicePageModel::NameScope() const {
  // A device already in the tree has its name compared with its siblings; one still being created
  // is compared with the root's sub-groups. The lock covers the walk only, and CheckName takes it
  // again for the comparison.
  CLockGuard lock(g_configTreeLock);
  return InTree(m_doc, m_device) ? m_device.m_parent : &m_doc.m_root;
}

// Returns an empty string when the name is accepted, otherwise the text to show. The tests run
// from the cheapest to the one needing the tree; parent must not be null.
std::string DevicePageModel::CheckName(const std::string &name, OTagGroup *parent) const {
  if (name.empty()) return kEmptyNameText;
  if (name.find('.') != std::string::npos) return kDotInNameText;
  CLockGuard lock(g_configTreeLock);
  // The device itself is skipped, so keeping its present name is no duplicate. Case does not
  // count: "Pump" is refused beside a sibling "PUMP".
  for (OTagGroup *g : parent->m_groups)
    if (g != &m_device && NamesEqualNoCase(g->m_name, name)) return kDuplicateNameText;
  return {};
}

// ---------------------------------------------------------------------------- VelkPageModel

namespace {
constexpr int kVelkLists[] = {kIdList3K, kIdListController, kIdList5K, kIdList53K, kIdListRf};
}

// Copies the device's settings into page members. The user edits these copies, and the device
// keeps its old values until ApplyToDevice writes them back.
VelkPageModel::VelkPageModel(ODevice &device, CDoc &doc, CardSettingsRunner cards)
    : DevicePageModel(device, doc), m_cards(std::move(cards)) {
  m_states = ControlStates{
      kIdName,      kIdRadioIoModule, kIdRadioOnBoard, kIdRadioRemote, kIdRadioWithController,
      kIdRadioRpc,  kIdAddress,       kIdSlot,         kIdList3K,      kIdListController,
      kIdList53K,   kIdList5K,        kIdListRf,       kIdTimeout,     kIdChecksum,
      kIdComPort,   kIdBaud,          kIdParity,       kIdDataBits,    kIdStopBits,
      kIdIpAddress, kIdLinkPort,      kIdLinkTimeout,  kIdSimulate,    kIdPendingTime,
      kIdInterval};
  // Held to the end of the constructor, so the device's values and those borrowed from its
  // controller belong to one moment.
  CLockGuard lock(g_configTreeLock);
  ODeviceParams &p = *device.m_pParams;
  m_name = device.m_name;
  m_simulate = device.m_simulate;
  // The code is taken once, from the stored model. OnInitDialog picks its layout from it, and a
  // later choice in a list does not change it.
  m_code = CodeOf(device);
  // The name goes to just one list. The controller test comes before the ranges, so a controller
  // whose code also lies in a family's range still lands in the controller list. An RF name loses
  // its prefix, so "RF12" shows as "12", and a code that fits no other list goes to the 5K one.
  const std::string &model = p.m_moduleName;
  // A device never given a model (its name is blanks) shows none.
  if (model.find_first_not_of(' ') == std::string::npos)
    ;
  else if (IsControllerCode(m_code))
    m_modelController = model;
  else if (Is3K(m_code))
    m_model3K = model;
  else if (Is53K(m_code))
    m_model53K = model;
  else if (IsRf(m_code))
    m_modelRf = model.rfind("RF", 0) == 0 ? model.substr(2) : model;
  else
    m_model5K = model;
  m_timeout = int(p.m_moduleTimeout);
  m_address = p.m_moduleAddress;
  m_dataBits = p.m_dataBits;
  // Ports count from 1 and list rows from 0: port 3 is row 2. ApplyToDevice adds the 1 back.
  m_comIndex = p.m_comPort - 1;
  m_stopBits = p.m_stopBits;
  m_baud = p.m_baudCode;
  m_parity = p.m_parity;
  m_checksum = p.m_checksum;
  m_slot = p.m_slot;
  m_linkTimeout = int(p.m_modbusTimeout);
  m_interval = int(p.m_scanInterval);
  m_pendingTime = p.m_scanMode;
  m_ipAddress = p.m_ipAddress;
  m_linkPort = p.m_linkPort;
  m_protocol = p.m_protocol;
  m_kind = p.m_kind;
  m_localSlot = p.m_localSlot;
  m_onBoard = p.m_onBoard;
  // A 5K-family module below a controller shows the controller's link settings; they reach
  // the device only when the page is confirmed.
  if (p.m_comPort != 1 && Is5K(m_code) && !IsControllerCode(m_code) && device.m_parent) {
    // The parent may have no device, and the device itself is ruled out, so settings are borrowed
    // only from another device that is a controller or gateway.
    if (ODevice *ctl = device.m_parent->GetDevice();
        ctl && ctl != &device && IsControllerOrGateway(CodeOf(*ctl))) {
      // These five values replace the ones read from the device above. Parity, data bits and stop
      // bits stay the device's own.
      const ODeviceParams &c = *ctl->m_pParams;
      m_address = c.m_moduleAddress;
      m_timeout = int(c.m_moduleTimeout);
      m_checksum = c.m_checksum;
      m_comIndex = c.m_comPort - 1;
      m_baud = c.m_baudCode;
    }
  }
}

// Serves both directions: the last argument of UpdateData chooses, and false fills the controls
// from the members. A new field needs its line here, a member loaded in the constructor and a
// write in ApplyToDevice.
void VelkPageModel::DoDataExchange(mfc::CDataExchange &dx) {
  mfc::DDX_Text(dx, kIdName, m_name);
  mfc::DDX_Check(dx, kIdSimulate, m_simulate);
  DDX_Unsigned(dx, kIdTimeout, m_timeout);
  mfc::DDX_Text(dx, kIdAddress, m_address);
  // The limit matches the BYTE the address is stored in, so the cast in ApplyToDevice loses
  // nothing.
  mfc::DDV_MinMaxInt(dx, kIdAddress, m_address, 0, 255);
  mfc::DDX_Index(dx, kIdDataBits, m_dataBits);
  mfc::DDX_Index(dx, kIdComPort, m_comIndex);
  mfc::DDX_Index(dx, kIdStopBits, m_stopBits);
  mfc::DDX_Index(dx, kIdBaud, m_baud);
  mfc::DDX_Index(dx, kIdParity, m_parity);
  mfc::DDX_Text(dx, kIdList3K, m_model3K);
  mfc::DDX_Index(dx, kIdChecksum, m_checksum);
  mfc::DDX_Text(dx, kIdSlot, m_slot);
  mfc::DDV_MinMaxInt(dx, kIdSlot, m_slot, 0, 7);
  DDX_Unsigned(dx, kIdLinkTimeout, m_linkTimeout);
  mfc::DDX_Text(dx, kIdListController, m_modelController);
  mfc::DDX_Text(dx, kIdList5K, m_model5K);
  mfc::DDX_Text(dx, kIdList53K, m_model53K);
  DDX_Unsigned(dx, kIdInterval, m_interval);
  mfc::DDX_Check(dx, kIdPendingTime, m_pendingTime);
  mfc::DDX_Text(dx, kIdIpAddress, m_ipAddress);
  DDX_Unsigned(dx, kIdLinkPort, m_linkPort);
  mfc::DDX_Text(dx, kIdListRf, m_modelRf);
}

// The radio handlers and OnInitDialog use this to close the five lists together, then open the
// ones that fit.
void VelkPageModel::SetListsEnabled(bool on) {
  for (int id : kVelkLists) m_states.Enable(id, on);
}

// Does nothing before OnInitDialog has supplied the controls. Only the control moves to its first
// row; the page's model member keeps its text until the next exchange reads the control.
void VelkPageModel::ResetList(int id) {
  if (m_controls) m_controls->SetInt(id, 0);
}

void VelkPageModel::OnInitDialog(mfc::DialogControls &controls) {
  m_controls = &controls;
  {
    bool com1, local;
    std::string module;
    {
      CLockGuard lock(g_configTreeLock);
      com1 = m_device.m_pParams->m_comPort == 1;
      local = m_device.m_pParams->m_localSlot == 1;
      module = m_device.m_pParams->m_moduleName;
    }
    // The card's own settings come up before the page (no lock held while they are open).
    if (com1 && local && m_cards) {
      // The model text must match exactly, and the model "5493H" is passed on as 5493. Another
      // module, a port other than 1 or a card not in a local slot opens no card settings.
      if (module == "5462")
        m_cards(5462, m_slot);
      else if (module == "5493H")
        m_cards(5493, m_slot);
    }
  }
  // No list has been used yet. If that is still so on OK, ApplyToDevice leaves the module name as
  // it is.
  m_modelFamily = ModelFamily::kNone;
  ControlStates &s = m_states;
  // A named initializer_list keeps its array alive as long as itself, so the lambda below can use
  // it by reference for the rest of this method.
  const std::initializer_list<int> offRadios = {kIdRadioIoModule, kIdRadioOnBoard, kIdRadioRemote,
                                                kIdRadioWithController, kIdRadioRpc};
  // Closes every control the page manages before opening the given ones. The other way round, the
  // loop would close them again.
  auto offAllButEnabled = [&](std::initializer_list<int> enabled) {
    for (auto &[id, st] : m_states.All()) s.Enable(id, false);
    s.Enable(enabled);
  };
  const DWORD code = m_code;
  // Kind 6 checks no radio here, so the user starts by clicking the I/O module or the RPC button,
  // whose handler then sets m_kind.
  if (m_kind == 6) {
    offAllButEnabled(
        {kIdRadioIoModule, kIdRadioRpc, kIdName, kIdSimulate, kIdPendingTime, kIdInterval});
  } else if (m_kind == 3) {
    // Kind 3 is what OnRpcRadio stores, so a device confirmed that way reopens with the same
    // button checked and its link fields open.
    s.Check(kIdRadioRpc);
    s.Enable({kIdIpAddress, kIdLinkPort, kIdLinkTimeout, kIdTimeout, kIdName});
    s.Enable({kIdRadioIoModule, kIdRadioOnBoard, kIdRadioRemote, kIdRadioWithController}, false);
    SetListsEnabled(false);
    s.Enable({kIdAddress, kIdSlot, kIdChecksum, kIdComPort, kIdBaud, kIdParity, kIdDataBits,
              kIdStopBits, kIdSimulate, kIdPendingTime, kIdInterval},
             false);
  } else if (m_kind == 1) {
    // The common "off" part of the rows below.
    auto offCommon = [&] {
      // Each row calls this first and then opens its own controls. Controls named in neither place
      // keep the state they had.
      s.Enable(offRadios, false);
      SetListsEnabled(false);
      s.Enable({kIdParity, kIdDataBits, kIdStopBits, kIdIpAddress, kIdLinkPort, kIdLinkTimeout},
               false);
    };
    auto serialRow = [&](int second) {  // 3K, RF-6K, remote 53K and other codes
      s.Check({kIdRadioIoModule, second});
      offCommon();
      s.Enable(kIdSlot, false);
      s.Enable({kIdAddress, kIdTimeout, kIdChecksum, kIdSimulate, kIdComPort, kIdBaud});
    };
    // A module in a slot is reached by its slot number, so the address and the line settings are
    // closed, the reverse of serialRow.
    auto slotRow = [&](int second) {  // 5K and 53K modules in a slot
      s.Check({kIdRadioIoModule, second});
      offCommon();
      s.Enable({kIdAddress, kIdChecksum, kIdComPort, kIdBaud}, false);
      s.Enable({kIdSlot, kIdTimeout, kIdSimulate});
    };
    // OnOK sets both flags for an on-board module, but only m_onBoard for one below a controller.
    // So m_localSlot tells which of the two radios to check.
    const bool local = m_localSlot == 1, onBoard = m_onBoard == 1;
    // Without a type code there is no layout to choose, so of these fields only the port and baud
    // rate are left open.
    if (code == 0) {
      s.Enable({kIdRadioOnBoard, kIdRadioRemote, kIdRadioWithController, kIdRadioRpc}, false);
      SetListsEnabled(false);
      s.Enable({kIdAddress, kIdSlot, kIdTimeout, kIdChecksum, kIdParity, kIdDataBits, kIdStopBits,
                kIdSimulate, kIdIpAddress, kIdLinkPort, kIdLinkTimeout},
               false);
      s.Enable({kIdComPort, kIdBaud});
    } else if (IsControllerCode(code)) {
      // A controller is addressed over the line itself, so it gets the address and line settings
      // but no slot.
      s.Check({kIdRadioIoModule, kIdRadioWithController});
      offCommon();
      s.Enable({kIdSlot, kIdSimulate}, false);
      s.Enable({kIdAddress, kIdTimeout, kIdChecksum, kIdComPort, kIdBaud});
    } else if (Is3K(code) || IsRf(code)) {
      serialRow(kIdRadioRemote);
    } else if (Is53K(code)) {
      // A 53K module can sit in a slot or stand alone on the line, and its code does not tell
      // which; m_onBoard does.
      if (onBoard)
        slotRow(local ? kIdRadioOnBoard : kIdRadioWithController);
      else
        serialRow(kIdRadioRemote);
    } else if (Is5K(code)) {
      slotRow(local ? kIdRadioOnBoard : kIdRadioWithController);
    } else {
      serialRow(kIdRadioWithController);
    }
  }
  mfc::UpdateData(*this, controls, false);
}

// Clears the other marks before the handler runs, because the three placement handlers check the
// I/O module button again. After a click on Remote, both I/O module and Remote are checked.
void VelkPageModel::ClickRadio(int id) {
  for (int r :
       {kIdRadioIoModule, kIdRadioOnBoard, kIdRadioRemote, kIdRadioWithController, kIdRadioRpc})
    m_states.Check(r, r == id);
  switch (id) {
    case kIdRadioIoModule:
      OnIoModuleRadio();
      break;
    case kIdRadioRemote:
      OnRemoteRadio();
      break;
    case kIdRadioWithController:
      OnWithControllerRadio();
      break;
    case kIdRadioOnBoard:
      OnOnBoardRadio();
      break;
    case kIdRadioRpc:
      OnRpcRadio();
      break;
    default:
      break;
  }
}

// Reopens the three placement choices with none checked. Address, slot, timeout and checksum stay
// closed until a placement says which of them apply.
void VelkPageModel::OnIoModuleRadio() {
  ControlStates &s = m_states;
  s.Check(kIdRadioRpc, false);
  s.Enable({kIdRadioRemote, kIdRadioWithController, kIdRadioOnBoard});
  s.Check({kIdRadioRemote, kIdRadioWithController, kIdRadioOnBoard}, false);
  s.Enable({kIdList3K, kIdListController, kIdList5K, kIdList53K, kIdAddress, kIdSlot, kIdTimeout,
            kIdChecksum},
           false);
  s.Enable({kIdComPort, kIdBaud, kIdSimulate, kIdPendingTime, kIdInterval});
  s.Enable({kIdIpAddress, kIdLinkPort, kIdLinkTimeout}, false);
  // Undoes the 3 set by OnRpcRadio; with kind 1, OnInitDialog picks the layout by module code.
  m_kind = 1;
}

// A remote module hangs on the serial line, so it needs an address and line settings but no slot.
// The controller and 5K lists are closed and put back to their first row, so that no earlier pick
// stays showing.
void VelkPageModel::OnRemoteRadio() {
  ControlStates &s = m_states;
  s.Check(kIdRadioIoModule);
  s.Enable(kIdListController, false);
  s.Enable(kIdList3K);
  s.Enable(kIdList5K, false);
  s.Enable(kIdList53K);
  s.Enable({kIdListRf, kIdAddress, kIdTimeout, kIdChecksum, kIdComPort, kIdBaud});
  s.Enable(kIdSlot, false);
  ResetList(kIdListController);
  ResetList(kIdList5K);
}

// Covers both the controller itself and a module in one of its slots, so address and slot are both
// open for now. OnSelectModel closes the one that does not fit the chosen model.
void VelkPageModel::OnWithControllerRadio() {
  ControlStates &s = m_states;
  s.Check(kIdRadioIoModule);
  s.Enable(
      {kIdListController, kIdList5K, kIdList53K, kIdAddress, kIdSlot, kIdTimeout, kIdChecksum});
  s.Enable({kIdList3K, kIdListRf}, false);
  ResetList(kIdList3K);
  ResetList(kIdList53K);
}

// An on-board module is found by its slot, so the address is closed, and only the 5K and 53K lists
// are open.
void VelkPageModel::OnOnBoardRadio() {
  ControlStates &s = m_states;
  s.Check(kIdRadioIoModule);
  s.Enable({kIdAddress, kIdList3K, kIdListRf, kIdListController}, false);
  s.Enable({kIdSlot, kIdTimeout, kIdChecksum, kIdList5K, kIdList53K, kIdComPort, kIdBaud});
  ResetList(kIdList3K);
  ResetList(kIdListController);
  ResetList(kIdList5K);
}

void VelkPageModel::OnRpcRadio() {
  if (m_controls) mfc::UpdateData(*this, *m_controls, false);  // unsaved edits are dropped
  ControlStates &s = m_states;
  s.Check({kIdRadioIoModule, kIdRadioOnBoard, kIdRadioRemote, kIdRadioWithController}, false);
  s.Enable({kIdRadioOnBoard, kIdRadioRemote, kIdRadioWithController}, false);
  SetListsEnabled(false);
  s.Enable({kIdAddress, kIdSlot, kIdTimeout, kIdChecksum, kIdComPort, kIdBaud, kIdSimulate,
            kIdPendingTime, kIdInterval},
           false);
  s.Enable({kIdIpAddress, kIdLinkPort, kIdLinkTimeout});
  // Protocol and kind are set together: OnInitDialog recognises the remote link by the kind, while
  // the Modbus page tests the protocol.
  m_protocol = ProtocolRemoteLink;
  m_kind = 3;
}

// Picking a model clears the picks in the other lists and opens the fields that family needs.
void VelkPageModel::OnSelectModel(int listId) {
  ControlStates &s = m_states;
  const std::string text = m_controls ? m_controls->GetText(listId) : std::string();
  auto choose = [&](ModelFamily f, std::initializer_list<int> reset) {
    // An empty row is no choice: the family and the other lists stay as they were. The enabling
    // after each call still runs.
    if (text.empty()) return;
    // ApplyToDevice takes the module name from the list recorded here, so the last real pick
    // decides even if other model members still hold text.
    m_modelFamily = f;
    for (int id : reset) ResetList(id);
  };
  switch (listId) {
    case kIdList3K:
      choose(ModelFamily::k3K, {kIdListController, kIdList5K, kIdList53K});
      s.Enable({kIdAddress, kIdChecksum, kIdComPort, kIdBaud});
      break;
    case kIdListRf:
      choose(ModelFamily::kRf, {kIdList3K, kIdList5K, kIdList53K, kIdListController});
      s.Enable({kIdAddress, kIdChecksum, kIdComPort, kIdBaud});
      break;
    case kIdListController:
      choose(ModelFamily::kController, {kIdList3K, kIdList5K, kIdList53K, kIdListRf});
      s.Enable(kIdAddress);
      s.Enable(kIdSlot, false);
      s.Enable({kIdChecksum, kIdComPort, kIdBaud});
      break;
    case kIdList5K:
      choose(ModelFamily::k5K, {kIdList3K, kIdListController, kIdList53K, kIdListRf});
      // A 5K module has no line settings of its own to enter; below a controller it takes the
      // controller's, as CopyControllerLink does.
      s.Enable(kIdAddress, false);
      s.Enable(kIdSlot);
      s.Enable({kIdChecksum, kIdComPort, kIdBaud}, false);
      break;
    case kIdList53K:
      choose(ModelFamily::k53K, {kIdList3K, kIdList5K, kIdListController, kIdListRf});
      // The placement radio decides for this family. Remote opens the address and line settings,
      // on-board opens the line settings without the address, and below a controller only the slot
      // is opened.
      if (s.Checked(kIdRadioRemote)) {
        s.Enable({kIdAddress, kIdChecksum, kIdComPort, kIdBaud});
      } else if (s.Checked(kIdRadioOnBoard)) {
        s.Enable(kIdAddress, false);
        s.Enable({kIdChecksum, kIdComPort, kIdBaud});
      } else {
        s.Enable(kIdAddress, false);
        s.Enable(kIdSlot);
        s.Enable({kIdChecksum, kIdComPort, kIdBaud}, false);
      }
      break;
    default:
      break;
  }
}

// Returns an empty string on success, otherwise the text to show. It reads the page members, so
// the controls must have been exchanged into them first. The device is written by ApplyToDevice
// alone, after the last test has passed.
std::string VelkPageModel::OnOK(const SheetContext &sheet) {
  // The placement tests apply only in selector mode; otherwise the name is the one thing tested.
  if (sheet.selectorMode) {
    const ControlStates &s = m_states;
    if (s.Checked(kIdRadioOnBoard)) {
      if (m_model5K.empty() && m_model53K.empty()) return kSelectModuleText;
      // The pair makes OnInitDialog reopen the module in the slot layout with the on-board button
      // checked.
      m_localSlot = 1;
      m_onBoard = 1;
    } else if (s.Checked(kIdRadioRemote)) {
      if (m_model3K.empty() && m_model53K.empty() && m_modelRf.empty()) return kSelectModuleText;
    } else if (s.Checked(kIdRadioWithController)) {
      const bool none = m_model53K.empty() && m_modelController.empty() && m_model5K.empty();
      const bool slotModule = !m_model5K.empty() || !m_model53K.empty();
      OTagGroup *current = m_doc.m_pSelection;
      // With no current node a controller can still be added, as it needs nothing above it; a 5K
      // or 53K module cannot, since it needs a controller to sit in.
      if (!current) {
        if (none) return kSelectControllerText;
        if (slotModule) return kAddControllerFirstText;
      } else {
        if (none) return kSelectControllerModuleText;
        bool controller = false;
        {
          // The lock covers only the look at the current node and is released before the name
          // test, which takes it itself.
          CLockGuard lock(g_configTreeLock);
          ODevice *dev = current->GetDevice();
          controller = dev && IsControllerCode(CodeOf(*dev));
        }
        // Set without m_localSlot. As long as that flag is not 1, a 53K module reopens in the slot
        // layout with the controller button checked, not the on-board one.
        if (controller) m_onBoard = 1;
        if (slotModule && !controller) return kAddControllerFirstText;
      }
    }
  }
  if (std::string refusal = CheckName(m_name, NameScope()); !refusal.empty()) return refusal;
  ApplyToDevice();
  return {};
}

namespace {
// Hands a controller's link settings to the 5K modules below it, the same five values the
// constructor borrows from a controller. The caller holds g_configTreeLock.
void CopyControllerLink(ODevice &ctl, OTagGroup *node, int depth) {
  // Depth counts the levels still to visit: a call with 3 reaches children, grandchildren and
  // great-grandchildren, then stops.
  if (depth == 0) return;
  for (OTagGroup *g : node->m_groups) {
    if (auto *d = dynamic_cast<ODevice *>(g); d && Is5K(CodeOf(*d))) {
      ODeviceParams &p = *d->m_pParams;
      const ODeviceParams &c = *ctl.m_pParams;
      p.m_moduleAddress = c.m_moduleAddress;
      p.m_moduleTimeout = c.m_moduleTimeout;
      p.m_checksum = c.m_checksum;
      p.m_comPort = c.m_comPort;
      p.m_baudCode = c.m_baudCode;
    }
    // Descends through every node, also plain groups and other devices, so a 5K module inside a
    // sub-group is still reached.
    CopyControllerLink(ctl, g, depth - 1);
  }
}
}  // namespace

// Writes all the page's values under one lock, so a thread that takes the tree lock does not see
// half of them.
int VelkPageModel::ApplyToDevice() {
  CLockGuard lock(g_configTreeLock);
  ODeviceParams &p = *m_device.m_pParams;
  m_device.m_name = m_name;
  m_device.m_simulate = m_simulate;
  // Only the family picked last supplies the name. With no pick the old name stays.
  switch (m_modelFamily) {
    case ModelFamily::k3K:
      p.m_moduleName = m_model3K;
      break;
    case ModelFamily::kController:
      p.m_moduleName = m_modelController;
      break;
    case ModelFamily::k5K:
      p.m_moduleName = m_model5K;
      break;
    case ModelFamily::k53K:
      p.m_moduleName = m_model53K;
      break;
    case ModelFamily::kRf:
      p.m_moduleName = m_modelRf;
      break;
    case ModelFamily::kNone:
      break;
  }
  // Drops the cached code so that the controller test at the end works from the name just stored.
  p.m_moduleCode = 0;
  p.m_moduleAddress = BYTE(m_address);
  p.m_moduleTimeout = DWORD(m_timeout);
  // Turns the list row back into a port number: row 0 is port 1.
  p.m_comPort = m_comIndex + 1;
  p.m_baudCode = m_baud;
  p.m_parity = m_parity;
  p.m_dataBits = m_dataBits;
  p.m_stopBits = m_stopBits;
  p.m_checksum = m_checksum;
  p.m_slot = m_slot;
  p.m_modbusTimeout = DWORD(m_linkTimeout);
  p.m_ipAddress = m_ipAddress;
  p.m_linkPort = m_linkPort;
  p.m_protocol = ProtocolVariant(m_protocol);
  p.m_kind = DeviceKind(m_kind);
  p.m_scanMode = m_pendingTime;
  p.m_scanInterval = DWORD(m_interval);
  p.m_localSlot = m_localSlot;
  p.m_onBoard = m_onBoard;
  // Must come last: the modules copy the controller's settings from its parameters, which have to
  // hold the new values by then.
  if (IsControllerCode(p.GetModuleTypeCode())) CopyControllerLink(m_device, &m_device, 3);
  return 1;
}

// ---------------------------------------------------------------------------- KolbusPageModel

KolbusPageModel::KolbusPageModel(ODevice &device, CDoc &doc) : DevicePageModel(device, doc) {
  m_states = ControlStates{kIdKolbusModel, kIdSlot,     kIdSenderAddress,  kIdFieldbusPort,
                           kIdName,        kIdSimulate, kIdReceiverAddress};
  // The model is not read here; OnInitDialog loads it, and only for a device that is already a
  // fieldbus one.
  CLockGuard lock(g_configTreeLock);
  const ODeviceParams &p = *device.m_pParams;
  m_name = device.m_name;
  m_simulate = device.m_simulate;
  m_slot = p.m_slot;
  m_senderAddress = p.m_senderAddress;
  m_port = p.m_fieldbusPort;
  m_receiverAddress = p.m_receiverAddress;
  m_kind = p.m_kind;
}

void KolbusPageModel::DoDataExchange(mfc::CDataExchange &dx) {
  mfc::DDX_Text(dx, kIdSlot, m_slot);
  mfc::DDV_MinMaxInt(dx, kIdSlot, m_slot, 0, 7);  // the fieldbus master cards sit in 0-7
  mfc::DDX_Text(dx, kIdSenderAddress, m_senderAddress);
  mfc::DDV_MinMaxInt(dx, kIdSenderAddress, m_senderAddress, 0, 7);
  mfc::DDX_Text(dx, kIdFieldbusPort, m_port);
  mfc::DDV_MinMaxInt(dx, kIdFieldbusPort, m_port, 0, 1);
  mfc::DDX_Text(dx, kIdName, m_name);
  mfc::DDX_Check(dx, kIdSimulate, m_simulate);
  mfc::DDX_Text(dx, kIdKolbusModel, m_model);
  mfc::DDX_Text(dx, kIdReceiverAddress, m_receiverAddress);
  // Receivers take 8 to 15 and senders 0 to 7, so the two addresses can never be equal.
  mfc::DDV_MinMaxInt(dx, kIdReceiverAddress, m_receiverAddress, 8, 15);
}

void KolbusPageModel::OnInitDialog(mfc::DialogControls &controls) {
  m_controls = &controls;
  if (m_kind == DeviceKindFieldbus) {
    // The model of an existing fieldbus device is shown but cannot be changed. It is loaded before
    // the exchange below, which puts it on the screen.
    m_states.Enable(kIdKolbusModel, false);
    CLockGuard lock(g_configTreeLock);
    m_model = m_device.m_pParams->m_moduleName;
  }
  mfc::UpdateData(*this, controls, false);
}

std::string KolbusPageModel::OnOK(const SheetContext &) {
  // The model and the name are both tested before the lock is taken and the first value written,
  // so a refusal leaves the device as it was.
  if (m_model.empty()) return kSelectModuleText;
  if (std::string refusal = CheckName(m_name, NameScope()); !refusal.empty()) return refusal;
  CLockGuard lock(g_configTreeLock);
  ODeviceParams &p = *m_device.m_pParams;
  p.m_moduleName = m_model;
  // The cached type code belonged to the old name, so it is dropped along with it.
  p.m_moduleCode = 0;
  // Makes the device a fieldbus one, whatever kind it had before; from then on the page opens with
  // its model fixed.
  p.m_kind = DeviceKindFieldbus;
  m_device.m_name = m_name;
  p.m_slot = m_slot;
  p.m_senderAddress = m_senderAddress;
  p.m_receiverAddress = m_receiverAddress;
  p.m_fieldbusPort = m_port;
  m_device.m_simulate = m_simulate;
  return {};
}

// ---------------------------------------------------------------------------- ModbusPageModel

ModbusPageModel::ModbusPageModel(ODevice &device, CDoc &doc) : DevicePageModel(device, doc) {
  m_states = ControlStates{kIdName,         kIdRadioRtu,      kIdRadioAscii,    kIdRadioTcp,
                           kIdRadioSoftPlc, kIdRadioGeneral,  kIdIpAddress,     kIdTcpPort,
                           kIdSlaveAddress, kIdModbusTimeout, kIdMessageDelay,  kIdWordSwap,
                           kIdComPort,      kIdBaud,          kIdParity,        kIdDataBits,
                           kIdStopBits,     kIdCoilCount,     kIdRegisterCount, kIdSimulate,
                           kIdPendingTime,  kIdInterval};
  // As on the other pages, the members are a copy taken at one moment, and the device changes only
  // in OnOK.
  CLockGuard lock(g_configTreeLock);
  const ODeviceParams &p = *device.m_pParams;
  m_name = device.m_name;
  m_simulate = device.m_simulate;
  m_dataBits = p.m_dataBits;
  m_comIndex = p.m_comPort - 1;
  m_stopBits = p.m_stopBits;
  m_baud = p.m_baudCode;
  m_parity = p.m_parity;
  m_slaveAddress = p.m_slaveId;
  m_messageDelay = int(p.m_messageDelay);
  m_ipAddress = p.m_ipAddress;
  m_tcpPort = p.m_tcpPort;
  m_wordSwap = p.m_wordSwap;
  // This is the same parameter the Velk page shows as its link timeout, so whichever page is
  // confirmed last sets it.
  m_timeout = int(p.m_modbusTimeout);
  m_coilCount = p.m_coilBlockLimit;
  m_registerCount = p.m_registerBlockLimit;
  m_interval = int(p.m_scanInterval);
  m_pendingTime = p.m_scanMode;
  m_protocol = p.m_protocol;
  m_kind = p.m_kind;
  m_softPlc = p.m_softPlc;
}

void ModbusPageModel::DoDataExchange(mfc::CDataExchange &dx) {
  mfc::DDX_Text(dx, kIdName, m_name);
  mfc::DDX_Check(dx, kIdSimulate, m_simulate);
  mfc::DDX_Index(dx, kIdDataBits, m_dataBits);
  mfc::DDX_Index(dx, kIdComPort, m_comIndex);
  mfc::DDX_Index(dx, kIdStopBits, m_stopBits);
  mfc::DDX_Index(dx, kIdBaud, m_baud);
  mfc::DDX_Index(dx, kIdParity, m_parity);
  mfc::DDX_Text(dx, kIdSlaveAddress, m_slaveAddress);
  // 1 to 247 are the addresses Modbus gives to single slaves; 0 is its broadcast address.
  mfc::DDV_MinMaxInt(dx, kIdSlaveAddress, m_slaveAddress, 1, 247);
  mfc::DDX_Text(dx, kIdMessageDelay, m_messageDelay);
  mfc::DDV_MinMaxInt(dx, kIdMessageDelay, m_messageDelay, 0, 60000);
  mfc::DDX_Text(dx, kIdIpAddress, m_ipAddress);
  mfc::DDX_Text(dx, kIdTcpPort, m_tcpPort);
  mfc::DDV_MinMaxInt(dx, kIdTcpPort, m_tcpPort, 1, 65535);
  mfc::DDX_Check(dx, kIdWordSwap, m_wordSwap);
  mfc::DDX_Text(dx, kIdModbusTimeout, m_timeout);
  mfc::DDV_MinMaxInt(dx, kIdModbusTimeout, m_timeout, 1, 60000);
  mfc::DDX_Text(dx, kIdCoilCount, m_coilCount);
  mfc::DDV_MinMaxInt(dx, kIdCoilCount, m_coilCount, 1, 255);
  mfc::DDX_Text(dx, kIdRegisterCount, m_registerCount);
  mfc::DDV_MinMaxInt(dx, kIdRegisterCount, m_registerCount, 1, 127);
  DDX_Unsigned(dx, kIdInterval, m_interval);
  mfc::DDX_Check(dx, kIdPendingTime, m_pendingTime);
}

void ModbusPageModel::OnInitDialog(mfc::DialogControls &controls) {
  m_controls = &controls;
  mfc::UpdateData(*this, controls, false);
  ControlStates &s = m_states;
  // A device not yet configured has no protocol, so the device type and connection fields stay
  // closed until a protocol button is clicked.
  if (m_kind == DeviceKindNotConfigured) {
    s.Enable(
        {kIdRadioGeneral, kIdRadioSoftPlc, kIdComPort, kIdBaud, kIdParity, kIdDataBits, kIdStopBits,
         kIdSlaveAddress, kIdModbusTimeout, kIdMessageDelay, kIdWordSwap, kIdIpAddress, kIdTcpPort},
        false);
  } else if (m_kind == DeviceKindModbus && m_protocol != ProtocolRemoteLink) {
    if (m_protocol == ProtocolModbusRtu) {
      s.Check(kIdRadioRtu);
      s.Enable({kIdIpAddress, kIdTcpPort}, false);
    } else if (m_protocol == ProtocolModbusAscii) {
      s.Check(kIdRadioAscii);
      s.Enable({kIdIpAddress, kIdTcpPort}, false);
    } else if (m_protocol == ProtocolModbusTcp) {
      s.Check(kIdRadioTcp);
      s.Enable({kIdParity, kIdDataBits, kIdStopBits, kIdComPort, kIdBaud}, false);
    }
    s.Check(m_softPlc ? kIdRadioSoftPlc : kIdRadioGeneral);
  }
  // Taken from the marks set just above: false for a new device or a remote link, which have no
  // protocol button checked.
  m_protocolChosen = s.Checked(kIdRadioRtu) || s.Checked(kIdRadioAscii) || s.Checked(kIdRadioTcp);
}

// The buttons form two groups, protocol and device type, but this clears both. The handler then
// marks the other group again from the stored values: a click on RTU with m_softPlc 0 leaves RTU
// and General checked.
void ModbusPageModel::ClickRadio(int id) {
  for (int r : {kIdRadioRtu, kIdRadioAscii, kIdRadioTcp, kIdRadioSoftPlc, kIdRadioGeneral})
    m_states.Check(r, r == id);
  switch (id) {
    case kIdRadioRtu:
      OnModbusRtu();
      break;
    case kIdRadioAscii:
      OnModbusAscii();
      break;
    case kIdRadioTcp:
      OnModbusTcp();
      break;
    case kIdRadioSoftPlc:
      OnSoftPlcDevice();
      break;
    case kIdRadioGeneral:
      OnGeneralModbusDevice();
      break;
    default:
      break;
  }
}

// The device-type button that matches the SoftPLC flag (marks and flag stay in step).
void ModbusPageModel::MarkDeviceType() {
  m_states.Check(kIdRadioSoftPlc, m_softPlc != 0);
  m_states.Check(kIdRadioGeneral, m_softPlc == 0);
}

void ModbusPageModel::MarkProtocol() {
  m_states.Check(kIdRadioTcp, m_protocol == ProtocolModbusTcp);
  m_states.Check(kIdRadioRtu, m_protocol == ProtocolModbusRtu);
  // ASCII is marked for any protocol that is neither TCP nor RTU, so exactly one button is
  // checked. The callers come here only once a protocol has been chosen.
  m_states.Check(kIdRadioAscii, m_protocol != ProtocolModbusTcp && m_protocol != ProtocolModbusRtu);
}

// RTU and ASCII differ only in the stored protocol. Both use the serial line, so its settings open
// and the IP address and port close.
void ModbusPageModel::SerialProtocol(int protocol) {
  ControlStates &s = m_states;
  s.Enable({kIdRadioGeneral, kIdRadioSoftPlc, kIdParity, kIdDataBits, kIdStopBits, kIdSlaveAddress,
            kIdComPort, kIdBaud, kIdWordSwap, kIdMessageDelay, kIdModbusTimeout});
  s.Enable({kIdIpAddress, kIdTcpPort}, false);
  m_protocol = protocol;
  // Lets OnOK accept the page, and lets a later device type click restore the protocol mark.
  m_protocolChosen = true;
  MarkDeviceType();
}

void ModbusPageModel::OnModbusRtu() { SerialProtocol(ProtocolModbusRtu); }
void ModbusPageModel::OnModbusAscii() { SerialProtocol(ProtocolModbusAscii); }

void ModbusPageModel::OnModbusTcp() {
  ControlStates &s = m_states;
  s.Enable({kIdRadioGeneral, kIdRadioSoftPlc, kIdSlaveAddress, kIdWordSwap, kIdMessageDelay,
            kIdModbusTimeout, kIdIpAddress, kIdTcpPort});
  // The reverse of SerialProtocol: a TCP device has no serial line, so the port and framing fields
  // close.
  s.Enable({kIdParity, kIdDataBits, kIdStopBits, kIdComPort, kIdBaud}, false);
  m_protocol = ProtocolModbusTcp;
  m_protocolChosen = true;
  MarkDeviceType();
}

void ModbusPageModel::OnSoftPlcDevice() {
  m_softPlc = 1;
  // Before a protocol is chosen there is none to mark, so the protocol buttons stay clear.
  if (m_protocolChosen) MarkProtocol();
}

void ModbusPageModel::OnGeneralModbusDevice() {
  m_softPlc = 0;
  if (m_protocolChosen) MarkProtocol();
}

std::string ModbusPageModel::OnOK(const SheetContext &) {
  // A remote link is let through without a protocol button, because OnInitDialog checks none for
  // it.
  if (!m_protocolChosen && m_protocol != ProtocolRemoteLink) return kSelectProtocolText;
  if (std::string refusal = CheckName(m_name, NameScope()); !refusal.empty()) return refusal;
  m_notTcp = m_protocol != ProtocolModbusTcp ? 1 : 0;
  // The address is tested only for TCP, where it is used to connect; a serial device may keep any
  // text there. This is the last test before the device is written.
  if (!m_notTcp && !IsIpv4Address(m_ipAddress)) return kBadIpAddressText;
  int com;
  // Remembers the shared port so that its settings can be changed further down, after the tree
  // lock is released. The two locks are not held together here.
  OPort *linked = nullptr;
  {
    CLockGuard lock(g_configTreeLock);
    ODeviceParams &p = *m_device.m_pParams;
    m_device.m_name = m_name;
    m_device.m_simulate = m_simulate;
    p.m_moduleCode = 0;
    p.m_comPort = m_comIndex + 1;
    p.m_baudCode = m_baud;
    p.m_parity = m_parity;
    p.m_dataBits = m_dataBits;
    p.m_stopBits = m_stopBits;
    p.m_kind = DeviceKindModbus;
    p.m_protocol = ProtocolVariant(m_protocol);
    p.m_slaveId = BYTE(m_slaveAddress);
    p.m_modbusTimeout = DWORD(m_timeout);
    p.m_wordSwap = WORD(m_wordSwap);
    p.m_messageDelay = DWORD(m_messageDelay);
    p.m_ipAddress = m_ipAddress;
    p.m_tcpPort = m_tcpPort;
    p.m_coilBlockLimit = m_coilCount;
    p.m_registerBlockLimit = m_registerCount;
    p.m_softPlc = m_softPlc;
    p.m_scanMode = m_pendingTime;
    p.m_scanInterval = DWORD(m_interval);
    com = int(p.m_comPort);
    // A serial device shares the document's port of that name: row 2 gives port 3 and so "COM3".
    // If no port has the name, m_pPort keeps its value and no port is set up again.
    if (m_notTcp) {
      char name[24];
      std::snprintf(name, sizeof name, "COM%d", com);
      for (OPort *port : m_doc.m_ports)
        if (port->m_name == name) {
          p.m_pPort = port;
          linked = port;
        }
    } else {
      // A TCP device uses the port object inside its own parameters, so no other device's framing
      // is touched.
      p.m_pPort = &p.m_ownPort;
    }
  }
  if (linked) {
    // The line's framing goes with the device: the port is set up again before its next
    // exchange.
    CLockGuard portLock(linked->m_lock);
    m_device.m_pParams->ApplyBaudRate();
    linked->m_parity = WORD(m_parity);
    // The list row counts from five data bits: row 0 gives 5 and row 3 gives 8.
    linked->m_dataBits = WORD(5 + m_dataBits);
    linked->m_stopBits = WORD(m_stopBits);
    linked->m_needsSetup = 1;
  }
  return {};
}

}  // namespace ui::devsheet
