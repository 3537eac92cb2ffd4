// The TCP gateway in front of the real server program: QUOVINSvr_VTA activated by class id
// from a private registry with the demo configuration and a libmodbus slave behind its Plc
// device; the gateway starts from its settings and item list files as at an automatic
// connection, and libmodbus and mbpoll masters read and write through its Modbus TCP slave.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/objbase.h"
#include "opc/opcda.h"
#include "peers/modbus/modbus_peers.h"
#include "support/run_capture.h"
#include "support/test_env.h"
#include "tcp/tcp_gateway.h"
#include "win32/fdwait.h"
#include "win32/registry.h"

namespace {

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A free TCP port of the loopback interface (bound once and let go).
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

// Messages the gateway shows, answered with OK.
class MessageLog : public mfc::PromptService {
 public:
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    texts.push_back(p.text);
    return mfc::PromptAnswer::kOk;
  }
  std::vector<std::string> texts;
};

class TcpGatewayRealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    com::SetActivationTimeout(20000);
    ASSERT_TRUE(peer_.StartTcp());
    peer_.SetHoldingRegister(0, 1234);
    peer_.SetHoldingRegister(1, 77);
    int status = -1;
    const std::string out =
        testenv::RunCapture({DEMO_MAKER, config_, std::to_string(peer_.Port())}, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string reg = testenv::RunCapture({SERVER_PROGRAM, "-RegServer"}, &status);
    ASSERT_EQ(status, 0) << reg;
    ASSERT_TRUE(reg::WriteString(
        HKEY_LOCAL_MACHINE, "Software\\MORVAX\\QUOVINSvr\\Recent File List", "File1", config_));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    opc::RegisterOpcMarshalers();
    port_ = FreePort();
    Spit(folder_.file("Config.ini"),
         "[Configure]\r\nAutoImport=1\r\nUpdaterate=100\r\n"
         "BindAddress=127.0.0.1\r\nPort=" +
             std::to_string(port_) + "\r\n");
    Spit(folder_.file("TCPItemInfor.csv"),
         " ItemID , Type , StartAddress \nPlc.HR0,Short,400001,\nPlc.HR1,Short,400002,\n"
         "Sim.AI0,Double,300001,\n");
  }
  void TearDown() override {
    gw_.reset();
    CoUninitialize();
  }
  void Start() {
    gw_ = std::make_unique<CTcpGateway>(folder_.path(), log_);
    gw_->AutoConnect();
    ASSERT_TRUE(gw_->SlaveRunning()) << gw_->SlaveError();
    ASSERT_EQ(gw_->Mappings().size(), 3u);
  }
  modbus_t *Master() {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port_);
    modbus_set_response_timeout(ctx, 10, 0);
    EXPECT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
    return ctx;
  }
  // Reads holding register `at` until it is `want` (the server's first poll may not have
  // come yet); 60 s hang guard.
  bool ReadsEventually(modbus_t *ctx, int at, uint16_t want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint16_t v = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (modbus_read_registers(ctx, at, 1, &v) != 1) return false;
      if (v == want) return true;
    }
    return false;
  }
  // Writes what the masters sent, as the window does, until n values went out.
  void DrainUntil(size_t n) {
    size_t done = 0;
    while (done < n) {
      ASSERT_TRUE(gw_->Session().WaitForWrite(20000)) << "only " << done << " writes came";
      done += gw_->DrainWrites();
    }
  }
  void ExpectPeerRegister(int at, uint16_t want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && peer_.HoldingRegister(at) != want)
      std::this_thread::yield();
    EXPECT_EQ(peer_.HoldingRegister(at), want);
  }
  std::string Mbpoll(std::vector<std::string> args, int *status = nullptr) {
    std::vector<std::string> a = {
        "/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-1", "-q", "-o", "5"};
    a.insert(a.end(), args.begin(), args.end());
    return testenv::RunCapture(a, status);
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir runtime_;
  testenv::TempDir folder_;
  std::string config_ = runtime_.file("demo.tdb");
  peers::LibmodbusServer peer_;
  MessageLog log_;
  int port_ = 0;
  std::unique_ptr<CTcpGateway> gw_;
};

