/*
 * Checks the starting values of a device's parameters and what is derived from them: a module code
 * read from the model name, the commands that a code allows, and a baud rate. The code is parsed
 * once and kept in m_moduleCode, and codes of that form are what the controller checks and
 * LookupCommandCapability take. The lookup is walked by position from 0 until it answers 37, the
 * end mark. It also depends on the saved application settings, so the tests that call it open a
 * registry scope first.
 */
#include <gtest/gtest.h>

#include "win32/time.h"

#include <thread>
#include <vector>

#include "support/test_env.h"
#include "tagdb/model/device_params.h"

namespace {

TEST(DeviceParams, Defaults) {
  ODeviceParams p;
  EXPECT_EQ(p.m_configBuilt, 0);
  EXPECT_EQ(p.m_servedByLink, 0);
  EXPECT_EQ(p.m_lastPassTime, 0u);
  EXPECT_EQ(p.m_scanMode, 0);
  EXPECT_EQ(p.m_scanInterval, 1000u);
  EXPECT_EQ(p.m_lastPollTick, 0u);
  EXPECT_EQ(p.m_localSlot, 0);
  EXPECT_EQ(p.m_moduleName, std::string(10, ' '));
  EXPECT_EQ(p.m_moduleAddress, 1);
  EXPECT_EQ(p.m_moduleTimeout, 500u);
  EXPECT_EQ(p.m_checksum, 0);
  EXPECT_EQ(p.m_comPort, 1);
  EXPECT_EQ(p.m_baudCode, 7);
  EXPECT_EQ(p.m_parity, 0);
  EXPECT_EQ(p.m_dataBits, 3);
  EXPECT_EQ(p.m_stopBits, 0);
  EXPECT_EQ(p.m_slot, 0);
  EXPECT_EQ(p.m_fieldbusPort, 0);
  EXPECT_EQ(p.m_senderAddress, 0);
  EXPECT_EQ(p.m_receiverAddress, 8);
  EXPECT_EQ(p.m_moduleCode, 0u);
  EXPECT_EQ(p.m_namingFlag, 1);
  EXPECT_EQ(p.m_coilBlockLimit, 122);
  EXPECT_EQ(p.m_registerBlockLimit, 122);
  EXPECT_EQ(p.m_expansionSlots, 0);
  EXPECT_EQ(p.m_softPlc, 0);
  EXPECT_EQ(p.m_onBoard, 0);
  EXPECT_TRUE(p.m_mirroredTags.empty());
  // The port pointer starts at the object's own port, so a device has a port to work with before a
  // shared one is assigned.
  EXPECT_EQ(p.m_pPort, &p.m_ownPort);
  EXPECT_EQ(p.m_slaveId, 1);
  EXPECT_EQ(p.m_modbusTimeout, 500u);
  EXPECT_EQ(p.m_messageDelay, 0u);
  EXPECT_EQ(p.m_reserved, 0);
  EXPECT_EQ(p.m_wordSwap, 0);
  EXPECT_EQ(p.m_ipAddress, "192.168.255.1");
  EXPECT_EQ(p.m_tcpPort, 502);
  EXPECT_EQ(p.m_linkPort, 505);
  EXPECT_EQ(p.m_protocol, ProtocolModbusTcp);
  EXPECT_EQ(p.m_kind, DeviceKindNotConfigured);
  // These start at -1 and not 0, which keeps "not set" apart from a real count of zero.
  for (SHORT c :
       {p.m_digitalInputs, p.m_digitalOutputs, p.m_analogInputs, p.m_analogOutputs, p.m_counters})
    EXPECT_EQ(c, -1);
  EXPECT_EQ(FileTimeToU64(p.m_lastRequest), 0u);
}

// The name is read as hexadecimal digits up to the first character that does not fit, so "5493_S1"
// gives 0x5493 and "12G4" gives 0x12. A leading "RF" is skipped. A leading "M" puts 0x4D in front
// of at most four digits: "M3" gives 0x4D3 and "M34775" drops the last 5. K counts as 0 only in
// "5KE2" and "5KE5"; "5KE9" stops at 0x5. Too many digits give 0xFFFFFFFF instead of wrapping, and
// a name with no usable digits gives 0.
TEST(DeviceParams, ModuleTypeCodes) {
  struct {
    const char *name;
    DWORD code;
  } cases[] = {
      {"3493", 0x3493},    {"3493R", 0x3493},
      {"53493", 0x53493},  {"RF6497", 0x6497},
      {"M3477", 0x4D3477}, {"5KE2", 0x50E2},
      {"5KE5", 0x50E5},    {"5KE2-16", 0x50E2},
      {"RF5KE5", 0x50E5},  {"5493_S1", 0x5493},
      {"5294", 0x5294},    {"34", 0x34},
      {"3", 0x3},          {"", 0},
      {"RF", 0},           {"M", 0x4D},
      {"M3", 0x4D3},       {"M34775", 0x4D3477},
      {"XYZ", 0},          {"ABCD", 0xABCD},
      {"12G4", 0x12},      {"5K", 0x5},
      {"5KE", 0x5},        {"5KE9", 0x5},
      {"          ", 0},   {"349312345678", 0xFFFFFFFFu},
  };
  for (auto &c : cases) {
    // Each case needs a fresh object, because a code already kept in the object would be returned
    // for the next name as well.
    ODeviceParams p;
    p.m_moduleName = c.name;
    EXPECT_EQ(p.GetModuleTypeCode(), c.code) << c.name;
    EXPECT_EQ(p.m_moduleCode, c.code) << c.name;
  }
  ODeviceParams p;
  p.m_moduleName = "3493";
  EXPECT_EQ(p.GetModuleTypeCode(), 0x3493u);
  p.m_moduleName = "5462";
  EXPECT_EQ(p.GetModuleTypeCode(), 0x3493u);  // cached until the name change resets it
  // Zero marks the cache as empty, so whoever changes the name must also write 0 here for the new
  // name to count.
  p.m_moduleCode = 0;
  EXPECT_EQ(p.GetModuleTypeCode(), 0x5462u);
}

// The device's reader thread and the OPC threads both ask for the code of a device whose
// cache is still empty; filling the cache must not be a data race (checked by the thread
// sanitizer build).
TEST(DeviceParams, ModuleTypeCodeFromTwoThreads) {
  ODeviceParams p;
  p.m_moduleName = "M3477";
  for (int round = 0; round < 200; ++round) {
    // The reset comes before both threads start, so the only accesses that can overlap are those
    // inside GetModuleTypeCode. Each thread writes its own result, which is read only after the
    // joins.
    p.m_moduleCode = 0;
    DWORD a = 0, b = 0;
    std::thread ta([&] { a = p.GetModuleTypeCode(); });
    std::thread tb([&] { b = p.GetModuleTypeCode(); });
    ta.join();
    tb.join();
    ASSERT_EQ(a, 0x4D3477u);
    ASSERT_EQ(b, 0x4D3477u);
  }
}

// The samples cover both ends of the 0x52xx range and two codes from 0x55xx, while the others are
// single codes: 0x5444 matches but 0x5445 does not. Higher digits count too, so 0x15294 is not
// taken for 0x5294. 0x8882 and 0x8885 pass only the check that includes gateways.
TEST(DeviceParams, ControllerCodes) {
  struct {
    DWORD code;
    bool controller, withGateways;
  } cases[] = {
      {0x5444, true, true},   {0x5294, true, true},    {0x5200, true, true},
      {0x52FF, true, true},   {0x5500, true, true},    {0x55A1, true, true},
      {0x50E2, true, true},   {0x50E5, true, true},    {0x51E2, true, true},
      {0x8882, false, true},  {0x8885, false, true},   {0x5493, false, false},
      {0x5445, false, false}, {0x53294, false, false}, {0x50E3, false, false},
      {0x3493, false, false}, {0x15294, false, false}, {0, false, false},
  };
  for (auto &c : cases) {
    EXPECT_EQ(IsControllerCode(c.code), c.controller) << std::hex << c.code;
    EXPECT_EQ(IsControllerCodeWithGateways(c.code), c.withGateways) << std::hex << c.code;
  }
}

// Collects the commands of one code by asking for positions 0, 1, 2 and so on until 37 comes back;
// 37 itself is not put in the list. The flag from position 0 is handed to the caller, and the
// later positions, the end mark included, must report the same flag.
std::vector<int> Commands(DWORD code, int *unknown) {
  std::vector<int> out;
  for (int n = 0; n <= 37; ++n) {
    // Starting from -1 exposes a lookup that leaves the flag unwritten, since the callers expect 0
    // or 1.
    int u = -1;
    int c = LookupCommandCapability(code, n, &u);
    if (n == 0) *unknown = u;
    EXPECT_EQ(u, *unknown) << "n = " << n;
    if (c == 37) return out;
    out.push_back(c);
  }
  ADD_FAILURE() << "no end of list";
  return out;
}

// The order within a row matters, because position 0 supplies the default command of a transient
// tag. The row with no commands is for known codes whose first answer is already 37, with the
// unknown flag still 0.
TEST(CommandCapability, EveryRowOfTheTable) {
  testenv::ScopedRegistry registry;
  struct Row {
    std::vector<int> commands;
    std::vector<DWORD> codes;
  } rows[] = {
      {{0, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13}, {0x3499, 0x3496, 0x3492}},
      {{0, 3, 5, 4, 7, 9, 10, 11, 12, 13}, {0x3491}},
      {{0},
       {0x3447, 0x3490, 0x3493, 0x3495, 0x3497, 0x3498, 0x3400, 0x5490, 0x5493, 0x5495, 0x5497,
        0x53490, 0x53493, 0x53495, 0x53497, 0x53498}},
      {{1}, {0x3469, 0x3466, 0x3462, 0x5466, 0x5462, 0x5461, 0x53466, 0x53462, 0x53461}},
      {{2, 4, 7, 20, 21, 22, 23}, {0x3429, 0x3479, 0x3476, 0x3470, 0x3475, 0x3478}},
      {{3, 5}, {0x3426,  0x3420,  0x3427,  0x3411,  0x3413,  0x5403, 0x5429, 0x5471,
                0x5473,  0x5414,  0x5412,  0x5417,  0x5411,  0x5415, 0x5418, 0x53429,
                0x53473, 0x53412, 0x53417, 0x53411, 0x53415, 0x53418}},
      {{2, 3, 4, 5, 7, 20, 21, 22, 23}, {0x3422, 0x3474, 0x3477, 0x3414, 0x3417, 0x3410}},
      {{3, 5, 7, 8, 14, 15, 16, 17, 18, 19}, {0x3454}},
      {{2, 4}, {0x5424, 0x5425, 0x5479, 0x5476, 0x5470, 0x5475, 0x53424, 0x53475}},
      {{2, 4, 20, 21, 22, 23, 7}, {0x53479, 0x53476, 0x53470}},
      {{2, 3, 4, 5, 20, 21, 22, 23, 7}, {0x53472, 0x53477, 0x53410}},
      {{2, 3, 4, 5}, {0x5426, 0x5474, 0x5472, 0x5477, 0x5410, 0x5433}},
      {{7}, {0x5454, 0x5456, 0x53456}},
      {{}, {0x5444, 0x5200, 0x5294, 0x55A0, 0x50E2, 0x50E5, 0x8882, 0x8885}},
      {{24, 25, 30, 31, 32, 33, 35, 36}, {0x4D3477, 0x4D3414}},
      {{25, 32, 33, 36}, {0x4D3413}},
      {{24, 30, 31, 35, 36}, {0x4D3429, 0x4D3476, 0x4D3470}},
      {{26}, {0x4D3493, 0x4D3495, 0x4D3498, 0x4D3497}},
      {{25, 35, 36}, {0x4D3454}},
      {{24, 25, 30, 31, 35}, {0x4D3474}},
      {{24}, {0x4D3479}},
      {{25}, {0x4D3427}},
      {{27}, {0x4D3462}},
  };
  for (auto &row : rows) {
    for (DWORD code : row.codes) {
      int unknown = -1;
      EXPECT_EQ(Commands(code, &unknown), row.commands) << std::hex << code;
      EXPECT_EQ(unknown, 0) << std::hex << code;
    }
  }
  // Codes missing from the table get this general list and the flag 1. It has 22 entries, without
  // 6 and 8, so position 21 holds 23 and position 22 is the end.
  const std::vector<int> general = {0,  1,  2,  3,  4,  5,  7,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  for (DWORD code : {0x0u, 0x1234u, 0x3401u, 0x4D3400u, 0xFFFFFFFFu}) {
    int unknown = -1;
    EXPECT_EQ(Commands(code, &unknown), general) << std::hex << code;
    EXPECT_EQ(unknown, 1) << std::hex << code;
  }
}

TEST(CommandCapability, PositionsOutsideTheListGive37) {
  testenv::ScopedRegistry registry;
  int unknown = 0;
  EXPECT_EQ(LookupCommandCapability(0x3493, 0, &unknown), 0);
  EXPECT_EQ(LookupCommandCapability(0x3493, 1, &unknown), 37);
  EXPECT_EQ(LookupCommandCapability(0x3493, 30, &unknown), 37);
  EXPECT_EQ(LookupCommandCapability(0x5462, 0, &unknown), 1);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(LookupCommandCapability(0x1234, 0, &unknown), 0);
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(LookupCommandCapability(0x1234, 21, &unknown), 23);
  EXPECT_EQ(LookupCommandCapability(0x1234, 22, &unknown), 37);
  EXPECT_EQ(LookupCommandCapability(0x1234, 37, &unknown), 37);
  // A position outside 0 to 37 sets the flag even for 0x3499, which is in the table. A flag of 1
  // therefore does not prove that the model is unknown.
  for (int n : {-1, 38, 1000}) {
    unknown = 0;
    EXPECT_EQ(LookupCommandCapability(0x3499, n, &unknown), 37) << n;
    EXPECT_EQ(unknown, 1) << n;
  }
}

// With one of these flag values the module code no longer matters: known and unknown codes alike
// get a list of one command, with the unknown flag 0. Flag 10, for example, gives command 24 at
// position 0 and 37 at position 1.
TEST(CommandCapability, ModbusPrototypeOfMultiTags) {
  testenv::ScopedRegistry registry;
  struct {
    DWORD flag;
    int command;
  } cases[] = {{0, 25}, {10, 24}, {30, 26}, {40, 27}};
  for (auto &c : cases) {
    CAppSettings s;
    s.m_multiTagFlag = c.flag;
    // The lookup takes no settings argument, so the flag has to be saved before the call to have
    // an effect.
    ASSERT_TRUE(s.Save());
    for (DWORD code : {0x3493u, 0x5294u, 0x1234u}) {
      int unknown = 1;
      EXPECT_EQ(LookupCommandCapability(code, 0, &unknown), c.command) << c.flag;
      EXPECT_EQ(unknown, 0);
      EXPECT_EQ(LookupCommandCapability(code, 1, &unknown), 37);
    }
  }
  CAppSettings s;
  // With 255 the lookup goes by module code again, so 0x3469 gives its own command 1.
  s.m_multiTagFlag = 255;
  ASSERT_TRUE(s.Save());
  int unknown;
  EXPECT_EQ(LookupCommandCapability(0x3469, 0, &unknown), 1);
}

TEST(DeviceParams, BaudRates) {
  const DWORD rates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                         57600, 115200, 230400, 460800, 921600};
  ODeviceParams p;
  // The range runs two past each end of the valid codes 0 to 10; codes outside give a rate of 0,
  // not a neighbouring rate.
  for (int code = -2; code <= 12; ++code) {
    p.m_baudCode = code;
    DWORD expect = code >= 0 && code <= 10 ? rates[code] : 0;
    EXPECT_EQ(p.GetBaudRate(), expect) << code;
  }
  // The default code 7 means 115200, yet the port still holds its own default. Changing the code
  // has no effect on a port until ApplyBaudRate runs.
  EXPECT_EQ(p.m_ownPort.m_baudRate, 19200u);
  p.m_baudCode = 3;
  p.ApplyBaudRate();
  EXPECT_EQ(p.m_ownPort.m_baudRate, 9600u);
  OPort shared;
  // ApplyBaudRate writes through m_pPort, so once that points to a shared port, the device's own
  // port keeps the earlier 9600.
  p.m_pPort = &shared;
  p.m_baudCode = 7;
  p.ApplyBaudRate();
  EXPECT_EQ(shared.m_baudRate, 115200u);
  EXPECT_EQ(p.m_ownPort.m_baudRate, 9600u);
}

}  // namespace
