// Waiting on file descriptors (sockets, ttys, pipes) against deadlines of the process clock,
// with one result for every reader and writer of the system. A peer that closed its end or a
// line that hung up is kClosed, never "no data yet"; the deadline is read from GetTickCount64,
// so a test clock (win32/time.h) drives these waits too.
#pragma once
#include <poll.h>
#include <sys/types.h>

#include <cstddef>

#include "win32/time.h"
#include "win32/types.h"

namespace fdio {

enum class IoResult {
  kDone,      // the wait was satisfied (ready, or every byte moved)
  kTimedOut,  // the deadline passed first
  kClosed,    // end of file, the peer closed, the line hung up (EIO on a tty, EPIPE, ECONNRESET)
  kError,     // anything else: poll or the call failed, POLLERR, POLLNVAL
};
const char *IoResultName(IoResult r);

// A point on the process clock, or never.
class Deadline {
 public:
  // ms from now; INFINITE (0xFFFFFFFF) means never.
  static Deadline In(DWORD ms);
  static Deadline InMs64(ULONGLONG ms);
  static Deadline Never() { return Deadline(~0ull); }
  bool IsNever() const { return at_ == ~0ull; }
  // The earlier of the two (a slice of a longer wait that must not outlast it).
  Deadline EarlierOf(const Deadline &o) const { return at_ <= o.at_ ? *this : o; }
  bool Passed() const;
  // Milliseconds left (0 once passed; ~0 for never).
  ULONGLONG RemainingMs() const;
  // The poll(2) time-out for the next wait: what is left, cut to a slice while a test clock
  // runs, -1 for never.
  int PollTimeout() const;

 private:
  explicit Deadline(ULONGLONG at) : at_(at) {}
  ULONGLONG at_;
};

// Every descriptor given to these calls is non-blocking (O_NONBLOCK).

// Waits until fd has one of `events` (POLLIN, POLLOUT) or the deadline passes. kDone means the
// next call will not block (a read may then find the end: ReadSome tells kClosed); kClosed
// when the descriptor hung up without becoming ready.
IoResult Wait(int fd, short events, const Deadline &d);
// Waits for any of n descriptors; their revents are filled in when kDone. No hang-up mapping:
// the caller reads revents. While a test clock is installed, a wait with time left counts as
// one of its waiters (TestClock::WaitForWaiters).
IoResult WaitAny(struct pollfd *fds, size_t n, const Deadline &d);

// Reads what is there, at least one byte, waiting until the deadline for the first. *got is
// the count (0 unless kDone).
IoResult ReadSome(int fd, void *buf, size_t size, const Deadline &d, size_t *got);
// Reads exactly size bytes before the deadline; *got (when given) says how many came.
IoResult ReadExact(int fd, void *buf, size_t size, const Deadline &d, size_t *got = nullptr);
// Writes every byte before the deadline (sockets without SIGPIPE).
IoResult WriteAll(int fd, const void *buf, size_t size, const Deadline &d);
// Reads and drops what is queued now, without waiting. kClosed when the peer has closed.
IoResult Drain(int fd, size_t *dropped = nullptr);

}  // namespace fdio
