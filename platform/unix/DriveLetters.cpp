/*
 * Maps drive letters to folders, reads the kernel's mount table, and decides whether a folder may
 * serve as a mount point. The table is read anew for each query, from a path that
 * setMountTablePath can change; a mutex guards that path alone. Mount points are compared as exact
 * strings, which is why the drives directory is resolved first. openMountFolder walks a path one
 * component at a time and returns a descriptor, so the folder it checked is the one the caller
 * holds.
 */
#include "platform/DriveLetters.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/Paths.h"

namespace platform {

namespace {

std::mutex g_tableLock;
std::string g_tablePath = "/proc/self/mountinfo";

// Returns a copy, so the lock is not held while the file is read.
std::string mountTablePath() {
  std::lock_guard<std::mutex> guard(g_tableLock);
  return g_tablePath;
}

// Decodes the table's octal escapes: "\040" is 4 * 8 = 32, a space, and "\134" is 64 + 24 + 4 =
// 92, a backslash. A backslash without three octal digits after it is kept as it is.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::all_of(field.begin() + static_cast<long>(i) + 1,
                                                                   field.begin() + static_cast<long>(i) + 4,
                                                                   [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The drives directory with symbolic links resolved, so that its paths compare
// with the kernel's. The directory itself is never a mount point of ours.
std::string canonicalDrivesDirectory() {
  std::string dir = drivesDirectory();
  // realpath allocates the result with malloc, hence free as the deleter. If it fails, for
  // instance because the directory does not exist yet, the unresolved path is used.
  std::unique_ptr<char, decltype(&free)> real(::realpath(dir.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : dir;
}

}  // namespace

std::string driveLetterDirectory(char16_t letter) {
  // The range test first makes the shift by 32 valid ('c' is 99, 'C' is 67); anything that is no
  // letter gives an empty path.
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  if (letter < u'A' || letter > u'Z') return {};
  return canonicalDrivesDirectory() + "/" + static_cast<char>(letter);
}

std::vector<MountInfoEntry> parseMountInfoEntries(std::string_view text) {
  // Line: id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<MountInfoEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    MountInfoEntry entry;
    size_t field = 0, start = 0, separator = 0;
    // Runs one step past the end, so that the last word is closed like the others.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] != ' ') continue;
      std::string_view word = line.substr(start, i - start);
      // The optional fields vary in number, so type and source are found relative to the "-". In
      // "36 35 98:0 / /mnt/a rw shared:1 - ext4 /dev/sda1 rw" it is field 7, the type 8 and the
      // source 9; without "shared:1" each moves down by one. Words are unescaped after the split,
      // so an escaped space does not cut a mount point in two.
      if (field == 0) entry.id = std::strtoul(std::string(word).c_str(), nullptr, 10);
      else if (field == 1) entry.parentId = std::strtoul(std::string(word).c_str(), nullptr, 10);
      else if (field == 2) entry.device = word;
      else if (field == 4) entry.mountPoint = unescape(word);
      else if (field > 5 && separator == 0 && word == "-") separator = field;
      else if (separator != 0 && field == separator + 1) entry.fsType = unescape(word);
      else if (separator != 0 && field == separator + 2) entry.source = unescape(word);
      ++field;
      start = i + 1;
    }
    // Drops blank lines and lines too short to name a mount point.
    if (!entry.mountPoint.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> parseMountInfo(std::string_view text) {
  std::vector<std::string> points;
  for (auto& entry : parseMountInfoEntries(text)) points.push_back(std::move(entry.mountPoint));
  return points;
}

std::vector<MountInfoEntry> readMountTable() {
  std::ifstream table(mountTablePath());
  std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
  return parseMountInfoEntries(text);
}

// The path must be spelled as in the table: a trailing slash or an unresolved link does not match.
bool isMountPoint(const std::string& path) {
  auto entries = readMountTable();
  return std::any_of(entries.begin(), entries.end(), [&](const MountInfoEntry& e) { return e.mountPoint == path; });
}

// True for a path not mounted on that is either missing or passes openMountFolder; whether the
// folder is empty is not examined.
bool isFreeMountDirectory(const std::string& path) {
  if (path.empty() || isMountPoint(path)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;  // created on demand
  const int fd = openMountFolder(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Returns an O_PATH descriptor that the caller must close, or -1 with errno set. For "/mnt/a" it
// checks "/", opens and checks mnt, then opens and checks a. Each folder is checked before a name
// is looked up in it, so no other user can swap the next component.
int openMountFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Root's alone: owned by root and writable by no one else. A sticky folder
  // on the way may be writable by all, since what follows in it must be root's.
  auto rootsAlone = [](int folder, bool onTheWay) {
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) return false;
    // 0755 & 022 is 0 and passes, 0775 leaves 020 and is refused; 1777 passes on the way but not
    // as the final folder.
    return (info.st_mode & 022) == 0 || (onTheWay && (info.st_mode & S_ISVTX));
  };
  size_t pos = 1;
  while (fd >= 0) {
    // Without a further slash find returns npos, and min turns that into the end of the path.
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string name = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (!rootsAlone(fd, !(last && name.empty()))) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    // A single trailing slash ends here too: for "/mnt/" the descriptor is that of mnt, just
    // checked by the strict rule.
    if (last && name.empty()) return fd;  // the path was "/"
    if (name.empty() || name == "." || name == "..") {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept because close may change errno.
    const int error = errno;
    ::close(fd);
    if (next < 0) {
      // O_PATH with O_NOFOLLOW opens a link itself; O_DIRECTORY then refuses it.
      errno = error == ENOTDIR ? ELOOP : error;
      return -1;
    }
    fd = next;
    if (last) {
      if (rootsAlone(fd, false)) return fd;
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    pos = end + 1;
  }
  // Reached when opening "/" itself failed; errno is still that of open.
  return -1;
}

void setMountTablePath(std::string path) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  g_tablePath = std::move(path);
}

}  // namespace platform
