/*
 * Runs the gateway window: it links an OPC session to one Modbus thread per COM port and shows
 * both in two grids. The constructor builds the widgets, and OnInitDialog then reads the settings
 * and, if asked to, connects, imports the lists and opens the ports. Port threads work on the
 * session's engine, so they start after a connect and stop before the disconnect. Writes from
 * masters are queued in the session and drained on the window's thread. OnCancel disconnects,
 * saves the files and closes.
 */
#include "serial_gateway_dlg.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "core/value_codec.h"
#include "mfcqt/seams.h"
#include "quaymb/quaymb.h"
#include "win32/trace.h"

namespace {

// Blank rows that fill the item grid until the first mapping exists.
constexpr int kItemRowsWhenEmpty = 15;

}  // namespace

// The session is built from m_options, not from the parameter, which has been moved from by then.
// m_options must therefore stay declared before m_session.
CSerialGatewayDlg::CSerialGatewayDlg(SerialGatewayOptions options, QWidget *parent)
    : CTrayDialog(parent),
      m_options(std::move(options)),
      m_session(m_options.server, rtu::kUpdateRateMs),
      m_ports(rtu::DefaultPorts()) {
  // A prompt service passed in is borrowed and must outlive the window; the fallback is owned
  // through m_ownPrompts.
  if (m_options.prompts) {
    m_prompts = m_options.prompts;
  } else {
    m_ownPrompts = std::make_unique<mfcqt::QtPromptService>(this);
    m_prompts = m_ownPrompts.get();
  }
  if (m_options.trayHost) SetTrayHostCheck(m_options.trayHost);
  // The notification may come from a port thread. The queued call moves the work to the window's
  // thread, and Qt drops it if the window is gone by then.
  m_session.SetWriteNotify([this] {
    QMetaObject::invokeMethod(
        this, [this] { DrainWrites(); }, Qt::QueuedConnection);
  });

  setWindowTitle(rtu::kCaption);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(GatewayIcon());
  SetTrayIcon(GatewayIcon());
  SetTrayTip(rtu::kCaption);

  auto *layout = new QVBoxLayout(this);
  auto *top = new QGridLayout;
  top->addWidget(new QLabel("Server Name", this), 0, 0);
  m_serverName = new QLineEdit(rtu::kServerName, this);
  m_serverName->setReadOnly(true);
  m_serverName->setEnabled(false);
  top->addWidget(m_serverName, 0, 1);
  top->addWidget(new QLabel("Slave ID", this), 1, 0);
  m_slaveEdit = new QLineEdit("1", this);
  m_slaveEdit->setMaximumWidth(80);
  top->addWidget(m_slaveEdit, 1, 1, Qt::AlignLeft);
  m_autoBox = new QCheckBox("Auto Connect", this);
  top->addWidget(m_autoBox, 1, 2);
  m_connect = new QPushButton("Connect", this);
  m_disconnect = new QPushButton("Disconnect", this);
  m_disconnect->setEnabled(false);
  top->addWidget(m_connect, 0, 3);
  top->addWidget(m_disconnect, 1, 3);
  top->setColumnStretch(1, 1);
  layout->addLayout(top);

  auto *ports = new QGroupBox("COM Ports", this);
  auto *portsLayout = new QVBoxLayout(ports);
  m_portGrid = new QTableWidget(this);
  portsLayout->addWidget(m_portGrid);
  layout->addWidget(ports);
  auto *items = new QGroupBox("Items", this);
  auto *itemsLayout = new QVBoxLayout(items);
  m_itemGrid = new QTableWidget(this);
  itemsLayout->addWidget(m_itemGrid);
  layout->addWidget(items, 1);

  // The system menu's About entry: the window's context menu here.
  auto *about = new QAction("&About PelgatRTU...", this);
  connect(about, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  connect(m_connect, &QPushButton::clicked, this, [this] { OnConnect(); });
  connect(m_disconnect, &QPushButton::clicked, this, [this] { OnDisconnect(); });
  // clicked is used because it reports the user's clicks but not setChecked, so ticking the box
  // from code does not write the settings file.
  connect(m_autoBox, &QCheckBox::clicked, this, [this] { OnAutoConnect(); });
  // itemChanged also fires for changes made by code. Code that fills or resets a cell therefore
  // blocks the grid's signals first, or it would start a port or check an address by itself.
  connect(m_portGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *it) {
    if (it->column() == 0)
      OnActiveClicked(it->row());
    else if (it->column() == 1)
      OnPortEdited(it->row(), 1, it->text().toStdString());
  });
  connect(m_itemGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *it) {
    if (it->column() == 2) OnAddressEdited(it->row());
  });
  resize(660, 600);
}

