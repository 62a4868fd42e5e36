/*
 * Runs torv_thread on a detached thread and keeps its exit code where others can wait for it. The
 * thread and its callers share one CMountThread, whose end flag and code are guarded by its lock
 * and announced through a condition variable.
 */
#include "mounter/items/CMountThread.h"

#include <thread>

#include "mounter/dokanBridge/torv_thread.h"
#include "mounter/volumeManager/CDokanContext.h"
#include "mounter/volumeManager/CMountedEvent.h"

std::shared_ptr<CMountThread> CMountThread::start(std::unique_ptr<CDokanContext> context,
                                                  std::shared_ptr<CMountedEvent> mounted) {
  std::shared_ptr<CMountThread> state(new CMountThread);
  try {
    // The thread holds its own reference to the state, so a caller may drop the returned pointer
    // while the mount still runs.
    std::thread([state, mounted, owned = std::move(context)]() mutable {
      const MounterError code = torv_thread(std::move(owned));
      // The result is stored before the event is set, so whoever this wakes finds the exit code
      // present.
      state->finish(code);
      if (mounted) mounted->set();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return state;
}

void CMountThread::finish(MounterError code) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_exitCode = code;
    m_ended = true;
  }
  m_endedChanged.notify_all();
}

bool CMountThread::ended() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_ended;
}

bool CMountThread::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_endedChanged.wait_for(lock, timeout, [&] { return m_ended; });
}

void CMountThread::wait() const {
  std::unique_lock<std::mutex> lock(m_lock);
  m_endedChanged.wait(lock, [&] { return m_ended; });
}

std::optional<MounterError> CMountThread::exitCode() const {
  std::lock_guard<std::mutex> guard(m_lock);
  // No value means still running, which keeps it apart from an exit code of 0.
  if (!m_ended) return std::nullopt;
  return m_exitCode;
}

bool CMountThread::waitAll(std::span<const std::shared_ptr<CMountThread>> threads, std::chrono::milliseconds timeout) {
  // One deadline covers all threads: three threads and a timeout of 10 s wait 10 s at most, not
  // 30.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& thread : threads) {
    if (!thread) continue;
    std::unique_lock<std::mutex> lock(thread->m_lock);
    if (!thread->m_endedChanged.wait_until(lock, deadline, [&] { return thread->m_ended; })) return false;
  }
  return true;
}
