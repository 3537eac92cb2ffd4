// The tag commands' Qt windows on the offscreen platform: the sheet's pages driven through
// their widgets (radios, lists, OK and Apply), the Read && Write page, the group name and
// multi-tag dialogs, and the Monitor's values refresh in the window's wiring.
#include "ui/widgets/tag_sheet_widgets.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "mfcqt/dispatch.h"
#include "server/ui/core/tag_fixture.h"
#include "ui/core/ids.h"
#include "ui/widgets/tag_command_wiring.h"

namespace {

using namespace ui;

// GoogleTest builds a new fixture for each test, so every test starts with its own document and an
// empty prompt log. The sheets and dialogs take &prompts, so a refusal shows up as text in
// prompts.asked. Both members outlive the locals of a test body, which hold pointers to them.
struct WidgetFixture : ::testing::Test {
  polltest::DocFixture f;
  tagtest::ScriptedPrompts prompts;
};

QString Text(mfc::DialogControls &c, int id) { return QString::fromStdString(c.GetText(id)); }

TEST_F(WidgetFixture, ModbusTagOutputCoilPutsBoolBackAndClosesTheList) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  ORS485Tag *tag = polltest::AddModbusTag(dev, "R", AreaRegisterOutput, 0, VT_I4);
  TagSheet sheet(tag, &f.doc);
  TagPropertySheet w(sheet, &prompts);
  TagSettingsPage *page = w.Settings();
  EXPECT_TRUE(page->ControllerRadio()->isChecked());
  EXPECT_FALSE(page->IoModuleRadio()->isEnabled());
  EXPECT_EQ(page->DataTypeList()->count(), 5);
  EXPECT_EQ(page->DataTypeList()->currentText(), "Long");
  // AreaCoilOutput is passed as a row number, so the rows of the area list have to follow the
  // values of the area constants. A change made in code emits currentIndexChanged but not
  // activated; a page listening only to activated would miss it.
  page->AreaList()->setCurrentIndex(AreaCoilOutput);
  EXPECT_EQ(page->DataTypeList()->count(), 6);
  // A coil holds one bit, so Bool joins the five register types, is selected and cannot be
  // changed. OK then stores VT_BOOL although the tag came in as VT_I4.
  EXPECT_EQ(page->DataTypeList()->currentText(), "Bool");
  EXPECT_FALSE(page->DataTypeList()->isEnabled());
  ASSERT_TRUE(w.PressOk());
  EXPECT_EQ(tag->m_area, AreaCoilOutput);
  EXPECT_EQ(tag->m_requestedType, VT_BOOL);
}

TEST_F(WidgetFixture, LongToFloatThroughTheList) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  ORS485Tag *tag = polltest::AddModbusTag(dev, "R", AreaRegisterOutput, 0, VT_I4);
  // The tag already holds a value, so OK has to convert it along with the type. Changing vt alone
  // would not do: the bits of the integer -3, 0xFFFFFFFD, read as a float are NaN, not -3.0.
  tag->m_value.vt = VT_I4;
  tag->m_value.lVal = -3;
  TagSheet sheet(tag, &f.doc);
  TagPropertySheet w(sheet, &prompts);
  // Row 2 is Float for this tag, as the VT_R4 below shows; reordering the type list breaks this
  // line.
  w.Settings()->DataTypeList()->setCurrentIndex(2);
  ASSERT_TRUE(w.PressOk());
  EXPECT_EQ(tag->m_requestedType, VT_R4);
  EXPECT_EQ(tag->m_value.vt, VT_R4);
  EXPECT_FLOAT_EQ(tag->m_value.fltVal, -3.0f);
}

TEST_F(WidgetFixture, RefusedFieldsKeepTheSheetOpen) {
  ODevice *dev = f.AddDevice("Module", DeviceKindIoModule);
  polltest::AddSimTag(dev, "Other", 0, VT_R4);
  ORS485Tag *tag = polltest::AddSimTag(dev, "T", 0, VT_R4);
  TagSheet sheet(tag, &f.doc);
  int commits = 0;
  sheet.onCommit = [&] { ++commits; };
  TagPropertySheet w(sheet, &prompts);
  TagControls &c = w.Settings()->Controls();
  // 32 is the first value above the range. The refusal adds exactly one prompt and leaves the
  // sheet open.
  c.SetText(tagctl::kChannel, "32");
  EXPECT_FALSE(w.PressOk());
  EXPECT_EQ(prompts.asked, std::vector<std::string>{"Please enter an integer between 0 and 31."});
  // The channel is made valid first, so only the name can cause the next refusal. "other" differs
  // from its sibling "Other" in case alone, so the comparison of names ignores case.
  c.SetText(tagctl::kChannel, "3");
  c.SetText(tagctl::kName, "other");
  EXPECT_FALSE(w.PressApply());
  EXPECT_EQ(prompts.asked.back(), kDuplicateTagText);
  // After two refusals nothing has been committed: onCommit has not run and the tag keeps its old
  // name.
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(tag->m_name, "T");
  EXPECT_NE(w.result(), QDialog::Accepted);
  // Only the name is typed again. The channel 3 entered before the refused Apply is still in its
  // control and reaches the tag with this commit.
  c.SetText(tagctl::kName, "Third");
  ASSERT_TRUE(w.PressApply());  // Apply takes the OK path
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(tag->m_name, "Third");
  EXPECT_EQ(tag->m_channel, 3);
  EXPECT_TRUE(w.ApplyButton()->isVisibleTo(&w));
}

