// The tag commands' Qt windows (see tag_sheet_widgets.h).
#include "ui/widgets/tag_sheet_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace ui {

namespace {

QString Q(const std::string &s) { return QString::fromStdString(s); }

void Refill(QComboBox *box, const std::vector<std::string> &items) {
  // Clearing and filling the box would otherwise signal index and text changes that the page takes
  // for edits.
  QSignalBlocker block(box);
  QStringList now;
  for (int i = 0; i < box->count(); ++i) now << box->itemText(i);
  QStringList want;
  for (const auto &s : items) want << Q(s);
  // An unchanged list is left alone, so refreshing the page does not disturb the current choice.
  if (now == want) return;
  // clear() also empties the edit field, so typed text is saved and put back. A box that is not
  // editable gets its choice from the exchange that follows in TagSettingsPage::Show.
  const QString text = box->isEditable() ? box->currentText() : QString();
  box->clear();
  box->addItems(want);
  if (box->isEditable()) box->setEditText(text);
}

QPushButton *ApplyButtonOf(const QDialog &sheet) {
  // Finds the sheet's button box among its children; the result is null when there is no box or
  // the box has no Apply button.
  auto *box = sheet.findChild<QDialogButtonBox *>();
  return box ? box->button(QDialogButtonBox::Apply) : nullptr;
}

// A button at the right end of its row, at its own size.
QWidget *RightAligned(QPushButton *button, QWidget *parent) {
  auto *w = new QWidget(parent);
  auto *row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch();
  row->addWidget(button);
  button->setMinimumWidth(90);
  return w;
}

QComboBox *List(std::initializer_list<const char *> items, QWidget *parent) {
  auto *box = new QComboBox(parent);
  for (const char *s : items) box->addItem(s);
  return box;
}

}  // namespace

// ---- TagControls

int TagControls::GetInt(int id) const {
  // Radio groups are kept apart from the other controls. A group's value is the position of its
  // checked button: the second of two gives 1, and none checked gives -1.
  auto it = m_radios.find(id);
  if (it == m_radios.end()) return m_widgets.GetInt(id);
  for (size_t i = 0; i < it->second.size(); ++i)
    if (it->second[i]->isChecked()) return int(i);
  return -1;
}

void TagControls::SetInt(int id, int value) {
  auto it = m_radios.find(id);
  if (it == m_radios.end()) {
    m_widgets.SetInt(id, value);
    return;
  }
  // Unchecking every button of an exclusive group needs the group's exclusivity off.
  for (size_t i = 0; i < it->second.size(); ++i) {
    // Each button is set on its own, so a value that matches no position, such as -1, leaves the
    // whole group unchecked. With value 1, button 0 is cleared and button 1 is checked.
    QRadioButton *b = it->second[i];
    b->setAutoExclusive(false);
    b->setChecked(int(i) == value);
    b->setAutoExclusive(true);
  }
}

// ---- Scaling page

ScalingPage::ScalingPage(ScalingModel &model, mfc::PromptService *prompts, QWidget *parent)
    : PropertyPage("Scaling", parent), m_model(model), m_prompts(prompts) {
  auto *grid = new QGridLayout(this);
  // Creates an edit field and registers it under its control id, which is how UpdateData finds it;
  // a field left out of m_controls would not reach the model.
  auto field = [this](int id) {
    auto *e = new QLineEdit(this);
    e->setMinimumWidth(90);
    m_controls.Add(id, e);
    return e;
  };
  auto *raw = new QGroupBox("Raw Data", this);
  auto *rawForm = new QFormLayout(raw);
  rawForm->addRow("Min", field(tagctl::kRawLow));
  rawForm->addRow("Max", field(tagctl::kRawHigh));
  auto *eu = new QGroupBox("Engineering Units", this);
  auto *euForm = new QFormLayout(eu);
  euForm->addRow("Min", field(tagctl::kEuLow));
  euForm->addRow("Max", field(tagctl::kEuHigh));
  euForm->addRow("Units", field(tagctl::kUnits));
  grid->addWidget(raw, 0, 0);
  grid->addWidget(new QLabel("Scales to >", this), 0, 1, Qt::AlignCenter);
  grid->addWidget(eu, 0, 2);

  auto *conv = new QGroupBox("Conversion", this);
  auto *convBox = new QHBoxLayout(conv);
  auto *linear = new QRadioButton("&Linear", conv);
  auto *root = new QRadioButton("&Square Root", conv);
  convBox->addWidget(linear);
  convBox->addWidget(root);
  // The order here sets the stored number: Linear is 0 and Square Root is 1.
  m_controls.AddRadioGroup(tagctl::kConversion, {linear, root});
  grid->addWidget(conv, 1, 0, 1, 3);

  auto *band = new QHBoxLayout;
  auto *bandLabel = new QLabel("&Deadband:", this);
  QLineEdit *deadband = field(tagctl::kDeadband);
  // The buddy makes the label's shortcut, Alt+D, move the focus to the field.
  bandLabel->setBuddy(deadband);
  band->addWidget(bandLabel);
  band->addWidget(deadband);
  band->addWidget(new QLabel("%", this));
  band->addStretch();
  grid->addLayout(band, 2, 0, 1, 3);
  // The log deadband is kept in the tag but has no label of its own.
  QLineEdit *log = field(tagctl::kLogDeadband);
  // Hidden but still registered, so the value goes through the exchange in both directions like
  // the visible fields.
  log->hide();
  grid->setRowStretch(3, 1);
}

