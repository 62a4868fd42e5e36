#pragma once
// Writable disk over an image file or a block device, read and written with
// pread/pwrite. Device code 512 gets a GUID from the platform layer; 519 asks
// the kernel, through the platform layer, to read a block device's table again.
#include <cstdint>
#include <string>

#include "platform/PhysicalDrive.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace fdisktest {

class FileDisk : public api::IDeviceRWBlock {
 public:
  // sectorSize 0: the block device's own, 512 for a file.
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
  platform::PhysicalDrive m_drive;  // the same file, for the geometry and the table announcement
  std::uint32_t m_sectorSize = 512;
  std::uint64_t m_size = 0;
};

}  // namespace fdisktest
