// Names, Modbus addresses and types of what tree building creates: the device names of searched
// modules and the fields of each generated tag, by command index.
#pragma once
#include <string>
#include <string_view>

#include "com/oleauto.h"
#include "win32/types.h"

namespace treebuild {

// The fields a generated tag takes from its command index (0 to 36). Commands 0 to 23 are
// addressed by command name and channel, 24 to 36 by Modbus area and address.
struct GeneratedTagSpec {
  bool known = false;  // false for 28, 29 and indexes outside 0..36
  std::string name;
  bool byChannel = false;  // commands 0 to 23: command name from the table, channel = b
  int area = 2;            // Modbus area (commands 24 to 36)
  WORD address = 0;
  VARTYPE type = VT_EMPTY;
  SHORT simulation = 0;  // 0 sine, 1 ramp
  std::string description;
};

// The tag of command `command` for channel or index `b` in a device of module code `moduleCode`.
GeneratedTagSpec GeneratedTagFor(int command, int b, DWORD moduleCode);

// The Modbus area of the commands 24 to 27 (coil input, coil output, register input, register
// output); -1 for any other command.
int TcpModuleArea(int command);

// "Ch%02d" and the like: a prefix followed by a number of at least two digits.
std::string NumberedName(std::string_view prefix, int n);

// The name of a module found in slot `slot` of a controller. Naming flag 1: "<name>_S<slot>";
// flag 0: the serial family's twin of a backplane model ("5493" gives "53493_S<slot>"), or the
// first form for a name shorter than four characters; any other flag: the first form
// ("%3s_S%d", the name right-aligned in three places).
std::string SlotModuleName(std::string_view moduleName, int slot, int namingFlag);

// "<name>_<counter>" for a device at the top level.
std::string TopLevelName(std::string_view moduleName, int counter);

// Item IDs are joined by ".": a name that is one component of them cannot hold one.
std::string WithoutDots(std::string_view name);

}  // namespace treebuild
