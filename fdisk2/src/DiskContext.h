#pragma once
// What every disk item keeps about its disk: the device, its index in the
// manager's array, the drive record and the geometry derived from it; and the
// control codes that disk and partition items answer from it alone.
#include "FDiskDefs.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

struct DiskContext {
  api::IDeviceRWBlock* device = nullptr;  // borrowed
  u32 index = 0;
  FDISK_DRIVE_INFO drive{};
  u8 shift = 9;
  u32 cylinderSize = 0;  // bytes
  u32 trackSize = 0;     // bytes

  void Init(api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& info);
  u32 BytesPerSector() const { return drive.bytesPerSector < 513 ? 512 : drive.bytesPerSector; }
  u64 TotalBytes() const;
  u64 RoundUp(u64 bytes) const;
  u64 RoundDown(u64 bytes) const;

  // Disk codes answered from the record: 259, 260 and 275 over the whole disk.
  bool DiskIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status) const;
  // Partition codes answered from the range: 259, 260, 261, 275, 276.
  bool RangeIoCtl(u32 code, u64 start, u64 length, const void* in, u32 inSize, void* out, u32 outSize,
                  u32* returned, Status* status) const;
};

// Opens a partition block device over [start, start + length) of the disk.
Status OpenRange(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, u64 start, u64 length,
                 bool readOnly, api::IDeviceRWBlock** out);

}  // namespace fdisk
