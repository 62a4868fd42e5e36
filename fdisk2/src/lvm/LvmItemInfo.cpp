/*
 * Packs groups, LVs, segments, extent runs and PV disks into fixed-size little-endian records.
 * Each filler clears its whole record first, so gaps and unused text bytes are zero, and then
 * writes at fixed offsets; the caller's buffer must hold the matching size constant.
 */
#include "LvmItemInfo.h"

#include <cstring>

#include "LvmLabel.h"
#include "unixfs/Endian.h"

namespace fdisk {

namespace {

using TORV::StoreLe32;
using TORV::StoreLe64;

// Zero-terminated text cut to the field.
void PutText(u8* field, u32 size, const char* text) {
  std::memset(field, 0, size);
  const std::size_t n = std::strlen(text);
  // At most size - 1 bytes are copied, so the last byte remains zero as terminator.
  std::memcpy(field, text, n < size - 1 ? n : size - 1);
}

void PutUuid(u8* field, const char* uuid) {
  char text[kLvmUuidTextSize];
  if (!FormatLvmUuid(uuid, text, sizeof text)) text[0] = '\0';
  PutText(field, 40, text);
}

}  // namespace

void FillLvmGroupInfo(const CLvmVg* vg, u8* p) {
  std::memset(p, 0, kLvmGroupInfoSize);
  StoreLe32(p, vg->status);
  PutText(p + 4, 32, vg->name);
  PutUuid(p + 36, vg->uuid);
}

void FillLvmLvInfo(const CLvmLv* lv, u8* p) {
  std::memset(p, 0, kLvmLvInfoSize);
  StoreLe64(p, lv->size * 512);
  StoreLe32(p + 8, lv->status);
  PutUuid(p + 12, lv->uuid);
  PutText(p + 52, 32, lv->name);
}

void FillLvmSegmentInfo(const CLvmSegment* seg, u8* p) {
  std::memset(p, 0, kLvmSegmentInfoSize);
  StoreLe32(p, seg->type);
  StoreLe32(p + 4, seg->startExtent);
  StoreLe32(p + 8, seg->extentCount);
  StoreLe32(p + 12, seg->stripeSize);
}

void FillLvmExtentRunInfo(const CLvmArea* run, u8* p) {
  std::memset(p, 0, kLvmExtentRunInfoSize);
  const CLvmPv* pv = run->pv;
  const CLvmDevice* dev = pv->device;
  // The start is in 512-byte sectors from the disk's start: dataOffset 1048576, startPe 10 and
  // peSize 8192 give 2048 + 81920 = 83968.
  StoreLe64(p, (dev ? dev->dataOffset / 512 : 0) + u64{run->startPe} * pv->peSize);
  StoreLe64(p + 8, u64{run->peCount} * pv->peSize);
  StoreLe32(p + 16, dev ? dev->diskIndex : 0);
  StoreLe32(p + 20, run->startPe);
  StoreLe32(p + 24, run->peCount);
  PutUuid(p + 28, pv->uuid);
  PutText(p + 68, 32, pv->name);
}

void FillLvmDiskInfo(const u8* driveInfo, const CLvmDevice* dev, u32 sectorShift, u8* p) {
  std::memset(p, 0, kLvmDiskInfoSize);
  std::memcpy(p, driveInfo, kDriveInfoSize);
  StoreLe64(p + 160, dev->pvOffset >> sectorShift);
  // devSize counts 512-byte sectors, so it goes through bytes: 2048 with a shift of 12 becomes
  // 256.
  StoreLe64(p + 168, (dev->devSize * 512) >> sectorShift);
  StoreLe32(p + 176, dev->diskIndex);
  StoreLe32(p + 180, dev->partitionStyle);
  PutUuid(p + 184, dev->uuid);
}

}  // namespace fdisk
