// The tag property sheet's models: the page tables, the settings page by device kind and
// area, its checks (channel, location, duplicate names), the types it applies, the scaling
// page, and the read-and-write page up to a write that reaches a libmodbus server.
#include "ui/core/tag_sheet.h"

#include <gtest/gtest.h>

#include "support/velk_sim.h"
#include "tag_fixture.h"
#include "tagdb/document/document.h"
#include "tagdb/iochannel/iochannel.h"
#include "tagdb/polling/device_paths.h"
#include "ui/core/monitor.h"
#include "win32/comports.h"

namespace {

using namespace ui;
using tagtest::MapControls;
using tagtest::ScriptedPrompts;

// The two functions are not inverses of each other. VT_EMPTY, VT_I2 and VT_BOOL share index 0,
// which comes back as VT_I2, so a boolean does not survive the round trip. A type without an
// entry, such as VT_R8, gives -1, and -1 gives VT_EMPTY.
TEST(TagSheetTables, DataTypeIndexAndBack) {
  struct Case {
    VARTYPE type;
    int index;
    VARTYPE back;
  };
  const Case cases[] = {
      {VT_EMPTY, 0, VT_I2},  {VT_I2, 0, VT_I2},     {VT_BOOL, 0, VT_I2}, {VT_I4, 1, VT_I4},
      {VT_R4, 2, VT_R4},     {VT_UI2, 3, VT_UI2},   {VT_UI4, 4, VT_UI4}, {VT_BSTR, 5, VT_BSTR},
      {VT_R8, -1, VT_EMPTY}, {VT_I1, -1, VT_EMPTY},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DataTypeIndex(c.type), c.index) << c.type;
    EXPECT_EQ(DataTypeOfIndex(c.index), c.back) << c.type;
  }
}

// The expected types are pinned by index, so reordering the command table shows up here even when
// each command still has a sensible type. Indexes 25 to 36 are left out of the map.
TEST(TagSheetTables, ModuleCommandTypes) {
  const std::map<int, VARTYPE> expected = {
      {0, VT_R4},    {1, VT_R4},    {2, VT_I4},   {3, VT_I4},    {4, VT_BOOL}, {5, VT_BOOL},
      {6, VT_UI4},   {7, VT_UI4},   {8, VT_BOOL}, {9, VT_I2},    {10, VT_R4},  {11, VT_R4},
      {12, VT_I2},   {13, VT_BOOL}, {14, VT_R8},  {15, VT_BOOL}, {16, VT_I2},  {17, VT_I2},
      {18, VT_BOOL}, {19, VT_I2},   {20, VT_I4},  {21, VT_BOOL}, {22, VT_I4},  {23, VT_BOOL},
      {24, VT_R4},   {37, VT_R4},
  };
  for (auto [index, type] : expected) EXPECT_EQ(ModuleCommandType(index), type) << index;
}

// The top two bits decide the word and the lower ones must not change it: 0xD8 & 0xC0 is 0xC0, so
// it reads like plain 0xC0, and 0x18 & 0xC0 is 0, so it reads like 0x00.
TEST(TagSheetTables, QualityTexts) {
  EXPECT_STREQ(QualityText(0xC0), "Good");
  EXPECT_STREQ(QualityText(0xD8), "Good");
  EXPECT_STREQ(QualityText(0x00), "Bad");
  EXPECT_STREQ(QualityText(0x18), "Bad");
  EXPECT_STREQ(QualityText(0x40), "Uncertain");
}

// One control map serves each page that a test opens, so a later Open writes its tag's fields over
// those of the one before. The models are given a pointer to f.doc and must be gone before the
// fixture is.
struct SheetFixture : ::testing::Test {
  polltest::DocFixture f;
  ScriptedPrompts prompts;
  MapControls controls;

  // Opens the settings page on tag as the widget does: init, then the fields into the
  // controls.
  std::unique_ptr<TagSettingsModel> Open(ORS485Tag *tag) {
    auto m = std::make_unique<TagSettingsModel>(tag, &f.doc);
    m->Init();
    // False moves the model's fields into the controls, true moves them back. The check is an
    // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(mfc::UpdateData(*m, controls, false));
    return m;
  }
};

