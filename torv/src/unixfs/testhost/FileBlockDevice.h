#pragma once
// A block device over an image file, with an in-memory overlay of patched
// bytes and an optional shorter size, so tests can damage a copy of an image
// without writing a byte of the file. Read-only unless opened writable; a
// writable device writes through to the file (patches are not written).
#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "unixfs/api/IDeviceRWBlock.h"

namespace testhost {

class FileBlockDevice : public api::IDeviceRWBlock {
 public:
  // offset: where the device starts inside the file (a partition).
  explicit FileBlockDevice(const std::string& path, std::uint64_t offset = 0, bool writable = false);
  ~FileBlockDevice() override = default;

  bool IsOpen() const { return m_open; }
  bool IsReadOnly() override { return !m_writable; }
  std::uint32_t GetSectorSize() override { return 512; }
  std::uint64_t GetSize() override { return m_size; }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override;
  std::uint32_t Write(const std::uint64_t*, const void*, std::uint32_t, std::uint32_t) override;
  std::uint32_t Flush(std::uint32_t) override { return 0; }
  std::uint32_t IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                          std::uint32_t* returned) override;
  void Release() override {}

  // Bytes read at offset from now on (the file is untouched).
  void Patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
  void PatchLe16(std::uint64_t offset, std::uint16_t value);
  void PatchLe32(std::uint64_t offset, std::uint32_t value);
  void PatchLe64(std::uint64_t offset, std::uint64_t value);
  // The device as read now, one range.
  std::vector<std::uint8_t> ReadRange(std::uint64_t offset, std::uint32_t bytes);
  // Makes the device end earlier (a truncated image).
  void Truncate(std::uint64_t size) { m_size = size < m_size ? size : m_size; }
  long Reads() const { return m_reads.load(); }
  long Writes() const { return m_writes.load(); }

 private:
  std::mutex m_mutex;
  std::fstream m_file;
  bool m_open = false;
  bool m_writable = false;
  std::uint64_t m_base = 0;
  std::uint64_t m_size = 0;
  std::map<std::uint64_t, std::uint8_t> m_patch;
  std::atomic<long> m_reads{0};
  std::atomic<long> m_writes{0};
};

}  // namespace testhost
