#include "WritableDisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "DiskPlatform.h"

namespace fdisktest {

namespace {
constexpr std::uint32_t kDeviceRead = 0xA000100C;
constexpr std::uint32_t kDeviceWrite = 0xA000100D;

// Codes 512 and 519 as the writable drives answer them; false for other codes.
bool PlatformCode(std::uint32_t code, int fd, void* out, std::uint32_t outSize, std::uint32_t* returned,
                  std::uint32_t* status) {
  if (returned) *returned = 0;
  if (code == fdisk::FDISK_DEV_CREATE_GUID) {
    if (!out || outSize < sizeof(fdisk::Guid)) {
      *status = fdisk::kErrBufferTooSmall;
      return true;
    }
    fdisk::Guid g{};
    *status = fdisk::RandomGuidV4(&g);
    if (*status == 0) {
      std::memcpy(out, g.bytes, sizeof g.bytes);
      if (returned) *returned = sizeof g.bytes;
    }
    return true;
  }
  if (code == fdisk::FDISK_DEV_UPDATE_PROPERTIES) {
    *status = fd >= 0 ? fdisk::RereadPartitionTable(fd) : 0;
    return true;
  }
  return false;
}
}  // namespace

WritableDisk::WritableDisk(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize, std::uint32_t mediaType,
                           std::uint32_t diskNumber)
    : MemDisk(std::move(bytes), sectorSize, mediaType, diskNumber) {
  SetReadOnly(false);
}

std::uint32_t WritableDisk::Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                                  std::uint32_t flags) {
  if (m_failAfter == 0) return kDeviceWrite;
  if (m_failAfter > 0) --m_failAfter;
  if (offset && m_failLength && *offset < m_failOffset + m_failLength && m_failOffset < *offset + bytes)
    return kDeviceWrite;
  return MemDisk::Write(offset, buffer, bytes, flags);
}

std::uint32_t WritableDisk::IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                      std::uint32_t outSize, std::uint32_t* returned) {
  if (code == fdisk::FDISK_DEV_CREATE_GUID && m_failGuid) {
    if (returned) *returned = 0;
    return m_failGuid;
  }
  if (code == fdisk::FDISK_DEV_UPDATE_PROPERTIES) {
    ++m_updates;
    if (m_failUpdates) return m_failUpdates;
  }
  std::uint32_t status = 0;
  if (PlatformCode(code, -1, out, outSize, returned, &status)) return status;
  return MemDisk::IoControl(code, in, inSize, out, outSize, returned);
}

FileDisk::FileDisk(const std::string& path, std::uint32_t sectorSize) {
  m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (m_fd < 0) return;
  struct stat st {};
  if (fstat(m_fd, &st) != 0) return;
  if (S_ISBLK(st.st_mode)) {
    int ssz = 0;
    if (ioctl(m_fd, BLKSSZGET, &ssz) == 0 && ssz > 0) m_sectorSize = static_cast<std::uint32_t>(ssz);
    ioctl(m_fd, BLKGETSIZE64, &m_size);
  } else {
    m_size = static_cast<std::uint64_t>(st.st_size);
  }
  if (sectorSize) m_sectorSize = sectorSize;
}

FileDisk::~FileDisk() {
  if (m_fd >= 0) ::close(m_fd);
}

std::uint32_t FileDisk::Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t) {
  if (!offset || (!buffer && bytes) || *offset > m_size || bytes > m_size - *offset) return fdisk::kErrInvalid;
  const ssize_t n = ::pread(m_fd, buffer, bytes, static_cast<off_t>(*offset));
  return n == static_cast<ssize_t>(bytes) ? 0 : kDeviceRead;
}

std::uint32_t FileDisk::Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes, std::uint32_t) {
  if (!offset || (!buffer && bytes) || *offset > m_size || bytes > m_size - *offset) return fdisk::kErrInvalid;
  const ssize_t n = ::pwrite(m_fd, buffer, bytes, static_cast<off_t>(*offset));
  return n == static_cast<ssize_t>(bytes) ? 0 : kDeviceWrite;
}

std::uint32_t FileDisk::Flush(std::uint32_t) { return ::fsync(m_fd) == 0 ? 0 : kDeviceWrite; }

std::uint32_t FileDisk::IoControl(std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outSize,
                                  std::uint32_t* returned) {
  std::uint32_t status = 0;
  if (PlatformCode(code, m_fd, out, outSize, returned, &status)) return status;
  if (code != fdisk::FDISK_DEV_GET_DRIVE_INFO) return fdisk::kErrNotImplemented;
  if (!out || outSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return fdisk::kErrBufferTooSmall;
  const fdisk::FDISK_DRIVE_INFO info = DriveInfoFor(m_size, m_sectorSize, fdisk::kMediaFixed, 0);
  std::memcpy(out, &info, sizeof info);
  if (returned) *returned = sizeof info;
  return 0;
}

}  // namespace fdisktest
