// The device pages: their lists, the control states their initialisation and their handlers
// give, their refusals and what OK writes into the device.
#include <gtest/gtest.h>

#include <sstream>

#include "devsheet_fixture.h"
#include "ui/core/device_lists.h"
#include "ui/core/device_pages.h"

using namespace ui::devsheet;
using devsheettest::DocFixture;
using devsheettest::MapControls;
using devsheettest::ScriptedSheet;

namespace {

// "marks: <checked ids> | off: <disabled ids>", ids ascending.
std::string StateOf(const ControlStates &s) {
  // Each id is written with a leading space, so empty halves give exactly "marks: | off:". An id
  // can stand in both halves, as 1148 does for a marked radio that is disabled, while an enabled
  // and unmarked control stands in neither. The expected strings below depend on this spacing to
  // the character.
  std::ostringstream marks, off;
  for (const auto &[id, st] : s.All()) {
    if (st.checked) marks << " " << id;
    if (!st.enabled) off << " " << id;
  }
  return "marks:" + marks.str() + " | off:" + off.str();
}

struct Page1 {
  std::unique_ptr<DeviceSheetModel> sheet;
  std::unique_ptr<ScriptedSheet> run;
};

}  // namespace

// The count in each case leaves out the blank row 0, so a list of 80 models has 81 rows and its
// last model sits at index 80, which is why the loop reads rows[c.models].
TEST(DeviceLists, RowsAreTheProductsWithAnEmptyFirstRow) {
  struct Case {
    const char *name;
    Rows rows;
    size_t models;
    const char *first, *last;
  } cases[] = {
      {"3K", Models3K(), 80, "3447", "3454D"},
      {"controller", ModelsController(), 10, "5294", "5KE5"},
      {"5K", Models5K(), 26, "5493", "5454"},
      {"53K", Models53K(), 29, "53490", "53456"},
      {"RF-6K", ModelsRf(), 6, "6497", "6414"},
      {"Kolbus", ModelsKolbus(), 6, "6421", "6473"},
  };
  for (const Case &c : cases) {
    // Must be an ASSERT: the lines after it index up to c.models and would read past the end of a
    // shorter list.
    ASSERT_EQ(c.rows.size(), c.models + 1) << c.name;
    EXPECT_STREQ(c.rows[0], "") << c.name;
    EXPECT_STREQ(c.rows[1], c.first) << c.name;
    EXPECT_STREQ(c.rows[c.models], c.last) << c.name;
    for (size_t i = 1; i < c.rows.size(); ++i) {
      // The pages match a stored module name against the row text, so a row holds the bare product
      // name without a description or padding after it.
      const std::string row = c.rows[i];
      EXPECT_FALSE(row.empty()) << c.name << " " << i;
      EXPECT_EQ(row.find(' '), std::string::npos) << c.name << " '" << row << "'";
    }
  }
  // Pins the order of two neighbours whose names differ only by the suffix. Since index 0 is the
  // blank row, they are the fifth and sixth models.
  EXPECT_STREQ(Models53K()[5], "53495");
  EXPECT_STREQ(Models53K()[6], "53495Z");
  // The baud list has no blank row to skip: a device's baud code is used as the row index
  // unchanged, so inserting a row would shift the meaning of stored codes.
  EXPECT_EQ(BaudRows().size(), 11u);
  EXPECT_STREQ(BaudRows()[4], "19200");
  EXPECT_STREQ(BaudRows()[10], "921600");
  // This list has no blank row either, and the control holds the row index, which is the port
  // number less one: m_comPort 3 is shown as index 2. With 255 rows the last index, 254, is port
  // 255.
  EXPECT_EQ(ComPortRows().size(), 255u);
  EXPECT_EQ(ComPortRows().back(), "255");
  EXPECT_STREQ(AiRangeRows()[3], "-1.25 ~+1.25 V");
  EXPECT_STREQ(AoTypeRows()[1], "0 ~~ +20 mA");
}

