/*
 * Holds the grid and address rules as functions that need no window. PortCellText and
 * ApplyPortEdit translate between a port row's numeric codes and the texts the user sees, and
 * PortOptions offers the matching choices. CheckAddressEdit tests a moved mapping against the
 * others of its area without changing any of them, so the caller applies the result. ParseInteger
 * is the strict number reader shared by the Slave ID field and the port list.
 */
#include "rtu_rules.h"

#include <charconv>

#include "ui/gateway_files.h"

namespace rtu {

const std::vector<std::string> &PortColumnTitles() {
  static const std::vector<std::string> t = {"Active", "Com Port",  "Type",     "Baud Rate",
                                             "Parity", "Data Bits", "Stop Bits"};
  return t;
}

const std::vector<std::string> &ItemColumnTitles() {
  static const std::vector<std::string> t = {"  Tag Path   ", "   Type  ", " MB  Address "};
  return t;
}

const std::vector<std::string> &PortOptions(int column) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> options[5] = {
      {"RTU", "ASCII"},
      {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"},
      {"None", "Odd", "Even"},
      {"5", "6", "7", "8"},
      {"1", "1.5", "2"}};
  // The first two columns have no option list, so column 2 maps to index 0. The lists are static,
  // which keeps the returned reference valid.
  return column >= 2 && column <= 6 ? options[column - 2] : none;
}

std::array<PortRecord, kPortRows> DefaultPorts() {
  std::array<PortRecord, kPortRows> ports;
  for (int i = 0; i < kPortRows; ++i) {
    ports[i].com = 2 + i;
    ports[i].mode = 0;
    ports[i].baud = 9600;
    ports[i].parity = 0;
    ports[i].dataBits = 8;
    // This is a code, not a count: 0 means one stop bit, 1 means 1.5 and 2 means two.
    ports[i].stopBits = 0;
  }
  return ports;
}

std::string PortCellText(const PortRecord &p, int column) {
  switch (column) {
    case 1:
      return std::to_string(p.com);
    case 2:
      return p.mode == 1 ? "ASCII" : "RTU";
    case 3:
      return std::to_string(p.baud);
    case 4:
      return p.parity == 1 ? "Odd" : p.parity == 2 ? "Even" : "None";
    case 5:
      return std::to_string(p.dataBits);
    case 6:
      // The empty text for an unknown code matches no option, so the grid shows no choice instead
      // of a wrong one.
      return p.stopBits == 0 ? "1" : p.stopBits == 1 ? "1.5" : p.stopBits == 2 ? "2" : "";
    default:
      return "";
  }
}

void ApplyPortEdit(PortRecord &p, int column, const std::string &text) {
  switch (column) {
    case 1:
      // The low byte is kept, so 258 becomes 2.
      p.com = static_cast<int>(ReadDecimal(text) & 0xFF);
      break;
    case 2:
      if (text == "RTU")
        p.mode = 0;
      else if (text == "ASCII")
        p.mode = 1;
      break;
    case 3:
      p.baud = static_cast<int>(ReadDecimal(text));
      break;
    case 4:
      p.parity = text == "Odd" ? 1 : text == "Even" ? 2 : 0;
      break;
    case 5:
      p.dataBits = static_cast<int>(ReadDecimal(text) & 0xFF);
      break;
    case 6:
      if (text == "1")
        p.stopBits = 0;
      else if (text == "1.5")
        p.stopBits = 1;
      else if (text == "2")
        p.stopBits = 2;
      break;
    default:
      break;
  }
}

namespace {

// The addresses a mapping occupies in its table: a bit its first, a register item first to
// last (none when it takes no register).
bool Occupied(int area, uint32_t first, uint32_t last, uint32_t *lo, uint32_t *hi) {
  *lo = first;
  *hi = area == kAreaCoils || area == kAreaDiscreteInputs ? first : last;
  // A range without registers has last = first - 1, so it comes out as occupying nothing.
  return *hi >= *lo;
}

}  // namespace

AddressEdit CheckAddressEdit(const std::vector<std::unique_ptr<MappingRecord>> &mappings,
                             size_t index, const std::string &typed, uint32_t *first,
                             uint32_t *last) {
  // at() throws when index is out of range, so the caller must check the row first.
  const MappingRecord &m = *mappings.at(index);
  int area = -1;
  uint32_t f = 0;
  if (!ParseModbusAddress(typed, &area, &f) || area != m.area) return AddressEdit::kRangeError;
  // The range keeps its length (an item without a register keeps last = first - 1).
  const int64_t l = int64_t{m.last} + f - m.first;
  // The sum is made in 64 bits so that it cannot wrap. Moving 10..11 to 65536 gives 11 + 65536 -
  // 10 = 65537, which is refused.
  if (l > kLastAddress || l < int64_t{f} - 1) return AddressEdit::kRangeError;
  uint32_t lo = 0, hi = 0;
  if (Occupied(m.area, f, static_cast<uint32_t>(l), &lo, &hi)) {
    for (size_t i = 0; i < mappings.size(); ++i) {
      const MappingRecord &o = *mappings[i];
      uint32_t olo = 0, ohi = 0;
      // The mapping's own old range is skipped, so 10..11 may move to 11..12.
      if (i == index || o.area != m.area || !Occupied(o.area, o.first, o.last, &olo, &ohi))
        continue;
      // Both ends are inclusive: 10..11 clashes with 11..12 but not with 12..13.
      if (lo <= ohi && olo <= hi) return AddressEdit::kDuplicate;
    }
  }
  *first = f;
  *last = static_cast<uint32_t>(l);
  return AddressEdit::kAccepted;
}

bool ParseInteger(const std::string &text, int *value) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  if (b == e) return false;
  const char *p = text.data() + b;
  // from_chars accepts a minus sign but no plus sign, so the plus is stepped over here.
  if (*p == '+') ++p;
  int v = 0;
  const auto r = std::from_chars(p, text.data() + e, v);
  // The whole text must be used up: "12a" stops early and fails, as does a number too large for
  // int. *value is untouched on failure.
  if (r.ec != std::errc() || r.ptr != text.data() + e) return false;
  *value = v;
  return true;
}

}  // namespace rtu
