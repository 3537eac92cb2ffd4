// New Device through a scripted sheet: where the new device goes, its name, its I/O counts,
// the port a serial Modbus device is linked to, a remote station's link; and New Group's
// sorted insertion.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devsheet_fixture.h"
#include "tagdb/modbus/oport.h"
#include "ui/core/device_new.h"

using namespace ui::devsheet;
using devsheettest::DocFixture;
using devsheettest::ScriptedSheet;

namespace {

// Records the hints the document sends.
struct HintLog : IDocView {
  std::vector<std::pair<int, OTagGroup *>> hints;
  // Keeps the hint and the node in the order of arrival, so a test can compare the whole sequence
  // and would notice an extra update.
  void OnUpdate(CDoc *, int hint, OTagGroup *node, ORS485Tag *) override {
    hints.emplace_back(hint, node);
  }
};

struct NewDevice : ::testing::Test {
  DocFixture f;
  HintLog log;
  std::vector<std::pair<int, int>> cards;
  std::vector<ODevice *> links;
  // Starts true and is only ever cleared, so a single run that finds the lock held is enough to
  // fail the check, even when a test runs several sheets.
  bool treeLockFreeInSheet = true;
  NewDevice() { f.doc.AddView(&log); }
  // The log is declared after the fixture and so is destroyed before it. Taking it out of the
  // document here keeps the document from holding a pointer to a dead view.
  ~NewDevice() override { f.doc.RemoveView(&log); }
  // Runs New Device with the script filling the sheet; the script's result is OK (true) or
  // Cancel.
  NewDeviceResult Run(const std::function<bool(ScriptedSheet &)> &script) {
    NewDeviceHooks hooks;
    // Stands in for the modal sheet: building the ScriptedSheet initialises the pages, and the
    // script then fills the controls and presses OK or cancels. Its return value is what
    // RunNewDevice takes as the sheet's result.
    hooks.runSheet = [&](DeviceSheetModel &sheet) {
      ScriptedSheet run(sheet);
      // Another thread can take the tree lock while the sheet is open.
      std::thread other([&] {
        // The try must come from a second thread, because a critical section lets its owning
        // thread enter again and a try on this thread would succeed even with the lock held.
        if (!TryEnterCriticalSection(&g_configTreeLock)) {
          treeLockFreeInSheet = false;
          return;
        }
        LeaveCriticalSection(&g_configTreeLock);
      });
      // Joined before the script starts, so the flag is settled and the probe has released the
      // lock by the time the pages do their work.
      other.join();
      return script(run);
    };
    hooks.resetCardSettings = [&](int model, int slot) { cards.emplace_back(model, slot); };
    // Only records the device, so a test of a remote station opens no connection.
    hooks.connectLink = [&](ODevice *d) { links.push_back(d); };
    return RunNewDevice(f.doc, hooks);
  }
  // Setting a row in the control maps changes just the index and the text. The page learns of the
  // choice through its selection handler, which has to be called afterwards.
  static void Choose(ScriptedSheet &s, int list, const char *model) {
    s.velk.Choose(list, model);
    s.Velk().OnSelectModel(list);
  }
};

}  // namespace

TEST_F(NewDevice, OkWithNothingChosenAddsNothingButUsesANumber) {
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    EXPECT_EQ(s.velk.GetText(kIdName), "Device1");
    return s.Ok();
  });
  EXPECT_EQ(r.outcome, NewDeviceOutcome::kNotConfigured);
  EXPECT_TRUE(f.doc.m_root.m_groups.empty());
  // The number is used up when the sheet proposes its name, not when a device is inserted: the
  // counter goes from 1 to 2 here, and the next sheet offers "Device2".
  EXPECT_EQ(f.doc.m_deviceCounter, 2);
  EXPECT_TRUE(log.hints.empty());
  EXPECT_FALSE(f.doc.IsModified());
  EXPECT_TRUE(treeLockFreeInSheet);
  r = Run([](ScriptedSheet &s) {
    EXPECT_EQ(s.velk.GetText(kIdName), "Device2");
    return false;  // Cancel
  });
  EXPECT_EQ(r.outcome, NewDeviceOutcome::kCancelled);
  EXPECT_TRUE(f.doc.m_root.m_groups.empty());
}

