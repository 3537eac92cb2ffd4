// Feeds arbitrary bytes to the archive reader through a small tree of test classes.
#include <cstdint>
#include <memory>

#include "test_classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace archtest;
  static const mfc::CRuntimeClass *const nodes[] = {&kNodeClass};
  mfc::CArchive ar(data, size, Registry());
  try {
    ar.ReadClass(&kNodeClass);
    (void)ar.ReadString();
    (void)ar.ReadCount(1);
    (void)ar.ReadDouble();
    auto r = ar.ReadObject(nodes, true, false);
    delete static_cast<Node *>(r.object);
  } catch (const mfc::CArchiveException &) {}
  return 0;
}
