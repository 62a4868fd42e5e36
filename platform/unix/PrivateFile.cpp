/*
 * Creates files with owner-only access, and replaces, reads or locks files by path. Named files
 * are opened without following a symbolic link in the last path component, and close-on-exec so
 * that child programs do not inherit them. The free functions hand out or borrow plain
 * descriptors, while each class owns one, with -1 for none, and closes it on destruction or before
 * opening another.
 */
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Holds the lock or gives the descriptor back closed.
int lockedOrClosed(int fd) {
  if (fd < 0) return -1;
  // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait. The lock lasts
  // until the descriptor is closed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The mode passed to open applies only to a new file and is cut by the umask, so an existing
  // file with wider rights is narrowed here.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Writes a complete temporary file beside the target and renames it over the name, so a reader
// opening the path finds either the old contents or the new ones.
bool replacePrivateFile(const std::string& path, std::string_view bytes, std::string* error) {
  auto fail = [&](const char* step) {
    if (error) *error = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return fail("no file name");
  }
  // The same folder keeps the rename within one file system: "/a/b.txt" gives "/a/.b.txt.XXXXXX",
  // whose X's mkostemp replaces. "b.txt" and "/a/" were refused above.
  std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a file in its folder");
  bool written = ::fchmod(fd, 0600) == 0;
  for (std::string_view rest = bytes; written && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  written = written && ::fsync(fd) == 0;
  const int writeError = errno;
  if (::close(fd) != 0 && written) written = false;
  if (!written) {
    ::unlink(temporary.c_str());
    errno = writeError;
    return fail("cannot write");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    errno = renameError;
    return fail("cannot replace");
  }
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
  // then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return readSmallOpenFile(fd, limit);
}

std::optional<std::string> readSmallOpenFile(int fd, size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  // Read one byte past the limit: the file may have grown since fstat.
  std::string text(limit + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // With a limit of 10 the buffer holds 11 bytes: a 10-byte file ends with have at 10 and passes,
  // a longer one fills all 11 and is refused.
  if (have > limit) {
    errno = EFBIG;
    return std::nullopt;
  }
  text.resize(have);
  return text;
}

PrivateFileWriter::~PrivateFileWriter() { close(); }

bool PrivateFileWriter::create(const std::string& path) {
  close();
  m_fd = createPrivateFile(path);
  return m_fd >= 0;
}

bool PrivateFileWriter::writeAll(std::span<const uint8_t> bytes) {
  if (m_fd < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool PrivateFileWriter::close() {
  if (m_fd < 0) return false;
  int fd = m_fd;
  m_fd = -1;
  return ::close(fd) == 0;
}

ExclusiveFile::~ExclusiveFile() { close(); }

bool ExclusiveFile::createAlways(const std::string& path) {
  // Must come before the open: a lock still held through the old descriptor would conflict with
  // the new one, even on the same path.
  close();
  // Not O_TRUNC: the file may only be emptied once this handle holds the lock.
  int fd = lockedOrClosed(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd < 0) return false;
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  m_fd = fd;
  return true;
}

bool ExclusiveFile::openExisting(const std::string& path) {
  close();
  int fd = lockedOrClosed(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) return false;
  m_fd = fd;
  return true;
}

// Makes a single write call, so a short write counts as failure although some bytes went out.
bool ExclusiveFile::write(const std::vector<uint8_t>& bytes) {
  if (m_fd < 0) return false;
  ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
  return written == static_cast<ssize_t>(bytes.size());
}

std::vector<uint8_t> ExclusiveFile::read(size_t limit) {
  std::vector<uint8_t> bytes(limit);
  if (m_fd < 0) return {};
  ssize_t count = ::read(m_fd, bytes.data(), bytes.size());
  if (count <= 0) return {};
  bytes.resize(static_cast<size_t>(count));
  return bytes;
}

void ExclusiveFile::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace platform
