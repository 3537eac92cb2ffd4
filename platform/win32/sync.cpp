#include "win32/sync.h"

#include <chrono>

#include "win32/time.h"

void CEvent::Set() {
  {
    std::lock_guard<std::mutex> l(m_);
    signaled_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> l(m_);
  signaled_ = false;
}

bool CEvent::IsSet() const {
  std::lock_guard<std::mutex> l(m_);
  return signaled_;
}

DWORD CEvent::Wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  if (!ClockWaitFor(l, cv_, timeoutMs, [this] { return signaled_; })) return WAIT_TIMEOUT;
  if (!manual_) signaled_ = false;
  return WAIT_OBJECT_0;
}
