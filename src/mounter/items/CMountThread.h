#pragma once
// The thread that serves one mount: runs torv_thread over the mount's context
// until the volume is unmounted. Shared between the volume item and whoever
// waits for the thread to end (an unmount-all keeps "duplicates" of it), so the
// thread's state outlives both; the thread itself is never joined.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/MounterError.h"

struct CDokanContext;
class CMountedEvent;

class CMountThread {
 public:
  // Starts the thread; it owns the context from then on and sets `mounted`
  // also when it ends, so that a waiter never misses the end. Null (context
  // destroyed) when no thread could be started.
  static std::shared_ptr<CMountThread> start(std::unique_ptr<CDokanContext> context,
                                             std::shared_ptr<CMountedEvent> mounted);

  // True once the thread has ended.
  bool ended() const;
  // Waits up to `timeout` for the end; true when it ended.
  bool wait(std::chrono::milliseconds timeout) const;
  void wait() const;
  // The thread's result; nothing while it runs.
  std::optional<MounterError> exitCode() const;

  // True when every thread ended within `timeout` (measured once for all).
  static bool waitAll(std::span<const std::shared_ptr<CMountThread>> threads, std::chrono::milliseconds timeout);

 private:
  CMountThread() = default;
  void finish(MounterError code);

  mutable std::mutex m_lock;
  mutable std::condition_variable m_endedChanged;
  bool m_ended = false;
  MounterError m_exitCode = MOUNTER_OK;
};
