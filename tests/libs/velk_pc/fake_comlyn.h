// A recording stand-in of the serial-port library for the command tests: every
// Comlyn_SendCommand is recorded and answered with the scripted reply and status.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fakecomlyn {

struct Call {
  uint8_t port;
  std::string command;
  uint32_t timeout;
  uint32_t checksumFlag;
  bool scratchGiven;
};

// Clears the recorded calls; the next replies are empty with status 0.
void Reset();
// The reply (copied into the caller's 1024-byte buffer, cut to 1023 bytes) and status that
// every following Comlyn_SendCommand returns.
void Script(const std::string &reply, uint16_t status = 0);
// The reply as raw bytes, NULs included, filling the buffer without a terminator when it is
// 1024 bytes or longer (as a faulty library might).
void ScriptRaw(const std::string &bytes, uint16_t status = 0);
const std::vector<Call> &Calls();

}  // namespace fakecomlyn