// The threads hold the session's engine, so they are stopped before the session is closed.
CSerialGatewayDlg::~CSerialGatewayDlg() {
  for (int r = 0; r < rtu::kPortRows; ++r) StopPort(r);
  m_session.Disconnect();
}

void CSerialGatewayDlg::Tell(const std::string &text) {
  m_prompts->Ask({text, rtu::kProgram, mfc::PromptButtons::kOk, mfc::PromptIcon::kExclamation});
}

// The row is checked before the array is read, so any number may be passed.
bool CSerialGatewayDlg::PortRunning(int row) const {
  return row >= 0 && row < rtu::kPortRows && m_threads[row] && m_threads[row]->Running();
}

// Returns null for the first two columns, which hold plain cells and no combo box.
QComboBox *CSerialGatewayDlg::PortCombo(int row, int column) const {
  return qobject_cast<QComboBox *>(m_portGrid->cellWidget(row, column));
}

// Rows 1 and 3 active give 1 + 4 = 5, the form in which ComOpen is stored.
unsigned CSerialGatewayDlg::ActiveMask() const {
  unsigned mask = 0;
  for (int i = 0; i < rtu::kPortRows; ++i)
    if (m_active[i]) mask |= 1u << i;
  return mask;
}

void CSerialGatewayDlg::OnInitDialog() {
  SlaveInit();
  m_settings = rtu::ReadSettingsRecord(FilePath(rtu::kSettingsFile));
  m_slaveEdit->setText(QString::number(m_slaveId));
  m_autoBox->setChecked(m_autoConnect);
  // The grids need their cells before RefillGrids or SetActiveCell can touch them, so this comes
  // before any connecting.
  SetupGrids();
  // Without automatic connection the window stays disconnected: the stored Slave ID and port mask
  // are not applied and the two lists are not read.
  if (!m_settings.autoImport) return;

  m_slaveId = m_settings.slaveId;
  m_slaveEdit->setText(QString::number(m_slaveId));
  m_autoConnect = true;
  m_autoBox->setChecked(true);
  // The lambda limits the wait cursor to the connect itself, so a failure message appears with the
  // normal cursor.
  const HRESULT hr = [&] {
    CWaitCursor wait;
    return m_session.Connect({});
  }();
  const bool online = SUCCEEDED(hr);
  if (!online) Tell(rtu::kConnectFail);
  // The lists are read even when the connect failed, so the mappings show in the grid and are
  // there to be written back on exit.
  ImportItemList(online);
  // This must precede RefillGrids, which uses m_connected to grey unserved items and to lock the
  // addresses.
  if (online) ShowConnected(true);
  RefillGrids();  // connected: the items the server did not take show as such
  if (!online) return;
  // The ports open after the import, because StartPort uses the rows the port list has just
  // filled. A port that fails stays unticked, and the others are still tried.
  for (int r = 0; r < rtu::kPortRows; ++r)
    if (m_settings.comOpen[r] && StartPort(r)) SetActiveCell(r, true);
  // The zero timer delays minimising until control is back in the event loop, after this function
  // has returned.
  QTimer::singleShot(0, this, [this] { MinimiseToTray(); });
}

