/*
 * Reads, writes and waits on file descriptors under a deadline. A Deadline is a fixed point on the
 * GetTickCount64 clock, not a duration, so one object passed through several calls bounds them all
 * together. Polling happens in WaitAny; Wait and ReadSome turn its events into a result, ReadExact
 * and Drain repeat ReadSome, and WriteAll alternates between sending and Wait. The results keep a
 * timeout, a closed peer and other errors apart.
 */
#include "win32/fdwait.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace fdio {

const char *IoResultName(IoResult r) {
  switch (r) {
    case IoResult::kDone:
      return "done";
    case IoResult::kTimedOut:
      return "timed out";
    case IoResult::kClosed:
      return "closed";
    case IoResult::kError:
      return "error";
  }
  return "?";
}

Deadline Deadline::In(DWORD ms) { return ms == INFINITE ? Never() : InMs64(ms); }

Deadline Deadline::InMs64(ULONGLONG ms) {
  ULONGLONG now = GetTickCount64();
  // Saturates instead of wrapping, and stops one below the ~0ull that RemainingMs returns for
  // "never", so a huge finite wait stays finite. With now at 1000, 500 ms gives a deadline of
  // 1500.
  return Deadline(ms >= ~0ull - now ? ~0ull - 1 : now + ms);
}

bool Deadline::Passed() const { return !IsNever() && GetTickCount64() >= at_; }

ULONGLONG Deadline::RemainingMs() const {
  if (IsNever()) return ~0ull;
  ULONGLONG now = GetTickCount64();
  return now >= at_ ? 0 : at_ - now;
}

int Deadline::PollTimeout() const {
  // Under a test clock an endless wait polls in 1 ms steps instead of blocking, so WaitAny keeps
  // coming back round.
  if (IsNever()) return TestClockInstalled() ? 1 : -1;
  return ClockPollSliceMs(RemainingMs());
}

namespace {
bool IsClosedErrno(int e) { return e == EIO || e == EPIPE || e == ECONNRESET || e == ENOTCONN; }
}  // namespace

IoResult WaitAny(struct pollfd *fds, size_t n, const Deadline &d) {
  // A wait that can last is one a test clock's user may wait for, to advance the clock past
  // it; a look without waiting (no time left) is not.
  std::optional<ClockWaitScope> mark;
  if (TestClockInstalled() && d.RemainingMs() > 0) mark.emplace();
  for (;;) {
    for (size_t i = 0; i < n; ++i) fds[i].revents = 0;
    // The timeout is worked out again on each pass, so a signal or the end of a slice does not
    // lengthen the wait. A deadline that has already passed still gets one poll.
    int r = ::poll(fds, nfds_t(n), d.PollTimeout());
    if (r > 0) return IoResult::kDone;
    if (r < 0 && errno != EINTR) return IoResult::kError;
    if (r == 0 && d.Passed()) return IoResult::kTimedOut;
  }
}

IoResult Wait(int fd, short events, const Deadline &d) {
  struct pollfd p = {fd, events, 0};
  IoResult r = WaitAny(&p, 1, d);
  if (r != IoResult::kDone) return r;
  // poll sets POLLNVAL for a descriptor that is not open, which is a caller's error and not a
  // closed line.
  if (p.revents & POLLNVAL) return IoResult::kError;
  if (p.revents & events) return IoResult::kDone;  // readable data comes before a hang-up
  if (p.revents & POLLHUP) return IoResult::kClosed;
  return IoResult::kError;  // POLLERR
}

IoResult ReadSome(int fd, void *buf, size_t size, const Deadline &d, size_t *got) {
  *got = 0;
  // Without this, read would return 0 for the empty request and look like the end of the file.
  if (size == 0) return IoResult::kDone;
  for (;;) {
    // Reading comes before polling, so data already there is returned even when the deadline has
    // passed. The deadline bounds the polls and not the reads, so the descriptor should be
    // non-blocking.
    ssize_t n = ::read(fd, buf, size);
    if (n > 0) {
      *got = size_t(n);
      return IoResult::kDone;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && IsClosedErrno(errno)) return IoResult::kClosed;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kError;
    // n == 0: end of file on a socket or pipe; on a tty with VMIN 0 simply nothing there, so
    // ask poll whether the line hung up.
    struct pollfd p = {fd, POLLIN, 0};
    IoResult r = WaitAny(&p, 1, d);
    if (r != IoResult::kDone) return r;
    if (p.revents & POLLNVAL) return IoResult::kError;
    if (p.revents & POLLIN) {
      n = ::read(fd, buf, size);
      if (n > 0) {
        *got = size_t(n);
        return IoResult::kDone;
      }
      if (n == 0) return IoResult::kClosed;  // readable yet empty: the end
      // The data can be gone again by the time of the read, for instance when another reader took
      // it; start over under the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return IsClosedErrno(errno) ? IoResult::kClosed : IoResult::kError;
    }
    if (p.revents & POLLHUP) return IoResult::kClosed;
    return IoResult::kError;
  }
}

IoResult ReadExact(int fd, void *buf, size_t size, const Deadline &d, size_t *got) {
  size_t done = 0;
  IoResult r = IoResult::kDone;
  while (done < size) {
    size_t n = 0;
    r = ReadSome(fd, static_cast<char *>(buf) + done, size - done, d, &n);
    if (r != IoResult::kDone) break;
    done += n;
  }
  // The count is reported whatever the outcome: 10 bytes wanted and 4 received before the deadline
  // give 4 and kTimedOut.
  if (got) *got = done;
  return r;
}

IoResult WriteAll(int fd, const void *buf, size_t size, const Deadline &d) {
  const char *p = static_cast<const char *>(buf);
  bool socket = true;
  while (size > 0) {
    // send comes first because MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
    // The first ENOTSOCK switches to write for the rest of the call.
    ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, p, size);
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n > 0) {
      p += n;
      size -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && IsClosedErrno(errno)) return IoResult::kClosed;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kError;
    IoResult r = Wait(fd, POLLOUT, d);
    if (r != IoResult::kDone) return r;
  }
  return IoResult::kDone;
}

IoResult Drain(int fd, size_t *dropped) {
  char buf[512];
  size_t total = 0;
  IoResult r = IoResult::kDone;
  for (;;) {
    size_t n = 0;
    r = ReadSome(fd, buf, sizeof buf, Deadline::InMs64(0), &n);
    if (r != IoResult::kDone) break;
    total += n;
  }
  if (dropped) *dropped = total;
  // Running out of data shows up as a timeout of the zero deadline, which is the normal end here.
  // A closed line is still reported.
  return r == IoResult::kTimedOut ? IoResult::kDone : r;
}

}  // namespace fdio
