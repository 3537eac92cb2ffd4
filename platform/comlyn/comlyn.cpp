// Serial-port library on termios. See comlyn/comlyn.h for the frame and the statuses.
#include "comlyn/comlyn.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "reply_reader.h"
#include "win32/comports.h"
#include "win32/serial_line.h"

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
    if (!line->Configure(p.settings)) return COMLYN_BAD_SETTINGS;
    p.line = std::move(line);
  }
  p.linePath = path;
  return COMLYN_OK;
}

const char kHex[] = "0123456789ABCDEF";

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  // A time-out of up to 0xFFFFFFFF ms can leave more than an int holds: wait in int-sized steps.
  if (left < 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(left);
}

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
  if (p.line && !p.line->Configure(s)) {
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
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout);

  // Follow the backplane routing.
  std::string want = WantedPath(port, p);
  if (!p.linePath || want != *p.linePath) {
    uint16_t st = Attach(p, want);
    if (st != COMLYN_OK) return st;
  }
  if (!p.line) {
    // Routed to nothing: no one answers.
    while (RemainingMs(deadline) > 0) {
      struct timespec ts = {0, 1000000};
      nanosleep(&ts, nullptr);
    }
    return COMLYN_TIMEOUT;
  }
  serial::SerialLine &line = *p.line;
  std::lock_guard<std::recursive_mutex> ex(line.ExchangeLock());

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
  if (!line.Write(frame, n, RemainingMs(deadline) > 0 ? RemainingMs(deadline) : 1))
    return COMLYN_WRITE_ERROR;

  comlyn::ReplyReader reader(reply, checksum);
  char buf[256];
  for (;;) {
    int left = RemainingMs(deadline);
    if (left == 0) {
      reader.Fail(COMLYN_TIMEOUT);  // a partial reply is never handed out
      return COMLYN_TIMEOUT;
    }
    ssize_t r = line.Read(buf, sizeof buf, left);
    if (r < 0) {
      reader.Fail(COMLYN_READ_ERROR);
      return COMLYN_READ_ERROR;
    }
    // Bytes after the CR belong to nothing; the next command flushes them.
    if (r > 0 && reader.Feed(buf, size_t(r))) {
      if (scratch) *scratch = static_cast<uint16_t>(reader.Length());
      return reader.Status();
    }
  }
}

}  // extern "C"
