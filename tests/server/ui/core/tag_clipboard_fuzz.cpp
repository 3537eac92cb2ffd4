// Feeds arbitrary bytes to the tag clipboard reader.
#include <cstdint>
#include <string_view>

#include "ui/core/clipboard_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ui::TagList tags =
      ui::DecodeTagList(std::string_view(reinterpret_cast<const char *>(data), size));
  // A list that was accepted writes back to bytes that read again.
  if (!tags.empty()) {
    std::vector<ORS485Tag *> raw;
    for (auto &t : tags) raw.push_back(t.get());
    if (ui::DecodeTagList(ui::EncodeTagList(raw)).size() != tags.size()) __builtin_trap();
  }
  return 0;
}
