#pragma once
// GetDiskFreeSpaceExW for the drives the service mounts: the space of a mount
// point is read only when the mount table shows one of our own mounts there.
// Anything else (a letter whose directory is not mounted, a folder of the host)
// fails, so the host disk's space is never taken for a volume's.
#include <cstdint>

namespace platform::dokan {

struct MountSpace {
  uint64_t freeBytesAvailable = 0;
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};

// `mountPoint` as the service lists it ("F:\", "F:", or a Linux folder path).
bool GetMountFreeSpace(const char16_t* mountPoint, MountSpace& space);

}  // namespace platform::dokan