TEST_F(NewDevice, RemoteModuleGoesToTheTopWithItsCounts) {
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    s.Velk().ClickRadio(kIdRadioIoModule);
    s.Velk().ClickRadio(kIdRadioRemote);
    Choose(s, kIdList3K, "3493");
    s.velk.SetText(kIdAddress, "5");
    // The list index counts from 0 and the stored port from 1, so row 2 becomes port 3 in the
    // check below.
    s.velk.SetInt(kIdComPort, 2);
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  EXPECT_EQ(r.parent, &f.doc.m_root);
  EXPECT_EQ(f.TopNames(), std::vector<std::string>{"Device1"});
  EXPECT_EQ(f.doc.m_pSelection, r.device);
  EXPECT_EQ(r.device->m_parent, &f.doc.m_root);
  EXPECT_EQ(r.device->m_pParams->m_comPort, 3);
  EXPECT_EQ(r.device->m_pParams->m_analogInputs, 8);
  EXPECT_EQ(r.device->m_pParams->m_digitalInputs, 0);
  EXPECT_EQ(log.hints, (std::vector<std::pair<int, OTagGroup *>>{{kHintNodeAdded, r.device}}));
  EXPECT_TRUE(f.doc.IsModified());
  EXPECT_TRUE(treeLockFreeInSheet);
}

