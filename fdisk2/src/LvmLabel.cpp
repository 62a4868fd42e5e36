// LVM2 label search used by the scan to mark LVM2 candidate disks.
#include <cstring>

#include "DlUtil.h"
#include "VolumeManagers.h"
#include "unixfs/Endian.h"

namespace fdisk {

namespace {
constexpr u32 kLabelSectors = 4;

struct LvmCrcTable {
  u32 t[256];
  constexpr LvmCrcTable() : t{} {
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr LvmCrcTable kLvmTable;
}  // namespace

u32 LvmLabelCrc(u32 initial, const u8* data, u32 length) {
  u32 c = initial;
  for (u32 i = 0; i < length; ++i) c = kLvmTable.t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c;
}

bool FindLvmLabel(api::IDeviceRWBlock* disk, u64 offset, api::IMemoryManager* memory, u8* label512) {
  if (!disk || !memory) return false;
  const u32 shift = SectorSizeToShift(disk->GetSectorSize() < 513 ? 512 : disk->GetSectorSize());
  if (shift >= 10) return false;
  const u32 sector = 1u << shift;
  const u32 bytes = kLabelSectors * sector;
  u8* buffer = static_cast<u8*>(memory->Alloc(bytes, api::IMemoryManager::kAllocZeroed));
  if (!buffer) return false;
  u64 at = offset / sector * sector;
  bool found = false;
  if (disk->Read(&at, buffer, bytes, 0) == 0) {
    for (u32 i = 0; i < 4 && (i + 1) * 512 <= bytes && !found; ++i) {
      const u8* b = buffer + 512 * i;
      if (std::memcmp(b, "LABELONE", 8) != 0) continue;
      if (TORV::LoadLe64(b + 8) != i) continue;
      if (TORV::LoadLe32(b + 16) != LvmLabelCrc(kLvmCrcInitial, b + 20, 512 - 20)) continue;
      if (label512) std::memcpy(label512, b, 512);
      found = true;
    }
  }
  memory->Free(buffer);
  return found;
}

bool HasLvmLabel(const DRIVE_LAYOUT_INFORMATION_EX* layout, api::IDeviceRWBlock* disk, api::IMemoryManager* memory) {
  if (!layout) return false;
  if (layout->partitionCount == 0) return FindLvmLabel(disk, 0, memory, nullptr);
  if (layout->partitionStyle != kStyleMbr && layout->partitionStyle != kStyleGpt) return false;
  for (u32 i = 0; i < layout->partitionCount; ++i)
    if (FindLvmLabel(disk, static_cast<u64>(layout->partitionEntry[i].startingOffset), memory, nullptr)) return true;
  return false;
}

}  // namespace fdisk
