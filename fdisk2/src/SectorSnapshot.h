#pragma once
// Byte ranges of a disk read before a table write, so that a failed write can
// put every one of them back.
#include "FDiskDefs.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class SectorSnapshot {
 public:
  SectorSnapshot(api::IDeviceRWBlock* disk, api::IMemoryManager* memory) : m_disk(disk), m_memory(memory) {}
  SectorSnapshot(const SectorSnapshot&) = delete;
  SectorSnapshot& operator=(const SectorSnapshot&) = delete;
  ~SectorSnapshot();

  // Reads and keeps [offset, offset + length); at most 136 ranges.
  Status Save(u64 offset, u32 length);
  // Writes every kept range back, newest first (best effort).
  void Restore();

 private:
  static constexpr u32 kMax = 136;
  struct Saved {
    u64 offset;
    u32 length;
    u8* bytes;
  };
  api::IDeviceRWBlock* m_disk;
  api::IMemoryManager* m_memory;
  Saved m_saved[kMax] = {};
  u32 m_count = 0;
};

}  // namespace fdisk
