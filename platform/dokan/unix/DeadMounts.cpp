// Dead mounts of our own: their server is gone and every access fails with
// ENOTCONN. They are detached at start so that their letters can be used again.
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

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
    // Reached through its folder, opened as a mount is, so that the name
    // looked up last is one that only root can change.
    const size_t slash = entry.mountPoint.rfind('/');
    const std::string name = entry.mountPoint.substr(slash + 1);
    const int parent = openMountFolder(entry.mountPoint.substr(0, slash));
    if (parent < 0) continue;
    struct stat st {};
    const bool dead = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOTCONN;
    const std::string path = "/proc/self/fd/" + std::to_string(parent) + "/" + name;
    if (dead && ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) ++count;
    ::close(parent);
  }
  return count;
}

}  // namespace platform::dokan
