// The count of live OPC objects. Each server, group and enumerator holds one OpcObjectCount
// for its whole life: it raises the COM module's lock (the local server stays up while it is
// above 0) and the document's g_moduleLockCount (New and Open refuse while it is above 0).
#pragma once
#include "com/objbase.h"

class OpcObjectCount {
 public:
  OpcObjectCount();
  ~OpcObjectCount();
  OpcObjectCount(const OpcObjectCount &) = delete;
  OpcObjectCount &operator=(const OpcObjectCount &) = delete;
};
