// Message boxes, desktop opening, the application settings and the tray icon (see
// mfcqt/seams.h).
#include "mfcqt/seams.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>
#include <atomic>

namespace mfcqt {

namespace {
// Puts Qt behind a few desktop services: modal message boxes, opening links and files, a tray icon
// and a flat button style. Ask turns a prompt into a QMessageBox, blocks in exec and turns the
// pressed button back into an answer. The counter below is shared by the TrayIcon objects; Add and
// Remove change it just when m_shown flips, so an icon is counted once however often it is added.
std::atomic<int> g_shownIcons{0};
}

mfc::PromptAnswer QtPromptService::Ask(const mfc::Prompt &p) {
  QMessageBox box(m_parent.data());
  box.setWindowTitle(QString::fromStdString(p.caption));
  box.setText(QString::fromStdString(p.text));
  switch (p.icon) {
    case mfc::PromptIcon::kNone:
      box.setIcon(QMessageBox::NoIcon);
      break;
    case mfc::PromptIcon::kInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case mfc::PromptIcon::kExclamation:
      box.setIcon(QMessageBox::Warning);
      break;
    case mfc::PromptIcon::kStop:
      box.setIcon(QMessageBox::Critical);
      break;
    case mfc::PromptIcon::kQuestion:
      box.setIcon(QMessageBox::Question);
      break;
  }
  // The answer for Escape or closing the box. Button sets without Cancel replace it, so closing a
  // Yes/No box gives kNo.
  QMessageBox::StandardButton escape = QMessageBox::Cancel;
  switch (p.buttons) {
    case mfc::PromptButtons::kOk:
      box.setStandardButtons(QMessageBox::Ok);
      escape = QMessageBox::Ok;
      break;
    case mfc::PromptButtons::kOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case mfc::PromptButtons::kYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      escape = QMessageBox::No;
      break;
    case mfc::PromptButtons::kYesNoCancel:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      break;
  }
  box.setEscapeButton(escape);
  box.exec();
  QAbstractButton *clicked = box.clickedButton();
  QMessageBox::StandardButton b = clicked ? box.standardButton(clicked) : escape;
  switch (b) {
    case QMessageBox::Ok:
      return mfc::PromptAnswer::kOk;
    case QMessageBox::Yes:
      return mfc::PromptAnswer::kYes;
    case QMessageBox::No:
      return mfc::PromptAnswer::kNo;
    default:
      return mfc::PromptAnswer::kCancel;
  }
}

bool QtShellService::OpenUrl(const std::string &url) {
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  QString scheme = u.scheme().toLower();
  if (!u.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) return false;
  return QDesktopServices::openUrl(u);
}

bool QtShellService::OpenFile(const std::string &path) {
  QFileInfo f(QString::fromStdString(path));
  // A directory exists but is not a file, so it is refused too.
  if (!f.exists() || !f.isFile()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(f.absoluteFilePath()));
}

// Closing the last window no longer ends the event loop, so the program can live on behind its
// tray icon and needs an explicit quit.
void ConfigureApplication(QApplication &app) { app.setQuitOnLastWindowClosed(false); }

TrayIcon::TrayIcon() : m_icon(std::make_unique<QSystemTrayIcon>()) {
  // The lambda holds this, so a TrayIcon must keep its address while m_icon lives.
  QObject::connect(m_icon.get(), &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason r) {
                     if (r == QSystemTrayIcon::DoubleClick) DoubleClick();
                   });
}

TrayIcon::~TrayIcon() { Remove(); }

void TrayIcon::Add(const QIcon &icon, const QString &tip) {
  m_icon->setIcon(icon);
  // The tip is cut to its first 63 UTF-16 units, and Tip() returns the cut text.
  m_icon->setToolTip(tip.left(63));
  m_icon->show();
  if (!m_shown) ++g_shownIcons;
  m_shown = true;
}

// Repeated calls do nothing, so the destructor may follow an explicit Remove.
void TrayIcon::Remove() {
  if (!m_shown) return;
  m_icon->hide();
  m_shown = false;
  --g_shownIcons;
}

bool TrayIcon::Shown() const { return m_shown; }
QString TrayIcon::Tip() const { return m_icon->toolTip(); }

void TrayIcon::DoubleClick() {
  if (m_doubleClick) m_doubleClick();
}

int TrayIcon::ShownCount() { return g_shownIcons.load(); }

void MakeFlatButton(QPushButton *button) {
  button->setFlat(true);
  button->setStyleSheet(
      "QPushButton { border: 1px solid palette(dark); padding: 1px 4px; }"
      "QPushButton:default { border: 2px solid palette(shadow); }"
      "QPushButton:pressed { background: palette(mid); }"
      "QPushButton:disabled { color: palette(mid); }");
}

}  // namespace mfcqt
