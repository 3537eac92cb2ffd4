#include "win32/serial_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <string>

#include "support/pty_pair.h"
#include "support/test_env.h"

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
  s.parity = 2;
  ASSERT_TRUE(a->Configure(s));
  struct termios t;
  ASSERT_EQ(tcgetattr(a->Fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  s.baud = 12345;
  EXPECT_FALSE(a->Configure(s));

  ASSERT_TRUE(a->Write("hello", 5, 500));
  char buf[16] = {};
  size_t got = 0;
  while (got < 5) {
    ssize_t n = b->Read(buf + got, sizeof buf - got, 500);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  EXPECT_EQ(std::string(buf, got), "hello");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b->Read(buf, sizeof buf, 50), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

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

TEST(SerialLine, MissingDeviceIsAnError) {
  std::string err;
  EXPECT_FALSE(serial::OpenSerialLine("/nonexistent/tty", &err));
  EXPECT_NE(err.find("/nonexistent/tty"), std::string::npos);
  EXPECT_FALSE(serial::OpenSerialLine("/dev/null", &err));
}

}  // namespace
