// The gateway in front of the real server program: QUOVINSvr_VTA activated by class id from a
// private registry with the demo configuration, a libmodbus slave behind its Plc device, and
// pymodbus masters on a pty reading a simulated item and writing the slave's register through
// the gateway's RTU slave thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "core/session.h"
#include "opc/comserver/comserver.h"
#include "opc/opcda.h"
#include "peers/modbus/modbus_peers.h"
#include "support/pty_pair.h"
#include "support/run_capture.h"
#include "support/test_env.h"
#include "win32/comports.h"
#include "win32/registry.h"

namespace {

constexpr int kCom = 46;
constexpr int kSlave = 5;

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GatewayRealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // A sanitizer report of the server process goes to a file this test checks at the end.
    for (int i = 0; i < 2; ++i) {
      const char *old = std::getenv(kSanitizerOptions[i]);
      oldOptions_[i] = old ? old : "";
      setenv(kSanitizerOptions[i],
             (oldOptions_[i] + ":log_path=" + runtime_.file("sanitizer")).c_str(), 1);
    }
    com::SetActivationTimeout(20000);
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
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    opc::RegisterOpcMarshalers();
    session_.emplace(CLSID_QUOVINSvr, 100);
  }
  void TearDown() override {
    if (session_) session_->Disconnect();
    session_.reset();
    CoUninitialize();
    // With its last client gone the server ends by itself; a stuck one is ended by its pid.
    if (pid_t pid = ServerPid(); pid > 0 && !Ended(pid)) {
      ADD_FAILURE() << "the server did not end after its last client let go";
      kill(pid, SIGKILL);
    }
    for (const auto &f : std::filesystem::directory_iterator(runtime_.path()))
      EXPECT_NE(f.path().filename().string().rfind("sanitizer", 0), 0u)
          << "the server process reported:\n"
          << Slurp(f.path().string());
    for (int i = 0; i < 2; ++i) setenv(kSanitizerOptions[i], oldOptions_[i].c_str(), 1);
  }
  // The server process of this test's runtime directory (0 when none runs).
  pid_t ServerPid() {
    const std::string exe = std::filesystem::canonical(SERVER_PROGRAM).string();
    const std::string env = "XDG_RUNTIME_DIR=" + runtime_.path();
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (ec || target.string() != exe) continue;
      const std::string environ = Slurp((e.path() / "environ").string());
      std::istringstream vars(environ);
      for (std::string var; std::getline(vars, var, '\0');)
        if (var == env) return pid_t(std::stol(e.path().filename().string()));
    }
    return 0;
  }
  // Waits (hang guard 30 s) until pid has exited (gone, or a zombie nobody reaped yet).
  static bool Ended(pid_t pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
      size_t paren = stat.rfind(')');
      if (stat.empty() ||
          (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
        return true;
      std::this_thread::yield();
    }
    return false;
  }
  std::string Pymodbus(std::vector<std::string> cmds) {
    std::vector<std::string> a = {
        "/usr/bin/python3", peers::PymodbusClientScript(), "--framer", "rtu",
        "--slave",          std::to_string(kSlave),        pty_.b()};
    a.insert(a.end(), cmds.begin(), cmds.end());
    return testenv::RunCapture(a);
  }
  // The Double a master reads from the four input registers at offset `at` (low word first).
  double ReadDouble(int at) {
    const std::string out = Pymodbus({"ri:" + std::to_string(at) + ":4"});
    std::istringstream in(out);
    uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      uint64_t w = 0;
      if (!(in >> w)) {
        ADD_FAILURE() << "master read: " << out;
        return 0;
      }
      bits |= w << (16 * i);
    }
    return std::bit_cast<double>(bits);
  }
  // A direct read of the item from the server's device (its own group, not the gateway's).
  double DirectRead(const std::u16string &id) {
    com::ComPtr<IOPCServer> server;
    EXPECT_EQ(CoCreateInstance(CLSID_QUOVINSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                               server.put_void()),
              S_OK);
    if (!server) return 0;
    OPCHANDLE group = 0;
    com::ComPtr<IOPCItemMgt> items;
    EXPECT_EQ(server->AddGroup(u"Direct", TRUE, 1000, 1, nullptr, nullptr, 0, &group, nullptr,
                               IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN *>(items.put())),
              S_OK);
    if (!items) return 0;
    OPCITEMDEF def{};
    def.szItemID = const_cast<LPWSTR>(id.c_str());
    def.bActive = TRUE;
    def.hClient = 1;
    OPCITEMRESULT *res = nullptr;
    HRESULT *errs = nullptr;
    EXPECT_EQ(items->AddItems(1, &def, &res, &errs), S_OK);
    double value = 0;
    if (res && errs && errs[0] == S_OK) {
      com::ComPtr<IOPCSyncIO> io;
      EXPECT_EQ(items.As(&io), S_OK);
      OPCITEMSTATE *state = nullptr;
      HRESULT *rerr = nullptr;
      OPCHANDLE h = res[0].hServer;
      EXPECT_EQ(io->Read(OPC_DS_DEVICE, 1, &h, &state, &rerr), S_OK);
      if (state && rerr && rerr[0] == S_OK) {
        EXPECT_EQ(state[0].vDataValue.vt, VT_R8);
        value = state[0].vDataValue.dblVal;
        VariantClear(&state[0].vDataValue);
      }
      CoTaskMemFree(state);
      CoTaskMemFree(rerr);
    }
    CoTaskMemFree(res);
    CoTaskMemFree(errs);
    items = nullptr;
    EXPECT_EQ(server->RemoveGroup(group, TRUE), S_OK);
    return value;
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
  std::string config_ = runtime_.file("demo.tdb");
  peers::LibmodbusServer peer_;
  testenv::TempDir ptyDir_;
  testenv::PtyPair pty_{ptyDir_.path()};
  std::optional<CGatewaySession> session_;
  static constexpr const char *kSanitizerOptions[2] = {"ASAN_OPTIONS", "TSAN_OPTIONS"};
  std::string oldOptions_[2];
};

