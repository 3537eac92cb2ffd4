// View hints reach every view but the sender on the window thread; a caller on another thread
// waits until they are delivered.
#include "mfc/hints.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Notes the thread as well as the arguments, so a test can tell where the call was made.
struct RecordingView : mfc::CView {
  std::vector<std::tuple<mfc::CView *, mfc::HintCode, void *, std::thread::id>> got;
  void OnUpdate(mfc::CView *sender, mfc::HintCode hint, void *object) override {
    got.emplace_back(sender, hint, object, std::this_thread::get_id());
  }
};

// A window thread of our own: runs queued functions until stopped.
class LoopDispatcher : public mfc::Dispatcher {
 public:
  LoopDispatcher() : m_thread([this] { Loop(); }) {}
  // The flag is set under the lock so that the loop cannot miss it between testing its condition
  // and going to sleep. The join then waits until the queued functions have run.
  ~LoopDispatcher() override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  bool OnGuiThread() const override { return std::this_thread::get_id() == m_thread.get_id(); }
  // Call it from another thread only: on the loop's own thread the wait would keep the queued
  // function from ever running. Capturing the locals by reference works because this call does not
  // return before the function has finished with them.
  bool InvokeBlocking(std::function<void()> fn) override {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
      fn();
      std::lock_guard<std::mutex> g(m);
      done = true;
      // Notified while the lock is held, so the waiting caller cannot return and destroy cv before
      // this call is done with it.
      cv.notify_all();
    });
    std::unique_lock<std::mutex> u(m);
    cv.wait(u, [&] { return done; });
    return true;
  }
  bool Post(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_queue.push_back(std::move(fn));
    }
    m_cv.notify_all();
    return true;
  }
  std::thread::id Id() const { return m_thread.get_id(); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> u(m_lock);
    for (;;) {
      m_cv.wait(u, [&] { return m_stop || !m_queue.empty(); });
      // An empty queue after the wait means that a stop was asked for. Functions queued before the
      // stop are therefore still run.
      if (m_queue.empty()) return;
      auto fn = std::move(m_queue.front());
      m_queue.pop_front();
      // Runs the function without the lock, so that it can post further work and other threads are
      // not held up.
      u.unlock();
      fn();
      u.lock();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  // Must stay the last member: the thread starts in the constructor and uses the lock, the
  // condition, the queue and the flag at once.
  std::thread m_thread;
};

}  // namespace

TEST(ViewHints, EveryViewButTheSenderGetsTheHint) {
  mfc::DirectDispatcher d;
  mfc::CViewHints hints(d);
  RecordingView a, b, c;
  hints.AddView(&a);
  hints.AddView(&b);
  hints.AddView(&c);
  hints.AddView(&b);  // attaching twice changes nothing
  int object = 0;
  EXPECT_TRUE(hints.UpdateAllViews(&b, 7, &object));
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(b.got.empty());
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(std::get<0>(a.got[0]), &b);
  EXPECT_EQ(std::get<1>(a.got[0]), 7);
  EXPECT_EQ(std::get<2>(a.got[0]), &object);
  hints.RemoveView(&a);
  // With no sender, no view is left out. The second attach of b must not show here, so b gets one
  // hint and not two.
  hints.UpdateAllViews(nullptr);
  EXPECT_EQ(a.got.size(), 1u);
  EXPECT_EQ(b.got.size(), 1u);
  EXPECT_EQ(c.got.size(), 2u);
}

TEST(ViewHints, AViewDetachedByAnEarlierViewIsNotCalled) {
  mfc::DirectDispatcher d;
  mfc::CViewHints hints(d);
  RecordingView second;
  // Removes another view in the middle of a delivery. It is attached first and so is called first;
  // the hints must then notice that the second view has gone.
  struct Detacher : mfc::CView {
    mfc::CViewHints *hints;
    mfc::CView *victim;
    void OnUpdate(mfc::CView *, mfc::HintCode, void *) override { hints->RemoveView(victim); }
  } first;
  first.hints = &hints;
  first.victim = &second;
  hints.AddView(&first);
  hints.AddView(&second);
  hints.UpdateAllViews(nullptr);
  EXPECT_TRUE(second.got.empty());
}

TEST(ViewHints, AHintFromAWorkerIsDeliveredOnTheWindowThreadBeforeTheCallReturns) {
  LoopDispatcher gui;
  mfc::CViewHints hints(gui);
  RecordingView v;
  hints.AddView(&v);
  int object = 42;
  std::thread worker([&] {
    EXPECT_TRUE(hints.UpdateAllViews(nullptr, 3, &object));
    // Delivered already: the worker sees the view's record without further waiting.
    ASSERT_EQ(v.got.size(), 1u);
    EXPECT_EQ(std::get<3>(v.got[0]), gui.Id());
  });
  worker.join();
  std::thread::id caller;
  gui.InvokeBlocking([&] { caller = std::this_thread::get_id(); });
  EXPECT_EQ(caller, gui.Id());
}
