// The serial-port library against the serial-module simulator on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "comlyn/comlyn.h"
#include "support/test_env.h"
#include "support/velk_sim.h"
#include "win32/comports.h"
#include "win32/time.h"

namespace {

constexpr uint8_t kPort = 3;

class ComlynSim : public ::testing::Test {
 protected:
  void Start(testenv::VelkSim::Options o) {
    sim_ = std::make_unique<testenv::VelkSim>(dir_.path(), o);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_TRUE(SetComPortDevicePath(kPort, sim_->path()));
    ASSERT_EQ(Comlyn_OpenPort(kPort, 9600, 8, 0, 0), COMLYN_OK);
  }
  void TearDown() override { Comlyn_ClosePort(kPort); }

  uint16_t Send(const char *cmd, std::string *reply, uint32_t timeout = 1000, uint32_t checksum = 0,
                uint16_t *scratch = nullptr) {
    char buf[1024];
    memset(buf, 'x', sizeof buf);
    uint16_t st = Comlyn_SendCommand(kPort, cmd, buf, timeout, checksum, scratch);
    EXPECT_NE(memchr(buf, '\0', sizeof buf), nullptr) << "reply not terminated";
    *reply = buf;
    return st;
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  std::unique_ptr<testenv::VelkSim> sim_;
};

TEST_F(ComlynSim, WireBytesAndRepliesWithoutChecksum) {
  Start({.addresses = {"01"}, .script = "set 01 di=A5 do=3C\n"});
  struct Case {
    const char *command, *wire, *reply;
  } cases[] = {
      {"@01", "@01\\r", ">3CA5"},
      {"$01M", "$01M\\r", "!015050"},
      {"@01DI", "@01DI\\r", "!0103CA5"},
      {"#01Z", "#01Z\\r", "?01"},
  };
  size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    std::string reply;
    uint16_t scratch = 0xFFFF;
    ASSERT_EQ(Send(c.command, &reply, 1000, 0xFFFF0000u, &scratch),
              COMLYN_OK);  // high bits do not count
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(scratch, strlen(c.reply));
    auto rx = sim_->Received();
    ASSERT_EQ(rx.size(), ++n);
    EXPECT_EQ(rx.back(), c.wire);
  }
}

TEST_F(ComlynSim, WireBytesAndRepliesWithChecksum) {
  Start({.checksum = true, .addresses = {"01"}, .script = "set 01 di=A5 do=3C\n"});
  // Sums worked out by hand: '@'+'0'+'1' = 0x40+0x30+0x31 = 0xA1; '$'+'0'+'1'+'M' = 0xD2;
  // '>'+'3'+'C'+'A'+'5' = 0x3E+0x33+0x43+0x41+0x35 = 0x12A -> 2A;
  // '!'+'0'+'1'+'5'+'0'+'5'+'0' = 0x21+0x30+0x31+0x35+0x30+0x35+0x30 = 0x14C -> 4C.
  struct Case {
    const char *command, *wire, *reply;
  } cases[] = {
      {"@01", "@01A1\\r", ">3CA52A"},
      {"$01M", "$01MD2\\r", "!0150504C"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    std::string reply;
    ASSERT_EQ(Send(c.command, &reply, 1000, 1), COMLYN_OK);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(sim_->Received().back(), c.wire);
    EXPECT_TRUE(sim_->LogLines("BADSUM").empty());
  }
  // The '#'+'0'+'1' frame, whatever the module answers ("?01" for a DI counter past the count).
  std::string reply;
  Send("#01", &reply, 300, 1);
  EXPECT_EQ(sim_->Received().back(), "#0184\\r");
}

TEST_F(ComlynSim, ReplyChecksumIsChecked) {
  Start(
      {.checksum = true,
       .script = "#02 => badsum >1234\n#03 => raw >\\r\n#04 => raw >1G\\r\n#05 => reply >1234\n"});
  struct Case {
    const char *command;
    uint16_t status;
    const char *reply;
  } cases[] = {
      {"#02", COMLYN_REPLY_CHECKSUM, ""},  // wrong digits
      {"#03", COMLYN_REPLY_CHECKSUM, ""},  // too short to hold them
      {"#04", COMLYN_REPLY_CHECKSUM, ""},  // not hexadecimal
      {"#05", COMLYN_OK, ">123408"},       // '>'+'1'+'2'+'3'+'4' = 0x3E+0x31+0x32+0x33+0x34 = 0x108
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    std::string reply;
    uint16_t scratch = 77;
    EXPECT_EQ(Send(c.command, &reply, 1000, 1, &scratch), c.status);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(scratch, strlen(c.reply));
  }
}

TEST_F(ComlynSim, OverlongRepliesAreCutAndReported) {
  Start(
      {.script = "#01 => long 1023 B\n#02 => long 1024 C\n#03 => long 5000 D\n#04 => reply >OK\n"});
  std::string reply;
  ASSERT_EQ(Send("#01", &reply), COMLYN_OK);
  EXPECT_EQ(reply, std::string(1023, 'B'));
  EXPECT_EQ(Send("#02", &reply), COMLYN_REPLY_OVERFLOW);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(Send("#03", &reply), COMLYN_REPLY_OVERFLOW);
  EXPECT_EQ(reply, "");
  // The rest of an overlong reply was read to its CR: the next command gets its own reply.
  ASSERT_EQ(Send("#04", &reply), COMLYN_OK);
  EXPECT_EQ(reply, ">OK");
}

// A NUL byte (a line break or framing error reads as one) would cut the text the caller sees
// short of the reply received; in checksum mode the caller would then cut data digits as the
// checksum. Such a reply is an error, read on to its CR.
TEST_F(ComlynSim, ReplyWithANulByteIsAnError) {
  struct Case {
    bool checksum;
    const char *script;
  } cases[] = {
      // ">12" NUL "34" and its checksum: the NUL adds nothing to the sum, so the digits match.
      {true, "#01 => raw >12\\x003408\\r\n#02 => reply >OK\n"},
      {false, "#01 => raw >12\\x0034\\r\n#02 => reply >OK\n"},
      {false, "#01 => raw \\x00>1234\\r\n#02 => reply >OK\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    Start({.checksum = c.checksum, .script = c.script});
    std::string reply;
    uint16_t scratch = 77;
    EXPECT_EQ(Send("#01", &reply, 1000, c.checksum, &scratch), COMLYN_REPLY_GARBLED);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(scratch, 0);
    ASSERT_EQ(Send("#02", &reply, 1000, c.checksum), COMLYN_OK);
    EXPECT_EQ(reply, c.checksum ? ">OKD8" : ">OK");
    Comlyn_ClosePort(kPort);
    sim_.reset();
  }
}

// The time-out runs on the process clock: the command ends when the test has moved it past
// the time-out (and past the silence kept after it), not before.
TEST_F(ComlynSim, SilenceTimesOutWhenItsTimeHasPassed) {
  Start({.script = "#09 => silent\n#08 => raw >NO-CR\n"});
  for (const char *cmd : {"#09", "#08", "#0A"}) {  // silent rule, reply without CR, no module
    SCOPED_TRACE(cmd);
    TestClock clock;
    std::string reply = "junk";
    std::atomic<bool> done{false};
    uint16_t st = 0;
    std::thread command([&] {
      st = Send(cmd, &reply, 200);
      done = true;
    });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(199);
    EXPECT_FALSE(done.load()) << "gave up before its time-out";
    // The time-out, then the silence the line is kept quiet for after it.
    for (int i = 0; i < 20000 && !done.load(); ++i) {
      clock.Advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    command.join();
    EXPECT_EQ(st, COMLYN_TIMEOUT);
    EXPECT_EQ(reply, "");
  }
}

// Time-outs beyond the range of a poll() wait (0xFFFFFFFF is the usual "wait for ever") wait
// for the reply, not give up at once; the process clock never moves here.
TEST_F(ComlynSim, HugeTimeoutWaitsForTheReply) {
  Start({.script = "#01 => delay 300 >SLOW\n"});
  TestClock clock;
  for (uint32_t timeout : {0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(timeout);
    std::string reply;
    ASSERT_EQ(Send("#01", &reply, timeout), COMLYN_OK);
    EXPECT_EQ(reply, ">SLOW");
  }
}

// A reply that comes after the time-out (here 100 ms after it) is dropped, never taken for
// the reply to the next command, even when it would arrive while that command waits.
TEST_F(ComlynSim, LateReplyDoesNotAnswerTheNextCommand) {
  Start({.script = "#01 => delay 300 >LATE\n#02 => delay 150 >ONTIME\n"});
  std::string reply;
  EXPECT_EQ(Send("#01", &reply, 200), COMLYN_TIMEOUT);
  ASSERT_EQ(Send("#02", &reply, 1000), COMLYN_OK);
  EXPECT_EQ(reply, ">ONTIME");
  // Sent right after a late reply has landed, the next command is not answered by it either.
  EXPECT_EQ(Send("#01", &reply, 200), COMLYN_TIMEOUT);
  ASSERT_TRUE(sim_->WaitForLog("TX", 2, 2000));
  ASSERT_EQ(Send("#02", &reply, 1000), COMLYN_OK);
  EXPECT_EQ(reply, ">ONTIME");
}

TEST_F(ComlynSim, SettingsAndBaudChange) {
  Start({.addresses = {"01"}});
  EXPECT_TRUE(sim_->WaitForLast("BAUD", "9600", 2000));
  EXPECT_EQ(Comlyn_ChangePortSettings(kPort, 19200, 8, 0, 0), COMLYN_OK);
  EXPECT_TRUE(sim_->WaitForLast("BAUD", "19200", 2000));
  std::string reply;
  EXPECT_EQ(Send("$01M", &reply), COMLYN_OK);  // still usable after the change

  struct Bad {
    uint32_t baud;
    uint8_t data, parity, stop;
  } bad[] = {{12345, 8, 0, 0}, {0, 8, 0, 0},    {9600, 4, 0, 0}, {9600, 9, 0, 0},
             {9600, 8, 3, 0},  {9600, 8, 0, 1}, {9600, 8, 0, 3}};
  for (const auto &b : bad) {
    SCOPED_TRACE(b.baud);
    EXPECT_EQ(Comlyn_ChangePortSettings(kPort, b.baud, b.data, b.parity, b.stop),
              COMLYN_BAD_SETTINGS);
  }
  EXPECT_EQ(Send("$01M", &reply), COMLYN_OK);  // a refused change leaves the port as it was
  EXPECT_EQ(Comlyn_ChangePortSettings(kPort, 9600, 8, 0, 2), COMLYN_OK);
  // Settings are read back: the simulator's pty keeps 8 data bits and no parity, so asking
  // for 7 or for parity fails though the driver took the call.
  EXPECT_EQ(Comlyn_ChangePortSettings(kPort, 9600, 7, 2, 2), COMLYN_REOPEN);
  EXPECT_EQ(Send("$01M", &reply), COMLYN_NOT_OPEN);
  EXPECT_EQ(Comlyn_OpenPort(kPort, 9600, 7, 0, 0), COMLYN_BAD_SETTINGS);
  EXPECT_EQ(Comlyn_OpenPort(kPort, 9600, 8, 1, 0), COMLYN_BAD_SETTINGS);
  EXPECT_EQ(Send("$01M", &reply), COMLYN_NOT_OPEN);
  ASSERT_EQ(Comlyn_OpenPort(kPort, 9600, 8, 0, 0), COMLYN_OK);

  Comlyn_ClosePort(kPort);
  EXPECT_EQ(Comlyn_ChangePortSettings(kPort, 9600, 8, 0, 0), COMLYN_REOPEN);
  EXPECT_EQ(Send("$01M", &reply), COMLYN_NOT_OPEN);
  EXPECT_EQ(Comlyn_ChangePortSettings(200, 9600, 8, 0, 0), COMLYN_REOPEN);  // never opened
  // Reopened with the settings, as the callers do after status 8.
  ASSERT_EQ(Comlyn_OpenPort(kPort, 9600, 8, 0, 0), COMLYN_OK);
  EXPECT_EQ(Send("$01M", &reply), COMLYN_OK);
}

TEST_F(ComlynSim, OpenAndArgumentErrors) {
  Start({.addresses = {"01"}});
  EXPECT_EQ(Comlyn_OpenPort(0, 9600, 8, 0, 0), COMLYN_BAD_SETTINGS);
  EXPECT_EQ(Comlyn_OpenPort(kPort, 9601, 8, 0, 0), COMLYN_BAD_SETTINGS);
  ASSERT_TRUE(SetComPortDevicePath(7, dir_.file("no-such-tty")));
  EXPECT_EQ(Comlyn_OpenPort(7, 9600, 8, 0, 0), COMLYN_OPEN_FAILED);
  ASSERT_TRUE(SetComPortDevicePath(8, dir_.path()));  // not a tty
  EXPECT_EQ(Comlyn_OpenPort(8, 9600, 8, 0, 0), COMLYN_OPEN_FAILED);
  char reply[1024] = "junk";
  EXPECT_EQ(Comlyn_SendCommand(7, "$01M", reply, 100, 0, nullptr), COMLYN_NOT_OPEN);
  EXPECT_STREQ(reply, "");

  // The refused open of kPort above left it closed; open it again.
  ASSERT_EQ(Comlyn_OpenPort(kPort, 9600, 8, 0, 0), COMLYN_OK);
  EXPECT_EQ(Comlyn_SendCommand(kPort, nullptr, reply, 100, 0, nullptr), COMLYN_BAD_ARGUMENT);
  EXPECT_EQ(Comlyn_SendCommand(kPort, "$01M", nullptr, 100, 0, nullptr), COMLYN_BAD_ARGUMENT);
  EXPECT_EQ(Comlyn_SendCommand(kPort, "$01\rM", reply, 100, 0, nullptr), COMLYN_BAD_ARGUMENT);
  std::string longCmd(COMLYN_MAX_COMMAND + 1, 'A');
  EXPECT_EQ(Comlyn_SendCommand(kPort, longCmd.c_str(), reply, 100, 0, nullptr),
            COMLYN_BAD_ARGUMENT);
  EXPECT_TRUE(sim_->Received().empty());  // nothing refused reached the line
  EXPECT_EQ(Comlyn_SendCommand(kPort, "$01M", reply, 1000, 0, nullptr), COMLYN_OK);
  EXPECT_STREQ(reply, "!015050");
}

TEST_F(ComlynSim, TwoThreadsOnOnePortNeverInterleave) {
  std::string a(60, 'A'), b(60, 'B');
  Start({.script = "$01" + a + " => reply >" + a + "\n$01" + b + " => reply >" + b + "\n"});
  std::atomic<int> bad{0};
  auto worker = [&](const std::string &body) {
    std::string cmd = "$01" + body;
    for (int i = 0; i < 40; ++i) {
      char reply[1024];
      if (Comlyn_SendCommand(kPort, cmd.c_str(), reply, 2000, 0, nullptr) != COMLYN_OK ||
          reply != ">" + body)
        ++bad;
    }
  };
  std::thread t1(worker, a), t2(worker, b);
  t1.join();
  t2.join();
  EXPECT_EQ(bad.load(), 0);
  auto rx = sim_->Received();
  ASSERT_EQ(rx.size(), 80u);
  for (auto &r : rx) EXPECT_TRUE(r == "$01" + a + "\\r" || r == "$01" + b + "\\r") << r;
}

TEST_F(ComlynSim, CloseDuringACommandWaitsForIt) {
  Start({.script = "#01 => delay 200 >SLOW\n"});
  std::string reply;
  uint16_t st = 0xFFFF;
  std::thread t([&] { st = Send("#01", &reply, 1000); });
  ASSERT_TRUE(sim_->WaitForLog("RX", 1, 2000));
  Comlyn_ClosePort(kPort);  // waits for the command in flight
  t.join();
  EXPECT_EQ(st, COMLYN_OK);
  EXPECT_EQ(reply, ">SLOW");
  EXPECT_EQ(Send("#01", &reply, 100), COMLYN_NOT_OPEN);
}

TEST_F(ComlynSim, RoutedPortFollowsTheRoute) {
  Start({.addresses = {"01"}});
  testenv::VelkSim other(dir_.path(), {.modules = {"01 dio name=5090CARD"}, .name = "card"});
  ASSERT_TRUE(other.ok()) << other.error();
  std::string reply;
  ASSERT_EQ(Send("$01M", &reply), COMLYN_OK);
  EXPECT_EQ(reply, "!015050");
  Comlyn_RoutePort(kPort, other.path().c_str());
  ASSERT_EQ(Send("$01M", &reply), COMLYN_OK);
  EXPECT_EQ(reply, "!015090CARD");
  EXPECT_TRUE(other.WaitForLast("BAUD", "9600", 2000));  // the port's settings go along
  Comlyn_RoutePort(kPort, "");
  EXPECT_EQ(Send("$01M", &reply, 100), COMLYN_TIMEOUT);
  // A route to a tty that cannot be opened fails at every command until it is changed.
  Comlyn_RoutePort(kPort, dir_.file("missing-tty").c_str());
  EXPECT_EQ(Send("$01M", &reply, 100), COMLYN_OPEN_FAILED);
  EXPECT_EQ(Send("$01M", &reply, 100), COMLYN_OPEN_FAILED);
  Comlyn_RoutePort(kPort, nullptr);
  ASSERT_EQ(Send("$01M", &reply), COMLYN_OK);
  EXPECT_EQ(reply, "!015050");
  EXPECT_EQ(sim_->Received().size(), 2u);
  EXPECT_EQ(other.Received().size(), 1u);
}

// A line that hangs up during a command (the other side of the pty closes, an adapter is
// pulled) ends it at once with the read-error status, whatever its time-out: the process
// clock never moves here, so no time-out can end it.
TEST(ComlynHangUp, EndsTheCommandAtOnceWithTheReadError) {
  testenv::ScopedRegistry registry;
  for (uint32_t timeout : {200u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(timeout);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    ASSERT_TRUE(SetComPortDevicePath(kPort, ptsname(master)));
    ASSERT_EQ(Comlyn_OpenPort(kPort, 9600, 8, 0, 0), COMLYN_OK);
    TestClock clock;
    std::promise<uint16_t> status;
    auto ended = status.get_future();
    std::thread command([&] {
      char reply[1024];
      status.set_value(Comlyn_SendCommand(kPort, "$01M", reply, timeout, 0, nullptr));
    });
    // The command is on the line; then the line hangs up.
    std::string got;
    while (got.find('\r') == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 20000), 1);
      char buf[64];
      ssize_t n = read(master, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "$01M\r");
    close(master);
    if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the command waits on a hung-up line";
      std::abort();  // the thread cannot be joined
    }
    command.join();
    EXPECT_EQ(ended.get(), COMLYN_READ_ERROR);
    Comlyn_ClosePort(kPort);
  }
}

}  // namespace
