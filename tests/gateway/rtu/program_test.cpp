// The PelgatRTU program as a process: one copy per user, and end to end in front of the real
// server program (QUOVINSvr_VTA with the demo configuration, activated from a private
// registry), pymodbus masters on a pty reading a simulated item and writing the register of a
// libmodbus slave behind the server's Plc device. The program is copied into a folder of the
// test's own, which is then its program folder and holds its files.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/modbus/modbus_peers.h"
#include "support/pty_pair.h"
#include "support/run_capture.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "win32/comports.h"
#include "win32/registry.h"

extern char **environ;

namespace {

constexpr int kCom = 47;
constexpr int kSlave = 5;

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

using Process = testenv::ChildProcess;

class RtuProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A sanitizer report of a child process goes to a file checked at the end.
    for (int i = 0; i < 2; ++i) {
      const char *old = std::getenv(kSanitizerOptions[i]);
      oldOptions_[i] = old ? old : "";
      setenv(kSanitizerOptions[i],
             (oldOptions_[i] + ":log_path=" + runtime_.file("sanitizer")).c_str(), 1);
    }
    program_ = folder_.file("PelgatRTU");
    std::filesystem::copy_file(GATEWAY_PROGRAM, program_);
  }
  // Waits until a started copy has written its FilePatch (it holds the single-copy lock then,
  // and takes SIGTERM as its close box).
  bool WaitForFilePatch(Process &p) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string v;
    while (std::chrono::steady_clock::now() < end && p.Running()) {
      if (reg::ReadString(HKEY_CURRENT_USER, "Software\\MORVAX\\PelgatRTU\\Settings", "FilePatch",
                          &v) &&
          v == program_)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void TearDown() override {
    for (const auto &f : std::filesystem::directory_iterator(runtime_.path()))
      EXPECT_NE(f.path().filename().string().rfind("sanitizer", 0), 0u)
          << "a child process reported:\n"
          << Slurp(f.path().string());
    for (int i = 0; i < 2; ++i) setenv(kSanitizerOptions[i], oldOptions_[i].c_str(), 1);
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
  testenv::TempDir folder_;
  std::string program_;
  static constexpr const char *kSanitizerOptions[2] = {"ASAN_OPTIONS", "TSAN_OPTIONS"};
  std::string oldOptions_[2];
};

TEST_F(RtuProgramTest, ASecondCopyEndsAtOnceAndTheFirstWritesItsFilesWhenTold) {
  Process first({program_});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(WaitForFilePatch(first));
  int status = -1;
  testenv::RunCapture({program_}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(first.Running()) << "the first copy ended too";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(Slurp(folder_.file("ComPortInfor.csv")),
            "Port , Type ,Baud , Parity , DataBits ,StopBits\n2,0,9600,0,8,0\n3,0,9600,0,8,0\n"
            "4,0,9600,0,8,0\n5,0,9600,0,8,0\n");
  // The lock went with the first copy: a new one runs.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\MORVAX\\PelgatRTU\\Settings", 0,
                          KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  RegDeleteValueA(key, "FilePatch");
  RegCloseKey(key);
  Process again({program_});
  ASSERT_TRUE(WaitForFilePatch(again));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

class RtuRealServerTest : public RtuProgramTest {
 protected:
  void SetUp() override {
    RtuProgramTest::SetUp();
    ASSERT_TRUE(peer_.StartTcp());
    peer_.SetHoldingRegister(0, 1234);
    int status = -1;
    const std::string out =
        testenv::RunCapture({DEMO_MAKER, config_, std::to_string(peer_.Port())}, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string reg = testenv::RunCapture({SERVER_PROGRAM, "-RegServer"}, &status);
    ASSERT_EQ(status, 0) << reg;
    ASSERT_TRUE(reg::WriteString(
        HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List", "File1", config_));
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(SetComPortDevicePath(kCom, pty_.a()));
  }
  // The server process of this test's runtime directory (0 when none runs, or a zombie).
  pid_t ServerPid() {
    const std::string exe = std::filesystem::canonical(SERVER_PROGRAM).string();
    const std::string env = "XDG_RUNTIME_DIR=" + runtime_.path();
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (ec || target.string() != exe) continue;
      std::istringstream vars(Slurp((e.path() / "environ").string()));
      for (std::string var; std::getline(vars, var, '\0');)
        if (var == env) return pid_t(std::stol(e.path().filename().string()));
    }
    return 0;
  }
  std::string Master(std::vector<std::string> cmds) {
    std::vector<std::string> a = {
        "/usr/bin/python3", peers::PymodbusClientScript(), "--framer", "rtu",
        "--slave",          std::to_string(kSlave),        pty_.b()};
    a.insert(a.end(), cmds.begin(), cmds.end());
    return testenv::RunCapture(a);
  }
  double ReadDouble(int at) {
    std::istringstream in(Master({"ri:" + std::to_string(at) + ":4"}));
    uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      uint64_t w = 0;
      if (!(in >> w)) return 0;
      bits |= w << (16 * i);
    }
    return std::bit_cast<double>(bits);
  }

  std::string config_ = runtime_.file("demo.tdb");
  peers::LibmodbusServer peer_;
  testenv::TempDir ptyDir_;
  testenv::PtyPair pty_{ptyDir_.path()};
};

TEST_F(RtuRealServerTest, AutoConnectServesTheServersItemsToAMasterOnThePort) {
  Put(folder_.file("ComPortConfig.ini"),
      "[Configure]\nAutoImport=1\nSlave ID=" + std::to_string(kSlave) + "\nComOpen=1\n");
  const std::string ports = "Port , Type ,Baud , Parity , DataBits ,StopBits\n" +
                            std::to_string(kCom) +
                            ",0,19200,0,8,0\n3,0,9600,0,8,0\n"
                            "4,0,9600,0,8,0\n5,0,9600,0,8,0\n";
  Put(folder_.file("ComPortInfor.csv"), ports);
  const std::string items =
      " ItemID , Type , StartAddress \nSim.AI0,Double,300001\nPlc.HR0,Short,400001\n";
  Put(folder_.file("RTUItemInfor.csv"), items);

  Process gateway({program_});
  ASSERT_TRUE(gateway.Started());
  // The simulated value moves: the master sees it change, within the signal's range.
  std::vector<double> seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end && seen.size() < 3 && gateway.Running()) {
    const double v = ReadDouble(0);
    if (v != 0 && (seen.empty() || seen.back() != v)) seen.push_back(v);
  }
  ASSERT_GE(seen.size(), 3u) << "the simulated value did not reach the master";
  for (double v : seen) EXPECT_TRUE(v >= -1 && v <= 1) << v;

  // The slave's register as the server polls it, and a master's write through the gateway
  // and the server to the slave.
  std::string hr;
  const auto polled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < polled && (hr = Master({"rh:0:1"})) != "1234\n") {}
  EXPECT_EQ(hr, "1234\n");
  EXPECT_EQ(Master({"wr:0:4321"}), "ok\n");
  const auto landed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < landed && peer_.HoldingRegister(0) != 4321)
    std::this_thread::yield();
  EXPECT_EQ(peer_.HoldingRegister(0), 4321);

  const pid_t server = ServerPid();
  EXPECT_GT(server, 0);
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  // Its last client gone, the server ends by itself (a stuck one is ended by its pid).
  auto ended = [server] {
    const std::string stat = Slurp("/proc/" + std::to_string(server) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() ||
           (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !ended()) std::this_thread::yield();
  const bool gone = ended();
  EXPECT_TRUE(gone) << "the server did not end after the gateway let go";
  if (!gone && server > 0) kill(server, SIGKILL);
  EXPECT_EQ(Slurp(folder_.file("RTUItemInfor.csv")), items);
  EXPECT_EQ(Slurp(folder_.file("ComPortInfor.csv")), ports);
}

}  // namespace
