// Runs tests/peers/discovery/responder.py on loopback and talks to it through pipes.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/line_process.h"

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
  Responder(int replyPort, const std::vector<std::string> &replies, const std::string &expect = "")
      : proc_(Args(replyPort, replies, expect), 2000) {
    std::string line = ReadLine(10000);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }

  int port() const { return port_; }

  // One line of the responder's output, or "" after `ms` without one.
  std::string ReadLine(int ms) { return proc_.ReadLine(ms); }

 private:
  static std::vector<std::string> Args(int replyPort, const std::vector<std::string> &replies,
                                       const std::string &expect) {
    std::vector<std::string> args = {"/usr/bin/python3", QUOVIN_DISCOVERY_RESPONDER, "--reply-port",
                                     std::to_string(replyPort)};
    if (!expect.empty()) {
      args.push_back("--expect");
      args.push_back(expect);
    }
    for (const auto &r : replies) args.push_back(r);
    return args;
  }

  testenv::LineProcess proc_;
  int port_ = -1;
};

}  // namespace discovery_test
