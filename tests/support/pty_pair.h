// A socat pty pair for tests: two linked paths, bytes written on one arrive on the other.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char **environ;

namespace testenv {

class PtyPair {
 public:
  // Links a and b are created in dir. raw,echo=0 on both sides.
  explicit PtyPair(const std::string &dir, const std::string &name = "pty") {
    a_ = dir + "/" + name + "-a";
    b_ = dir + "/" + name + "-b";
    std::string la = "pty,raw,echo=0,link=" + a_;
    std::string lb = "pty,raw,echo=0,link=" + b_;
    char *argv[] = {const_cast<char *>("socat"), la.data(), lb.data(), nullptr};
    // socat ends with the test process, even when the test aborts before the destructor runs
    // (the signal follows the creating thread: make the pair on a thread that outlives it).
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      execvp("socat", argv);
      _exit(127);
    }
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      struct stat st;
      if (stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PtyPair() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;
  bool ok() const {
    struct stat st;
    return pid_ > 0 && stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0;
  }
  const std::string &a() const { return a_; }
  const std::string &b() const { return b_; }

 private:
  pid_t pid_ = -1;
  std::string a_, b_;
};

}  // namespace testenv
