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

  // Applies the settings (false for an unsupported baud rate or when the driver refuses).
  bool Configure(const LineSettings &s);
  // The settings applied last (valid after a successful Configure).
  bool Configured() const { return configured_; }
  LineSettings Settings() const { return settings_; }

  // Writes all bytes within timeoutMs. False on error or time-out.
  bool Write(const void *data, size_t size, int timeoutMs);
  // Reads up to size bytes that are available, waiting at most timeoutMs for the first one.
  // Returns the count, 0 on time-out, -1 on error (the line hung up or failed).
  ssize_t Read(void *data, size_t size, int timeoutMs);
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
