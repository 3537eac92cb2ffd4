// A device configured through the Qt pages of New Device is polled against its peer and its
// tags get the peer's values: a Modbus TCP device against a libmodbus server, a serial module
// against the serial-module simulator.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "modbus_peers.h"
#include "server/tagdb/polling/polling_fixture.h"
#include "server/tagdb/remotelink/station_peer.h"
#include "server/ui/core/devsheet_fixture.h"
#include "support/pty_pair.h"
#include "support/velk_sim.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/modbus/oport.h"
#include "tagdb/polling/device_paths.h"
#include "tagdb/polling/polling.h"
#include "ui/core/ids.h"
#include "ui/widgets/device_commands.h"
#include "ui/widgets/device_sheet.h"
#include "win32/comports.h"

using namespace ui::devsheet;

namespace {

// A station with one device "Pump" and two tags, then a values message for both.
const char kConfig[] =
    R"({"packets": 1, "devices": [{"name": "Pump", "module": "4017", "kind": 1, "groups": [], "tags": [)"
    R"({"name": "Level", "vt": 2, "value": 17, "quality": 192, "id": 0, "kind": 0, "sub": 3, "addr": 40},)"
    R"({"name": "Flow", "vt": 5, "value": 2.5, "quality": 192, "id": 1, "kind": 1, "sub": 7, "addr": 4}]}]})";
// The ids, kinds and addresses repeat those of kConfig so that each value finds its tag. The
// numbers differ on purpose: Level goes from 17 to 1234 and Flow from 2.5 to -3.5, so seeing 1234
// proves that this message arrived and not just the configuration.
const char kValues[] =
    R"({"packets": 1, "tags": [{"vt": 2, "value": 1234, "quality": 192, "id": 0, "kind": 0, "addr": 40},)"
    R"({"vt": 5, "value": -3.5, "quality": 192, "id": 1, "kind": 1, "addr": 4}]})";

// Replaces the text of an edit control. A failed ASSERT here leaves only this helper: the failure
// is recorded with the control id, but the calling filler goes on.
void Type(ui::DevicePage *p, int id, const QString &text) {
  auto *e = qobject_cast<QLineEdit *>(p->Control(id));
  ASSERT_NE(e, nullptr) << id;
  e->setText(text);
}
void Click(ui::DevicePage *p, int id) {
  auto *r = qobject_cast<QRadioButton *>(p->Control(id));
  ASSERT_NE(r, nullptr) << id;
  // A radio button ignores a press outside its indicator and label, and the centre of a wide
  // button can lie there, so the position is given explicitly.
  QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(6, r->height() / 2));  // on the indicator
}
void Choose(ui::DevicePage *p, int id, const QString &text) {
  auto *c = qobject_cast<QComboBox *>(p->Control(id));
  ASSERT_NE(c, nullptr) << id;
  const int i = c->findText(text);
  ASSERT_GE(i, 0) << text.toStdString();
  c->setCurrentIndex(i);
  // setCurrentIndex alone does not emit activated, which Qt keeps for a choice made by the user,
  // so the signal is sent by hand to run the page's handler.
  emit c->activated(i);
}

// Runs the real New Device command but replaces its modal sheet by a scripted one.
// NewDeviceThroughThePages stores the script in fill, the command calls the runSheet hook, and the
// hook shows the sheet, runs the script and confirms.
class ConfiguredDevicePolled : public ::testing::Test {
 protected:
  void SetUp() override {
    polltest::StoreClientUpdate(0);
    TheScanEngine().m_settleMs = 5;
    ctx.doc = &f.doc;
    ctx.prompts = &prompts;
    ui::DeviceCommandOptions options;
    // The hook reads fill when the command runs, not when it is registered, so fill must be set
    // before kAddDevice is invoked; calling an empty std::function throws. The result of Confirm
    // tells the command whether the sheet was accepted.
    options.runSheet = [this](DeviceSheetModel &m) {
      ui::DeviceSheet sheet(m, &prompts);
      sheet.show();
      fill(sheet);
      return sheet.Confirm();
    };
    ui::RegisterDeviceCommands(target, ctx, options);
  }
  // A test left early by a failed ASSERT skips its own OnOpcGroupDeleted, and the group count is
  // global, so it is brought back to zero here for the next test. After a balanced test the loop
  // does nothing.
  void TearDown() override {
    while (g_opcGroupCount > 0) f.doc.OnOpcGroupDeleted();
  }
  // New Device through the command set with the sheet filled by filler; the new device.
  ODevice *NewDeviceThroughThePages(std::function<void(ui::DeviceSheet &)> filler) {
    fill = std::move(filler);
    mfc::CommandRouter router([] { return nullptr; }, {&target});
    EXPECT_TRUE(router.Invoke(ui::ids::kAddDevice));
    // The streamed front() is evaluated only when the expectation fails, and then the list holds
    // at least one text.
    EXPECT_TRUE(prompts.texts.empty()) << prompts.texts.front();
    // The command leaves the new device selected. The result is null when nothing or something
    // other than a device is selected, so callers check it before use.
    return dynamic_cast<ODevice *>(f.doc.m_pSelection);
  }
  devsheettest::DocFixture f;
  devsheettest::RecordingPrompts prompts;
  ui::WindowContext ctx;
  std::function<void(ui::DeviceSheet &)> fill;
  mfc::CommandTarget target;  // destroyed first: its link connects end before the document
};

}  // namespace

