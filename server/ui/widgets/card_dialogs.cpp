// The analog card setting dialogs (see card_dialogs.h).
#include "ui/widgets/card_dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/core/device_lists.h"

namespace ui {

using namespace devsheet;

// The base supplies only the title and an empty vertical layout. A derived constructor adds its
// grid and controls, then calls Finish. The model, prompts and caption are held by reference or
// pointer, so they must outlive the dialog.
CardDialog::CardDialog(mfc::CDialogModel &model, mfc::PromptService *prompts, const char *caption,
                       QWidget *parent)
    : QDialog(parent), m_model(model), m_prompts(prompts), m_caption(caption) {
  setWindowTitle(caption);
  // A layout built with the dialog as parent installs itself, so layout() finds it later without a
  // member.
  new QVBoxLayout(this);
}

// Must come last in a derived constructor: the load reaches only controls already in m_controls,
// and the buttons land below whatever the layout holds by then.
void CardDialog::Finish() {
  auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK runs Confirm rather than QDialog::accept, so that a failed save can keep the dialog open.
  connect(box->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] { Confirm(); });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout()->addWidget(box);
  // false copies from the model to the controls; Confirm passes true for the other way.
  mfc::UpdateData(m_model, m_controls, false);
}

bool CardDialog::Confirm() {
  if (!mfc::UpdateData(m_model, m_controls, true, m_prompts, m_caption)) return false;
  accept();
  return true;
}

namespace {
// Items keep the order of the rows, so an item's index is its row's index.
QComboBox *TypeList(Rows rows, QWidget *parent) {
  auto *c = new QComboBox(parent);
  for (const char *r : rows) c->addItem(QString::fromUtf8(r));
  return c;
}
}  // namespace

AnalogInputDialog::AnalogInputDialog(AnalogInputSettingModel &model, mfc::PromptService *prompts,
                                     QWidget *parent)
    : CardDialog(model, prompts, kAnalogInputCaption, parent) {
  auto *grid = new QGridLayout;
  // Each half fills two grid columns with four channels. For half 1 and r 2, ch is 6, placed in
  // grid row 3, columns 2 and 3.
  for (int half = 0; half < 2; ++half) {
    grid->addWidget(new QLabel("Channel", this), 0, half * 2);
    grid->addWidget(new QLabel("Type Range", this), 0, half * 2 + 1);
    for (int r = 0; r < 4; ++r) {
      const int ch = half * 4 + r;
      grid->addWidget(new QLabel(QString::number(ch), this), r + 1, half * 2);
      QComboBox *list = TypeList(AiRangeRows(), this);
      list->setObjectName(QString("ctl%1").arg(kAiRangeListIds[ch]));
      m_controls.Add(kAiRangeListIds[ch], list);
      grid->addWidget(list, r + 1, half * 2 + 1);
    }
  }
  // QLayout has no addLayout; the cast holds because the base constructor installed a QVBoxLayout.
  qobject_cast<QVBoxLayout *>(layout())->addLayout(grid);
  Finish();
}

AnalogOutputDialog::AnalogOutputDialog(AnalogOutputSettingModel &model, mfc::PromptService *prompts,
                                       QWidget *parent)
    : CardDialog(model, prompts, kAnalogOutputCaption, parent) {
  auto *grid = new QGridLayout;
  grid->addWidget(new QLabel("Channel", this), 0, 0);
  grid->addWidget(new QLabel("Type Range", this), 0, 1);
  grid->addWidget(new QLabel("Initial value", this), 0, 2);
  // Row 0 holds the headings, so channel ch sits in row ch + 1. Each channel registers two
  // controls, each under its own ID.
  for (int ch = 0; ch < 4; ++ch) {
    grid->addWidget(new QLabel(QString::number(ch), this), ch + 1, 0);
    QComboBox *list = TypeList(AoTypeRows(), this);
    list->setObjectName(QString("ctl%1").arg(kAoTypeListIds[ch]));
    m_controls.Add(kAoTypeListIds[ch], list);
    grid->addWidget(list, ch + 1, 1);
    auto *edit = new QLineEdit(this);
    edit->setObjectName(QString("ctl%1").arg(kAoValueEditIds[ch]));
    m_controls.Add(kAoValueEditIds[ch], edit);
    grid->addWidget(edit, ch + 1, 2);
  }
  qobject_cast<QVBoxLayout *>(layout())->addLayout(grid);
  Finish();
}

// The runner captures both pointers, so they must stay valid for as long as it may be called. Each
// call builds a new dialog on the stack and returns true only after a confirmed save.
AnalogInputRunner QtAnalogInputRunner(mfc::PromptService *prompts, QWidget *parent) {
  return [prompts, parent](AnalogInputSettingModel &m) {
    AnalogInputDialog d(m, prompts, parent);
    return d.exec() == QDialog::Accepted;
  };
}

AnalogOutputRunner QtAnalogOutputRunner(mfc::PromptService *prompts, QWidget *parent) {
  return [prompts, parent](AnalogOutputSettingModel &m) {
    AnalogOutputDialog d(m, prompts, parent);
    return d.exec() == QDialog::Accepted;
  };
}

}  // namespace ui
