// The serial gateway window's rules, toolkit-free: the four port rows and their defaults, the
// texts and option lists of the port grid, how an edited port cell changes its row, how an
// edited Modbus address is checked, and the Slave ID text.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/address_map.h"
#include "core/slave.h"

namespace rtu {

constexpr const char *kCaption = "MORVAX PelgatRTU";
constexpr const char *kProgram = "PelgatRTU";
constexpr const char *kServerName = "QUOVIN.Svr.1";
constexpr int kPortRows = 4;
constexpr DWORD kUpdateRateMs = 300;
// The class id of the OPC server this gateway serves from.
constexpr CLSID kServerClsid = {
    0x5A7C19E2, 0x3B04, 0x4D6F, {0x9E, 0x21, 0x47, 0xC8, 0xB0, 0xD3, 0xF6, 0x15}};

// Message texts.
constexpr const char *kConnectFirst = "Please connect OPC Server first";
constexpr const char *kAddressRangeError = "Modbus address range error";
constexpr const char *kDuplicateAddress = "Duplicate modbus address is not permitted";
constexpr const char *kCreateFileFail = "Create file fail";
constexpr const char *kFileMissing = "File does not exist";
constexpr const char *kHeaderFailure = "File header failure";
constexpr const char *kNotAnInteger = "Please enter an integer.";
constexpr const char *kConnectFail = "Connect OPC Server fail";

// Grid titles and the port grid's option lists (column 2 to 6), in their order.
const std::vector<std::string> &PortColumnTitles();  // 7
const std::vector<std::string> &ItemColumnTitles();  // 3
const std::vector<std::string> &PortOptions(int column);

// COM2 to COM5, each RTU, 9600 baud, no parity, 8 data bits, one stop bit.
std::array<PortRecord, kPortRows> DefaultPorts();
// The text a port cell shows (columns 1 to 6); an unknown stop-bits code shows "".
std::string PortCellText(const PortRecord &p, int column);
// An edited port cell: COM number and data bits as decimal numbers (low 8 bits), baud as a
// decimal number, "RTU"/"ASCII", "None"/"Odd"/"Even" (other text: None), "1"/"1.5"/"2";
// other texts of Type and Stop Bits leave the row as it was.
void ApplyPortEdit(PortRecord &p, int column, const std::string &text);

// An edited address of mapping `index`: the typed text must name an address of the same area,
// and the mapping's range moved there must lie within 1..65536 and overlap no other mapping
// of the area. On kAccepted the new first and last are given; the mapping is not changed.
enum class AddressEdit { kAccepted, kRangeError, kDuplicate };
AddressEdit CheckAddressEdit(const std::vector<std::unique_ptr<MappingRecord>> &mappings,
                             size_t index, const std::string &typed, uint32_t *first,
                             uint32_t *last);

// The Slave ID text as an integer (blanks around it allowed); false when it is not one.
bool ParseInteger(const std::string &text, int *value);

}  // namespace rtu
