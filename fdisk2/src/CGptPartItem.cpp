/*
 * Grows a GPT partition in place and leaves the other control codes to CExPartItem. The device
 * does the growing and changes the table; the item then takes its new length from the table read
 * back and shrinks the free block behind it by the same amount.
 */
#include "CGptPartItem.h"

#include <cstring>

#include "CExDiskItem.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CGptPartItem r1"

namespace fdisk {

Status CGptPartItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  // Growing needs the disk item and the next sibling, so an item outside a tree goes to the base
  // class even for this code.
  if (code != FDISK_IOCTL_GROW || !Parent()) return CExPartItem::IoCtl(code, in, inSize, out, outSize, returned);
  if (returned) *returned = 0;
  return Grow(in, inSize);
}

Status CGptPartItem::Grow(const void* in, u32 inSize) {
  if (IsFree() || !in || inSize < 8) return FDISK_FAIL(kErrInvalid);
  u64 size = 0;
  std::memcpy(&size, in, 8);
  FDiskPrintf(Log(), "Try to grow partition %u to %llu bytes", m_entry.partitionNumber,
              static_cast<unsigned long long>(size));
  size = m_disk->RoundDown(size);
  // Checked after rounding down. An equal size passes and asks the device to add 0 bytes.
  if (size < Length()) return FDISK_FAIL(kErrInvalid);

  u8 request[16] = {};
  // The device is told how much to add, not the new total: growing from 1 GiB to 3 GiB sends 2
  // GiB.
  const u64 add = size - Length();
  std::memcpy(request, &m_entry.partitionNumber, 4);
  std::memcpy(request + 8, &add, 8);
  u32 rewrite = 0;
  u32 got = 0;
  CExDiskItem* disk = DiskItem();
  const Status st = m_disk->device->IoControl(FDISK_DEV_GROW_PARTITION, request, sizeof request, &rewrite,
                                              sizeof rewrite, &got);
  if (st) {
    // A nonzero answer beside a failure asks for the table to be written again. The tree still has
    // the old lengths, so it can serve as the source, and the device's error is returned even if
    // that write succeeds.
    if (!rewrite) return st;
    const Status written = disk->WriteFromTree();
    return written ? written : st;
  }

  if (Status rs = disk->ReloadLayout()) return rs;
  const DRIVE_LAYOUT_INFORMATION_EX* layout = disk->Layout();
  const PARTITION_INFORMATION_EX* entry = nullptr;
  for (u32 i = 0; i < layout->partitionCount && !entry; ++i)
    if (IsUsedEntry(layout->partitionEntry[i]) && layout->partitionEntry[i].startingOffset == m_entry.startingOffset)
      entry = &layout->partitionEntry[i];
  if (!entry || entry->partitionLength <= m_entry.partitionLength) return kOk;
  // Must be computed before m_entry takes the new length, or the difference would be lost.
  const u64 growth = static_cast<u64>(entry->partitionLength) - Length();
  m_entry.partitionLength = entry->partitionLength;
  disk->TellListeners(0, 0);
  CExPartItem* next = NextItem();
  if (!next) return kOk;
  if (!next->IsFree()) return FDISK_FAIL(kErrInvalid);
  // Only the start of the free block moves; its end stays where it was.
  next->ShrinkFreeTo(next->Start() + growth, next->End(), 1);
  return kOk;
}

}  // namespace fdisk
