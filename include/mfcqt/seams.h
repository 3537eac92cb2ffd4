// The Qt forms of the prompt and shell seams (mfc/seams.h), the application settings every
// window program here shares, and a notification-area icon that is removed whenever its owner
// goes.
#pragma once
#include <QIcon>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "mfc/seams.h"

class QApplication;
class QSystemTrayIcon;

namespace mfcqt {

// Message boxes parented to a window (which may be null).
class QtPromptService final : public mfc::PromptService {
 public:
  explicit QtPromptService(QWidget *parent = nullptr) : m_parent(parent) {}
  mfc::PromptAnswer Ask(const mfc::Prompt &prompt) override;

 private:
  QPointer<QWidget> m_parent;
};

class QtShellService final : public mfc::ShellService {
 public:
  bool OpenUrl(const std::string &url) override;  // http, https and mailto only
  bool OpenFile(const std::string &path) override;
};

// The program keeps running with no window shown (hidden in the notification area, or a
// server started by COM): closing the last window does not quit it.
void ConfigureApplication(QApplication &app);

// Makes button a flat push button as dialogs of this family draw one: a thin frame and no
// bevel, so it still reads as a button (a plain flat Qt button shows its text only).
void MakeFlatButton(QPushButton *button);

// A notification-area icon with a tip. Double clicks call the handler. The icon is removed by
// Remove and by the destructor, so it never outlives its owner.
class TrayIcon {
 public:
  TrayIcon();
  ~TrayIcon();
  TrayIcon(const TrayIcon &) = delete;
  TrayIcon &operator=(const TrayIcon &) = delete;

  // Shows the icon (again). The tip is cut to 63 characters.
  void Add(const QIcon &icon, const QString &tip);
  void Remove();
  bool Shown() const;
  QString Tip() const;
  void OnDoubleClick(std::function<void()> handler) { m_doubleClick = std::move(handler); }
  // For tests: simulates the desktop's double click.
  void DoubleClick();
  // Icons shown by this process now.
  static int ShownCount();

 private:
  std::unique_ptr<QSystemTrayIcon> m_icon;
  bool m_shown = false;
  std::function<void()> m_doubleClick;
};

}  // namespace mfcqt