void CSerialGatewayDlg::SetupGrids() {
  QSignalBlocker blockPorts(m_portGrid);
  m_portGrid->setColumnCount(7);
  m_portGrid->setRowCount(rtu::kPortRows);
  QStringList titles;
  for (const auto &t : rtu::PortColumnTitles()) titles << QString::fromStdString(t);
  m_portGrid->setHorizontalHeaderLabels(titles);
  m_portGrid->verticalHeader()->hide();
  m_portGrid->setSelectionMode(QAbstractItemView::NoSelection);
  m_portGrid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::AnyKeyPressed);
  for (int r = 0; r < rtu::kPortRows; ++r) {
    auto *active = new QTableWidgetItem;
    active->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    active->setCheckState(Qt::Unchecked);
    m_portGrid->setItem(r, 0, active);
    auto *com = new QTableWidgetItem(QString::fromStdString(rtu::PortCellText(m_ports[r], 1)));
    com->setFlags(Qt::ItemIsEnabled | Qt::ItemIsEditable);
    m_portGrid->setItem(r, 1, com);
    for (int c = 2; c <= 6; ++c) {
      auto *box = new QComboBox(m_portGrid);
      for (const auto &o : rtu::PortOptions(c)) box->addItem(QString::fromStdString(o));
      box->setCurrentText(QString::fromStdString(rtu::PortCellText(m_ports[r], c)));
      box->setFrame(false);
      // Connected after the starting text is set, so filling the box does not count as an edit.
      // The row and column are captured by value because the loop variables end here.
      connect(box, &QComboBox::currentTextChanged, this,
              [this, r, c](const QString &t) { OnPortEdited(r, c, t.toStdString()); });
      m_portGrid->setCellWidget(r, c, box);
    }
  }
  m_portGrid->resizeColumnsToContents();
  m_portGrid->setColumnWidth(0, 90);
  m_portGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  m_portGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  m_portGrid->verticalHeader()->setDefaultSectionSize(m_portGrid->fontMetrics().height() + 12);
  // Header, frame and all rows are added up so that the port grid fits without scrolling.
  int height = m_portGrid->horizontalHeader()->sizeHint().height() + 2 * m_portGrid->frameWidth();
  for (int r = 0; r < rtu::kPortRows; ++r) height += m_portGrid->rowHeight(r);
  m_portGrid->setFixedHeight(height);

  QSignalBlocker blockItems(m_itemGrid);
  m_itemGrid->setColumnCount(3);
  titles.clear();
  for (const auto &t : rtu::ItemColumnTitles()) titles << QString::fromStdString(t);
  m_itemGrid->setHorizontalHeaderLabels(titles);
  m_itemGrid->verticalHeader()->hide();
  m_itemGrid->setSelectionMode(QAbstractItemView::NoSelection);
  m_itemGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_itemGrid->setColumnWidth(1, 110);
  m_itemGrid->setColumnWidth(2, 130);
  m_itemGrid->verticalHeader()->setDefaultSectionSize(25);
  const auto &maps = m_session.Space().Mappings();
  m_itemGrid->setRowCount(maps.empty() ? kItemRowsWhenEmpty : static_cast<int>(maps.size()));
  for (int r = 0; r < m_itemGrid->rowCount(); ++r)
    for (int c = 0; c < 3; ++c) m_itemGrid->setItem(r, c, ReadOnlyGridItem(""));
  blockItems.unblock();
  RefillGrids();
}

void CSerialGatewayDlg::RefillGrids() {
  {
    QSignalBlocker block(m_portGrid);
    for (int r = 0; r < rtu::kPortRows; ++r) {
      m_portGrid->item(r, 1)->setText(QString::fromStdString(rtu::PortCellText(m_ports[r], 1)));
      for (int c = 2; c <= 6; ++c) {
        QComboBox *box = PortCombo(r, c);
        // Each box needs its own blocker, since the grid's does not cover it. Otherwise clearing a
        // box for an unlisted baud rate would send an empty text to OnPortEdited and overwrite the
        // stored rate.
        QSignalBlocker blockBox(box);
        const QString text = QString::fromStdString(rtu::PortCellText(m_ports[r], c));
        const int i = box->findText(text);
        if (i >= 0)
          box->setCurrentIndex(i);
        else
          box->setCurrentIndex(-1);  // a value the list does not offer shows empty
      }
    }
  }
  QSignalBlocker block(m_itemGrid);
  const auto &maps = m_session.Space().Mappings();
  // One row per mapping; without any, the empty rows stay (mappings are never taken away).
  if (!maps.empty()) m_itemGrid->setRowCount(static_cast<int>(maps.size()));
  // Addresses can be edited while disconnected only, and OnDisconnect is what sets
  // m_addressEditable.
  const bool editable = m_addressEditable && !m_connected;
  for (int r = 0; r < m_itemGrid->rowCount(); ++r) {
    const MappingRecord *m = r < static_cast<int>(maps.size()) ? maps[r].get() : nullptr;
    // setItem deletes the cell it replaces, so no cell pointer may be kept across a call of
    // RefillGrids.
    m_itemGrid->setItem(r, 0, ReadOnlyGridItem(m ? m->itemId : ""));
    m_itemGrid->setItem(r, 1, ReadOnlyGridItem(m ? m->typeName : ""));
    auto *address = ReadOnlyGridItem(m ? m->addressText : "");
    if (m && editable) address->setFlags(Qt::ItemIsEnabled | Qt::ItemIsEditable);
    m_itemGrid->setItem(r, 2, address);
    if (m && m_connected && !m->Item()) {
      // On the list but not on the server (refused, or its range clashes).
      for (int c = 0; c < 3; ++c) {
        m_itemGrid->item(r, c)->setForeground(Qt::gray);
        m_itemGrid->item(r, c)->setToolTip("Not served: the server did not take the item");
      }
    }
  }
}

