// The serial gateway window offscreen, against the fake OPC server in its own process, with
// pymodbus masters on socat ptys behind the ports it starts.
#include <gtest/gtest.h>

#include <QComboBox>
#include <fstream>
#include <string>
#include <vector>

#include "peers/modbus/modbus_peers.h"
#include "platform/com/runtime/rpc_fixture.h"
#include "platform/mfcqt/qt_app.h"
#include "serial_gateway_dlg.h"
#include "support/pty_pair.h"
#include "support/run_capture.h"
#include "win32/comports.h"

namespace {

// Reads the bytes in binary mode so that "\r\n" and "\n" stay distinct in the comparisons. A file
// that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Answers each prompt with OK at once and keeps its text, so nothing waits for a user. Tests
// compare the whole list, which also shows that no further prompt came up.
struct ScriptedPrompts : mfc::PromptService {
  std::vector<std::string> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p.text);
    return mfc::PromptAnswer::kOk;
  }
};

// COM numbers of the two ptys (rows 1 and 3 of the auto-connect files).
constexpr int kComA = 61, kComB = 63;

// SetUp ties COM 61 and 63 to the "a" ends of the two ptys before a window exists; the masters
// open the "b" ends. A test that starts a port must therefore give its row one of these two
// numbers.
class RtuWindowTest : public rpctest::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    opc::RegisterOpcMarshalers();
    ASSERT_TRUE(ptyA_.ok());
    ASSERT_TRUE(ptyB_.ok());
    ASSERT_TRUE(SetComPortDevicePath(kComA, ptyA_.a()));
    ASSERT_TRUE(SetComPortDevicePath(kComB, ptyB_.a()));
  }
  // Builds a window on the test's own folder, with callbacks in place of what a user would do. The
  // options hold a plain pointer to prompts_, so a window must not outlive the fixture; the tests
  // keep theirs in local variables.
  std::unique_ptr<CSerialGatewayDlg> NewWindow(std::vector<std::string> tick = {}) {
    SerialGatewayOptions o;
    o.server = fakeopc::CLSID_FakeOpcServer;
    o.folder = files_.path() + "/";
    o.prompts = &prompts_;
    o.trayHost = [] { return true; };
    // The callback holds its own copy of tick because it runs at a later connect, when NewWindow
    // has long returned.
    o.runAddItems = [tick](CAddItemsDlg &d) {
      // Ticks the rows whose first column equals one of the ids. An id that is not in the list is
      // passed over silently, and with no ids the dialog is accepted with nothing ticked.
      for (int r = 0; r < d.List().rowCount(); ++r)
        for (const auto &id : tick)
          if (d.List().item(r, 0)->text().toStdString() == id) d.List().SetChecked(r, true);
      d.accept();
    };
    auto w = std::make_unique<CSerialGatewayDlg>(std::move(o));
    w->show();
    return w;
  }
  // The server sends every item's value to the window's group now.
  void Refresh(CSerialGatewayDlg &w) {
    // Success only means that the server took the request. The values arrive later through the
    // group's callback, so a caller has to poll for them, as MasterReads does.
    com::ComPtr<IOPCAsyncIO2> io;
    ASSERT_EQ(w.Session().Client().Group()->QueryInterface(IID_IOPCAsyncIO2, io.put_void()), S_OK);
    DWORD cancel = 0;
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &cancel), S_OK);
  }
  // Runs one master as a child process and returns its output. The calling thread is blocked
  // meanwhile, so a port can only answer from another thread. Addresses in cmds are zero-based:
  // "rh:10:2" reads registers 11 and 12.
  std::string Master(const std::string &pty, int slave, std::vector<std::string> cmds,
                     const char *framer = "rtu") {
    std::vector<std::string> a = {
        "/usr/bin/python3", peers::PymodbusClientScript(), "--framer", framer,
        "--slave",          std::to_string(slave),         pty};
    a.insert(a.end(), cmds.begin(), cmds.end());
    return testenv::RunCapture(a);
  }
  // Reads until the master sees want (the server's callback comes on its own time).
  bool MasterReads(const std::string &pty, int slave, const std::string &cmd,
                   const std::string &want, std::string *last) {
    // Makes at most 50 runs, each compared with the exact text, line end included. The last output
    // stays in *last for the failure message.
    for (int i = 0; i < 50; ++i)
      if ((*last = Master(pty, slave, {cmd})) == want) return true;
    return false;
  }
  void SetCell(QTableWidget *grid, int row, int column, const QString &text) {
    grid->item(row, column)->setText(text);
  }

  testenv::TempDir files_;
  // Must stay above the two ptys: members are built in order of declaration, and both ptys take
  // their path from this folder. They are also destroyed before it.
  testenv::TempDir ptyDir_;
  testenv::PtyPair ptyA_{ptyDir_.path(), "a"};
  testenv::PtyPair ptyB_{ptyDir_.path(), "b"};
  ScriptedPrompts prompts_;
};

