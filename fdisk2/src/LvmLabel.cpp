// LVM2 label search used by the scan to mark LVM2 candidate disks.
#include "LvmLabel.h"

#include "VolumeManagers.h"

namespace fdisk {

bool HasLvmLabel(const DRIVE_LAYOUT_INFORMATION_EX* layout, api::IDeviceRWBlock* disk, api::IMemoryManager* memory) {
  if (!layout) return false;
  if (layout->partitionCount == 0) return FindLvmLabel(disk, 0, memory, nullptr);
  if (layout->partitionStyle != kStyleMbr && layout->partitionStyle != kStyleGpt) return false;
  for (u32 i = 0; i < layout->partitionCount; ++i)
    if (FindLvmLabel(disk, static_cast<u64>(layout->partitionEntry[i].startingOffset), memory, nullptr)) return true;
  return false;
}

}  // namespace fdisk