TEST_F(TcpGatewayRealServerTest, LibmodbusAndMbpollReadAndWriteTheServersItemsThroughTheGateway) {
  Start();
  EXPECT_TRUE(log_.texts.empty()) << log_.texts[0];
  const auto &m = gw_->Mappings();
  EXPECT_EQ(m[2]->typeName, "Double");
  EXPECT_EQ(m[2]->last, 4u);
  // The group runs at the update rate of Config.ini.
  DWORD rate = 0;
  BOOL active = FALSE;
  LPWSTR name = nullptr;
  LONG bias = 0;
  FLOAT deadband = 0;
  DWORD lcid = 0;
  OPCHANDLE client = 0, server = 0;
  ASSERT_EQ(gw_->Session().Client().Group()->GetState(&rate, &active, &name, &bias, &deadband,
                                                      &lcid, &client, &server),
            S_OK);
  CoTaskMemFree(name);
  EXPECT_EQ(rate, 100u);

  modbus_t *ctx = Master();
  ASSERT_TRUE(ReadsEventually(ctx, 0, 1234)) << "the polled register never came";
  ASSERT_TRUE(ReadsEventually(ctx, 1, 77));
  // Every unit id is answered alike.
  for (int unit : {0, 1, 255}) {
    modbus_set_slave(ctx, unit);
    uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(ctx, 0, 2, regs), 2) << unit;
    EXPECT_EQ(regs[0], 1234) << unit;
    EXPECT_EQ(regs[1], 77) << unit;
  }
  // A simulated Double in four input registers, low word first, within its signal's range.
  uint16_t in[4] = {};
  ASSERT_EQ(modbus_read_input_registers(ctx, 0, 4, in), 4);
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= uint64_t{in[i]} << (16 * i);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  EXPECT_TRUE(d >= -1 && d <= 1) << d;

  // libmodbus writes one register, mbpoll the other; both reach the slave behind the server.
  ASSERT_EQ(modbus_write_register(ctx, 0, 4321), 1);
  DrainUntil(1);
  ExpectPeerRegister(0, 4321);
  int status = -1;
  Mbpoll({"-a", "1", "-t", "4", "-r", "2", "127.0.0.1", "--", "555"}, &status);
  EXPECT_EQ(status, 0);
  DrainUntil(1);
  ExpectPeerRegister(1, 555);
  ASSERT_TRUE(ReadsEventually(ctx, 1, 555));
  const std::string r = Mbpoll({"-a", "255", "-t", "4", "-r", "1", "-c", "2", "127.0.0.1"});
  EXPECT_NE(r.find("[1]: \t4321"), std::string::npos) << r;
  EXPECT_NE(r.find("[2]: \t555"), std::string::npos) << r;
  // A write the slave has answered but the window has not written yet still reaches the
  // server when Disconnect comes first.
  ASSERT_EQ(modbus_write_register(ctx, 0, 999), 1);
  ASSERT_TRUE(gw_->Session().WaitForWrite(20000));
  modbus_close(ctx);
  modbus_free(ctx);

  // Disconnect joins the slave (its port is free again at once) and writes the item list.
  std::filesystem::remove(folder_.file("TCPItemInfor.csv"));
  gw_->Disconnect();
  EXPECT_FALSE(gw_->SlaveRunning());
  EXPECT_EQ(Slurp(folder_.file("TCPItemInfor.csv")),
            " ItemID , Type , StartAddress \nPlc.HR0,Short,400001,\nPlc.HR1,Short,400002,\n"
            "Sim.AI0,Double,300001,\n");
  ExpectPeerRegister(0, 999);
  modbus_t *late = modbus_new_tcp("127.0.0.1", port_);
  EXPECT_NE(modbus_connect(late), 0);
  modbus_free(late);
  // A second Disconnect and the exit write nothing more.
  std::filesystem::remove(folder_.file("TCPItemInfor.csv"));
  gw_->Disconnect();
  gw_->Exit();
  EXPECT_FALSE(std::filesystem::exists(folder_.file("TCPItemInfor.csv")));
}

TEST_F(TcpGatewayRealServerTest, PipelinedRequestsAreAnsweredInOrderOnEachConnection) {
  Start();
  modbus_t *ctx = Master();
  ASSERT_TRUE(ReadsEventually(ctx, 0, 1234));
  modbus_close(ctx);
  modbus_free(ctx);
  // Three connections each send 150 requests in one write before reading any answer:
  // reads of 1, 2 and 3 registers by turn, each with its own transaction id.
  constexpr int kRequests = 150;
  std::vector<int> fds;
  for (int c = 0; c < 3; ++c) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::vector<uint8_t> all;
    for (int i = 0; i < kRequests; ++i) {
      const uint16_t tid = uint16_t(c * 1000 + i);
      const uint8_t q[] = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, uint8_t(c), 3, 0, 0, 0,
                           uint8_t(1 + i % 3)};
      all.insert(all.end(), q, q + sizeof q);
    }
    ASSERT_EQ(fdio::WriteAll(fd, all.data(), all.size(), fdio::Deadline::In(10000)),
              fdio::IoResult::kDone);
    fds.push_back(fd);
  }
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < kRequests; ++i) {
      const int n = 1 + i % 3;
      std::vector<uint8_t> got(9 + 2 * n);
      ASSERT_EQ(fdio::ReadExact(fds[c], got.data(), got.size(), fdio::Deadline::In(20000)),
                fdio::IoResult::kDone)
          << "connection " << c << " answer " << i;
      const uint16_t tid = uint16_t(c * 1000 + i);
      EXPECT_EQ(got[0] << 8 | got[1], tid);
      EXPECT_EQ(got[6], c);
      EXPECT_EQ(got[7], 3);
      EXPECT_EQ(got[8], 2 * n);
      EXPECT_EQ(got[9] << 8 | got[10], 1234);
      if (n > 1) EXPECT_EQ(got[11] << 8 | got[12], 77);
      if (n > 2) EXPECT_EQ(got[13] << 8 | got[14], 0);  // no item at address 3
    }
    close(fds[c]);
  }
}

