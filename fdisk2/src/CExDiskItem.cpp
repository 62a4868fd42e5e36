/*
 * Translates between a disk's extended layout and its child items. Build turns a sorted layout
 * into partition items with free blocks in the gaps; the write paths go the other way, either
 * making a new table from the children or changing one entry of the table just read. Both write
 * paths take a sector snapshot first and restore it if a later step fails. Derived classes supply
 * the style, the usable area and the hooks that these shared steps call.
 */
#include "CExDiskItem.h"

#include <cstring>

#include "CExPartItem.h"
#include "DriveLayout.h"
#include "DriveLayoutWrite.h"
#include "FDiskHooks.h"
#include "SectorSnapshot.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CExDiskItem r1"

namespace fdisk {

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
  // A failed allocation in NewPart or NewFree arrives here as null, so Build needs no check of its
  // own.
  if (!item) return FDISK_FAIL(kErrNoMemory);
  AppendChild(item);
  return kOk;
}

// Entries must be sorted by start, because runEnd moves along with them. With an area of 1 to 14
// MiB and one partition of 10 MiB at 3 MiB, the 2 MiB gap becomes a free block, the partition runs
// to 13 MiB, and the last 1 MiB is just enough for a free block.
Status CExDiskItem::Build(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
  if (!layout || layout->partitionStyle != Style()) return FDISK_FAIL(kErrInvalid);
  const u64 bytes = LayoutExSize(layout->partitionCount);
  // DiskIoCtl passes m_layout itself on a rescan; copying it onto itself would be an overlapping
  // memcpy.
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
    // Comparing first keeps the unsigned difference from wrapping when an entry starts before the
    // previous end.
    if (start > runEnd && start - runEnd > kMiB) {
      if (Status st = Append(NewFree(runEnd, start))) return st;
    }
    if (Status st = Append(NewPart(e))) return st;
    runEnd = start + static_cast<u64>(e.partitionLength);
  }
  if (areaEnd > runEnd && areaEnd - runEnd >= kMiB) {
    if (Status st = Append(NewFree(runEnd, areaEnd))) return st;
  }
  SetChanged(false);  // the children show the table again
  return kOk;
}

u32 CExDiskItem::PartitionCount() const {
  u32 n = 0;
  for (CItem* c = FirstChild(); c; c = c->Next())
    if (!static_cast<CExPartItem*>(c)->IsFree()) ++n;
  return n;
}

Status CExDiskItem::ReloadLayout() {
  return ReadDriveLayoutEx(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize);
}

// Compares in both directions: the first pass finds entries on disk that have no child, the second
// finds children whose entry is gone. Free blocks are ignored. m_layout holds the newly read table
// afterwards, also when the two differ.
Status CExDiskItem::CheckTable() {
  if (Status st = ReloadLayout()) return st;
  if (m_layout->partitionStyle != Style()) return FDISK_FAIL(kErrTableChanged);
  for (u32 i = 0; i < m_layout->partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = m_layout->partitionEntry[i];
    if (e.partitionStyle != Style()) return FDISK_FAIL(kErrTableChanged);
    if (!IsUsedEntry(e)) continue;
    bool found = false;
    for (CItem* c = FirstChild(); c && !found; c = c->Next()) {
      const auto* p = static_cast<CExPartItem*>(c);
      found = !p->IsFree() && p->Entry().startingOffset == e.startingOffset &&
              p->Entry().partitionLength == e.partitionLength;
    }
    if (!found) return FDISK_FAIL(kErrTableChanged);
  }
  for (CItem* c = FirstChild(); c; c = c->Next()) {
    const auto* p = static_cast<CExPartItem*>(c);
    if (p->IsFree()) continue;
    bool found = false;
    for (u32 i = 0; i < m_layout->partitionCount && !found; ++i) {
      const PARTITION_INFORMATION_EX& e = m_layout->partitionEntry[i];
      // The start is enough here, since the first pass has already matched every used entry's
      // start and length with a child.
      found = IsUsedEntry(e) && e.startingOffset == p->Entry().startingOffset;
    }
    if (!found) return FDISK_FAIL(kErrTableChanged);
  }
  return kOk;
}

