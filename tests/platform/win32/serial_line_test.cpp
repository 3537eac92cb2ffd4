#include "win32/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/pty_pair.h"
#include "support/test_env.h"
#include "win32/time.h"

namespace {

TEST(SerialLine, OneLinePerTtyAndBytesCrossThePair) {
  testenv::TempDir d;
  testenv::PtyPair pair(d.path());
  ASSERT_TRUE(pair.ok());
  std::string err;
  auto a = serial::OpenSerialLine(pair.a(), &err);
  ASSERT_TRUE(a) << err;
  auto again = serial::OpenSerialLine(pair.a());
  EXPECT_EQ(a.get(), again.get());
  EXPECT_TRUE(serial::IsSerialLineOpen(pair.a()));
  auto b = serial::OpenSerialLine(pair.b(), &err);
  ASSERT_TRUE(b) << err;
  serial::LineSettings s;
  s.baud = 19200;
  s.stopBits = 2;
  ASSERT_TRUE(a->Configure(s));
  EXPECT_TRUE(a->Configured());
  struct termios t;
  ASSERT_EQ(tcgetattr(a->Fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  s.baud = 12345;
  EXPECT_FALSE(a->Configure(s));
  EXPECT_TRUE(a->Configured()) << "a rate refused before reaching the driver changes nothing";
  EXPECT_EQ(a->Settings().baud, 19200u);

  ASSERT_EQ(a->Write("hello", 5, fdio::Deadline::In(500)), fdio::IoResult::kDone);
  char buf[16] = {};
  size_t got = 0;
  while (got < 5) {
    size_t n = 0;
    ASSERT_EQ(b->Read(buf + got, sizeof buf - got, fdio::Deadline::In(5000), &n),
              fdio::IoResult::kDone);
    got += n;
  }
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_EQ(b->Read(buf, sizeof buf, fdio::Deadline::In(0), &got), fdio::IoResult::kTimedOut);
  EXPECT_EQ(got, 0u);

  // Another process cannot take the line this process holds.
  std::string cmd =
      "/usr/bin/python3 -c \"import os, fcntl, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)\n"
      "try:\n    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\nexcept BlockingIOError:\n    "
      "sys.exit(7)\n\" " +
      pair.a();
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

  again.reset();
  a.reset();
  EXPECT_FALSE(serial::IsSerialLineOpen(pair.a()));
}

// Settings are read back after they are applied: a pty keeps 8 data bits and no parity, so
// asking it for anything else fails, though the driver reported success.
TEST(SerialLine, SettingsTheDriverDidNotTakeFailTheConfigure) {
  testenv::TempDir d;
  testenv::PtyPair pair(d.path());
  ASSERT_TRUE(pair.ok());
  auto a = serial::OpenSerialLine(pair.a());
  ASSERT_TRUE(a);
  const struct {
    const char *name;
    int dataBits, parity, stopBits;
    bool taken;
  } cases[] = {
      {"8N1", 8, 0, 0, true},     {"8N2", 8, 0, 2, true},  {"7N1", 7, 0, 0, false},
      {"8E1", 8, 2, 0, false},    {"8O1", 8, 1, 0, false}, {"7E1", 7, 2, 0, false},
      {"8 mark", 8, 3, 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    serial::LineSettings s;
    s.baud = 9600;
    s.dataBits = c.dataBits;
    s.parity = c.parity;
    s.stopBits = c.stopBits;
    EXPECT_EQ(a->Configure(s), c.taken);
    EXPECT_EQ(a->Configured(), c.taken);
  }
}

// A line whose other side closes is closed at once, never a wait for data until the
// deadline: the process clock stands still here, so only the hang-up can end these reads.
TEST(SerialLine, AHangUpEndsAReadAtOnce) {
  for (bool never : {false, true}) {
    SCOPED_TRACE(never);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    auto line = serial::OpenSerialLine(ptsname(master));
    ASSERT_TRUE(line);
    TestClock clock;
    std::promise<fdio::IoResult> result;
    auto ended = result.get_future();
    std::thread reader([&] {
      char buf[8];
      size_t got = 0;
      result.set_value(line->Read(buf, sizeof buf,
                                  never ? fdio::Deadline::Never() : fdio::Deadline::In(200), &got));
    });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    close(master);
    if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits on a hung-up line";
      std::abort();  // the thread cannot be joined
    }
    reader.join();
    EXPECT_EQ(ended.get(), fdio::IoResult::kClosed);
  }
}

// After a time-out the line is kept until it has been silent: what arrives meanwhile (the
// late reply) is dropped, and the silence is counted on the process clock.
TEST(SerialLine, QuietAndFlushDropsWhatArrivesUntilTheLineIsSilent) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  termios t;
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  auto line = serial::OpenSerialLine(ptsname(master));
  ASSERT_TRUE(line);
  // The late reply is on the line when the quiet begins.
  ASSERT_EQ(write(master, "LATE", 4), 4);
  for (int i = 0; i < 20000; ++i) {
    int queued = -1;
    ioctl(line->Fd(), FIONREAD, &queued);
    if (queued == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TestClock clock;
  size_t dropped = 0;
  std::atomic<bool> done{false};
  std::thread quiet([&] {
    dropped = line->QuietAndFlush(100, 1000);
    done = true;
  });
  // It has taken the bytes and waits for silence: that ends once the line has been silent
  // for 100 ms of the process clock.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(99);
  EXPECT_FALSE(done.load());
  clock.Advance(1);
  quiet.join();
  EXPECT_EQ(dropped, 4u);
  char buf[8];
  size_t got = 0;
  EXPECT_EQ(line->Read(buf, sizeof buf, fdio::Deadline::In(0), &got), fdio::IoResult::kTimedOut);
  line.reset();
  close(master);
}

TEST(SerialLine, MissingDeviceIsAnError) {
  std::string err;
  EXPECT_FALSE(serial::OpenSerialLine("/nonexistent/tty", &err));
  EXPECT_NE(err.find("/nonexistent/tty"), std::string::npos);
  EXPECT_FALSE(serial::OpenSerialLine("/dev/null", &err));
}

}  // namespace
