// Menus, toolbar buttons and shortcuts driven by an mfc::CommandRouter: each bound QAction
// takes its enabled, checked and text state from the command's update handler, refreshed on a
// timer (the idle update) and just before a menu opens; triggering it invokes the command,
// which checks the update handler once more before the handler runs.
#pragma once
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <vector>

#include "mfc/command.h"

class QAction;
class QMenu;

namespace mfcqt {

class CommandBinder : public QObject {
 public:
  // router must outlive the binder. intervalMs is the idle-update period.
  CommandBinder(mfc::CommandRouter &router, QObject *parent, int intervalMs = 250);

  // Binds action to id: triggering it invokes id; refreshes set its state.
  void Bind(QAction *action, mfc::CommandId id);
  // Refreshes the actions of menu (and its sub-menus' actions) before it opens.
  void WatchMenu(QMenu *menu);
  // Sets every bound action's state from the update handlers now.
  void Refresh();
  mfc::CommandRouter &Router() { return m_router; }

 private:
  struct Binding {
    QPointer<QAction> action;
    mfc::CommandId id;
  };
  void RefreshOne(const Binding &b);
  mfc::CommandRouter &m_router;
  std::vector<Binding> m_bindings;
  QTimer m_timer;
};

}  // namespace mfcqt
