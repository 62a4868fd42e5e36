/*
 * Supplies the Apple partition map rules that the shared disk item code works with: payload,
 * entries, limits, resizing and control codes. TakeLayout stores the disk size from a layout, and
 * that value then bounds the usable area and goes back out in the payload and the layout header,
 * so it has to run before they are used. Control codes go to the shared handler first, and only
 * those it leaves are decided here.
 */
#include "CAptDiskItem.h"

#include <cstring>

#include "CAptPartItem.h"
#include "CFDiskManager.h"
#include "DriveLayoutWrite.h"
#include "FDiskHooks.h"
#include "SectorSnapshot.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CAptDiskItem r1"

namespace fdisk {

namespace {
constexpr u64 kMapBlock = 512;
constexpr u32 kMapBytes = 64 * 512;
constexpr u32 kStatusInUse = 0x7F;  // valid, allocated, in use, bootable, readable, writable
}

// Writes up to byte 168, the size PayloadSize reports, so the buffer must hold that much. The
// drive block must stay within 160 bytes or the disk size would overwrite its end.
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

PARTITION_INFORMATION_EX CAptDiskItem::FreeEntry(u64 start, u64 length) const {
  PARTITION_INFORMATION_EX e{};
  e.partitionStyle = kStyleApple;
  e.startingOffset = static_cast<i64>(start);
  e.partitionLength = static_cast<i64>(length);
  // Copies the ten letters without a terminator; the rest of the field is zero because the entry
  // was zeroed above.
  std::memcpy(e.apt.type, "Apple_Free", 10);
  return e;
}

Status CAptDiskItem::CheckCreate(u32 partitions) const {
  // 62 passes and 63 is refused.
  return partitions > 62 ? FDISK_FAIL(kErrTooManyPartitions) : kOk;
}

// The copies below add no terminator, so both text fields must arrive zeroed or old letters would
// trail the new ones.
Status CAptDiskItem::NameNewEntry(PARTITION_INFORMATION_EX* entry) const {
  std::memcpy(entry->apt.name, "Corvane Drive", 13);
  std::memcpy(entry->apt.type, "Apple_HFS", 9);
  // The data area is the whole partition, as the map tools make it.
  entry->apt.dataCount = static_cast<u32>(static_cast<u64>(entry->partitionLength) / kMapBlock);
  entry->apt.status = kStatusInUse;
  return kOk;
}

Status CAptDiskItem::SaveTable(SectorSnapshot* snapshot) const {
  return snapshot->Save(0, kMapBytes);  // driver descriptor map and 63 map blocks
}

void CAptDiskItem::FitResized(PARTITION_INFORMATION_EX* entry, u64 oldLength) const {
  // A data area that filled the partition keeps filling it; one that would reach past its end is cut.
  const u64 blocks = static_cast<u64>(entry->partitionLength) / kMapBlock;
  PARTITION_INFORMATION_APT& a = entry->apt;
  // With 100 blocks cut to 80, data at 0+100 becomes 0+80, and data at 10+90 becomes 10+70. Grown
  // to 120, 10+90 stays as it is.
  if (a.dataStart == 0 && a.dataCount == oldLength / kMapBlock) {
    a.dataCount = static_cast<u32>(blocks);
  } else if (u64{a.dataStart} + a.dataCount > blocks) {
    // A data start at or past the new end gives 0, as the unsigned subtraction would otherwise
    // wrap.
    a.dataCount = static_cast<u32>(blocks > a.dataStart ? blocks - a.dataStart : 0);
  }
}

Status CAptDiskItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  // Cleared first, so paths that fail early report no bytes returned.
  if (returned) *returned = 0;
  Status st = kOk;
  if (DiskIoCtl(code, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_FORMAT_GPT:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_FORMAT_MBR:
    case FDISK_IOCTL_FORMAT_GPT: {
      const Status st2 = code == FDISK_IOCTL_FORMAT_MBR ? FormatMbr(m_disk.device, Memory(), Log(), &m_disk.drive)
                                                        : FormatGpt(m_disk.device, Memory(), Log(), &m_disk.drive);
      // A failed format returns before the rebuild, so this item stays in place.
      if (st2) return st2;
      return Manager()->RebuildDisk(this);  // this item is gone afterwards
    }
    case FDISK_IOCTL_CAN_FORMAT_APT:
    case FDISK_IOCTL_CAN_REVERT_BASIC:
    case FDISK_IOCTL_CAN_MAKE_DYNAMIC:
      // A known request that does not apply is answered with 0, whereas an unknown code is an
      // error.
      return PutU32(out, outSize, returned, 0);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
