// Actions driven by the command router (see mfcqt/commands.h).
#include "mfcqt/commands.h"

#include <QAction>
#include <QMenu>

namespace mfcqt {

// Keeps Qt actions in step with a command router: triggering a bound action invokes its command,
// and the router's enabled, checked and text state is copied back to the bound actions on a timer,
// after a trigger and just before a watched menu opens.
CommandBinder::CommandBinder(mfc::CommandRouter &router, QObject *parent, int intervalMs)
    : QObject(parent), m_router(router) {
  m_timer.setInterval(intervalMs);
  QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Refresh(); });
  m_timer.start();
}

void CommandBinder::Bind(QAction *action, mfc::CommandId id) {
  m_bindings.push_back(Binding{action, id});
  QObject::connect(action, &QAction::triggered, this, [this, id] {
    m_router.Invoke(id);
    Refresh();
  });
  RefreshOne(m_bindings.back());
}

void CommandBinder::WatchMenu(QMenu *menu) {
  QObject::connect(menu, &QMenu::aboutToShow, this, [this] { Refresh(); });
}

void CommandBinder::RefreshOne(const Binding &b) {
  if (!b.action) return;
  mfc::CommandState s = m_router.QueryState(b.id);
  b.action->setEnabled(s.enabled);
  // Once made checkable an action stays so, and a later unchecked state clears its mark.
  if (s.checked || b.action->isCheckable()) {
    b.action->setCheckable(true);
    b.action->setChecked(s.checked);
  }
  if (s.text) b.action->setText(QString::fromStdString(*s.text));
}

void CommandBinder::Refresh() {
  for (const Binding &b : m_bindings) RefreshOne(b);
}

}  // namespace mfcqt
