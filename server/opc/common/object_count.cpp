/*
 * Raises both counts on construction and lowers them in reverse order on destruction.
 */
#include "opc/common/object_count.h"

#include "tagdb/document/document.h"

OpcObjectCount::OpcObjectCount() {
  InterlockedIncrement(&g_moduleLockCount);
  com::ModuleLock();
}

OpcObjectCount::~OpcObjectCount() {
  com::ModuleUnlock();
  InterlockedDecrement(&g_moduleLockCount);
}