// The marked ids can be read from the radio test below: 1148 is the I/O module radio, 1195 Remote,
// 1169 With Controller, 1284 On Board and 1254 RPC. The three 53493 rows show how the stored flags
// choose the location: onBoard with localSlot gives 1284, onBoard alone 1169, neither 1195. A 5294
// or 8040 gets 1169 with both flags at 0. Kinds 0 and 5 belong to other pages, so this page sets
// no state for them.
TEST(VelkPage, InitialisationSetsTheControlsByKindAndModel) {
  struct Case {
    int kind;
    const char *module;
    int localSlot, onBoard;
    const char *expected;
  } cases[] = {
      {6, "", 0, 0,
       "marks: | off: 4 5 6 7 8 1001 1002 1003 1004 1005 1012 1055 1058 1120 1153 1154 1155 "
       "1169 1195 1284"},
      {3, "", 0, 0,
       "marks: 1254 | off: 4 5 6 7 8 1001 1002 1003 1004 1005 1031 1055 1058 1120 1148 1169 "
       "1195 1242 1243 1284"},
      {1, "", 0, 0,
       "marks: | off: 4 5 6 7 8 1003 1004 1005 1012 1031 1055 1058 1120 1153 1154 1155 1169 "
       "1195 1254 1284"},
      {1, "5294", 0, 0,
       "marks: 1148 1169 | off: 4 5 6 7 8 1003 1004 1005 1031 1058 1148 1153 1154 1155 1169 "
       "1195 1254 1284"},
      {1, "3493", 0, 0,
       "marks: 1148 1195 | off: 4 5 6 7 8 1003 1004 1005 1058 1148 1153 1154 1155 1169 1195 "
       "1254 1284"},
      {1, "RF6497", 0, 0,
       "marks: 1148 1195 | off: 4 5 6 7 8 1003 1004 1005 1058 1148 1153 1154 1155 1169 1195 "
       "1254 1284"},
      {1, "53493", 1, 1,
       "marks: 1148 1284 | off: 4 5 6 7 8 1001 1002 1003 1004 1005 1055 1120 1148 1153 1154 "
       "1155 1169 1195 1254 1284"},
      {1, "53493", 0, 1,
       "marks: 1148 1169 | off: 4 5 6 7 8 1001 1002 1003 1004 1005 1055 1120 1148 1153 1154 "
       "1155 1169 1195 1254 1284"},
      {1, "53493", 0, 0,
       "marks: 1148 1195 | off: 4 5 6 7 8 1003 1004 1005 1058 1148 1153 1154 1155 1169 1195 "
       "1254 1284"},
      {1, "5493H", 1, 1,
       "marks: 1148 1284 | off: 4 5 6 7 8 1001 1002 1003 1004 1005 1055 1120 1148 1153 1154 "
       "1155 1169 1195 1254 1284"},
      {1, "5424", 0, 1,
       "marks: 1148 1169 | off: 4 5 6 7 8 1001 1002 1003 1004 1005 1055 1120 1148 1153 1154 "
       "1155 1169 1195 1254 1284"},
      {1, "8040", 0, 0,
       "marks: 1148 1169 | off: 4 5 6 7 8 1003 1004 1005 1058 1148 1153 1154 1155 1169 1195 "
       "1254 1284"},
      {0, "3493", 0, 0, "marks: | off:"},
      {5, "6421", 0, 0, "marks: | off:"},
  };
  // A new device and page for each case, because the states collect in the page and would
  // otherwise carry over into the next expected string.
  for (const Case &c : cases) {
    DocFixture f;
    ODevice dev;
    dev.m_pParams->m_kind = DeviceKind(c.kind);
    dev.m_pParams->m_moduleName = c.module;
    dev.m_pParams->m_localSlot = c.localSlot;
    dev.m_pParams->m_onBoard = c.onBoard;
    // Port 2 is also the value that keeps the card settings dialog away in the later test, where a
    // 5493H with m_localSlot 1 asks for it on port 1.
    dev.m_pParams->m_comPort = 2;
    VelkPageModel page(dev, f.doc);
    MapControls ctl = devsheettest::VelkControls();
    page.OnInitDialog(ctl);
    EXPECT_EQ(StateOf(page.States()), c.expected) << c.kind << " " << c.module;
  }
}

// The family is worked out from the stored name alone. The RF modules are stored with a prefix
// that their list does not show, so "RF6497" has to select the row "6497"; the other names equal
// their row text, including the suffix of "53495Z".
TEST(VelkPage, ModelGoesToItsFamilysListAndFieldsToTheControls) {
  DocFixture f;
  struct Case {
    const char *module;
    int list;
    const char *text;
  } cases[] = {{"5KE2", kIdListController, "5KE2"},
               {"3493", kIdList3K, "3493"},
               {"53495Z", kIdList53K, "53495Z"},
               {"RF6497", kIdListRf, "6497"},
               {"5462", kIdList5K, "5462"}};
  for (const Case &c : cases) {
    ODevice dev;
    dev.m_pParams->m_kind = DeviceKindIoModule;
    dev.m_pParams->m_moduleName = c.module;
    dev.m_pParams->m_comPort = 3;
    dev.m_pParams->m_baudCode = 5;
    dev.m_pParams->m_moduleAddress = 12;
    VelkPageModel page(dev, f.doc);
    MapControls ctl = devsheettest::VelkControls();
    page.OnInitDialog(ctl);
    EXPECT_EQ(ctl.GetText(c.list), c.text) << c.module;
    // The remaining lists must stay blank, since a second list with a model in it would leave open
    // which one is the device's module.
    for (int l : {kIdList3K, kIdListController, kIdList5K, kIdList53K, kIdListRf})
      if (l != c.list) EXPECT_EQ(ctl.GetText(l), "") << c.module << " list " << l;
    // The port is shown as a row index, 3 becoming 2, while the baud code passes through as it is
    // and the address is plain text.
    EXPECT_EQ(ctl.GetInt(kIdComPort), 2);
    EXPECT_EQ(ctl.GetInt(kIdBaud), 5);
    EXPECT_EQ(ctl.GetText(kIdAddress), "12");
  }
}

