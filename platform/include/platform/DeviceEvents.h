#pragma once
// Disk arrival and removal from the kernel's block-device uevents (netlink
// NETLINK_KOBJECT_UEVENT). Arrival is a whole-disk "add", or a "change" of a
// disk whose size was 0; removal is a whole-disk "remove", or a "change" to
// size 0. Partitions and loop devices without a backing file are skipped.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace platform {

struct DiskEvent {
  enum class Kind { Arrival, Removal };
  Kind kind = Kind::Arrival;
  std::string name;        // kernel name, e.g. "loop3"
  std::string devicePath;  // "/dev/loop3"
};

// The fields of one uevent message ("action@devpath\0KEY=VALUE\0..."); nothing
// when the message is malformed or comes from udev rather than the kernel.
std::optional<std::map<std::string, std::string>> parseUeventMessage(std::span<const uint8_t> message);

// Decides what a block uevent means. `sizes` holds the last known size (in
// sectors) of each disk and is updated; `sizeNow` reads a disk's size now.
std::optional<DiskEvent> interpretUevent(const std::map<std::string, std::string>& fields,
                                         std::map<std::string, uint64_t>& sizes,
                                         const std::function<uint64_t(const std::string& name)>& sizeNow);

class DiskEventMonitor {
 public:
  using Callback = std::function<void(const DiskEvent&)>;

  DiskEventMonitor() = default;
  ~DiskEventMonitor();
  DiskEventMonitor(const DiskEventMonitor&) = delete;
  DiskEventMonitor& operator=(const DiskEventMonitor&) = delete;

  // Opens the netlink socket and starts the thread that calls `callback`.
  // 0 or a Windows error.
  uint32_t start(Callback callback);
  // Asks the thread to end without waiting for it (safe from a callback's caller).
  void requestStop();
  // Ends the thread and waits for it.
  void stop();
  bool isRunning() const { return m_thread.joinable(); }

 private:
  void loop();

  int m_socket = -1;
  int m_wake = -1;
  Callback m_callback;
  std::map<std::string, uint64_t> m_sizes;
  std::thread m_thread;
};

}  // namespace platform
