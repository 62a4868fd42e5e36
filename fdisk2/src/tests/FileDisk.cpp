/*
 * Backs a writable disk with positioned reads and writes on one descriptor. The constructor takes
 * the geometry from the platform drive before opening that descriptor, and the stored size then
 * bounds both transfer directions. A failed probe or open leaves the descriptor at -1, so Ok() has
 * to be checked before any I/O. Control codes are answered from the stored geometry, by a shared
 * GUID helper or by the platform drive.
 */
#include "FileDisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "MemDisk.h"
#include "WritableDisk.h"

namespace fdisktest {

namespace {
constexpr std::uint32_t kDeviceRead = 0xA000100C;
constexpr std::uint32_t kDeviceWrite = 0xA000100D;
}  // namespace

FileDisk::FileDisk(const std::string& path, std::uint32_t sectorSize) {
  platform::DriveGeometry geometry;
  if (m_drive.openPath(path, 0) != 0 || m_drive.geometry(geometry) != 0) return;
  m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  m_size = geometry.sizeBytes;
  m_sectorSize = sectorSize ? sectorSize : geometry.bytesPerSector;
}

FileDisk::~FileDisk() {
  if (m_fd >= 0) ::close(m_fd);
}

std::uint32_t FileDisk::Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t) {
  // Testing the offset first keeps the subtraction from wrapping: with size 4096 and offset 4095
  // one byte is left, so a request for 2 fails. An offset equal to the size passes only with zero
  // bytes.
  if (!offset || (!buffer && bytes) || *offset > m_size || bytes > m_size - *offset) return fdisk::kErrInvalid;
  const ssize_t n = ::pread(m_fd, buffer, bytes, static_cast<off_t>(*offset));
  // A short read counts as a device error, so success means the whole buffer was filled.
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
  // Cleared up front so that error paths report zero bytes.
  if (returned) *returned = 0;
  switch (code) {
    case fdisk::FDISK_DEV_CREATE_GUID:
      return AnswerCreateGuid(out, outSize, returned);
    case fdisk::FDISK_DEV_UPDATE_PROPERTIES:
      return m_drive.updateProperties() == 0 ? 0 : kDeviceWrite;
    case fdisk::FDISK_DEV_GET_DRIVE_INFO: {
      if (!out || outSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return fdisk::kErrBufferTooSmall;
      const fdisk::FDISK_DRIVE_INFO info = DriveInfoFor(m_size, m_sectorSize, fdisk::kMediaFixed, 0);
      // Copying bytes puts no alignment demand on the caller's buffer.
      std::memcpy(out, &info, sizeof info);
      if (returned) *returned = sizeof info;
      return 0;
    }
    default:
      return fdisk::kErrNotImplemented;
  }
}

}  // namespace fdisktest