// The clicks run one after another on a single page, so each expected string includes what earlier
// clicks left behind. The mark 1148 set by the first click is still there after Remote, With
// Controller and On Board, and goes only when RPC is clicked. Reordering the steps therefore means
// working out the strings again.
TEST(VelkPage, RadioHandlersMoveTheControlStates) {
  DocFixture f;
  ODevice dev;
  VelkPageModel page(dev, f.doc);
  MapControls ctl = devsheettest::VelkControls();
  page.OnInitDialog(ctl);
  struct Step {
    int radio;
    const char *expected;
  } steps[] = {
      {kIdRadioIoModule,
       "marks: 1148 | off: 4 5 6 7 8 1003 1004 1005 1012 1055 1058 1120 1153 1154 1155"},
      {kIdRadioRemote, "marks: 1148 1195 | off: 4 5 1003 1004 1005 1058 1153 1154 1155"},
      {kIdRadioWithController, "marks: 1148 1169 | off: 7 8 1003 1004 1005 1153 1154 1155"},
      {kIdRadioOnBoard, "marks: 1148 1284 | off: 4 7 8 1003 1004 1005 1055 1153 1154 1155"},
      {kIdRadioRpc,
       "marks: 1254 | off: 4 5 6 7 8 1001 1002 1003 1004 1005 1012 1031 1055 1058 1120 1169 "
       "1195 1242 1243 1284"},
  };
  for (const Step &s : steps) {
    page.ClickRadio(s.radio);
    EXPECT_EQ(StateOf(page.States()), s.expected) << s.radio;
  }
  // The last click was RPC, so the page's members must now hold its kind and protocol, not just
  // the marks.
  EXPECT_EQ(page.m_kind, 3);
  EXPECT_EQ(page.m_protocol, ProtocolRemoteLink);
}

TEST(VelkPage, RpcPutsTheMembersBackIntoTheControls) {
  DocFixture f;
  ODevice dev;
  dev.m_pParams->m_ipAddress = "10.1.2.3";
  VelkPageModel page(dev, f.doc);
  MapControls ctl = devsheettest::VelkControls();
  page.OnInitDialog(ctl);
  // Typed into the control only; the page member still has the address taken from the device. The
  // RPC click copies members to controls, so this text is overwritten rather than picked up.
  ctl.SetText(kIdIpAddress, "not saved");
  page.ClickRadio(kIdRadioRpc);
  EXPECT_EQ(ctl.GetText(kIdIpAddress), "10.1.2.3");
}

// Choosing a row in the test's controls does not run the handler, so each Choose is followed by
// OnSelectModel, as the list's selection message would do. The steps share one page, and the
// family and enabled states carry on from one block to the next.
TEST(VelkPage, ModelListsSetTheFamilyAndClearTheOtherLists) {
  DocFixture f;
  ODevice dev;
  VelkPageModel page(dev, f.doc);
  MapControls ctl = devsheettest::VelkControls();
  page.OnInitDialog(ctl);
  page.ClickRadio(kIdRadioIoModule);
  page.ClickRadio(kIdRadioRemote);
  ctl.Choose(kIdListRf, "6497");
  page.OnSelectModel(kIdListRf);
  EXPECT_EQ(page.m_modelFamily, ModelFamily::kRf);
  ctl.Choose(kIdList3K, "3493");
  page.OnSelectModel(kIdList3K);
  EXPECT_EQ(page.m_modelFamily, ModelFamily::k3K);
  EXPECT_EQ(ctl.GetText(kIdListRf), "6497");  // the 3K choice does not clear the RF-6K list
  // A model typed without choosing a row changes nothing.
  ctl.SetText(kIdList53K, "53999");
  // Only OnSelectModel moves the family, so it is still the one from the 3K choice although the
  // 53K control now has text.
  EXPECT_EQ(page.m_modelFamily, ModelFamily::k3K);
  // The 5K and 53K handlers switch the address and slot controls over.
  ctl.Choose(kIdList5K, "5424");
  page.OnSelectModel(kIdList5K);
  EXPECT_EQ(page.m_modelFamily, ModelFamily::k5K);
  // Unlike the 3K handler, which left the RF list alone, the 5K handler blanks the 3K list. The
  // port control goes off together with the address because a 5K module is reached through its
  // slot.
  EXPECT_EQ(ctl.GetText(kIdList3K), "");
  EXPECT_FALSE(page.States().Enabled(kIdAddress));
  EXPECT_TRUE(page.States().Enabled(kIdSlot));
  EXPECT_FALSE(page.States().Enabled(kIdComPort));
  // 53K under "Remote": address and COM settings on; under "On Board": address off.
  ctl.Choose(kIdList53K, "53493");
  page.OnSelectModel(kIdList53K);
  EXPECT_TRUE(page.States().Enabled(kIdAddress));
  EXPECT_TRUE(page.States().Enabled(kIdComPort));
  EXPECT_EQ(ctl.GetText(kIdList5K), "");
  page.ClickRadio(kIdRadioOnBoard);
  // The row is chosen again after the radio click so that the handler sees a 53K model whatever
  // the click did to the lists.
  ctl.Choose(kIdList53K, "53493");
  page.OnSelectModel(kIdList53K);
  EXPECT_FALSE(page.States().Enabled(kIdAddress));
  EXPECT_TRUE(page.States().Enabled(kIdChecksum));
  page.ClickRadio(kIdRadioWithController);
  ctl.Choose(kIdList53K, "53493");
  page.OnSelectModel(kIdList53K);
  EXPECT_FALSE(page.States().Enabled(kIdAddress));
  EXPECT_TRUE(page.States().Enabled(kIdSlot));
  EXPECT_FALSE(page.States().Enabled(kIdChecksum));
  // An empty row sets no family but still does the enabling.
  ctl.Choose(kIdListController, "");
  page.OnSelectModel(kIdListController);
  // The family is still the one from the last 53K choice, whereas the slot control, enabled a few
  // lines above, has been switched off by the controller list's handler.
  EXPECT_EQ(page.m_modelFamily, ModelFamily::k53K);
  EXPECT_FALSE(page.States().Enabled(kIdSlot));
}

