// Property sheets: a dialog of tabbed pages with OK, Cancel and Apply, and the dialog controls
// of Qt widgets for dialog data exchange (mfc/ddx.h).
//
// A page is activated when its tab is first shown (OnSetActive) and asked before the user
// leaves it (OnKillActive, which validates; false keeps the page in front). OK asks the active
// page, then calls OnOK of every page that was ever activated, in page order, and closes;
// Apply does the same without closing; Cancel calls OnCancel of the activated pages.
#pragma once
#include <QDialog>
#include <QWidget>
#include <map>
#include <vector>

#include "mfc/ddx.h"

class QTabWidget;
class QPushButton;

namespace mfcqt {

class PropertyPage : public QWidget {
 public:
  explicit PropertyPage(const QString &title, QWidget *parent = nullptr)
      : QWidget(parent), m_title(title) {}
  const QString &Title() const { return m_title; }
  virtual bool OnSetActive() { return true; }
  virtual bool OnKillActive() { return true; }
  virtual void OnOK() {}
  virtual void OnCancel() {}

 private:
  QString m_title;
};

class PropertySheet : public QDialog {
 public:
  explicit PropertySheet(const QString &caption, QWidget *parent = nullptr);
  // The sheet does not take the page: the caller keeps it alive while the sheet lives (Qt
  // parents it to the tab widget; destroying the sheet destroys it).
  void AddPage(PropertyPage *page);
  int ActiveIndex() const;
  PropertyPage *ActivePage() const;
  // Switches to page index, after the active page agreed. False when it refused.
  bool SetActivePage(int index);
  // The buttons' actions, callable by tests.
  bool PressOk();
  bool PressApply();
  void PressCancel();

 private:
  bool Commit();
  void OnTabChanged(int index);
  QTabWidget *m_tabs;
  std::vector<PropertyPage *> m_pages;
  std::vector<bool> m_activated;
  int m_current = -1;
  bool m_reverting = false;
};

// DialogControls over widgets registered by control id: QLineEdit (text), QCheckBox (0/1),
// QComboBox and QListWidget (index), QSpinBox (text and int), QLabel (text).
class WidgetControls final : public mfc::DialogControls {
 public:
  void Add(int id, QWidget *widget) { m_widgets[id] = widget; }
  std::string GetText(int id) const override;
  void SetText(int id, const std::string &text) override;
  int GetInt(int id) const override;
  void SetInt(int id, int value) override;
  void Focus(int id) override;

 private:
  QWidget *Find(int id) const;
  std::map<int, QWidget *> m_widgets;
};

}  // namespace mfcqt
