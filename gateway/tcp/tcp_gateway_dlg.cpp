/*
 * Shows the gateway in a window and turns clicks and cell edits into calls on CTcpGateway, which
 * holds the connection and the mappings. After a connection change the handlers read the gateway's
 * state back and redraw the buttons, status line and grid from it, so a failed connect needs no
 * path of its own. A grid row's number is the index of its mapping, which address edits depend on.
 * Writes from masters are announced on the slave thread and carried to the window thread by a
 * queued call.
 */
#include "tcp/tcp_gateway_dlg.h"

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "mfcqt/seams.h"

namespace {

// Blank rows drawn when there are no mappings, so the grid does not look collapsed.
constexpr int kItemRowsWhenEmpty = 16;

}  // namespace

CTcpGatewayDlg::CTcpGatewayDlg(TcpGatewayOptions options, QWidget *parent)
    : CTrayDialog(parent), m_options(std::move(options)) {
  // The gateway keeps a reference to the prompt service, so one passed in through the options must
  // outlive this dialog.
  mfc::PromptService *prompts = m_options.prompts;
  if (!prompts) {
    m_ownPrompts = std::make_unique<mfcqt::QtPromptService>(this);
    prompts = m_ownPrompts.get();
  }
  m_gateway = std::make_unique<CTcpGateway>(m_options.folder, *prompts, m_options.server);
  // Runs on the slave thread. The queued connection posts the call to the window's event loop and
  // returns at once, so the slave does not wait for the OPC write.
  m_gateway->SetWriteNotify([this] {
    QMetaObject::invokeMethod(
        this, [this] { DrainWrites(); }, Qt::QueuedConnection);
  });
  if (m_options.trayHost) SetTrayHostCheck(m_options.trayHost);

  setWindowTitle(kTcpGatewayCaption);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(GatewayIcon());
  SetTrayIcon(GatewayIcon());
  SetTrayTip(kTcpGatewayCaption);

  auto *layout = new QVBoxLayout(this);
  auto *top = new QGridLayout;
  top->addWidget(new QLabel("Server Name", this), 0, 0);
  m_serverName = new QLineEdit(kTcpGatewayServerName, this);
  m_serverName->setReadOnly(true);
  m_serverName->setEnabled(false);
  top->addWidget(m_serverName, 0, 1);
  m_autoBox = new QCheckBox("Auto Connect", this);
  top->addWidget(m_autoBox, 1, 1);
  m_connect = new QPushButton("Connect", this);
  m_disconnect = new QPushButton("Disconnect", this);
  m_disconnect->setEnabled(false);
  top->addWidget(m_connect, 0, 2);
  top->addWidget(m_disconnect, 1, 2);
  top->setColumnStretch(1, 1);
  layout->addLayout(top);
  m_slaveStatus = new QLabel(this);
  m_slaveStatus->setWordWrap(true);
  layout->addWidget(m_slaveStatus);

  auto *items = new QGroupBox("Items", this);
  auto *itemsLayout = new QVBoxLayout(items);
  m_itemGrid = new QTableWidget(this);
  itemsLayout->addWidget(m_itemGrid);
  layout->addWidget(items, 1);

  // The system menu's About entry: the window's context menu here (the item grid's right
  // click does nothing).
  auto *about = new QAction("&About PelgatTCP...", this);
  connect(about, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  // NoContextMenu would hand the right click on to the parent, which would open the About menu.
  m_itemGrid->setContextMenuPolicy(Qt::PreventContextMenu);

  connect(m_connect, &QPushButton::clicked, this, [this] { OnConnect(); });
  connect(m_disconnect, &QPushButton::clicked, this, [this] { OnDisconnect(); });
  // Uses clicked, not toggled: setChecked in OnInitDialog does not emit it, so ticking the box
  // from the settings does not write the file again.
  connect(m_autoBox, &QCheckBox::clicked, this, [this] { OnAutoConnect(); });
  // Also fires for changes made by code, which is why the methods that fill cells block the grid's
  // signals.
  connect(m_itemGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *it) {
    if (it->column() == 2) OnAddressEdited(it->row());
  });
  resize(620, 540);
}

CTcpGatewayDlg::~CTcpGatewayDlg() = default;

void CTcpGatewayDlg::OnInitDialog() {
  SetupItemGrid();
  ShowConnected(false);
  if (!m_gateway->Settings().autoImport) return;
  m_autoBox->setChecked(true);
  {
    CWaitCursor wait;
    m_gateway->AutoConnect();
  }
  // Set before the refill, which reads it to decide whether the address cells accept edits. After
  // a failed automatic connection they stay read-only until a Disconnect.
  m_addressEditable = m_gateway->Connected();
  ShowConnected(m_gateway->Connected());
  RefillItemGrid();
  // A zero timer fires once control is back in the event loop, so the window is minimised after
  // this method has returned.
  if (m_gateway->Connected()) QTimer::singleShot(0, this, [this] { MinimiseToTray(); });
}

void CTcpGatewayDlg::SetupItemGrid() {
  // RefillItemGrid sets a blocker of its own; the inner one restores the state it found, so
  // signals stay blocked until this method ends.
  QSignalBlocker block(m_itemGrid);
  m_itemGrid->setColumnCount(3);
  m_itemGrid->setHorizontalHeaderLabels({"Tag Path", "Type", "MB Address"});
  m_itemGrid->verticalHeader()->hide();
  m_itemGrid->setSelectionMode(QAbstractItemView::NoSelection);
  m_itemGrid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::AnyKeyPressed);
  m_itemGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_itemGrid->setColumnWidth(1, 110);
  m_itemGrid->setColumnWidth(2, 130);
  m_itemGrid->verticalHeader()->setDefaultSectionSize(25);
  RefillItemGrid();
}

