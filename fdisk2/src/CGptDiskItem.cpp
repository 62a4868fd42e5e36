#include "CGptDiskItem.h"

#include <cstring>

#include "CGptPartItem.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/CGptDiskItem r1";
}

CGptDiskItem::CGptDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, api::IDeviceRWBlock* disk,
                           u32 diskIndex, const FDISK_DRIVE_INFO& drive)
    : CExDiskItem(manager, memory, log, disk, diskIndex, drive) {}

CGptDiskItem::~CGptDiskItem() {
  if (m_mbr) Memory()->Free(m_mbr);
}

void CGptDiskItem::FillPayload(u8* payload) const {
  FDISK_GPT_DISK_INFO info{m_disk.drive, m_gpt, m_retained, m_reserved};
  std::memcpy(payload, &info, sizeof info);
}

Status CGptDiskItem::TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) {
  m_gpt = layout.gpt;
  Status st = ReadDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, &m_mbr, &m_mbrSize);
  if (st == kErrNoMemory) return st;
  if (st == kOk && IsRetainedMbr(m_mbr, &layout)) {
    m_retained = 1;
    FDiskPrintf(Log(), "Retained Gpt layout:");
    DumpMbrLayout(Log(), m_disk.index, m_mbr);
    return kOk;
  }
  m_retained = 0;
  if (m_mbr) Memory()->Free(m_mbr);
  m_mbr = nullptr;
  m_mbrSize = 0;
  return kOk;
}

CExPartItem* CGptDiskItem::NewPart(const PARTITION_INFORMATION_EX& entry) {
  return new (Memory()) CGptPartItem(Manager(), Memory(), Log(), &m_disk, entry);
}

CExPartItem* CGptDiskItem::NewFree(u64 start, u64 end) {
  PARTITION_INFORMATION_EX e{};
  e.partitionStyle = kStyleGpt;
  e.startingOffset = static_cast<i64>(start);
  e.partitionLength = static_cast<i64>(end - start);
  return new (Memory()) CGptPartItem(Manager(), Memory(), Log(), &m_disk, e);
}

Status CGptDiskItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status st = kOk;
  if (DiskIoCtl(code, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_FORMAT_APT:
    case FDISK_IOCTL_CAN_MAKE_DYNAMIC:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_CAN_FORMAT_GPT:
    case FDISK_IOCTL_CAN_REVERT_BASIC:
      return PutU32(out, outSize, returned, 0);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
