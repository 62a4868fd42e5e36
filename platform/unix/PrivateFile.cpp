#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Holds the lock or gives the descriptor back closed.
int lockedOrClosed(int fd) {
  if (fd < 0) return -1;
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
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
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