bool CSerialGatewayDlg::UpdateFromControls() {
  // The box is taken over before the number is checked, so m_autoConnect changes even when the
  // function returns false. m_slaveId then keeps its last accepted value.
  m_autoConnect = m_autoBox->isChecked();
  int v = 0;
  if (!rtu::ParseInteger(m_slaveEdit->text().toStdString(), &v)) {
    Tell(rtu::kNotAnInteger);
    m_slaveEdit->setFocus();
    return false;
  }
  m_slaveId = v;
  return true;
}

// Changes the flag and the controls but not the session, so callers connect or disconnect first.
// The Slave ID is locked while connected because each port is given it when it starts.
void CSerialGatewayDlg::ShowConnected(bool on) {
  m_connected = on;
  m_connect->setEnabled(!on);
  m_disconnect->setEnabled(on);
  m_slaveEdit->setEnabled(!on);
}

void CSerialGatewayDlg::OnConnect() {
  if (m_connected || !UpdateFromControls()) return;
  CWaitCursor wait;
  const HRESULT hr = m_session.Connect({});
  if (FAILED(hr)) {
    QTRACE(kTraceOpc, "PelgatRTU: connect failed (%08x)", static_cast<unsigned>(hr));
    Tell(rtu::kConnectFail);
    return;
  }
  ShowConnected(true);
  // Mappings from the list or an earlier connection are used again; the dialog for choosing items
  // appears only when there are none.
  if (!m_session.Space().Mappings().empty()) {
    RefillGrids();
    return;
  }
  const std::vector<std::string> browsed = m_session.Client().BrowseItems();
  // The dialog hands back the ticked names through this callback, and the grid is refilled at once
  // to show the new mappings.
  CAddItemsDlg dlg(this, browsed, [this](const std::vector<std::string> &ticked) {
    m_session.MapNewItems(ticked);
    RefillGrids();
  });
  // A supplied hook takes the place of the modal loop and receives the finished dialog.
  if (m_options.runAddItems)
    m_options.runAddItems(dlg);
  else
    dlg.exec();
}

// The order matters: the threads stop first so that no new writes arrive, the waiting writes then
// go out while the server is still connected, and the session closes last.
void CSerialGatewayDlg::OnDisconnect() {
  CWaitCursor wait;
  for (int r = 0; r < rtu::kPortRows; ++r) {
    if (!m_threads[r]) continue;
    // StopPort clears the flag, so it is saved and put back. With rows 1 and 2 running, ActiveMask
    // still gives 3 after the disconnect, and OnCancel can store it.
    const bool active = m_active[r];
    StopPort(r);
    m_active[r] = active;  // Disconnect keeps what ComOpen will say
    SetActiveCell(r, false);
  }
  DrainWrites();  // what the masters sent before the threads stopped
  m_session.Disconnect();
  m_addressEditable = true;
  ShowConnected(false);
  RefillGrids();
}

void CSerialGatewayDlg::OnAutoConnect() {
  // The result is not tested: after a bad Slave ID the state of the box is still stored, together
  // with the last accepted ID.
  UpdateFromControls();
  if (!rtu::WriteSettingsRecord(FilePath(rtu::kSettingsFile), m_autoConnect, m_slaveId,
                                ActiveMask()))
    Tell(rtu::kCreateFileFail);
}

