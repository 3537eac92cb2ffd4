#include "tcp/tcp_item_list.h"

#include <strings.h>

#include "win32/fileio.h"

ItemListRead ReadItemList(const std::string &path, std::vector<ItemListLine> *lines) {
  lines->clear();
  std::string content;
  if (!fileio::ReadWholeFile(path, &content)) return ItemListRead::kMissing;
  std::vector<std::string> raw;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    raw.push_back(std::move(line));
    at = end + 1;
  }
  if (raw.empty() || strcasecmp(raw[0].c_str(), kItemListHeader) != 0)
    return ItemListRead::kBadHeader;
  for (size_t i = 1; i < raw.size(); ++i) {
    const std::string &l = raw[i];
    const size_t c1 = l.find(',');
    if (c1 == std::string::npos) continue;
    ItemListLine out;
    out.itemId = l.substr(0, c1);
    const size_t c2 = l.find(',', c1 + 1);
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
                   std::string *error) {
  std::string text = std::string(kItemListHeader) + "\n";
  for (const auto &m : mappings) {
    if (m->itemId.find_first_of(",\r\n") != std::string::npos) continue;
    text += m->itemId + "," + m->typeName + "," + m->addressText + ",\n";
  }
  fileio::AtomicFile f(path);
  if (!f.Write(text.data(), text.size()) || !f.Commit()) {
    if (error) *error = f.error();
    return false;
  }
  return true;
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
      return first - 1;
  }
}
