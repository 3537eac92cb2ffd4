// The tag, group, Monitor and help commands, through a command target as the window routes
// them, with scripted dialogs that fill the controls the way a user would.
#include "ui/core/tag_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tag_fixture.h"
#include "tagdb/polling/polling.h"
#include "ui/core/ids.h"

namespace {

using namespace ui;
using tagtest::MapControls;

struct CommandsFixture : ::testing::Test {
  polltest::DocFixture f;
  tagtest::ScriptedPrompts prompts;
  tagtest::ScriptedShell shell;
  tagtest::QueueDispatcher dispatcher;
  tagtest::HintLog views;
  WindowContext ctx;
  std::unique_ptr<MonitorController> monitor;
  std::unique_ptr<TagCommandSet> set;
  mfc::CommandTarget docTarget, listTarget;
  std::unique_ptr<mfc::CommandRouter> router;
  // Read through the ctx.focusedTag callback at the moment a command asks, so a test can change it
  // at any time after construction.
  ORS485Tag *focused = nullptr;

  // What the scripted dialogs do: fill the controls, then press OK (true) or Cancel.
  std::function<bool(TagSheet &, MapControls &)> sheetScript;
  std::function<bool(MultiTagsModel &, MapControls &)> multiScript;
  std::function<bool(GroupNameModel &, MapControls &)> groupScript;
  int sheetsRun = 0;
  bool applyShown = false;

  // Construction follows the dependencies: the context is filled first, the monitor is created
  // before the command set that receives it, and the commands are registered on their targets
  // before any test uses the router.
  CommandsFixture() {
    ctx.doc = &f.doc;
    ctx.prompts = &prompts;
    ctx.shell = &shell;
    ctx.dispatcher = &dispatcher;
    ctx.focusedTag = [this] { return focused; };
    monitor = std::make_unique<MonitorController>(f.doc, dispatcher, 20);
    TagDialogRunners r;
    // The sheet as the widget runs it: init, load, the script, then the settings page's
    // check; a refused check keeps the sheet open (the script is run again).
    r.tagSheet = [this](TagSheet &sheet) {
      ++sheetsRun;
      applyShown = sheet.applyShown;
      MapControls c;
      sheet.settings.Init();
      mfc::UpdateData(sheet.settings, c, false);
      // Three rounds are the limit, so a script that keeps entering refused values ends as a
      // cancel and does not hang the test. The same controls serve every round, as in a dialog
      // that stays open.
      for (int round = 0; round < 3; ++round) {
        if (!sheetScript || !sheetScript(sheet, c)) return false;
        // Commit runs only after the settings page has accepted the controls. A refused name
        // therefore never reaches the tag.
        if (sheet.settings.Validate(c, &prompts)) {
          sheet.Commit();
          return true;
        }
      }
      return false;
    };
    // Here the exchange from the controls to the model does the checking, and it asks through
    // `prompts` when a value is refused. Every way out other than OK calls OnCancel, including
    // running out of rounds, while the other two runners just return false.
    r.multiTags = [this](MultiTagsModel &m) {
      MapControls c;
      m.Init();
      mfc::UpdateData(m, c, false);
      for (int round = 0; round < 3; ++round) {
        if (!multiScript || !multiScript(m, c)) {
          m.OnCancel();
          return false;
        }
        if (mfc::UpdateData(m, c, true, &prompts)) return true;
      }
      m.OnCancel();
      return false;
    };
    r.groupName = [this](GroupNameModel &m) {
      MapControls c;
      mfc::UpdateData(m, c, false);
      for (int round = 0; round < 3; ++round) {
        if (!groupScript || !groupScript(m, c)) return false;
        if (m.Validate(c, &prompts)) return true;
      }
      return false;
    };
    set = std::make_unique<TagCommandSet>(ctx, r, *monitor);
    set->RegisterDocumentCommands(docTarget);
    set->RegisterListCommands(listTarget);
    // The list target comes from a function and the document target from a fixed list. Both are
    // reachable by id through this one router, so tests need not know which target holds a
    // command.
    router = std::make_unique<mfc::CommandRouter>([this] { return &listTarget; },
                                                  std::vector<mfc::CommandTarget *>{&docTarget});
    f.doc.AddView(&views);
  }
  ~CommandsFixture() override {
    // The view is removed while it and the document are both alive. `views` is declared after `f`
    // and is destroyed before it, so without this the document would be left with a pointer to a
    // dead view.
    f.doc.RemoveView(&views);
    monitor.reset();
  }
  // Asks for the command's state without running it, so rules can be checked with no side effects.
  bool Enabled(unsigned id) { return router->QueryState(id).enabled; }
  // Keeps the order of the node's list, so comparing names also checks where a tag was inserted.
  std::vector<std::string> Names(OTagGroup *g) {
    std::vector<std::string> n;
    for (auto *t : g->m_tags) n.push_back(t->m_name);
    return n;
  }
  // Loads a fresh object on each call, so the result is what is stored now and not a copy held in
  // memory.
  DWORD StoredPrototype() {
    CAppSettings s;
    s.Load();
    return s.m_multiTagFlag;
  }
};

// ---- Multi Tags

TEST_F(CommandsFixture, MultiTagsMakesTheRangeWithTheChosenPrototype) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  // Names start from this counter and are padded to four digits, giving Tag0007 for the first tag
  // and Tag0010 for the fourth.
  dev->m_nextTagNumber = 7;
  f.doc.m_pSelection = dev;
  multiScript = [](MultiTagsModel &m, MapControls &c) {
    // The prototype is clicked before the data type because it checks a type of its own and
    // disables type 0. The later click on "Float" replaces that choice, which is why the tags end
    // up as VT_R4.
    m.OnPrototype(3);                  // "Register Output"
    EXPECT_EQ(m.State().dataType, 1);  // "Short" checked with it
    EXPECT_FALSE(m.State().dataTypeEnabled[0]);
    m.OnDataType(3);  // "Float"
    c.SetText(multictl::kFrom, "1");
    c.SetText(multictl::kTo, "10");
    c.SetText(multictl::kSeparation, "3");
    return true;
  };
  ASSERT_TRUE(router->Invoke(ids::kAddMultiTags));
  ASSERT_EQ(dev->m_tags.size(), 4u);
  std::vector<int> addresses;
  for (ORS485Tag *t : dev->m_tags) {
    addresses.push_back(t->m_address);
    EXPECT_EQ(t->m_area, AreaRegisterOutput);
    EXPECT_EQ(t->m_requestedType, VT_R4);
    EXPECT_EQ(t->m_value.vt, VT_R4);
    EXPECT_EQ(t->m_kind, TagKindModbus);
    EXPECT_EQ(t->m_parent, dev);
  }
  // From 1 to 10 in steps of 3 gives 1, 4, 7 and 10, with the upper end included. The dialog
  // counts from 1 and the stored address from 0, hence 0, 3, 6 and 9.
  EXPECT_EQ(addresses, (std::vector<int>{0, 3, 6, 9}));
  EXPECT_EQ(Names(dev), (std::vector<std::string>{"Tag0007", "Tag0008", "Tag0009", "Tag0010"}));
  EXPECT_EQ(views.Count(kHintTagsChanged), 1);  // once, for the whole range
  EXPECT_TRUE(f.doc.IsModified());
  // The prototype was the command's only: the next New Tag sees the device's own commands.
  EXPECT_EQ(StoredPrototype(), kNoPrototype);
  EXPECT_NE(LookupCommandCapability(0x4017, 0, nullptr), kCmdModbusOutputRegister);
}

