/*
 * Reports a mount's sizes in bytes, calling statvfs only once the mount table shows our own file
 * system there.
 */
#include "platform/dokan/MountSpace.h"

#include <sys/statvfs.h>

#include "platform/DriveLetters.h"
#include "platform/dokan/Dokan.h"

namespace platform::dokan {

bool GetMountFreeSpace(const char16_t* mountPoint, MountSpace& space) {
  // Cleared first, so every false return leaves zeros.
  space = {};
  std::string directory = mountPointDirectory(mountPoint);
  if (directory.empty()) return false;
  bool ours = false;
  // No early exit: a later entry for the same directory overrides an earlier match.
  for (const MountInfoEntry& entry : readMountTable())
    if (entry.mountPoint == directory) ours = entry.fsType == "fuse.apfs" && entry.source == "tessory";
  if (!ours) return false;  // the last mount on a folder is the one a path reaches
  struct statvfs fs {};
  if (::statvfs(directory.c_str(), &fs) != 0) return false;
  // Block counts are in f_frsize units: 10 blocks of 4096 give 40960 bytes.
  uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  space.freeBytesAvailable = static_cast<uint64_t>(fs.f_bavail) * unit;
  space.totalBytes = static_cast<uint64_t>(fs.f_blocks) * unit;
  space.totalFreeBytes = static_cast<uint64_t>(fs.f_bfree) * unit;
  return true;
}

}  // namespace platform::dokan