TEST_F(SheetFixture, DeviceKindSetsTheRadios) {
  struct Case {
    DeviceKind kind;
    bool controllerEnabled, ioEnabled;
    int tagKind;  // after Init, for a tag of kind 1
  };
  // Modbus, fieldbus and the two mirrored kinds force their own tag kind on a tag that came in as
  // 1, and the mirrored kinds switch both radios off. A remote station or a device not yet
  // configured leaves both radios open and the kind at 1.
  const Case cases[] = {
      {DeviceKindModbus, true, false, 0},       {DeviceKindIoModule, false, true, 1},
      {DeviceKindFieldbus, false, true, 5},     {DeviceKindMirrored2, false, false, 2},
      {DeviceKindMirrored4, false, false, 4},   {DeviceKindRemoteStation, true, true, 1},
      {DeviceKindNotConfigured, true, true, 1},
  };
  for (const Case &c : cases) {
    ODevice *dev = f.AddDevice("D" + std::to_string(int(c.kind)), c.kind);
    ORS485Tag *tag = polltest::AddSimTag(dev, "T", 0, VT_R4);
    auto m = Open(tag);
    EXPECT_EQ(m->State().controllerEnabled, c.controllerEnabled) << c.kind;
    EXPECT_EQ(m->State().ioModuleEnabled, c.ioEnabled) << c.kind;
    EXPECT_EQ(m->m_tagKind, c.tagKind) << c.kind;
  }
}

// The I/O module radio stands for plain module tags and fieldbus tags alike, so a click on it must
// not turn kind 5 into kind 1.
TEST_F(SheetFixture, IoModuleRadioKeepsAFieldbusTagAFieldbusTag) {
  ODevice *dev = f.AddDevice("Remote", DeviceKindFieldbus);
  ORS485Tag *tag = polltest::AddSimTag(dev, "Bit", 0, VT_BOOL);
  tag->m_kind = TagKindFieldbus;
  auto m = Open(tag);
  m->OnDeviceTypeRadio(false);  // the radio that is checked already, clicked again
  // Validate also takes the control contents into the model, and ApplyTagSettings then copies the
  // model to the tag. Applying without it would use the fields as they were before the edits.
  ASSERT_TRUE(m->Validate(controls, &prompts));
  m->ApplyTagSettings(tag);
  EXPECT_EQ(tag->m_kind, TagKindFieldbus);
}

TEST_F(SheetFixture, ModbusTagOpensAsControllerAndOutputCoilBringsBoolBack) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  ORS485Tag *tag = polltest::AddModbusTag(dev, "R", AreaRegisterOutput, 4, VT_I4);
  auto m = Open(tag);
  // The state is held by reference, so the checks after each OnAreaChange see the updated lists
  // and flags without asking for it again.
  const TagSettingsState &s = m->State();
  EXPECT_TRUE(s.controllerChecked);
  EXPECT_FALSE(s.ioModuleChecked);
  EXPECT_FALSE(s.ioModuleEnabled);
  EXPECT_TRUE(s.addressEnabled && s.areaEnabled && s.dataTypeEnabled);
  EXPECT_FALSE(s.channelEnabled || s.commandEnabled);
  EXPECT_EQ(s.dataTypes, (std::vector<std::string>{"Short", "Long", "Float", "Word", "DWord"}));
  EXPECT_EQ(controls.GetText(tagctl::kLocation), "5");  // stored address plus one
  EXPECT_EQ(controls.GetInt(tagctl::kDataType), 1);     // "Long"

  controls.SetInt(tagctl::kArea, AreaCoilOutput);
  // OnAreaChange gets no controls and works from the model's fields, so the new area has to be
  // exchanged into the model first.
  ASSERT_TRUE(mfc::UpdateData(*m, controls, true));
  m->OnAreaChange();
  EXPECT_EQ(s.dataTypes.size(), 6u);
  EXPECT_EQ(s.dataTypes.front(), "Bool");
  // "Bool" is put in front of the five register types, so index 0 now means "Bool" and no longer
  // "Short". With the list locked, a coil cannot be given another type.
  EXPECT_EQ(m->m_dataType, 0);
  EXPECT_FALSE(s.dataTypeEnabled);

  // And back to a register area: "Bool" goes again, the list is open.
  controls.SetInt(tagctl::kArea, AreaRegisterInput);
  ASSERT_TRUE(mfc::UpdateData(*m, controls, true));
  m->OnAreaChange();
  EXPECT_EQ(s.dataTypes.size(), 5u);
  EXPECT_TRUE(s.dataTypeEnabled);
}

