// The class of the fault server (fault_server.cpp), a local server whose class factory throws:
// CreateInstance throws std::bad_alloc, then std::system_error, then an int, and from the
// fourth call on makes an IEnumString of the two strings "one" and "two" (which keeps the server up while
// it lives).
#pragma once
#include "com/base.h"

namespace faultsrv {
constexpr CLSID CLSID_FaultServer = {
    0x5c1e8a22, 0x7d4b, 0x4f39, {0x8a, 0x61, 0x2e, 0x90, 0x17, 0x4c, 0xb3, 0x5d}};
constexpr int kThrowingCalls = 3;
}  // namespace faultsrv
