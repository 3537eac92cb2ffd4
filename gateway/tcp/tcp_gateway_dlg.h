// The TCP gateway's main window: the server name, Connect and Disconnect, Auto Connect, where
// the Modbus TCP slave listens (or why it cannot), and the grid of the mapped items whose
// address cells can be edited from the first Disconnect on (and at once after the automatic
// connection), also while connected: an edit moves the item's registers at once.
//
// Everything here runs on the window thread; the work is CTcpGateway's. The slave thread
// reaches the window only through the session's write queue: each queued write posts the
// window a DrainWrites, which writes the values to the server on this thread.
#pragma once
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <functional>
#include <memory>
#include <string>

#include "tcp/tcp_gateway.h"
#include "ui/gateway_dialogs.h"

struct TcpGatewayOptions {
  CLSID server = kTcpGatewayServerClsid;
  std::string folder;                     // the files' folder
  mfc::PromptService *prompts = nullptr;  // null: message boxes
  std::function<bool()> trayHost;         // null: the desktop's notification area
  // Runs the Add Items dialog (null: modally). Tests tick rows and press its buttons.
  std::function<void(CAddItemsDlg &)> runAddItems;
};

class CTcpGatewayDlg : public CTrayDialog {
 public:
  explicit CTcpGatewayDlg(TcpGatewayOptions options, QWidget *parent = nullptr);
  ~CTcpGatewayDlg() override;

  // Sets up the grid and, with AutoImport set, connects from the item list, starts the slave
  // and minimises. Call once, before showing.
  void OnInitDialog();
  void OnConnect();
  void OnDisconnect();
  // The Auto Connect box was clicked: AutoImport is written.
  void OnAutoConnect();
  void OnAddressEdited(int row);
  void DrainWrites();
  void OnAbout();
  // The exit sequence (close box, Esc, a signal to end the program): Disconnect when
  // connected (which writes the item list); then the dialog ends.
  void OnCancel();

  CTcpGateway &Gateway() { return *m_gateway; }
  QTableWidget *ItemGrid() const { return m_itemGrid; }
  QCheckBox *AutoConnectBox() const { return m_autoBox; }
  QPushButton *ConnectButton() const { return m_connect; }
  QPushButton *DisconnectButton() const { return m_disconnect; }
  QLabel *SlaveStatus() const { return m_slaveStatus; }

 protected:
  void reject() override { OnCancel(); }

 private:
  void SetupItemGrid();
  void RefillItemGrid();
  void ShowConnected(bool on);
  std::vector<std::string> ChooseItems(const std::vector<std::string> &browsed);

  TcpGatewayOptions m_options;
  std::unique_ptr<mfc::PromptService> m_ownPrompts;
  std::unique_ptr<CTcpGateway> m_gateway;
  bool m_addressEditable = false;  // from the first Disconnect (or the automatic connection) on
  bool m_exited = false;

  QLineEdit *m_serverName;
  QCheckBox *m_autoBox;
  QPushButton *m_connect;
  QPushButton *m_disconnect;
  QLabel *m_slaveStatus;
  QTableWidget *m_itemGrid;
};