// With false, the exchange runs from the model to the controls, so the page shows the model's
// present values whenever it becomes active.
bool ScalingPage::OnSetActive() { return mfc::UpdateData(m_model, m_controls, false); }

// With true, it runs from the controls to the model. The result is passed on, so a field that
// fails its check also fails the page.
bool ScalingPage::OnKillActive() { return mfc::UpdateData(m_model, m_controls, true, m_prompts); }

// ---- Settings page

TagSettingsPage::TagSettingsPage(TagSheet &sheet, mfc::PromptService *prompts, QWidget *parent)
    : PropertyPage("Settings", parent), m_sheet(sheet), m_prompts(prompts) {
  auto *grid = new QGridLayout(this);
  auto *name = new QLineEdit(this);
  auto *description = new QLineEdit(this);
  m_controls.Add(tagctl::kName, name);
  m_controls.Add(tagctl::kDescription, description);
  auto *top = new QFormLayout;
  top->addRow("Name", name);
  top->addRow("Description", description);
  grid->addLayout(top, 0, 0, 1, 2);

  auto *kind = new QGroupBox("Device Type", this);
  auto *kindBox = new QHBoxLayout(kind);
  // The two device type buttons are not registered with m_controls: Show sets them from the
  // model's state, and their click handlers tell the model which one was chosen.
  m_io = new QRadioButton("I/O Module", kind);
  m_controller = new QRadioButton("Controller", kind);
  kindBox->addWidget(m_io);
  kindBox->addWidget(m_controller);
  grid->addWidget(kind, 1, 0, 1, 2);

  auto *io = new QFormLayout;
  m_command = new QComboBox(this);
  // Editable, so a command can be typed as well as picked; this is why its text signal is
  // connected below and not its index signal.
  m_command->setEditable(true);
  m_channel = new QLineEdit(this);
  io->addRow("Type", m_command);
  io->addRow("Channel", m_channel);
  auto *modbus = new QFormLayout;
  m_location = new QLineEdit(this);
  m_area = List({kAreaNames[0], kAreaNames[1], kAreaNames[2], kAreaNames[3]}, this);
  m_dataType = new QComboBox(this);
  modbus->addRow("Location", m_location);
  modbus->addRow("Area", m_area);
  modbus->addRow("Data Type", m_dataType);
  grid->addLayout(io, 2, 0, Qt::AlignTop);
  grid->addLayout(modbus, 2, 1, Qt::AlignTop);
  m_controls.Add(tagctl::kCommand, m_command);
  m_controls.Add(tagctl::kChannel, m_channel);
  m_controls.Add(tagctl::kLocation, m_location);
  m_controls.Add(tagctl::kArea, m_area);
  m_controls.Add(tagctl::kDataType, m_dataType);

  auto *scaling = new QGroupBox(" Scaling ", this);
  auto *scalingGrid = new QGridLayout(scaling);
  auto *enable = new QCheckBox("Enable", scaling);
  m_settings = new QPushButton("Settings...", scaling);
  auto *summary = new QLabel(scaling);
  summary->setWordWrap(true);
  scalingGrid->addWidget(enable, 0, 0);
  scalingGrid->addWidget(m_settings, 0, 1, Qt::AlignRight);
  scalingGrid->addWidget(summary, 1, 0, 1, 2);
  m_controls.Add(tagctl::kScalingOn, enable);
  m_controls.Add(tagctl::kScalingSummary, summary);
  grid->addWidget(scaling, 3, 0, 1, 2);

  m_sim = List({kSimSignalNames[0], kSimSignalNames[1], kSimSignalNames[2]}, this);
  m_controls.Add(tagctl::kSimSignal, m_sim);
  auto *sim = new QFormLayout;
  sim->addRow("Simulation signal", m_sim);
  grid->addLayout(sim, 4, 0, 1, 2);
  grid->setRowStretch(5, 1);

  m_sheet.settings.Init();
  // Needs the state that Init has just set up. It runs before the signals are connected, so the
  // first fill does not count as a change.
  Show();

  auto changed = [this] {
    // Combo boxes signal when the program changes them too; while Show fills the page, such
    // signals must not mark the tag as modified.
    if (m_showing) return;
    m_sheet.settings.OnFieldChange();
    Changed();
  };
  // textEdited fires for typing and not for setText, so filling these fields from the model does
  // not report a change.
  for (QLineEdit *e : {name, description, m_channel, m_location})
    connect(e, &QLineEdit::textEdited, this, changed);
  connect(m_command, &QComboBox::currentTextChanged, this, changed);
  connect(m_sim, &QComboBox::currentIndexChanged, this, changed);
  connect(m_dataType, &QComboBox::currentIndexChanged, this, changed);
  // The handlers that change the layout of the page keep one order: Read saves what was typed, the
  // model reacts, Show displays the new state, and Changed reports it. Without Read first, Show
  // would put the model's older values over the user's input.
  connect(m_controller, &QRadioButton::clicked, this, [this] {
    Read();
    m_sheet.settings.OnDeviceTypeRadio(true);
    Show();
    Changed();
  });
  connect(m_io, &QRadioButton::clicked, this, [this] {
    Read();
    m_sheet.settings.OnDeviceTypeRadio(false);
    Show();
    Changed();
  });
  connect(m_area, &QComboBox::currentIndexChanged, this, [this] {
    // The index also moves when Show fills the page. Without this test Show would start the
    // handler, which calls Show again.
    if (m_showing) return;
    Read();
    m_sheet.settings.OnAreaChange();
    Show();
    Changed();
  });
  // clicked fires for the user's click and not when the program sets the box, so no test of
  // m_showing is needed here.
  connect(enable, &QCheckBox::clicked, this, [this] {
    Read();
    m_sheet.settings.OnScalingEnable();
    Show();
    Changed();
  });
  connect(m_settings, &QPushButton::clicked, this, [this] { RunScalingSheet(); });
}

