/*
 * Turns a command index, a channel number and a module code into the fields of a generated tag,
 * and builds the names of devices in slots and at the top level. The functions share no state, so
 * a result depends on the arguments alone. GeneratedTagFor picks a family of tags in its switch
 * and fills the spec through one of three lambdas. Tag numbers are formatted by NumberedName,
 * while device names first pass through WithoutDots. A caller has to test the spec's known field
 * before using the rest.
 */
#include "tagdb/treebuild/tree_naming.h"

#include <cstdio>

#include "tagdb/model/tag.h"

namespace treebuild {

namespace {

// Module codes of the Modbus I/O modules whose latch and configuration registers are offset.
constexpr DWORD kM3477 = 0x4D3477, kM3414 = 0x4D3414, kM3413 = 0x4D3413, kM3429 = 0x4D3429,
                kM3476 = 0x4D3476, kM3470 = 0x4D3470;

// The sum is cut to 16 bits, so a result above 65535 wraps round to the low addresses.
WORD Address(int b, int offset) { return WORD(b + offset); }

}  // namespace

std::string NumberedName(std::string_view prefix, int n) {
  char buf[16];
  // The width is a minimum: 7 gives "07" and 123 gives "123". The buffer holds the longest int
  // with its sign.
  std::snprintf(buf, sizeof buf, "%02d", n);
  return std::string(prefix) + buf;
}

// These area numbers must agree with those GeneratedTagFor passes to modbusTag for the same four
// commands.
int TcpModuleArea(int command) {
  switch (command) {
    case kCmdModbusCoilInput:
      return 0;
    case kCmdModbusCoilOutput:
      return 1;
    case kCmdModbusInputRegister:
      return 2;
    case kCmdModbusOutputRegister:
      return 3;
    default:
      return -1;
  }
}

// Known is set at the start and withdrawn only by the default case, so a new command needs no more
// than its own case.
GeneratedTagSpec GeneratedTagFor(int command, int b, DWORD code) {
  GeneratedTagSpec s;
  s.known = true;
  auto channelTag = [&](VARTYPE vt, SHORT sim) {
    s.name = NumberedName("Ch", b);
    s.type = vt;
    s.simulation = sim;
  };
  // The name carries no number because one tag stands for the whole module; b does not affect it.
  auto moduleTag = [&](const char *name, VARTYPE vt) {
    s.name = name;
    s.type = vt;
    s.simulation = 1;
  };
  auto modbusTag = [&](std::string name, int area, WORD address, VARTYPE vt) {
    s.name = std::move(name);
    s.area = area;
    s.address = address;
    s.type = vt;
    s.simulation = 0;
  };
  // A range test, so it depends on the numeric order of the command constants: one inserted
  // between these two would be addressed by channel as well.
  if (command >= kCmdAnalogInput && command <= kCmdLatchHighBitIn) s.byChannel = true;
  switch (command) {
    case kCmdAnalogInput:
    case kCmdAnalogOutput:
    case kCmdCntAlarmMode:
      channelTag(VT_R4, 0);
      break;
    case kCmdDigitalInput:
      moduleTag("DI", VT_UI4);
      break;
    case kCmdDigitalOutput:
      moduleTag("DO", VT_UI4);
      break;
    case kCmdBitInput:
    case kCmdBitOutput:
    case kCmdCounterStatus:
    case kCmdAlarmBitOut:
    case kCmdCntAlarmMode0:
    case kCmdCntAlarmBitOut:
    case kCmdLatchLowBitIn:
    case kCmdLatchHighBitIn:
      channelTag(VT_BOOL, 1);
      break;
    case kCmdDiCounter:
    case kCmdCounter:
    case kCmdAlarmLow:
    case kCmdAlarmHigh:
      channelTag(VT_UI4, 0);
      break;
    case kCmdAlarmMode:
    case kCmdAlarmOutput:
    case kCmdCntAlarmMode1:
    case kCmdCntAlarmOutput:
      moduleTag("AlarmMode", VT_I2);
      break;
    case kCmdCntAlarmLimit:
      channelTag(VT_R8, 0);
      break;
    case kCmdLatchLowDi:
      moduleTag("LatchLowDI", VT_UI4);
      break;
    case kCmdLatchHighDi:
      moduleTag("LatchHighDI", VT_UI4);
      break;
    case kCmdModbusCoilInput:
      modbusTag(NumberedName("Ch", b), 0, Address(b, 0), VT_BOOL);
      break;
    case kCmdModbusCoilOutput:
      modbusTag(NumberedName("Ch", b), 1, Address(b, 0), VT_BOOL);
      break;
    case kCmdModbusInputRegister:
      modbusTag(NumberedName("Ch", b), 2, Address(b, 0), VT_I2);
      break;
    case kCmdModbusOutputRegister:
      modbusTag(NumberedName("Ch", b), 3, Address(b, 0), VT_UI2);
      break;
    case kCmdModbusInputLatchLow:
      modbusTag(NumberedName("LatchLowDI", b), 1, Address(b, 96), VT_I2);
      break;
    case kCmdModbusInputLatchHigh:
      modbusTag(NumberedName("LatchHighDI", b), 1, Address(b, 64), VT_I2);
      break;
    case kCmdModbusOutputLatchLow: {
      // The base depends on the module: b = 3 gives address 107 on kM3477, 103 on kM3414 and 99 on
      // kM3413. Other codes use b itself.
      int offset = code == kM3477 ? 104 : code == kM3414 ? 100 : code == kM3413 ? 96 : 0;
      modbusTag(NumberedName("LatchLowDO", b), 1, Address(b, offset), VT_I2);
      break;
    }
    case kCmdModbusOutputLatchHigh: {
      // For the three listed modules the high latches start 32 addresses below the low ones, for
      // example 72 against 104 on kM3477.
      int offset = code == kM3477 ? 72 : code == kM3414 ? 68 : code == kM3413 ? 64 : 0;
      modbusTag(NumberedName("LatchHighDO", b), 1, Address(b, offset), VT_I2);
      break;
    }
    case kCmdModbusInputCounter:
      // The name counts from 1 but the address from 0: b = 0 gives "CoilInCounter01" at address 0.
      modbusTag(NumberedName("CoilInCounter", b + 1), 2, Address(b, 0), VT_UI2);
      break;
    case kCmdModbusCounter:
      modbusTag(NumberedName("Counter", b + 1), 2, Address(b, 0), VT_UI4);
      break;
    case kCmdModbusConfigCoil: {
      bool counterClear =
          code == kM3429 || code == kM3476 || code == kM3470 || code == kM3477 || code == kM3414;
      // With b = 2, a module in the counterClear group gets "Configuration03" at address 514, and
      // kM3413 gets it at 258. For other codes the address is 2 and the description stays empty.
      int offset = counterClear ? 512 : code == kM3413 ? 256 : 0;
      modbusTag(NumberedName("Configuration", b + 1), 1, Address(b, offset), VT_BOOL);
      if (counterClear) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "Clear the DI%02d count value", b + 1);
        s.description = buf;
      } else if (code == kM3413) {
        s.description = "Clear the DO latch value.";
      }
      break;
    }
    default:
      // Starting over from a fresh spec resets known to false along with anything set before the
      // switch.
      s = GeneratedTagSpec{};
      break;
  }
  return s;
}

std::string WithoutDots(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '.') out += c;
  return out;
}

std::string SlotModuleName(std::string_view moduleName, int slot, int namingFlag) {
  // Dots go first, so the length tests and character positions below apply to the cleaned name.
  std::string name = WithoutDots(moduleName);
  std::string suffix = "_S" + std::to_string(slot);
  if (namingFlag == 1) return name + suffix;
  // The twin is the first character, a '3', then characters two to four. Anything after the fourth
  // is dropped, so "5493H" in slot 2 also gives "53493_S2".
  if (namingFlag == 0 && name.size() >= 4) {
    std::string twin;
    twin += name[0];
    twin += '3';
    twin.append(name, 1, 3);
    return twin + suffix;
  }
  // Reached by flag 0 with a short name and by flags other than 0 and 1. "AB" in slot 2 becomes "
  // AB_S2". The size test also keeps the unsigned subtraction from wrapping.
  if (name.size() < 3) name.insert(0, 3 - name.size(), ' ');
  return name + suffix;
}

std::string TopLevelName(std::string_view moduleName, int counter) {
  return WithoutDots(moduleName) + "_" + std::to_string(counter);
}

}  // namespace treebuild
