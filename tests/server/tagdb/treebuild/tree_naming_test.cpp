/*
 * Checks the helpers that turn a command index, a number and a module code into a tag's name,
 * place and type, and those that build module names for item IDs. The command checks are
 * table-driven: one loop feeds the inputs of each row to GeneratedTagFor and compares the returned
 * spec with the rest of the row. Indexes without a tag have a test of their own, which expects
 * known to be false and the name to be empty. The naming helpers are called directly with literal
 * inputs, and no test depends on state left by another.
 */
#include <gtest/gtest.h>

#include <string>

#include "tagdb/treebuild/tree_naming.h"

using treebuild::GeneratedTagFor;
using treebuild::GeneratedTagSpec;

namespace {

// One row of the table: command, b and code are the inputs, and the fields after them are what
// GeneratedTagFor must return. A new row needs all ten values in this order, because the rows are
// filled by position.
struct TagCase {
  int command, b;
  DWORD code;
  // The number in a name has at least two digits, but not every command counts from the same
  // start. Command 30 with b 2 expects LatchLowDI02, the number itself, while command 35 with b 9
  // expects Counter10, one more.
  const char *name;
  bool byChannel;
  int area;
  // For some commands the expected address is b plus a base that depends on the module code.
  // Command 32 with b 1 expects 105 for 0x4D3477, 101 for 0x4D3414 and 97 for 0x4D3413, but plain
  // 1 for 0x4D3474.
  WORD address;
  VARTYPE type;
  SHORT simulation;
  // Filled only for command 36 with b from 0 to 5; b 6 still gives a known tag, but with an empty
  // description.
  const char *description;
};

// Every command index that tag generation knows, and the module codes that move addresses.
const TagCase kTagCases[] = {
    {0, 3, 0x3493, "Ch03", true, 2, 0, VT_R4, 0, ""},
    {1, 0, 0x3462, "Ch00", true, 2, 0, VT_R4, 0, ""},
    {19, 12, 0x3454, "Ch12", true, 2, 0, VT_R4, 0, ""},
    {2, 0, 0x3422, "DI", true, 2, 0, VT_UI4, 1, ""},
    {3, 0, 0x3422, "DO", true, 2, 0, VT_UI4, 1, ""},
    {4, 7, 0, "Ch07", true, 2, 0, VT_BOOL, 1, ""},
    {5, 1, 0, "Ch01", true, 2, 0, VT_BOOL, 1, ""},
    {8, 2, 0, "Ch02", true, 2, 0, VT_BOOL, 1, ""},
    {13, 2, 0, "Ch02", true, 2, 0, VT_BOOL, 1, ""},
    {15, 2, 0, "Ch02", true, 2, 0, VT_BOOL, 1, ""},
    {18, 2, 0, "Ch02", true, 2, 0, VT_BOOL, 1, ""},
    {21, 5, 0, "Ch05", true, 2, 0, VT_BOOL, 1, ""},
    {23, 5, 0, "Ch05", true, 2, 0, VT_BOOL, 1, ""},
    {6, 4, 0, "Ch04", true, 2, 0, VT_UI4, 0, ""},
    {7, 4, 0, "Ch04", true, 2, 0, VT_UI4, 0, ""},
    {10, 4, 0, "Ch04", true, 2, 0, VT_UI4, 0, ""},
    {11, 4, 0, "Ch04", true, 2, 0, VT_UI4, 0, ""},
    {9, 0, 0, "AlarmMode", true, 2, 0, VT_I2, 1, ""},
    {12, 0, 0, "AlarmMode", true, 2, 0, VT_I2, 1, ""},
    {16, 0, 0, "AlarmMode", true, 2, 0, VT_I2, 1, ""},
    {17, 0, 0, "AlarmMode", true, 2, 0, VT_I2, 1, ""},
    {14, 9, 0, "Ch09", true, 2, 0, VT_R8, 0, ""},
    {20, 0, 0, "LatchLowDI", true, 2, 0, VT_UI4, 1, ""},
    {22, 0, 0, "LatchHighDI", true, 2, 0, VT_UI4, 1, ""},
    {24, 6, 0x4D3477, "Ch06", false, 0, 6, VT_BOOL, 0, ""},
    {25, 6, 0x4D3477, "Ch06", false, 1, 6, VT_BOOL, 0, ""},
    {26, 10, 0x4D3493, "Ch10", false, 2, 10, VT_I2, 0, ""},
    {27, 100, 0x4D3462, "Ch100", false, 3, 100, VT_UI2, 0, ""},
    {30, 2, 0x4D3477, "LatchLowDI02", false, 1, 98, VT_I2, 0, ""},
    {31, 2, 0x4D3477, "LatchHighDI02", false, 1, 66, VT_I2, 0, ""},
    {32, 1, 0x4D3477, "LatchLowDO01", false, 1, 105, VT_I2, 0, ""},
    {32, 1, 0x4D3414, "LatchLowDO01", false, 1, 101, VT_I2, 0, ""},
    {32, 1, 0x4D3413, "LatchLowDO01", false, 1, 97, VT_I2, 0, ""},
    {32, 1, 0x4D3474, "LatchLowDO01", false, 1, 1, VT_I2, 0, ""},
    {33, 1, 0x4D3477, "LatchHighDO01", false, 1, 73, VT_I2, 0, ""},
    {33, 1, 0x4D3414, "LatchHighDO01", false, 1, 69, VT_I2, 0, ""},
    {33, 1, 0x4D3413, "LatchHighDO01", false, 1, 65, VT_I2, 0, ""},
    {33, 1, 0x4D3474, "LatchHighDO01", false, 1, 1, VT_I2, 0, ""},
    {34, 0, 0x4D3474, "CoilInCounter01", false, 2, 0, VT_UI2, 0, ""},
    {35, 9, 0x4D3474, "Counter10", false, 2, 9, VT_UI4, 0, ""},
    {36, 0, 0x4D3429, "Configuration01", false, 1, 512, VT_BOOL, 0, "Clear the DI01 count value"},
    {36, 1, 0x4D3476, "Configuration02", false, 1, 513, VT_BOOL, 0, "Clear the DI02 count value"},
    {36, 2, 0x4D3470, "Configuration03", false, 1, 514, VT_BOOL, 0, "Clear the DI03 count value"},
    {36, 3, 0x4D3477, "Configuration04", false, 1, 515, VT_BOOL, 0, "Clear the DI04 count value"},
    {36, 4, 0x4D3414, "Configuration05", false, 1, 516, VT_BOOL, 0, "Clear the DI05 count value"},
    {36, 5, 0x4D3413, "Configuration06", false, 1, 261, VT_BOOL, 0, "Clear the DO latch value."},
    {36, 6, 0x4D3454, "Configuration07", false, 1, 6, VT_BOOL, 0, ""},
};

TEST(GeneratedTagFor, EveryCommand) {
  for (const TagCase &c : kTagCases) {
    // Names the row in a failure message, as the checks below don't. The code appears in decimal
    // there: 0x3493 is shown as 13459.
    SCOPED_TRACE("command " + std::to_string(c.command) + " b " + std::to_string(c.b) + " code " +
                 std::to_string(c.code));
    GeneratedTagSpec s = GeneratedTagFor(c.command, c.b, c.code);
    EXPECT_TRUE(s.known);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.byChannel, c.byChannel);
    // Area and address are compared only for tags not placed by channel. The 2 and 0 in the other
    // rows are fillers and say nothing about the result.
    if (!c.byChannel) {
      EXPECT_EQ(s.area, c.area);
      EXPECT_EQ(s.address, c.address);
    }
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.simulation, c.simulation);
    EXPECT_EQ(s.description, c.description);
  }
}