TEST_F(WidgetFixture, ApplyIsOfferedOnceAFieldChanged) {
  ODevice *dev = f.AddDevice("Module", DeviceKindIoModule);
  ORS485Tag *tag = polltest::AddSimTag(dev, "T", 0, VT_R4);
  TagSheet sheet(tag, &f.doc);
  TagPropertySheet w(sheet, &prompts);
  w.show();
  EXPECT_FALSE(w.ApplyButton()->isEnabled());
  // The search is by type alone, so the test relies on the name field being the line edit that
  // findChild returns.
  auto *name = w.Settings()->findChild<QLineEdit *>();
  ASSERT_NE(name, nullptr);
  // Typed after the existing "T", the key gives "T2". The edit enables Apply, which matters for
  // the next step because click() does nothing on a disabled button.
  QTest::keyClicks(name, "2");
  EXPECT_TRUE(w.ApplyButton()->isEnabled());
  w.ApplyButton()->click();
  EXPECT_EQ(tag->m_name, "T2");
  EXPECT_FALSE(w.ApplyButton()->isEnabled());
}

TEST_F(WidgetFixture, NewTagSheetHasNoApply) {
  ODevice *dev = f.AddDevice("Module", DeviceKindIoModule);
  // The tag gets a parent but is not put in the device's tag list, so the test deletes it itself.
  auto *tag = new ORS485Tag;
  tag->m_parent = dev;
  TagSheet sheet(tag, &f.doc);
  sheet.applyShown = false;
  TagPropertySheet w(sheet, &prompts);
  // isVisibleTo tells whether the button would show if the sheet were shown. isVisible would be
  // false here in either case, since the sheet is never shown.
  EXPECT_FALSE(w.ApplyButton()->isVisibleTo(&w));
  delete tag;
}

TEST_F(WidgetFixture, ReadWritePageByTag) {
  ODevice *dev = f.AddDevice("Module", DeviceKindIoModule);
  dev->m_simulate = 1;
  ORS485Tag *ao = polltest::AddSimTag(dev, "AO", 0, VT_R4);
  ao->m_commandIndex = kCmdAnalogOutput;
  ao->m_commandName = "Analog Output";
  ORS485Tag *di = polltest::AddSimTag(dev, "DI", 0, VT_I4);
  di->m_commandIndex = kCmdDigitalInput;
  di->m_commandName = "Digital Input";
  {
    TagSheet sheet(ao, &f.doc);
    TagPropertySheet w(sheet, &prompts);
    ASSERT_TRUE(w.SetActivePage(1));
    TagReadWritePage *page = w.ReadWrite();
    EXPECT_EQ(page->AccessLabel()->text(), "Read&Write!");
    EXPECT_TRUE(page->WriteButton()->isEnabled());
    EXPECT_TRUE(page->ValueField()->isEnabled());
    page->ValueField()->setText("12.5");
    page->WriteButton()->click();
    EXPECT_EQ(Text(page->Controls(), tagctl::kWriteQualityText), "Good");
    // Write and Read report into separate quality fields, so the Good of the write does not carry
    // over to the read.
    page->ReadButton()->click();
    EXPECT_EQ(Text(page->Controls(), tagctl::kReadQualityText), "Uncertain");  // never read
  }
  {
    TagSheet sheet(di, &f.doc);
    TagPropertySheet w(sheet, &prompts);
    ASSERT_TRUE(w.SetActivePage(1));
    EXPECT_EQ(w.ReadWrite()->AccessLabel()->text(), "Read Only!");
    EXPECT_FALSE(w.ReadWrite()->WriteButton()->isEnabled());
  }
  ODevice *plc = f.AddTcpDevice("Plc", 1);
  ORS485Tag *wide = polltest::AddModbusTag(plc, "L", AreaRegisterOutput, 0, VT_I4);
  TagSheet sheet(wide, &f.doc);
  TagPropertySheet w(sheet, &prompts);
  // The sheet must be shown and its second page active, because isVisible is false for a widget
  // whose window or page is hidden. For this VT_I4 register the integer field takes the place of
  // the value field.
  w.show();
  ASSERT_TRUE(w.SetActivePage(1));
  EXPECT_TRUE(w.ReadWrite()->IntegerField()->isVisible());
  EXPECT_FALSE(w.ReadWrite()->ValueField()->isVisible());
  EXPECT_TRUE(w.ReadWrite()->IntegerField()->isEnabled());
}

