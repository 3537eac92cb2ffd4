// Feeds arbitrary bytes to the configuration-file reader through the document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/test_env.h"
#include "tagdb/document/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static testenv::ScopedRegistry registry;
  static CDoc doc;
  mfc::CArchive ar(data, size, tdb::ClassRegistry());
  try {
    doc.Serialize(ar);
  } catch (const mfc::CArchiveException &) {}
  return 0;
}