// Changing the type of a tag that already holds a value converts that value at once: the 7 stored
// as VT_I4 becomes 7.0f as VT_R4, with no new reading needed.
TEST_F(SheetFixture, LongToFloatGivesR4AndConvertsTheValue) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  ORS485Tag *tag = polltest::AddModbusTag(dev, "R", AreaRegisterOutput, 0, VT_I4);
  {
    // The value is set under g_tagValueLock, and the block ends the lock before the model is
    // opened and applied.
    CLockGuard lock(g_tagValueLock);
    tag->m_value.vt = VT_I4;
    tag->m_value.lVal = 7;
  }
  auto m = Open(tag);
  // For a register tag the list is Short, Long, Float, Word, DWord, so index 2 is the third entry.
  controls.SetInt(tagctl::kDataType, 2);  // "Float"
  ASSERT_TRUE(m->Validate(controls, &prompts));
  m->ApplyTagSettings(tag);
  EXPECT_EQ(tag->m_requestedType, VT_R4);
  EXPECT_EQ(tag->m_value.vt, VT_R4);
  EXPECT_FLOAT_EQ(tag->m_value.fltVal, 7.0f);
  EXPECT_EQ(tag->m_kind, TagKindModbus);
}

TEST_F(SheetFixture, AppliedTypesByAddressing) {
  // A device that is not configured leaves both radios enabled, so one device can serve the
  // controller rows and the module rows.
  ODevice *dev = f.AddDevice("Any", DeviceKindNotConfigured);
  struct Case {
    bool controller;
    int area;
    const char *command;
    VARTYPE expected;
  };
  // Controller rows take their type from the area and module rows from the command name. The field
  // that a row does not use is left at "" or 0.
  const Case cases[] = {
      {true, AreaCoilInput, "", VT_BOOL},  {true, AreaCoilOutput, "", VT_BOOL},
      {false, 0, "Counter", VT_UI4},       {false, 0, "CntAlarm Limit", VT_R8},
      {false, 0, "Digital Output", VT_I4}, {false, 0, "Bit Output", VT_BOOL},
      {false, 0, "Alarm Mode", VT_I2},     {false, 0, "Analog Output", VT_R4},
  };
  int n = 0;
  for (const Case &c : cases) {
    // The counter gives each tag its own name, T1 to T8, because Validate refuses a name already
    // used in the device. Each tag starts as VT_R4, so seven of the eight rows must change the
    // type.
    ORS485Tag *tag = polltest::AddSimTag(dev, "T" + std::to_string(++n), 0, VT_R4);
    auto m = Open(tag);
    m->OnDeviceTypeRadio(c.controller);
    controls.SetInt(tagctl::kArea, c.area);
    controls.SetText(tagctl::kCommand, c.command);
    ASSERT_TRUE(m->Validate(controls, &prompts));
    m->ApplyTagSettings(tag);
    EXPECT_EQ(tag->m_requestedType, c.expected) << c.command;
    // The cached value must change type along with the requested type, or the two would disagree
    // until the next reading.
    EXPECT_EQ(tag->m_value.vt, c.expected) << c.command;
  }
}