// A connection whose header is not Modbus is closed; other masters go on being served.
TEST_F(TcpGatewayRealServerTest, AHeaderThatIsNotModbusClosesOnlyItsConnection) {
  Start();
  modbus_t *ctx = Master();
  ASSERT_TRUE(ReadsEventually(ctx, 0, 1234));
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"protocol 1", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}},
      {"length 0", {0, 2, 0, 0, 0, 0, 1, 3, 0, 0, 0, 1}},
      {"length 1", {0, 3, 0, 0, 0, 1, 1, 3, 0, 0, 0, 1}},
      {"length 255", {0, 4, 0, 0, 0, 255, 1, 3, 0, 0, 0, 1}},
      {"length 65535", {0, 5, 0, 0, 0xFF, 0xFF, 1, 3, 0, 0, 0, 1}},
  };
  for (const Case &c : cases) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << c.what;
    ASSERT_EQ(fdio::WriteAll(fd, c.bytes.data(), c.bytes.size(), fdio::Deadline::In(5000)),
              fdio::IoResult::kDone);
    uint8_t byte;
    EXPECT_EQ(fdio::ReadExact(fd, &byte, 1, fdio::Deadline::In(10000)), fdio::IoResult::kClosed)
        << c.what;
    close(fd);
    uint16_t v = 0;
    EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &v), 1) << c.what;
    EXPECT_EQ(v, 1234) << c.what;
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

TEST_F(TcpGatewayRealServerTest, SixtyFourConnectionsMeetTheLimitAndFreedPlacesAreServedAgain) {
  Start();
  std::vector<modbus_t *> masters;
  std::vector<bool> served;
  for (int i = 0; i < 64; ++i) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port_);
    modbus_set_response_timeout(ctx, 10, 0);
    ASSERT_EQ(modbus_connect(ctx), 0) << i;  // the kernel takes it; the slave decides
    masters.push_back(ctx);
  }
  // In order of connecting: the first 16 are served, every later one is closed at once.
  int answered = 0;
  for (int i = 0; i < 64; ++i) {
    uint16_t v = 0;
    const bool ok = modbus_read_registers(masters[i], 0, 1, &v) == 1;
    served.push_back(ok);
    answered += ok;
  }
  EXPECT_EQ(answered, 16);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(served[i]) << i;
  // Two served masters leave: two new ones are served.
  modbus_close(masters[0]);
  modbus_close(masters[1]);
  for (int k = 0; k < 2; ++k) {
    modbus_t *ctx = Master();
    uint16_t v = 0;
    // The slave sees the old connections close when it next reads them; retry until then
    // on a new connection (hang guard 30 s).
    bool ok = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ok && std::chrono::steady_clock::now() < end) {
      ok = modbus_read_registers(ctx, 0, 1, &v) == 1;
      if (!ok) {
        modbus_close(ctx);
        modbus_connect(ctx);
      }
    }
    EXPECT_TRUE(ok) << k;
    masters.push_back(ctx);
  }
  for (modbus_t *ctx : masters) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
}

TEST_F(TcpGatewayRealServerTest, APortInUseIsReportedAndTheConnectionStaysUsable) {
  // Not inherited by the server program that the connection starts.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port_));
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 1), 0);
  gw_ = std::make_unique<CTcpGateway>(folder_.path(), log_);
  gw_->AutoConnect();
  EXPECT_TRUE(gw_->Connected());
  EXPECT_FALSE(gw_->SlaveRunning());
  const std::string want =
      "The Modbus TCP slave cannot listen on 127.0.0.1:" + std::to_string(port_) +
      ": Address already in use";
  ASSERT_EQ(log_.texts.size(), 1u);
  EXPECT_EQ(log_.texts[0], want);
  EXPECT_EQ(gw_->SlaveError(), want);
  // Once the port is free, the next connection listens.
  close(other);
  gw_->Disconnect();
  gw_->Connect([](const std::vector<std::string> &) { return std::vector<std::string>{}; });
  EXPECT_TRUE(gw_->SlaveRunning()) << gw_->SlaveError();
  EXPECT_EQ(gw_->Mappings().size(), 3u);  // the kept mappings, entered again
  modbus_t *ctx = Master();
  EXPECT_TRUE(ReadsEventually(ctx, 0, 1234));
  modbus_close(ctx);
  modbus_free(ctx);
}

