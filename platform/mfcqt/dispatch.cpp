// The window thread as a dispatcher (see mfcqt/dispatch.h).
#include "mfcqt/dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace mfcqt {

GuiDispatcher::GuiDispatcher() : m_target(std::make_unique<QObject>()) {}

GuiDispatcher::~GuiDispatcher() { Shutdown(); }

bool GuiDispatcher::OnGuiThread() const { return QThread::currentThread() == m_target->thread(); }

bool GuiDispatcher::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return false;
  }
  return QMetaObject::invokeMethod(m_target.get(), std::move(fn), Qt::QueuedConnection);
}

bool GuiDispatcher::InvokeBlocking(std::function<void()> fn) {
  if (OnGuiThread()) {
    fn();
    return true;
  }
  // The state of one call, shared with the queued function: it may run after this caller
  // gave up (Shutdown), and must then not run fn.
  struct State {
    bool started = false, done = false, cancelled = false;
  };
  auto st = std::make_shared<State>();
  unsigned long gen;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return false;
    gen = m_generation;
  }
  bool queued = QMetaObject::invokeMethod(
      m_target.get(),
      [this, st, fn = std::move(fn)] {
        {
          std::lock_guard<std::mutex> g(m_lock);
          if (st->cancelled || m_closed) return;
          st->started = true;
        }
        fn();
        {
          std::lock_guard<std::mutex> g(m_lock);
          st->done = true;
        }
        m_cv.notify_all();
      },
      Qt::QueuedConnection);
  if (!queued) return false;
  std::unique_lock<std::mutex> u(m_lock);
  m_cv.wait(u, [&] { return st->done || (m_generation != gen && !st->started); });
  if (st->done) return true;
  st->cancelled = true;
  return false;
}

void GuiDispatcher::Shutdown() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = true;
    ++m_generation;
  }
  m_cv.notify_all();
}

}  // namespace mfcqt
