#pragma once
// Writable in-memory disk for the table-writing tests. It answers the device
// codes as a writable drive would: 512 with a new GUID from the platform layer,
// 519 with nothing to do (no kernel sees this disk), 513 with the drive record.
#include <cstdint>
#include <vector>

#include "MemDisk.h"

namespace fdisktest {

// Device code 512 as writable drives answer it: a new GUID from the platform layer.
std::uint32_t AnswerCreateGuid(void* out, std::uint32_t outSize, std::uint32_t* returned);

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

}  // namespace fdisktest