TEST_F(CommandsFixture, MultiTagsSkipsNamesTheNodeHasAndRefusesBadRanges) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  // The capitals are deliberate: "TAG0002" blocks the generated "Tag0002", so names are compared
  // without regard to case.
  polltest::AddModbusTag(dev, "TAG0002", AreaRegisterInput, 0, VT_I2);
  f.doc.m_pSelection = dev;
  int round = 0;
  multiScript = [&](MultiTagsModel &, MapControls &c) {
    ++round;
    c.SetText(multictl::kFrom, "1");
    c.SetText(multictl::kTo, "2");
    // A separation of 0 is refused with a prompt and the dialog stays open, so the script runs a
    // second time and enters 1.
    c.SetText(multictl::kSeparation, round == 1 ? "0" : "1");
    return true;
  };
  ASSERT_TRUE(router->Invoke(ids::kAddMultiTags));
  EXPECT_EQ(round, 2);
  EXPECT_EQ(prompts.asked, std::vector<std::string>{"Please enter an integer between 1 and 100."});
  // Two tags were asked for and two were made. The taken number 2 is skipped and the next one
  // used, so a name clash does not shorten the range.
  EXPECT_EQ(Names(dev), (std::vector<std::string>{"Tag0001", "TAG0002", "Tag0003"}));
  // No prototype chosen: the tags keep the default area and take the saved data type.
  for (ORS485Tag *t : dev->m_tags) EXPECT_EQ(t->m_area, AreaRegisterInput);

  // To below From: nothing, and no update.
  views.hints.clear();
  multiScript = [](MultiTagsModel &, MapControls &c) {
    c.SetText(multictl::kFrom, "5");
    c.SetText(multictl::kTo, "4");
    c.SetText(multictl::kSeparation, "1");
    return true;
  };
  // Invoke still returns true, since the command was handled even though the range 5 to 4 held
  // nothing to make. The hints were cleared beforehand so that those of the first run do not
  // count.
  ASSERT_TRUE(router->Invoke(ids::kAddMultiTags));
  EXPECT_EQ(dev->m_tags.size(), 3u);
  EXPECT_TRUE(views.hints.empty());
}

