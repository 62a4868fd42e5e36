/*
 * Serves the drive-information code of an in-memory disk from a record computed on each request,
 * and hands other codes to the base block device. IoControl asks Info, which passes the disk's
 * current size and sector size to DriveInfoFor.
 */
#include "MemDisk.h"

#include <cstring>

namespace fdisktest {

fdisk::FDISK_DRIVE_INFO DriveInfoFor(std::uint64_t bytes, std::uint32_t sectorSize, std::uint32_t mediaType,
                                     std::uint32_t diskNumber) {
  fdisk::FDISK_DRIVE_INFO info{};
  info.bytesPerSector = sectorSize;
  info.tracksPerCylinder = 256;
  info.sectorsPerTrack = 63;
  info.totalSectors = bytes / sectorSize;
  // Rounds down: 8 MiB in 512-byte sectors is 16384 sectors, so 1 cylinder of 16128, and the other
  // 256 count only in totalSectors.
  info.cylinders = info.totalSectors / (256 * 63);
  info.mediaType = mediaType;
  info.diskNumber = diskNumber;
  std::memcpy(info.model, "Test disk", 9);
  return info;
}

MemDisk::MemDisk(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize, std::uint32_t mediaType,
                 std::uint32_t diskNumber)
    : MemBlockDevice(std::move(bytes), sectorSize), m_mediaType(mediaType), m_diskNumber(diskNumber) {}

fdisk::FDISK_DRIVE_INFO MemDisk::Info() const {
  auto* self = const_cast<MemDisk*>(this);
  return DriveInfoFor(self->GetSize(), self->GetSectorSize(), m_mediaType, m_diskNumber);
}

std::uint32_t MemDisk::IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                 std::uint32_t outSize, std::uint32_t* returned) {
  if (code != fdisk::FDISK_DEV_GET_DRIVE_INFO) return MemBlockDevice::IoControl(code, in, inSize, out, outSize, returned);
  // Counted before the checks, so failed requests show in InfoCalls too.
  ++m_infoCalls;
  if (returned) *returned = 0;
  if (m_failInfo) return m_failInfo;
  if (!out || outSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return fdisk::kErrBufferTooSmall;
  const fdisk::FDISK_DRIVE_INFO info = Info();
  std::memcpy(out, &info, sizeof info);
  if (returned) *returned = sizeof info;
  return 0;
}

}  // namespace fdisktest
