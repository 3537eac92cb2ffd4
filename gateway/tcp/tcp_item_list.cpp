/*
 * Converts between the item list's text lines and records, and gives the type and the address
 * range that a line's type name stands for. Fields stay raw text on reading, so a line that could
 * not be placed can go back to WriteItemList as it was read. File access goes through CLineFile,
 * which gathers the lines in memory until Commit.
 */
#include "tcp/tcp_item_list.h"

#include <strings.h>

#include "core/value_codec.h"
#include "ui/line_file.h"

ItemListRead ReadItemList(const std::string &path, std::vector<ItemListLine> *lines) {
  lines->clear();
  CLineFile f;
  if (!f.ReadAllLines(path)) return ItemListRead::kMissing;
  const auto &raw = f.Lines();
  if (raw.empty() || strcasecmp(raw[0].c_str(), kItemListHeader) != 0)
    return ItemListRead::kBadHeader;
  for (size_t i = 1; i < raw.size(); ++i) {
    const std::string &l = raw[i];
    const size_t c1 = l.find(',');
    if (c1 == std::string::npos) continue;
    ItemListLine out;
    out.itemId = l.substr(0, c1);
    const size_t c2 = l.find(',', c1 + 1);
    // With no second comma the type takes the rest of the line and the address stays empty.
    out.typeName = l.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c2 != std::string::npos) {
      const size_t c3 = l.find(',', c2 + 1);
      out.addressText = l.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    }
    lines->push_back(std::move(out));
  }
  return ItemListRead::kOk;
}

bool WriteItemList(const std::string &path,
                   const std::vector<std::unique_ptr<MappingRecord>> &mappings,
                   const std::vector<ItemListLine> &refused) {
  CLineFile f;
  f.WriteLine(kItemListHeader);
  auto line = [&](const std::string &id, const std::string &type, const std::string &address) {
    // A comma or line break inside the ID would shift or split the fields on the next read.
    if (id.find_first_of(",\r\n") != std::string::npos) return;
    f.WriteLine(id + "," + type + "," + address + ",");
  };
  for (const auto &m : mappings) line(m->itemId, m->typeName, m->addressText);
  for (const auto &l : refused) line(l.itemId, l.typeName, l.addressText);
  return f.Commit(path);
}

VARTYPE TypeOfTypeName(const std::string &name) {
  for (VARTYPE vt : {VT_I2, VT_I4, VT_R4, VT_R8, VT_BSTR, VT_BOOL, VT_UI1, VT_UI2, VT_UI4})
    if (name == TypeNameOf(vt)) return vt;
  return VT_EMPTY;
}

uint32_t ImportedLastAddress(VARTYPE canonical, uint32_t first) {
  switch (canonical) {
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return first;
    case VT_I4:
    case VT_R4:
    case VT_UI4:
      return first + 1;
    case VT_R8:
      return first + 3;
    default:
      // First 10 gives last 9, an empty range, where a Double would end at 13.
      return first - 1;
  }
}
