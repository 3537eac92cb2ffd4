// Pictures of the device property sheet's pages and the analog card dialogs.
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <memory>

#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "ui/core/card_settings.h"
#include "ui/core/device_sheet.h"
#include "ui/widgets/card_dialogs.h"
#include "ui/widgets/device_sheet.h"
#include "ui/widgets/shots.h"

namespace {

using namespace ui::devsheet;

// Uses click() and not setChecked(), so the button emits clicked as it does for a user and
// handlers connected to that signal run. An id that is no radio button on the page is ignored.
void Click(ui::DevicePage *page, int id) {
  if (auto *r = qobject_cast<QRadioButton *>(page->Control(id))) r->click();
}

// Picks an entry as a user would. setCurrentIndex does not emit activated, which Qt reserves for
// user choices, so the signal is sent by hand afterwards.
void Choose(ui::DevicePage *page, int id, const QString &text) {
  auto *c = qobject_cast<QComboBox *>(page->Control(id));
  if (!c) return;
  // The text must match an entry exactly, including case. Without a match findText gives -1, which
  // clears the selection, and activated is sent with -1.
  const int i = c->findText(text);
  c->setCurrentIndex(i);
  Q_EMIT c->activated(i);
}

// setText emits textChanged but not textEdited, so only handlers of the former see the new value.
void Type(ui::DevicePage *page, int id, const QString &text) {
  if (auto *e = qobject_cast<QLineEdit *>(page->Control(id))) e->setText(text);
}

// New Device's sheet with its three pages, on selector page `selector`.
bool SelectDeviceShot(const QString &out, const QString &name, int selector,
                      const std::function<void(ui::DeviceSheet &)> &fill) {
  CDoc doc;
  ODevice device;
  device.m_name = "Device7";
  DeviceSheetModel model(true);
  // The order of these calls fixes the page numbers used by the fill functions: Page(0) is Velk,
  // Page(1) Kolbus and Page(2) Modbus. A page inserted in between would send their clicks to the
  // wrong one.
  model.AddPage(std::make_unique<VelkPageModel>(device, doc));
  model.AddPage(std::make_unique<KolbusPageModel>(device, doc));
  model.AddPage(std::make_unique<ModbusPageModel>(device, doc));
  // Declared after the model, device and document, so it is destroyed before the objects its pages
  // work on.
  ui::DeviceSheet sheet(model, nullptr);
  // The selector page is chosen before fill runs, and the picture is taken last, so it shows the
  // values fill entered.
  sheet.Select(selector);
  fill(sheet);
  return shots::Save(&sheet, out, name);
}

// The Properties sheet of one device that set() configures.
bool PropertiesShot(const QString &out, const QString &name,
                    const std::function<void(ODevice &)> &set) {
  CDoc doc;
  ODevice device;
  set(device);
  DeviceSheetModel model(false);
  // A properties sheet has one page, chosen by the kind that set() has just stored, which is why
  // set() must run before this switch. I/O modules and remote stations have no case of their own
  // and get the Velk page through default.
  switch (device.m_pParams->m_kind) {
    case DeviceKindModbus:
      model.AddPage(std::make_unique<ModbusPageModel>(device, doc));
      break;
    case DeviceKindFieldbus:
      model.AddPage(std::make_unique<KolbusPageModel>(device, doc));
      break;
    default:
      model.AddPage(std::make_unique<VelkPageModel>(device, doc));
      break;
  }
  ui::DeviceSheet sheet(model, nullptr);
  return shots::Save(&sheet, out, name);
}

}  // namespace

QUOVIN_SHOT("device-select-velk") {
  return SelectDeviceShot(out, "device-select-velk", kIdSelectVelk, [](ui::DeviceSheet &s) {
    Click(s.Page(0), kIdRadioIoModule);
    Click(s.Page(0), kIdRadioRemote);
    Choose(s.Page(0), kIdList3K, "3493");
    Type(s.Page(0), kIdAddress, "5");
  });
}

