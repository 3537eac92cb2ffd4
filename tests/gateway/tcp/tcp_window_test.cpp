// The TCP gateway window offscreen, against the fake OPC server in its own process, with a
// libmodbus master on its Modbus TCP slave.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/runtime/rpc_fixture.h"
#include "platform/mfcqt/qt_app.h"
#include "support/test_env.h"
#include "tcp/tcp_gateway_dlg.h"

namespace {

// Drives a CTcpGatewayDlg by direct calls and checks it from three sides: its own widgets, the
// files in a temporary folder, and the registers a libmodbus master reads over loopback. The
// fixture picks a port, Config writes it to Config.ini, and NewWindow builds the dialog on the
// same folder, so the tests call Config before OnInitDialog. Values travel only while the dialog's
// events are processed, which is why register checks poll through MasterReads instead of reading
// once. Prompts go to a recorder that the fixture owns and the dialog gets by pointer.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void Put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Port 0 in the zeroed address makes the kernel choose an unused port, and getsockname reads the
// choice back. The socket is closed before returning so that the gateway's slave can bind the same
// number.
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

// Answers each prompt with OK at once, so no message box waits for a user, and keeps the texts in
// the order they were asked.
struct ScriptedPrompts : mfc::PromptService {
  std::vector<std::string> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p.text);
    return mfc::PromptAnswer::kOk;
  }
};

class TcpWindowTest : public rpctest::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    // Calls to the fake server cross a process boundary, so the OPC interfaces need their
    // marshalers before a window connects.
    opc::RegisterOpcMarshalers();
    port_ = FreePort();
  }
  void TearDown() override {
    // Null in a test that never read a register, since Master() connects on first use.
    if (master_) {
      modbus_close(master_);
      modbus_free(master_);
    }
    RpcFixture::TearDown();
  }
  // The extra text lands inside [Configure], after Port, so it must be whole lines that each end
  // in a newline.
  void Config(const std::string &extra) {
    Put(files_.file("Config.ini"),
        "[Configure]\nBindAddress=127.0.0.1\nPort=" + std::to_string(port_) + "\n" + extra);
  }
  std::unique_ptr<CTcpGatewayDlg> NewWindow(std::vector<std::string> tick = {}) {
    TcpGatewayOptions o;
    o.server = fakeopc::CLSID_FakeOpcServer;
    o.folder = files_.path();
    o.prompts = &prompts_;
    o.trayHost = [] { return true; };
    // Stands in for running Add Items by hand: ticks the rows whose first column equals a wanted
    // id, then accepts. An id without a row ticks nothing. The ids are captured by value because
    // the callback outlives this call.
    o.runAddItems = [tick](CAddItemsDlg &d) {
      for (int r = 0; r < d.List().rowCount(); ++r)
        for (const auto &id : tick)
          if (d.List().item(r, 0)->text().toStdString() == id) d.List().SetChecked(r, true);
      d.accept();
    };
    // Not shown: painting starts Qt's own pooled threads, whose work ThreadSanitizer cannot
    // follow through the uninstrumented Qt libraries. The window works the same hidden; its
    // picture is the screenshot's.
    return std::make_unique<CTcpGatewayDlg>(std::move(o));
  }
  // Connects on the first call and reuses that connection until TearDown, so the slave must
  // already be listening when a test first gets here.
  modbus_t *Master() {
    if (!master_) {
      master_ = modbus_new_tcp("127.0.0.1", port_);
      modbus_set_response_timeout(master_, 5, 0);
      EXPECT_EQ(modbus_connect(master_), 0);
    }
    return master_;
  }
  // Processes the window's events until the master reads want at address `at` (the server's
  // values come on their own time; the window writes what the master sent as it runs).
  bool MasterReads(CTcpGatewayDlg &w, int at, std::vector<uint16_t> want) {
    std::vector<uint16_t> got(want.size());
    int round = 0;
    return testqt::ProcessUntil(
        [&] {
          // Asks on rounds 0, 20, 40 and so on, so a fresh value keeps coming without a request on
          // each poll.
          if (round++ % 20 == 0) Refresh(w);
          // The call returns the number of registers read, or -1. Checking the count first makes a
          // failed read mean "not yet" and keeps old contents of got from being compared.
          return modbus_read_registers(Master(), at, int(got.size()), got.data()) ==
                     int(got.size()) &&
                 got == want;
        },
        20000);
  }
  // The fake server sends every item's value to the window's group now.
  void Refresh(CTcpGatewayDlg &w) {
    com::ComPtr<IOPCAsyncIO2> io;
    // A failed ASSERT leaves only this function; the polling in MasterReads carries on.
    ASSERT_EQ(
        w.Gateway().Session().Client().Group()->QueryInterface(IID_IOPCAsyncIO2, io.put_void()),
        S_OK);
    DWORD cancel = 0;
    // Returns before the values arrive. They follow as a callback, so the caller has to go on
    // processing events.
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &cancel), S_OK);
  }

  testenv::TempDir files_;
  ScriptedPrompts prompts_;
  int port_ = 0;
  modbus_t *master_ = nullptr;
};

