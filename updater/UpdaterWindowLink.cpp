/*
 * Guards the window pointer with one mutex, so detach returns only after a delivery in progress
 * has ended.
 */
#include "UpdaterWindowLink.h"

void UpdaterWindowLink::attach(IUpdaterWindowReceiver* window) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_window = window;
}

void UpdaterWindowLink::detach() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_window = nullptr;
}

bool UpdaterWindowLink::post(int type) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_window) return false;
  // Runs with the lock held: a receiver that called back into this link would deadlock, since the
  // mutex is not recursive.
  m_window->receive(type, 0, 0);
  return true;
}

bool UpdaterWindowLink::postProgress(uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_window) return false;
  m_window->receive(updater_event::kProgress, done, total);
  return true;
}

bool UpdaterWindowLink::windowAlive() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_window != nullptr;
}
