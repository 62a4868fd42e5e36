#pragma once
// In-memory disk for partition-library tests: a block device that also answers
// the drive-information code with the geometry of a physical drive
// (256 heads x 63 sectors per track).
#include <cstdint>
#include <string>
#include <vector>

#include "FDiskDefs.h"
#include "testhost/TestHost.h"

namespace fdisktest {

class MemDisk : public testhost::MemBlockDevice {
 public:
  explicit MemDisk(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize = 512,
                   std::uint32_t mediaType = fdisk::kMediaFixed, std::uint32_t diskNumber = 0);

  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) override;

  fdisk::FDISK_DRIVE_INFO Info() const;
  // Makes code 513 fail with this status (0: answer normally).
  void FailDriveInfo(std::uint32_t status) { m_failInfo = status; }
  long InfoCalls() const { return m_infoCalls; }

 private:
  std::uint32_t m_mediaType;
  std::uint32_t m_diskNumber;
  std::uint32_t m_failInfo = 0;
  long m_infoCalls = 0;
};

// Drive record of a disk of that size (256 x 63 geometry).
fdisk::FDISK_DRIVE_INFO DriveInfoFor(std::uint64_t bytes, std::uint32_t sectorSize, std::uint32_t mediaType,
                                     std::uint32_t diskNumber);

}  // namespace fdisktest
