// The I/O-control library: module database lookup and module queries.
#include "halio/halio.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "comlyn/comlyn.h"
#include "halio_parse.h"
#include "win32/comports.h"
#include "win32/fdwait.h"
#include "win32/profile.h"
#include "win32/serial_line.h"

namespace {

// Indexes into the caller's block, so the numbers are part of the interface. Halio_ReadModuleName
// reads up to element 13 and so needs a block of at least 14.
enum Word { kPort = 6, kChecksum = 8, kAddress = 9, kTimeout = 10, kSlot = 11, kProtocol = 13 };

// Must run before the port and address are narrowed to uint8_t: an address of 256 would otherwise
// turn into 0 and reach another module.
bool ValidTarget(const uint16_t *block) {
  return block[kPort] >= 1 && block[kPort] <= 255 && block[kAddress] <= 255;
}

// Sends one serial-module command and checks that the reply is "!AA..."; body receives the
// characters after the address, the checksum digits cut in checksum mode.
uint16_t VelkQuery(const uint16_t *block, const char *command, std::string *body) {
  char reply[COMLYN_MAX_REPLY + 1];
  const bool checksum = block[kChecksum] != 0;
  uint16_t st = Comlyn_SendCommand(uint8_t(block[kPort]), command, reply, block[kTimeout],
                                   checksum ? 1 : 0, nullptr);
  // The line's own status goes back unchanged, so callers meet both COMLYN_ and HALIO_ codes.
  if (st != COMLYN_OK) return st;
  // The checksum flag must be the one the command was sent with, since the parser cuts two
  // characters from the end when it is set.
  if (!halio::ParseVelkReply(reply, strnlen(reply, COMLYN_MAX_REPLY), checksum, block[kAddress],
                             body))
    return HALIO_BAD_REPLY;
  return HALIO_OK;
}

// A module name: printable characters, at most HALIO_NAME_SIZE - 1 of them.
uint16_t StoreName(const std::string &text, char *name) {
  // The limit leaves room for the NUL, so name must hold HALIO_NAME_SIZE bytes. A refused text
  // leaves name as the caller set it, which is "".
  if (!halio::ValidName(text, HALIO_NAME_SIZE - 1)) return HALIO_BAD_REPLY;
  memcpy(name, text.data(), text.size());
  name[text.size()] = '\0';
  return HALIO_OK;
}

// Modbus RTU "report server ID" (function 0x11) on the port's open line.
uint16_t ModbusReportId(const uint16_t *block, std::string *id) {
  const std::string path = ComPortDevicePath(block[kPort]);
  if (path.empty() || !serial::IsSerialLineOpen(path)) return HALIO_NOT_OPEN;
  auto line = serial::OpenSerialLine(path);
  if (!line) return HALIO_NOT_OPEN;
  const uint8_t unit = uint8_t(block[kAddress]);
  uint8_t req[4] = {unit, 0x11, 0, 0};
  // The CRC covers unit and function and goes out low byte first: unit 1 gives 0x2CC0, so the
  // request is 01 11 C0 2C.
  uint16_t crc = halio::Crc16(req, 2);
  req[2] = uint8_t(crc & 0xFF);
  req[3] = uint8_t(crc >> 8);

  // Held over flush, write and reads, so that another holder of this lock cannot slip its exchange
  // between our request and its answer.
  std::lock_guard<std::recursive_mutex> ex(line->ExchangeLock());
  // One deadline serves the write and all reads together. It starts once the lock is held, so
  // waiting for the lock does not use it up.
  const fdio::Deadline deadline = fdio::Deadline::In(block[kTimeout]);
  // Bytes left from an earlier exchange would be taken for the head of this answer.
  line->FlushInput();
  if (line->Write(req, sizeof req, deadline) != fdio::IoResult::kDone) return COMLYN_WRITE_ERROR;
  // Answer: unit, 0x11, byte count n, n bytes, CRC (2); an exception: unit, 0x91, code, CRC.
  uint8_t buf[260];
  // Three header bytes come first, then as many as they announce: a byte count of 10 raises want
  // to 15. The largest count, 255, gives 260, the size of buf.
  size_t have = 0, want = 3;
  while (have < want) {
    size_t got = 0;
    switch (line->Read(buf + have, want - have, deadline, &got)) {
      case fdio::IoResult::kDone:
        break;
      case fdio::IoResult::kTimedOut:
        return COMLYN_TIMEOUT;
      default:
        return COMLYN_READ_ERROR;
    }
    have += got;
    if (have >= 3 && want == 3) {
      want = halio::ReportIdFrameLength(buf, unit);
      if (want == 0) return HALIO_BAD_REPLY;
    }
  }
  if (!halio::ParseReportId(buf, want, id)) return HALIO_BAD_REPLY;
  return HALIO_OK;
}

}  // namespace

