#pragma once
// The kernel's own device of a partition ("\\?\Harddisk%dPartition%d"): the
// partition node under /sys/block/<disk>/ whose start sector matches. Locking
// it (FSCTL_LOCK_VOLUME) is an exclusive open, which fails while the kernel
// has the partition mounted and keeps anyone from mounting it meanwhile.
// Image-file drives and disks without partition nodes have no such device:
// every call then succeeds with nothing to do.
//
// The hold belongs to the device, not to one lock: every lock of the same
// device in this process (the volumes of one APFS container) shares one
// exclusive open, which is closed when the last of them unlocks.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

// /dev/<partition> of drive `driveNumber` starting at byte `startOffset`;
// empty when the drive has no such kernel device.
std::string partitionDevicePath(uint32_t driveNumber, uint64_t startOffset);

class VolumeLock {
 public:
  VolumeLock() = default;
  ~VolumeLock() { unlock(); }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;

  // Open (read-only) and lock, or join this process's hold of the device.
  // WIN_SUCCESS also when there is no kernel device; WIN_ACCESS_DENIED/WIN_BUSY
  // when someone else uses it.
  uint32_t lock(uint32_t driveNumber, uint64_t startOffset);
  void unlock();
  bool isLocked() const { return m_locked; }

 private:
  dev_t m_device = 0;
  bool m_locked = false;
};

}  // namespace platform