// New Device's refusals on the serial-module page: the message, the sheet stays open and the
// device is untouched.
TEST(VelkPage, SelectorModeRefusals) {
  // Under With Controller the message depends on both the selected tree node and the chosen model.
  // Without a model it asks for a controller, or for a controller's module when a controller is
  // selected. With a 5K or 53K model and no controller selected, it asks for the controller to be
  // added first.
  struct Case {
    const char *what;
    int radio;
    int list;  // 0: none chosen
    const char *model;
    int current;  // 0 none, 1 a controller, 2 a 3K module
    const char *name;
    const char *expected;
  } cases[] = {
      {"on board, nothing", kIdRadioOnBoard, 0, "", 0, "Device1", kSelectModuleText},
      {"remote, nothing", kIdRadioRemote, 0, "", 0, "Device1", kSelectModuleText},
      {"with controller, no node, nothing", kIdRadioWithController, 0, "", 0, "Device1",
       kSelectControllerText},
      {"with controller, no node, 5K", kIdRadioWithController, kIdList5K, "5424", 0, "Device1",
       kAddControllerFirstText},
      {"with controller, controller node, nothing", kIdRadioWithController, 0, "", 1, "Device1",
       kSelectControllerModuleText},
      {"with controller, module node, 53K", kIdRadioWithController, kIdList53K, "53493", 2,
       "Device1", kAddControllerFirstText},
      {"duplicate", kIdRadioRemote, kIdList3K, "3493", 0, "CTL", kDuplicateNameText},
      {"empty name", kIdRadioRemote, kIdList3K, "3493", 0, "", kEmptyNameText},
      {"dot", kIdRadioRemote, kIdList3K, "3493", 0, "a.b", kDotInNameText},
  };
  for (const Case &c : cases) {
    DocFixture f;
    // Both nodes are in the tree for every case and only the selection differs. "Ctl" also serves
    // the duplicate case, where the typed "CTL" differs in case alone, so the comparison ignores
    // case.
    ODevice *ctl = f.AddTop("Ctl", "5294", DeviceKindIoModule);
    ODevice *mod = f.AddTop("Mod", "3493", DeviceKindIoModule);
    f.doc.m_pSelection = c.current == 1 ? ctl : c.current == 2 ? mod : nullptr;
    ODevice dev;
    dev.m_name = "Device1";
    // True opens the sheet as New Device, with the kind selector; the Properties tests pass false.
    DeviceSheetModel sheet(true);
    sheet.AddPage(std::make_unique<VelkPageModel>(dev, f.doc));
    ScriptedSheet run(sheet);
    // The kind radio comes first because it enables the location radios, which start disabled on a
    // device that is not configured.
    run.Velk().ClickRadio(kIdRadioIoModule);
    run.Velk().ClickRadio(c.radio);
    if (c.list) {
      run.velk.Choose(c.list, c.model);
      run.Velk().OnSelectModel(c.list);
    }
    run.velk.SetText(kIdName, c.name);
    EXPECT_FALSE(run.Ok()) << c.what;
    // Comparing the whole vector also proves that checking stops at the first refusal: a second
    // message would make it longer.
    EXPECT_EQ(run.prompts.texts, std::vector<std::string>{c.expected}) << c.what;
    // The page already holds the I/O module kind from the click, so this shows that the page works
    // on its own members and that a refused OK copies none of them.
    EXPECT_EQ(dev.m_pParams->m_kind, DeviceKindNotConfigured) << c.what;
    EXPECT_EQ(dev.m_name, "Device1") << c.what;
  }
}

// The values lie just outside their ranges, except "x", which is no number and gets the message
// without limits. No radio is clicked and no model chosen, yet the range message is the one shown.
TEST(VelkPage, RangeErrorsKeepThePage) {
  struct Case {
    int id;
    const char *text, *message;
  } cases[] = {{kIdAddress, "256", "Please enter an integer between 0 and 255."},
               {kIdSlot, "8", "Please enter an integer between 0 and 7."},
               {kIdTimeout, "-1", "Please enter an integer between 0 and 2147483647."},
               {kIdTimeout, "x", "Please enter an integer."}};
  for (const Case &c : cases) {
    DocFixture f;
    ODevice dev;
    DeviceSheetModel sheet(true);
    sheet.AddPage(std::make_unique<VelkPageModel>(dev, f.doc));
    sheet.AddPage(std::make_unique<KolbusPageModel>(dev, f.doc));
    ScriptedSheet run(sheet);
    run.velk.SetText(c.id, c.text);
    // Leaving the page takes the same checks as OK, so each case is refused twice and the prompt
    // list holds the same message two times. The focus ends on the offending control.
    EXPECT_FALSE(sheet.SelectPage(1, &run.prompts)) << c.text;
    EXPECT_EQ(sheet.ActiveIndex(), 0);
    EXPECT_FALSE(run.Ok());
    EXPECT_EQ(run.prompts.texts, (std::vector<std::string>{c.message, c.message}));
    EXPECT_EQ(run.velk.focused, c.id);
  }
}

