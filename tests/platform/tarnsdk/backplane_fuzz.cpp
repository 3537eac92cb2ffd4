// Fuzz entry point of the backplane description parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backplane_file.h"

// Parses the raw input as backplane text and traps if an accepted entry has a slot outside 0 to
// kSlotCount - 1 or an empty kind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<tarnsim::SlotEntry> entries;
  std::string error;
  std::string text(reinterpret_cast<const char *>(data), size);
  if (tarnsim::ParseBackplaneText(text, &entries, &error)) {
    for (auto &e : entries)
      if (e.slot < 0 || e.slot >= tarnsim::kSlotCount || e.kind.empty()) __builtin_trap();
  }
  return 0;
}