// The list shows "6497" but the database section is [RF6497]. The prefix serves the lookup alone,
// and the device keeps the bare model name.
TEST_F(NewDevice, RfModelsAreLookedUpWithTheirPrefixAndUnknownModelsKeepUnknownCounts) {
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    s.Velk().ClickRadio(kIdRadioIoModule);
    s.Velk().ClickRadio(kIdRadioRemote);
    Choose(s, kIdListRf, "6497");
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  EXPECT_EQ(r.device->m_pParams->m_moduleName, "6497");
  EXPECT_EQ(r.device->m_pParams->m_digitalInputs, 4);
  EXPECT_EQ(r.device->m_pParams->m_counters, 2);
  r = Run([](ScriptedSheet &s) {
    s.Velk().ClickRadio(kIdRadioIoModule);
    s.Velk().ClickRadio(kIdRadioRemote);
    Choose(s, kIdList3K, "3499");  // not in this database
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  const ODeviceParams &p = *r.device->m_pParams;
  // A count of -1 means the model was not found, which differs from 0, a count the database gives
  // explicitly for a module without such channels.
  for (SHORT c :
       {p.m_digitalInputs, p.m_digitalOutputs, p.m_analogInputs, p.m_analogOutputs, p.m_counters})
    EXPECT_EQ(c, -1);
}

TEST_F(NewDevice, SlotModuleGoesBelowTheCurrentControllerNamedBySlot) {
  ODevice *ctl = f.AddTop("Ctl", "5294", DeviceKindIoModule);
  // The current node becomes the parent of a slot module, so it has to be the controller before
  // the sheet opens.
  f.doc.m_pSelection = ctl;
  auto addSlotModule = [&] {
    return Run([](ScriptedSheet &s) {
      s.Velk().ClickRadio(kIdRadioIoModule);
      s.Velk().ClickRadio(kIdRadioWithController);
      Choose(s, kIdList5K, "5493");
      s.velk.SetText(kIdSlot, "2");
      return s.Ok();
    });
  };
  NewDeviceResult r = addSlotModule();
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  EXPECT_EQ(r.parent, ctl);
  // The name is built from the model and the slot, here "5493" and "2", and replaces the "Device1"
  // that the sheet proposed.
  EXPECT_EQ(r.device->m_name, "5493_S2");
  EXPECT_EQ(r.device->m_pParams->m_onBoard, 1);
  EXPECT_EQ(r.device->m_pParams->m_analogInputs, 8);
  EXPECT_EQ(f.TopNames(), std::vector<std::string>{"Ctl"});
  // A second module in the same slot: the slot name is taken, so it is renamed by the counter
  // (1 and 2 went to the sheets' "Device1" and "Device2", 3 to the rename).
  f.doc.m_pSelection = ctl;
  r = addSlotModule();
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  EXPECT_EQ(r.device->m_name, "5493_3");
  EXPECT_EQ(ctl->m_groups.size(), 2u);
}

// The controller is the current node, as in the slot module test, but a model from the controller
// list still goes to the root and keeps its proposed name.
TEST_F(NewDevice, ControllersStayAtTheTopLevel) {
  ODevice *ctl = f.AddTop("Ctl", "5294", DeviceKindIoModule);
  f.doc.m_pSelection = ctl;
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    s.Velk().ClickRadio(kIdRadioIoModule);
    s.Velk().ClickRadio(kIdRadioWithController);
    Choose(s, kIdListController, "5599");
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  EXPECT_EQ(r.parent, &f.doc.m_root);
  EXPECT_EQ(f.TopNames(), (std::vector<std::string>{"Ctl", "Device1"}));
  EXPECT_TRUE(ctl->m_groups.empty());
}

TEST_F(NewDevice, SlotModuleWithoutACurrentNodeIsDiscarded) {
  // The page lets a controller through without a current node; a slot module needs one.
  ODevice *ctl = f.AddTop("Ctl", "5294", DeviceKindIoModule);
  f.doc.m_pSelection = ctl;
  NewDeviceResult r = Run([&](ScriptedSheet &s) {
    s.Velk().ClickRadio(kIdRadioIoModule);
    s.Velk().ClickRadio(kIdRadioWithController);
    Choose(s, kIdList5K, "5424");
    // OK is pressed while the controller is still current, so the page accepts the module. The
    // selection is cleared before the hook returns, and the insertion then finds no parent.
    bool ok = s.Ok();
    f.doc.m_pSelection = nullptr;  // the selection went while the sheet closed
    return ok;
  });
  EXPECT_EQ(r.outcome, NewDeviceOutcome::kNoCurrentNode);
  EXPECT_TRUE(ctl->m_groups.empty());
}

TEST_F(NewDevice, OnBoardCardRunsItsSettingsFromZero) {
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    s.Velk().ClickRadio(kIdRadioIoModule);
    s.Velk().ClickRadio(kIdRadioOnBoard);
    Choose(s, kIdList5K, "5462");
    s.velk.SetText(kIdSlot, "3");
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  EXPECT_EQ(r.parent, &f.doc.m_root);
  // This is a flag for a card in the machine itself, not the slot number. The slot typed as 3
  // reaches the settings hook together with the model as a number.
  EXPECT_EQ(r.device->m_pParams->m_localSlot, 1);
  EXPECT_EQ(cards, (std::vector<std::pair<int, int>>{{5462, 3}}));
}

TEST_F(NewDevice, RemoteStationStartsItsLink) {
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    s.Velk().ClickRadio(kIdRadioRpc);
    s.velk.SetText(kIdIpAddress, "127.0.0.1");
    s.velk.SetText(kIdLinkPort, "6001");
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  EXPECT_EQ(r.device->m_pParams->m_kind, DeviceKindRemoteStation);
  EXPECT_EQ(r.device->m_pParams->m_servedByLink, 1);
  EXPECT_EQ(r.device->m_link.m_peerAddress, "127.0.0.1");
  EXPECT_EQ(r.device->m_link.m_peerPort, 6001u);
  // The hook gets the same device that was inserted, exactly once, and its address and port are
  // already filled in from the page.
  EXPECT_EQ(links, std::vector<ODevice *>{r.device});
}

TEST_F(NewDevice, FieldbusDeviceWithItsCounts) {
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    // The selector button brings up the other page first, since OK takes its values from the page
    // in use. The counts come from that family's own database, module_Kolbus.ini.
    EXPECT_TRUE(s.sheet.OnSelectorButton(kIdSelectKolbus, &s.prompts));
    s.kolbus.Choose(kIdKolbusModel, "6421");
    s.kolbus.SetText(kIdSlot, "3");
    s.kolbus.SetText(kIdFieldbusPort, "1");
    s.kolbus.SetText(kIdSenderAddress, "0");
    s.kolbus.SetText(kIdReceiverAddress, "8");
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  const ODeviceParams &p = *r.device->m_pParams;
  EXPECT_EQ(p.m_kind, DeviceKindFieldbus);
  EXPECT_EQ(p.m_slot, 3);
  EXPECT_EQ(p.m_fieldbusPort, 1);
  EXPECT_EQ(p.m_receiverAddress, 8);
  EXPECT_EQ(p.m_digitalInputs, 16);
  EXPECT_EQ(p.m_digitalOutputs, 0);
  EXPECT_EQ(r.parent, &f.doc.m_root);
}

TEST_F(NewDevice, ModbusAsciiOnCom4LinksThePortForSetup) {
  OPort *com4 = f.doc.m_ports[3];
  // Ports are made with this flag set, so it is cleared first. Otherwise the check for 1 below
  // would pass even if the new device never touched the port.
  com4->m_needsSetup = 0;
  NewDeviceResult r = Run([](ScriptedSheet &s) {
    EXPECT_TRUE(s.sheet.OnSelectorButton(kIdSelectModbus, &s.prompts));
    s.Modbus().ClickRadio(kIdRadioAscii);
    s.modbus.SetInt(kIdComPort, 3);
    s.modbus.SetText(kIdSlaveAddress, "17");
    s.modbus.SetInt(kIdBaud, 4);
    s.modbus.SetInt(kIdParity, 2);
    // These are list rows, not values: row 2 stands for 7 data bits, and row 4 of the baud list
    // for 19200.
    s.modbus.SetInt(kIdDataBits, 2);
    s.modbus.SetInt(kIdStopBits, 2);
    return s.Ok();
  });
  ASSERT_EQ(r.outcome, NewDeviceOutcome::kInserted);
  const ODeviceParams &p = *r.device->m_pParams;
  EXPECT_EQ(p.m_kind, DeviceKindModbus);
  EXPECT_EQ(p.m_protocol, ProtocolModbusAscii);
  EXPECT_EQ(p.m_comPort, 4);
  EXPECT_EQ(p.m_slaveId, 17);
  EXPECT_EQ(p.m_pPort, com4);
  EXPECT_EQ(com4->m_needsSetup, 1);
  EXPECT_EQ(com4->m_baudRate, 19200u);
  EXPECT_EQ(com4->m_parity, 2);
  EXPECT_EQ(com4->m_dataBits, 7);
  EXPECT_EQ(com4->m_stopBits, 2);
  EXPECT_EQ(f.doc.m_ports[2]->m_needsSetup, 1);  // untouched: made that way
}

TEST(DeviceNames, RenameRepeatsUntilNoSiblingHasTheName) {
  DocFixture f;
  // One pass over the siblings in list order would stop at "M_6", which the first sibling has.
  f.AddTop("M_6", "", DeviceKindModbus);
  f.AddTop("A", "", DeviceKindModbus);
  f.doc.m_deviceCounter = 6;
  ODevice dev;
  dev.m_name = "a";
  dev.m_pParams->m_moduleName = "M";
  // "a" clashes with "A" because case does not count. The counter gives "M_6", which is taken,
  // then "M_7", which is free, and is left at 8.
  EXPECT_EQ(UniqueDeviceName(f.doc, dev, f.doc.m_root), "M_7");
  EXPECT_EQ(f.doc.m_deviceCounter, 8);
  dev.m_name = "B";
  // A free name comes back unchanged and uses no number.
  EXPECT_EQ(UniqueDeviceName(f.doc, dev, f.doc.m_root), "B");
  EXPECT_EQ(f.doc.m_deviceCounter, 8);
}

TEST(NewGroup, InsertsSortedWithoutRegardToCase) {
  OTagGroup parent;
  auto add = [&](const char *name) {
    auto *g = new OTagGroup;
    g->m_name = name;
    InsertGroupSorted(parent, g);
    EXPECT_EQ(g->m_parent, &parent);
  };
  add("C");
  add("A");
  add("b");
  add("a2");
  std::vector<std::string> names;
  for (OTagGroup *g : parent.m_groups) names.push_back(g->m_name);
  // An order by character code would put "C" before "a2" and "b", so this result shows that case
  // is ignored.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a2", "b", "C"}));
}

// A remote station's connect runs off the calling thread and holds its device meanwhile; the
// connector's end stops a connect still waiting for the station and joins its thread.
TEST(LinkConnector, ConnectsOffTheCallersThreadAndStopsAtTheEnd) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one at bind. getsockname reads it back, and ntohs
  // turns it into host order for the link.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  ODevice dev;
  dev.m_pParams->m_modbusTimeout = 60000;  // a station that never speaks keeps it waiting
  dev.m_link.m_peerAddress = "127.0.0.1";
  dev.m_link.m_peerPort = ntohs(a.sin_port);
  {
    // The connector lives in an inner block so that its destructor runs before the counts are
    // checked and while the device still exists.
    LinkConnector links;
    links.Start(&dev);
    // Back on this thread while the connect still waits: the device is referenced.
    EXPECT_EQ(dev.m_refCount, 1);
    EXPECT_FALSE(dev.m_link.IsConnected());
    // Blocks until the connection arrives, which proves that the worker thread really dialled the
    // station and did not merely take its reference.
    const int peer = accept(listener, nullptr, nullptr);  // the connect reached the station
    EXPECT_GE(peer, 0);
    EXPECT_EQ(dev.m_refCount, 1);
    if (peer >= 0) close(peer);
  }
  // The worker has been joined by now, so its reference must be gone and nothing else changes the
  // count while it is read.
  EXPECT_EQ(dev.m_refCount, 0);
  EXPECT_FALSE(dev.m_link.IsEnabled());
  close(listener);
}
