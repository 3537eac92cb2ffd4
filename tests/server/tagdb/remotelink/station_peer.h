// Runs tests/peers/station/fake_station.py on loopback and drives it through pipes.
#pragma once
#include <cstdlib>
#include <string>

#include "support/line_process.h"

namespace linktest {

class Station {
 public:
  Station() : proc_({"/usr/bin/python3", QUOVIN_FAKE_STATION}) {
    std::string line = ReadLine(10000);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }

  int port() const { return port_; }

  // Sends one command line and returns the station's answer ("" after ms without one).
  std::string Command(const std::string &line, int ms = 15000) {
    if (!proc_.WriteLine(line)) return "";
    return ReadLine(ms);
  }
  // Sends a command without waiting for its answer (read it later with ReadLine).
  bool Send(const std::string &line) { return proc_.WriteLine(line); }
  std::string ReadLine(int ms) { return proc_.ReadLine(ms); }

 private:
  testenv::LineProcess proc_;
  int port_ = -1;
};

}  // namespace linktest
