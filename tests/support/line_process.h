// A helper program run by a test and driven line by line through its standard input and output
// (the Python peers: UDP discovery responder, fake remote station).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace testenv {

class LineProcess {
 public:
  // Starts args[0] with args. At destruction its input is closed (the helpers end at the end of
  // their input); one that is still running after exitWaitMs is killed.
  explicit LineProcess(std::vector<std::string> args, int exitWaitMs = 3000)
      : exitWaitMs_(exitWaitMs) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~LineProcess() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) {
      int status = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitWaitMs_);
      while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  LineProcess(const LineProcess &) = delete;
  LineProcess &operator=(const LineProcess &) = delete;

  bool WriteLine(const std::string &line) {
    std::string l = line + "\n";
    return toChild_ >= 0 && ::write(toChild_, l.data(), l.size()) == ssize_t(l.size());
  }

  // One line of the program's output, or "" after ms without one.
  std::string ReadLine(int ms) {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (fromChild_ < 0 || ::poll(&p, 1, ms) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, size_t(n));
    }
  }

 private:
  int exitWaitMs_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

}  // namespace testenv
