#include "CExDiskItem.h"

#include <cstring>

#include "CExPartItem.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/CExDiskItem r1";
constexpr u64 kMiB = 1 << 20;
}  // namespace

CExDiskItem::CExDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, api::IDeviceRWBlock* disk,
                         u32 diskIndex, const FDISK_DRIVE_INFO& drive)
    : CItem(manager, memory, log) {
  m_disk.Init(disk, diskIndex, drive);
}

CExDiskItem::~CExDiskItem() {
  if (m_layout) Memory()->Free(m_layout);
}

Status CExDiskItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  return OpenRange(m_disk.device, Memory(), Log(), 0, m_disk.TotalBytes(), readOnly, out);
}

Status CExDiskItem::Append(CExPartItem* item) {
  if (!item) return FDISK_FAIL(kErrNoMemory);
  AppendChild(item);
  return kOk;
}

Status CExDiskItem::Build(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
  if (!layout || layout->partitionStyle != Style()) return FDISK_FAIL(kErrInvalid);
  const u64 bytes = LayoutExSize(layout->partitionCount);
  if (layout != m_layout) {
    if (Status st = EnsureLayoutEx(Memory(), &m_layout, &m_layoutSize, bytes)) return st;
    std::memcpy(m_layout, layout, bytes);
  }
  if (Status st = TakeLayout(*m_layout)) return st;
  const u64 areaEnd = AreaEnd();
  u64 runEnd = AreaStart();
  for (u32 i = 0; i < m_layout->partitionCount && runEnd < areaEnd; ++i) {
    const PARTITION_INFORMATION_EX& e = m_layout->partitionEntry[i];
    if (e.partitionStyle != Style() || !IsUsedEntry(e)) continue;
    const u64 start = static_cast<u64>(e.startingOffset);
    if (start > runEnd && start - runEnd > kMiB) {
      if (Status st = Append(NewFree(runEnd, start))) return st;
    }
    if (Status st = Append(NewPart(e))) return st;
    runEnd = start + static_cast<u64>(e.partitionLength);
  }
  if (areaEnd > runEnd && areaEnd - runEnd >= kMiB) {
    if (Status st = Append(NewFree(runEnd, areaEnd))) return st;
  }
  return kOk;
}

bool CExDiskItem::DiskIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status) {
  if (CommonIoCtl(code, out, outSize, returned, status)) return true;
  if (code != FDISK_IOCTL_GET_START_SECTOR && code != FDISK_IOCTL_MAP_SECTORS &&
      m_disk.DiskIoCtl(code, out, outSize, returned, status))
    return true;
  if (code != FDISK_IOCTL_RESCAN) return false;
  ReleaseTree(true, true);
  *status = ReadDriveLayoutEx(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize);
  if (*status == kOk) {
    SortLayout(m_layout);
    *status = Build(m_layout);
  }
  return true;
}

}  // namespace fdisk
