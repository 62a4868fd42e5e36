#pragma once
// An auto-reset event: set() wakes one waiter, or the next one to wait. Shared
// by the volume item that waits for a mount and the mount's context that sets
// it, so that neither can destroy it under the other.
#include <chrono>
#include <condition_variable>
#include <mutex>

class CMountedEvent {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_set = true;
    }
    m_changed.notify_one();
  }
  // True when the event was set within the time-out (and resets it).
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_set; })) return false;
    m_set = false;
    return true;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};