TEST_F(TcpWindowTest, ConnectMapsTheTickedItemsServesThemAndDisconnectWritesTheList) {
  Config("");
  auto w = NewWindow({"Dev.Int"});
  w->OnInitDialog();
  EXPECT_EQ(w->ItemGrid()->rowCount(), 16);
  EXPECT_FALSE(w->DisconnectButton()->isEnabled());
  w->OnConnect();
  ASSERT_TRUE(w->Gateway().Connected());
  EXPECT_FALSE(w->ConnectButton()->isEnabled());
  EXPECT_TRUE(w->DisconnectButton()->isEnabled());
  EXPECT_EQ(w->SlaveStatus()->text().toStdString(),
            "Modbus TCP slave: listening on 127.0.0.1, port " + std::to_string(port_));
  // The 16 rows shown before connecting give way to one row for the ticked id.
  ASSERT_EQ(w->ItemGrid()->rowCount(), 1);
  EXPECT_EQ(w->ItemGrid()->item(0, 0)->text(), "Dev.Int");
  EXPECT_EQ(w->ItemGrid()->item(0, 1)->text(), "Long");
  EXPECT_EQ(w->ItemGrid()->item(0, 2)->text(), "400001");
  // Not editable before the first Disconnect.
  EXPECT_FALSE(w->ItemGrid()->item(0, 2)->flags() & Qt::ItemIsEditable);

  // 400001 counts from 1, so it is protocol address 0. A Long fills two registers, low word first:
  // 42 reads as {42, 0}.
  ASSERT_TRUE(MasterReads(*w, 0, {42, 0}));
  // 1 * 65536 + 7 = 65543, a value that needs both words to arrive.
  const uint16_t v[2] = {7, 1};
  ASSERT_EQ(modbus_write_registers(Master(), 0, 2, v), 2);
  ASSERT_TRUE(MasterReads(*w, 0, {7, 1})) << "the write did not reach the server";

  w->OnDisconnect();
  EXPECT_TRUE(w->ConnectButton()->isEnabled());
  EXPECT_FALSE(w->Gateway().SlaveRunning());
  EXPECT_EQ(Slurp(files_.file("TCPItemInfor.csv")),
            " ItemID , Type , StartAddress \nDev.Int,Long,400001,\n");
  EXPECT_TRUE(w->ItemGrid()->item(0, 2)->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(w->ItemGrid()->item(0, 0)->flags() & Qt::ItemIsEditable);
  // Auto Connect writes AutoImport and nothing else.
  w->AutoConnectBox()->click();
  EXPECT_EQ(ReadSettingsRecord(files_.file("Config.ini")).autoImport, 1);
  EXPECT_EQ(ReadSettingsRecord(files_.file("Config.ini")).port, port_);
  // The message is evaluated only on failure, so asked[0] is not touched while the list is empty.
  EXPECT_TRUE(prompts_.asked.empty()) << prompts_.asked[0];
}

TEST_F(TcpWindowTest, AfterAnAutomaticConnectionAnAddressEditMovesTheItemAtOnce) {
  Config("AutoImport=1\n");
  // Both files must exist before OnInitDialog, which connects by itself here. NewWindow gets no
  // ids to tick, so the mapped item can only come from this list.
  Put(files_.file("TCPItemInfor.csv"), " ItemID , Type , StartAddress \nDev.Int,Long,400001,\n");
  auto w = NewWindow();
  w->OnInitDialog();
  ASSERT_TRUE(w->Gateway().Connected());
  EXPECT_TRUE(w->AutoConnectBox()->isChecked());
  ASSERT_TRUE(MasterReads(*w, 0, {42, 0}));
  ASSERT_TRUE(w->ItemGrid()->item(0, 2)->flags() & Qt::ItemIsEditable);

  w->ItemGrid()->item(0, 2)->setText("400011");
  EXPECT_EQ(w->ItemGrid()->item(0, 2)->text(), "400011");
  // The move has two halves: the old registers read zero, and the value appears at address 400011
  // - 400001 = 10.
  ASSERT_TRUE(MasterReads(*w, 0, {0, 0}));
  ASSERT_TRUE(MasterReads(*w, 10, {42, 0}));
  // Another area: told, and the cell shows the address again.
  w->ItemGrid()->item(0, 2)->setText("300011");
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{"Modbus address range error"});
  EXPECT_EQ(w->ItemGrid()->item(0, 2)->text(), "400011");

  // Closing while connected writes the list once; nothing is written after that.
  w->OnCancel();
  EXPECT_FALSE(w->Gateway().Connected());
  EXPECT_EQ(Slurp(files_.file("TCPItemInfor.csv")),
            " ItemID , Type , StartAddress \nDev.Int,Long,400011,\n");
  // With the file gone, a second save by OnCancel or the destructor would show as a new file.
  std::filesystem::remove(files_.file("TCPItemInfor.csv"));
  w->OnCancel();
  w.reset();
  EXPECT_FALSE(std::filesystem::exists(files_.file("TCPItemInfor.csv")));
}

TEST_F(TcpWindowTest, AServerThatCannotBeReachedIsToldAndTheWindowStaysDisconnected) {
  Config("");
  // Filled in by hand because the class id differs from NewWindow's; runAddItems stays unset, as
  // the connection fails first.
  TcpGatewayOptions o;
  o.server = CLSID{0x0BADC0DE, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
  o.folder = files_.path();
  o.prompts = &prompts_;
  CTcpGatewayDlg w(o);
  w.OnInitDialog();
  w.OnConnect();
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{"Connect OPC Server fail"});
  EXPECT_FALSE(w.Gateway().Connected());
  EXPECT_FALSE(w.Gateway().SlaveRunning());
  EXPECT_TRUE(w.ConnectButton()->isEnabled());
  EXPECT_FALSE(w.DisconnectButton()->isEnabled());
}

}  // namespace