TEST_F(ConfiguredDevicePolled, ModbusTcpDeviceAgainstLibmodbus) {
  peers::LibmodbusServer server;
  ASSERT_TRUE(server.StartTcp());
  // The peer's data is set before the device exists, so the first successful poll can already
  // deliver it. 4321 fits the signed 16-bit VT_I2 of the tag that reads register 10.
  server.SetHoldingRegister(10, 4321);
  server.SetCoil(3, true);
  ODevice *dev = NewDeviceThroughThePages([&](ui::DeviceSheet &s) {
    s.Select(kIdSelectModbus);
    ui::DevicePage *p = s.Page(2);
    Click(p, kIdRadioTcp);
    Type(p, kIdName, "Plc");
    Type(p, kIdIpAddress, "127.0.0.1");
    Type(p, kIdTcpPort, QString::number(server.Port()));
    Type(p, kIdSlaveAddress, "1");
    Type(p, kIdModbusTimeout, "500");
  });
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(dev->m_name, "Plc");
  ORS485Tag *reg = polltest::AddModbusTag(dev, "Level", AreaRegisterOutput, 10, VT_I2);
  ORS485Tag *coil = polltest::AddModbusTag(dev, "Pump", AreaCoilOutput, 3, VT_BOOL);
  // Both tags are in the tree before the group is created; values are expected only from this call
  // on.
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(
      polltest::WaitFor([&] { return polltest::QualityOf(reg) == kTagQualityGood; }, 20000));
  VARIANT v = polltest::ValueOf(reg);
  EXPECT_EQ(v.vt, VT_I2);
  EXPECT_EQ(v.iVal, 4321);
  VARIANT c = polltest::ValueOf(coil);
  EXPECT_EQ(c.boolVal, VARIANT_TRUE);
  // A later change of the peer's register reaches the tag.
  server.SetHoldingRegister(10, 77);
  // The quality is good already and would end the wait at once, so this one looks at the value.
  EXPECT_TRUE(polltest::WaitFor([&] { return polltest::ValueOf(reg).iVal == 77; }, 20000));
  f.doc.OnOpcGroupDeleted();
  EXPECT_GT(server.Served(), 0);
}

TEST_F(ConfiguredDevicePolled, SerialModuleAgainstTheSimulator) {
  // COM numbers start at 1 while list indexes start at 0: COM9 is index 8 in the port list below,
  // and m_comPort holds 9 again.
  constexpr int kCom = 9;
  testenv::TempDir dir;
  testenv::VelkSim sim{dir.path(), {.modules = {"01 dio di=8 do=8"}}};
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_TRUE(SetComPortDevicePath(kCom, sim.path()));
  ASSERT_EQ(sim.Control("set 01 di=A5"), "OK");
  // The section is named after the module picked on the page, and DI=8 is the count expected in
  // m_digitalInputs. The simulated module has the same 8 inputs and 8 outputs.
  devsheettest::WriteFile(f.folder.file("module.ini"), "[3411]\r\nDI=8\r\nDO=8\r\n");
  ODevice *dev = NewDeviceThroughThePages([&](ui::DeviceSheet &s) {
    ui::DevicePage *p = s.Page(0);
    // The I/O module button comes first because the Remote button is disabled until it is chosen,
    // and a disabled button takes no click.
    Click(p, kIdRadioIoModule);
    Click(p, kIdRadioRemote);
    Choose(p, kIdList3K, "3411");
    Type(p, kIdName, "Inputs");
    Type(p, kIdAddress, "1");
    Type(p, kIdTimeout, "300");
    qobject_cast<QComboBox *>(p->Control(kIdComPort))->setCurrentIndex(kCom - 1);
    qobject_cast<QComboBox *>(p->Control(kIdBaud))->setCurrentIndex(3);  // 9600
  });
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->m_pParams->m_comPort, kCom);
  EXPECT_EQ(dev->m_pParams->m_digitalInputs, 8);
  auto *tag = new ORS485Tag;
  tag->m_name = "DI";
  tag->m_kind = TagKindIoModule;
  // The index and the name must describe the same command, so the name is looked up from the
  // index.
  tag->m_commandIndex = 2;
  tag->m_commandName = std::string(CommandName(2));
  {
    // The tree is shared with the polling side, so the tag goes in under the tree lock. The inner
    // block releases it before the waits below, which would otherwise keep out every thread that
    // needs the lock.
    CLockGuard lock(g_configTreeLock);
    dev->AddTagSorted(tag);
  }
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(
      polltest::WaitFor([&] { return polltest::QualityOf(tag) == kTagQualityGood; }, 20000));
  EXPECT_EQ(polltest::ValueOf(tag).ulVal, 0xA5u);
  ASSERT_EQ(sim.Control("set 01 di=3C"), "OK");
  EXPECT_TRUE(polltest::WaitFor([&] { return polltest::ValueOf(tag).ulVal == 0x3Cu; }, 20000));
  f.doc.OnOpcGroupDeleted();
  // Closed after the group is gone, so that the shared channel of COM9 does not stay open on the
  // simulator's device once the test ends.
  DeviceIoChannels().Get(kCom)->Close();
}

