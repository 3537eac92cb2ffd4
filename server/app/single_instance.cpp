// One windowed program per user (see app/single_instance.h).
#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace app {

namespace {

constexpr int kReadDeadlineMs = 2000;  // a connected peer that sends nothing is dropped then

bool FillAddress(const std::string &path, sockaddr_un *addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads one line (without its '\n') from fd until deadlineMs; false on time-out, end of input,
// or a line longer than limit.
bool ReadLine(int fd, size_t limit, int deadlineMs, std::string *line) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  line->clear();
  for (;;) {
    // The time left is worked out anew on each round, so a peer that sends a byte now and then
    // cannot stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') return true;  // one request per connection: the rest is ignored
      if (line->size() >= limit) return false;
      line->push_back(buf[i]);
    }
  }
}

bool WriteAll(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the program.
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

SingleInstance::SingleInstance(std::string dir) : m_dir(std::move(dir)) {}

// Wakes Serve through the pipe, because its poll has no time limit, and joins it. A request being
// served is finished first, so this must not be called from the request callback, which runs on
// that thread.
void SingleInstance::StopListening() {
  if (!m_thread.joinable()) return;
  char c = 'q';
  while (write(m_wake[1], &c, 1) < 0 && errno == EINTR) {}
  m_thread.join();
}

// The order matters: the thread ends before its descriptors are closed, and the socket file goes
// before the lock is released. Otherwise the unlink could remove the socket of the next instance.
SingleInstance::~SingleInstance() {
  StopListening();
  for (int &fd : m_wake)
    if (fd >= 0) close(fd);
  if (m_listenFd >= 0) {
    close(m_listenFd);
    unlink(SocketPath(m_dir).c_str());  // ours: we hold the lock
  }
  if (m_lockFd >= 0) close(m_lockFd);  // releases the lock
}

std::string SingleInstance::LockPath(const std::string &dir) { return dir + "/QUOVINSvr_VTA.lock"; }
std::string SingleInstance::SocketPath(const std::string &dir) {
  return dir + "/QUOVINSvr_VTA.sock";
}

std::string SingleInstance::Encode(const InstanceRequest &request) {
  return request.open ? "open\t" + request.file + "\n" : std::string("show\n");
}

// Accepts "show", or "open", a tab and an absolute path. On false, *out is a default request.
bool SingleInstance::Decode(const std::string &line, InstanceRequest *out) {
  *out = InstanceRequest{};
  if (line == "show") return true;
  if (line.rfind("open\t", 0) != 0) return false;
  std::string file = line.substr(5);
  if (file.empty() || file[0] != '/' || file.size() > kMaxLine) return false;
  // The unsigned type lets UTF-8 bytes from 0x80 up pass; as negative chars they would count as
  // below 0x20.
  for (unsigned char c : file)
    if (c < 0x20 || c == 0x7F) return false;
  out->open = true;
  out->file = std::move(file);
  return true;
}

// False with an empty *error means that another instance holds the lock; other failures fill in
// the text. The lock belongs to the open descriptor, so the kernel drops it even when the process
// dies.
bool SingleInstance::Acquire(std::string *error) {
  error->clear();
  m_lockFd = open(LockPath(m_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_lockFd < 0) {
    *error = "cannot open " + LockPath(m_dir) + ": " + std::strerror(errno);
    return false;
  }
  while (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may change errno.
    const int e = errno;
    close(m_lockFd);
    m_lockFd = -1;
    if (e != EWOULDBLOCK) *error = "cannot lock " + LockPath(m_dir) + ": " + std::strerror(e);
    return false;
  }
  // We hold the lock: a socket file left by an instance that died is stale.
  const std::string path = SocketPath(m_dir);
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    *error = "socket path too long: " + path;
    return false;
  }
  // bind fails on a path that already exists, so the old file has to go first.
  unlink(path.c_str());
  m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(m_listenFd, 8) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (m_listenFd >= 0) close(m_listenFd);
    m_listenFd = -1;
    return false;
  }
  if (pipe2(m_wake, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Acquire has already put the socket in the listening state, so clients that connect before this
// call wait in the backlog. m_sink is set before the thread starts and can be read there without a
// lock.
void SingleInstance::Listen(std::function<void(const InstanceRequest &)> onRequest) {
  if (m_listenFd < 0 || m_thread.joinable()) return;
  m_sink = std::move(onRequest);
  m_thread = std::thread([this] { Serve(); });
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the socket, so a stop wins over a waiting connection.
    if (r < 0 || p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeOne(fd);
    close(fd);
  }
}

// Handles one client at a time on the listening thread. A peer of another user is dropped without
// an answer.
void SingleInstance::ServeOne(int fd) {
  // Only this user may enter the directory; the peer's uid is checked all the same.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
  std::string line;
  InstanceRequest request;
  // The 8 spare bytes leave room for the 5 of "open" and its tab, so a path of kMaxLine bytes
  // still fits.
  if (!ReadLine(fd, kMaxLine + 8, kReadDeadlineMs, &line) || !Decode(line, &request)) {
    WriteAll(fd, "bad\n");
    return;
  }
  // Answered before the callback runs, so the client does not wait for its work; later clients do.
  WriteAll(fd, "ok\n");
  if (m_sink) m_sink(request);
}

// Only connecting is retried. Once connected, the request is sent at most once and the answer gets
// a timeoutMs of its own, so the call can take about twice that time.
bool SingleInstance::HandOver(const std::string &dir, const InstanceRequest &request, int timeoutMs,
                              std::string *error) {
  sockaddr_un addr;
  if (!FillAddress(SocketPath(dir), &addr)) {
    *error = "socket path too long";
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each try takes a new socket, since one whose connect failed is not portably reusable.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      std::string answer;
      bool ok = WriteAll(fd, Encode(request)) && ReadLine(fd, 16, timeoutMs, &answer);
      close(fd);
      if (ok && answer == "ok") return true;
      *error =
          ok ? "the running instance refused the request" : "no answer from the running instance";
      return false;
    }
    const int e = errno;
    close(fd);
    // The first instance holds the lock but may not listen yet.
    if (std::chrono::steady_clock::now() >= end) {
      *error = "cannot reach the running instance: " + std::string(std::strerror(e));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace app