TEST_F(SheetFixture, ChannelAndLocationRanges) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  ORS485Tag *tag = polltest::AddModbusTag(dev, "R", AreaRegisterOutput, 0, VT_I2);
  struct Case {
    int control;
    const char *text;
    const char *message;  // null: accepted
  };
  // Each limit is tried on both sides: 31 passes and 32 fails, 65536 passes and 65537 fails. Text
  // that is no number gets a message without a range, so parsing is reported apart from the range
  // check.
  const Case cases[] = {
      {tagctl::kChannel, "32", "Please enter an integer between 0 and 31."},
      {tagctl::kChannel, "-1", "Please enter an integer between 0 and 31."},
      {tagctl::kChannel, "31", nullptr},
      {tagctl::kLocation, "0", "Please enter an integer between 1 and 65536."},
      {tagctl::kLocation, "65537", "Please enter an integer between 1 and 65536."},
      {tagctl::kLocation, "x", "Please enter an integer."},
      {tagctl::kLocation, "65536", nullptr},
  };
  for (const Case &c : cases) {
    // Opening anew refills the controls from the tag, so the refused text of one case cannot make
    // the next one fail.
    auto m = Open(tag);
    prompts.asked.clear();
    controls.SetText(c.control, c.text);
    const bool ok = m->Validate(controls, &prompts);
    EXPECT_EQ(ok, c.message == nullptr) << c.text;
    if (c.message) {
      // One refused field brings exactly one prompt, and the focus goes to the field at fault so
      // that the user can correct it.
      ASSERT_EQ(prompts.asked.size(), 1u) << c.text;
      EXPECT_EQ(prompts.asked[0], c.message);
      EXPECT_EQ(controls.focused, c.control);
    }
  }
  // The last accepted location is the highest address.
  auto m = Open(tag);
  controls.SetText(tagctl::kLocation, "65536");
  ASSERT_TRUE(m->Validate(controls, &prompts));
  m->ApplyTagSettings(tag);
  // The page counts locations from 1 and the tag stores addresses from 0, so 65536 is stored as
  // 65535, the highest 16-bit address.
  EXPECT_EQ(tag->m_address, 65535);
  // The same model is used again after an apply, and Validate picks up the new text. The lowest
  // location, 1, is stored as 0.
  controls.SetText(tagctl::kLocation, "1");
  ASSERT_TRUE(m->Validate(controls, &prompts));
  m->ApplyTagSettings(tag);
  EXPECT_EQ(tag->m_address, 0);
}

TEST_F(SheetFixture, DuplicateNameIsRefusedAndTheTagKeepsItsName) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  polltest::AddModbusTag(dev, "Level", AreaRegisterOutput, 0, VT_I2);
  ORS485Tag *tag = polltest::AddModbusTag(dev, "Flow", AreaRegisterOutput, 1, VT_I2);
  auto m = Open(tag);
  // Names are compared without regard to case, so "LEVEL" clashes with "Level".
  controls.SetText(tagctl::kName, "LEVEL");
  EXPECT_FALSE(m->Validate(controls, &prompts));
  EXPECT_EQ(prompts.asked, std::vector<std::string>{kDuplicateTagText});
  EXPECT_EQ(controls.focused, tagctl::kName);
  // A refused name stays in the controls, and the tag is not touched before ApplyTagSettings.
  EXPECT_EQ(tag->m_name, "Flow");
  // Its own name in another case is no clash.
  controls.SetText(tagctl::kName, "FLOW");
  // The tag being edited is left out of the search for duplicates. Otherwise no tag could be
  // confirmed without being renamed.
  EXPECT_TRUE(m->Validate(controls, &prompts));
}

TEST_F(SheetFixture, ScalingPageRefusesAnEmptyRawRangeAndKeepsOkedScaling) {
  ODevice *dev = f.AddTcpDevice("Plc", 1);
  ORS485Tag *tag = polltest::AddModbusTag(dev, "R", AreaRegisterOutput, 0, VT_I2);
  auto m = Open(tag);
  controls.SetInt(tagctl::kScalingOn, 1);
  ASSERT_TRUE(mfc::UpdateData(*m, controls, true));
  // Like the area, the tick has to reach the model through UpdateData before its handler enables
  // the settings button.
  m->OnScalingEnable();
  EXPECT_TRUE(m->State().scalingSettingsEnabled);

  // This prepares the inner scaling model, which is then exchanged with a page of its own rather
  // than with the controls of the settings page.
  m->OnScalingSettings();
  MapControls page;
  ASSERT_TRUE(mfc::UpdateData(m->Scaling(), page, false));
  EXPECT_EQ(page.GetText(tagctl::kRawHigh), "1000");
  // Equal ends give a raw span of 5 - 5 = 0, which leaves nothing to scale over, so the exchange
  // must fail and point to the upper end.
  page.SetText(tagctl::kRawLow, "5");
  page.SetText(tagctl::kRawHigh, "5");
  ScriptedPrompts p;
  EXPECT_FALSE(mfc::UpdateData(m->Scaling(), page, true, &p));
  EXPECT_EQ(p.asked, std::vector<std::string>{kEmptyRawRangeText});
  EXPECT_EQ(page.focused, tagctl::kRawHigh);

  page.SetText(tagctl::kRawHigh, "25");
  page.SetText(tagctl::kEuHigh, "100");
  page.SetText(tagctl::kUnits, "kPa");
  page.SetInt(tagctl::kConversion, 1);
  ASSERT_TRUE(mfc::UpdateData(m->Scaling(), page, true));
  // OK on the inner sheet writes the scaling to the tag straight away, without Validate or
  // ApplyTagSettings on the outer model.
  m->OnScalingSheetOk();
  // The outer sheet is cancelled now: the scaling stays.
  m.reset();
  EXPECT_EQ(tag->m_pAnalog->m_rawLow, 5);
  EXPECT_EQ(tag->m_pAnalog->m_rawHigh, 25);
  EXPECT_EQ(tag->m_pAnalog->m_engHigh, 100);
  EXPECT_EQ(tag->m_pAnalog->m_units, "kPa");
  EXPECT_EQ(tag->m_pAnalog->m_squareRoot, 1);
  EXPECT_EQ(tag->m_scaling, 0);  // the switch itself only with OK
  auto again = Open(tag);
  // The summary is built from the stored ranges even though the tag's scaling switch is still 0.
  // The lower engineering end was never typed in and shows its initial 0.
  EXPECT_EQ(again->FormatScalingSummary(), "Scaling: input range 5 to 25 scales to 0 to 100 kPa\n");
}

