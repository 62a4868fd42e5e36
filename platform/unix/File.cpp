#include "platform/File.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/System.h"

namespace platform {

File::~File() { close(); }

uint32_t File::createAlways(const std::string& path) {
  close();
  if (path.empty()) return WIN_INVALID_PARAMETER;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ENOENT ? WIN_PATH_NOT_FOUND : winErrorFromErrno(errno);
  m_fd = fd;
  return WIN_SUCCESS;
}

std::optional<uint64_t> File::position() const {
  if (m_fd < 0) return std::nullopt;
  off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return static_cast<uint64_t>(pos);
}

bool File::seekTo(uint64_t offset) {
  return m_fd >= 0 && ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool File::write(std::string_view bytes) {
  if (m_fd < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(m_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void File::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace platform
