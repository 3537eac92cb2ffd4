// Where calls run. An object lives in the apartment of the thread that made it: a
// single-threaded apartment (STA) is one thread with a queue of calls that its event loop runs
// (the queue's eventfd tells the loop when to look), and every thread of the multithreaded
// apartment (MTA) shares the worker pool, which grows with the calls waiting to run and lets
// its idle threads go. Anything posted here runs exactly once: a call queued to an STA that
// ends before running it runs on the ending thread, so its caller always gets an answer.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <system_error>

#include "runtime/internal.h"
#include "win32/time.h"

namespace com::rpc {
namespace {

// The worker pool: a thread is added when a task is posted and no thread is idle (up to
// kMaxThreads); a thread idle for kIdleMs ends, and is joined by the next Post or by Stop.
class Pool {
 public:
  void Post(std::function<void()> task) {
    std::vector<std::thread> exited;
    bool runHere = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      exited.swap(exited_);
      queue_.push_back(std::move(task));
      if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
        try {
          threads_.emplace_back([this] {
            NameThread("com-pool");
            Run();
          });
        } catch (const std::system_error &e) {
          TraceFault("starting a pool thread", e.what());
          // Nobody else would ever run it: the posting thread does.
          if (threads_.empty()) {
            task = std::move(queue_.back());
            queue_.pop_back();
            runHere = true;
          }
        }
      } else {
        cv_.notify_one();
      }
    }
    for (auto &t : exited) t.join();
    if (runHere) RunGuarded("a pool task", task);
  }
  void Stop() {
    std::list<std::thread> ts;
    std::vector<std::thread> exited;
    {
      std::unique_lock<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
      ts.swap(threads_);
      exited.swap(exited_);
    }
    for (auto &t : exited) t.join();
    for (auto &t : ts)
      if (t.get_id() != std::this_thread::get_id())
        t.join();
      else
        t.detach();
    std::lock_guard<std::mutex> g(mu_);
    stop_ = false;
  }

 private:
  static constexpr size_t kMaxThreads = 512;
  static constexpr DWORD kIdleMs = 10000;
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stop_) return;
        ++idle_;
        bool work = ClockWaitFor(l, cv_, kIdleMs, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        if (!work && !stop_) {
          // Idle too long: this thread ends (Stop may have taken the list meanwhile).
          auto me = std::find_if(threads_.begin(), threads_.end(), [](const std::thread &t) {
            return t.get_id() == std::this_thread::get_id();
          });
          if (me == threads_.end()) continue;
          exited_.push_back(std::move(*me));
          threads_.erase(me);
          return;
        }
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      RunGuarded("a pool task", task);
      task = nullptr;
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // [mu_]
  std::list<std::thread> threads_;           // [mu_] running threads
  std::vector<std::thread> exited_;          // [mu_] threads that ended for idleness
  size_t idle_ = 0;                          // [mu_]
  bool stop_ = false;                        // [mu_]
};

Pool &ThePool() {
  static Pool *p = new Pool();
  return *p;
}

}  // namespace

// Single-threaded apartments.
Apartment::Apartment()
    : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner(std::this_thread::get_id()) {}
Apartment::~Apartment() {
  if (eventFd >= 0) close(eventFd);
}

bool Apartment::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!alive_) return false;
    queue_.push_back(std::move(task));
    cv.notify_all();
  }
  uint64_t one = 1;
  if (eventFd >= 0) (void)!write(eventFd, &one, sizeof one);
  return true;
}

void Apartment::RunUntil(const std::function<bool()> &done) {
  std::unique_lock<std::mutex> l(mu);
  while (!done()) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      RunGuarded("an apartment call", task);
      task = nullptr;
      l.lock();
      continue;
    }
    cv.wait(l);
  }
}

int Apartment::RunPending(DWORD timeoutMs) {
  uint64_t v;
  if (eventFd >= 0) (void)!read(eventFd, &v, sizeof v);
  int ran = 0;
  std::unique_lock<std::mutex> l(mu);
  if (queue_.empty() && timeoutMs)
    ClockWaitFor(l, cv, timeoutMs, [this] { return !queue_.empty(); });
  while (!queue_.empty()) {
    auto task = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    RunGuarded("an apartment call", task);
    task = nullptr;
    ++ran;
    l.lock();
  }
  return ran;
}

void Apartment::End() {
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard<std::mutex> g(mu);
    alive_ = false;
    rest.swap(queue_);
  }
  // Calls that never ran still have to answer their callers: run them here, on the thread.
  for (auto &t : rest) RunGuarded("an apartment call", t);
}

void PostToPool(std::function<void()> task) { ThePool().Post(std::move(task)); }

void PostTo(const std::shared_ptr<Apartment> &apt, std::function<void()> task) {
  if (apt) {
    if (apt->Post(task)) return;
  }
  PostToPool(std::move(task));
}

void StopPool() { ThePool().Stop(); }

void NameThread(const char *name) { pthread_setname_np(pthread_self(), name); }

}  // namespace com::rpc