void TagSettingsPage::Changed() {
  // Passes on the model's own flag and not simply true, so the same call also reports that the
  // changes were committed.
  if (onModified) onModified(m_sheet.settings.Modified());
}

void TagSettingsPage::Read() {
  // The handlers work on what the controls hold; a field that does not parse keeps its
  // value (the checks at OK report it).
  mfc::UpdateData(m_sheet.settings, m_controls, true);
}

void TagSettingsPage::Show() {
  // Tells the combo box handlers that the changes up to the end of this function come from the
  // program.
  m_showing = true;
  const TagSettingsState &s = m_sheet.settings.State();
  m_io->setEnabled(s.ioModuleEnabled);
  m_controller->setEnabled(s.controllerEnabled);
  // The state may have neither button checked, and an exclusive pair does not let its checked
  // button be cleared.
  m_io->setAutoExclusive(false);
  m_controller->setAutoExclusive(false);
  m_io->setChecked(s.ioModuleChecked);
  m_controller->setChecked(s.controllerChecked);
  m_io->setAutoExclusive(true);
  m_controller->setAutoExclusive(true);
  // The lists are filled before the exchange below, so the entry that the model selects is already
  // there.
  Refill(m_dataType, s.dataTypes);
  Refill(m_command, s.commands);
  m_location->setEnabled(s.addressEnabled);
  m_area->setEnabled(s.areaEnabled);
  m_dataType->setEnabled(s.dataTypeEnabled);
  m_channel->setEnabled(s.channelEnabled);
  m_command->setEnabled(s.commandEnabled);
  m_settings->setEnabled(s.scalingSettingsEnabled);
  {
    // The blockers last until the end of this block and keep the four combo boxes silent while the
    // exchange sets them.
    QSignalBlocker a(m_area), d(m_dataType), c(m_command), sim(m_sim);
    mfc::UpdateData(m_sheet.settings, m_controls, false);
  }
  m_showing = false;
}