TEST_F(GatewayRealServerTest, AMasterReadsASimulatedItemAndWritesTheSlaveBehindThePlc) {
  std::vector<std::string> refused;
  ASSERT_EQ(session_->Connect({"Sim.AI0", "Plc.HR0"}, &refused), S_OK);
  EXPECT_TRUE(refused.empty());
  EXPECT_GT(ServerPid(), 0);
  const auto &maps = session_->Space().Mappings();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]->typeName, "Double");
  EXPECT_EQ(maps[0]->addressText, "300001");  // read-only: input registers 1..4
  EXPECT_EQ(maps[1]->addressText, "400001");  // writable: a holding register

  PortRecord port;
  port.com = kCom;
  port.parity = 0;  // a pty takes no parity
  CSerialSlaveThread rtu(session_->Engine());
  ASSERT_TRUE(rtu.Start(port, kSlave));

  // The simulated value (a slow sine) moves: the master sees it change, every value it reads
  // lies in the signal's range, and the server read directly gives the same kind of value.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<double> seen;
  while (std::chrono::steady_clock::now() < end) {
    // Zero until the server's first value has come.
    const double v = ReadDouble(0);
    if (v != 0 && (seen.empty() || seen.back() != v)) seen.push_back(v);
    if (seen.size() >= 3) break;
  }
  ASSERT_GE(seen.size(), 3u) << "the simulated value did not move";
  const double direct = DirectRead(u"Sim.AI0");
  for (double v : seen) EXPECT_TRUE(v >= -1 && v <= 1) << v;
  EXPECT_TRUE(direct >= -1 && direct <= 1 && direct != 0) << direct;

  // The Plc register the server polls from the slave, then a master's write through the
  // gateway to the slave.
  const auto polled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string hr;
  while (std::chrono::steady_clock::now() < polled && (hr = Pymodbus({"rh:0:1"})) != "1234\n") {}
  EXPECT_EQ(hr, "1234\n");
  EXPECT_EQ(Pymodbus({"wr:0:4321"}), "ok\n");
  size_t written = 0;
  while (written < 1) {
    ASSERT_TRUE(session_->WaitForWrite(20000)) << "the master's write did not come";
    size_t n = 0;
    const auto failures = session_->DrainWrites(&n);
    EXPECT_TRUE(failures.empty()) << failures[0].itemId << " " << std::hex << failures[0].hr;
    written += n;
  }
  const auto landed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < landed && peer_.HoldingRegister(0) != 4321)
    std::this_thread::yield();
  EXPECT_EQ(peer_.HoldingRegister(0), 4321);
  rtu.Stop();
}

}  // namespace
