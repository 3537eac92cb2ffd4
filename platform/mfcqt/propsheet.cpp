// Property sheets and widget controls (see mfcqt/propsheet.h).
#include "mfcqt/propsheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace mfcqt {

// Runs a tabbed dialog whose pages can refuse to be left, and reads or writes widgets, looked up
// by number, as text or integers. Tab changes from a click, from SetActivePage or from adding the
// first page arrive in OnTabChanged, which asks the page being left before it records and
// activates the new one. OK and Apply share Commit, and OnOK and OnCancel go just to pages that
// have been active at least once.
PropertySheet::PropertySheet(const QString &caption, QWidget *parent) : QDialog(parent) {
  setWindowTitle(caption);
  auto *layout = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  layout->addWidget(m_tabs);
  auto *buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  layout->addWidget(buttons);
  connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this,
          [this] { PressOk(); });
  connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
          [this] { PressApply(); });
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { PressCancel(); });
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int i) { OnTabChanged(i); });
}

void PropertySheet::AddPage(PropertyPage *page) {
  // Both vectors must grow before addTab: for the first page it emits currentChanged, and
  // OnTabChanged then uses index 0 in them.
  m_pages.push_back(page);
  m_activated.push_back(false);
  m_tabs->addTab(page, page->Title());  // the first page becomes current here
}

int PropertySheet::ActiveIndex() const { return m_current; }

PropertyPage *PropertySheet::ActivePage() const {
  return m_current >= 0 ? m_pages[size_t(m_current)] : nullptr;
}

void PropertySheet::OnTabChanged(int index) {
  if (m_reverting || index < 0) return;
  if (index == m_current) return;
  if (m_current >= 0 && !m_pages[size_t(m_current)]->OnKillActive()) {
    // The tab widget has already switched, so it is set back to m_current. That emits
    // currentChanged again, which m_reverting makes this method ignore.
    m_reverting = true;
    m_tabs->setCurrentIndex(m_current);
    m_reverting = false;
    return;
  }
  m_current = index;
  m_activated[size_t(index)] = true;
  m_pages[size_t(index)]->OnSetActive();
}

bool PropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= int(m_pages.size())) return false;
  m_tabs->setCurrentIndex(index);
  // OnTabChanged has run by now, so m_current shows whether the old page agreed: if page 0
  // refuses, SetActivePage(1) finds 0 here and returns false.
  return m_current == index;
}

bool PropertySheet::Commit() {
  // Asking the active page is enough, since the others had to accept OnKillActive when they were
  // left.
  if (PropertyPage *p = ActivePage(); p && !p->OnKillActive()) return false;
  for (size_t i = 0; i < m_pages.size(); ++i)
    if (m_activated[i]) m_pages[i]->OnOK();
  return true;
}

bool PropertySheet::PressOk() {
  if (!Commit()) return false;
  accept();
  return true;
}

bool PropertySheet::PressApply() { return Commit(); }

void PropertySheet::PressCancel() {
  for (size_t i = 0; i < m_pages.size(); ++i)
    if (m_activated[i]) m_pages[i]->OnCancel();
  reject();
}

QWidget *WidgetControls::Find(int id) const {
  auto it = m_widgets.find(id);
  return it == m_widgets.end() ? nullptr : it->second;
}

std::string WidgetControls::GetText(int id) const {
  QWidget *w = Find(id);
  if (auto *e = qobject_cast<QLineEdit *>(w)) return e->text().toStdString();
  // A spin box's text includes its prefix and suffix; GetInt gives the bare number.
  if (auto *s = qobject_cast<QSpinBox *>(w)) return s->text().toStdString();
  if (auto *c = qobject_cast<QComboBox *>(w)) return c->currentText().toStdString();
  if (auto *l = qobject_cast<QLabel *>(w)) return l->text().toStdString();
  return {};
}

void WidgetControls::SetText(int id, const std::string &text) {
  QWidget *w = Find(id);
  QString t = QString::fromStdString(text);
  if (auto *e = qobject_cast<QLineEdit *>(w))
    e->setText(t);
  else if (auto *s = qobject_cast<QSpinBox *>(w))
    s->setValue(t.toInt());
  else if (auto *c = qobject_cast<QComboBox *>(w))
    c->setCurrentText(t);
  else if (auto *l = qobject_cast<QLabel *>(w))
    l->setText(t);
}

int WidgetControls::GetInt(int id) const {
  QWidget *w = Find(id);
  if (auto *b = qobject_cast<QCheckBox *>(w)) return b->isChecked() ? 1 : 0;
  if (auto *c = qobject_cast<QComboBox *>(w)) return c->currentIndex();
  if (auto *l = qobject_cast<QListWidget *>(w)) return l->currentRow();
  if (auto *s = qobject_cast<QSpinBox *>(w)) return s->value();
  // An empty selection in a combo box or list also gives -1, so callers can't tell it from an
  // unknown id.
  return -1;
}

void WidgetControls::SetInt(int id, int value) {
  QWidget *w = Find(id);
  if (auto *b = qobject_cast<QCheckBox *>(w))
    b->setChecked(value != 0);
  else if (auto *c = qobject_cast<QComboBox *>(w))
    c->setCurrentIndex(value);
  else if (auto *l = qobject_cast<QListWidget *>(w))
    l->setCurrentRow(value);
  else if (auto *s = qobject_cast<QSpinBox *>(w))
    s->setValue(value);
}

void WidgetControls::Focus(int id) {
  if (QWidget *w = Find(id)) {
    w->setFocus(Qt::OtherFocusReason);
    if (auto *e = qobject_cast<QLineEdit *>(w)) e->selectAll();
  }
}

}  // namespace mfcqt
