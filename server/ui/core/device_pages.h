// The models of the device property sheet's three pages: the serial-module page (serial I/O
// modules, controllers, slot modules and remote stations), the fieldbus page and the Modbus
// page. Toolkit-free: the controls are reached through mfc::DialogControls, their enabled
// and check states are kept in a ControlStates table keyed by control id, which the widget
// layer shows after every call.
//
// A page copies the device's fields into its own members when it is made and writes nothing
// into the device before OK: Cancel leaves the device as it was. The device of New Device is
// a detached one (in no tree), so a page never holds g_configTreeLock while the sheet is open;
// the page takes the lock only for a moment to look at the tree (names of siblings, the
// current node) and, for a device in the tree, to write its fields at OK.
//
// Everything here belongs to the window thread.
#pragma once
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "mfc/ddx.h"
#include "ui/core/device_lists.h"
#include "win32/types.h"

class CDoc;
class ODevice;
class OTagGroup;

namespace ui::devsheet {

struct ControlState {
  bool enabled = true;
  bool checked = false;  // radio buttons
};

// The enabled and check states of one page's controls, by control id.
class ControlStates {
 public:
  ControlStates() = default;
  explicit ControlStates(std::initializer_list<int> ids);
  void Enable(int id, bool on = true) { m_states[id].enabled = on; }
  void Enable(std::initializer_list<int> ids, bool on = true);
  void Check(int id, bool on = true) { m_states[id].checked = on; }
  void Check(std::initializer_list<int> ids, bool on = true);
  bool Enabled(int id) const;
  bool Checked(int id) const;
  const std::map<int, ControlState> &All() const { return m_states; }

 private:
  std::map<int, ControlState> m_states;
};

// What a page's OK needs to know of its sheet.
struct SheetContext {
  bool selectorMode = false;  // "Select Device": making a new device
};

// The common part of the three pages.
class DevicePageModel : public mfc::CDialogModel {
 public:
  DevicePageModel(ODevice &device, CDoc &doc) : m_device(device), m_doc(doc) {}
  virtual const char *Title() const = 0;
  // Binds the page's controls (they must outlive the page), fills its lists, sets the
  // control states and moves the members into the controls.
  virtual void OnInitDialog(mfc::DialogControls &controls) = 0;
  // OK while this page is the sheet's active page, after the exchange into the members
  // succeeded. Returns the refusal's text, empty when the page applied its fields to the
  // device.
  virtual std::string OnOK(const SheetContext &sheet) = 0;
  ControlStates &States() { return m_states; }
  const ControlStates &States() const { return m_states; }
  mfc::DialogControls *Controls() const { return m_controls; }
  ODevice &Device() const { return m_device; }

 protected:
  // The refusal for a name the device cannot carry, or that another child of parent (other
  // than the device) already has, compared without regard to case; empty when it is fine.
  // Under g_configTreeLock for the moment it looks.
  std::string CheckName(const std::string &name, OTagGroup *parent) const;
  // The parent a name must be unique in: the device's own parent when it is in the tree,
  // else the root group (a new device).
  OTagGroup *NameScope() const;
  ODevice &m_device;
  CDoc &m_doc;
  ControlStates m_states;
  mfc::DialogControls *m_controls = nullptr;
};

// Refusal texts of the pages.
inline constexpr const char *kSelectModuleText = "Please select a module or press cancel to leave!";
inline constexpr const char *kSelectControllerText =
    "Please select a controller or press cancel to leave!";
inline constexpr const char *kSelectControllerModuleText =
    "Please select a controller/module or press cancel to leave!";
inline constexpr const char *kAddControllerFirstText = "Please add a 52xx/55xx/5KEx device first.";
inline constexpr const char *kDuplicateNameText = "Duplicate name";
inline constexpr const char *kEmptyNameText = "Please enter a device name.";
inline constexpr const char *kDotInNameText = "A device name cannot contain \".\".";
inline constexpr const char *kSelectProtocolText =
    "Please select a protocol or press cancel to leave!";
inline constexpr const char *kBadIpAddressText = "Please enter a valid IP address.";

// Which model text the serial-module page stores.
enum class ModelFamily : int { kNone = 0, k3K = 1, kController = 2, k5K = 3, k53K = 4, kRf = 5 };

// Runs the analog card settings of a backplane slot for the serial-module page: model 5462
// (output card) or 5493 (input card), reset false (the settings come from the file).
using CardSettingsRunner = std::function<void(int model, int slot)>;

class VelkPageModel final : public DevicePageModel {
 public:
  // Copies the device's fields (and, for a 5K-family module below a controller, the
  // controller's link settings) into the members. Takes g_configTreeLock for the copy.
  VelkPageModel(ODevice &device, CDoc &doc, CardSettingsRunner cards = {});
  const char *Title() const override { return "VELK"; }
  void DoDataExchange(mfc::CDataExchange &dx) override;
  void OnInitDialog(mfc::DialogControls &controls) override;
  std::string OnOK(const SheetContext &sheet) override;

