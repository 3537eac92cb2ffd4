// The access-rights rule of OPC items: which tags a client may write.
#pragma once
#include "win32/types.h"

class ORS485Tag;

// OPC_READABLE | OPC_WRITEABLE (3) for a tag whose command is an output or a setting (command
// indexes 1, 3, 5 to 12, 14 to 16, 19, 20, 22) or whose Modbus area is a coil or holding
// register (1 or 3); otherwise OPC_READABLE (1). The caller keeps the tag alive.
DWORD AccessRightsOf(const ORS485Tag &tag);