void CTcpGatewayDlg::RefillItemGrid() {
  // Colouring an address cell already in the grid would emit itemChanged and be taken for an edit
  // by the user.
  QSignalBlocker block(m_itemGrid);
  const auto &maps = m_gateway->Mappings();
  const int rows = maps.empty() ? kItemRowsWhenEmpty : static_cast<int>(maps.size());
  m_itemGrid->setRowCount(rows);
  for (int r = 0; r < rows; ++r) {
    // Null on the blank filler rows, which then get empty, read-only cells.
    const MappingRecord *m = r < static_cast<int>(maps.size()) ? maps[r].get() : nullptr;
    m_itemGrid->setItem(r, 0, ReadOnlyGridItem(m ? m->itemId : ""));
    m_itemGrid->setItem(r, 1, ReadOnlyGridItem(m ? m->typeName : ""));
    auto *address = ReadOnlyGridItem(m ? m->addressText : "");
    if (m && m_addressEditable) address->setFlags(Qt::ItemIsEnabled | Qt::ItemIsEditable);
    m_itemGrid->setItem(r, 2, address);
    // Tested just while connected: offline, a missing item does not mean that the server turned it
    // down.
    if (m && m_gateway->Connected() && !m->Item()) {
      for (int c = 0; c < 3; ++c) {
        m_itemGrid->item(r, c)->setForeground(Qt::gray);
        m_itemGrid->item(r, c)->setToolTip("Not served: the server did not take the item");
      }
    }
  }
}

// The status has three cases: the slave listens, the server is connected but the slave failed to
// start (its reason is shown), or it is stopped. An empty bind address with port 502 reads "all
// interfaces, port 502".
void CTcpGatewayDlg::ShowConnected(bool on) {
  m_connect->setEnabled(!on);
  m_disconnect->setEnabled(on);
  const auto &s = m_gateway->Settings();
  const QString where = QString::fromStdString(
      (s.bindAddress.empty() ? std::string("all interfaces") : s.bindAddress) + ", port " +
      std::to_string(s.port));
  if (m_gateway->SlaveRunning())
    m_slaveStatus->setText("Modbus TCP slave: listening on " + where);
  else if (on && !m_gateway->SlaveError().empty())
    m_slaveStatus->setText(QString::fromStdString(m_gateway->SlaveError()));
  else
    m_slaveStatus->setText("Modbus TCP slave: stopped (" + where + ")");
}

std::vector<std::string> CTcpGatewayDlg::ChooseItems(const std::vector<std::string> &browsed) {
  std::vector<std::string> chosen;
  // The dialog hands over the ticked IDs through this callback. If it closes without calling it,
  // the result is empty and no items are mapped.
  CAddItemsDlg dlg(this, browsed, [&](const std::vector<std::string> &ticked) { chosen = ticked; });
  if (m_options.runAddItems)
    m_options.runAddItems(dlg);
  else
    dlg.exec();
  return chosen;
}

void CTcpGatewayDlg::OnConnect() {
  if (m_gateway->Connected()) return;
  {
    CWaitCursor wait;
    m_gateway->Connect(
        [this](const std::vector<std::string> &browsed) { return ChooseItems(browsed); });
  }
  ShowConnected(m_gateway->Connected());
  RefillItemGrid();
}

void CTcpGatewayDlg::OnDisconnect() {
  if (!m_gateway->Connected()) return;
  {
    CWaitCursor wait;
    m_gateway->Disconnect();
  }
  // Stays true from here on, so addresses can also be edited during later connections.
  m_addressEditable = true;
  ShowConnected(false);
  RefillItemGrid();
}

void CTcpGatewayDlg::OnAutoConnect() { m_gateway->SetAutoConnect(m_autoBox->isChecked()); }

void CTcpGatewayDlg::OnAddressEdited(int row) {
  const auto &maps = m_gateway->Mappings();
  // The blank filler rows have no mapping behind them.
  if (row < 0 || row >= static_cast<int>(maps.size())) return;
  QTableWidgetItem *cell = m_itemGrid->item(row, 2);
  const std::string typed = cell->text().toStdString();
  const MappingRecord &m = *maps[row];
  // The result is not needed: on a refusal the gateway has already shown the message, and the cell
  // is rewritten below in either case. The blocker there stops that rewrite from calling this
  // method again.
  if (typed != m.addressText) m_gateway->EditAddress(static_cast<size_t>(row), typed);
  // The cell shows the address as it now stands: the new one, or the old one again.
  QSignalBlocker block(m_itemGrid);
  cell->setText(QString::fromStdString(m.addressText));
}

void CTcpGatewayDlg::DrainWrites() { m_gateway->DrainWrites(); }

void CTcpGatewayDlg::OnAbout() {
  CGatewayAboutDlg about(kTcpGatewayProgram, this);
  about.exec();
}

void CTcpGatewayDlg::OnCancel() {
  // Set before Exit, because a message shown while the list is being saved runs an event loop in
  // which a second close could arrive.
  if (m_exited) return;
  m_exited = true;
  m_gateway->Exit();
  RemoveTrayIcon();
  done(QDialog::Rejected);
}
