#include "win32/time.h"

#include <atomic>
#include <thread>

struct TestClock::State {
  mutable std::mutex mu;
  std::condition_variable cv;  // notified at every Advance and at the end
  ULONGLONG now = 0;           // [mu]
  ULONGLONG fileTimeBase = 0;  // [RO] the FILETIME at tick `startTick`
  ULONGLONG startTick = 0;     // [RO]
  int waiters = 0;             // [mu]
  int sleepers = 0;            // [mu] the waiters in Sleep, ClockWaitFor or CEvent::Wait
  bool ended = false;          // [mu]
};

namespace {
std::atomic<bool> g_testClockOn{false};
std::mutex g_clockMu;
std::shared_ptr<TestClock::State> g_clock;  // [g_clockMu]

std::shared_ptr<TestClock::State> CurrentTestClock() {
  if (!g_testClockOn.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> l(g_clockMu);
  return g_clock;
}

ULONGLONG RealTick64() {
  using namespace std::chrono;
  return ULONGLONG(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ULONGLONG RealFileTime() {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kFileTimeUnixEpoch + ULONGLONG(since / 100);
}

// Counts a thread as waiting on the test clock for its lifetime. The end of its wait (now +
// ms) is read in the same hold of the clock's lock that counts it, so a test that sees the
// waiter and then advances the clock always moves it towards that end.
struct WaiterMark {
  TestClock::State &s;
  ULONGLONG until;
  WaiterMark(TestClock::State &st, DWORD ms) : s(st) {
    std::lock_guard<std::mutex> l(s.mu);
    until = s.now + ms;
    ++s.waiters;
    ++s.sleepers;
    s.cv.notify_all();
  }
  ~WaiterMark() {
    std::lock_guard<std::mutex> l(s.mu);
    --s.waiters;
    --s.sleepers;
    s.cv.notify_all();
  }
};
}  // namespace

void GetSystemTimeAsFileTime(FILETIME *ft) {
  if (auto c = CurrentTestClock()) {
    std::lock_guard<std::mutex> l(c->mu);
    *ft = U64ToFileTime(c->fileTimeBase + (c->now - c->startTick) * 10000);
    return;
  }
  *ft = U64ToFileTime(RealFileTime());
}

ULONGLONG GetTickCount64() {
  if (auto c = CurrentTestClock()) {
    std::lock_guard<std::mutex> l(c->mu);
    return c->now;
  }
  return RealTick64();
}

DWORD GetTickCount() { return DWORD(GetTickCount64()); }

void Sleep(DWORD ms) {
  if (auto c = CurrentTestClock()) {
    WaiterMark mark(*c, ms);
    std::unique_lock<std::mutex> l(c->mu);
    c->cv.wait(l, [&] { return c->ended || c->now >= mark.until; });
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool ClockWaitFor(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, DWORD ms,
                  const std::function<bool()> &pred) {
  if (ms == INFINITE) {
    cv.wait(lock, pred);
    return true;
  }
  auto c = CurrentTestClock();
  if (!c) return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  // The test clock cannot notify cv (it does not know its mutex), so the wait looks again
  // every real millisecond.
  WaiterMark mark(*c, ms);
  for (;;) {
    if (pred()) return true;
    {
      std::lock_guard<std::mutex> l(c->mu);
      if (c->ended || c->now >= mark.until) return false;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

int ClockPollSliceMs(ULONGLONG remainingMs) {
  if (g_testClockOn.load(std::memory_order_acquire)) return remainingMs == 0 ? 0 : 1;
  return remainingMs > 0x7FFFFFFFull ? 0x7FFFFFFF : int(remainingMs);
}

bool TestClockInstalled() { return g_testClockOn.load(std::memory_order_acquire); }

TestClock::TestClock(ULONGLONG startTick) : state_(std::make_shared<State>()) {
  state_->now = startTick;
  state_->startTick = startTick;
  state_->fileTimeBase = RealFileTime();
  std::lock_guard<std::mutex> l(g_clockMu);
  g_clock = state_;
  g_testClockOn.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  {
    std::lock_guard<std::mutex> l(g_clockMu);
    g_testClockOn.store(false, std::memory_order_release);
    g_clock.reset();
  }
  std::lock_guard<std::mutex> l(state_->mu);
  state_->ended = true;
  state_->cv.notify_all();
}

void TestClock::Advance(ULONGLONG ms) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->now += ms;
  state_->cv.notify_all();
}

ULONGLONG TestClock::Now() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->now;
}

int TestClock::Waiters() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->waiters;
}

bool TestClock::WaitForSleepers(int n, std::chrono::milliseconds guard) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->cv.wait_for(l, guard, [&] { return state_->sleepers >= n; });
}

bool TestClock::WaitForWaiters(int n, std::chrono::milliseconds guard) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->cv.wait_for(l, guard, [&] { return state_->waiters >= n; });
}

ClockWaitScope::ClockWaitScope() : state_(CurrentTestClock()) {
  if (!state_) return;
  std::lock_guard<std::mutex> l(state_->mu);
  ++state_->waiters;
  state_->cv.notify_all();
}

ClockWaitScope::~ClockWaitScope() {
  if (!state_) return;
  std::lock_guard<std::mutex> l(state_->mu);
  --state_->waiters;
  state_->cv.notify_all();
}
