// A program a test starts and stops as a whole process (the server program QUOVINSvr_VTA, its
// helpers): its standard output or error read line by line, signals, and its exit status.
// Every wait has a generous hang guard only; nothing here waits for a time instead of an event.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace testenv {

class ServerProcess {
 public:
  ServerProcess() = default;
  // Kills a program still running and reaps it.
  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  // Starts args[0] (a path) with args and the test's environment; descriptor which (1 stdout,
  // 2 stderr) goes to a pipe that ReadLine reads. False when it could not be started.
  bool Start(std::vector<std::string> args, int which = 1) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], which);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
    return pid_ > 0;
  }

  // The next line the program writes, without its '\n'; "" when it closed the pipe or wrote
  // no whole line within timeoutMs.
  std::string ReadLine(int timeoutMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      pollfd pfd{fd_, POLLIN, 0};
      if (fd_ < 0 || left <= 0 || ::poll(&pfd, 1, int(left)) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, size_t(n));
    }
  }

  bool Signal(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

  // Waits for the program's end: its exit status, 128 + the signal that ended it, or -1 when
  // it still runs after timeoutMs (it is left running).
  int Wait(int timeoutMs = 30000) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      // Child ends are not events a descriptor can wait on here; the pipe's end is: wait on
      // it first, then poll the status briefly.
      pollfd pfd{fd_, POLLIN, 0};
      if (fd_ >= 0 && ::poll(&pfd, 1, 10) > 0) {
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          pending_.append(buf, size_t(n));
        } else {
          ::close(fd_);
          fd_ = -1;
        }
      } else if (fd_ < 0) {
        ::usleep(5000);
      }
    }
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string pending_;
};

}  // namespace testenv
