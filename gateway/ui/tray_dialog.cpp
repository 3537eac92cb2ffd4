#include "tray_dialog.h"

#include <QEvent>
#include <QSystemTrayIcon>
#include <QTimer>

CTrayDialog::CTrayDialog(QWidget *parent) : QDialog(parent) {
  m_hostCheck = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  m_tray.OnDoubleClick([this] { OnTrayLButtonDblClk(); });
}

CTrayDialog::~CTrayDialog() { m_tray.Remove(); }

bool CTrayDialog::AddTrayIcon() {
  if (m_tray.Shown() || !m_hostCheck || !m_hostCheck()) return false;
  m_tray.Add(m_icon, m_tip);
  return m_tray.Shown();
}

bool CTrayDialog::RemoveTrayIcon() {
  if (!m_tray.Shown()) return false;
  m_tray.Remove();
  return !m_tray.Shown();
}

void CTrayDialog::MinimiseToTray() {
  if (m_tray.Shown()) return;
  if (AddTrayIcon()) {
    // Not left minimised: shown again from the icon, it comes back as it was.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
    return;
  }
  if (!(windowState() & Qt::WindowMinimized)) showMinimized();
}

void CTrayDialog::OnTrayLButtonDblClk() {
  if (!RemoveTrayIcon()) return;
  showNormal();
  raise();
  activateWindow();
}

void CTrayDialog::changeEvent(QEvent *e) {
  QDialog::changeEvent(e);
  if (e->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized)) return;
  // After the state change has been handled: hiding inside it confuses some window managers.
  QTimer::singleShot(0, this, [this] {
    if ((windowState() & Qt::WindowMinimized) && !m_tray.Shown() && m_hostCheck && m_hostCheck())
      MinimiseToTray();
  });
}
