// Runs tests/peers/discovery/responder.py on loopback and talks to it through pipes.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Starts a Python script as a child process with pipes on its standard input and output, so that a
// test can have its discovery requests answered on loopback. The constructor waits for a first
// line of the form "PORT n", whose number port() then returns; later output is taken with ReadLine
// through the same buffer. Closing the child's input in the destructor tells it to end. If a pipe
// or the start fails, port() stays -1.
extern char **environ;

namespace discovery_test {

// A UDP port that is free at the time of the call (for the finder's listener).
inline int FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

class Responder {
 public:
  // `replies`: JSON strings, each optionally prefixed by "<ms>:" (see responder.py).
  Responder(int replyPort, const std::vector<std::string> &replies, const std::string &expect = "") {
    std::vector<std::string> args = {"/usr/bin/python3", QUOVIN_DISCOVERY_RESPONDER,
                                     "--reply-port", std::to_string(replyPort)};
    if (!expect.empty()) {
      args.push_back("--expect");
      args.push_back(expect);
    }
    for (const auto &r : replies) args.push_back(r);
    // argv points into the strings of args, so args must be complete before this loop and stay
    // unchanged until the spawn.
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
    // The child must not keep the parent's ends: holding a write end of its own input, it would
    // never see that input end.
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

  ~Responder() {
    if (toChild_ >= 0) ::close(toChild_);  // the responder ends at the end of its input
    if (pid_ > 0) {
      int status = 0;
      // 200 tries of 10 ms give the child about 2 s to exit; after that it is killed and reaped,
      // so no zombie stays.
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(10000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

  int port() const { return port_; }

  // One line of the responder's output, or "" after `ms` without one.
  std::string ReadLine(int ms) {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      // The wait applies to each poll, so a chunk without a newline starts it again.
      pollfd p{fromChild_, POLLIN, 0};
      if (fromChild_ < 0 || ::poll(&p, 1, ms) <= 0) return "";
      char buf[512];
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
  // Bytes read past the last returned line; they serve the next ReadLine before the pipe is
  // polled.
  std::string pending_;
};

}  // namespace discovery_test
