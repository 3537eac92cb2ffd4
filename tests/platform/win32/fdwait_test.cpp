// Waiting on descriptors: data, time-outs on the process clock, and peers that close or hang up
// reported as closed, on sockets and on ttys.
#include "win32/fdwait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using fdio::Deadline;
using fdio::IoResult;

namespace {

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
    NonBlocking(a);
    NonBlocking(b);
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// A pty pair in raw mode: `line` is the side a program opens as its serial line.
struct Pty {
  int master = -1, line = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    line = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(line, 0);
    termios t;
    tcgetattr(line, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(line, TCSANOW, &t);
  }
  ~Pty() {
    if (line >= 0) close(line);
    if (master >= 0) close(master);
  }
};

TEST(FdWait, ReadsWhatArrivesAndReportsAClosedPeerAsClosed) {
  SocketPair s;
  ASSERT_EQ(write(s.b, "abc", 3), 3);
  char buf[8];
  size_t got = 0;
  EXPECT_EQ(fdio::ReadSome(s.a, buf, sizeof buf, Deadline::In(1000), &got), IoResult::kDone);
  EXPECT_EQ(std::string(buf, got), "abc");
  ASSERT_EQ(write(s.b, "de", 2), 2);
  close(s.b);
  s.b = -1;
  // What was sent before the close is read first, then the close is seen at once.
  EXPECT_EQ(fdio::ReadExact(s.a, buf, 2, Deadline::In(1000), &got), IoResult::kDone);
  EXPECT_EQ(std::string(buf, 2), "de");
  EXPECT_EQ(fdio::ReadSome(s.a, buf, sizeof buf, Deadline::Never(), &got), IoResult::kClosed);
  EXPECT_EQ(fdio::Wait(s.a, POLLIN, Deadline::Never()), IoResult::kDone);  // readable: at EOF
  EXPECT_EQ(fdio::WriteAll(s.a, "x", 1, Deadline::In(1000)), IoResult::kClosed);  // no SIGPIPE
}

TEST(FdWait, AHungUpTtyIsClosedNotSilent) {
  Pty p;
  ASSERT_EQ(write(p.master, "12", 2), 2);
  char buf[8];
  size_t got = 0;
  EXPECT_EQ(fdio::ReadExact(p.line, buf, 2, Deadline::In(2000), &got), IoResult::kDone);
  EXPECT_EQ(got, 2u);
  // No data yet on a live line is a time-out...
  {
    TestClock clock;
    Deadline d = Deadline::In(100);
    std::atomic<int> result{-1};
    std::thread t([&] {
      size_t n = 0;
      result = int(fdio::ReadSome(p.line, buf, sizeof buf, d, &n));
    });
    clock.Advance(99);
    EXPECT_EQ(result.load(), -1);  // at most a false pass while the reader has not started
    clock.Advance(1);
    t.join();
    EXPECT_EQ(result.load(), int(IoResult::kTimedOut));
  }
  // ...the other side going away is a hang-up, reported at once even with no deadline.
  close(p.master);
  p.master = -1;
  EXPECT_EQ(fdio::ReadSome(p.line, buf, sizeof buf, Deadline::Never(), &got), IoResult::kClosed);
  // A wait only says a read will not block; the read then tells the hang-up.
  EXPECT_EQ(fdio::Wait(p.line, POLLIN, Deadline::Never()), IoResult::kDone);
}

TEST(FdWait, DeadlinesFollowTheTestClock) {
  SocketPair s;
  TestClock clock(1000);
  Deadline d = Deadline::In(250);
  EXPECT_EQ(d.RemainingMs(), 250u);
  EXPECT_FALSE(d.Passed());
  clock.Advance(249);
  EXPECT_EQ(d.RemainingMs(), 1u);
  clock.Advance(1);
  EXPECT_TRUE(d.Passed());
  char c;
  size_t got = 0;
  EXPECT_EQ(fdio::ReadSome(s.a, &c, 1, d, &got), IoResult::kTimedOut);
  EXPECT_TRUE(Deadline::In(INFINITE).IsNever());
  EXPECT_FALSE(Deadline::Never().Passed());
}

// A wait with time left counts as a waiter of the test clock, so a test can see it has begun
// before it moves the clock; a look without waiting does not.
TEST(FdWait, WaitsWithTimeLeftCountAsTestClockWaiters) {
  SocketPair s;
  TestClock clock(1000);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = int(fdio::Wait(s.a, POLLIN, Deadline::In(100))); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(100);
  waiter.join();
  EXPECT_EQ(result.load(), int(IoResult::kTimedOut));
  EXPECT_EQ(clock.Waiters(), 0);
  size_t dropped = 0;
  EXPECT_EQ(fdio::Drain(s.a, &dropped), IoResult::kDone);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FdWait, DrainDropsWhatIsQueuedWithoutWaiting) {
  SocketPair s;
  std::string junk(3000, 'j');
  ASSERT_EQ(fdio::WriteAll(s.b, junk.data(), junk.size(), Deadline::In(1000)), IoResult::kDone);
  size_t dropped = 0;
  EXPECT_EQ(fdio::Drain(s.a, &dropped), IoResult::kDone);
  EXPECT_EQ(dropped, junk.size());
  close(s.b);
  s.b = -1;
  EXPECT_EQ(fdio::Drain(s.a, &dropped), IoResult::kClosed);
}

}  // namespace