// Follows a New Device entry from the controls through the page's members into the device, ending
// with the cached type code.
TEST(VelkPage, RemoteModuleIsAppliedOnOk) {
  DocFixture f;
  ODevice dev;
  dev.m_name = "Device1";
  dev.m_pParams->m_moduleName = "5424";
  // The call fills the cache from the old name, reading its digits as hexadecimal, "5424" giving
  // 0x5424. Without it the final check would pass even if OK left a stale code behind.
  EXPECT_EQ(dev.GetModuleTypeCode(), 0x5424u);  // cached
  DeviceSheetModel sheet(true);
  sheet.AddPage(std::make_unique<VelkPageModel>(dev, f.doc));
  ScriptedSheet run(sheet);
  run.Velk().ClickRadio(kIdRadioIoModule);
  run.Velk().ClickRadio(kIdRadioRemote);
  run.velk.Choose(kIdList3K, "3493");
  run.Velk().OnSelectModel(kIdList3K);
  run.velk.SetText(kIdAddress, "5");
  // Row index 2 is port 3, so OK has to add the one that showing the page takes off.
  run.velk.SetInt(kIdComPort, 2);
  run.velk.SetInt(kIdChecksum, 1);
  run.velk.SetText(kIdTimeout, "250");
  ASSERT_TRUE(run.Ok()) << run.sheet.LastRefusal();
  EXPECT_EQ(dev.m_pParams->m_kind, DeviceKindIoModule);
  EXPECT_EQ(dev.m_pParams->m_comPort, 3);
  EXPECT_EQ(dev.m_pParams->m_moduleName, "3493");
  EXPECT_EQ(dev.m_pParams->m_moduleAddress, 5);
  EXPECT_EQ(dev.m_pParams->m_checksum, 1);
  EXPECT_EQ(dev.m_pParams->m_moduleTimeout, 250u);
  EXPECT_EQ(dev.GetModuleTypeCode(), 0x3493u);  // recomputed from the new name
}

// Properties of a 5K module below a controller: the page shows the controller's link
// settings, and Cancel (no OK) leaves the module's own untouched.
TEST(VelkPage, ConstructionWritesOnlyThePage) {
  DocFixture f;
  ODevice *ctl = f.AddTop("Ctl", "5294", DeviceKindIoModule);
  ctl->m_pParams->m_comPort = 4;
  ctl->m_pParams->m_baudCode = 6;
  ctl->m_pParams->m_moduleAddress = 9;
  auto *mod = new ODevice;
  mod->m_name = "5424_S1";
  mod->m_pParams->m_moduleName = "5424";
  mod->m_pParams->m_kind = DeviceKindIoModule;
  mod->m_pParams->m_comPort = 2;
  mod->m_pParams->m_moduleAddress = 3;
  {
    // The tree is linked under the configuration lock, and the inner braces release it before the
    // sheet is built.
    CLockGuard lock(g_configTreeLock);
    mod->m_parent = ctl;
    ctl->m_groups.push_back(mod);
  }
  {
    // The sheet lives in its own block so that the checks after it also cover its destruction:
    // neither building, showing nor dropping it may write to the module.
    DeviceSheetModel sheet(false);
    sheet.AddPage(std::make_unique<VelkPageModel>(*mod, f.doc));
    ScriptedSheet run(sheet);
    // Index 3 is the controller's port 4, not the module's port 2, and the address 9 is likewise
    // the controller's.
    EXPECT_EQ(run.velk.GetInt(kIdComPort), 3);
    EXPECT_EQ(run.velk.GetText(kIdAddress), "9");
  }
  EXPECT_EQ(mod->m_pParams->m_comPort, 2);
  EXPECT_EQ(mod->m_pParams->m_moduleAddress, 3);
  // The module's baud code was never set here, so 7 is what a new ODevice starts with; the
  // controller's 6 must not have reached it.
  EXPECT_EQ(mod->m_pParams->m_baudCode, 7);
}