// A remote station chosen on the page starts connecting right after its insertion, off the
// window thread: New Device returns before the station has even accepted, and the station's
// configuration and values then reach the mirrored tags.
TEST_F(ConfiguredDevicePolled, RemoteStationConnectsAfterNewDevice) {
  linktest::Station station;
  ASSERT_GT(station.port(), 0);
  ODevice *dev = NewDeviceThroughThePages([&](ui::DeviceSheet &s) {
    ui::DevicePage *p = s.Page(0);
    Click(p, kIdRadioRpc);
    Type(p, kIdName, "Station");
    Type(p, kIdIpAddress, "127.0.0.1");
    Type(p, kIdLinkPort, QString::number(station.port()));
    Type(p, kIdLinkTimeout, "1000");
  });
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->m_pParams->m_kind, DeviceKindRemoteStation);
  EXPECT_EQ(dev->m_pParams->m_protocol, ProtocolRemoteLink);
  EXPECT_FALSE(dev->m_link.IsConnected());
  EXPECT_EQ(station.Command("accept"), "ACCEPTED");
  // rfind with position 0 can match only at the start of the reply, so a result of 0 means the
  // reply begins with "SENT ".
  EXPECT_EQ(station.Command(std::string("config ") + kConfig).rfind("SENT ", 0), 0u);
  // The link fills the list from another thread, so even its size is read under the tree lock.
  auto mirrored = [&] {
    CLockGuard tree(g_configTreeLock);
    return dev->m_pParams->m_mirroredTags.size();
  };
  // Two is the number of tags in kConfig. This is an ASSERT because front() below must not be
  // called on an empty list.
  ASSERT_TRUE(polltest::WaitFor([&] { return mirrored() == 2; }, 20000));
  EXPECT_TRUE(dev->m_link.IsConnected());
  EXPECT_EQ(station.Command(std::string("values ") + kValues).rfind("SENT ", 0), 0u);
  ORS485Tag *level;
  {
    CLockGuard tree(g_configTreeLock);
    level = dev->m_pParams->m_mirroredTags.front();
  }
  EXPECT_TRUE(polltest::WaitFor([&] { return polltest::ValueOf(level).iVal == 1234; }, 20000));
  EXPECT_EQ(polltest::QualityOf(level), kTagQualityGood);
}

// "Modbus ASCII" on a COM port links the device to the document's port of that number; the
// device is then polled through it against pymodbus on the far end of a pty pair.
TEST_F(ConfiguredDevicePolled, ModbusAsciiDeviceAgainstPymodbus) {
  // COM38 is index 37 both in the page's port list and in the document's m_ports.
  constexpr int kCom = 38;
  testenv::TempDir dir;
  testenv::PtyPair pty{dir.path()};
  ASSERT_TRUE(SetComPortDevicePath(kCom, pty.a()));
  // Slave 4 and register 10 match the address typed on the page and the tag added below; 300 is
  // the value the tag must show.
  polltest::PymodbusPeer peer({pty.b(), "--framer", "ascii", "--slave", "4", "--hr", "10:300"});
  ASSERT_TRUE(peer.ready());
  ODevice *dev = NewDeviceThroughThePages([&](ui::DeviceSheet &s) {
    s.Select(kIdSelectModbus);
    ui::DevicePage *p = s.Page(2);
    Click(p, kIdRadioAscii);
    Type(p, kIdName, "Meter");
    Type(p, kIdSlaveAddress, "4");
    Type(p, kIdModbusTimeout, "500");
    qobject_cast<QComboBox *>(p->Control(kIdComPort))->setCurrentIndex(kCom - 1);
    qobject_cast<QComboBox *>(p->Control(kIdBaud))->setCurrentIndex(4);  // 19200
  });
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->m_pParams->m_pPort, f.doc.m_ports[kCom - 1]);
  ORS485Tag *hr = polltest::AddModbusTag(dev, "hr", AreaRegisterOutput, 10, VT_I2);
  f.doc.OnOpcGroupCreated();
  EXPECT_TRUE(polltest::WaitFor([&] { return polltest::QualityOf(hr) == kTagQualityGood; }, 20000));
  EXPECT_EQ(polltest::ValueOf(hr).iVal, 300);
  f.doc.OnOpcGroupDeleted();
  // This device uses the document's own port object, not a channel of DeviceIoChannels as the
  // serial module does, so that port is the one to close.
  f.doc.m_ports[kCom - 1]->CloseComPort();
}
