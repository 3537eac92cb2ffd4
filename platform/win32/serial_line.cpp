#include "win32/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

namespace serial {

namespace {

std::mutex g_registryMutex;

// Links (such as the ones socat makes) name the tty they point at.
std::string Canonical(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}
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

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so a wait never ends before its deadline.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return left < 0 ? 0 : int(left);
}

}  // namespace

bool IsSupportedBaud(uint32_t baud) {
  speed_t c;
  return BaudCode(baud, &c);
}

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
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= sizes[s.dataBits - 5];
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
  if (s.stopBits != 0) t.c_cflag |= CSTOPB;
  if (s.rtsCts) t.c_cflag |= CRTSCTS;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  if (tcsetattr(fd_, TCSANOW, &t) != 0) return false;
  settings_ = s;
  configured_ = true;
  return true;
}

bool SerialLine::Write(const void *data, size_t size, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd_, p, size);
    if (n > 0) {
      p += n;
      size -= size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    struct pollfd pfd = {fd_, POLLOUT, 0};
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    int r = poll(&pfd, 1, left);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

ssize_t SerialLine::Read(void *data, size_t size, int timeoutMs) {
  if (size == 0) return 0;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    ssize_t n = read(fd_, data, size);
    if (n > 0) return n;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    struct pollfd pfd = {fd_, POLLIN, 0};
    int left = RemainingMs(deadline);
    if (left == 0) return 0;
    int r = poll(&pfd, 1, left);
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0 && !(pfd.revents & POLLIN) && (pfd.revents & (POLLERR | POLLNVAL | POLLHUP)))
      return -1;
  }
}

void SerialLine::FlushInput() { tcflush(fd_, TCIFLUSH); }
void SerialLine::FlushAll() { tcflush(fd_, TCIOFLUSH); }

std::shared_ptr<SerialLine> OpenSerialLine(const std::string &devicePath, std::string *error) {
  std::lock_guard<std::mutex> l(g_registryMutex);
  const std::string key = Canonical(devicePath);
  auto it = g_lines.find(key);
  if (it != g_lines.end()) {
    if (auto existing = it->second.lock()) return existing;
    g_lines.erase(it);
  }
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
  ioctl(fd, TIOCEXCL);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  std::shared_ptr<SerialLine> line(new SerialLine(devicePath, fd));
  g_lines[key] = line;
  return line;
}

bool IsSerialLineOpen(const std::string &devicePath) {
  std::lock_guard<std::mutex> l(g_registryMutex);
  auto it = g_lines.find(Canonical(devicePath));
  return it != g_lines.end() && !it->second.expired();
}

}  // namespace serial
