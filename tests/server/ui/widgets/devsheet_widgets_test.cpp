// The device sheet, its pages and the card dialogs as widgets on the offscreen platform, and
// the device commands on a command target.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>

#include "server/ui/core/devsheet_fixture.h"
#include "ui/core/ids.h"
#include "ui/widgets/card_dialogs.h"
#include "ui/widgets/device_commands.h"
#include "ui/widgets/device_sheet.h"

using namespace ui::devsheet;
using devsheettest::DocFixture;
using devsheettest::RecordingPrompts;

namespace {

// These lookups give null for an unknown id or a control of another class; the tests use the
// result directly, so the id must belong to the given page.
QRadioButton *RadioOf(ui::DevicePage *p, int id) {
  return qobject_cast<QRadioButton *>(p->Control(id));
}
QLineEdit *EditOf(ui::DevicePage *p, int id) { return qobject_cast<QLineEdit *>(p->Control(id)); }
QComboBox *ListOf(ui::DevicePage *p, int id) { return qobject_cast<QComboBox *>(p->Control(id)); }

// Picks an entry by its text and then emits activated, since a change made in code does not count
// as a user's choice. It works on a disabled list too, because neither step goes through mouse
// input.
void Choose(ui::DevicePage *p, int id, const QString &text) {
  QComboBox *c = ListOf(p, id);
  ASSERT_NE(c, nullptr);
  const int i = c->findText(text);
  ASSERT_GE(i, 0) << text.toStdString();
  c->setCurrentIndex(i);
  emit c->activated(i);
}

void Type(ui::DevicePage *p, int id, const QString &text) {
  QLineEdit *e = EditOf(p, id);
  ASSERT_NE(e, nullptr) << id;
  e->setText(text);
}

// A New Device sheet over an empty document. The page order gives the indexes used by the tests: 0
// VELK, 1 Kolbus, 2 Modbus. The pages refer to the device and the document and the sheet to the
// model and the prompts, so the sheet is declared last and destroyed first.
struct NewSheet {
  DocFixture f;
  ODevice device;
  // True gives the "Select Device" sheet with its selector buttons; the Properties test passes
  // false and gets neither.
  DeviceSheetModel model{true};
  RecordingPrompts prompts;
  std::unique_ptr<ui::DeviceSheet> sheet;
  NewSheet() {
    device.m_name = "Device1";
    model.AddPage(std::make_unique<VelkPageModel>(device, f.doc));
    model.AddPage(std::make_unique<KolbusPageModel>(device, f.doc));
    model.AddPage(std::make_unique<ModbusPageModel>(device, f.doc));
    sheet = std::make_unique<ui::DeviceSheet>(model, &prompts);
    sheet->show();
  }
};

}  // namespace

TEST(DeviceSheetWidget, SelectorButtonsReplaceTheTabs) {
  NewSheet s;
  EXPECT_EQ(s.sheet->windowTitle(), "Select Device");
  QTabBar *bar = s.sheet->findChild<QTabBar *>();
  ASSERT_NE(bar, nullptr);
  // The tab bar still exists inside the sheet but stays hidden, so the selector buttons are the
  // visible way to change pages.
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(s.sheet->SelectorButton(0)->text(), "VELK");
  EXPECT_EQ(s.sheet->SelectorButton(2)->text(), "Modbus");
  EXPECT_TRUE(s.sheet->SelectorButton(0)->isChecked());
  QTest::mouseClick(s.sheet->SelectorButton(2), Qt::LeftButton);
  EXPECT_EQ(s.sheet->ActiveIndex(), 2);
  // The sheet and its model each report an active page, and a click must move both.
  EXPECT_EQ(s.model.ActiveIndex(), 2);
  EXPECT_FALSE(s.sheet->SelectorButton(0)->isChecked());
  EXPECT_TRUE(s.sheet->SelectorButton(2)->isChecked());
  // A range error on the page being left keeps it, and its button.
  Type(s.sheet->Page(2), kIdCoilCount, "300");
  // The coil count 300 lies outside 1 to 255, so leaving page 2 is refused. The click alone would
  // mark button 1, so the mark has to return to button 2.
  QTest::mouseClick(s.sheet->SelectorButton(1), Qt::LeftButton);
  EXPECT_EQ(s.sheet->ActiveIndex(), 2);
  EXPECT_TRUE(s.sheet->SelectorButton(2)->isChecked());
  EXPECT_FALSE(s.sheet->SelectorButton(1)->isChecked());
  EXPECT_EQ(s.prompts.texts,
            std::vector<std::string>{"Please enter an integer between 1 and 255."});
}

