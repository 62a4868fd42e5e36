#pragma once
// Read-only block device over an image file or a block device, answering the
// drive-information code with a 256 x 63 geometry. A sector size of 0 means the
// block device's own (BLKSSZGET), or 512 for an image file.
#include <cstdint>
#include <fstream>
#include <string>

#include "FDiskDefs.h"
#include "unixfs/api/IDeviceRWBlock.h"

class FileDisk : public api::IDeviceRWBlock {
 public:
  FileDisk(std::string path, std::uint32_t sectorSize, std::uint32_t diskNumber);
  bool Open(std::string* error);

  bool IsReadOnly() override { return true; }
  std::uint32_t GetSectorSize() override { return m_sectorSize; }
  std::uint64_t GetSize() override { return m_size; }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override;
  std::uint32_t Write(const std::uint64_t*, const void*, std::uint32_t, std::uint32_t) override;
  std::uint32_t Flush(std::uint32_t) override { return 0; }
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) override;
  void Release() override {}

 private:
  std::string m_path;
  std::uint32_t m_sectorSize;
  std::uint32_t m_diskNumber;
  std::ifstream m_file;
  std::uint64_t m_size = 0;
};
