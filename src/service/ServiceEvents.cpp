/*
 * Keeps signalled events as bits under a lock, so one set before the wait begins is not lost.
 */
#include "service/ServiceEvents.h"

void ServiceEvents::set(Event event) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_signalled |= 1u << event;
  }
  m_changed.notify_all();
}

int ServiceEvents::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (!m_changed.wait_for(guard, timeout, [this] { return m_signalled != 0; })) return kTimedOut;
  // Lowest bit first: Stop (0) is returned before Resume (2).
  for (unsigned i = 0; i < 32; ++i) {
    if (m_signalled & (1u << i)) {
      m_signalled &= ~(1u << i);
      return static_cast<int>(i);
    }
  }
  return kTimedOut;
}