TEST_F(SheetFixture, NodeWithoutDevice) {
  // A tag straight under the root: no device to take the kind or commands from, nothing to
  // write to.
  auto *tag = new ORS485Tag;
  tag->m_name = "Loose";
  {
    // The configuration tree is changed under g_configTreeLock, which is released before the model
    // is opened on the new tag.
    CLockGuard lock(g_configTreeLock);
    f.doc.m_root.AddTagSorted(tag);
  }
  auto m = Open(tag);
  EXPECT_EQ(m->Device(), nullptr);
  // Without a device there is no kind to restrict the choice, so both radios are open, as for a
  // device that is not configured.
  EXPECT_TRUE(m->State().controllerEnabled && m->State().ioModuleEnabled);
  TagReadWriteModel rw(*m);
  MapControls page;
  rw.OnSetActive(page);
  EXPECT_FALSE(rw.State().writable);
  EXPECT_EQ(rw.State().accessText, "Read Only!");
  page.SetText(tagctl::kWriteValue, "1");
  // The write is refused without a prompt, so a null prompt service is accepted here. The page
  // still has to show the failure as "Bad".
  EXPECT_FALSE(rw.OnWrite(page, nullptr));
  EXPECT_EQ(page.GetText(tagctl::kWriteQualityText), "Bad");
}

// ---- Read & Write

struct ReadWriteFixture : SheetFixture {
  ODevice *dev = nullptr;
  // The module device is made on the first call and shared by later calls in the same test. The
  // command doubles as the tag's name, so different commands give tags with different names.
  ORS485Tag *ModuleTag(const char *command) {
    if (!dev) dev = f.AddDevice("Module", DeviceKindIoModule);
    ORS485Tag *t = polltest::AddSimTag(dev, command, 0, VT_R4);
    t->m_commandName = command;
    t->m_commandIndex = FindCommandIndex(command);
    return t;
  }
};

