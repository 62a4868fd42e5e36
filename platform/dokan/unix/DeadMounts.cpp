// Dead mounts of our own: their server is gone and every access fails with
// ENOTCONN. They are detached at start so that their letters can be used again.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/DriveLetters.h"
#include "platform/Paths.h"
#include "platform/dokan/Dokan.h"

namespace platform::dokan {

int cleanupDeadMounts() {
  std::string drives = drivesDirectory();
  std::unique_ptr<char, decltype(&free)> real(::realpath(drives.c_str(), nullptr), &free);
  if (real) drives = real.get();
  std::string prefix = drives + "/";
  int count = 0;
  for (const MountInfoEntry& entry : readMountTable()) {
    if (entry.fsType != "fuse.apfs" || entry.source != "tessory") continue;
    if (entry.mountPoint.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::stat(entry.mountPoint.c_str(), &st) == 0 || errno != ENOTCONN) continue;
    if (::umount2(entry.mountPoint.c_str(), MNT_DETACH) == 0) ++count;
  }
  return count;
}

}  // namespace platform::dokan