// A controller's new COM settings reach the 5K modules below it, three levels deep, but not
// 53K modules or groups.
TEST(VelkPage, ControllerLinkGoesToItsSlotModules) {
  DocFixture f;
  ODevice *ctl = f.AddTop("Ctl", "5294", DeviceKindIoModule);
  // Takes the base type for both nodes so that plain groups and devices can be hooked in alike,
  // with the lock held for each link.
  auto add = [](OTagGroup *parent, OTagGroup *node) {
    CLockGuard lock(g_configTreeLock);
    node->m_parent = parent;
    parent->m_groups.push_back(node);
  };
  auto module = [](const char *name) {
    auto *d = new ODevice;
    d->m_pParams->m_moduleName = name;
    d->m_pParams->m_kind = DeviceKindIoModule;
    return d;
  };
  ODevice *m5k = module("5424"), *m53k = module("53493"), *deep = module("5429"),
          *tooDeep = module("5429");
  // The chain is ctl, g1, g2, deep, which puts deep on the third level below the controller. g3 is
  // on that level too, so tooDeep is on the fourth and marks where the walk ends.
  auto *g1 = new OTagGroup, *g2 = new OTagGroup, *g3 = new OTagGroup;
  add(ctl, m5k);
  add(ctl, m53k);
  add(ctl, g1);
  add(g1, g2);
  add(g2, deep);
  add(g2, g3);
  add(g3, tooDeep);
  DeviceSheetModel sheet(false);
  sheet.AddPage(std::make_unique<VelkPageModel>(*ctl, f.doc));
  ScriptedSheet run(sheet);
  // Index 5 stands for port 6, the number expected in the controller and in the modules it passes
  // its settings to.
  run.velk.SetInt(kIdComPort, 5);
  run.velk.SetInt(kIdBaud, 3);
  ASSERT_TRUE(run.Ok()) << run.sheet.LastRefusal();
  EXPECT_EQ(ctl->m_pParams->m_comPort, 6);
  EXPECT_EQ(m5k->m_pParams->m_comPort, 6);
  EXPECT_EQ(m5k->m_pParams->m_baudCode, 3);
  EXPECT_EQ(deep->m_pParams->m_comPort, 6);
  // Port 1 is the value a new device starts with, so these two show that the walk skipped the
  // modules.
  EXPECT_EQ(m53k->m_pParams->m_comPort, 1);
  EXPECT_EQ(tooDeep->m_pParams->m_comPort, 1);
}

// The callback stands in for the card settings dialog and records what it is given: the model as a
// number, with the suffix of "5493H" dropped, and the slot. It is due only for a local slot module
// on port 1.
TEST(VelkPage, CardSettingsOfALocalSlotCardComeBeforeThePage) {
  DocFixture f;
  for (auto [module, model] : {std::pair{"5462", 5462}, std::pair{"5493H", 5493}}) {
    ODevice dev;
    dev.m_pParams->m_kind = DeviceKindIoModule;
    dev.m_pParams->m_moduleName = module;
    dev.m_pParams->m_comPort = 1;
    dev.m_pParams->m_localSlot = 1;
    dev.m_pParams->m_slot = 4;
    std::vector<std::pair<int, int>> calls;
    VelkPageModel page(dev, f.doc, [&](int m, int s) { calls.emplace_back(m, s); });
    MapControls ctl = devsheettest::VelkControls();
    page.OnInitDialog(ctl);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{model, 4}})) << module;
    dev.m_pParams->m_comPort = 2;  // not on the backplane's port: no dialog
    // The second page adds to the same record, so a size still at 1 means that it made no call.
    VelkPageModel other(dev, f.doc, [&](int m, int s) { calls.emplace_back(m, s); });
    other.OnInitDialog(ctl);
    EXPECT_EQ(calls.size(), 1u);
  }
}

// ---------------------------------------------------------------------------- Kolbus

TEST(KolbusPage, RefusalsAndRanges) {
  struct Case {
    const char *what;
    const char *model, *name;
    int id;
    const char *value;
    const char *expected;
  } cases[] = {
      {"no model", "", "Device1", 0, "", kSelectModuleText},
      {"duplicate", "6421", "bus", 0, "", kDuplicateNameText},
      {"slot 8", "6421", "Device1", kIdSlot, "8", "Please enter an integer between 0 and 7."},
      {"sender 8", "6421", "Device1", kIdSenderAddress, "8",
       "Please enter an integer between 0 and 7."},
      {"receiver 7", "6421", "Device1", kIdReceiverAddress, "7",
       "Please enter an integer between 8 and 15."},
      {"port 2", "6421", "Device1", kIdFieldbusPort, "2",
       "Please enter an integer between 0 and 1."},
  };
  for (const Case &c : cases) {
    DocFixture f;
    f.AddTop("Bus", "6470", DeviceKindFieldbus);
    ODevice dev;
    dev.m_name = "Device1";
    DeviceSheetModel sheet(true);
    sheet.AddPage(std::make_unique<VelkPageModel>(dev, f.doc));
    sheet.AddPage(std::make_unique<KolbusPageModel>(dev, f.doc));
    ScriptedSheet run(sheet);
    // The selector button makes the Kolbus page the active one, which OK then checks. An ASSERT,
    // because the edits below would otherwise go to a page that is not showing.
    ASSERT_TRUE(sheet.OnSelectorButton(kIdSelectKolbus, &run.prompts));
    EXPECT_EQ(StateOf(sheet.Selector()), "marks: 1287 | off:");
    run.kolbus.SetText(kIdKolbusModel, c.model);
    run.kolbus.SetText(kIdName, c.name);
    // An id of 0 means that the case changes no further field and its value is unused.
    if (c.id) run.kolbus.SetText(c.id, c.value);
    EXPECT_FALSE(run.Ok()) << c.what;
    EXPECT_EQ(run.prompts.texts, std::vector<std::string>{c.expected}) << c.what;
    EXPECT_EQ(dev.m_pParams->m_kind, DeviceKindNotConfigured) << c.what;
  }
}