Status CExDiskItem::WriteFromTree(const CExPartItem* created) {
  const u32 count = PartitionCount();
  if (count > MaxWritten()) return FDISK_FAIL(kErrInvalid);
  const u64 bytes = LayoutExSize(count ? count : 1);
  auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(Memory()->Alloc(static_cast<u32>(bytes), 0));
  if (!layout) return FDISK_FAIL(kErrNoMemory);
  std::memset(layout, 0, bytes);
  layout->partitionStyle = Style();
  FillLayoutHeader(layout);
  layout->partitionCount = count;
  u32 n = 0;
  for (CItem* c = FirstChild(); c; c = c->Next()) {
    const auto* p = static_cast<CExPartItem*>(c);
    if (p->IsFree()) continue;
    layout->partitionEntry[n] = p->Entry();
    layout->partitionEntry[n].rewritePartition = 1;
    ++n;
  }
  SectorSnapshot saved(m_disk.device, Memory());
  const u32 deviceSector = m_disk.device->GetSectorSize() < 512 ? 512 : m_disk.device->GetSectorSize();
  Status st = SaveTable(&saved);
  // Covers the three sectors that are zeroed below: 1536 bytes with sectors of 512, 12288 with
  // 4096.
  if (st == kOk && created) st = saved.Save(created->Start(), 3 * deviceSector);
  if (st == kOk) {
    // Nothing has been written up to here, so a failed save needs no restore.
    st = BeforeTreeWrite(*layout);
    if (st == kOk) {
      FDiskPrintf(Log(), "Set new drivelayout...");
      DumpLayoutEx(Log(), m_disk.index, layout);
      st = SetDriveLayoutEx(m_disk.device, Memory(), Log(), &m_disk.drive, layout);
    }
    // Only the partition made by this call loses its first sectors, once the table holding it is written.
    if (st == kOk && created) st = WipeSectors(m_disk.device, Memory(), created->Start());
    if (st) saved.Restore();
  }
  Memory()->Free(layout);
  return st;
}

// Finds the entry by its old start and length in the freshly read table, so the other entries are
// passed on as read. No match means disk and item disagree, and gives kErrInvalid before anything
// is written.
Status CExDiskItem::WriteResized(const PARTITION_INFORMATION_EX& old, u64 start, u64 length,
                                 PARTITION_INFORMATION_EX* written) {
  if (Status st = ReloadLayout()) return st;
  FDiskPrintf(Log(), "Original drivelayout...");
  DumpLayoutEx(Log(), m_disk.index, m_layout);
  PARTITION_INFORMATION_EX* entry = nullptr;
  for (u32 i = 0; i < m_layout->partitionCount && !entry; ++i) {
    PARTITION_INFORMATION_EX& e = m_layout->partitionEntry[i];
    if (e.partitionStyle == Style() && IsUsedEntry(e) && e.startingOffset == old.startingOffset &&
        e.partitionLength == old.partitionLength)
      entry = &e;
  }
  if (!entry) return FDISK_FAIL(kErrInvalid);
  SectorSnapshot saved(m_disk.device, Memory());
  if (Status st = SaveTable(&saved)) return st;
  if (Status st = BeforeResizeWrite(old, start, length)) {
    saved.Restore();
    return st;
  }
  entry->startingOffset = static_cast<i64>(start);
  entry->partitionLength = static_cast<i64>(length);
  entry->rewritePartition = 1;
  // The entry already holds the new length, so the old one is passed along.
  FitResized(entry, static_cast<u64>(old.partitionLength));
  FDiskPrintf(Log(), "Set new drivelayout...");
  DumpLayoutEx(Log(), m_disk.index, m_layout);
  const Status st = SetDriveLayoutEx(m_disk.device, Memory(), Log(), &m_disk.drive, m_layout);
  entry->rewritePartition = 0;
  *written = *entry;
  if (st) saved.Restore();
  return st;
}

bool CExDiskItem::DiskIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status) {
  if (CommonIoCtl(code, out, outSize, returned, status)) return true;
  // Unless CommonIoCtl took them, these two codes are left to the caller, which gets false for
  // them.
  if (code != FDISK_IOCTL_GET_START_SECTOR && code != FDISK_IOCTL_MAP_SECTORS &&
      m_disk.DiskIoCtl(code, out, outSize, returned, status))
    return true;
  if (code != FDISK_IOCTL_RESCAN) return false;
  // The children go before the read, so a failed read leaves the disk without any until a later
  // rescan succeeds.
  ReleaseTree(true, true);
  *status = ReadDriveLayoutEx(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize);
  if (*status == kOk) {
    SortLayout(m_layout);
    *status = Build(m_layout);
  }
  return true;
}

}  // namespace fdisk