TEST_F(ReadWriteFixture, AccessRightByCommandAndArea) {
  struct Case {
    const char *command;
    bool writable;
  };
  // The right to write follows the command, not the data type: all six tags are VT_R4, yet half of
  // them are read only.
  const Case cases[] = {{"Analog Output", true}, {"Digital Input", false}, {"Counter", true},
                        {"Analog Input", false}, {"CntAlarm Mode", true},  {"Alarm Output", false}};
  for (const Case &c : cases) {
    auto m = Open(ModuleTag(c.command));
    TagReadWriteModel rw(*m);
    MapControls page;
    // Activating the page must clear a value left from earlier, or it could be taken for a reading
    // of this tag.
    page.SetText(tagctl::kReadValueText, "stale");
    rw.OnSetActive(page);
    EXPECT_EQ(rw.State().writable, c.writable) << c.command;
    // The doubled ampersand is how Windows static text shows a single one. One alone would
    // underline the next letter instead.
    EXPECT_EQ(rw.State().accessText, c.writable ? "Read&&Write!" : "Read Only!");
    EXPECT_EQ(page.GetText(tagctl::kTagNameText), c.command);
    EXPECT_EQ(page.GetText(tagctl::kReadValueText), "");
  }
  ODevice *plc = f.AddTcpDevice("Plc", 1);
  auto m = Open(polltest::AddModbusTag(plc, "L", AreaRegisterOutput, 0, VT_I4));
  TagReadWriteModel rw(*m);
  MapControls page;
  rw.OnSetActive(page);
  EXPECT_TRUE(rw.State().writable);
  // A VT_I4 register is written through the separate integer field, so the focus goes there and
  // OnWrite reads that field.
  EXPECT_TRUE(rw.State().integerField);
  EXPECT_EQ(page.focused, tagctl::kWriteInteger);
  auto in = Open(polltest::AddModbusTag(plc, "In", AreaRegisterInput, 0, VT_I4));
  TagReadWriteModel rwIn(*in);
  rwIn.OnSetActive(page);
  // The same type in an input register area is read only, so for Modbus tags the area decides.
  EXPECT_FALSE(rwIn.State().writable);
}

TEST_F(ReadWriteFixture, WriteValueIsAFreshVariantOfTheTagsType) {
  struct Case {
    const char *command;
    VARTYPE type;
  };
  const Case module[] = {
      {"Analog Output", VT_R4},    {"Alarm Low", VT_R4},     {"Alarm High", VT_R4},
      {"Digital Output", VT_I4},   {"Bit Output", VT_BOOL},  {"Counter Status", VT_BOOL},
      {"CntAlarm Mode0", VT_BOOL}, {"Alarm Mode", VT_I2},    {"CntAlarm Mode1", VT_I2},
      {"CntAlarm Mode", VT_I2},    {"CntAlarm Limit", VT_R8}};
  for (const Case &c : module) {
    ORS485Tag *tag = ModuleTag(c.command);
    // With the cached value emptied, the type of the written variant can come only from the
    // command and not from the last reading.
    VariantClear(&tag->m_value);  // never read: VT_EMPTY
    auto m = Open(tag);
    TagReadWriteModel rw(*m);
    VARIANT v;
    ASSERT_TRUE(rw.MakeWriteValue(*tag, true, 12.5, &v)) << c.command;
    EXPECT_EQ(v.vt, c.type) << c.command;
    VARIANT r;
    VariantInit(&r);
    ASSERT_TRUE(SUCCEEDED(VariantChangeType(&r, &v, 0, VT_R8)));
    // VT_BOOL true is -1 in a variant, so it turns into -1.0 as a double. The integer types hold
    // 12 for 12.5, and the floating types keep the fraction.
    const double expected = c.type == VT_BOOL                    ? -1.0
                            : c.type == VT_I2 || c.type == VT_I4 ? 12
                                                                 : 12.5;
    EXPECT_EQ(r.dblVal, expected) << c.command;
  }
  ODevice *plc = f.AddTcpDevice("Plc", 1);
  struct Area {
    ModbusArea area;
    VARTYPE requested;
    VARTYPE type;  // VT_EMPTY: nothing to write
  };
  // The input areas have nothing to write, so MakeWriteValue fails for them. An output register
  // whose requested type is still VT_EMPTY is written as VT_I2.
  const Area areas[] = {{AreaCoilOutput, VT_BOOL, VT_BOOL},    {AreaRegisterOutput, VT_I2, VT_I2},
                        {AreaRegisterOutput, VT_UI2, VT_UI2},  {AreaRegisterOutput, VT_I4, VT_I4},
                        {AreaRegisterOutput, VT_UI4, VT_UI4},  {AreaRegisterOutput, VT_R4, VT_R4},
                        {AreaRegisterOutput, VT_EMPTY, VT_I2}, {AreaRegisterInput, VT_I2, VT_EMPTY},
                        {AreaCoilInput, VT_BOOL, VT_EMPTY}};
  for (const Area &a : areas) {
    ORS485Tag *tag = polltest::AddModbusTag(plc, "A", a.area, 0, a.requested);
    auto m = Open(tag);
    TagReadWriteModel rw(*m);
    VARIANT v;
    EXPECT_EQ(rw.MakeWriteValue(*tag, false, 3, &v), a.type != VT_EMPTY) << a.requested;
    if (a.type != VT_EMPTY) {
      EXPECT_EQ(v.vt, a.type) << a.requested;
    }
  }
  // A number the type cannot hold is refused, not cut to 16 bits.
  ORS485Tag *small = polltest::AddModbusTag(plc, "S", AreaRegisterOutput, 0, VT_I2);
  auto m = Open(small);
  TagReadWriteModel rw(*m);
  VARIANT v;
  // 70000 is above 32767, the largest VT_I2. Cutting it to 16 bits would send 70000 - 65536 = 4464
  // to the device without any notice.
  EXPECT_FALSE(rw.MakeWriteValue(*small, false, 70000, &v));
}