TEST(GeneratedTagFor, CommandsWithoutATag) {
  // One index below the range, the gap 28 and 29, and two past the last command, 36.
  for (int command : {-1, 28, 29, 37, 100}) {
    GeneratedTagSpec s = GeneratedTagFor(command, 0, 0);
    EXPECT_FALSE(s.known) << command;
    EXPECT_TRUE(s.name.empty()) << command;
  }
}

// The areas for 24 to 27 must agree with the area column of those commands in kTagCases; -1 stands
// for a command without a module area.
TEST(TreeNaming, TcpModuleArea) {
  EXPECT_EQ(treebuild::TcpModuleArea(24), 0);
  EXPECT_EQ(treebuild::TcpModuleArea(25), 1);
  EXPECT_EQ(treebuild::TcpModuleArea(26), 2);
  EXPECT_EQ(treebuild::TcpModuleArea(27), 3);
  EXPECT_EQ(treebuild::TcpModuleArea(28), -1);
  EXPECT_EQ(treebuild::TcpModuleArea(23), -1);
}

TEST(TreeNaming, SlotModuleNames) {
  struct {
    const char *module;
    int slot, flag;
    const char *name;
  } cases[] = {
      {"5493", 2, 0, "53493_S2"},  // the serial family's twin
      {"5493", 2, 1, "5493_S2"},
      {"5493", 2, 7, "5493_S2"},    // other flags keep the first form
      {"5462W", 3, 0, "53462_S3"},  // only the first four characters
      {"5493H", 1, 1, "5493H_S1"},
      {"549", 4, 0, "549_S4"},  // too short for the twin: the first form
      {"54", 4, 0, " 54_S4"},   // the first form right-aligns in three places
      {"54", 4, 1, "54_S4"},
      {"", 5, 0, "   _S5"},
      {"54.93", 6, 0, "53493_S6"},  // dots never reach an item ID
      {"5.4.9.3", 6, 1, "5493_S6"},
  };
  // With flag 0 and four characters left, a 3 goes in after the first one: 5462W is cut to 5462
  // and becomes 53462. Dots have to go before the cut, or 54.93 would lose its last 3.
  for (auto &c : cases)
    EXPECT_EQ(treebuild::SlotModuleName(c.module, c.slot, c.flag), c.name)
        << c.module << " slot " << c.slot << " flag " << c.flag;
}

// Top-level names carry the number without padding, whereas NumberedName pads to two digits and
// lets longer numbers through whole.
TEST(TreeNaming, TopLevelNamesAndDots) {
  EXPECT_EQ(treebuild::TopLevelName("3493", 3), "3493_3");
  EXPECT_EQ(treebuild::TopLevelName("NX.3444", 12), "NX3444_12");
  EXPECT_EQ(treebuild::TopLevelName("...", 1), "_1");
  EXPECT_EQ(treebuild::WithoutDots("a.b..c."), "abc");
  EXPECT_EQ(treebuild::NumberedName("LatchLow BitIn", 3), "LatchLow BitIn03");
  EXPECT_EQ(treebuild::NumberedName("Ch", 123), "Ch123");
}

}  // namespace
