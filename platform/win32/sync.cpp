#include "win32/sync.h"

#include <chrono>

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
  if (timeoutMs == INFINITE) {
    cv_.wait(l, [this] { return signaled_; });
  } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return signaled_; })) {
    return WAIT_TIMEOUT;
  }
  if (!manual_) signaled_ = false;
  return WAIT_OBJECT_0;
}
