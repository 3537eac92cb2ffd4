// Fuzz entry point for the stub dispatcher: the first byte picks the object (server, group or
// data-callback sink of the fake OPC server), the rest is a call message.
#include <cstddef>
#include <cstdint>

#include "platform/opc/call_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rpctest::CallTargets *targets = new rpctest::CallTargets();
  if (size < 1) return 0;
  com::rpc::DispatchCallForTest(targets->Target(data[0] % 3), data + 1, size - 1);
  return 0;
}