TEST_F(ReadWriteFixture, ReadShowsTheCachedValue) {
  ORS485Tag *counter = ModuleTag("Counter");
  {
    CLockGuard lock(g_tagValueLock);
    counter->m_value.vt = VT_R8;
    counter->m_value.dblVal = 1234.0;
    counter->m_quality = kTagQualityGood;
  }
  auto m = Open(counter);
  TagReadWriteModel rw(*m);
  MapControls page;
  rw.OnSetActive(page);
  // OnRead shows what the tag holds. No Monitor runs in this test, so the text can come only from
  // the value and quality set above.
  rw.OnRead(page);
  // A counter is shown as a whole number although its value is stored as a double.
  EXPECT_EQ(page.GetText(tagctl::kReadValueText), "1234");
  EXPECT_EQ(page.GetText(tagctl::kReadQualityText), "Good");
  EXPECT_FALSE(page.GetText(tagctl::kReadTimeText).empty());

  ORS485Tag *fresh = ModuleTag("Analog Input");
  VariantClear(&fresh->m_value);
  auto m2 = Open(fresh);
  TagReadWriteModel rw2(*m2);
  rw2.OnSetActive(page);
  rw2.OnRead(page);
  // A tag that has never been read shows a formatted zero, and it is the quality text "Uncertain"
  // that tells it from a real 0.
  EXPECT_EQ(page.GetText(tagctl::kReadValueText), "0.00");
  EXPECT_EQ(page.GetText(tagctl::kReadQualityText), "Uncertain");

  ODevice *plc = f.AddTcpDevice("Plc", 1);
  ORS485Tag *word = polltest::AddModbusTag(plc, "W", AreaRegisterInput, 0, VT_UI2);
  word->m_value.vt = VT_UI2;
  word->m_value.uiVal = 65535;
  auto m3 = Open(word);
  TagReadWriteModel rw3(*m3);
  rw3.OnSetActive(page);
  rw3.OnRead(page);
  // The word must be shown unsigned. Read as a signed 16-bit number, the same bits would be -1.
  EXPECT_EQ(page.GetText(tagctl::kReadValueText), "65535");
}

