/*
 * Answers questions about paths, open streams and local time through POSIX calls, and makes small
 * changes such as removing a file. Failure comes back as false, an empty optional or default
 * facts, so the errno behind it is not passed on. No state is kept here, but a folder change
 * applies to the whole process.
 */
#include "platform/PathFacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/System.h"

namespace platform {

PathFacts inspectPath(const std::string& path, bool followLinks) {
  PathFacts facts;
  struct stat info {};
  // A dangling link shows the difference: stat fails and leaves the facts at their defaults, while
  // lstat describes the link itself.
  if (path.empty() || (followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return facts;
  facts.exists = true;
  facts.isDirectory = S_ISDIR(info.st_mode);
  facts.isRegularFile = S_ISREG(info.st_mode);
  facts.ownedByCaller = info.st_uid == ::geteuid();
  facts.mode = static_cast<unsigned>(info.st_mode & 07777);
  facts.modified = static_cast<int64_t>(info.st_mtime);
  facts.size = static_cast<uint64_t>(info.st_size);
  return facts;
}

bool pathExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

bool isRegularFile(std::FILE* file) {
  struct stat info {};
  return file != nullptr && ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

// Leaves the stream at its end, so a caller that wants to read must seek back first.
std::optional<uint64_t> streamLength(std::FILE* file) {
  if (file == nullptr || ::fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
  off_t end = ::ftello(file);
  if (end < 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

std::optional<std::tm> localTime(int64_t seconds) {
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!::localtime_r(&when, &local)) return std::nullopt;
  return local;
}

bool closeDescriptor(int fd) { return fd >= 0 && ::close(fd) == 0; }

bool isExecutable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool changeDirectory(const std::string& path) { return !path.empty() && ::chdir(path.c_str()) == 0; }

bool enterProgramFolder() {
  const std::string path = programPath();
  // /opt/x/tool gives /opt/x; a path without a slash, or directly under the root, is refused.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  return changeDirectory(path.substr(0, slash));
}

}  // namespace platform
