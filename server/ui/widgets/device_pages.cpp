// The device pages as Qt widgets (see device_pages.h).
#include "ui/widgets/device_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/core/device_lists.h"

namespace ui {

using namespace devsheet;

// Builds the Qt pages for the device page models. The makers (Edit, List, ComPortList, Radio,
// Check) create a control, name it "ctl" plus its id and enter it in m_widgets; all but Radio also
// add it to m_controls, through which the model reaches it. A derived constructor makes the
// controls, and Init then lets the model set them up. Radio clicks and choices in editable lists
// go to OnRadio or OnListChosen first, and Sync then copies the model's states back, so the model
// decides and the widgets follow.
DevicePage::DevicePage(DevicePageModel &model, QWidget *parent)
    : mfcqt::PropertyPage(QString::fromUtf8(model.Title()), parent), m_model(model) {}

void DevicePage::Init() {
  // The model has to run first, because Sync shows the states it leaves behind. The controls must
  // exist by now, so Init belongs after the derived constructor.
  m_model.OnInitDialog(m_controls);
  Sync();
}

void DevicePage::Sync() {
  for (const auto &[id, state] : m_model.States().All()) {
    QWidget *w = Control(id);
    // The model may keep a state for an id this page has no widget for; it is skipped.
    if (!w) continue;
    w->setEnabled(state.enabled);
    // Only radio buttons take their mark from the states; a check box gets just its enabled state
    // here. setChecked does not emit clicked, so a Sync started by a click does not start another.
    if (auto *r = qobject_cast<QRadioButton *>(w)) r->setChecked(state.checked);
  }
}

QWidget *DevicePage::Control(int id) const {
  auto it = m_widgets.find(id);
  return it == m_widgets.end() ? nullptr : it->second;
}

QLineEdit *DevicePage::Edit(int id, bool digitsOnly) {
  auto *e = new QLineEdit(this);
  // Limits the characters, not the value: an empty field and 999 both pass, even where the hint
  // says (0~255). The edit is the validator's parent and deletes it.
  if (digitsOnly) e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
  e->setObjectName(QString("ctl%1").arg(id));
  // An id may be used once per page: a second control with the same id would take this entry, and
  // Sync would no longer reach the first.
  m_widgets[id] = e;
  m_controls.Add(id, e);
  return e;
}

QComboBox *DevicePage::List(int id, Rows rows, bool editable) {
  auto *c = new QComboBox(this);
  c->setEditable(editable);
  // Without this, Enter in an editable list would add the typed text as a new row.
  c->setInsertPolicy(QComboBox::NoInsert);
  for (const char *r : rows) c->addItem(QString::fromUtf8(r));
  c->setObjectName(QString("ctl%1").arg(id));
  // Fixed lists report nothing; the editable ones are the module model lists. activated comes only
  // from the user's choice, so rows or text set by code do not call back into the model.
  if (editable)
    connect(c, &QComboBox::activated, this, [this, id](int) {
      OnListChosen(id);
      Sync();
    });
  m_widgets[id] = c;
  m_controls.Add(id, c);
  return c;
}

// Separate from List because these rows come as std::string, not as C strings. The list is fixed
// and reports no choice.
QComboBox *DevicePage::ComPortList(int id) {
  auto *c = new QComboBox(this);
  for (const std::string &r : ComPortRows()) c->addItem(QString::fromStdString(r));
  c->setObjectName(QString("ctl%1").arg(id));
  m_widgets[id] = c;
  m_controls.Add(id, c);
  return c;
}

QRadioButton *DevicePage::Radio(int id, const QString &text) {
  auto *r = new QRadioButton(text, this);
  // Qt would otherwise treat all radio buttons with the same parent as one group. On VelkPage the
  // module type and the placement are two groups in one box, so choosing Remote would clear the
  // module type.
  r->setAutoExclusive(false);  // the model marks the group
  r->setObjectName(QString("ctl%1").arg(id));
  // clicked and not toggled: Sync changes the marks itself, and toggled would bring it back here.
  // Clicking a marked button clears it for a moment, until Sync restores the model's mark.
  connect(r, &QRadioButton::clicked, this, [this, id] {
    OnRadio(id);
    Sync();
  });
  // Not added to m_controls: radio buttons get their marks through Sync alone.
  m_widgets[id] = r;
  return r;
}

// Connects no signal, unlike Radio, so a tick by itself runs no Sync from here.
QCheckBox *DevicePage::Check(int id, const QString &text) {
  auto *c = new QCheckBox(text, this);
  c->setObjectName(QString("ctl%1").arg(id));
  m_widgets[id] = c;
  m_controls.Add(id, c);
  return c;
}

void DevicePage::Row(QGridLayout *grid, int row, const QString &label, QWidget *control,
                     const QString &hint) {
  // The labels have no parent yet. The grid hands its widgets to the widget it lies on, at once
  // for a group box, or when a nested grid such as KolbusPage's addresses is added to the page.
  grid->addWidget(new QLabel(label), row, 0);
  grid->addWidget(control, row, 1);
  if (!hint.isEmpty()) grid->addWidget(new QLabel(hint), row, 2);
}

namespace {

QGroupBox *Group(const QString &title, QWidget *parent) { return new QGroupBox(title, parent); }

// The row is returned without a parent; the caller's addLayout takes it over. The stretch of 1
// gives the spare width to the field.
QHBoxLayout *NameRow(QWidget *page, QLineEdit *edit) {
  auto *row = new QHBoxLayout;
  row->addWidget(new QLabel("Device Name", page));
  row->addWidget(edit, 1);
  return row;
}

}  // namespace

// ---------------------------------------------------------------------------- VelkPage

VelkPage::VelkPage(VelkPageModel &model, QWidget *parent)
    : DevicePage(model, parent), m_velk(model) {
  auto *top = new QVBoxLayout(this);
  top->addLayout(NameRow(this, Edit(kIdName)));

  auto *module = Group(" Module Setting ", this);
  auto *mg = new QGridLayout(module);
  mg->addWidget(Radio(kIdRadioIoModule, "Q-3K/Q-5K/Q-53K/RF-6K I/O Module"), 0, 0, 1, 2);
  mg->addWidget(Radio(kIdRadioRpc, "RPC"), 0, 2);
  // The placement buttons get a row layout of their own, so that their widths do not follow the
  // grid columns of the module buttons above.
  auto *placement = new QHBoxLayout;
  for (auto [id, text] :
       {std::pair{kIdRadioOnBoard, "On Board"}, std::pair{kIdRadioRemote, "Remote"},
        std::pair{kIdRadioWithController, "With Controller"}})
    placement->addWidget(Radio(id, text));
  placement->addStretch();
  mg->addLayout(placement, 1, 0, 1, 4);
  Row(mg, 2, "Address", Edit(kIdAddress, true), "(0~255)");
  Row(mg, 3, "Slot", Edit(kIdSlot, true), "(0~7 for 5K Modules)");
  auto *models = new QGridLayout;
  int col = 0;
  // Each tuple fills one column, the label in row 0 and the list in row 1: "3K" goes to column 0,
  // "Controller" to column 1 and "RF-6K" to column 4.
  for (auto [id, label, rows] :
       {std::tuple{kIdList3K, "3K", Models3K()},
        std::tuple{kIdListController, "Controller", ModelsController()},
        std::tuple{kIdList53K, "53K", Models53K()}, std::tuple{kIdList5K, "5K", Models5K()},
        std::tuple{kIdListRf, "RF-6K", ModelsRf()}}) {
    models->addWidget(new QLabel(label, module), 0, col);
    // Editable, so a model number can also be typed, and a choice in one list lets the model
    // update the states of the others through Sync.
    QComboBox *c = List(id, rows, true);
    c->setMinimumContentsLength(7);
    models->addWidget(c, 1, col);
    ++col;
  }
  mg->addLayout(models, 4, 0, 1, 4);
  Row(mg, 5, "Timeout (mSec)", Edit(kIdTimeout, true));
  Row(mg, 6, "Checksum", List(kIdChecksum, ChecksumRows(), false));
  top->addWidget(module);

  auto *lower = new QHBoxLayout;
  auto *com = Group(" COM Port Setting ", this);
  auto *cg = new QGridLayout(com);
  // The COM port ids, like the name and IP address ids, are used on ModbusPage too. They do not
  // clash, because each page keeps its own maps.
  Row(cg, 0, "COM Port", ComPortList(kIdComPort));
  Row(cg, 1, "Baud Rate", List(kIdBaud, BaudRows(), false));
  Row(cg, 2, "Parity", List(kIdParity, ParityRows(), false));
  Row(cg, 3, "Data Bits", List(kIdDataBits, DataBitsRows(), false));
  Row(cg, 4, "Stop Bits", List(kIdStopBits, StopBitsRows(), false));
  lower->addWidget(com);
  auto *link = Group("Controller Setting", this);
  auto *lg = new QGridLayout(link);
  Row(lg, 0, "IP Address", Edit(kIdIpAddress));
  Row(lg, 1, "Port", Edit(kIdLinkPort, true));
  Row(lg, 2, "Timeout", Edit(kIdLinkTimeout, true));
  // The COM box beside this one has five rows against three here; the empty row 3 takes the extra
  // height and keeps the fields together at the top.
  lg->setRowStretch(3, 1);
  lower->addWidget(link);
  top->addLayout(lower);

  top->addWidget(Check(kIdSimulate, "Simulate I/O (does not access the RS-485/Modbus device)"));
  auto *pending = new QHBoxLayout;
  pending->addWidget(Check(kIdPendingTime, "Pending Time"));
  pending->addWidget(Edit(kIdInterval, true));
  pending->addWidget(new QLabel("ms", this));
  pending->addStretch();
  top->addLayout(pending);
  top->addStretch();
}

// ---------------------------------------------------------------------------- KolbusPage

KolbusPage::KolbusPage(KolbusPageModel &model, QWidget *parent) : DevicePage(model, parent) {
  auto *top = new QVBoxLayout(this);
  top->addLayout(NameRow(this, Edit(kIdName)));
  auto *board = Group(" Board Setting ", this);
  auto *bg = new QGridLayout(board);
  Row(bg, 0, "Slot : ", Edit(kIdSlot, true));
  Row(bg, 1, "Port :", Edit(kIdFieldbusPort, true));
  top->addWidget(board);
  auto *addr = new QGridLayout;
  Row(addr, 0, "Sender Address:", Edit(kIdSenderAddress, true));
  Row(addr, 1, "Receiver Address:", Edit(kIdReceiverAddress, true));
  top->addLayout(addr);
  auto *mod = Group("Kolbus module Setting", this);
  auto *mrow = new QHBoxLayout(mod);
  // The prefix is a label only and is not part of the list's text.
  mrow->addWidget(new QLabel("KB-", mod));
  // This list is the one control of the page that is connected to the model's update; the page has
  // no radio buttons.
  mrow->addWidget(List(kIdKolbusModel, ModelsKolbus(), true), 1);
  top->addWidget(mod);
  top->addWidget(Check(kIdSimulate, "Simulate I/O "));
  top->addStretch();
}

// ---------------------------------------------------------------------------- ModbusPage

ModbusPage::ModbusPage(ModbusPageModel &model, QWidget *parent)
    : DevicePage(model, parent), m_modbus(model) {
  auto *top = new QVBoxLayout(this);
  top->addLayout(NameRow(this, Edit(kIdName)));
  auto *radios = new QGridLayout;
  // All five buttons form a single choice here. As automatic exclusion is off, the marks depend on
  // the model's states holding just one of them checked.
  radios->addWidget(Radio(kIdRadioRtu, "Modbus RTU"), 0, 0);
  radios->addWidget(Radio(kIdRadioAscii, "Modbus ASCII"), 0, 1);
  radios->addWidget(Radio(kIdRadioTcp, "Modbus TCP"), 0, 2);
  radios->addWidget(Radio(kIdRadioSoftPlc, "SoftPLC"), 1, 0);
  radios->addWidget(Radio(kIdRadioGeneral, "General Modbus Device"), 1, 1, 1, 2);
  top->addLayout(radios);

  auto *middle = new QHBoxLayout;
  auto *ctl = Group("Controller Setting", this);
  auto *xg = new QGridLayout(ctl);
  Row(xg, 0, "IP Address", Edit(kIdIpAddress));
  Row(xg, 1, "Port", Edit(kIdTcpPort, true));
  Row(xg, 2, "Address", Edit(kIdSlaveAddress, true));
  Row(xg, 3, "Timeout", Edit(kIdModbusTimeout, true));
  Row(xg, 4, "Msg Delay", Edit(kIdMessageDelay, true));
  xg->addWidget(Check(kIdWordSwap, "Word Swap"), 5, 0, 1, 2);
  middle->addWidget(ctl);
  auto *com = Group(" COM Port Setting ", this);
  auto *cg = new QGridLayout(com);
  Row(cg, 0, "COM Port", ComPortList(kIdComPort));
  Row(cg, 1, "Baud Rate", List(kIdBaud, BaudRows(), false));
  Row(cg, 2, "Parity", List(kIdParity, ParityRows(), false));
  Row(cg, 3, "Data Bits", List(kIdDataBits, DataBitsRows(), false));
  Row(cg, 4, "Stop Bits", List(kIdStopBits, StopBitsRows(), false));
  // Here the box on the left is the taller one, with rows 0 to 5 against 0 to 4, so the empty row
  // 5 takes up the difference.
  cg->setRowStretch(5, 1);
  middle->addWidget(com);
  top->addLayout(middle);

  auto *req = Group("Request Tag Number", this);
  auto *rg = new QHBoxLayout(req);
  rg->addWidget(new QLabel("Coil", req));
  rg->addWidget(Edit(kIdCoilCount, true));
  rg->addWidget(new QLabel("Register", req));
  rg->addWidget(Edit(kIdRegisterCount, true));
  top->addWidget(req);
  QCheckBox *unused = Check(kIdRequestTagNumbers, "Request Tag Numbers");
  // The box is in no layout, so if shown it would lie over the page's top left corner. Sync may
  // change its enabled state but does not show it.
  unused->setVisible(false);
  unused->setEnabled(false);
  top->addWidget(Check(kIdSimulate, "Simulate I/O "));
  auto *pending = new QHBoxLayout;
  pending->addWidget(Check(kIdPendingTime, "Pending Time"));
  pending->addWidget(Edit(kIdInterval, true));
  pending->addWidget(new QLabel("ms", this));
  pending->addStretch();
  top->addLayout(pending);
  top->addStretch();
}

// Picks the page class by the model's real type. With a parent, Qt deletes the page along with it;
// without one, the caller owns it.
DevicePage *MakeDevicePage(DevicePageModel &model, QWidget *parent) {
  if (auto *v = dynamic_cast<VelkPageModel *>(&model)) return new VelkPage(*v, parent);
  if (auto *k = dynamic_cast<KolbusPageModel *>(&model)) return new KolbusPage(*k, parent);
  // The cast to a reference throws std::bad_cast for a model that is none of the three, so a new
  // kind of page needs its own test above this line.
  return new ModbusPage(dynamic_cast<ModbusPageModel &>(model), parent);
}

}  // namespace ui