// An item list line whose range meets an earlier one is not served (the message names its
// address) but stays in the list, and so do lines with no address or a range past 65536; a live edit moves an item's registers at once, as one
// change.
TEST_F(TcpGatewayRealServerTest, AClashingListLineIsRefusedAndALiveEditMovesTheItem) {
  Spit(folder_.file("TCPItemInfor.csv"),
       " ItemID , Type , StartAddress \nSim.AI0,Double,300001,\nSimModbus.Reg,Long,300004,\n"
       "Plc.HR0,Short,400001,\nOdd.Line,Short,200001,\nSim.AI0,Double,365535,\n");
  gw_ = std::make_unique<CTcpGateway>(folder_.path(), log_);
  gw_->AutoConnect();
  ASSERT_TRUE(gw_->SlaveRunning()) << gw_->SlaveError();
  ASSERT_EQ(log_.texts.size(), 1u);
  EXPECT_EQ(log_.texts[0], "Duplicate modbus address 300004 is not permitted");
  ASSERT_EQ(gw_->Mappings().size(), 3u);
  EXPECT_EQ(gw_->Mappings()[1]->Item(), nullptr);
  modbus_t *ctx = Master();
  // Wait for the simulated Double, then move it from 300001 to 300021.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint16_t in[4] = {};
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(modbus_read_input_registers(ctx, 0, 4, in), 4);
    if (in[0] | in[1] | in[2] | in[3]) break;
  }
  ASSERT_TRUE(in[0] | in[1] | in[2] | in[3]) << "no simulated value came";
  EXPECT_EQ(gw_->EditAddress(0, "300021"), CTcpGateway::EditResult::kChanged);
  EXPECT_EQ(gw_->Mappings()[0]->addressText, "300021");
  uint16_t old[4] = {1, 1, 1, 1}, moved[4] = {};
  ASSERT_EQ(modbus_read_input_registers(ctx, 0, 4, old), 4);
  ASSERT_EQ(modbus_read_input_registers(ctx, 20, 4, moved), 4);
  for (uint16_t w : old) EXPECT_EQ(w, 0);
  EXPECT_TRUE(moved[0] | moved[1] | moved[2] | moved[3]);
  // Another area, an overlap with an item, a range past 65536: refused, nothing moves.
  log_.texts.clear();
  EXPECT_EQ(gw_->EditAddress(2, "300001"), CTcpGateway::EditResult::kRejected);
  EXPECT_EQ(gw_->EditAddress(0, "400001"), CTcpGateway::EditResult::kRejected);
  EXPECT_EQ(gw_->EditAddress(0, "365534"), CTcpGateway::EditResult::kRejected);
  EXPECT_EQ(gw_->EditAddress(0, "300021"), CTcpGateway::EditResult::kUnchanged);
  EXPECT_EQ(gw_->EditAddress(5, "300001"), CTcpGateway::EditResult::kNoMapping);
  EXPECT_EQ(log_.texts,
            (std::vector<std::string>{"Modbus address range error", "Modbus address range error",
                                      "Modbus address range error"}));
  ASSERT_EQ(gw_->EditAddress(2, "400009"), CTcpGateway::EditResult::kChanged);
  // The item that was not served moves onto free addresses; onto the moved Double's it may not.
  log_.texts.clear();
  EXPECT_EQ(gw_->EditAddress(1, "300022"), CTcpGateway::EditResult::kRejected);
  EXPECT_EQ(log_.texts, std::vector<std::string>{"Duplicate modbus address is not permitted"});
  EXPECT_EQ(gw_->EditAddress(1, "300005"), CTcpGateway::EditResult::kChanged);
  uint16_t hr = 0;
  ASSERT_EQ(modbus_read_registers(ctx, 8, 1, &hr), 1);
  EXPECT_EQ(hr, 1234);
  modbus_close(ctx);
  modbus_free(ctx);
  gw_->Exit();
  EXPECT_EQ(Slurp(folder_.file("TCPItemInfor.csv")),
            " ItemID , Type , StartAddress \nSim.AI0,Double,300021,\nSimModbus.Reg,Long,300005,\n"
            "Plc.HR0,Short,400009,\nOdd.Line,Short,200001,\nSim.AI0,Double,365535,\n");
}

}  // namespace
