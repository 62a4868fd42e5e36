#pragma once
// Whether the kernel has mounted any part of a byte range of a drive. A range
// is reached by more than one block device: the drive itself, the kernel's
// partitions of it, loop devices over the drive's file or device at any
// offset, and loop devices over those. Each mounted block device is followed
// down through its partition table entry and its loop backing to the file or
// device under it, and compared there by bytes.
#include <cstdint>
#include <string>

namespace platform {

// True when a block device listed in /proc/self/mountinfo, or a loop device
// some holder claims exclusively, lies over any of the `length` bytes at
// `offset` of `path` (an image file or a block device).
bool isRangeMounted(const std::string& path, uint64_t offset, uint64_t length);

}  // namespace platform
