// Fuzz entry point: one discovery answer, parsed into a record whose texts must stay terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tagdb/discovery/module_finder.h"

template <size_t N>
static void CheckTerminated(const char (&field)[N]) {
  if (std::memchr(field, 0, N) == nullptr) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FoundModuleRecord rec{};
  ParseModuleReply(reinterpret_cast<const char *>(data), size, &rec);
  CheckTerminated(rec.name);
  CheckTerminated(rec.ip);
  CheckTerminated(rec.mask);
  CheckTerminated(rec.gateway);
  CheckTerminated(rec.mac);
  CheckTerminated(rec.alias);
  return 0;
}