TEST_F(WidgetFixture, GroupAndMultiTagDialogs) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  auto *sibling = new OTagGroup;
  sibling->m_name = "Pumps";
  sibling->m_parent = dev;
  dev->m_groups.push_back(sibling);
  // The new group knows its parent but is not in m_groups yet, so the name check has only "Pumps"
  // to clash with. "PUMPS" clashes because case is ignored.
  OTagGroup fresh;
  fresh.m_parent = dev;
  GroupNameModel gm(&fresh);
  GroupNameDialog gd(gm, &prompts);
  EXPECT_EQ(gd.NameField()->text(), "Group");
  gd.NameField()->setText("PUMPS");
  gd.PressOk();
  EXPECT_NE(gd.result(), QDialog::Accepted);
  EXPECT_EQ(prompts.asked, std::vector<std::string>{kDuplicateNameText});
  gd.NameField()->setText("Valves");
  gd.PressOk();
  EXPECT_EQ(gd.result(), QDialog::Accepted);
  EXPECT_EQ(gm.m_name, "Valves");

  MultiTagsModel mm;
  MultiTagsDialog md(mm, &prompts);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(md.PrototypeRadio(i)->isChecked());
  // The prototype decides which data types are on offer. Prototype 3 disables type 0 and moves the
  // choice to type 1.
  md.PrototypeRadio(3)->click();
  EXPECT_TRUE(md.PrototypeRadio(3)->isChecked());
  EXPECT_FALSE(md.DataTypeRadio(0)->isEnabled());
  EXPECT_TRUE(md.DataTypeRadio(1)->isChecked());
  md.DataTypeRadio(3)->click();
  EXPECT_FALSE(md.DataTypeRadio(1)->isChecked());
  // Type 3 is checked at this point but is not offered for prototype 0, so the switch back has to
  // move the choice to type 0 as well as disable type 3.
  md.PrototypeRadio(0)->click();
  EXPECT_FALSE(md.PrototypeRadio(3)->isChecked());
  EXPECT_TRUE(md.DataTypeRadio(0)->isChecked());
  EXPECT_FALSE(md.DataTypeRadio(3)->isEnabled());
  md.Controls().SetText(multictl::kSeparation, "0");
  md.PressOk();
  EXPECT_NE(md.result(), QDialog::Accepted);
  // Only the last prompt is compared, because the log still holds the duplicate name refusal from
  // the first half.
  EXPECT_EQ(prompts.asked.back(), "Please enter an integer between 1 and 100.");
  md.Controls().SetText(multictl::kSeparation, "2");
  md.PressOk();
  EXPECT_EQ(md.result(), QDialog::Accepted);
  EXPECT_EQ(mm.Prototype(), 0u);
  EXPECT_EQ(mm.m_separation, 2);
}

TEST_F(WidgetFixture, MonitorRefreshesValuesWhileItRuns) {
  mfcqt::GuiDispatcher dispatcher;
  WindowContext ctx;
  ctx.doc = &f.doc;
  ctx.prompts = &prompts;
  ctx.dispatcher = &dispatcher;
  tagtest::HintLog views;
  f.doc.AddView(&views);
  ODevice *dev = f.AddDevice("Sim", DeviceKindIoModule);
  dev->m_simulate = 1;
  polltest::AddSimTag(dev, "T", 1, VT_R8);
  f.doc.m_pSelection = dev;
  {
    // The commands use the context, dispatcher and view declared outside this block, and the block
    // destroys them before the view is removed.
    TagCommands commands(ctx);
    mfc::CommandTarget target;
    commands.RegisterDocumentCommands(target);
    ASSERT_TRUE(target.Run(ids::kViewMonitor));
    EXPECT_TRUE(commands.Monitor().Running());
    EXPECT_TRUE(commands.RefreshRunning());
    // Two hints show that the refresh repeats and does not fire just once. The wait handles events
    // and ends as soon as the count is reached; 20000 ms is only the upper limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return views.Count(kHintTagValuesChanged) >= 2; }, 20000));
    // The same command is a toggle: the second run stops both the monitor and the refresh.
    ASSERT_TRUE(target.Run(ids::kViewMonitor));
    EXPECT_FALSE(commands.Monitor().Running());
    EXPECT_FALSE(commands.RefreshRunning());
  }
  // The view is a local and dies before the fixture's document, so it must be taken out of the
  // document first.
  f.doc.RemoveView(&views);
}

}  // namespace
