// Serial-port library on termios. See comlyn/comlyn.h for the frame and the statuses.
#include "comlyn/comlyn.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "reply_reader.h"
#include "win32/comports.h"
#include "win32/fdwait.h"
#include "win32/serial_line.h"
#include "win32/time.h"
#include "win32/trace.h"

namespace {

struct Port {
  std::mutex lock;                           // taken by every call on the port
  std::shared_ptr<serial::SerialLine> line;  // null while closed or routed to nothing
  bool open = false;
  serial::LineSettings settings;
  // Routing: nullopt = the port's own tty; "" = nothing; else that tty.
  std::optional<std::string> route;
  // The path the line was opened for ("" = nothing); unset until an open succeeded, so a
  // failed switch is tried again at the next command.
  std::optional<std::string> linePath;
};

Port g_ports[256];

bool MakeSettings(uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                  serial::LineSettings *s) {
  if (!serial::IsSupportedBaud(baud) || dataBits < 5 || dataBits > 8 || parity > 2 ||
      (stopBits != 0 && stopBits != 2))
    return false;
  s->baud = baud;
  s->dataBits = dataBits;
  s->parity = parity;
  s->stopBits = stopBits;
  s->rtsCts = false;
  return true;
}

std::string WantedPath(uint8_t number, const Port &p) {
  return p.route ? *p.route : ComPortDevicePath(number);
}

// Opens (or shares) the line of path and applies the port's settings. "" gives no line.
uint16_t Attach(Port &p, const std::string &path) {
  p.line.reset();
  p.linePath.reset();
  if (!path.empty()) {
    auto line = serial::OpenSerialLine(path);
    if (!line) return COMLYN_OPEN_FAILED;
    // Another user of the line may be in an exchange on it.
    std::lock_guard<std::recursive_mutex> ex(line->ExchangeLock());
    if (!line->Configure(p.settings)) return COMLYN_BAD_SETTINGS;
    p.line = std::move(line);
  }
  p.linePath = path;
  return COMLYN_OK;
}

const char kHex[] = "0123456789ABCDEF";

// After a time-out the line is kept quiet until it has been silent for the command's
// time-out (at most kMaxQuietSilenceMs), and for at most three such silences in all.
constexpr DWORD kMaxQuietSilenceMs = 1000;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint16_t Comlyn_OpenPort(uint8_t port, uint32_t baud,
                                                                uint8_t dataBits, uint8_t parity,
                                                                uint8_t stopBits) {
  serial::LineSettings s;
  if (port == 0 || !MakeSettings(baud, dataBits, parity, stopBits, &s)) return COMLYN_BAD_SETTINGS;
  Port &p = g_ports[port];
  std::lock_guard<std::mutex> l(p.lock);
  // Opening an open port opens it again with the new settings.
  p.line.reset();
  p.open = false;
  p.settings = s;
  uint16_t st = Attach(p, WantedPath(port, p));
  if (st != COMLYN_OK) {
    p.line.reset();
    return st;
  }
  p.open = true;
  return COMLYN_OK;
}

__attribute__((visibility("default"))) uint16_t Comlyn_ChangePortSettings(
    uint8_t port, uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
  Port &p = g_ports[port];
  std::lock_guard<std::mutex> l(p.lock);
  if (!p.open) return COMLYN_REOPEN;
  serial::LineSettings s;
  if (!MakeSettings(baud, dataBits, parity, stopBits, &s)) return COMLYN_BAD_SETTINGS;
  bool refused = false;
  if (p.line) {
    std::lock_guard<std::recursive_mutex> ex(p.line->ExchangeLock());
    refused = !p.line->Configure(s);
  }
  if (refused) {
    // The driver refused: the caller opens the port again.
    p.line.reset();
    p.open = false;
    return COMLYN_REOPEN;
  }
  p.settings = s;
  return COMLYN_OK;
}

__attribute__((visibility("default"))) void Comlyn_ClosePort(uint8_t port) {
  Port &p = g_ports[port];
  std::lock_guard<std::mutex> l(p.lock);
  p.line.reset();
  p.open = false;
}

__attribute__((visibility("default"))) void Comlyn_RoutePort(uint8_t port, const char *devicePath) {
  Port &p = g_ports[port];
  std::lock_guard<std::mutex> l(p.lock);
  if (devicePath)
    p.route = std::string(devicePath);
  else
    p.route.reset();
}

__attribute__((visibility("default"))) uint16_t Comlyn_SendCommand(uint8_t port,
                                                                   const char *command, char *reply,
                                                                   uint32_t timeout,
                                                                   uint32_t checksumFlag,
                                                                   uint16_t *scratch) {
  if (scratch) *scratch = 0;
  if (reply) reply[0] = '\0';
  if (!command || !reply) return COMLYN_BAD_ARGUMENT;
  size_t len = strnlen(command, COMLYN_MAX_COMMAND + 1);
  if (len > COMLYN_MAX_COMMAND || memchr(command, '\r', len)) return COMLYN_BAD_ARGUMENT;
  const bool checksum = (checksumFlag & 0xFFFFu) != 0;

  Port &p = g_ports[port];
  std::lock_guard<std::mutex> l(p.lock);
  if (!p.open) return COMLYN_NOT_OPEN;
  // 0xFFFFFFFF waits for ever, as the callers expect of it.
  const fdio::Deadline deadline = fdio::Deadline::In(timeout);

  // Follow the backplane routing.
  std::string want = WantedPath(port, p);
  if (!p.linePath || want != *p.linePath) {
    uint16_t st = Attach(p, want);
    if (st != COMLYN_OK) return st;
  }
  if (!p.line) {
    // Routed to nothing: no one answers.
    while (!deadline.Passed()) {
      const ULONGLONG left = deadline.RemainingMs();
      Sleep(left > 1000 ? 1000 : DWORD(left));
    }
    return COMLYN_TIMEOUT;
  }
  serial::SerialLine &line = *p.line;
  std::lock_guard<std::recursive_mutex> ex(line.ExchangeLock());
  // The line may be shared with another user at other settings: this port's go with it.
  if (!line.Configured() || !(line.Settings() == p.settings)) {
    if (!line.Configure(p.settings)) return COMLYN_BAD_SETTINGS;
  }

  char frame[COMLYN_MAX_COMMAND + 3];
  memcpy(frame, command, len);
  size_t n = len;
  if (checksum) {
    uint8_t sum = comlyn::Sum8(command, len);
    frame[n++] = kHex[sum >> 4];
    frame[n++] = kHex[sum & 0xF];
  }
  frame[n++] = '\r';

  line.FlushInput();
  // A time-out of 0 still lets the command go out.
  const fdio::Deadline writeBy = timeout == 0 ? fdio::Deadline::In(1) : deadline;
  if (line.Write(frame, n, writeBy) != fdio::IoResult::kDone) return COMLYN_WRITE_ERROR;

  comlyn::ReplyReader reader(reply, checksum);
  char buf[256];
  for (;;) {
    size_t got = 0;
    const fdio::IoResult r = line.Read(buf, sizeof buf, deadline, &got);
    if (r == fdio::IoResult::kTimedOut) {
      reader.Fail(COMLYN_TIMEOUT);  // a partial reply is never handed out
      QTRACE(kTraceSerial, "COM%u: no reply to %.*s within %u ms", unsigned(port), int(len),
             command, unsigned(timeout));
      // Whatever still comes is the late reply to this command: let it pass, then drop it.
      const DWORD silence = timeout < kMaxQuietSilenceMs ? timeout : kMaxQuietSilenceMs;
      line.QuietAndFlush(silence, 3 * silence);
      return COMLYN_TIMEOUT;
    }
    if (r != fdio::IoResult::kDone) {
      // A hung-up or failed line ends the command at once.
      reader.Fail(COMLYN_READ_ERROR);
      QTRACE(kTraceSerial, "COM%u: line %s during %.*s", unsigned(port), fdio::IoResultName(r),
             int(len), command);
      return COMLYN_READ_ERROR;
    }
    // Bytes after the CR belong to nothing; the next command flushes them.
    if (reader.Feed(buf, got)) {
      if (scratch) *scratch = static_cast<uint16_t>(reader.Length());
      return reader.Status();
    }
  }
}

}  // extern "C"
