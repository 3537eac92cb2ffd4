// How the views carry out an update that arrives on another thread: on the window thread,
// while the sender waits. The sender may hold the tree locks (the module search's worker);
// the update itself takes none.
#pragma once
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>

#include "mfc/dispatch.h"

namespace ui {

// Runs fn at once on obj's thread, or there through dispatcher (a blocking queued call when
// none is given) while the caller waits. False when the window thread could not be reached.
inline bool RunOnWindowThread(mfc::Dispatcher *dispatcher, QObject *obj,
                              const std::function<void()> &fn) {
  if (dispatcher ? dispatcher->OnGuiThread() : QThread::currentThread() == obj->thread()) {
    fn();
    return true;
  }
  if (dispatcher) return dispatcher->InvokeBlocking(fn);
  return QMetaObject::invokeMethod(obj, fn, Qt::BlockingQueuedConnection);
}

}  // namespace ui