TEST_F(CommandsFixture, MultiTagsCancelledLeavesNoPrototype) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  f.doc.m_pSelection = dev;
  multiScript = [this](MultiTagsModel &m, MapControls &) {
    m.OnPrototype(1);
    EXPECT_EQ(StoredPrototype(), 10u);  // each click is saved at once
    return false;
  };
  ASSERT_TRUE(router->Invoke(ids::kAddMultiTags));
  EXPECT_TRUE(dev->m_tags.empty());
  // The value has to be cleared on cancel as well. A stored 10 makes the settings check fail, as
  // the "MultiTagFlag 10" case of the start-up tests shows.
  EXPECT_EQ(StoredPrototype(), kNoPrototype);
}

TEST_F(CommandsFixture, MultiTagsRule) {
  ODevice *plc = f.AddTcpDevice("Plc", 1);
  ODevice *module = f.AddDevice("Module", DeviceKindIoModule);
  // This device has the Modbus kind like an ordinary one; only its protocol differs, and that
  // alone turns the command off.
  ODevice *mirror = f.AddDevice("Remote", DeviceKindModbus, ProtocolRemoteLink);
  EXPECT_FALSE(Enabled(ids::kAddMultiTags));  // no node
  f.doc.m_pSelection = plc;
  EXPECT_TRUE(Enabled(ids::kAddMultiTags));
  f.doc.m_pSelection = module;
  EXPECT_FALSE(Enabled(ids::kAddMultiTags));
  f.doc.m_pSelection = mirror;
  EXPECT_FALSE(Enabled(ids::kAddMultiTags));
  f.doc.m_pSelection = &f.doc.m_root;  // a node without a device
  EXPECT_FALSE(Enabled(ids::kAddMultiTags));
  f.doc.m_pSelection = plc;
  // The flag is set directly, without starting the monitor. The same node allowed Multi Tags a few
  // lines earlier, so the refusal comes from the flag.
  f.doc.m_monitorOn = 1;
  EXPECT_FALSE(Enabled(ids::kAddMultiTags));
  EXPECT_FALSE(Enabled(ids::kAddTag));
  EXPECT_FALSE(Enabled(ids::kAddGroup));
  f.doc.m_monitorOn = 0;
}

// ---- New Tag, New Group, Properties

TEST_F(CommandsFixture, NewTagNumbersTagsAndInsertsOnlyOnOk) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  f.doc.m_pSelection = dev;
  sheetScript = [](TagSheet &, MapControls &) { return false; };
  ASSERT_TRUE(router->Invoke(ids::kAddTag));
  EXPECT_TRUE(dev->m_tags.empty());
  EXPECT_FALSE(applyShown);  // a new tag has no Apply: it joins the node only at OK

  sheetScript = [](TagSheet &s, MapControls &c) {
    EXPECT_EQ(c.GetText(tagctl::kName), "Tag2");  // the cancelled one used up 1
    EXPECT_TRUE(s.settings.State().controllerChecked);
    // Locations are typed counting from 1 and stored counting from 0, so 40 becomes address 39.
    c.SetText(tagctl::kLocation, "40");
    return true;
  };
  ASSERT_TRUE(router->Invoke(ids::kAddTag));
  ASSERT_EQ(dev->m_tags.size(), 1u);
  EXPECT_EQ(dev->m_tags.front()->m_name, "Tag2");
  EXPECT_EQ(dev->m_tags.front()->m_address, 39);
  // Two commands have run by now, but the cancelled one sent no hint.
  EXPECT_EQ(views.Count(kHintTagsChanged), 1);

  // A duplicate keeps the sheet open until the name is changed.
  int rounds = 0;
  sheetScript = [&](TagSheet &, MapControls &c) {
    // "TAG2" clashes with the existing "Tag2" because case is ignored. The second round enters
    // "Alpha", which is then placed ahead of "Tag2" in name order.
    c.SetText(tagctl::kName, ++rounds == 1 ? "TAG2" : "Alpha");
    return true;
  };
  ASSERT_TRUE(router->Invoke(ids::kAddTag));
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(prompts.asked, std::vector<std::string>{kDuplicateTagText});
  EXPECT_EQ(Names(dev), (std::vector<std::string>{"Alpha", "Tag2"}));
}

