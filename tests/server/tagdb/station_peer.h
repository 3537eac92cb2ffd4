// Runs tests/peers/station/fake_station.py on loopback and drives it through pipes.
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the station
// inherits the environment of the test.
extern char **environ;

namespace linktest {

// Owns the child process and the parent's two pipe ends, which is why copying is deleted.
class Station {
 public:
  // On failure port_ stays -1, which callers can test. A first line of "PORT 5020" gives 5020,
  // read from offset 5.
  Station() {
    // argv points into these strings, so args must stay alive and unchanged until posix_spawn
    // returns.
    std::vector<std::string> args = {"/usr/bin/python3", QUOVIN_FAKE_STATION};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept the write end of its own input, closing toChild_ would never give it an
    // end of input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    std::string line = ReadLine(10000);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~Station() {
    if (toChild_ >= 0) ::close(toChild_);  // the station ends at the end of its input
    if (pid_ > 0) {
      int status = 0;
      // Waits 300 times 10 ms, about 3 seconds, for the station to exit by itself; after that it
      // is killed and reaped.
      for (int i = 0; i < 300 && pid_ > 0; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        else ::usleep(10000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  Station(const Station &) = delete;
  Station &operator=(const Station &) = delete;

  int port() const { return port_; }

  // Sends one command line and returns the station's answer ("" after ms without one).
  std::string Command(const std::string &line, int ms = 15000) {
    // The answer is simply the next line, so answers still due from Send must be read before this
    // call.
    std::string l = line + "\n";
    if (::write(toChild_, l.data(), l.size()) != ssize_t(l.size())) return "";
    return ReadLine(ms);
  }
  // Sends a command without waiting for its answer (read it later with ReadLine).
  bool Send(const std::string &line) {
    std::string l = line + "\n";
    return ::write(toChild_, l.data(), l.size()) == ssize_t(l.size());
  }
  // Bytes after the newline stay in pending_ for the next call. ms bounds each wait for more
  // bytes. Timeout, end of input and an empty line all return "".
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
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int port_ = -1;
  std::string pending_;
};

}  // namespace linktest