void TagSettingsPage::RunScalingSheet() {
  m_sheet.settings.OnScalingSettings();
  Changed();
  mfcqt::PropertySheet inner("Tag Process Settings", this);
  auto *page = new ScalingPage(m_sheet.settings.Scaling(), m_prompts);
  inner.AddPage(page);
  // The scaling reaches the tag when this sheet closes with OK: an Apply would do nothing.
  if (QPushButton *apply = ApplyButtonOf(inner)) apply->hide();
  // Fills the fields from the scaling model before the sheet opens.
  page->OnSetActive();
  // Only OK hands the scaling over to the settings; after Cancel that step is skipped and this
  // page stays as it was.
  if (inner.exec() == QDialog::Accepted) {
    m_sheet.settings.OnScalingSheetOk();
    // The scaling summary is one of this page's controls, so it has to be filled again from the
    // model.
    Show();
  }
}

// The settings model does its own checking here, unlike the scaling page, which relies on the
// plain exchange.
bool TagSettingsPage::OnKillActive() { return m_sheet.settings.Validate(m_controls, m_prompts); }

void TagSettingsPage::OnOK() {
  // The flag is cleared only after the commit, and Changed then reports false, which turns the
  // Apply button off.
  m_sheet.Commit();
  m_sheet.settings.ClearModified();
  Changed();
}

// ---- Read & Write page

TagReadWritePage::TagReadWritePage(TagSheet &sheet, mfc::PromptService *prompts, QWidget *parent)
    : PropertyPage("Read && Write", parent), m_sheet(sheet), m_prompts(prompts) {
  auto *box = new QVBoxLayout(this);
  auto *top = new QFormLayout;
  auto *name = new QLabel(this);
  m_access = new QLabel(this);
  top->addRow("Tag name:", name);
  top->addRow("Access right:", m_access);
  box->addLayout(top);
  m_controls.Add(tagctl::kTagNameText, name);
  m_controls.Add(tagctl::kAccessText, m_access);

  auto *read = new QGroupBox("Read Value", this);
  auto *readForm = new QFormLayout(read);
  // Creates a text label and registers it under its id, so the model can write the value, quality
  // and time texts through m_controls.
  auto label = [this](int id, QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setMinimumWidth(160);
    m_controls.Add(id, l);
    return l;
  };
  readForm->addRow("Value:", label(tagctl::kReadValueText, read));
  readForm->addRow("Quality:", label(tagctl::kReadQualityText, read));
  readForm->addRow("Timestamp:", label(tagctl::kReadTimeText, read));
  m_read = new QPushButton("Read!", read);
  readForm->addRow(RightAligned(m_read, read));
  box->addWidget(read);

  auto *write = new QGroupBox("Write Value", this);
  auto *writeForm = new QFormLayout(write);
  // Both fields stand on the same spot; the page shows one of them.
  auto *spot = new QWidget(write);
  auto *stack = new QStackedLayout(spot);
  m_value = new QLineEdit(spot);
  m_integer = new QLineEdit(spot);
  stack->addWidget(m_value);
  stack->addWidget(m_integer);
  m_controls.Add(tagctl::kWriteValue, m_value);
  m_controls.Add(tagctl::kWriteInteger, m_integer);
  writeForm->addRow("Value:", spot);
  writeForm->addRow("Timestamp:", label(tagctl::kWriteTimeText, write));
  writeForm->addRow("Quality:", label(tagctl::kWriteQualityText, write));
  m_write = new QPushButton("Write!", write);
  m_write->setDefault(true);
  writeForm->addRow(RightAligned(m_write, write));
  box->addWidget(write);
  box->addStretch();

  mfc::UpdateData(m_sheet.readWrite, m_controls, false);
  // Both write fields start at 0. This comes after the exchange, so the exchange cannot replace
  // it.
  m_value->setText("0");
  m_integer->setText("0");
  // The model works on the controls directly: it gets m_controls and not single values, so the ids
  // registered above have to match the ones it uses.
  connect(m_read, &QPushButton::clicked, this, [this] { m_sheet.readWrite.OnRead(m_controls); });
  connect(m_write, &QPushButton::clicked, this,
          [this] { m_sheet.readWrite.OnWrite(m_controls, m_prompts); });
}

