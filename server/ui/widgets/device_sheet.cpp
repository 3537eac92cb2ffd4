// The device property sheet (see device_sheet.h).
#include "ui/widgets/device_sheet.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QVBoxLayout>

namespace ui {

using namespace devsheet;

// Builds one page widget for each page of the model and leaves the decisions to that model. A
// selector click or OK goes to the model first; then the buttons or pages are set again from its
// state, so a refusal shows up as the old state. The pages must be created and initialised before
// the model starts, and the selector row exists only in selector mode.
DeviceSheet::DeviceSheet(DeviceSheetModel &model, mfc::PromptService *prompts, QWidget *parent)
    : mfcqt::PropertySheet(QString::fromUtf8(model.Caption()), parent),
      m_model(model),
      m_prompts(prompts) {
  for (size_t i = 0; i < model.PageCount(); ++i) {
    DevicePage *p = MakeDevicePage(model.Page(i));
    m_pages.push_back(p);
    AddPage(p);
  }
  for (size_t i = m_pages.size(); i-- > 0;) m_pages[i]->Init();
  model.Start();
  if (QTabBar *bar = findChild<QTabBar *>()) bar->hide();
  if (model.SelectorMode()) {
    auto *row = new QHBoxLayout;
    const std::pair<int, const char *> buttons[] = {
        {kIdSelectVelk, "VELK"}, {kIdSelectKolbus, "Kolbus"}, {kIdSelectModbus, "Modbus"}};
    for (auto [id, text] : buttons) {
      auto *b = new QRadioButton(text, this);
      // Exclusion is off so that SyncSelector alone settles which button is checked, also after a
      // refused click.
      b->setAutoExclusive(false);
      b->setObjectName(QString("ctl%1").arg(id));
      connect(b, &QRadioButton::clicked, this, [this, id = id] { Select(id); });
      row->addWidget(b);
      m_selectors.push_back(b);
    }
    row->addStretch();
    if (auto *v = qobject_cast<QVBoxLayout *>(layout())) v->insertLayout(0, row);
  }
  SyncSelector();
  if (auto *box = findChild<QDialogButtonBox *>()) {
    QPushButton *ok = box->button(QDialogButtonBox::Ok);
    // Drops what this sheet has connected to the button's click, so that Confirm takes its place;
    // connections to other receivers stay.
    disconnect(ok, &QPushButton::clicked, this, nullptr);
    connect(ok, &QPushButton::clicked, this, [this] { Confirm(); });
    ok->setText("OK");
    box->button(QDialogButtonBox::Cancel)->setText("Cancel");
    box->button(QDialogButtonBox::Apply)->setText("Apply");
    box->button(QDialogButtonBox::Apply)->hide();
  }
}

void DeviceSheet::SyncSelector() {
  // Button i stands for kIdSelectVelk + i, so the selector ids must be consecutive in the order of
  // the constructor's table.
  for (size_t i = 0; i < m_selectors.size(); ++i)
    m_selectors[i]->setChecked(m_model.Selector().Checked(kIdSelectVelk + int(i)));
}

void DeviceSheet::Select(int selectorId) {
  if (m_model.OnSelectorButton(selectorId, m_prompts)) SetActivePage(m_model.ActiveIndex());
  SyncSelector();
}

bool DeviceSheet::Confirm() {
  const bool closes = m_model.Ok(m_prompts);
  // The pages are synced on a refusal too, since Ok works on the model and not on the widgets.
  for (DevicePage *p : m_pages) p->Sync();
  if (closes) accept();
  return closes;
}

}  // namespace ui