TEST_F(CommandsFixture, NewTagRuleRefusesControllers) {
  ODevice *ctl = f.AddDevice("Ctl", DeviceKindIoModule);
  // Both devices in this test have the same kind, so the kind cannot tell a controller from a
  // module. The rule has to look at the module parameters: "5444" is refused and "4017" allowed.
  ctl->m_pParams->m_moduleName = "5444";
  ctl->m_pParams->m_moduleCode = 0;
  f.doc.m_pSelection = ctl;
  EXPECT_FALSE(Enabled(ids::kAddTag));
  ODevice *module = f.AddDevice("M", DeviceKindIoModule);
  module->m_pParams->m_moduleName = "4017";
  f.doc.m_pSelection = module;
  EXPECT_TRUE(Enabled(ids::kAddTag));
  f.doc.m_pSelection = &f.doc.m_root;
  // The root accepts a new tag although it has no device, whereas Multi Tags refuses it.
  EXPECT_TRUE(Enabled(ids::kAddTag));
}

TEST_F(CommandsFixture, NewGroupRefusesSiblingNamesAndInsertsSorted) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  for (const char *n : {"A", "C"}) {
    auto *g = new OTagGroup;
    g->m_name = n;
    g->m_parent = dev;
    dev->m_groups.push_back(g);
  }
  f.doc.m_pSelection = dev;
  int rounds = 0;
  groupScript = [&](GroupNameModel &, MapControls &c) {
    // The first round shows the suggested name. The second still shows the refused "c", since a
    // refusal leaves the user's text in the control.
    EXPECT_EQ(c.GetText(groupctl::kName), rounds == 0 ? "Group" : "c");
    // "c" is refused because the sibling "C" differs only in case. "b" goes between "A" and "C",
    // so sorting ignores case too; by character code it would come after "C".
    c.SetText(groupctl::kName, ++rounds == 1 ? "c" : "b");
    return true;
  };
  ASSERT_TRUE(router->Invoke(ids::kAddGroup));
  EXPECT_EQ(prompts.asked, std::vector<std::string>{kDuplicateNameText});
  std::vector<std::string> names;
  for (OTagGroup *g : dev->m_groups) names.push_back(g->m_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "C"}));
  EXPECT_EQ(views.Count(kHintNodeAdded), 1);

  groupScript = [](GroupNameModel &, MapControls &) { return false; };
  ASSERT_TRUE(router->Invoke(ids::kAddGroup));
  EXPECT_EQ(dev->m_groups.size(), 3u);
}

TEST_F(CommandsFixture, PropertiesRenameResortsAndApplyFollowsOk) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  ORS485Tag *a = polltest::AddModbusTag(dev, "A", AreaRegisterOutput, 0, VT_I2);
  polltest::AddModbusTag(dev, "M", AreaRegisterOutput, 1, VT_I2);
  f.doc.m_pSelection = dev;
  // A selected node is not enough here: the command stays off until a tag has the focus.
  EXPECT_FALSE(Enabled(ids::kEditProperties));
  focused = a;
  ASSERT_TRUE(Enabled(ids::kEditProperties));
  sheetScript = [](TagSheet &s, MapControls &c) {
    EXPECT_TRUE(s.applyShown);
    c.SetText(tagctl::kName, "Z");
    // Apply first: the tag, the list order and the views change at once.
    if (!s.settings.Validate(c, nullptr)) return false;
    // Validate followed by Commit is what Apply does. The script then edits the description and
    // returns true, so the runner validates and commits once more for OK, which accounts for the
    // two hints below.
    s.Commit();
    c.SetText(tagctl::kDescription, "after apply");
    return true;
  };
  ASSERT_TRUE(router->Invoke(ids::kEditProperties));
  // The renamed tag has moved from before "M" to after it, so a rename re-sorts the list and does
  // not only change the text.
  EXPECT_EQ(Names(dev), (std::vector<std::string>{"M", "Z"}));
  EXPECT_EQ(a->m_description, "after apply");
  EXPECT_EQ(views.Count(kHintTagsChanged), 2);  // Apply, then OK
  EXPECT_EQ(views.tags.back(), a);
  EXPECT_TRUE(f.doc.IsModified());
}

