#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_util.h"

#include "support/test_env.h"
#include "win32/comports.h"
#include "win32/fileio.h"
#include "win32/profile.h"
#include "win32/progdir.h"
#include "win32/registry.h"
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

// ---- the files of the two stores

// A store that keeps its data in one file: where the file is, a write and a read back.
struct FileStore {
  const char *name;
  std::function<std::string()> path;
  std::function<bool(DWORD)> write;
  std::function<DWORD()> read;  // 0 when the value cannot be read
};

std::vector<FileStore> Stores(const testenv::ScopedRegistry &r, const testenv::TempDir &d) {
  std::string ini = d.file("store.ini");
  return {
      {"INI file", [ini] { return ini; },
       [ini](DWORD v) {
         return WritePrivateProfileStringA("S", "k", std::to_string(v).c_str(), ini.c_str()) !=
                FALSE;
       },
       [ini] { return DWORD(GetPrivateProfileIntA("S", "k", 0, ini.c_str())); }},
      {"registry hive", [&r] { return r.hklm(); },
       [](DWORD v) { return reg::WriteDword(HKEY_LOCAL_MACHINE, "Store", "k", v); },
       [] {
         DWORD v = 0;
         return reg::ReadDword(HKEY_LOCAL_MACHINE, "Store", "k", &v) ? v : 0;
       }},
  };
}

// Names in dir that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> out;
  for (auto &e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
  }
  return out;
}

std::string BaseName(const std::string &p) { return std::filesystem::path(p).filename().string(); }
std::string DirName(const std::string &p) {
  return std::filesystem::path(p).parent_path().string();
}

// The pid of a child that has exited and been reaped.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

// A write through a symbolic link (absolute, relative, or a chain of two) replaces the file
// the link names; the link stays a link and no temporary file is left on either side.
TEST(StoreFiles, ASymlinkedFileStaysALink) {
  enum LinkKind { kAbsolute, kRelative, kChain };
  for (LinkKind kind : {kAbsolute, kRelative, kChain}) {
    testenv::ScopedRegistry r;
    testenv::TempDir d, elsewhere;
    for (const FileStore &s : Stores(r, d)) {
      SCOPED_TRACE(std::string(s.name) + " link kind " + std::to_string(kind));
      std::string real = elsewhere.file(BaseName(s.path()) + ".real");
      testenv::WriteFile(real, "");
      ASSERT_TRUE(s.write(1));  // the store's own first content, then moved away
      std::filesystem::rename(s.path(), real);
      std::string linkTarget = real;
      if (kind == kRelative)
        linkTarget = std::filesystem::relative(real, DirName(s.path())).string();
      if (kind == kChain) {
        linkTarget = elsewhere.file(BaseName(s.path()) + ".hop");
        std::filesystem::create_symlink(real, linkTarget);
      }
      std::filesystem::create_symlink(linkTarget, s.path());
      ASSERT_EQ(s.read(), 1u);
      ASSERT_TRUE(s.write(2));
      ASSERT_TRUE(s.write(3));
      EXPECT_TRUE(std::filesystem::is_symlink(s.path()));
      EXPECT_EQ(s.read(), 3u);
      EXPECT_NE(testenv::ReadFile(real).find('3'), std::string::npos);
      EXPECT_EQ(NamesStartingWith(elsewhere.path(), BaseName(real) + ".tmp").size(), 0u);
      EXPECT_EQ(NamesStartingWith(DirName(s.path()), BaseName(s.path()) + ".tmp").size(), 0u);
    }
  }
}

// A process killed while it writes leaves its temporary file; the next write removes it, and
// the temporary files of live processes stay.
TEST(StoreFiles, TemporariesOfDeadProcessesAreRemovedAtTheNextWrite) {
  testenv::ScopedRegistry r;
  testenv::TempDir d;
  for (const FileStore &s : Stores(r, d)) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.write(1));
    const std::string file = s.path(), dir = DirName(file), prefix = BaseName(file) + ".tmp.";
    // A real kill -9 in the middle of a write.
    pid_t pid = fork();
    if (pid == 0) {
      fileio::AtomicFile f(file);
      f.Write("partial", 7);
      kill(getpid(), SIGKILL);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(NamesStartingWith(dir, prefix).size(), 1u);
    // The older naming (a counter after the pid) of a dead process, and a live process's file.
    testenv::WriteFile(dir + "/" + prefix + std::to_string(DeadPid()) + ".7", "old");
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t live = fork();
    if (live == 0) {
      char c;
      close(hold[1]);
      (void)!read(hold[0], &c, 1);
      _exit(0);
    }
    close(hold[0]);
    const std::string liveTemp = prefix + std::to_string(live) + ".abcdef";
    testenv::WriteFile(dir + "/" + liveTemp, "in flight");
    // Names that only look alike stay too.
    const std::vector<std::string> others = {prefix + "x.1", BaseName(file) + ".tmpABCDEF",
                                             prefix + std::to_string(DeadPid())};
    for (auto &o : others) testenv::WriteFile(dir + "/" + o, "");

    ASSERT_TRUE(s.write(2));
    std::vector<std::string> left = NamesStartingWith(dir, prefix);
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {liveTemp, others[0], others[2]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    EXPECT_EQ(s.read(), 2u);

    close(hold[1]);
    ASSERT_EQ(waitpid(live, &status, 0), live);
    ASSERT_TRUE(s.write(3));
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + liveTemp));
    for (auto &o : others) std::filesystem::remove(dir + "/" + o);
  }
}

// Links planted at every name the writer might pick are never followed: the file they name
// keeps its content and the store's file gets the new one.
TEST(StoreFiles, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  testenv::ScopedRegistry r;
  testenv::TempDir d, elsewhere;
  for (const FileStore &s : Stores(r, d)) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.write(1));
    const std::string victim = elsewhere.file(std::string(s.name) + ".victim");
    testenv::WriteFile(victim, "keep");
    const std::string stem = s.path() + ".tmp." + std::to_string(getpid()) + ".";
    for (int i = 0; i < 200; ++i) std::filesystem::create_symlink(victim, stem + std::to_string(i));
    ASSERT_TRUE(s.write(2));
    EXPECT_EQ(testenv::ReadFile(victim), "keep");
    EXPECT_EQ(s.read(), 2u);
    EXPECT_FALSE(std::filesystem::is_symlink(s.path()));
    for (int i = 0; i < 200; ++i) std::filesystem::remove(stem + std::to_string(i));
  }
}

// A new file gets the usual permissions, a replaced one keeps its own; a file that cannot be
// created leaves nothing behind.
TEST(StoreFiles, AtomicFileKeepsPermissionsAndCleansUp) {
  testenv::TempDir d;
  const std::string p = d.file("f");
  ASSERT_TRUE(fileio::AtomicReplace(p, "one"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  ASSERT_EQ(chmod(p.c_str(), 0604), 0);
  {
    fileio::AtomicFile f(p);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_NE(f.temporary().find(p + ".tmp." + std::to_string(getpid()) + "."), std::string::npos);
    ASSERT_TRUE(f.Write("two", 3));
    // Abandoned: the file is untouched and the temporary file goes.
  }
  EXPECT_EQ(testenv::ReadFile(p), "one");
  ASSERT_TRUE(fileio::AtomicReplace(p, "three"));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(testenv::ReadFile(p), "three");
  fileio::AtomicFile bad(d.file("no/such/dir/f"));
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.Commit());
  EXPECT_NE(bad.error().find("temporary"), std::string::npos) << bad.error();
  EXPECT_EQ(NamesStartingWith(d.path(), "f.tmp").size(), 0u);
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