TEST(KolbusPage, PropertiesOfAFieldbusDeviceShowTheModelDisabled) {
  DocFixture f;
  ODevice *bus = f.AddTop("Bus", "6470", DeviceKindFieldbus);
  bus->m_pParams->m_slot = 2;
  bus->m_pParams->m_receiverAddress = 11;
  DeviceSheetModel sheet(false);
  sheet.AddPage(std::make_unique<KolbusPageModel>(*bus, f.doc));
  ScriptedSheet run(sheet);
  // The model control is disabled for an existing device but still filled, and OK must carry its
  // text through: the module name is checked again after the slot has changed.
  EXPECT_EQ(StateOf(run.Kolbus().States()), "marks: | off: 1280");
  EXPECT_EQ(run.kolbus.GetText(kIdKolbusModel), "6470");
  EXPECT_EQ(run.kolbus.GetText(kIdReceiverAddress), "11");
  run.kolbus.SetText(kIdSlot, "5");
  ASSERT_TRUE(run.Ok()) << sheet.LastRefusal();  // its own name is no duplicate
  EXPECT_EQ(bus->m_pParams->m_slot, 5);
  EXPECT_EQ(bus->m_pParams->m_moduleName, "6470");
}

// ---------------------------------------------------------------------------- Modbus

TEST(ModbusPage, InitialisationByKindAndProtocol) {
  struct Case {
    int kind, protocol, softPlc;
    const char *expected;
  } cases[] = {
      {6, 1, 0, "marks: | off: 1001 1002 1003 1004 1005 1013 1049 1152 1153 1154 1155 1156 1158"},
      {0, 0, 0, "marks: 1150 1156 | off: 1153 1154"},
      {0, 3, 1, "marks: 1152 1157 | off: 1153 1154"},
      {0, 1, 0, "marks: 1151 1156 | off: 1001 1002 1003 1004 1005"},
      {0, 2, 0, "marks: | off:"},
      {1, 0, 0, "marks: | off:"},
  };
  for (const Case &c : cases) {
    DocFixture f;
    ODevice dev;
    dev.m_pParams->m_kind = DeviceKind(c.kind);
    dev.m_pParams->m_protocol = ProtocolVariant(c.protocol);
    dev.m_pParams->m_softPlc = c.softPlc;
    dev.m_pParams->m_comPort = 7;
    ModbusPageModel page(dev, f.doc);
    MapControls ctl;
    page.OnInitDialog(ctl);
    EXPECT_EQ(StateOf(page.States()), c.expected) << c.kind << "/" << c.protocol;
    // Checked for every case, since the port is shown as index 6 even where no state is set.
    EXPECT_EQ(ctl.GetInt(kIdComPort), 6);
  }
}

// The two radio groups are independent, and the steps build on each other. Soft PLC is clicked
// under ASCII, so the next click, TCP, must still show 1152 and m_softPlc 1; only General takes
// them back. The 1156 in the first step was there before any click on General.
TEST(ModbusPage, RadioHandlersKeepMarksAndFlagInStep) {
  DocFixture f;
  ODevice dev;
  ModbusPageModel page(dev, f.doc);
  MapControls ctl;
  page.OnInitDialog(ctl);
  struct Step {
    int radio;
    const char *expected;
    int protocol, softPlc;
  } steps[] = {
      {kIdRadioAscii, "marks: 1156 1157 | off: 1153 1154", ProtocolModbusAscii, 0},
      {kIdRadioSoftPlc, "marks: 1152 1157 | off: 1153 1154", ProtocolModbusAscii, 1},
      {kIdRadioTcp, "marks: 1151 1152 | off: 1001 1002 1003 1004 1005", ProtocolModbusTcp, 1},
      {kIdRadioGeneral, "marks: 1151 1156 | off: 1001 1002 1003 1004 1005", ProtocolModbusTcp, 0},
      {kIdRadioRtu, "marks: 1150 1156 | off: 1153 1154", ProtocolModbusRtu, 0},
  };
  for (const Step &s : steps) {
    page.ClickRadio(s.radio);
    EXPECT_EQ(StateOf(page.States()), s.expected) << s.radio;
    EXPECT_EQ(page.m_protocol, s.protocol) << s.radio;
    EXPECT_EQ(page.m_softPlc, s.softPlc) << s.radio;
  }
}

