#pragma once
// Writable disks for the table-writing tests. Both answer the device codes as
// this system's writable drives do: 512 with a version-4 GUID from the kernel's
// random source, 519 with BLKRRPART on a whole block device and nothing on an
// image, 513 with the drive record.
#include <cstdint>
#include <string>
#include <vector>

#include "MemDisk.h"

namespace fdisktest {

// In-memory disk that can be written; writes can be made to fail.
class WritableDisk : public MemDisk {
 public:
  explicit WritableDisk(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize = 512,
                        std::uint32_t mediaType = fdisk::kMediaFixed, std::uint32_t diskNumber = 0);

  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override;
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) override;

  // Writes touching [offset, offset + length) fail with 0xA000100D.
  void FailWritesAt(std::uint64_t offset, std::uint64_t length) {
    m_failOffset = offset;
    m_failLength = length;
  }
  // The n-th write from now (0: the next one) and every later one fail; -1: none.
  void FailWritesFrom(long n) { m_failAfter = n; }
  // Device code 512 fails with this status (0: answer normally).
  void FailGuid(std::uint32_t status) { m_failGuid = status; }
  // Device code 519 fails with this status (0: answer normally).
  void FailUpdates(std::uint32_t status) { m_failUpdates = status; }
  long PropertyUpdates() const { return m_updates; }

 private:
  std::uint64_t m_failOffset = 0;
  std::uint64_t m_failLength = 0;
  long m_failAfter = -1;
  std::uint32_t m_failGuid = 0;
  std::uint32_t m_failUpdates = 0;
  long m_updates = 0;
};

// Disk over an image file or a block device, read and written with pread/pwrite.
class FileDisk : public api::IDeviceRWBlock {
 public:
  // sectorSize 0: the block device's own (BLKSSZGET), 512 for a file.
  explicit FileDisk(const std::string& path, std::uint32_t sectorSize = 0);
  ~FileDisk() override;
  FileDisk(const FileDisk&) = delete;
  FileDisk& operator=(const FileDisk&) = delete;

  bool Ok() const { return m_fd >= 0; }
  bool IsReadOnly() override { return false; }
  std::uint32_t GetSectorSize() override { return m_sectorSize; }
  std::uint64_t GetSize() override { return m_size; }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override;
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override;
  std::uint32_t Flush(std::uint32_t flags) override;
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) override;
  void Release() override {}

 private:
  int m_fd = -1;
  std::uint32_t m_sectorSize = 512;
  std::uint64_t m_size = 0;
};

}  // namespace fdisktest
