#include "FileDisk.h"

#include "MemDisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FileDisk::FileDisk(std::string path, std::uint32_t sectorSize, std::uint32_t diskNumber)
    : m_path(std::move(path)), m_sectorSize(sectorSize), m_diskNumber(diskNumber) {}

FileDisk::~FileDisk() {
  if (m_fd >= 0) close(m_fd);
}

bool FileDisk::Open(std::string* error) {
  m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(m_fd, &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (S_ISBLK(st.st_mode)) {
    if (ioctl(m_fd, BLKGETSIZE64, &m_size) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    int logical = 0;
    if (m_sectorSize == 0 && ioctl(m_fd, BLKSSZGET, &logical) == 0 && logical > 0)
      m_sectorSize = static_cast<std::uint32_t>(logical);
  } else {
    m_size = static_cast<std::uint64_t>(st.st_size);
  }
  if (m_sectorSize == 0) m_sectorSize = 512;
  return true;
}

std::uint32_t FileDisk::Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) {
  if (!offset || *offset > m_size || bytes > m_size - *offset) return fdisk::kErrInvalid;
  if (flags & (kReadHint | kReadVerify)) return 0;
  std::uint32_t done = 0;
  while (done < bytes) {
    const ssize_t n = pread(m_fd, static_cast<char*>(buffer) + done, bytes - done, static_cast<off_t>(*offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0xA000100C;
    done += static_cast<std::uint32_t>(n);
  }
  return 0;
}

std::uint32_t FileDisk::Write(const std::uint64_t*, const void*, std::uint32_t, std::uint32_t) {
  return fdisk::kErrReadOnly;
}

std::uint32_t FileDisk::IoControl(std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outSize,
                                  std::uint32_t* returned) {
  if (returned) *returned = 0;
  if (code != fdisk::FDISK_DEV_GET_DRIVE_INFO) return fdisk::kErrNotImplemented;
  if (!out || outSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return fdisk::kErrBufferTooSmall;
  fdisk::FDISK_DRIVE_INFO info = fdisktest::DriveInfoFor(m_size, m_sectorSize, fdisk::kMediaFixed, m_diskNumber);
  std::memset(info.model, 0, sizeof info.model);
  std::strncpy(info.model, "Image file", sizeof info.model - 1);
  std::memcpy(out, &info, sizeof info);
  if (returned) *returned = sizeof info;
  return 0;
}