QUOVIN_SHOT("device-select-velk-new") {
  // The empty fill leaves the sheet as it opens for a new device.
  return SelectDeviceShot(out, "device-select-velk-new", kIdSelectVelk, [](ui::DeviceSheet &) {});
}

QUOVIN_SHOT("device-select-kolbus") {
  return SelectDeviceShot(out, "device-select-kolbus", kIdSelectKolbus, [](ui::DeviceSheet &s) {
    Choose(s.Page(1), kIdKolbusModel, "6421");
    Type(s.Page(1), kIdSlot, "3");
  });
}

QUOVIN_SHOT("device-select-modbus") {
  // Page(2) is the Modbus page, the third one added by SelectDeviceShot.
  return SelectDeviceShot(out, "device-select-modbus", kIdSelectModbus,
                          [](ui::DeviceSheet &s) { Click(s.Page(2), kIdRadioTcp); });
}

QUOVIN_SHOT("device-properties-controller") {
  return PropertiesShot(out, "device-properties-controller", [](ODevice &d) {
    d.m_name = "Line4";
    // This kind falls through to the default case of PropertiesShot, so the Velk page is shown.
    d.m_pParams->m_kind = DeviceKindIoModule;
    d.m_pParams->m_moduleName = "5294";
    d.m_pParams->m_comPort = 2;
    d.m_pParams->m_moduleAddress = 1;
  });
}

QUOVIN_SHOT("device-properties-slot-module") {
  return PropertiesShot(out, "device-properties-slot-module", [](ODevice &d) {
    d.m_name = "5424_S2";
    d.m_pParams->m_kind = DeviceKindIoModule;
    d.m_pParams->m_moduleName = "5424";
    d.m_pParams->m_slot = 2;
    d.m_pParams->m_onBoard = 1;
  });
}

QUOVIN_SHOT("device-properties-remote-station") {
  return PropertiesShot(out, "device-properties-remote-station", [](ODevice &d) {
    d.m_name = "Boilerhouse";
    d.m_pParams->m_kind = DeviceKindRemoteStation;
    d.m_pParams->m_protocol = ProtocolRemoteLink;
    d.m_pParams->m_ipAddress = "127.0.0.1";
  });
}

QUOVIN_SHOT("device-properties-modbus-rtu") {
  return PropertiesShot(out, "device-properties-modbus-rtu", [](ODevice &d) {
    d.m_name = "Meter3";
    // Selects the Modbus page; the port, slave id and baud code below are the values it is given
    // to show.
    d.m_pParams->m_kind = DeviceKindModbus;
    d.m_pParams->m_protocol = ProtocolModbusRtu;
    d.m_pParams->m_comPort = 4;
    d.m_pParams->m_slaveId = 17;
    d.m_pParams->m_baudCode = 4;
  });
}

QUOVIN_SHOT("device-properties-fieldbus") {
  return PropertiesShot(out, "device-properties-fieldbus", [](ODevice &d) {
    d.m_name = "Bus1";
    // The fieldbus kind brings up the Kolbus page.
    d.m_pParams->m_kind = DeviceKindFieldbus;
    d.m_pParams->m_moduleName = "6470";
    d.m_pParams->m_slot = 2;
    d.m_pParams->m_receiverAddress = 9;
  });
}

QUOVIN_SHOT("card-analog-input") {
  AnalogInputSettingModel model;
  // Two entries are changed before the dialog is built from the model, so the picture shows them
  // beside untouched ones.
  model.ranges[3] = 3;
  model.ranges[6] = 4;
  ui::AnalogInputDialog dialog(model, nullptr);
  return shots::Save(&dialog, out, "card-analog-input");
}

QUOVIN_SHOT("card-analog-output") {
  AnalogOutputSettingModel model;
  // Entry 2 gets both a type and an initial value, while entry 1 keeps its default type and shows
  // a negative, fractional value.
  model.types[2] = 1;
  model.initialValues[1] = -2.5;
  model.initialValues[2] = 12;
  ui::AnalogOutputDialog dialog(model, nullptr);
  return shots::Save(&dialog, out, "card-analog-output");
}
