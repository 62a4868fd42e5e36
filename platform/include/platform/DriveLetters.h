#pragma once
// Drive letters: letter X is the directory $DRIVES/X. Whether something is
// mounted there is read from the mount table, never by a stat of the mount
// point (it may be a dead FUSE mount that hangs or fails).
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// $DRIVES/X for a letter A..Z (either case); empty for anything else.
std::string driveLetterDirectory(char16_t letter);
// True when `path` is a mount point in the mount table.
bool isMountPoint(const std::string& path);
// True when a volume can be mounted on `path`: not a mount point, and either
// missing (it is created on demand) or a folder openMountFolder opens.
bool isFreeMountDirectory(const std::string& path);
// Opens the absolute folder `path` to mount on (O_PATH): one name at a time
// from "/", never through a link, and only when nobody but root can change
// what the path leads to: every folder on the way and the folder itself
// belong to root, and none is writable by group or others (a sticky folder
// on the way, as /tmp, is taken: no one else can move root's entries in it).
// "." and empty names are refused, so the path is the one the mount table
// will show. A descriptor, or -1 with errno set.
int openMountFolder(const std::string& path);
// One line of the mount table.
struct MountInfoEntry {
  unsigned long id = 0;        // the mount's own id
  unsigned long parentId = 0;  // the mount it sits on
  std::string device;   // "major:minor" of the mounted file system
  std::string mountPoint;
  std::string fsType;   // "fuse.apfs" for our own mounts
  std::string source;   // "tessory" for our own mounts
};
// The entries of a mountinfo text, octal escapes ("\040") decoded.
std::vector<MountInfoEntry> parseMountInfoEntries(std::string_view text);
// Only their mount points.
std::vector<std::string> parseMountInfo(std::string_view text);
// The mount table read by isMountPoint.
std::vector<MountInfoEntry> readMountTable();
// The mount table read by isMountPoint (default /proc/self/mountinfo).
void setMountTablePath(std::string path);

}  // namespace platform
