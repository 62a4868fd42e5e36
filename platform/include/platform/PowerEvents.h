#pragma once
// Sleep and wake-up, from logind's PrepareForSleep signal on the system bus.
// While subscribed, a "delay" sleep inhibitor is held, so that the system
// waits (up to logind's own limit) until the suspend has been handled.
// Without a system bus there are no power events.
#include <cstdint>
#include <functional>
#include <thread>

namespace platform {

class PowerEventMonitor {
 public:
  enum class Event { Suspend, Resume };
  using Callback = std::function<void(Event)>;

  PowerEventMonitor() = default;
  ~PowerEventMonitor();
  PowerEventMonitor(const PowerEventMonitor&) = delete;
  PowerEventMonitor& operator=(const PowerEventMonitor&) = delete;

  // Connects to the system bus and starts the thread that calls `callback`
  // (a suspend is let go on when the callback returns). 0, or a Windows error
  // when there is no system bus.
  uint32_t start(Callback callback);
  // Asks the thread to end without waiting for it.
  void requestStop();
  void stop();
  bool isRunning() const { return m_thread.joinable(); }

 private:
  void loop();

  void* m_bus = nullptr;  // sd_bus
  int m_wake = -1;
  Callback m_callback;
  std::thread m_thread;
};

}  // namespace platform
