// The test clock: ticks, system time, sleeps and timed waits move only when the test says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "win32/fdwait.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace {

TEST(TestClock, TicksWrapAtThirtyTwoBitsAndTheSystemTimeFollows) {
  TestClock clock;  // 5 s before the wrap
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu - 4999u);
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  clock.Advance(6000);
  EXPECT_EQ(GetTickCount(), 1000u);
  EXPECT_EQ(GetTickCount64(), 0x100000000ull + 1000u);
  FILETIME after;
  GetSystemTimeAsFileTime(&after);
  EXPECT_EQ(FileTimeToU64(after) - FileTimeToU64(before), 6000ull * 10000);
  // Elapsed time in DWORD arithmetic is right across the wrap.
  EXPECT_EQ(DWORD(GetTickCount() - DWORD(0xFFFFFFFFu - 4999u)), 6000u);
}

TEST(TestClock, SleepEndsOnlyWhenTheClockPassesItsTime) {
  TestClock clock(1000);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    Sleep(100);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(99);
  // The sleeper is still parked on the clock after seeing 99 ms pass.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(woke);
  clock.Advance(1);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(TestClock, AnAdvanceMadeOnceAWaiterIsSeenAlwaysCounts) {
  // The wait's end is fixed when the waiter is counted: an Advance right after
  // WaitForWaiters can never push it further out (a lost round hangs until the time-out).
  TestClock clock(0);
  for (int round = 0; round < 300; ++round) {
    std::thread sleeper([] { Sleep(10); });
    std::thread waiter([] {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> l(m);
      ClockWaitFor(l, cv, 10, [] { return false; });
    });
    ASSERT_TRUE(clock.WaitForWaiters(2));
    clock.Advance(10);
    sleeper.join();
    waiter.join();
  }
}

TEST(TestClock, DescriptorWaitsAreWaitersButNotSleepers) {
  TestClock clock(0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::thread reader([&] {
    char c;
    size_t got = 0;
    fdio::ReadSome(fds[0], &c, 1, fdio::Deadline::In(100), &got);  // ends by the byte below
    Sleep(10);
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(clock.WaitForSleepers(1, std::chrono::milliseconds(50)));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // now in the pause
  clock.Advance(10);
  reader.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(TestClock, TimedWaitsEndByTheClockOrByTheirCondition) {
  TestClock clock(0);
  CEvent ev;
  std::atomic<DWORD> first{1234}, second{1234};
  std::thread t([&] {
    first = ev.Wait(500);   // times out when the clock passes 500 ms
    second = ev.Wait(500);  // ends by the event
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(499);
  EXPECT_EQ(first.load(), 1234u);
  clock.Advance(1);
  while (first.load() == 1234u) std::this_thread::yield();
  EXPECT_EQ(first.load(), WAIT_TIMEOUT);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ev.Set();
  t.join();
  EXPECT_EQ(second.load(), WAIT_OBJECT_0);
  EXPECT_EQ(clock.Now(), 500u);
}

TEST(TestClock, WaitersReturnWhenTheClockGoesAndTheSystemClockComesBack) {
  std::thread t;
  {
    TestClock clock(0);
    t = std::thread([] { Sleep(1000000); });
    ASSERT_TRUE(clock.WaitForWaiters(1));
  }
  t.join();  // ended by the clock's destruction, not after 1000 s
  EXPECT_FALSE(TestClockInstalled());
  ULONGLONG a = GetTickCount64();
  Sleep(2);
  EXPECT_GE(GetTickCount64(), a + 2);
}

}  // namespace
