// The serial gateway's main window: the OPC connection (Connect, Disconnect), the grid of the
// four COM ports whose Active boxes start and stop their slave threads, the grid of the mapped
// items whose addresses can be edited while disconnected, the Slave ID and Auto Connect
// controls, the automatic connection at start, and the exit sequence that writes the files.
//
// Everything here runs on the window thread. The slave threads reach the window only through
// the session's write queue: each queued write posts the window a DrainWrites, which writes
// the values to the server on this thread.
#pragma once
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "mfc/seams.h"
#include "rtu_files.h"
#include "ui/gateway_dialogs.h"

class QComboBox;

struct SerialGatewayOptions {
  CLSID server = rtu::kServerClsid;
  std::string folder;                     // the files' folder, with a trailing '/'
  mfc::PromptService *prompts = nullptr;  // null: message boxes
  std::function<bool()> trayHost;         // null: the desktop's notification area
  // Runs the Add Items dialog (null: modally). Tests tick rows and press its buttons.
  std::function<void(CAddItemsDlg &)> runAddItems;
};

class CSerialGatewayDlg : public CTrayDialog {
 public:
  explicit CSerialGatewayDlg(SerialGatewayOptions options, QWidget *parent = nullptr);
  ~CSerialGatewayDlg() override;

  // Reads the settings, sets up the grids and, with AutoImport set, connects, imports the item
  // and port lists, starts the ports of ComOpen and minimises. Call once, before showing.
  void OnInitDialog();
  void OnConnect();
  void OnDisconnect();
  // The Auto Connect box was clicked: the settings file is written.
  void OnAutoConnect();
  // The Active cell of row (0 to 3) changed.
  void OnActiveClicked(int row);
  void OnPortEdited(int row, int column, const std::string &text);
  void OnAddressEdited(int row);
  // Writes every value the masters sent to the server.
  void DrainWrites();
  void OnAbout();
  // The exit sequence (the close box, Esc, and a signal to end the program, also while the
  // window is in the notification area): disconnect, the settings file when Auto Connect is
  // ticked, the list files; then the dialog ends.
  void OnCancel();

  bool Connected() const { return m_connected; }
  bool PortRunning(int row) const;
  const std::array<PortRecord, rtu::kPortRows> &Ports() const { return m_ports; }
  int SlaveId() const { return m_slaveId; }
  CGatewaySession &Session() { return m_session; }
  QTableWidget *PortGrid() const { return m_portGrid; }
  QTableWidget *ItemGrid() const { return m_itemGrid; }
  QLineEdit *SlaveIdEdit() const { return m_slaveEdit; }
  QCheckBox *AutoConnectBox() const { return m_autoBox; }
  QPushButton *ConnectButton() const { return m_connect; }
  QPushButton *DisconnectButton() const { return m_disconnect; }
  QComboBox *PortCombo(int row, int column) const;
  std::string FilePath(const char *name) const { return m_options.folder + name; }

 protected:
  // The close box and Esc: OnCancel.
  void reject() override { OnCancel(); }

 private:
  void SetupGrids();
  void RefillGrids();
  void ExportItemList();
  // Reads the item list (adding its items when online) and then the port list.
  void ImportItemList(bool online);
  // Takes the Slave ID and Auto Connect from the controls; false (after the message) when the
  // Slave ID is not an integer.
  bool UpdateFromControls();
  bool StartPort(int row);
  void StopPort(int row);
  void SetActiveCell(int row, bool on);
  void ShowConnected(bool on);
  void Tell(const std::string &text);
  unsigned ActiveMask() const;

  SerialGatewayOptions m_options;
  std::unique_ptr<mfc::PromptService> m_ownPrompts;
  mfc::PromptService *m_prompts;
  CGatewaySession m_session;
  std::array<PortRecord, rtu::kPortRows> m_ports;
  std::array<std::unique_ptr<CSerialSlaveThread>, rtu::kPortRows> m_threads;
  std::array<bool, rtu::kPortRows> m_active{};  // started and not unticked (feeds ComOpen)
  std::vector<std::string> m_refusedLines;      // item list lines kept as they were read
  rtu::GatewaySettings m_settings;
  bool m_connected = false;
  bool m_autoConnect = false;
  bool m_addressEditable = false;  // from the first Disconnect on
  bool m_exited = false;
  int m_slaveId = 1;

  QLineEdit *m_serverName;
  QLineEdit *m_slaveEdit;
  QCheckBox *m_autoBox;
  QPushButton *m_connect;
  QPushButton *m_disconnect;
  QTableWidget *m_portGrid;
  QTableWidget *m_itemGrid;
};
