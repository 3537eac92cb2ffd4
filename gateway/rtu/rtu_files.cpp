/*
 * Reads and writes the settings, the port rows and the item list as plain text. Each list reader
 * checks the header first and then takes line by line, so one bad line does not stop the rest.
 * Item lines become ItemLine values, which MappingOfLine turns into mappings with a range worked
 * out from the type name. Item lines that were refused travel in a separate vector from
 * ReadItemList to WriteItemList.
 */
#include "rtu_files.h"

#include <strings.h>

#include "core/value_codec.h"
#include "ui/gateway_files.h"
#include "ui/line_file.h"

namespace rtu {

namespace {

// Empty fields count, since callers check the number of fields: "a,,b" gives three, and an empty
// line gives one empty field. Quotes have no special meaning.
std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t c = line.find(',', pos);
    out.push_back(line.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) return out;
    pos = c + 1;
  }
}

// Used for the header lines: case is ignored, but blanks must match exactly.
bool SameText(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// A decimal number standing alone (blanks around it allowed).
bool Number(const std::string &s, long *v) {
  int n = 0;
  if (!ParseInteger(s, &n)) return false;
  *v = n;
  return true;
}

bool Blank(const std::string &s) { return s.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

GatewaySettings ReadSettingsRecord(const std::string &file, const std::string &section) {
  GatewaySettings s;
  // Masking keeps the low byte, so a stored 256 reads as 0 and leaves automatic connection off.
  s.autoImport =
      static_cast<int>(ReadDecimal(ReadProfileString(file, section, "AutoImport")) & 0xFF);
  s.slaveId = static_cast<int>(ReadDecimal(ReadProfileString(file, section, "Slave ID")) & 0xFF);
  const unsigned mask =
      static_cast<unsigned>(ReadDecimal(ReadProfileString(file, section, "ComOpen")));
  // Bit i belongs to row index i: a mask of 5 marks the first and third rows.
  for (int i = 0; i < kPortRows; ++i) s.comOpen[i] = (mask >> i) & 1;
  return s;
}

bool WriteSettingsRecord(const std::string &file, bool autoConnect, int slaveId,
                         unsigned activeMask) {
  bool ok = WriteProfileValue(file, kSettingsSection, "AutoImport", autoConnect ? "1" : "0");
  // The call stands before "&& ok" so that the remaining keys are still written after one has
  // failed.
  ok = WriteProfileValue(file, kSettingsSection, "Slave ID", std::to_string(slaveId)) && ok;
  ok = WriteProfileValue(file, kSettingsSection, "ComOpen", std::to_string(activeMask)) && ok;
  return ok;
}

bool WritePortList(const std::string &path, const std::array<PortRecord, kPortRows> &ports) {
  CLineFile f;
  f.WriteLine(kPortListHeader);
  for (const PortRecord &p : ports)
    f.WriteLine(std::to_string(p.com) + "," + std::to_string(p.mode) + "," +
                std::to_string(p.baud) + "," + std::to_string(p.parity) + "," +
                std::to_string(p.dataBits) + "," + std::to_string(p.stopBits));
  return f.Commit(path);
}

ListRead ReadPortList(const std::string &path, std::array<PortRecord, kPortRows> *ports,
                      std::vector<int> *refused) {
  CLineFile f;
  if (!f.ReadAllLines(path)) return ListRead::kMissing;
  const auto &lines = f.Lines();
  if (lines.empty()) return ListRead::kOk;
  if (!SameText(lines[0], kPortListHeader)) return ListRead::kBadHeader;
  // Line index 0 is the header, so index i fills row i - 1; lines beyond the last row are ignored.
  for (size_t i = 1; i < lines.size() && i <= kPortRows; ++i) {
    const auto fields = Split(lines[i]);
    long v[6];
    bool ok = fields.size() == 6;
    // All six numbers are parsed into v before the row is touched, so a bad last field cannot
    // leave a row half changed.
    for (size_t k = 0; ok && k < 6; ++k) ok = Number(fields[k], &v[k]);
    if (!ok) {
      if (refused) refused->push_back(static_cast<int>(i + 1));
      continue;
    }
    PortRecord &p = (*ports)[i - 1];
    p.com = static_cast<int>(v[0] & 0xFF);
    p.mode = static_cast<int>(v[1] & 0xFF);
    // Baud keeps its full value, because 9600 would not fit in the low byte that the other fields
    // are cut to.
    p.baud = static_cast<int>(v[2]);
    p.parity = static_cast<int>(v[3] & 0xFF);
    p.dataBits = static_cast<int>(v[4] & 0xFF);
    p.stopBits = static_cast<int>(v[5] & 0xFF);
  }
  return ListRead::kOk;
}

ListRead ReadItemList(const std::string &path, std::vector<ItemLine> *items,
                      std::vector<std::string> *refused) {
  CLineFile f;
  if (!f.ReadAllLines(path)) return ListRead::kMissing;
  const auto &lines = f.Lines();
  if (lines.empty()) return ListRead::kOk;
  if (!SameText(lines[0], kItemListHeader)) return ListRead::kBadHeader;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (Blank(lines[i])) continue;
    const auto fields = Split(lines[i]);
    ItemLine l;
    // The type name is not checked here; an unknown one still makes a mapping, though one without
    // registers in a register area.
    if (fields.size() != 3 || fields[0].empty() ||
        !ParseModbusAddress(fields[2], &l.area, &l.first)) {
      if (refused) refused->push_back(lines[i]);
      continue;
    }
    l.itemId = fields[0];
    l.typeName = fields[1];
    l.addressText = fields[2];
    items->push_back(std::move(l));
  }
  return ListRead::kOk;
}

bool WriteItemList(const std::string &path,
                   const std::vector<std::unique_ptr<MappingRecord>> &mappings,
                   const std::vector<std::string> &refused) {
  CLineFile f;
  f.WriteLine(kItemListHeader);
  for (const auto &m : mappings) f.WriteLine(m->itemId + "," + m->typeName + "," + m->addressText);
  // Refused lines move to the end of the file, whatever their place was when read.
  for (const auto &l : refused) f.WriteLine(l);
  return f.Commit(path);
}

VARTYPE TypeOfName(const std::string &name) {
  // Searching through TypeNameOf keeps both directions in step. The comparison is case-sensitive,
  // and a type added there must also be added to this list to be found.
  for (VARTYPE vt : {VT_I2, VT_I4, VT_R4, VT_R8, VT_BSTR, VT_BOOL, VT_UI1, VT_UI2, VT_UI4})
    if (name == TypeNameOf(vt)) return vt;
  return VT_EMPTY;
}

uint32_t LastOf(int area, uint32_t first, VARTYPE vt) {
  if (area == kAreaCoils || area == kAreaDiscreteInputs) return first;
  // Example: a Float at 10 ends at 10 + 2 - 1 = 11, while a String at 10 takes no register and
  // ends at 9, which marks an empty range.
  const int n = vt == VT_BOOL ? 1 : RegisterCountOf(vt);
  return first + static_cast<uint32_t>(n) - 1;
}

std::unique_ptr<MappingRecord> MappingOfLine(const ItemLine &line) {
  auto m = std::make_unique<MappingRecord>();
  m->itemId = line.itemId;
  m->typeName = line.typeName;
  m->addressText = line.addressText;
  m->area = line.area;
  m->first = line.first;
  // This range rests on the type name in the file; ImportItemList works it out again once the
  // server has told the real type.
  m->last = LastOf(line.area, line.first, TypeOfName(line.typeName));
  // Access follows from the area until the server's own rights replace it.
  m->access = line.area == kAreaCoils || line.area == kAreaHoldingRegisters ? kAccessReadWrite
                                                                            : kAccessReadOnly;
  return m;
}

}  // namespace rtu
