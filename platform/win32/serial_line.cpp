/*
 * Opens tty devices as raw, non-blocking lines and moves bytes over them within deadlines.
 * OpenSerialLine hands out one shared object per resolved device path, found through a
 * mutex-guarded registry, so callers in this process that name the same tty share its descriptor
 * and settings. Configure then sets speed and framing, and counts them as set only once read back.
 * Reads and writes go through fdio, which does the waiting, and the last owner to let go closes
 * the line.
 */
#include "win32/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "win32/trace.h"

namespace serial {

namespace {

std::mutex g_registryMutex;

// Links (such as the ones socat makes) name the tty they point at.
std::string Canonical(const std::string &path) {
  char buf[PATH_MAX];
  // A path that can't be resolved is kept as given, so the later open() reports the error.
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}
// Weak references, so the registry doesn't keep a line open. An expired entry stays until the next
// open of the same key.
std::map<std::string, std::weak_ptr<SerialLine>> g_lines;

struct BaudEntry {
  uint32_t baud;
  speed_t code;
};
const BaudEntry kBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool BaudCode(uint32_t baud, speed_t *code) {
  for (auto &b : kBauds)
    if (b.baud == baud) {
      *code = b.code;
      return true;
    }
  return false;
}

// The fields of termios that Configure sets and reads back.
constexpr tcflag_t kCheckedCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

}  // namespace

bool IsSupportedBaud(uint32_t baud) {
  speed_t c;
  return BaudCode(baud, &c);
}

// Exclusive mode belongs to the tty, not to this descriptor, so it is lifted before the close.
SerialLine::~SerialLine() {
  if (fd_ >= 0) {
    ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
}

bool SerialLine::Configure(const LineSettings &s) {
  speed_t code;
  if (!BaudCode(s.baud, &code) || s.dataBits < 5 || s.dataBits > 8 || s.parity < 0 ||
      s.parity > 4 || s.stopBits < 0 || s.stopBits > 2)
    return false;
  struct termios t;
  if (tcgetattr(fd_, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // cfmakeraw leaves CS8 set and the size is a multi-bit field: without this clearing, CS7 or'ed
  // onto CS8 would still read as CS8.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= sizes[s.dataBits - 5];
  // 1 is odd, 2 even, 3 mark, 4 space and 0 none; with CMSPAR set, PARODD selects mark over space.
  switch (s.parity) {
    case 1:
      t.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t.c_cflag |= PARENB;
      break;
    case 3:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 4:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (s.parity != 0) t.c_iflag |= INPCK;
  // 1 and 2 both set CSTOPB, the one flag termios has for more than one stop bit.
  if (s.stopBits != 0) t.c_cflag |= CSTOPB;
  if (s.rtsCts) t.c_cflag |= CRTSCTS;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  // From here the line may be partly changed, so a failure below leaves it unconfigured, while
  // settings_ keeps the last verified values.
  configured_ = false;
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    QTRACE(kTraceSerial, "%s: settings refused (%s)", path_.c_str(), std::strerror(errno));
    return false;
  }
  // tcsetattr succeeds when any one of the changes was made: only reading the settings back
  // tells what the line now runs at.
  struct termios back;
  if (tcgetattr(fd_, &back) != 0) return false;
  if ((back.c_cflag & kCheckedCflags) != (t.c_cflag & kCheckedCflags) ||
      cfgetispeed(&back) != code || cfgetospeed(&back) != code) {
    QTRACE(kTraceSerial,
           "%s: settings not taken (asked cflag %#x speed %u, line has cflag %#x speed %u)",
           path_.c_str(), unsigned(t.c_cflag & kCheckedCflags), unsigned(code),
           unsigned(back.c_cflag & kCheckedCflags), unsigned(cfgetospeed(&back)));
    return false;
  }
  settings_ = s;
  configured_ = true;
  return true;
}

fdio::IoResult SerialLine::Write(const void *data, size_t size, const fdio::Deadline &d) {
  fdio::IoResult r = fdio::WriteAll(fd_, data, size, d);
  if (r != fdio::IoResult::kDone)
    QTRACE(kTraceSerial, "%s: write %s", path_.c_str(), fdio::IoResultName(r));
  return r;
}

// A time-out is an ordinary outcome here and isn't traced, unlike in Write.
fdio::IoResult SerialLine::Read(void *data, size_t size, const fdio::Deadline &d, size_t *got) {
  fdio::IoResult r = fdio::ReadSome(fd_, data, size, d, got);
  if (r == fdio::IoResult::kClosed || r == fdio::IoResult::kError)
    QTRACE(kTraceSerial, "%s: read %s", path_.c_str(), fdio::IoResultName(r));
  return r;
}

bool SerialLine::Write(const void *data, size_t size, int timeoutMs) {
  // Negative time-outs become 0; cast directly, -1 would turn into 4294967295 ms.
  return Write(data, size, fdio::Deadline::In(DWORD(timeoutMs < 0 ? 0 : timeoutMs))) ==
         fdio::IoResult::kDone;
}

ssize_t SerialLine::Read(void *data, size_t size, int timeoutMs) {
  size_t got = 0;
  switch (Read(data, size, fdio::Deadline::In(DWORD(timeoutMs < 0 ? 0 : timeoutMs)), &got)) {
    case fdio::IoResult::kDone:
      return ssize_t(got);
    case fdio::IoResult::kTimedOut:
      return 0;
    default:
      return -1;
  }
}

// Discards input until the line has been silent for silenceMs or boundMs has run out. With 50 and
// 200, bytes at 0, 30 and 60 ms end the wait at about 110 ms, while a steady stream ends it at
// about 200. An error also sets *closed.
size_t SerialLine::QuietAndFlush(DWORD silenceMs, DWORD boundMs, bool *closed) {
  if (closed) *closed = false;
  const fdio::Deadline end = fdio::Deadline::In(boundMs);
  size_t dropped = 0;
  char buf[256];
  for (;;) {
    // Wait for the next byte until silence, or the bound, whichever comes first.
    fdio::Deadline silence = fdio::Deadline::In(silenceMs);
    const fdio::Deadline &wait = end.RemainingMs() < silence.RemainingMs() ? end : silence;
    size_t got = 0;
    fdio::IoResult r = fdio::ReadSome(fd_, buf, sizeof buf, wait, &got);
    if (r == fdio::IoResult::kDone) {
      dropped += got;
      if (!end.Passed()) continue;
    } else if (r == fdio::IoResult::kClosed || r == fdio::IoResult::kError) {
      if (closed) *closed = true;
    }
    break;
  }
  // Catches bytes that came in after the last read; they aren't in the returned count.
  FlushInput();
  if (dropped > 0)
    QTRACE(kTraceSerial, "%s: late reply dropped (%zu bytes after the time-out)", path_.c_str(),
           dropped);
  return dropped;
}

void SerialLine::FlushInput() { tcflush(fd_, TCIFLUSH); }
void SerialLine::FlushAll() { tcflush(fd_, TCIOFLUSH); }

std::shared_ptr<SerialLine> OpenSerialLine(const std::string &devicePath, std::string *error) {
  std::lock_guard<std::mutex> l(g_registryMutex);
  const std::string key = Canonical(devicePath);
  auto it = g_lines.find(key);
  if (it != g_lines.end()) {
    // lock() tests and takes ownership in one step, so the line can't be destroyed in between. It
    // comes back with its current settings.
    if (auto existing = it->second.lock()) return existing;
    g_lines.erase(it);
  }
  // O_NONBLOCK also keeps open() from waiting for carrier, and O_CLOEXEC keeps executed programs
  // from inheriting the descriptor and its lock.
  int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = devicePath + ": " + std::strerror(errno);
    return nullptr;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    if (error) *error = devicePath + ": not a serial line";
    close(fd);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (error) *error = devicePath + ": in use by another process";
    close(fd);
    return nullptr;
  }
  // flock only stops programs that ask for it; this makes further opens by unprivileged processes
  // fail.
  ioctl(fd, TIOCEXCL);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // The speed stays as found until Configure is called.
  tcsetattr(fd, TCSANOW, &t);
  std::shared_ptr<SerialLine> line(new SerialLine(devicePath, fd));
  g_lines[key] = line;
  return line;
}

bool IsSerialLineOpen(const std::string &devicePath) {
  std::lock_guard<std::mutex> l(g_registryMutex);
  auto it = g_lines.find(Canonical(devicePath));
  // Covers this process only; an entry whose owners are gone counts as closed.
  return it != g_lines.end() && !it->second.expired();
}

}  // namespace serial