TEST(DeviceSheetWidget, ClicksAndChoicesMoveTheControlStates) {
  NewSheet s;
  ui::DevicePage *velk = s.sheet->Page(0);
  // With no device kind chosen yet, the fields and buttons that depend on it are disabled.
  EXPECT_FALSE(EditOf(velk, kIdAddress)->isEnabled());
  EXPECT_FALSE(RadioOf(velk, kIdRadioRemote)->isEnabled());
  QTest::mouseClick(RadioOf(velk, kIdRadioIoModule), Qt::LeftButton);
  EXPECT_TRUE(RadioOf(velk, kIdRadioIoModule)->isChecked());
  EXPECT_TRUE(RadioOf(velk, kIdRadioRemote)->isEnabled());
  QTest::mouseClick(RadioOf(velk, kIdRadioRemote), Qt::LeftButton);
  EXPECT_TRUE(RadioOf(velk, kIdRadioIoModule)->isChecked());  // marked again by the handler
  EXPECT_TRUE(RadioOf(velk, kIdRadioRemote)->isChecked());
  EXPECT_TRUE(EditOf(velk, kIdAddress)->isEnabled());
  EXPECT_FALSE(EditOf(velk, kIdSlot)->isEnabled());
  Choose(velk, kIdList5K, "5424");  // (a disabled list; the handler still runs)
  // A 5K module is addressed by its slot and a remote 3K module by its address, so the choice of
  // module swaps which of the two fields is enabled.
  EXPECT_FALSE(EditOf(velk, kIdAddress)->isEnabled());
  EXPECT_TRUE(EditOf(velk, kIdSlot)->isEnabled());
  Choose(velk, kIdList3K, "3493");
  // The two lists exclude each other: picking 3493 in the 3K list empties the choice of 5424 in
  // the 5K list.
  EXPECT_EQ(ListOf(velk, kIdList5K)->currentText(), "");
  EXPECT_TRUE(EditOf(velk, kIdAddress)->isEnabled());
  // Modbus: the protocol buttons switch the address and COM settings over.
  QTest::mouseClick(s.sheet->SelectorButton(2), Qt::LeftButton);
  ui::DevicePage *modbus = s.sheet->Page(2);
  EXPECT_FALSE(RadioOf(modbus, kIdRadioGeneral)->isEnabled());
  QTest::mouseClick(RadioOf(modbus, kIdRadioRtu), Qt::LeftButton);
  // RTU enables the General button and also marks it, so a serial choice starts with a device type
  // already set.
  EXPECT_TRUE(RadioOf(modbus, kIdRadioGeneral)->isChecked());
  EXPECT_FALSE(EditOf(modbus, kIdIpAddress)->isEnabled());
  EXPECT_TRUE(ListOf(modbus, kIdComPort)->isEnabled());
  // One entry for each COM port from 1 to 255, which is why callers select port n with index n -
  // 1.
  EXPECT_EQ(ListOf(modbus, kIdComPort)->count(), 255);
  QTest::mouseClick(RadioOf(modbus, kIdRadioTcp), Qt::LeftButton);
  EXPECT_TRUE(EditOf(modbus, kIdIpAddress)->isEnabled());
  EXPECT_FALSE(ListOf(modbus, kIdComPort)->isEnabled());
  EXPECT_FALSE(RadioOf(modbus, kIdRadioRtu)->isChecked());
}

