// The configuration window's main frame: title, menus, accelerators, the toolbar, the status
// bar with its three panes, a splitter with the device tree on the left (a third of the width)
// and the tag list on the right, and the notification-area icon of a start by COM.
//
// Commands go through an mfc::CommandRouter: the active pane (the one that has the focus, or
// had it last while the focus is elsewhere), then the document
// and the application targets given by the program, then the frame's own (Exit, the toolbar
// and status-bar toggles, pane switching). Closing (Exit, the close box, auto-exit) runs the
// close sequence of ui/core/frame_rules.h through the hooks; once the window has closed,
// Closed runs (the program quits its event loop there: closing the last window does not).
#pragma once
#include <QLabel>
#include <QMainWindow>
#include <QSplitter>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "mfc/command.h"
#include "mfc/seams.h"
#include "mfcqt/commands.h"
#include "mfcqt/seams.h"

class QMenu;

namespace ui {

class CRecentFileList;
class ImageToolBar;

struct FrameHooks {
  std::function<long()> liveComObjects;   // the COM module's count; null: 0
  std::function<bool()> saveModified;     // the document's save prompt; null: nothing to save
  std::function<void()> stopServer;       // stops the COM server thread
  std::function<bool()> workerBusy;       // a worker (module search) runs; defers auto-exit
  std::function<void()> closed;           // after the window closed; null: quit the application
  mfc::PromptService *prompts = nullptr;  // null: message boxes on this window
};

class MainFrame : public QMainWindow {
 public:
  // document and application are the outer command targets (either may be null); they must
  // outlive the frame.
  MainFrame(FrameHooks hooks, mfc::CommandTarget *document, mfc::CommandTarget *application,
            QWidget *parent = nullptr);
  ~MainFrame() override;
  // Replaces the hooks given at construction (the composition completes them once the frame
  // exists, e.g. with prompts parented to it).
  void SetHooks(FrameHooks hooks) { m_hooks = std::move(hooks); }

  // The two panes: the device tree (0) and the tag list (1). A view given here replaces the
  // placeholder; target (may be null) receives the commands while the view has the focus.
  void SetPane(int index, QWidget *view, mfc::CommandTarget *target);
  QWidget *Pane(int index) const;
  // The pane that has the focus, or had it last (0 at first): its target gets the commands
  // first, also while the focus is outside both panes (another window, a dialog).
  int ActivePane() const { return m_activePane; }
  QSplitter *Splitter() const { return m_splitter; }
  ImageToolBar *ToolBar() const { return m_toolbar; }
  mfc::CommandRouter &Router() { return m_router; }
  mfcqt::CommandBinder &Binder() { return *m_binder; }
  // The menu-bar action of command id (the first one), null when none.
  QAction *MenuAction(unsigned id) const;

  // Status-bar panes 1 and 2; pane 0 shows "Ready" and the menu prompts.
  void SetNodeText(const QString &text);
  void SetScanTimeText(const QString &text);
  QLabel *StatusPane(int index) const;

  // Fills the File menu's recent-file entries from list ("Recent File", disabled, when empty).
  void SetRecentFiles(const CRecentFileList &list);

  // A start by COM: minimising hides the window (tray mode), and the icon when asked for.
  void SetTrayMode(bool on) { m_trayMode = on; }
  void ShowTrayIcon();
  void RemoveTrayIcon();
  mfcqt::TrayIcon &Tray() { return m_tray; }
  // Restores the window from the notification area (the icon's double click).
  void RestoreFromTray();

  // Starts the auto-exit check (every second); the program arms it once its class object is
  // registered. AutoExitTick is one check.
  void ArmAutoExit();
  bool AutoExitArmed() const { return m_autoExitArmed; }
  void AutoExitTick();

  // The Exit command's close (also reachable through the router as ID_APP_EXIT).
  void ExitCommand();

 protected:
  void closeEvent(QCloseEvent *event) override;
  void changeEvent(QEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  void BuildMenus();
  void BuildAccelerators();
  void BuildStatusBar();
  void BuildFrameCommands();
  void SwitchPane(int step);
  mfc::CommandTarget *FocusedTarget() const;
  mfc::PromptService &Prompts();
  bool CloseApproved(int source);

  FrameHooks m_hooks;
  mfc::CommandTarget m_frameTarget;
  mfc::CommandRouter m_router;
  std::unique_ptr<mfcqt::CommandBinder> m_binder;
  mfcqt::QtPromptService m_qtPrompts{this};
  QSplitter *m_splitter = nullptr;
  QWidget *m_panes[2] = {nullptr, nullptr};
  mfc::CommandTarget *m_paneTargets[2] = {nullptr, nullptr};
  int m_activePane = 0;
  ImageToolBar *m_toolbar = nullptr;
  QLabel *m_status[3] = {nullptr, nullptr, nullptr};
  QMenu *m_fileMenu = nullptr;
  QAction *m_mruAnchor = nullptr;  // the separator after the recent-file entries
  std::vector<QAction *> m_mruActions;
  std::vector<std::pair<unsigned, QAction *>> m_menuActions;
  mfcqt::TrayIcon m_tray;
  QTimer m_autoExit;
  bool m_trayMode = false;
  bool m_autoExitArmed = false;
  bool m_closeApproved = false;
  bool m_splitDone = false;
};

}  // namespace ui