TEST_F(RtuWindowTest, ActiveBeforeConnectAsksForTheServerFirst) {
  auto w = NewWindow();
  w->OnInitDialog();
  EXPECT_EQ(w->PortGrid()->item(0, 1)->text(), "2");
  EXPECT_EQ(w->PortCombo(3, 3)->currentText(), "9600");
  // Ticking the first column asks for a port start. Without a connection the window refuses and
  // takes the tick back, and that change by the program must not raise a second prompt.
  w->PortGrid()->item(1, 0)->setCheckState(Qt::Checked);
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{"Please connect OPC Server first"});
  EXPECT_EQ(w->PortGrid()->item(1, 0)->checkState(), Qt::Unchecked);
  EXPECT_FALSE(w->PortRunning(1));
  EXPECT_FALSE(w->DisconnectButton()->isEnabled());
  EXPECT_TRUE(w->ConnectButton()->isEnabled());
  EXPECT_EQ(w->ItemGrid()->rowCount(), 15);
}

TEST_F(RtuWindowTest, AnEditedAddressTakesEffectAtTheNextConnect) {
  auto w = NewWindow({"Dev.Int"});
  w->OnInitDialog();
  // Row 1's port on the first pty.
  w->PortGrid()->item(0, 1)->setText(QString::number(kComA));
  // The edited cell reaches the port record at once, without a connect or a start.
  EXPECT_EQ(w->Ports()[0].com, kComA);
  w->SlaveIdEdit()->setText("9");
  w->OnConnect();
  ASSERT_TRUE(w->Connected());
  EXPECT_FALSE(w->SlaveIdEdit()->isEnabled());
  // maps is used again after the disconnect and the second connect, so the mapping must survive
  // both with its edited address.
  const auto &maps = w->Session().Space().Mappings();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0]->addressText, "400001");
  EXPECT_EQ(w->ItemGrid()->rowCount(), 1);
  EXPECT_EQ(w->ItemGrid()->item(0, 0)->text(), "Dev.Int");
  EXPECT_EQ(w->ItemGrid()->item(0, 1)->text(), "Long");
  // The address column is locked while connected and opens after OnDisconnect. The type column
  // stays locked even then.
  EXPECT_FALSE(w->ItemGrid()->item(0, 2)->flags() & Qt::ItemIsEditable);

  w->OnDisconnect();
  EXPECT_TRUE(w->ItemGrid()->item(0, 2)->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(w->ItemGrid()->item(0, 1)->flags() & Qt::ItemIsEditable);
  // The Long sits in the holding registers (4xxxxx), and 300011 points into the input registers.
  // The edit is refused with one prompt and the cell goes back to its old text.
  SetCell(w->ItemGrid(), 0, 2, "300011");
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{"Modbus address range error"});
  EXPECT_EQ(w->ItemGrid()->item(0, 2)->text(), "400001");
  SetCell(w->ItemGrid(), 0, 2, "400011");
  EXPECT_EQ(prompts_.asked.size(), 1u);
  // A Long takes two registers, so 400011 gives first 11 and last 12.
  EXPECT_EQ(maps[0]->first, 11u);
  EXPECT_EQ(maps[0]->last, 12u);

  w->OnConnect();
  ASSERT_TRUE(w->Connected());
  // The lookup table is checked after the reconnect: both words of the item are found at the new
  // place, and the old address 1 is free again.
  const CAddressTable &t = w->Session().Space().Table(kAreaHoldingRegisters);
  EXPECT_EQ(t.Lookup(11), maps[0].get());
  EXPECT_EQ(t.Lookup(12), maps[0].get());
  EXPECT_EQ(t.Lookup(1), nullptr);
  // A master sees the item at its new place, and its write reaches the server.
  w->PortGrid()->item(0, 0)->setCheckState(Qt::Checked);
  ASSERT_TRUE(w->PortRunning(0)) << (prompts_.asked.empty() ? "" : prompts_.asked.back());
  Refresh(*w);
  std::string got;
  // Offset 10 is register 11, so the value 42 shows as the eleventh word, low word first, and its
  // high word 0 as the twelfth.
  EXPECT_TRUE(MasterReads(ptyA_.b(), 9, "rh:0:12", "0 0 0 0 0 0 0 0 0 0 42 0\n", &got)) << got;
  // Words 7 and 1 make the Long 1 * 65536 + 7 = 65543. The "ok" only tells that the slave accepted
  // the write; the loop below waits until the value has been to the server and back.
  EXPECT_EQ(Master(ptyA_.b(), 9, {"wrs:10:7,1"}), "ok\n");
  ASSERT_TRUE(testqt::ProcessUntil(
      [&] {
        Refresh(*w);
        return Master(ptyA_.b(), 9, {"rh:10:2"}) == "7 1\n";
      },
      50));
  // A port edited while it runs keeps the framing of its start until it is started again.
  w->PortCombo(0, 2)->setCurrentText("ASCII");
  EXPECT_EQ(w->Ports()[0].mode, 1);
  EXPECT_EQ(Master(ptyA_.b(), 9, {"rh:10:2"}), "7 1\n");
  w->PortGrid()->item(0, 0)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(w->PortRunning(0));
  w->PortGrid()->item(0, 0)->setCheckState(Qt::Checked);
  ASSERT_TRUE(w->PortRunning(0));
  EXPECT_EQ(Master(ptyA_.b(), 9, {"rh:10:2"}, "ascii"), "7 1\n");
  w->PortGrid()->item(0, 0)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(w->PortRunning(0));
  // Still only the prompt of the refused address: changing the framing and starting the port again
  // asked nothing.
  EXPECT_EQ(prompts_.asked.size(), 1u);
}

