// The seam between toolkit-free code and the window thread: who is the window thread, and how
// a call made on another thread reaches it.
//
// A Dispatcher runs a function on the window thread. InvokeBlocking returns only when the
// function has run there; called on the window thread itself it runs the function at once.
// The caller must hold no lock while it waits (the window thread may need that lock to finish
// what it is doing), and the window thread must never wait for the calling thread. The Qt
// dispatcher is mfcqt/dispatch.h; DirectDispatcher serves tests and programs without windows.
#pragma once
#include <functional>

namespace mfc {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // True on the window thread.
  virtual bool OnGuiThread() const = 0;
  // Runs fn on the window thread and waits until it has run. False when it could not be
  // delivered (the window thread has ended); fn has then not run.
  virtual bool InvokeBlocking(std::function<void()> fn) = 0;
  // Queues fn for the window thread and returns at once. False when it cannot be queued.
  virtual bool Post(std::function<void()> fn) = 0;
};

// Runs every function at once on the calling thread, which counts as the window thread.
class DirectDispatcher final : public Dispatcher {
 public:
  bool OnGuiThread() const override { return true; }
  bool InvokeBlocking(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool Post(std::function<void()> fn) override {
    fn();
    return true;
  }
};

}  // namespace mfc