// Walks through two refusals and then an accepted Confirm on the same sheet, showing that a
// refusal neither closes it nor writes to the device.
TEST(DeviceSheetWidget, ARefusalKeepsTheSheetOpen) {
  NewSheet s;
  s.f.AddTop("Press", "3493", DeviceKindIoModule);
  ui::DevicePage *velk = s.sheet->Page(0);
  QTest::mouseClick(RadioOf(velk, kIdRadioIoModule), Qt::LeftButton);
  QTest::mouseClick(RadioOf(velk, kIdRadioOnBoard), Qt::LeftButton);
  // On Board is chosen but no module, so the module check stops the Confirm with the first prompt.
  EXPECT_FALSE(s.sheet->Confirm());
  EXPECT_TRUE(s.sheet->isVisible());
  EXPECT_EQ(s.prompts.texts, std::vector<std::string>{kSelectModuleText});
  Choose(velk, kIdList5K, "5424");
  // Differs from the existing "Press" only in case and is still refused, so names are compared
  // without regard to case. The module picked just before lets Confirm get as far as this check.
  Type(velk, kIdName, "press");
  EXPECT_FALSE(s.sheet->Confirm());
  EXPECT_EQ(s.prompts.texts.back(), kDuplicateNameText);
  // The page had a kind and a module by now, yet the device is untouched: nothing is written until
  // every check has passed.
  EXPECT_EQ(s.device.m_pParams->m_kind, DeviceKindNotConfigured);
  Type(velk, kIdName, "Press2");
  EXPECT_TRUE(s.sheet->Confirm());
  EXPECT_EQ(s.sheet->result(), QDialog::Accepted);
  EXPECT_EQ(s.device.m_name, "Press2");
  EXPECT_EQ(s.device.m_pParams->m_moduleName, "5424");
  EXPECT_EQ(s.device.m_pParams->m_localSlot, 1);
}

TEST(DeviceSheetWidget, PropertiesShowOnlyThePageOfTheKind) {
  DocFixture f;
  ODevice *bus = f.AddTop("Bus", "6470", DeviceKindFieldbus);
  DeviceSheetModel model(false);
  model.AddPage(std::make_unique<KolbusPageModel>(*bus, f.doc));
  // No prompt service is given; the test only cancels, so no message is needed.
  ui::DeviceSheet sheet(model, nullptr);
  EXPECT_EQ(sheet.windowTitle(), "Device Properties");
  // With a single page there is nothing to select, and the lookup returns null instead of a
  // button.
  EXPECT_EQ(sheet.SelectorButton(0), nullptr);
  EXPECT_EQ(sheet.Page(0)->Title(), "Kolbus");
  // The model of an existing device is shown but cannot be changed.
  EXPECT_FALSE(ListOf(sheet.Page(0), kIdKolbusModel)->isEnabled());
  EXPECT_EQ(ListOf(sheet.Page(0), kIdKolbusModel)->currentText(), "6470");
  Type(sheet.Page(0), kIdSlot, "6");
  sheet.PressCancel();
  EXPECT_EQ(bus->m_pParams->m_slot, 0);  // Cancel writes nothing
}

TEST(CardDialogWidgets, OutOfRangeValuesKeepTheDialog) {
  AnalogOutputSettingModel model;
  RecordingPrompts prompts;
  ui::AnalogOutputDialog d(model, &prompts);
  d.show();
  // The dialog names each control "ctl" followed by its id, which is how a test finds one without
  // an accessor.
  auto *edit = d.findChild<QLineEdit *>(QString("ctl%1").arg(kAoValueEditIds[1]));
  auto *type = d.findChild<QComboBox *>(QString("ctl%1").arg(kAoTypeListIds[1]));
  ASSERT_NE(edit, nullptr);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->count(), 2);
  // The allowed range depends on the output type of the same row: 15 is outside -10 to 10 for type
  // 0 but is accepted once type 1 is chosen. The refused text stays in the field, so the second
  // Confirm takes it unchanged.
  edit->setText("15");
  EXPECT_FALSE(d.Confirm());
  EXPECT_EQ(prompts.texts, std::vector<std::string>{"Please enter a number between -10 and 10."});
  type->setCurrentIndex(1);
  EXPECT_TRUE(d.Confirm());
  EXPECT_EQ(model.types[1], 1);
  EXPECT_EQ(model.initialValues[1], 15.0);

  AnalogInputSettingModel in;
  in.ranges[5] = 2;
  ui::AnalogInputDialog di(in, &prompts);
  auto *list = di.findChild<QComboBox *>(QString("ctl%1").arg(kAiRangeListIds[5]));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->currentText(), "-2.5 ~+2.5 V");
  // The list index is the stored range code: code 2 showed "-2.5 ~+2.5 V" above, and index 4 is
  // stored as 4.
  list->setCurrentIndex(4);
  EXPECT_TRUE(di.Confirm());
  EXPECT_EQ(in.ranges[5], 4);
}

