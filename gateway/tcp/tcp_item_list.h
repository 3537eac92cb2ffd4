// The TCP gateway's item list, TCPItemInfor.csv beside the program: the header
// " ItemID , Type , StartAddress ", then one line per mapping: item ID, type name and
// six-digit address text, each followed by "," (so every line ends with a comma).
//
// The list is written at every Disconnect (when there is a mapping) and read only by the
// automatic connection at start. Lines the import could not place (no address, a range past
// the last address) are written back as they were read, after the mappings, so a list is
// never shortened by a run that could not serve some of it. A line's item ID runs to its
// first comma: an item ID that holds a comma cannot be listed, and is left out.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/address_map.h"

constexpr const char *kTcpItemListFile = "TCPItemInfor.csv";
constexpr const char *kItemListHeader = " ItemID , Type , StartAddress ";

// One line of the list as it stands.
struct ItemListLine {
  std::string itemId, typeName, addressText;
};

enum class ItemListRead { kOk, kMissing, kBadHeader };

// Reads the list. kMissing: the file cannot be opened; kBadHeader: the first line is not the
// header (compared without regard to case; an empty file has none). Lines without a comma
// are passed over.
ItemListRead ReadItemList(const std::string &path, std::vector<ItemListLine> *lines);

// Writes the header, one line per mapping and then the refused lines, replacing the file as
// a whole. False (the old file untouched) when it cannot be written.
bool WriteItemList(const std::string &path,
                   const std::vector<std::unique_ptr<MappingRecord>> &mappings,
                   const std::vector<ItemListLine> &refused = {});

// The canonical type of a type name as the list writes it ("Short" ... ; VT_EMPTY for
// "Unknown" and any other text).
VARTYPE TypeOfTypeName(const std::string &name);
// The last address of an imported item at first by its canonical type: Short, WORD and
// Boolean first, Long, Float and DWORD first + 1, Double first + 3, other types first - 1
// (no register).
uint32_t ImportedLastAddress(VARTYPE canonical, uint32_t first);