TEST_F(CommandsFixture, GenerateTagsFillsAnEmptyModuleOnly) {
  ODevice *plc = f.AddTcpDevice("Plc", 1);
  ODevice *ctl = f.AddDevice("Ctl", DeviceKindIoModule);
  ctl->m_pParams->m_moduleName = "5444";
  ODevice *module = f.AddDevice("Module", DeviceKindIoModule);
  module->m_pParams->m_moduleName = "4050";
  // Two digital inputs are the only points this module has; the other counts are set to zero so
  // that they add nothing.
  module->m_pParams->m_digitalInputs = 2;
  module->m_pParams->m_digitalOutputs = 0;
  module->m_pParams->m_analogInputs = 0;
  module->m_pParams->m_analogOutputs = 0;
  module->m_pParams->m_counters = 0;
  // Neither device has tags, so they are refused for what they are: one is not an I/O module and
  // the other is a controller by its name.
  for (ODevice *d : {plc, ctl}) {
    f.doc.m_pSelection = d;
    EXPECT_FALSE(Enabled(ids::kAddGenerateTags)) << d->m_name;
  }
  f.doc.m_pSelection = module;
  ASSERT_TRUE(router->Invoke(ids::kAddGenerateTags));
  // Passes if either list has something in it. The test does not fix whether tags are placed
  // directly on the module or inside groups.
  EXPECT_FALSE(module->m_groups.empty() && module->m_tags.empty());
  EXPECT_GT(views.hints.size(), 0u);
  // The module is selected again so that the next check is about it, whatever the command did to
  // the selection.
  f.doc.m_pSelection = module;
  EXPECT_FALSE(Enabled(ids::kAddGenerateTags));  // it has tags now
}

// ---- Monitor and help

TEST_F(CommandsFixture, MonitorCommandRule) {
  EXPECT_FALSE(Enabled(ids::kViewMonitor));  // no device
  ODevice *dev = f.AddDevice("Sim", DeviceKindIoModule);
  dev->m_simulate = 1;
  EXPECT_TRUE(Enabled(ids::kViewMonitor));
  EXPECT_FALSE(router->QueryState(ids::kViewMonitor).checked);
  ASSERT_TRUE(router->Invoke(ids::kViewMonitor));
  EXPECT_TRUE(router->QueryState(ids::kViewMonitor).checked);
  // A connected OPC group turns the command off even while the monitor is running. The counter is
  // global, so it is lowered again both to let the next Invoke stop the monitor and to keep the
  // count from leaking into other tests.
  InterlockedIncrement(&g_opcGroupCount);
  EXPECT_FALSE(Enabled(ids::kViewMonitor));
  InterlockedDecrement(&g_opcGroupCount);
  ASSERT_TRUE(router->Invoke(ids::kViewMonitor));
  EXPECT_FALSE(monitor->Running());
  EXPECT_FALSE(router->QueryState(ids::kViewMonitor).checked);
}

TEST_F(CommandsFixture, HelpOpensEachDocumentOnceAndReportsMissingOnes) {
  testenv::TempDir dir;
  // The folder needs its trailing slash, since the manual paths in the checks below follow it
  // directly.
  f.doc.m_programFolder = dir.path() + "/";
  std::filesystem::create_directories(dir.file("Manual"));
  // Only this one document is created, so the first help command finds its file and the next one
  // does not.
  std::ofstream(dir.file("Manual/OPCOVW.PDF")) << "%PDF-1.4\n";
  ASSERT_TRUE(router->Invoke(ids::kHelpOpcOverview));
  EXPECT_EQ(shell.files, std::vector<std::string>{dir.file("Manual/OPCOVW.PDF")});
  EXPECT_TRUE(prompts.asked.empty());
  ASSERT_TRUE(router->Invoke(ids::kHelpUsersManual));
  // A missing file is never handed to the shell, so the count stays at 1 and the user gets a
  // prompt containing the path.
  EXPECT_EQ(shell.files.size(), 1u);
  ASSERT_EQ(prompts.asked.size(), 1u);
  EXPECT_NE(prompts.asked[0].find("Manual/Quovin_VTA.pdf"), std::string::npos);
  ASSERT_TRUE(router->Invoke(ids::kHelpWebSite));
  ASSERT_TRUE(router->Invoke(ids::kFileSendMail));
  EXPECT_EQ(shell.urls, (std::vector<std::string>{kWebSiteUrl, kSupportMailUrl}));
  // These files do not exist either, yet the commands stay enabled: a missing document is reported
  // when the command runs, not by greying out the menu.
  for (unsigned id : {ids::kHelpDaCustom, ids::kHelpDaAutomation, ids::kHelpOpcCommon})
    EXPECT_TRUE(Enabled(id));
}

}  // namespace
