// The dialog base of the gateway windows that owns their notification-area icon. Minimising
// puts the window into the notification area (the icon shown, the window hidden) when the
// desktop has a notification area; a double click on the icon takes it out again. Without a
// notification area a minimise is an ordinary one, so the window can always be got back.
#pragma once
#include <QDialog>
#include <QIcon>
#include <QString>
#include <functional>

#include "mfcqt/seams.h"

class CTrayDialog : public QDialog {
 public:
  explicit CTrayDialog(QWidget *parent = nullptr);
  ~CTrayDialog() override;

  bool IsTrayIconVisible() const { return m_tray.Shown(); }
  void SetTrayIcon(const QIcon &icon) { m_icon = icon; }
  // The tip is cut to 63 characters.
  void SetTrayTip(const QString &tip) { m_tip = tip.left(63); }
  QString TrayTip() const { return m_tip; }
  // Shows the icon; true only when it was added now (not shown before, and there is a
  // notification area).
  bool AddTrayIcon();
  // Removes the icon; true only when it was removed now.
  bool RemoveTrayIcon();
  // What a minimise does: into the notification area, or an ordinary minimise without one.
  void MinimiseToTray();

  // The icon's double click: out of the notification area, the window shown again.
  virtual void OnTrayLButtonDblClk();
  // Whether the desktop has a notification area (tests replace the check).
  void SetTrayHostCheck(std::function<bool()> check) { m_hostCheck = std::move(check); }
  // For tests: the desktop's double click on the icon.
  void SimulateTrayDoubleClick() { m_tray.DoubleClick(); }

 protected:
  void changeEvent(QEvent *e) override;

 private:
  mfcqt::TrayIcon m_tray;
  QIcon m_icon;
  QString m_tip;
  std::function<bool()> m_hostCheck;
};
