// The serial gateway's three files: the settings file ComPortConfig.ini (section "Configure":
// "AutoImport", "Slave ID", "ComOpen"), the port list ComPortInfor.csv (a header and one line
// of six numbers per port row) and the item list RTUItemInfor.csv (a header and one line per
// mapping: item ID, type name, address text). Readers take CRLF or LF line ends and a UTF-8
// byte-order mark; a line whose field count or numbers are wrong is refused and kept as it
// was, so writing the list back never loses it.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/address_map.h"
#include "core/slave.h"
#include "rtu_rules.h"

namespace rtu {

constexpr const char *kSettingsFile = "ComPortConfig.ini";
constexpr const char *kPortListFile = "ComPortInfor.csv";
constexpr const char *kItemListFile = "RTUItemInfor.csv";
constexpr const char *kSettingsSection = "Configure";
constexpr const char *kPortListHeader = "Port , Type ,Baud , Parity , DataBits ,StopBits";
constexpr const char *kItemListHeader = " ItemID , Type , StartAddress ";

struct GatewaySettings {
  int autoImport = 0;  // low 8 bits of the number
  int slaveId = 0;     // low 8 bits of the number
  std::array<bool, kPortRows> comOpen{};
};
// A key that is missing or starts with no number reads 0.
GatewaySettings ReadSettingsRecord(const std::string &file,
                                   const std::string &section = kSettingsSection);
// Writes "AutoImport" ("1"/"0"), "Slave ID" (decimal) and "ComOpen" (the mask of the active
// rows, bit i for row i + 1), in this order. False when the file cannot be written.
bool WriteSettingsRecord(const std::string &file, bool autoConnect, int slaveId,
                         unsigned activeMask);

enum class ListRead { kOk, kMissing, kBadHeader };

// The header and the four port lines ("2,0,9600,0,8,0"). False when it cannot be written.
bool WritePortList(const std::string &path, const std::array<PortRecord, kPortRows> &ports);
// Lines 2 to 5 into rows 1 to 4 (as far as they exist). A line without six decimal numbers
// leaves its row as it was; its line number goes to *refused. An empty file is kOk and
// changes nothing.
ListRead ReadPortList(const std::string &path, std::array<PortRecord, kPortRows> *ports,
                      std::vector<int> *refused = nullptr);

// One line of the item list, read.
struct ItemLine {
  std::string itemId, typeName, addressText;
  int area = 0;
  uint32_t first = 0;
};
// The lines after the header. Blank lines are passed over; a line without exactly three
// fields or with a text that is no address goes to *refused as it stands. A file without any
// line reads as an empty list.
ListRead ReadItemList(const std::string &path, std::vector<ItemLine> *items,
                      std::vector<std::string> *refused);
// The header, one line per mapping, then the refused lines of the last reading. False when
// it cannot be written.
bool WriteItemList(const std::string &path,
                   const std::vector<std::unique_ptr<MappingRecord>> &mappings,
                   const std::vector<std::string> &refused);

// The canonical type a type name stands for (VT_EMPTY for "Unknown" and other names).
VARTYPE TypeOfName(const std::string &name);
// A mapping of an item line whose item is not known yet: area and first from the address
// text, last by the registers of the line's type name.
std::unique_ptr<MappingRecord> MappingOfLine(const ItemLine &line);
// The last address of a range from first for items of a canonical type (first - 1 for a type
// without registers; a bit area always first).
uint32_t LastOf(int area, uint32_t first, VARTYPE vt);

}  // namespace rtu
