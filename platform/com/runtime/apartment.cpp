// Apartments and the worker pool.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "runtime/internal.h"

namespace com::rpc {
namespace {

// ---- the worker pool
class Pool {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { Run(); });
    } else {
      cv_.notify_one();
    }
  }
  void Stop() {
    std::vector<std::thread> ts;
    {
      std::unique_lock<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
      ts.swap(threads_);
    }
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
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stop_) return;
        ++idle_;
        cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task();
      task = nullptr;
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

Pool &ThePool() {
  static Pool *p = new Pool();
  return *p;
}

}  // namespace

// ---- apartments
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
      task();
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
    cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return !queue_.empty(); });
  while (!queue_.empty()) {
    auto task = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    task();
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
  for (auto &t : rest) t();
}

void PostToPool(std::function<void()> task) { ThePool().Post(std::move(task)); }

void PostTo(const std::shared_ptr<Apartment> &apt, std::function<void()> task) {
  if (apt) {
    if (apt->Post(task)) return;
  }
  PostToPool(std::move(task));
}

void StopPool() { ThePool().Stop(); }

}  // namespace com::rpc