// Write! on a Modbus TCP device served by libmodbus, with the Monitor holding the
// connection (writes go out on the connection the readings opened).
TEST_F(ReadWriteFixture, WriteReachesALibmodbusServer) {
  peers::LibmodbusServer server;
  ASSERT_TRUE(server.StartTcp());
  ODevice *plc = f.AddTcpDevice("Plc", server.Port());
  ORS485Tag *wide = polltest::AddModbusTag(plc, "Wide", AreaRegisterOutput, 10, VT_I4);
  ORS485Tag *coil = polltest::AddModbusTag(plc, "Coil", AreaCoilOutput, 3, VT_BOOL);
  f.doc.m_pSelection = plc;
  // The dispatcher is made on the test's thread, which thereby counts as the window thread. Calls
  // posted by other threads stay queued, as this test never runs them. It is declared before the
  // Monitor so that it outlives it.
  tagtest::QueueDispatcher dispatcher;
  MonitorController monitor(f.doc, dispatcher, 20);
  ASSERT_TRUE(monitor.Start());
  // Two finished cycles and a good quality show that the connection is open before the first write
  // needs it.
  ASSERT_TRUE(monitor.WaitForCycles(2, 10000));
  ASSERT_EQ(polltest::QualityOf(wide), kTagQualityGood);

  auto m = Open(wide);
  TagReadWriteModel rw(*m);
  MapControls page;
  rw.OnSetActive(page);
  ASSERT_TRUE(rw.State().integerField);
  page.SetText(tagctl::kWriteInteger, "123456");  // 0x0001E240
  page.SetText(tagctl::kWriteValue, "not read");  // the hidden field is not exchanged
  EXPECT_TRUE(rw.OnWrite(page, &prompts));
  EXPECT_EQ(page.GetText(tagctl::kWriteQualityText), "Good");
  EXPECT_FALSE(page.GetText(tagctl::kWriteTimeText).empty());
  // A 32-bit value fills two registers with the low word first: 0x0001E240 puts 0xE240 in register
  // 10 and 0x0001 in register 11.
  EXPECT_EQ(server.HoldingRegister(10), 0xE240);
  EXPECT_EQ(server.HoldingRegister(11), 0x0001);

  // A coil never read (VT_EMPTY) still gets a real boolean.
  VariantClear(&coil->m_value);
  auto mc = Open(coil);
  TagReadWriteModel rwc(*mc);
  rwc.OnSetActive(page);
  // A coil has no integer field, so its value goes into the ordinary one, which the write to the
  // wide tag left unread.
  page.SetText(tagctl::kWriteValue, "1");
  EXPECT_TRUE(rwc.OnWrite(page, &prompts));
  EXPECT_TRUE(server.Coil(3));

  // A write the device never gets shows as such.
  server.Stop();
  page.SetText(tagctl::kWriteInteger, "5");
  rw.OnSetActive(page);
  EXPECT_FALSE(rw.OnWrite(page, &prompts));
  // The page showed "Good" for the writes before, so a failed write must replace that text.
  EXPECT_EQ(page.GetText(tagctl::kWriteQualityText), "Bad");
  // The Monitor is stopped while the document, the dispatcher and the server object it was working
  // with still exist.
  monitor.Stop();
}

// Write! on an Analog Output tag of a serial module: the module gets the number as a float.
TEST_F(ReadWriteFixture, AnalogOutputWriteReachesTheSerialModule) {
  constexpr int kCom = 7;
  testenv::TempDir dir;
  // The simulated module must match the device set up below: address 01 is m_moduleAddress 1, and
  // its four channels are m_analogOutputs 4.
  testenv::VelkSim sim{dir.path(), {.modules = {"01 ao channels=4"}}};
  ASSERT_TRUE(sim.ok()) << sim.error();
  // The port number is mapped to the simulator's path before the write, so a write to port 7
  // reaches the simulator instead of a real port.
  ASSERT_TRUE(SetComPortDevicePath(kCom, sim.path()));
  ODevice *module = f.AddDevice("Ao", DeviceKindIoModule);
  ODeviceParams *p = module->m_pParams;
  p->m_comPort = kCom;
  p->m_baudCode = 3;
  p->m_moduleAddress = 1;
  p->m_moduleName = "3462";
  p->m_analogOutputs = 4;
  p->m_moduleTimeout = 300;
  ORS485Tag *tag = polltest::AddSimTag(module, "Out", 0, VT_R4);
  tag->m_commandIndex = kCmdAnalogOutput;
  tag->m_commandName = "Analog Output";
  tag->m_channel = 2;
  VariantClear(&tag->m_value);
  auto m = Open(tag);
  // The device has analog outputs and nothing else set, so the command list shrinks to the one
  // command that such a module can carry out.
  EXPECT_EQ(m->State().commands, std::vector<std::string>{"Analog Output"});
  TagReadWriteModel rw(*m);
  MapControls page;
  rw.OnSetActive(page);
  ASSERT_TRUE(rw.State().writable);
  page.SetText(tagctl::kWriteValue, "12.5");
  // No Monitor runs here, so unlike the Modbus write this one cannot rely on a connection opened
  // by readings.
  EXPECT_TRUE(rw.OnWrite(page, &prompts));
  EXPECT_EQ(page.GetText(tagctl::kWriteQualityText), "Good");
  // Channel 2 of the tag is ao2 in the simulator, and the number arrives with its fraction intact.
  EXPECT_EQ(sim.Control("get 01 ao2"), "12.500");
  // The channel is kept under its port number in DeviceIoChannels and not in the fixture, so the
  // test closes it itself before the simulator goes away.
  DeviceIoChannels().Get(kCom)->Close();
}

}  // namespace