TEST_F(RtuWindowTest, AutoConnectStartsTheComOpenRowsAndExitWritesTheFilesBack) {
  // ComOpen is a bit mask over the rows: 5 is binary 101, so rows 0 and 2 are started and rows 1
  // and 3 are not.
  Put(files_.file("ComPortConfig.ini"),
      "[Configure]\r\nAutoImport=1\r\nSlave ID=7\r\nComOpen=5\r\n");
  // The second column is the framing, 0 for RTU and 1 for ASCII. The row of port 3 therefore shows
  // "ASCII" and 7 data bits in the grid below.
  const std::string ports = "Port , Type ,Baud , Parity , DataBits ,StopBits\n" +
                            std::to_string(kComA) + ",0,19200,0,8,0\n3,1,9600,0,7,0\n" +
                            std::to_string(kComB) + ",0,9600,0,8,0\n5,0,9600,0,8,2\n";
  Put(files_.file("ComPortInfor.csv"), ports);
  // Five lines follow the heading but only four become mappings, as the last has no fields. The
  // file must still come back byte for byte after the exit.
  const std::string items =
      " ItemID , Type , StartAddress \nDev.Int,Long,400001\nDev.Gone,Short,400009\n"
      "Dev.Real,Double,400003\nDev.Int,Long,400004\nbroken line\n";
  Put(files_.file("RTUItemInfor.csv"), items);

  {
    // The window lives in this block so that it is gone before the files are compared and a second
    // window reads them.
    auto w = NewWindow();
    w->OnInitDialog();
    ASSERT_TRUE(w->Connected());
    EXPECT_EQ(w->SlaveIdEdit()->text(), "7");
    EXPECT_TRUE(w->AutoConnectBox()->isChecked());
    EXPECT_TRUE(w->PortRunning(0));
    EXPECT_FALSE(w->PortRunning(1));
    EXPECT_TRUE(w->PortRunning(2));
    EXPECT_FALSE(w->PortRunning(3));
    EXPECT_EQ(w->PortGrid()->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(w->PortGrid()->item(1, 0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(w->PortGrid()->item(2, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(w->PortCombo(1, 2)->currentText(), "ASCII");
    EXPECT_EQ(w->PortCombo(1, 5)->currentText(), "7");
    // The clash of the second Dev.Int (400004 lies in the Double's 3..6) is told; the item
    // the server does not know and the clashing one stay on the list, unserved.
    EXPECT_EQ(prompts_.asked,
              std::vector<std::string>{"Duplicate modbus address 400004 is not permitted "});
    const auto &maps = w->Session().Space().Mappings();
    ASSERT_EQ(maps.size(), 4u);
    EXPECT_NE(maps[0]->Item(), nullptr);
    EXPECT_EQ(maps[1]->Item(), nullptr);
    EXPECT_EQ(maps[2]->typeName, "Double");
    EXPECT_EQ(maps[3]->Item(), nullptr);
    EXPECT_EQ(w->Session().Space().Table(kAreaHoldingRegisters).Lookup(4), maps[2].get());
    // Into the notification area.
    ASSERT_TRUE(testqt::ProcessUntil([&] { return w->IsTrayIconVisible(); }));
    EXPECT_FALSE(w->isVisible());
    // Both ports answer Slave ID 7 only.
    Refresh(*w);
    std::string got;
    EXPECT_TRUE(MasterReads(ptyB_.b(), 7, "rh:0:2", "42 0\n", &got)) << got;
    EXPECT_TRUE(MasterReads(ptyA_.b(), 7, "rh:0:2", "42 0\n", &got)) << got;
    // rfind with position 0 tests whether the output begins with "error": a request to slave 8
    // gets no proper answer.
    EXPECT_EQ(Master(ptyA_.b(), 8, {"rh:0:2"}).rfind("error", 0), 0u);

    w->OnCancel();  // the exit sequence, from the notification area
    EXPECT_FALSE(w->Connected());
    EXPECT_FALSE(w->PortRunning(0));
    EXPECT_FALSE(w->IsTrayIconVisible());
  }
  // ComOpen must still read 5 although the exit has stopped the ports: the rows that ran before
  // the exit count, not those left at its end.
  EXPECT_EQ(Slurp(files_.file("ComPortConfig.ini")),
            "[Configure]\r\nAutoImport=1\r\nSlave ID=7\r\nComOpen=5\r\n");
  EXPECT_EQ(Slurp(files_.file("ComPortInfor.csv")), ports);
  EXPECT_EQ(Slurp(files_.file("RTUItemInfor.csv")), items);

  // Read back: the same start again.
  prompts_.asked.clear();
  auto w = NewWindow();
  w->OnInitDialog();
  EXPECT_TRUE(w->PortRunning(0) && w->PortRunning(2) && !w->PortRunning(1));
  EXPECT_EQ(w->Session().Space().Mappings().size(), 4u);
  // The one prompt is the address clash again, since the clashing line was kept in the file.
  EXPECT_EQ(prompts_.asked.size(), 1u);
  // This time the window goes by close() instead of OnCancel, and the item list must survive that
  // way out too.
  w->close();
  EXPECT_EQ(Slurp(files_.file("RTUItemInfor.csv")), items);
}

TEST_F(RtuWindowTest, AServerThatCannotBeMadeLeavesTheWindowDisconnected) {
  SerialGatewayOptions o;
  o.server = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};  // registered nowhere
  o.folder = files_.path() + "/";
  o.prompts = &prompts_;
  CSerialGatewayDlg w(std::move(o));
  w.OnInitDialog();
  w.OnConnect();
  // A failed connect gives one prompt and leaves the controls as before it, so the user can change
  // the Slave ID and try again.
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{"Connect OPC Server fail"});
  EXPECT_FALSE(w.Connected());
  EXPECT_TRUE(w.ConnectButton()->isEnabled());
  EXPECT_TRUE(w.SlaveIdEdit()->isEnabled());
}

TEST_F(RtuWindowTest, WithoutFilesAutoConnectIsOffAndExitWritesThePortList) {
  {
    auto w = NewWindow();
    w->OnInitDialog();
    EXPECT_FALSE(w->Connected());
    EXPECT_FALSE(w->AutoConnectBox()->isChecked());
    w->PortCombo(2, 4)->setCurrentText("Even");
    EXPECT_EQ(w->Ports()[2].parity, 2);
    // Text that is not an integer is told once when the settings are written, and the file gets
    // Slave ID 1 instead.
    w->SlaveIdEdit()->setText("x");
    w->AutoConnectBox()->click();  // the settings file is written at once
    EXPECT_EQ(prompts_.asked, std::vector<std::string>{"Please enter an integer."});
    // A file made from nothing has plain "\n" line ends, while the "\r\n" of an existing one was
    // kept in the test above.
    EXPECT_EQ(Slurp(files_.file("ComPortConfig.ini")),
              "[Configure]\nAutoImport=1\nSlave ID=1\nComOpen=0\n");
    w->close();
  }
  // The four default rows are ports 2 to 5. Only the row of port 4 differs, with the parity 2
  // chosen as "Even" above.
  EXPECT_EQ(Slurp(files_.file("ComPortInfor.csv")),
            "Port , Type ,Baud , Parity , DataBits ,StopBits\n2,0,9600,0,8,0\n3,0,9600,0,8,0\n"
            "4,0,9600,2,8,0\n5,0,9600,0,8,0\n");
  EXPECT_FALSE(std::filesystem::exists(files_.file("RTUItemInfor.csv")))
      << "no mapping: no item list";
}

}  // namespace