// Values are the nearest ones outside each range, and serial fields are tried under RTU, network
// fields under TCP. The time-out starts at 1 while the message delay may be 0, so its failing
// value is -1. The address field takes numeric addresses only: a host name is refused like an
// octet of 300.
TEST(ModbusPage, RefusalsAndRanges) {
  struct Case {
    const char *what;
    int protocolRadio;
    const char *name;
    int id;
    const char *value;
    const char *expected;
  } cases[] = {
      {"no protocol", 0, "Device1", 0, "", kSelectProtocolText},
      {"duplicate", kIdRadioTcp, "PLC", 0, "", kDuplicateNameText},
      {"dot", kIdRadioTcp, "a.b", 0, "", kDotInNameText},
      {"bad address", kIdRadioTcp, "Device1", kIdIpAddress, "300.1.1.1", kBadIpAddressText},
      {"name as address", kIdRadioTcp, "Device1", kIdIpAddress, "plc.local", kBadIpAddressText},
      {"coil 0", kIdRadioRtu, "Device1", kIdCoilCount, "0",
       "Please enter an integer between 1 and 255."},
      {"coil 256", kIdRadioRtu, "Device1", kIdCoilCount, "256",
       "Please enter an integer between 1 and 255."},
      {"register 128", kIdRadioRtu, "Device1", kIdRegisterCount, "128",
       "Please enter an integer between 1 and 127."},
      {"slave 0", kIdRadioRtu, "Device1", kIdSlaveAddress, "0",
       "Please enter an integer between 1 and 247."},
      {"slave 248", kIdRadioRtu, "Device1", kIdSlaveAddress, "248",
       "Please enter an integer between 1 and 247."},
      {"port 0", kIdRadioTcp, "Device1", kIdTcpPort, "0",
       "Please enter an integer between 1 and 65535."},
      {"port 65536", kIdRadioTcp, "Device1", kIdTcpPort, "65536",
       "Please enter an integer between 1 and 65535."},
      {"time-out 0", kIdRadioTcp, "Device1", kIdModbusTimeout, "0",
       "Please enter an integer between 1 and 60000."},
      {"delay -1", kIdRadioRtu, "Device1", kIdMessageDelay, "-1",
       "Please enter an integer between 0 and 60000."},
  };
  for (const Case &c : cases) {
    DocFixture f;
    f.AddTop("Plc", "", DeviceKindModbus);
    ODevice dev;
    dev.m_name = "Device1";
    DeviceSheetModel sheet(true);
    sheet.AddPage(std::make_unique<VelkPageModel>(dev, f.doc));
    sheet.AddPage(std::make_unique<KolbusPageModel>(dev, f.doc));
    sheet.AddPage(std::make_unique<ModbusPageModel>(dev, f.doc));
    ScriptedSheet run(sheet);
    ASSERT_TRUE(sheet.OnSelectorButton(kIdSelectModbus, &run.prompts));
    // With 0 no protocol radio is clicked, which is what the first case needs to be refused.
    if (c.protocolRadio) run.Modbus().ClickRadio(c.protocolRadio);
    run.modbus.SetText(kIdName, c.name);
    if (c.id) run.modbus.SetText(c.id, c.value);
    EXPECT_FALSE(run.Ok()) << c.what;
    EXPECT_EQ(run.prompts.texts, std::vector<std::string>{c.expected}) << c.what;
    EXPECT_EQ(dev.m_pParams->m_kind, DeviceKindNotConfigured) << c.what;
  }
}

TEST(ModbusPage, SoftPlcAndGeneralSetTheExtraRegisterFlag) {
  for (auto [radio, flag] : {std::pair{kIdRadioSoftPlc, 1}, std::pair{kIdRadioGeneral, 0}}) {
    DocFixture f;
    ODevice dev;
    dev.m_name = "Device1";
    // The flag starts at the opposite of the expected value, so the test passes only if OK writes
    // it, for 0 as well as for 1.
    dev.m_pParams->m_softPlc = 1 - flag;
    DeviceSheetModel sheet(false);
    sheet.AddPage(std::make_unique<ModbusPageModel>(dev, f.doc));
    ScriptedSheet run(sheet);
    run.Modbus().ClickRadio(kIdRadioTcp);
    run.Modbus().ClickRadio(radio);
    run.modbus.SetText(kIdIpAddress, "127.0.0.1");
    ASSERT_TRUE(run.Ok()) << sheet.LastRefusal();
    EXPECT_EQ(dev.m_pParams->m_softPlc, flag);
    EXPECT_EQ(dev.m_pParams->m_kind, DeviceKindModbus);
    EXPECT_EQ(dev.m_pParams->m_protocol, ProtocolModbusTcp);
    EXPECT_EQ(dev.m_pParams->m_pPort, &dev.m_pParams->m_ownPort);  // no COM port linked
  }
}

// Properties of a module below a controller: its name must differ from its siblings' only.
TEST(VelkPage, PropertiesNamesAreUniqueAmongSiblings) {
  DocFixture f;
  f.AddTop("Press", "3493", DeviceKindIoModule);
  ODevice *ctl = f.AddTop("Ctl", "5294", DeviceKindIoModule);
  auto slotModule = [&](const char *name) {
    auto *d = new ODevice;
    d->m_name = name;
    d->m_pParams->m_moduleName = "5424";
    d->m_pParams->m_kind = DeviceKindIoModule;
    CLockGuard lock(g_configTreeLock);
    d->m_parent = ctl;
    ctl->m_groups.push_back(d);
    return d;
  };
  slotModule("5424_S1");
  ODevice *mod = slotModule("5424_S2");
  // The rounds work on the same module, so their order matters. The refusal comes first, while the
  // name is still "5424_S2", the value expected after a refusal. The second round renames it to
  // "Press" and the third gives the old name back.
  for (auto [name, refusal] : {std::pair{"5424_s1", kDuplicateNameText}, std::pair{"Press", ""},
                               std::pair{"5424_S2", ""}}) {
    DeviceSheetModel sheet(false);
    sheet.AddPage(std::make_unique<VelkPageModel>(*mod, f.doc));
    ScriptedSheet run(sheet);
    run.velk.SetText(kIdName, name);
    EXPECT_EQ(run.Ok(), std::string(refusal).empty()) << name;
    EXPECT_EQ(sheet.LastRefusal(), refusal) << name;
    EXPECT_EQ(mod->m_name, std::string(refusal).empty() ? name : "5424_S2") << name;
  }
}