extern "C" {

// The name is emptied before the checks, so a failed call leaves "". Protocol 0 sends a text
// command, "$0AM" for address 10; 1 asks over Modbus; other values are refused.
HALIO_API uint16_t Halio_ReadModuleName(uint16_t *block, char *name) {
  if (!block || !name) return HALIO_BAD_ARGUMENT;
  name[0] = '\0';
  if (!ValidTarget(block)) return HALIO_BAD_ARGUMENT;
  std::string text;
  uint16_t st;
  if (block[kProtocol] == 0) {
    char cmd[16];
    snprintf(cmd, sizeof cmd, "$%02XM", unsigned(block[kAddress]));
    st = VelkQuery(block, cmd, &text);
  } else if (block[kProtocol] == 1) {
    st = ModbusReportId(block, &text);
  } else {
    return HALIO_BAD_ARGUMENT;
  }
  if (st != HALIO_OK) return st;
  return StoreName(text, name);
}

// Fills info with the reply's digit characters from byte 0 and their values at
// HALIO_INFO_CODES_OFFSET. A body of "1A" gives the characters '1' and 'A' and the codes 1 and 10;
// the slots after them stay HALIO_EMPTY_SLOT.
HALIO_API uint16_t Halio_ReadExpansionInfo(uint16_t *block, uint8_t *info) {
  if (!block || !info) return HALIO_BAD_ARGUMENT;
  memset(info, 0, HALIO_INFO_SIZE);
  uint32_t codes[HALIO_MAX_EXPANSION_SLOTS];
  for (auto &c : codes) c = HALIO_EMPTY_SLOT;
  auto store = [&] { memcpy(info + HALIO_INFO_CODES_OFFSET, codes, sizeof codes); };
  // Stored before the checks, so a failed call shows empty slots and not code 0.
  store();
  if (!ValidTarget(block)) return HALIO_BAD_ARGUMENT;
  char cmd[16];
  snprintf(cmd, sizeof cmd, "$%02XEI", unsigned(block[kAddress]));
  std::string text;
  uint16_t st = VelkQuery(block, cmd, &text);
  if (st != HALIO_OK) return st;
  if (!halio::ParseSlotCodes(text, HALIO_MAX_EXPANSION_SLOTS, codes)) return HALIO_BAD_REPLY;
  memcpy(info, text.data(), text.size());
  store();
  // A count the caller has already set is kept; only 0 is replaced.
  if (block[5] == 0) block[5] = uint16_t(text.size());
  return HALIO_OK;
}

HALIO_API uint16_t Halio_ReadSlotModuleName(uint16_t *block, char *name) {
  if (!block || !name) return HALIO_BAD_ARGUMENT;
  name[0] = '\0';
  if (!ValidTarget(block) || block[kSlot] >= HALIO_MAX_EXPANSION_SLOTS) return HALIO_BAD_ARGUMENT;
  char cmd[16];
  snprintf(cmd, sizeof cmd, "$%02XS%XM", unsigned(block[kAddress]), unsigned(block[kSlot]));
  std::string text;
  uint16_t st = VelkQuery(block, cmd, &text);
  if (st != HALIO_OK) return st;
  return StoreName(text, name);
}

HALIO_API int Halio_LookupModule(uint16_t *counts, const char *model, char *text, int *found,
                                 const char *iniPath) {
  if (text) text[0] = '\0';
  if (found) *found = 0;
  if (!counts) return 0;
  for (int i = 0; i < 6; ++i) counts[i] = 0;
  if (!model || !*model || !iniPath || !*iniPath) return 0;
  // A section exists when it has at least one key.
  char keys[8];
  // A null key asks for the key names. They may be cut to fit, as only the returned length
  // matters.
  if (GetPrivateProfileStringA(model, nullptr, "", keys, sizeof keys, iniPath) == 0) return 0;
  static const char *const kKeys[6] = {"DI", "DO", "AI", "AO", "Counter", "Slots"};
  for (int i = 0; i < 6; ++i) {
    char v[32];
    GetPrivateProfileStringA(model, kKeys[i], "", v, sizeof v, iniPath);
    unsigned long n = 0;
    bool ok = v[0] != '\0';
    // Digits only, up to 65535: "12a", "-1" and "70000" all give 0. Checking after each digit
    // keeps n below 655360 however long the text is.
    for (const char *p = v; *p && ok; ++p) {
      if (*p < '0' || *p > '9')
        ok = false;
      else if ((n = n * 10 + unsigned(*p - '0')) > 65535)
        ok = false;
    }
    counts[i] = ok ? uint16_t(n) : 0;
  }
  if (text) GetPrivateProfileStringA(model, "Description", "", text, HALIO_TEXT_SIZE, iniPath);
  if (found) *found = 1;
  return 1;
}

}  // extern "C"