void CSerialGatewayDlg::SetActiveCell(int row, bool on) {
  // Without the blocker, the new check state would come back as a click and start or stop the
  // port.
  QSignalBlocker block(m_portGrid);
  m_portGrid->item(row, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

bool CSerialGatewayDlg::StartPort(int row) {
  // Any earlier thread of the row is ended before a new one starts. This also clears m_active, so
  // a failed start leaves the row inactive.
  StopPort(row);
  auto t = std::make_unique<CSerialSlaveThread>(m_session.Engine());
  std::string why;
  if (!t->Start(m_ports[row], m_slaveId, &why)) {
    Tell(why);
    return false;
  }
  // The thread is stored only after Start has succeeded, so a filled slot means a port that was
  // opened.
  m_threads[row] = std::move(t);
  m_active[row] = true;
  return true;
}

// May be called for a row without a thread; it then just clears the active flag.
void CSerialGatewayDlg::StopPort(int row) {
  if (m_threads[row]) m_threads[row]->Stop();
  m_threads[row].reset();
  m_active[row] = false;
}

void CSerialGatewayDlg::OnActiveClicked(int row) {
  if (row < 0 || row >= rtu::kPortRows) return;
  CWaitCursor wait;
  const bool ticked = m_portGrid->item(row, 0)->checkState() == Qt::Checked;
  if (ticked) {
    if (!m_connected) {
      // The tick is taken back before the message opens, so the grid does not show an active port
      // while the user reads it.
      SetActiveCell(row, false);
      Tell(rtu::kConnectFirst);
      return;
    }
    if (!StartPort(row)) SetActiveCell(row, false);
    return;
  }
  // Without a thread m_active is left alone, since after a disconnect it still holds what ComOpen
  // is to say.
  if (m_threads[row]) StopPort(row);
}

// Changes the stored row and does not restart the port; StartPort passes the row on at the next
// start.
void CSerialGatewayDlg::OnPortEdited(int row, int column, const std::string &text) {
  if (row < 0 || row >= rtu::kPortRows) return;
  rtu::ApplyPortEdit(m_ports[row], column, text);
}

void CSerialGatewayDlg::OnAddressEdited(int row) {
  auto &maps = m_session.Space().Mappings();
  // Grid rows and mappings share their index; the blank filler rows lie past the end of the
  // mappings and are ignored.
  if (row < 0 || row >= static_cast<int>(maps.size())) return;
  MappingRecord &m = *maps[row];
  QTableWidgetItem *cell = m_itemGrid->item(row, 2);
  const std::string typed = cell->text().toStdString();
  // Puts the stored address back with signals blocked, so that the correction does not call this
  // handler again.
  auto restore = [&] {
    QSignalBlocker block(m_itemGrid);
    cell->setText(QString::fromStdString(m.addressText));
  };
  if (typed == m.addressText) return;
  if (m_connected) {  // the grid is read-only then; a late edit changes nothing
    restore();
    return;
  }
  uint32_t first = 0, last = 0;
  // The check leaves the mapping alone, so a refusal needs just the cell text restored. That
  // happens before the message, which keeps the bad address from standing behind it.
  switch (rtu::CheckAddressEdit(maps, static_cast<size_t>(row), typed, &first, &last)) {
    case rtu::AddressEdit::kRangeError:
      restore();
      Tell(rtu::kAddressRangeError);
      return;
    case rtu::AddressEdit::kDuplicate:
      restore();
      Tell(rtu::kDuplicateAddress);
      return;
    case rtu::AddressEdit::kAccepted:
      break;
  }
  // No table exists while disconnected: the next Connect enters the new range.
  m.addressText = typed;
  m.first = first;
  m.last = last;
}

// Runs on the window's thread, either from the queued notification or from OnDisconnect. Failed
// writes go to the trace and raise no message.
void CSerialGatewayDlg::DrainWrites() {
  size_t taken = 0;
  for (const auto &f : m_session.DrainWrites(&taken))
    QTRACE(kTraceOpc, "PelgatRTU: write of %s failed (%08x)", f.itemId.c_str(),
           static_cast<unsigned>(f.hr));
}

void CSerialGatewayDlg::OnAbout() {
  CGatewayAboutDlg about(rtu::kProgram, this);
  about.exec();
}

void CSerialGatewayDlg::ExportItemList() {
  // The port list is written first, and a failure there ends the export with the item list
  // untouched.
  if (!rtu::WritePortList(FilePath(rtu::kPortListFile), m_ports)) {
    Tell(rtu::kCreateFileFail);
    return;
  }
  const auto &maps = m_session.Space().Mappings();
  // Refused lines alone are reason enough to write, as they have to go back into the file.
  if (maps.empty() && m_refusedLines.empty()) return;  // an older list stays as it was
  if (!rtu::WriteItemList(FilePath(rtu::kItemListFile), maps, m_refusedLines))
    Tell(rtu::kCreateFileFail);
}

void CSerialGatewayDlg::ImportItemList(bool online) {
  std::vector<rtu::ItemLine> lines;
  // Cleared so that the lines kept from an earlier reading are not written twice.
  m_refusedLines.clear();
  switch (rtu::ReadItemList(FilePath(rtu::kItemListFile), &lines, &m_refusedLines)) {
    // A missing or wrongly headed item list ends the import here, before the port list, so m_ports
    // keeps its values.
    case rtu::ListRead::kMissing:
      Tell(rtu::kFileMissing);
      return;
    case rtu::ListRead::kBadHeader:
      Tell(rtu::kHeaderFailure);
      return;
    case rtu::ListRead::kOk:
      break;
  }
  CGatewayAddressSpace &space = m_session.Space();
  COpcGatewayClient &client = m_session.Client();
  for (const rtu::ItemLine &line : lines) {
    std::unique_ptr<MappingRecord> m = rtu::MappingOfLine(line);
    std::shared_ptr<COpcItemRecord> r;
    // r stays null when offline or when the server refuses the item; the mapping is still added,
    // on the file's data.
    if (online) r = client.AddListedItem(line.itemId, "", VT_EMPTY);
    if (r) {
      DWORD access = 0;
      if (client.ReadItemProperties(*r, &access)) {
        m->access = access;
        m->typeName = TypeNameOf(r->CanonicalType());
        // The server's type overrides the file's: a line saying Short at 10 ends at 10, but if the
        // item is a Double its last address becomes 13.
        m->last = rtu::LastOf(m->area, m->first, r->CanonicalType());
      }
    }
    // Example: a Double at 65535 would end at 65538. The line is rebuilt from its own fields, so
    // it goes back with the type name it had in the file.
    if (m->last > kLastAddress) {  // the item's registers would pass the last address
      m_refusedLines.push_back(line.itemId + "," + line.typeName + "," + line.addressText);
      continue;
    }
    m->SetItem(r);
    // AddMapping takes ownership and m is empty afterwards, so the code goes on with the returned
    // pointer.
    MappingRecord *added = space.AddMapping(std::move(m));
    if (r && !space.Enter(added)) {
      // The mapping stays on the list without its item, so it is saved on exit and RefillGrids
      // shows it grey.
      added->SetItem(nullptr);
      Tell("Duplicate modbus address " + added->addressText + " is not permitted ");
    }
  }

  std::vector<int> refusedPorts;
  // Rows whose line is refused or absent keep what they held before.
  switch (rtu::ReadPortList(FilePath(rtu::kPortListFile), &m_ports, &refusedPorts)) {
    case rtu::ListRead::kMissing:
      Tell(rtu::kFileMissing);
      break;
    case rtu::ListRead::kBadHeader:
      Tell(rtu::kHeaderFailure);
      break;
    case rtu::ListRead::kOk:
      break;
  }
}

void CSerialGatewayDlg::OnCancel() {
  // Closing can be asked for more than once; the flag makes the saving and shutdown run a single
  // time.
  if (m_exited) return;
  m_exited = true;
  // Disconnecting comes first, so the last writes reach the server; it keeps the active flags that
  // the settings record then stores.
  if (m_connected) OnDisconnect();
  if (m_autoConnect) OnAutoConnect();
  // The mappings outlive the disconnect, so they can still be exported here.
  ExportItemList();
  RemoveTrayIcon();
  done(QDialog::Rejected);
}
