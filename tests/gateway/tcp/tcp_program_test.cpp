// The PelgatTCP program as a process, in front of the real server program (QUOVINSvr_VTA with
// the demo configuration, activated from a private registry): it starts connected from its
// files, an mbpoll master reads a simulated item and writes the register of a libmodbus slave
// behind the server's Plc device, a second copy ends at once, and SIGTERM ends the first
// through its exit sequence, which writes the item list. The program is copied into a folder
// of the test's own, which is then its program folder and holds its files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/modbus/modbus_peers.h"
#include "support/run_capture.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "win32/registry.h"

extern char **environ;

namespace {

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void Put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

using Process = testenv::ChildProcess;

class TcpProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A sanitizer report of a child process goes to a file checked at the end. Qt's own
    // libraries are not instrumented: ThreadSanitizer cannot see how Qt's pooled threads
    // (which convert the shown window's image) hand memory to each other, so it is told to
    // leave the allocations made inside Qt alone; every access of our own code is still
    // checked.
    Put(runtime_.file("qt.supp"),
        "called_from_lib:libQt6Core.so.6\n"
        "called_from_lib:libQt6Gui.so.6\n"
        "called_from_lib:libQt6Widgets.so.6\n");
    for (int i = 0; i < 2; ++i) {
      const char *old = std::getenv(kSanitizerOptions[i]);
      oldOptions_[i] = old ? old : "";
      std::string add = ":log_path=" + runtime_.file("sanitizer");
      if (i == 1) add += ":suppressions=" + runtime_.file("qt.supp");
      setenv(kSanitizerOptions[i], (oldOptions_[i] + add).c_str(), 1);
    }
    program_ = folder_.file("PelgatTCP");
    std::filesystem::copy_file(GATEWAY_PROGRAM, program_);
    ASSERT_TRUE(plc_.StartTcp());
    plc_.SetHoldingRegister(0, 1234);
    int status = -1;
    testenv::RunCapture({DEMO_MAKER, config_, std::to_string(plc_.Port())}, &status);
    ASSERT_EQ(status, 0);
    testenv::RunCapture({SERVER_PROGRAM, "-RegServer"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(reg::WriteString(
        HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List", "File1", config_));
    port_ = FreePort();
  }
  void TearDown() override {
    for (const auto &f : std::filesystem::directory_iterator(runtime_.path()))
      EXPECT_NE(f.path().filename().string().rfind("sanitizer", 0), 0u)
          << "a child process reported:\n"
          << Slurp(f.path().string());
    for (int i = 0; i < 2; ++i) setenv(kSanitizerOptions[i], oldOptions_[i].c_str(), 1);
  }
  std::string Mbpoll(std::vector<std::string> args, int *status = nullptr) {
    std::vector<std::string> a = {
        "/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-1", "-q", "-o", "2"};
    a.insert(a.end(), args.begin(), args.end());
    return testenv::RunCapture(a, status);
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
  testenv::TempDir folder_;
  std::string config_ = runtime_.file("demo.tdb");
  std::string program_;
  peers::LibmodbusServer plc_;
  int port_ = 0;
  static constexpr const char *kSanitizerOptions[2] = {"ASAN_OPTIONS", "TSAN_OPTIONS"};
  std::string oldOptions_[2];
};

TEST_F(TcpProgramTest, StartsConnectedFromItsFilesServesMbpollAndWritesTheListWhenEnded) {
  Put(folder_.file("Config.ini"),
      "[Configure]\nAutoImport=1\nBindAddress=127.0.0.1\nPort=" + std::to_string(port_) + "\n");
  const std::string list =
      " ItemID , Type , StartAddress \nPlc.HR0,Short,400001,\nSim.AI0,Double,300001,\n";
  Put(folder_.file("TCPItemInfor.csv"), list);
  Process gateway({program_});
  // The gateway serves the Plc register once the server has polled it (hang guard 60 s).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string out;
  while (std::chrono::steady_clock::now() < end && gateway.Running() &&
         (out = Mbpoll({"-a", "1", "-t", "4", "-r", "1", "127.0.0.1"})).find("[1]: \t1234") ==
             std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(out.find("[1]: \t1234"), std::string::npos) << out;
  int status = -1;
  Mbpoll({"-a", "7", "-t", "4", "-r", "1", "127.0.0.1", "--", "4321"}, &status);
  EXPECT_EQ(status, 0);
  const auto landed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < landed && plc_.HoldingRegister(0) != 4321)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(plc_.HoldingRegister(0), 4321);

  // A second copy ends at once and leaves the first serving.
  testenv::RunCapture({program_}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(gateway.Running());

  std::filesystem::remove(folder_.file("TCPItemInfor.csv"));
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_EQ(Slurp(folder_.file("TCPItemInfor.csv")), list);
  // Its port is free again.
  Mbpoll({"-a", "1", "-t", "4", "-r", "1", "127.0.0.1"}, &status);
  EXPECT_NE(status, 0);
}

}  // namespace
