// The dialogs both gateway windows share: Add Items (tick the server's item IDs to map) and
// the About box, and the gateways' program icon.
#pragma once
#include <QApplication>
#include <QIcon>
#include <QPushButton>
#include <QTableWidgetItem>
#include <functional>
#include <string>
#include <vector>

#include "check_list.h"
#include "tray_dialog.h"

// The wait cursor while a handler runs.
struct CWaitCursor {
  CWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~CWaitCursor() { QApplication::restoreOverrideCursor(); }
  CWaitCursor(const CWaitCursor &) = delete;
  CWaitCursor &operator=(const CWaitCursor &) = delete;
};

// A grid cell that shows text the user cannot edit.
QTableWidgetItem *ReadOnlyGridItem(const std::string &text);

// The browsed item IDs, one row each (in list order, each with a check box). OK hands the
// ticked IDs, in row order, to the gateway's mapping function and closes; Esc or the close
// box closes without mapping anything.
class CAddItemsDlg : public QDialog {
 public:
  using MapFn = std::function<void(const std::vector<std::string> &ticked)>;
  CAddItemsDlg(QWidget *parent, const std::vector<std::string> &browsed, MapFn map);

  CCheckListCtrl &List() { return *m_list; }
  void OnSelectAll() { m_list->SetAllChecked(true); }
  void OnClearAll() { m_list->SetAllChecked(false); }
  // The ticked IDs are mapped, then the dialog closes with OK.
  void accept() override;

 private:
  CCheckListCtrl *m_list;
  std::vector<std::string> m_browsed;
  MapFn m_map;
};

// "About <program>" with the program icon, "<program> Version 1.15" and OK.
class CGatewayAboutDlg : public CTrayDialog {
 public:
  CGatewayAboutDlg(const QString &program, QWidget *parent = nullptr);
};

// The gateways' program icon (window, notification area, About box).
QIcon GatewayIcon();