  // Radio buttons (the click has marked the button and cleared the others of the group).
  void OnIoModuleRadio();
  void OnRemoteRadio();
  void OnWithControllerRadio();
  void OnOnBoardRadio();
  void OnRpcRadio();
  // A click on a radio button: marks it, clears the rest of the group, runs its handler.
  void ClickRadio(int id);
  // A row chosen in one of the model lists (by list id 7, 8, 4, 5, 6).
  void OnSelectModel(int listId);

  // Writes the members into the device (under g_configTreeLock). Returns 1.
  int ApplyToDevice();

  // Members (see the page's table).
  std::string m_name;
  int m_simulate = 0;
  int m_timeout = 0;
  int m_address = 0;
  int m_dataBits = 0;
  int m_comIndex = 0;
  int m_stopBits = 0;
  int m_baud = 0;
  int m_parity = 0;
  std::string m_model3K;
  int m_checksum = 0;
  int m_slot = 0;
  int m_linkTimeout = 0;
  std::string m_modelController;
  std::string m_model5K;
  std::string m_model53K;
  int m_interval = 0;
  int m_pendingTime = 0;
  std::string m_ipAddress;
  int m_linkPort = 0;
  std::string m_modelRf;
  int m_protocol = 0;
  int m_kind = 0;
  int m_localSlot = 0;
  int m_onBoard = 0;
  ModelFamily m_modelFamily = ModelFamily::kNone;
  DWORD m_code = 0;  // the device's module-type code when the page was made

 private:
  void SetListsEnabled(bool on);
  void ResetList(int id);
  CardSettingsRunner m_cards;
};

class KolbusPageModel final : public DevicePageModel {
 public:
  KolbusPageModel(ODevice &device, CDoc &doc);
  const char *Title() const override { return "Kolbus"; }
  void DoDataExchange(mfc::CDataExchange &dx) override;
  void OnInitDialog(mfc::DialogControls &controls) override;
  std::string OnOK(const SheetContext &sheet) override;

  std::string m_name;
  int m_simulate = 0;
  int m_slot = 0;
  int m_senderAddress = 0;
  int m_port = 0;
  int m_receiverAddress = 8;
  std::string m_model;  // left empty by the constructor
  int m_kind = 0;
};

class ModbusPageModel final : public DevicePageModel {
 public:
  ModbusPageModel(ODevice &device, CDoc &doc);
  const char *Title() const override { return "Modbus"; }
  void DoDataExchange(mfc::CDataExchange &dx) override;
  void OnInitDialog(mfc::DialogControls &controls) override;
  std::string OnOK(const SheetContext &sheet) override;

  void OnModbusRtu();
  void OnModbusAscii();
  void OnModbusTcp();
  void OnSoftPlcDevice();
  void OnGeneralModbusDevice();
  void ClickRadio(int id);

  std::string m_name;
  int m_simulate = 0;
  int m_dataBits = 0;
  int m_comIndex = 0;
  int m_stopBits = 0;
  int m_baud = 0;
  int m_parity = 0;
  int m_slaveAddress = 1;
  int m_messageDelay = 0;
  std::string m_ipAddress;
  int m_tcpPort = 502;
  int m_wordSwap = 0;
  int m_timeout = 500;
  int m_coilCount = 1;
  int m_registerCount = 1;
  int m_interval = 0;
  int m_pendingTime = 0;
  int m_protocol = 1;
  int m_kind = 6;
  int m_softPlc = 0;
  bool m_protocolChosen = false;  // a protocol button is marked
  int m_notTcp = 0;

 private:
  void SerialProtocol(int protocol);
  void MarkDeviceType();
  void MarkProtocol();
};

// True when the text is a dotted IPv4 address.
bool IsIpv4Address(const std::string &text);

}  // namespace ui::devsheet
