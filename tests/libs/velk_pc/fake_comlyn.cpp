/*
 * Answers commands from file-level state instead of a serial port. Script or ScriptRaw sets one
 * reply and status, which stay in force for later calls until set again; Comlyn_SendCommand logs
 * its arguments, copies the reply out and returns the status, and Calls exposes the log. Nothing
 * locks this state, so it suits one thread at a time.
 */
#include "fake_comlyn.h"

#include <algorithm>
#include <cstring>

#include "comlyn/comlyn.h"

namespace fakecomlyn {
namespace {
std::vector<Call> g_calls;
std::string g_reply;
bool g_raw = false;
uint16_t g_status = 0;
}  // namespace

void Reset() {
  g_calls.clear();
  g_reply.clear();
  g_raw = false;
  g_status = 0;
}

void Script(const std::string &reply, uint16_t status) {
  // 1023 characters leave room for the terminator in a 1024-byte buffer.
  g_reply = reply.substr(0, 1023);
  g_raw = false;
  g_status = status;
}

void ScriptRaw(const std::string &bytes, uint16_t status) {
  g_reply = bytes.substr(0, 1024);
  g_raw = true;
  g_status = status;
}

const std::vector<Call> &Calls() { return g_calls; }

}  // namespace fakecomlyn

using namespace fakecomlyn;

extern "C" {

uint16_t Comlyn_OpenPort(uint8_t, uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
uint16_t Comlyn_ChangePortSettings(uint8_t, uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
void Comlyn_ClosePort(uint8_t) {}

uint16_t Comlyn_SendCommand(uint8_t port, const char *command, char *reply, uint32_t timeout,
                            uint32_t checksumFlag, uint16_t *scratch) {
  g_calls.push_back(Call{port, command ? command : "", timeout, checksumFlag, scratch != nullptr});
  if (scratch) *scratch = 0x5A5A;
  if (g_raw) {
    std::memcpy(reply, g_reply.data(), g_reply.size());
    if (g_reply.size() < 1024) reply[g_reply.size()] = '\0';
  } else {
    std::memcpy(reply, g_reply.c_str(), g_reply.size() + 1);
  }
  return g_status;
}

}  // extern "C"
