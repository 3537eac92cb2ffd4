// Starts the serial-module simulator (tests/sim/velk_sim.py) for a test, waits until its tty is
// ready, talks to its control channel and reads its log; stops it at the end.
//
//   testenv::TempDir dir;
//   testenv::VelkSim sim(dir.path(), {.checksum = true, .addresses = {"01"}});
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   SetComPortDevicePath(3, sim.path());
//   ... sim.Control("set 01 di=0F"); sim.Received() ...
//
// (Designated initializers of Options leave fields out: build with -Wno-missing-field-initializers.)
// The simulator runs with --control: it ends by itself when the test process goes away.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace testenv {

class VelkSim {
 public:
  struct Options {
    bool checksum = false;
    std::vector<std::string> addresses;  // modules of the default kind (dio 8/8)
    std::vector<std::string> modules;    // "AA KIND key=value ..."
    std::string script;                  // script text (written to a file in dir)
    std::string device;                  // use this tty instead of a new pty
    std::string name = "velk";           // base name of the link, script and log in dir
  };

  VelkSim(const std::string &dir, const Options &o) {
    link_ = dir + "/" + o.name + ".pty";
    log_ = dir + "/" + o.name + ".log";
    std::vector<std::string> args = {"/usr/bin/python3", ScriptPath()};
    if (o.device.empty()) {
      args.insert(args.end(), {"--pty-link", link_});
    } else {
      args.insert(args.end(), {"--device", o.device});
      link_ = o.device;
    }
    args.insert(args.end(), {"--log", log_, "--control"});
    if (o.checksum) args.push_back("--checksum");
    std::string addrs;
    for (auto &a : o.addresses) addrs += (addrs.empty() ? "" : ",") + a;
    if (!addrs.empty()) args.insert(args.end(), {"--addresses", addrs});
    for (auto &m : o.modules) args.insert(args.end(), {"--module", m});
    if (!o.script.empty()) {
      std::string f = dir + "/" + o.name + ".script";
      std::ofstream(f) << o.script;
      args.insert(args.end(), {"--script", f});
    }
    Start(args);
  }

  ~VelkSim() { Stop(); }
  VelkSim(const VelkSim &) = delete;
  VelkSim &operator=(const VelkSim &) = delete;

  bool ok() const { return ready_; }
  const std::string &error() const { return error_; }
  // The tty a client opens (the pty link, or the device given).
  const std::string &path() const { return link_; }
  const std::string &logPath() const { return log_; }

  // Sends one control line; returns "OK", "ERROR ..." or, for "get", the value.
  std::string Control(const std::string &line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != ssize_t(l.size())) return "ERROR write";
    std::string value;
    for (;;) {
      std::string r = ReadLine(2000);
      if (r.empty()) return "ERROR no answer";
      if (r.rfind("VALUE ", 0) == 0) {
        auto sp = r.rfind(' ');
        value = r.substr(sp + 1);
        continue;
      }
      if (r == "OK") return value.empty() ? r : value;
      return r;
    }
  }

  // The log's lines of one kind ("RX", "TX", "BAUD", "BADSUM"), payload only, in order.
  std::vector<std::string> LogLines(const std::string &kind) const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string rest = line.substr(sp + 1);
      if (rest.rfind(kind + " ", 0) == 0) out.push_back(rest.substr(kind.size() + 1));
    }
    return out;
  }
  std::vector<std::string> Received() const { return LogLines("RX"); }

  // Waits until the last log line of a kind has this payload.
  bool WaitForLast(const std::string &kind, const std::string &payload, int timeoutMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto l = LogLines(kind);
      if (!l.empty() && l.back() == payload) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits until the log holds at least n lines of a kind.
  bool WaitForLog(const std::string &kind, size_t n, int timeoutMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (LogLines(kind).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    if (in_ >= 0) close(in_);
    in_ = -1;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  static std::string ScriptPath() {
    if (const char *e = std::getenv("QUOVIN_VELK_SIM")) return e;
    return (std::filesystem::path(__FILE__).parent_path() / ".." / "sim" / "velk_sim.py")
        .lexically_normal()
        .string();
  }

 private:
  void Start(const std::vector<std::string> &args) {
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(inPipe[0]);
    close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    if (rc != 0) {
      pid_ = -1;
      error_ = std::string("cannot start the simulator: ") + std::strerror(rc);
      return;
    }
    std::string line = ReadLine(10000);
    if (line.rfind("READY ", 0) == 0) {
      ready_ = true;
    } else {
      error_ = "simulator did not start (" + line + ")";
    }
  }

  std::string ReadLine(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || out_ < 0) return "";
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char b[512];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ready_ = false;
  std::string error_, link_, log_, buf_;
};

}  // namespace testenv
