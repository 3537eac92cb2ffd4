// The analog card settings: what the dialogs start from, what OK stores in the backplane
// channel and in Q5KConfig.ini (read back by Python's configparser), what Cancel leaves.
#include "ui/core/card_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "devsheet_fixture.h"
#include "tagdb/iochannel/iochannel.h"
#include "ui/core/device_lists.h"

using namespace ui::devsheet;
using devsheettest::MapControls;
using devsheettest::RecordingPrompts;

namespace {

// The value of key in section of the file, as configparser reads it ("<none>" when missing).
std::string ConfigParserValue(const std::string &file, const std::string &section,
                              const std::string &key) {
  const std::string cmd =
      "/usr/bin/python3 -c \"import configparser,sys\n"
      "c = configparser.ConfigParser()\n"
      "c.read(sys.argv[1])\n"
      "print(c.get(sys.argv[2], sys.argv[3], fallback='<none>'))\" '" +
      file + "' '" + section + "' '" + key + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  // Longer output arrives in pieces of up to 255 characters, which the loop joins.
  char buf[256] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  // Called after the output has been read to its end. The result is a wait status, not the bare
  // exit code: a Python script that exits with 1 is reported as 256.
  const int rc = pclose(p);
  if (rc != 0) return "<python failed " + std::to_string(rc) + ">";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Each test gets a fresh fixture. The directory is declared before the channel, so it is destroyed
// after it.
struct CardSettings : ::testing::Test {
  testenv::TempDir dir;
  CIoChannel channel;
  RecordingPrompts prompts;
  // Points the channel at the temporary directory before a test body runs, so that the settings
  // file is looked for there and not beside an installed program.
  CardSettings() { channel.m_slots.m_programPath = dir.file("quovin"); }
  std::string File() const { return channel.SlotConfigPath(); }
  bool FileExists() const { return std::ifstream(File()).good(); }
};

}  // namespace

TEST_F(CardSettings, InputResetStartsFromZeroAndOkStoresTheRanges) {
  // Seeds a range other than 0, so that the zeros the dialog shows can come only from the reset.
  for (int k = 0; k < 8; ++k) channel.m_slots.m_aiRange[2][k] = 4;
  channel.m_slots.m_configured[2] = 1;
  // The checks inside the callback count for nothing if it never runs; this flag proves that it
  // did.
  bool shown = false;
  ASSERT_TRUE(EditAnalogInputSettings(channel, 2, true, [&](AnalogInputSettingModel &m) {
    shown = true;
    MapControls c;
    // False copies the model to the controls; true, further down, reads them back and validates
    // them. The result of that second call is what the callback returns as OK.
    mfc::UpdateData(m, c, false);
    for (int id : kAiRangeListIds) EXPECT_EQ(c.GetInt(id), 0) << id;  // "+/-10 V"
    // Cancel in reset mode would leave the channel's tables as they were: still 4.
    EXPECT_EQ(channel.m_slots.m_aiRange[2][0], 4);
    c.SetInt(kAiRangeListIds[3], 3);  // "-1.25 ~+1.25 V" for channel 3
    c.SetInt(kAiRangeListIds[7], 4);
    return mfc::UpdateData(m, c, true, &prompts);
  }));
  EXPECT_TRUE(shown);
  EXPECT_EQ(channel.m_slots.m_aiRange[2][3], 3);
  // Channel 0 was 4 before and was not touched in the dialog, so its 0 shows that OK stores the
  // unedited channels too.
  EXPECT_EQ(channel.m_slots.m_aiRange[2][0], 0);
  EXPECT_EQ(channel.m_slots.m_configured[2], 0);
  EXPECT_EQ(ConfigParserValue(File(), "Slot_2", "Module"), "5493H");
  EXPECT_EQ(ConfigParserValue(File(), "Slot_2", "Channel 3 Type"), "3");
  EXPECT_EQ(ConfigParserValue(File(), "Slot_2", "Channel 7 Type"), "4");
  EXPECT_EQ(ConfigParserValue(File(), "Slot_2", "Channel 0 Type"), "0");
  // Opened again from the file: the stored ranges come back.
  EditAnalogInputSettings(channel, 2, false, [&](AnalogInputSettingModel &m) {
    // Reset is false this time. Returning false afterwards closes the dialog as Cancel does, so
    // this look stores nothing.
    EXPECT_EQ(m.ranges[3], 3);
    EXPECT_EQ(m.ranges[7], 4);
    return false;
  });
}

TEST_F(CardSettings, CancelChangesNeitherTheChannelNorTheFile) {
  // Values unlike the reset defaults, so that a reset leaking into the channel would show after
  // Cancel.
  for (int k = 0; k < 4; ++k) {
    channel.m_slots.m_aoType[5][k] = 1;
    channel.m_slots.m_aoValue[5][k] = 12.5f;
  }
  channel.m_slots.m_configured[5] = 1;
  EXPECT_FALSE(EditAnalogOutputSettings(channel, 5, true, [&](AnalogOutputSettingModel &m) {
    // The reset has reached the model here, while the checks after the call find the channel still
    // at 1 and 12.5.
    EXPECT_EQ(m.types[0], 0);
    EXPECT_EQ(m.initialValues[0], 0.0);
    return false;
  }));
  EXPECT_EQ(channel.m_slots.m_aoType[5][0], 1);
  EXPECT_EQ(channel.m_slots.m_aoValue[5][3], 12.5f);
  EXPECT_EQ(channel.m_slots.m_configured[5], 1);
  EXPECT_FALSE(FileExists());
}

TEST_F(CardSettings, OutputValuesAreLimitedByTypeAndStored) {
  ASSERT_TRUE(EditAnalogOutputSettings(channel, 7, true, [&](AnalogOutputSettingModel &m) {
    MapControls c;
    mfc::UpdateData(m, c, false);
    EXPECT_EQ(c.GetInt(kAoTypeListIds[0]), 0);
    EXPECT_EQ(c.GetText(kAoValueEditIds[1]), "0");
    // The type picks the limits: 10.5 is refused for type 0 but would fit type 1, and -0.5 is
    // refused for type 1 but would fit type 0.
    struct Bad {
      int channel, type;
      const char *value, *message;
    } bad[] = {{1, 0, "10.5", "Please enter a number between -10 and 10."},
               {1, 0, "-11", "Please enter a number between -10 and 10."},
               {2, 1, "-0.5", "Please enter a number between 0 and 20."},
               {2, 1, "21", "Please enter a number between 0 and 20."},
               {3, 0, "abc", "Please enter a number."}};
    for (const Bad &b : bad) {
      // Each bad value goes into a copy of the controls, so c stays valid for the final exchange.
      MapControls t = c;
      t.SetInt(kAoTypeListIds[b.channel], b.type);
      t.SetText(kAoValueEditIds[b.channel], b.value);
      // The recorder keeps adding texts; emptying it lets the next check demand exactly one
      // message.
      prompts.texts.clear();
      EXPECT_FALSE(mfc::UpdateData(m, t, true, &prompts)) << b.value;
      EXPECT_EQ(prompts.texts, std::vector<std::string>{b.message}) << b.value;
      EXPECT_EQ(t.focused, kAoValueEditIds[b.channel]);
    }
    c.SetText(kAoValueEditIds[1], "-2.5");
    // The type has to change along with the value: 20 is the upper limit of type 1 and too large
    // for type 0.
    c.SetInt(kAoTypeListIds[2], 1);
    c.SetText(kAoValueEditIds[2], "20");
    return mfc::UpdateData(m, c, true, &prompts);
  }));
  EXPECT_EQ(channel.m_slots.m_aoValue[7][1], -2.5f);
  EXPECT_EQ(channel.m_slots.m_aoType[7][2], 1);
  EXPECT_EQ(ConfigParserValue(File(), "Slot_7", "Module"), "5462");
  EXPECT_EQ(std::stod(ConfigParserValue(File(), "Slot_7", "Channel 1 IniValue")), -2.5);
  EXPECT_EQ(std::stod(ConfigParserValue(File(), "Slot_7", "Channel 2 IniValue")), 20.0);
  EXPECT_EQ(ConfigParserValue(File(), "Slot_7", "Channel 2 Type"), "1");
  // The next dialog for the slot starts from the file.
  EditAnalogOutputSettings(channel, 7, false, [&](AnalogOutputSettingModel &m) {
    EXPECT_EQ(m.initialValues[1], -2.5);
    EXPECT_EQ(m.types[2], 1);
    return false;
  });
}

TEST_F(CardSettings, SlotsOutsideOneToSevenShowNothing) {
  for (int slot : {-1, 0, 8, 9}) {
    bool shown = false;
    // The callback would accept the dialog as well as set the flag, so a slot wrongly let through
    // would show in the return value and the flag.
    EXPECT_FALSE(EditAnalogInputSettings(channel, slot, true,
                                         [&](AnalogInputSettingModel &) { return shown = true; }));
    EXPECT_FALSE(EditAnalogOutputSettings(
        channel, slot, true, [&](AnalogOutputSettingModel &) { return shown = true; }));
    EXPECT_FALSE(shown) << slot;
  }
  EXPECT_FALSE(FileExists());
}