bool TagReadWritePage::OnSetActive() {
  // Runs first, because the rest of this function reads the state it leaves behind.
  m_sheet.readWrite.OnSetActive(m_controls);
  const TagReadWriteState &s = m_sheet.readWrite.State();
  QString access = Q(s.accessText);
  // A label without a buddy shows every ampersand as it stands, so a doubled one is reduced: "A &&
  // B" becomes "A & B".
  access.replace("&&", "&");
  m_access->setText(access);
  // The stacked layout is found through the field's parent. The cast relies on the constructor
  // having given that widget a QStackedLayout, so change the two together.
  auto *stack = static_cast<QStackedLayout *>(m_value->parentWidget()->layout());
  stack->setCurrentWidget(s.integerField ? m_integer : m_value);
  // At most one field accepts input. For a writable tag with integerField set, m_integer is shown,
  // enabled and focused while m_value is off; for a tag that is not writable, both fields and the
  // Write button are off.
  m_value->setEnabled(s.writable && !s.integerField);
  m_integer->setEnabled(s.writable && s.integerField);
  m_write->setEnabled(s.writable);
  if (s.writable) (s.integerField ? m_integer : m_value)->setFocus();
  return true;
}

// ---- the sheet

TagPropertySheet::TagPropertySheet(TagSheet &sheet, mfc::PromptService *prompts, QWidget *parent)
    : PropertySheet("Tag Properties", parent) {
  m_settingsPage = new TagSettingsPage(sheet, prompts);
  m_readWritePage = new TagReadWritePage(sheet, prompts);
  AddPage(m_settingsPage);
  AddPage(m_readWritePage);
  if (QPushButton *apply = ApplyButton()) {
    // A hidden Apply button is still switched on and off below, which does no harm.
    if (!sheet.applyShown) apply->hide();
    // Offered once a field changed, until the change is applied.
    apply->setEnabled(false);
    // TagSettingsPage::Changed calls this with the model's flag: true enables the button after an
    // edit, and false disables it once OnOK has committed.
    m_settingsPage->onModified = [apply](bool modified) { apply->setEnabled(modified); };
  }
}

QPushButton *TagPropertySheet::ApplyButton() const { return ApplyButtonOf(*this); }

// ---- Group name dialog