// The command set on a target: New Device through the Qt sheet, New Group through the name
// hook, Properties of the current device, all disabled while the Monitor runs.
TEST(DeviceCommandSet, NewDeviceNewGroupAndProperties) {
  DocFixture f;
  RecordingPrompts prompts;
  ui::WindowContext ctx;
  ctx.doc = &f.doc;
  ctx.prompts = &prompts;
  mfc::CommandTarget target;
  ui::DeviceCommandOptions options;
  // Captured by reference, so each step below can assign a new script before it invokes the
  // command that opens the sheet.
  std::function<void(ui::DeviceSheet &)> fill;
  options.runSheet = [&](DeviceSheetModel &m) {
    ui::DeviceSheet sheet(m, &prompts);
    sheet.show();
    fill(sheet);
    return sheet.Confirm();
  };
  std::string groupName = "Valves";
  options.groupNameDialog = [&](std::string &name) {
    // The hook receives the suggested name and overwrites it. The suggestion is "Group" both
    // times, because the first group ended up as "Valves" and left that name free.
    EXPECT_EQ(name, "Group");
    name = groupName;
    return true;
  };
  ui::RegisterDeviceCommands(target, ctx, options);
  mfc::CommandRouter router([] { return nullptr; }, {&target});

  // A group needs a current node to go into and Properties a node to show, so both are disabled in
  // an empty document.
  EXPECT_FALSE(router.QueryState(ui::ids::kAddGroup).enabled);  // nothing current
  EXPECT_FALSE(router.QueryState(ui::ids::kEditProperties).enabled);
  fill = [](ui::DeviceSheet &s) {
    s.Select(kIdSelectModbus);
    QTest::mouseClick(RadioOf(s.Page(2), kIdRadioTcp), Qt::LeftButton);
    Type(s.Page(2), kIdIpAddress, "127.0.0.1");
    Type(s.Page(2), kIdName, "Plc");
  };
  ASSERT_TRUE(router.Invoke(ui::ids::kAddDevice));
  ASSERT_EQ(f.TopNames(), std::vector<std::string>{"Plc"});
  auto *plc = dynamic_cast<ODevice *>(f.doc.m_pSelection);
  ASSERT_NE(plc, nullptr);
  EXPECT_EQ(plc->m_pParams->m_kind, DeviceKindModbus);

  ASSERT_TRUE(router.Invoke(ui::ids::kAddGroup));
  groupName = "Alarms";
  ASSERT_TRUE(router.Invoke(ui::ids::kAddGroup));
  std::vector<std::string> groups;
  for (OTagGroup *g : plc->m_groups) groups.push_back(g->m_name);
  // Alarms was added second but comes first, so groups are kept in name order. Both sit directly
  // under the device, so the second was not nested in the first.
  EXPECT_EQ(groups, (std::vector<std::string>{"Alarms", "Valves"}));

  // The Properties sheet holds only the page of the device's kind, so the Modbus page is index 0
  // here and not 2 as in New Device.
  fill = [](ui::DeviceSheet &s) { Type(s.Page(0), kIdTcpPort, "1502"); };
  ASSERT_TRUE(router.QueryState(ui::ids::kEditProperties).enabled);
  ASSERT_TRUE(router.Invoke(ui::ids::kEditProperties));
  EXPECT_EQ(plc->m_pParams->m_tcpPort, 1502);

  // The selection has not changed, and all three commands were usable before, so the flag alone
  // accounts for their being disabled.
  f.doc.m_monitorOn = 1;
  for (unsigned id : {ui::ids::kAddDevice, ui::ids::kAddGroup, ui::ids::kEditProperties})
    EXPECT_FALSE(router.QueryState(id).enabled) << id;
  f.doc.m_monitorOn = 0;
}
