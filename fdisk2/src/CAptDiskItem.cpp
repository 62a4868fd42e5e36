#include "CAptDiskItem.h"

#include <cstring>

#include "CAptPartItem.h"
#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/CAptDiskItem r1";
}

void CAptDiskItem::FillPayload(u8* payload) const {
  std::memcpy(payload, &m_disk.drive, sizeof m_disk.drive);
  std::memcpy(payload + 160, &m_mapDiskSize, 8);
}

Status CAptDiskItem::TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) {
  m_mapDiskSize = layout.aptDiskSize;
  return kOk;
}

CExPartItem* CAptDiskItem::NewPart(const PARTITION_INFORMATION_EX& entry) {
  return new (Memory()) CAptPartItem(Manager(), Memory(), Log(), &m_disk, entry);
}

CExPartItem* CAptDiskItem::NewFree(u64 start, u64 end) {
  PARTITION_INFORMATION_EX e{};
  e.partitionStyle = kStyleApple;
  e.startingOffset = static_cast<i64>(start);
  e.partitionLength = static_cast<i64>(end - start);
  std::memcpy(e.apt.type, "Apple_Free", 10);
  return new (Memory()) CAptPartItem(Manager(), Memory(), Log(), &m_disk, e);
}

Status CAptDiskItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status st = kOk;
  if (DiskIoCtl(code, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_FORMAT_GPT:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_CAN_FORMAT_APT:
    case FDISK_IOCTL_CAN_REVERT_BASIC:
    case FDISK_IOCTL_CAN_MAKE_DYNAMIC:
      return PutU32(out, outSize, returned, 0);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
