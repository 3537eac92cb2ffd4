// A whole gateway connection: the fake OPC server in its own process, the slave thread on a
// pty, and pymodbus and mbpoll masters reading and writing the mapped items.
#include "core/session.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "peers/modbus/modbus_peers.h"
#include "platform/com/runtime/rpc_fixture.h"
#include "quaymb/quaymb.h"
#include "support/pty_pair.h"
#include "support/run_capture.h"
#include "win32/comports.h"

namespace {

constexpr int kCom = 45;

class GatewaySessionTest : public rpctest::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(SetComPortDevicePath(kCom, pty_.a()));
    SlaveInit();
  }
  void Refresh() {
    com::ComPtr<IOPCAsyncIO2> io;
    ASSERT_EQ(session_.Client().Group()->QueryInterface(IID_IOPCAsyncIO2, io.put_void()), S_OK);
    DWORD cancel = 0;
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &cancel), S_OK);
  }
  std::string Pymodbus(const char *framer, std::vector<std::string> cmds) {
    std::vector<std::string> a = {"/usr/bin/python3",
                                  peers::PymodbusClientScript(),
                                  "--framer",
                                  framer,
                                  "--slave",
                                  "3",
                                  pty_.b()};
    a.insert(a.end(), cmds.begin(), cmds.end());
    return testenv::RunCapture(a);
  }
  // Writes what the masters sent, as the window thread does, until n values in all went out
  // since the test began.
  void DrainUntil(size_t n) {
    while (written_ < n) {
      ASSERT_TRUE(session_.WaitForWrite(20000)) << "only " << written_ << " writes came";
      size_t n = 0;
      EXPECT_TRUE(session_.DrainWrites(&n).empty());
      written_ += n;
    }
  }

  testenv::TempDir ptyDir_;
  testenv::PtyPair pty_{ptyDir_.path()};
  CGatewaySession session_{fakeopc::CLSID_FakeOpcServer, 300};
  size_t written_ = 0;
};

TEST_F(GatewaySessionTest, MastersReadAndWriteTheMappedItemsOfAnOpcServer) {
  // Another client keeps the server process running across the reconnection.
  com::ComPtr<IOPCServer> keepAlive = NewServer();
  std::vector<std::string> refused;
  ASSERT_EQ(
      session_.Connect({"Dev.Int", "Dev.Real", "Dev.Text", "Dev.Arr", "Dev.Nothing"}, &refused),
      S_OK);
  EXPECT_EQ(refused, std::vector<std::string>{"Dev.Nothing"});
  const auto &maps = session_.Space().Mappings();
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[0]->addressText, "400001");  // Long: 1, 2
  EXPECT_EQ(maps[1]->addressText, "400003");  // Double: 3..6
  EXPECT_EQ(maps[1]->typeName, "Double");
  EXPECT_EQ(maps[2]->addressText, "400007");  // String: no register
  EXPECT_EQ(maps[3]->typeName, "Unknown");
  Refresh();

  CSerialSlaveThread rtu(session_.Engine());
  PortRecord port;
  port.com = kCom;
  ASSERT_TRUE(rtu.Start(port, 3));
  const uint64_t d = std::bit_cast<uint64_t>(2.5);
  EXPECT_EQ(Pymodbus("rtu", {"rh:0:7"}),
            "42 0 " + std::to_string(d & 0xFFFF) + " " + std::to_string((d >> 16) & 0xFFFF) + " " +
                std::to_string((d >> 32) & 0xFFFF) + " " + std::to_string(d >> 48) + " 0\n");
  // A Long by function 16 and the top word of the Double by function 6.
  EXPECT_EQ(Pymodbus("rtu", {"wrs:0:7,1", "wr:5:0x4008"}), "ok\nok\n");
  DrainUntil(2);
  Refresh();
  EXPECT_EQ(Pymodbus("rtu", {"rh:0:6"}), "7 1 0 0 0 16392\n");  // 65543 and 3.0
  rtu.Stop();

  // mbpoll over the same line. A pty takes no parity (the open would fail), so mbpoll is told
  // none instead of its default even parity.
  port.parity = 0;
  ASSERT_TRUE(rtu.Start(port, 3));
  const std::string out = testenv::RunCapture({"/usr/bin/mbpoll",
                                               "-m",
                                               "rtu",
                                               "-a",
                                               "3",
                                               "-b",
                                               "19200",
                                               "-P",
                                               "none",
                                               "-1",
                                               "-q",
                                               "-o",
                                               "2",
                                               "-t",
                                               "4:int",
                                               "-r",
                                               "1",
                                               "-c",
                                               "1",
                                               pty_.b()});
  EXPECT_NE(out.find("[1]: \t65543"), std::string::npos) << out;
  testenv::RunCapture({"/usr/bin/mbpoll",
                       "-m",
                       "rtu",
                       "-a",
                       "3",
                       "-b",
                       "19200",
                       "-P",
                       "none",
                       "-1",
                       "-q",
                       "-o",
                       "2",
                       "-t",
                       "4:int",
                       "-r",
                       "1",
                       pty_.b(),
                       "--",
                       "-9"});
  DrainUntil(3);
  rtu.Stop();

  // ASCII framing on the same port.
  port.mode = 1;
  port.parity = 0;
  ASSERT_TRUE(rtu.Start(port, 3));
  Refresh();
  EXPECT_EQ(Pymodbus("ascii", {"rh:0:2"}), "65527 65535\n");  // -9
  EXPECT_EQ(Pymodbus("ascii", {"wr:0:5"}), "ok\n");           // the low word only: -65531
  DrainUntil(4);
  Refresh();
  EXPECT_EQ(Pymodbus("ascii", {"rh:0:2"}), "5 65535\n");
  rtu.Stop();

  // Disconnect: the records are dropped and marked bad, the mappings stay; a new connection
  // enters them again with the server's values.
  auto record = maps[0]->Item();
  session_.Disconnect();
  EXPECT_EQ(record->Read().quality, OPC_QUALITY_BAD);
  EXPECT_EQ(maps[0]->Item(), nullptr);
  EXPECT_EQ(session_.Space().Table(kAreaHoldingRegisters).Lookup(1), nullptr);
  ASSERT_EQ(session_.Connect({}), S_OK);
  EXPECT_EQ(session_.Space().Mappings().size(), 4u);
  Refresh();
  port.mode = 0;
  ASSERT_TRUE(rtu.Start(port, 3));
  EXPECT_EQ(Pymodbus("rtu", {"rh:0:2"}), "42 0\n");
  rtu.Stop();
}

}  // namespace
