// Serial lines (ttys) shared by everything in the process that talks to a COM port.
//
// One process-wide registry keeps at most one open line per device path: the Modbus ports
// and the serial-module library that ask for the same tty get the same SerialLine, so a tty
// is never opened twice. The line is opened exclusively (TIOCEXCL and flock, so another
// process cannot open it either), in raw mode, and closed when its last user lets go.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "win32/fdwait.h"

namespace serial {

struct LineSettings {
  uint32_t baud = 9600;
  int dataBits = 8;     // 5..8
  int parity = 0;       // Windows DCB codes: 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits = 0;     // Windows DCB codes: 0 one, 1 one and a half (taken as two), 2 two
  bool rtsCts = false;  // hardware flow control
  bool operator==(const LineSettings &) const = default;
};

// True for the baud rates a line can be set to (the standard ones from 50 to 4000000).
bool IsSupportedBaud(uint32_t baud);

class SerialLine {
 public:
  ~SerialLine();
  SerialLine(const SerialLine &) = delete;
  SerialLine &operator=(const SerialLine &) = delete;

  const std::string &Path() const { return path_; }
  int Fd() const { return fd_; }

  // Applies the settings and reads them back: false for an unsupported baud rate, or when
  // the driver refuses or silently changes any of them (a pty keeps 8 data bits and no
  // parity). After a false the line keeps whatever the driver made of the request, and
  // Configured() is false until a Configure succeeds.
  bool Configure(const LineSettings &s);
  // The settings applied last (valid after a successful Configure).
  bool Configured() const { return configured_; }
  LineSettings Settings() const { return settings_; }

  // Writes all bytes before the deadline: kDone, kTimedOut, kClosed (hung up) or kError.
  fdio::IoResult Write(const void *data, size_t size, const fdio::Deadline &d);
  // Reads up to size bytes that are available, waiting until the deadline for the first
  // one; *got is the count. kClosed as soon as the line hangs up (the other side of a pty
  // closed, an adapter pulled), never a wait until the deadline.
  fdio::IoResult Read(void *data, size_t size, const fdio::Deadline &d, size_t *got);
  // The same with a time-out of timeoutMs from now: Write is true when every byte went
  // out; Read gives the count, 0 on time-out, -1 when the line hung up or failed.
  bool Write(const void *data, size_t size, int timeoutMs);
  ssize_t Read(void *data, size_t size, int timeoutMs);
  // After an exchange that timed out: reads and drops whatever arrives until the line has
  // been silent for silenceMs, for at most boundMs in all, then discards unread input, so
  // a reply that comes late never answers the next request. Returns the bytes dropped;
  // *closed (when given) tells a hang-up met meanwhile.
  size_t QuietAndFlush(DWORD silenceMs, DWORD boundMs, bool *closed = nullptr);
  // Discards unread input; FlushAll also discards unsent output.
  void FlushInput();
  void FlushAll();

  // A lock for callers that need one exchange (request and reply) to stay together on a
  // line that several objects share. Re-entrant.
  std::recursive_mutex &ExchangeLock() { return exchange_; }

 private:
  friend std::shared_ptr<SerialLine> OpenSerialLine(const std::string &, std::string *);
  SerialLine(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  bool configured_ = false;
  LineSettings settings_;
  std::recursive_mutex exchange_;
};

// Opens the line of a device path, or returns the one the process already has open.
// On failure returns null and, when error is given, a message with the reason.
std::shared_ptr<SerialLine> OpenSerialLine(const std::string &devicePath,
                                           std::string *error = nullptr);

// True when the process has the line of this device path open.
bool IsSerialLineOpen(const std::string &devicePath);

}  // namespace serial
