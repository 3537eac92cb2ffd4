// The developer trace: categories from QUOVIN_DEBUG, one whole line per event, silence when off.
#include "win32/trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Trace, CategoriesComeFromTheSpecification) {
  struct Case {
    const char *categories;
    // Masks of the categories that must be on and off; a bit in neither mask is not checked.
    unsigned on, off;
  };
  // The list may hold a space after a comma. Names must match in full, so polling does not switch
  // on poll, and unknown names are ignored.
  const Case cases[] = {
      {"poll", kTracePoll, kTraceModbus | kTraceRpc},
      {"modbus, serial", kTraceModbus | kTraceSerial, kTracePoll},
      {"rpc,link,io", kTraceRpc | kTraceLink | kTraceIo, kTraceSerial},
      {"all", kTraceModbus | kTraceSerial | kTraceRpc | kTraceLink | kTraceIo | kTracePoll, 0},
      {"", 0, kTraceModbus | kTracePoll},
      {"polling,xyz", 0, kTracePoll},
  };
  for (const Case &c : cases) {
    // Each call replaces the previous choice: poll is on after the first case and must be off
    // after the second.
    TraceConfigure(c.categories);
    // Walks the seven lowest bits; at 0x80 the mask gives zero and the loop ends.
    for (unsigned bit = 1; bit & 0x7Fu; bit <<= 1) {
      if (c.on & bit) {
        EXPECT_TRUE(TraceOn(bit)) << c.categories << " bit " << bit;
      }
      if (c.off & bit) {
        EXPECT_FALSE(TraceOn(bit)) << c.categories << " bit " << bit;
      }
    }
  }
  TraceConfigure(nullptr);
}

TEST(Trace, WritesOneLinePerEventAndNothingWhenOff) {
  int calls = 0;
  auto counted = [&calls] { return ++calls; };
  TraceConfigure("poll");
  testing::internal::CaptureStderr();
  QTRACE(kTracePoll, "device %s: block %d failed", "D1", 40);
  QTRACE(kTraceModbus, "not shown %d", counted());
  std::string out = testing::internal::GetCapturedStderr();
  // The message has no line end of its own; the trace adds it, along with the process id and
  // category.
  EXPECT_EQ(out, "quovin[" + std::to_string(getpid()) + "] poll: device D1: block 40 failed\n");
  EXPECT_EQ(calls, 0) << "the arguments of a category that is off are not evaluated";
  TraceConfigure(nullptr);
}

TEST(Trace, LinesOfSeveralThreadsDoNotInterleave) {
  TraceConfigure("io");
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) QTRACE(kTraceIo, "thread %d line %d %s", t, i, "xxxxxxxxxxxx");
    });
  for (auto &th : threads) th.join();
  std::string out = testing::internal::GetCapturedStderr();
  TraceConfigure(nullptr);
  size_t lines = 0, pos = 0;
  std::string head = "quovin[" + std::to_string(getpid()) + "] io: thread ";
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    // Searching from position 0 only tests the start of the line. A mixed line would lose its
    // head, its tail or change the count of 4 times 200.
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 12), "xxxxxxxxxxxx") << line;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// What a process writes when its first trace call finds QUOVIN_DEBUG as given (null: unset).
std::string TraceOfAFreshProcess(const char *env) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // A child process keeps the changed variable and the trace state away from the other tests.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    if (env)
      setenv("QUOVIN_DEBUG", env, 1);
    else
      unsetenv("QUOVIN_DEBUG");
    // The fork copied the categories set by earlier tests; clearing them makes the next trace call
    // look at the variable.
    trace_detail::g_enabled.store(0);  // as at the start of a process
    QTRACE(kTracePoll, "child %d", 1);
    QTRACE(kTraceSerial, "serial %d", 2);
    // Leaves at once, without running the remaining tests or flushing output buffers copied from
    // the parent.
    _exit(0);
  }
  // The read loop ends only when no writer holds the pipe, so the parent must give up its own end
  // first.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(Trace, IsOffWithoutTheVariableAndOnWithIt) {
  EXPECT_EQ(TraceOfAFreshProcess(nullptr), "");
  EXPECT_EQ(TraceOfAFreshProcess(""), "");
  // Neither of the child's two events belongs to modbus, so nothing is written although tracing is
  // on.
  EXPECT_EQ(TraceOfAFreshProcess("modbus"), "");
  std::string out = TraceOfAFreshProcess("modbus,poll");
  EXPECT_NE(out.find("] poll: child 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("serial"), std::string::npos) << out;
}

}  // namespace
