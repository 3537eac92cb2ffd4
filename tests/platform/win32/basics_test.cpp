#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_env.h"
#include "win32/comports.h"
#include "win32/progdir.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace {

TEST(Event, AutoResetReleasesOneWaitAndTimesOut) {
  CEvent e(false, false);
  EXPECT_EQ(e.Wait(10), WAIT_TIMEOUT);
  e.Set();
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);  // reset by the successful wait
  std::thread t([&] { e.Set(); });
  EXPECT_EQ(e.Wait(INFINITE), WAIT_OBJECT_0);
  t.join();
}

TEST(Event, ManualResetStaysSignalled) {
  CEvent e(true, true);
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  e.Reset();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(e.Wait(30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

TEST(Sync, CriticalSectionIsReentrantAndInterlockedCounts) {
  CRITICAL_SECTION cs;
  {
    CLockGuard a(cs);
    CLockGuard b(cs);
  }
  volatile LONG n = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        InterlockedIncrement(&n);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(n, 80000);
  EXPECT_EQ(InterlockedDecrement(&n), 79999);
  EXPECT_EQ(InterlockedCompareExchange(&n, 5, 79999), 79999);
  EXPECT_EQ(n, 5);
}

TEST(Time, FileTimeIsUnixTimeSince1601) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULONGLONG unix100ns = FileTimeToU64(ft) - kFileTimeUnixEpoch;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(double(unix100ns / 10000000ull), double(now), 2.0);
  DWORD a = GetTickCount();
  Sleep(20);
  EXPECT_GE(DWORD(GetTickCount() - a), 20u);
}

TEST(ComPorts, DefaultAndMappedPaths) {
  testenv::ScopedRegistry r;
  EXPECT_EQ(ComPortDevicePath(1), "/dev/ttyS0");
  EXPECT_EQ(ComPortDevicePath(12), "/dev/ttyS11");
  EXPECT_EQ(ComPortDevicePath(0), "");
  ASSERT_TRUE(SetComPortDevicePath(3, "/tmp/pty-a"));
  ASSERT_TRUE(SetComPortDevicePath(3, "/tmp/pty-b"));  // replaces, never two entries
  EXPECT_EQ(ComPortDevicePath(3), "/tmp/pty-b");
  ASSERT_TRUE(SetComPortDevicePath(3, ""));
  EXPECT_EQ(ComPortDevicePath(3), "/dev/ttyS2");
}

TEST(ProgramFolder, IsTheTestBinaryFolder) {
  std::string path = GetProgramPath();
  EXPECT_EQ(GetProgramFolder() + "/basics_test", path);
  char small[4];
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
  EXPECT_EQ(small[3], '\0');
}

}  // namespace

namespace {
// The test helper's ENV list reaches the test process whole.
TEST(TestHarness, EnvironmentListReachesTheTest) {
  ASSERT_NE(std::getenv("QUOVIN_ENV_A"), nullptr);
  EXPECT_STREQ(std::getenv("QUOVIN_ENV_A"), "1");
  ASSERT_NE(std::getenv("QUOVIN_ENV_B"), nullptr);
  EXPECT_STREQ(std::getenv("QUOVIN_ENV_B"), "two words");
  EXPECT_NE(std::getenv("QUOVIN_TEST_TMP"), nullptr);
}
}  // namespace
