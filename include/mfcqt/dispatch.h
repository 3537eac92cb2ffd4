// The window thread of a Qt program as an mfc::Dispatcher: calls from other threads are queued
// to the thread of the QApplication and, for InvokeBlocking, waited for.
//
// The waiting caller must hold no lock. Before the window thread waits for a worker (joins it
// at shut-down) it calls Shutdown(): every call still waiting, and every later one, returns
// false without running, so a worker blocked on a hint can never hold up the thread that is
// waiting for it.
#pragma once
#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "mfc/dispatch.h"

namespace mfcqt {

class GuiDispatcher final : public mfc::Dispatcher {
 public:
  // Create on the window thread, after the QApplication.
  GuiDispatcher();
  ~GuiDispatcher() override;

  bool OnGuiThread() const override;
  bool InvokeBlocking(std::function<void()> fn) override;
  bool Post(std::function<void()> fn) override;
  // Refuses every waiting and later call (see above). Window thread.
  void Shutdown();

 private:
  struct Call;
  std::unique_ptr<QObject> m_target;  // lives on the window thread; queued calls run through it
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_closed = false;           // [m_lock]
  unsigned long m_generation = 0;  // [m_lock] bumped by Shutdown to wake the waiters
};

}  // namespace mfcqt