GroupNameDialog::GroupNameDialog(GroupNameModel &model, mfc::PromptService *prompts,
                                 QWidget *parent)
    : QDialog(parent), m_model(model), m_prompts(prompts) {
  setWindowTitle("Group");
  auto *box = new QVBoxLayout(this);
  auto *form = new QFormLayout;
  m_name = new QLineEdit(this);
  m_name->setMinimumWidth(260);
  form->addRow("Name", m_name);
  box->addLayout(form);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  box->addWidget(buttons);
  m_controls.Add(groupctl::kName, m_name);
  // Shows the model's present name when the dialog opens.
  mfc::UpdateData(m_model, m_controls, false);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { PressOk(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void GroupNameDialog::PressOk() {
  // The dialog closes only when the model accepts the name; otherwise it stays open with the text
  // as typed.
  if (m_model.Validate(m_controls, m_prompts)) accept();
}

// ---- Multi tags dialog

MultiTagsDialog::MultiTagsDialog(MultiTagsModel &model, mfc::PromptService *prompts,
                                 QWidget *parent)
    : QDialog(parent), m_model(model), m_prompts(prompts) {
  setWindowTitle("Add Multi Tags Dialog");
  auto *grid = new QGridLayout(this);
  auto *proto = new QGroupBox("Prototype", this);
  auto *protoBox = new QVBoxLayout(proto);
  for (int i = 0; i < 4; ++i) {
    auto *b = new QRadioButton(kPrototypeNames[i], proto);
    b->setAutoExclusive(false);  // none is checked at first; the model checks them
    protoBox->addWidget(b);
    m_prototypes.push_back(b);
    connect(b, &QRadioButton::clicked, this, [this, i] {
      m_model.OnPrototype(i);
      // The buttons are not exclusive, so a click toggles just the one clicked. Show then sets all
      // of them from the model, which clears the previous choice and checks the clicked button
      // again if the model still holds it.
      Show();
    });
  }
  auto *types = new QGroupBox("Data Type", this);
  auto *typesGrid = new QGridLayout(types);
  for (int i = 0; i < 6; ++i) {
    auto *b = new QRadioButton(kDataTypeNames[i], types);
    b->setAutoExclusive(false);
    // Fills the grid column by column, three to a column: type 4 goes to row 1, column 1.
    typesGrid->addWidget(b, i % 3, i / 3);
    m_types.push_back(b);
    connect(b, &QRadioButton::clicked, this, [this, i] {
      m_model.OnDataType(i);
      Show();
    });
  }
  auto *address = new QGroupBox("Modbus Address", this);
  auto *addressForm = new QFormLayout(address);
  auto *from = new QLineEdit(address);
  auto *to = new QLineEdit(address);
  addressForm->addRow("From", from);
  addressForm->addRow("To", to);
  auto *separation = new QGroupBox("Separation", this);
  auto *sepBox = new QVBoxLayout(separation);
  auto *sep = new QLineEdit(separation);
  sepBox->addWidget(sep);
  sepBox->addStretch();
  // Only the three text fields take part in the exchange; the radio buttons reach the model
  // through their click handlers and are set by Show.
  m_controls.Add(multictl::kFrom, from);
  m_controls.Add(multictl::kTo, to);
  m_controls.Add(multictl::kSeparation, sep);
  grid->addWidget(proto, 0, 0, 2, 1);
  grid->addWidget(types, 0, 1);
  grid->addWidget(address, 1, 1);
  grid->addWidget(separation, 0, 2, 2, 1);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  grid->addWidget(buttons, 2, 0, 1, 3);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { PressOk(); });
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { PressCancel(); });

  // Init comes first, since both the exchange and Show read the values it sets.
  m_model.Init();
  mfc::UpdateData(m_model, m_controls, false);
  Show();
}

void MultiTagsDialog::Show() {
  const MultiTagsState &s = m_model.State();
  // A number outside 0 to 3 matches no button, so the model can leave the whole group unchecked.
  for (int i = 0; i < 4; ++i) m_prototypes[size_t(i)]->setChecked(s.prototype == i);
  for (int i = 0; i < 6; ++i) {
    m_types[size_t(i)]->setChecked(s.dataType == i);
    // The model decides which data types can be chosen; this is refreshed after each click, as a
    // new prototype may allow other types.
    m_types[size_t(i)]->setEnabled(s.dataTypeEnabled[size_t(i)]);
  }
}

void MultiTagsDialog::PressOk() {
  // Reads the three fields into the model. If one fails its check, the dialog stays open so that
  // it can be corrected.
  if (mfc::UpdateData(m_model, m_controls, true, m_prompts)) accept();
}

void MultiTagsDialog::PressCancel() {
  // The model hears of the cancel before the dialog closes, so it is up to date when exec()
  // returns to the caller.
  m_model.OnCancel();
  reject();
}

TagDialogRunners QtTagDialogRunners(QWidget *parent, mfc::PromptService *prompts) {
  TagDialogRunners r;
  // The runners keep copies of the two pointers, so the parent window and the prompt service must
  // live as long as the runners are used. Each dialog lives on the stack for a single modal run;
  // the input stays in the model passed by reference, and true means that the dialog was accepted.
  r.tagSheet = [parent, prompts](TagSheet &sheet) {
    TagPropertySheet s(sheet, prompts, parent);
    return s.exec() == QDialog::Accepted;
  };
  r.groupName = [parent, prompts](GroupNameModel &m) {
    GroupNameDialog d(m, prompts, parent);
    return d.exec() == QDialog::Accepted;
  };
  r.multiTags = [parent, prompts](MultiTagsModel &m) {
    MultiTagsDialog d(m, prompts, parent);
    if (d.exec() == QDialog::Accepted) return true;
    return false;
  };
  return r;
}

}  // namespace ui
