/*
 * Joins a partition of a plex to the disk that holds it. Setup creates the disk item as the first
 * child, and opening or locating the partition goes through that child for the device, sector
 * shift and logical start. Partition positions are kept in 512-byte units, the disk's logical
 * start in its own sectors, so the two are converted before they are added.
 */
#include "CDynPartItem.h"

#include "CDynDiskItem.h"
#include "CFDiskManager.h"
#include "CLdmDatabase.h"
#include "CPartRWBlock.h"
#include "DynItemUtil.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/ldm/CDynPartItem r1"

namespace fdisk {

void CDynPartItem::FillPayload(u8* payload) const {
  std::memset(payload, 0, PayloadSize());
  if (!m_part) return;
  PutLe64At(payload, m_part->m_volumeOffset << 9);
  PutLe64At(payload + 8, m_part->m_start << 9);
  PutLe64At(payload + 16, m_part->m_size << 9);
  PutText(payload + 24, 32, m_part->IsFree() ? "" : m_part->m_name);
  payload[56] = m_part->IsFree() ? 1 : 0;
  // Index 0 is stored as 1, which leaves 0 to mean not retained.
  payload[57] = m_part->m_retained ? static_cast<u8>(m_part->m_retainedIndex + 1) : 0;
}

Status CDynPartItem::Setup(CLdmPartition* part) {
  if (!part) return FDISK_FAIL(kErrInvalid);
  m_part = part;
  // A partition without a disk is still a valid item; it just has no child, and the calls that
  // need one fail.
  if (!part->m_disk) return kOk;
  auto* item = new (Memory()) CDynDiskItem(Manager(), Memory(), Log());
  if (!item) return FDISK_FAIL(kErrNoMemory);
  AppendChild(item);
  Status s = item->Setup(part->m_disk);
  if (s) item->ReleaseTree(false, false);
  return s;
}

CDynDiskItem* CDynPartItem::DiskItem() const { return static_cast<CDynDiskItem*>(FirstChild()); }

Status CDynPartItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  if (!out) return FDISK_FAIL(kErrInvalid);
  *out = nullptr;
  CDynDiskItem* disk = DiskItem();
  if (!disk || !disk->Device() || !m_part) return FDISK_FAIL(kErrInvalid);
  // Both parts become bytes before the sum. With shift 12, logical start 256 and m_start 2048 this
  // is 1048576 + 1048576 = 2097152.
  const u64 start = (disk->LogicalStart() << disk->Shift()) + (m_part->m_start << 9);
  return CreatePartRWBlock(disk->Device(), Memory(), Log(), start, m_part->m_size << 9, readOnly, out);
}

Status CDynPartItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  CDynDiskItem* disk = DiskItem();
  switch (code) {
    case FDISK_IOCTL_GET_DISK_NUMBER:
    case FDISK_IOCTL_GET_SECTOR_SIZE:
      if (!disk) return FDISK_FAIL(kErrInvalid);
      return disk->IoCtl(code, in, inSize, out, outSize, returned);
    case FDISK_IOCTL_GET_START_SECTOR: {
      if (!disk || !m_part) return FDISK_FAIL(kErrInvalid);
      // An absent disk has no sector size to count in.
      if (!disk->Device()) return FDISK_FAIL(ldm::kNotConnected);
      if (!out || outSize < 16) return FDISK_FAIL(kErrBufferTooSmall);
      u8* record = static_cast<u8*>(out);
      // Here the sum is in disk sectors: the same numbers give 256 + (1048576 >> 12) = 512.
      PutLe64At(record, disk->LogicalStart() + ((m_part->m_start << 9) >> disk->Shift()));
      PutLe32At(record + 8, disk->DiskNumber());
      if (returned) *returned = 16;
      return kOk;
    }
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
