/*
 * Represents one partition or free block of an MBR disk and carries out the control codes that
 * create, delete, retype, grow or move it. Create and Delete check the tree against the disk, edit
 * the items around this one, let the disk item write the whole tree and undo the edit if that
 * fails. SetType and ResizeMove instead read the layout afresh, change the one entry that matches
 * m_entry, and update m_entry once the write has succeeded. Grow leaves the work to the device and
 * then takes the new length from the table.
 */
#include "CMbrPartItem.h"

#include <algorithm>
#include <cstring>

#include "CMbrDiskItem.h"
#include "DriveLayout.h"
#include "DriveLayoutWrite.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CMbrPartItem r1"

namespace fdisk {

CMbrPartItem::CMbrPartItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, CMbrDiskItem* disk,
                           const PARTITION_INFORMATION& entry, u32 tableIndex, bool inPrimary)
    : CItem(manager, memory, log),
      m_entry(entry),
      m_tableIndex(tableIndex),
      m_diskItem(disk),
      m_inPrimary(inPrimary ? 1 : 0) {}

u32 CMbrPartItem::ItemType() const {
  // The table an item belongs to is decided before its type, so a free block is reported as
  // primary or logical by where it lies.
  if (!m_inPrimary) return FDISK_ITEM_MBR_LOGICAL;
  return IsLinkType(m_entry.partitionType) ? FDISK_ITEM_MBR_EXTENDED : FDISK_ITEM_MBR_PRIMARY;
}

void CMbrPartItem::FillPayload(u8* payload) const {
  FDISK_MBR_PART_INFO info{m_entry, m_tableIndex, m_reserved};
  std::memcpy(payload, &info, sizeof info);
}

// The request climbs through the parents up to the disk item, which owns the answer. A detached
// item gives null.
api::IDeviceRWBlock* CMbrPartItem::GetDiskRWBlock() { return Parent() ? Parent()->GetDiskRWBlock() : nullptr; }

Status CMbrPartItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  return OpenRange(GetDiskRWBlock(), Memory(), Log(), Start(), static_cast<u64>(m_entry.partitionLength), readOnly,
                   out);
}

bool CMbrPartItem::HasLogical() const {
  for (CItem* c = FirstChild(); c; c = c->Next())
    if (!static_cast<CMbrPartItem*>(c)->IsFree()) return true;
  return false;
}

Status CMbrPartItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  // An item taken out of the tree refuses every code, since the handlers below use Parent()
  // without testing it.
  if (!Parent()) return FDISK_FAIL(kErrInvalid);
  Status st = kOk;
  if (CommonIoCtl(code, out, outSize, returned, &st)) return st;
  if (m_diskItem->Disk().RangeIoCtl(code, Start(), static_cast<u64>(m_entry.partitionLength), in, inSize, out,
                                    outSize, returned, &st))
    return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      // This item must survive the release because RescanChain fills it again. Items other than an
      // extended partition have no chain to rebuild.
      ReleaseTree(true, true);
      if (IsExtended()) return m_diskItem->RescanChain(this);
      return kOk;
    case FDISK_IOCTL_CAN_SET_TYPE:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_CAN_DELETE:
      // An extended partition can go once it holds nothing but free blocks, the same rule that
      // Delete applies.
      return PutU32(out, outSize, returned, IsExtended() && HasLogical() ? 0 : 1);
    case FDISK_IOCTL_GET_RESIZE_LIMITS:
    case FDISK_IOCTL_RESIZE_MOVE:
    case FDISK_IOCTL_CHECK_RESIZE_MOVE:
      return ResizeMove(code, in, inSize, out, outSize, returned);
    case FDISK_IOCTL_GROW:
      return Grow(in, inSize);
    case FDISK_IOCTL_SET_TYPE:
      return SetType(in, inSize);
    case FDISK_IOCTL_GET_CREATE_OPTIONS:
      return CreateOptions(out, outSize, returned);
    case FDISK_IOCTL_GET_CREATE_LIMITS:
      return CreateLimits(in, inSize, out, outSize, returned);
    case FDISK_IOCTL_CREATE:
      return Create(in, inSize, out, outSize, returned);
    case FDISK_IOCTL_DELETE:
      return Delete();
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}


// ---------------------------------------------------------------- write codes

namespace {
using ull = unsigned long long;

// A legacy layout read through the memory interface, freed with the holder.
struct Legacy {
  api::IMemoryManager* memory;
  DRIVE_LAYOUT_INFORMATION* p = nullptr;
  u32 size = 0;
  // ReadDriveLayout allocates through the same memory interface, so the layout is given back there
  // on each return path.
  ~Legacy() {
    if (p) memory->Free(p);
  }
};

// Writes 16 bytes, the signed move first and the size after it. The callers check the buffer
// length, and memcpy spares them any alignment demand.
void PutPair(void* out, i64 change, u64 size) {
  std::memcpy(out, &change, 8);
  std::memcpy(static_cast<u8*>(out) + 8, &size, 8);
}
}  // namespace

// Looks for the entry with this item's start and length in the right part of the table: the first
// four entries for a primary item, the later ones for a logical item. It must run before m_entry
// takes new values, or the old entry is no longer found.
PARTITION_INFORMATION* CMbrPartItem::FindEntry(DRIVE_LAYOUT_INFORMATION* layout) const {
  for (u32 i = 0; i < layout->partitionCount; ++i) {
    PARTITION_INFORMATION& e = layout->partitionEntry[i];
    if (e.partitionType == 0 || (i < 4) != InPrimary() || (i >= 4 && IsLinkType(e.partitionType))) continue;
    if (e.startingOffset == m_entry.startingOffset && e.partitionLength == m_entry.partitionLength) return &e;
  }
  return nullptr;
}

Status CMbrPartItem::CreateOptions(void* out, u32 outSize, u32* returned) {
  if (!IsFree()) return FDISK_FAIL(kErrInvalid);
  // Bytes 2, 3 and 4 answer for the kinds 0, 1 and 2 that Create accepts. A primary free block
  // beside two partitions, one of them extended, gives 1 0 1 0 0 0.
  u8 options[6] = {1, 0, 0, 0, 0, 0};
  if (m_inPrimary) {
    u32 partitions = 0;
    bool extended = false;
    for (CItem* c = Parent()->FirstChild(); c; c = c->Next()) {
      partitions += MbrPart(c)->IsFree() ? 0 : 1;
      extended = extended || MbrPart(c)->IsExtended();
    }
    options[2] = partitions < 4;
    options[3] = !extended;
  } else {
    options[4] = 1;
  }
  return PutRecord(out, outSize, returned, options, sizeof options);
}

Status CMbrPartItem::CreateLimits(const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (!in || inSize < 4) return FDISK_FAIL(kErrInvalid);
  u32 kind = 0;
  std::memcpy(&kind, in, 4);
  if (kind > 2) return FDISK_FAIL(kErrInvalid);
  const DiskContext& d = m_diskItem->Disk();
  // Both ends are rounded inwards so that the limits cover just the space that aligned partitions
  // can use.
  const u64 start = d.RoundUp(Start()), end = d.RoundDown(End());
  u64 limits[2] = {0, 0};
  if (end > start && end - start >= kMiB) {
    // The table stores sector counts in 32 bits. With 512-byte sectors (shift 9) the largest
    // length is 2199023255040 bytes, one sector short of 2 TiB.
    const u64 cap = 0xFFFFFFFFull << d.shift;
    limits[1] = end - start < cap ? end - start : cap;
    // The minimum is one cylinder, or the whole block when that is smaller. Blocks under 1 MiB
    // keep both limits at 0.
    limits[0] = d.cylinderSize < limits[1] ? d.cylinderSize : limits[1];
  }
  return PutRecord(out, outSize, returned, limits, sizeof limits);
}

Status CMbrPartItem::Create(const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (!IsFree()) return FDISK_FAIL(kErrNotFreeBlock);
  if (!in || inSize < 24) return FDISK_FAIL(kErrBufferTooSmall);
  const u8* rec = static_cast<const u8*>(in);
  u64 offset = 0, bytes = 0;
  u32 mib = 0, kind = 0;
  // The request holds the offset into the free block at 0, the size in bytes at 8, the size in MiB
  // at 16 and the kind at 20, hence the 24 bytes required above.
  std::memcpy(&offset, rec, 8);
  std::memcpy(&bytes, rec + 8, 8);
  std::memcpy(&mib, rec + 16, 4);
  std::memcpy(&kind, rec + 20, 4);
  CMbrDiskItem* disk = m_diskItem;
  const DiskContext& d = disk->Disk();
  // The whole table is rewritten from the tree later, so a tree that no longer matches the disk
  // would wipe out changes made elsewhere.
  if (Status st = disk->CheckTable()) return st;

  bool slotUsed[4] = {};
  if (m_inPrimary) {
    if (kind != 0 && kind != 1) return FDISK_FAIL(kErrInvalid);
    u32 partitions = 0;
    bool extended = false;
    for (CItem* c = Parent()->FirstChild(); c; c = c->Next()) {
      const CMbrPartItem* p = MbrPart(c);
      if (p->IsFree()) continue;
      ++partitions;
      extended = extended || p->IsExtended();
      if (p->TableIndex() > 3 || slotUsed[p->TableIndex()]) return FDISK_FAIL(kErrInvalid);
      slotUsed[p->TableIndex()] = true;
    }
    if (partitions >= 4) return FDISK_FAIL(kErrNoPrimarySlot);
    if (kind == 1 && extended) return FDISK_FAIL(kErrExtendedExists);
  } else if (kind != 2) {
    return FDISK_FAIL(kErrInvalid);
  }
  // This also keeps blockStart + offset inside the block, so the sum cannot wrap.
  if (offset > Length()) return FDISK_FAIL(kErrInvalid);

  const u64 blockStart = Start(), blockEnd = End();
  // A lead-in of one cylinder or less does not become a free block of its own, in line with how
  // the tree is built from the disk.
  const bool freeBefore = offset > d.cylinderSize;
  u64 start = d.RoundUp(blockStart + offset);
  if (start < d.trackSize) start = d.RoundUp(d.trackSize);
  // A logical partition leaves room for the next one's EBR.
  u64 limit = blockEnd;
  // The test on the neighbour's start comes first so that taking a track off it cannot go below
  // zero.
  if (!m_inPrimary && Next() && MbrPart(Next())->Start() >= d.trackSize)
    limit = std::min(limit, d.RoundDown(MbrPart(Next())->Start() - d.trackSize));
  if (start >= limit) return FDISK_FAIL(kErrInvalid);
  // A size in bytes takes precedence over one in MiB. The value is widened before the shift, so
  // 4096 MiB becomes 4294967296 and not 0.
  u64 size = bytes ? bytes : u64{mib} << 20;
  const u64 cap = 0xFFFFFFFFull << d.shift;
  if (size > cap) size = cap;
  // Comparing with the room that is left avoids an overflow in start + size. A request with both
  // sizes 0 ends where it starts and is refused by the length test below.
  u64 end = size > limit - start ? limit : d.RoundUp(start + size);
  if (end > limit) end = limit;
  const u64 length = end - start;
  if (length == 0) return FDISK_FAIL(kErrInvalid);
  // The length was capped above, but the start can still lie beyond what a 32-bit sector number
  // reaches on a large disk.
  if ((start >> d.shift) > 0xFFFFFFFFull || (length >> d.shift) > 0xFFFFFFFFull) {
    FDiskPrintf(Log(), "Failed to create MBR partition: [%llx, + %llx) does not fit in 32 bits", static_cast<ull>(start),
                static_cast<ull>(length));
    return FDISK_FAIL(kErrInvalid);
  }
  u32 slot = 0;
  // A primary partition takes the lowest unused slot; a logical one keeps 0, as its place follows
  // from its order in the chain.
  if (m_inPrimary) {
    while (slot < 4 && slotUsed[slot]) ++slot;
    if (slot == 4) return FDISK_FAIL(kErrInvalid);
  }
  const u64 nextStart = Next() ? MbrPart(Next())->Start() : m_inPrimary ? d.TotalBytes() : MbrPart(Parent())->End();
  // The space up to the next partition must reach a full cylinder to be worth an item, and the old
  // block must really extend past the new end.
  const bool freeAfter = nextStart > end && nextStart - end >= d.cylinderSize && blockEnd > end;

  CMbrPartItem* before = nullptr;
  CMbrPartItem* after = nullptr;
  auto freeBlock = [&](u64 from, u64 to) {
    PARTITION_INFORMATION e{};
    e.startingOffset = static_cast<i64>(from);
    e.partitionLength = static_cast<i64>(to - from);
    return new (Memory()) CMbrPartItem(Manager(), Memory(), Log(), disk, e, 0, InPrimary());
  };
  // Both blocks are allocated before the tree is touched, so running out of memory leaves nothing
  // to undo there.
  if (freeBefore && (before = freeBlock(blockStart, start)) == nullptr) return FDISK_FAIL(kErrNoMemory);
  if (freeAfter && (after = freeBlock(end, blockEnd)) == nullptr) {
    if (before) before->Release();
    return FDISK_FAIL(kErrNoMemory);
  }
  CItem* parent = Parent();
  // The order becomes previous sibling, lead-in block, this item, remaining block. This item turns
  // from free block into partition in place and so keeps its position.
  if (before) parent->InsertChildAfter(Prev(), before);
  if (after) parent->InsertChildAfter(this, after);
  const PARTITION_INFORMATION saved = m_entry;
  const u32 savedIndex = m_tableIndex;
  m_entry = PARTITION_INFORMATION{};
  m_entry.startingOffset = static_cast<i64>(start);
  m_entry.partitionLength = static_cast<i64>(length);
  m_entry.hiddenSectors = static_cast<u32>(start >> d.shift);
  m_entry.partitionType = kind == 1 ? kTypeExtendedLba : 4;
  m_entry.recognizedPartition = 1;
  m_entry.rewritePartition = 1;
  m_tableIndex = slot;

  const Status st = disk->WriteFromTree(this);
  if (st) {
    // The disk item has already put the sectors back; here the entry, the slot and the two extra
    // blocks are undone so that the tree matches them again.
    m_entry = saved;
    m_tableIndex = savedIndex;
    for (CMbrPartItem* f : {before, after}) {
      if (!f) continue;
      f->Unlink();
      f->Release();
    }
    return st;
  }
  // The partition exists by now, so a missing or short output buffer is no failure and just goes
  // without the record.
  if (out && outSize > 143) {
    PARTITION_INFORMATION_EX x{};
    x.partitionStyle = kStyleMbr;
    x.startingOffset = m_entry.startingOffset;
    x.partitionLength = m_entry.partitionLength;
    x.partitionNumber = m_entry.partitionNumber;
    // Set by hand because a successful WriteFromTree has cleared the mark in m_entry.
    x.rewritePartition = 1;
    x.mbr.partitionType = m_entry.partitionType;
    x.mbr.recognizedPartition = 1;
    x.mbr.hiddenSectors = m_entry.hiddenSectors;
    std::memcpy(out, &x, sizeof x);
    if (returned) *returned = sizeof x;
  }
  disk->SetChanged(true);
  ReleaseTree(true, false);  // the host rescans the disk to see the new partition
  return kOk;
}

Status CMbrPartItem::Delete() {
  if (IsFree()) return FDISK_FAIL(kErrInvalid);
  CMbrDiskItem* disk = m_diskItem;
  if (Status st = disk->CheckTable()) return st;
  // Deleting the extended partition would drop its logical partitions with it.
  if (IsExtended() && HasLogical()) {
    FDiskPrintf(Log(), "Delete: the extended partition still holds logical partitions");
    return FDISK_FAIL(kErrInvalid);
  }
  CItem* parent = Parent();
  // Just free neighbours take part in the merge; a partition next to this one counts as absent.
  CMbrPartItem* prev = Prev() && MbrPart(Prev())->IsFree() ? MbrPart(Prev()) : nullptr;
  CMbrPartItem* next = Next() && MbrPart(Next())->IsFree() ? MbrPart(Next()) : nullptr;
  // Remembered now because Unlink takes this item out of the sibling list, and the rollback needs
  // the place.
  CItem* prevSibling = Prev();
  const PARTITION_INFORMATION savedSelf = m_entry;
  const PARTITION_INFORMATION savedPrev = prev ? prev->m_entry : PARTITION_INFORMATION{};
  const PARTITION_INFORMATION savedNext = next ? next->m_entry : PARTITION_INFORMATION{};
  const bool becomesFree = !prev && !next;
  // The freed space must end up in a single block, since WriteFromTree refuses two free blocks in
  // a row. With free blocks [100, 200) and [300, 400) around a partition [200, 300), the first one
  // becomes [100, 400) and the other two leave the tree.
  if (prev && next) {
    prev->m_entry.partitionLength = static_cast<i64>(next->End() - prev->Start());
    next->Unlink();
    Unlink();
  } else if (prev) {
    prev->m_entry.partitionLength = static_cast<i64>(End() - prev->Start());
    Unlink();
  } else if (next) {
    // The length has to be set before the start, because End() of the neighbour depends on its old
    // start.
    next->m_entry.partitionLength = static_cast<i64>(next->End() - Start());
    next->m_entry.startingOffset = m_entry.startingOffset;
    Unlink();
  } else {
    // Without a free neighbour this item stays where it is and becomes the free block itself, with
    // just its range kept.
    m_entry = PARTITION_INFORMATION{};
    m_entry.startingOffset = savedSelf.startingOffset;
    m_entry.partitionLength = savedSelf.partitionLength;
  }

  const Status st = disk->WriteFromTree(nullptr);
  if (st) {
    m_entry = savedSelf;
    if (prev) prev->m_entry = savedPrev;
    if (next) next->m_entry = savedNext;
    if (!becomesFree) {
      // Put back from left to right, because the following block can be inserted only once this
      // item is in the list again.
      parent->InsertChildAfter(prevSibling, this);
      if (prev && next) parent->InsertChildAfter(this, next);
    }
    return st;
  }
  if (becomesFree) {
    parent->SetChanged(true);
    TellListeners(0, 0);
    return kOk;
  }
  if (prev) prev->TellListeners(0, 0);
  if (prev && next) {
    // Its range now belongs to the block on the left, so this item is dropped instead of reporting
    // a change.
    next->ReleaseTree(true, false);
  } else if (next) {
    next->TellListeners(0, 0);
  }
  ReleaseTree(true, false);
  return kOk;
}

Status CMbrPartItem::SetType(const void* in, u32 inSize) {
  if (!in || inSize < 1) return FDISK_FAIL(kErrBufferTooSmall);
  const u8 type = *static_cast<const u8*>(in);
  const DiskContext& d = m_diskItem->Disk();
  Legacy l{Memory()};
  if (Status st = ReadDriveLayout(d.device, Memory(), Log(), &d.drive, &l.p, &l.size)) return st;
  FDiskPrintf(Log(), "Original drivelayout...");
  DumpMbrLayout(Log(), d.index, l.p);
  // No match means that the table has changed since this item was built, and the request fails
  // before anything is written.
  PARTITION_INFORMATION* e = FindEntry(l.p);
  // Type 0 marks an empty slot, so setting it would remove the partition without going through
  // Delete.
  if (!e || type == 0 || IsFree()) return FDISK_FAIL(kErrInvalid);
  if (e->partitionType == type) return kOk;
  e->partitionType = type;
  e->rewritePartition = 1;
  if (Status st = SetDriveLayout(d.device, Memory(), Log(), &d.drive, l.p)) return st;
  m_entry.partitionType = type;
  TellListeners(0, 0);
  return kOk;
}

Status CMbrPartItem::Grow(const void* in, u32 inSize) {
  if (!in || inSize < 8) return FDISK_FAIL(kErrBufferTooSmall);
  u64 size = 0;
  std::memcpy(&size, in, 8);
  FDiskPrintf(Log(), "Try to grow partition %u to %llu bytes", m_entry.partitionNumber, static_cast<ull>(size));
  const DiskContext& d = m_diskItem->Disk();
  // Shrinking is refused, and so is a size whose rounded-down end would fall before the present
  // end.
  if (IsFree() || size < Length() || d.RoundDown(Start() + size) < End()) return FDISK_FAIL(kErrInvalid);
  u8 rec[16] = {};
  std::memcpy(rec, &m_entry.partitionNumber, 4);
  // The device expects the amount to add, not the new size: growing from 100 MiB to 150 MiB passes
  // 52428800. It is stored at offset 8, after the partition number.
  const u64 add = size - Length();
  std::memcpy(rec + 8, &add, 8);
  u32 flag = 0, got = 0;
  const Status dev = d.device->IoControl(FDISK_DEV_GROW_PARTITION, rec, sizeof rec, &flag, sizeof flag, &got);
  if (dev) {
    if (flag) {
      // The item still has its old length here, so this writes the table as it was before the
      // attempt. An error from that write is reported in preference to the one from the device.
      const Status w = m_diskItem->WriteFromTree(nullptr);
      return FDISK_FAIL(w ? w : dev);
    }
    return FDISK_FAIL(dev);
  }
  Legacy l{Memory()};
  if (Status st = ReadDriveLayout(d.device, Memory(), Log(), &d.drive, &l.p, &l.size)) return st;
  const PARTITION_INFORMATION* found = nullptr;
  // FindEntry would not do, as it compares the length, which is the very thing that has changed.
  // Start and partition number identify the entry instead.
  for (u32 i = 0; i < l.p->partitionCount && !found; ++i) {
    const PARTITION_INFORMATION& e = l.p->partitionEntry[i];
    if (e.startingOffset == m_entry.startingOffset && e.partitionNumber == m_entry.partitionNumber &&
        e.recognizedPartition && (i < 4) == InPrimary())
      found = &e;
  }
  if (!found || found->partitionLength <= m_entry.partitionLength) return kOk;
  // What the table shows counts, not the amount asked for, because the two may differ.
  const u64 growth = static_cast<u64>(found->partitionLength - m_entry.partitionLength);
  m_entry.partitionLength = found->partitionLength;
  m_diskItem->TellListeners(0, 0);
  CMbrPartItem* next = Next() ? MbrPart(Next()) : nullptr;
  if (!next) return kOk;
  if (!next->IsFree()) return FDISK_FAIL(kErrInvalid);
  // A free block that is used up disappears; otherwise its front is cut off, so [200, 300) with a
  // growth of 40 becomes [240, 300).
  if (growth >= next->Length()) {
    next->ReleaseTree(true, false);
  } else {
    next->m_entry.startingOffset += static_cast<i64>(growth);
    next->m_entry.partitionLength -= static_cast<i64>(growth);
    next->TellListeners(0, 0);
  }
  return kOk;
}

Status CMbrPartItem::ResizeMove(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (IsFree()) {
    FDiskPrintf(Log(), "Impossible to resize free block");
    return FDISK_FAIL(kErrInvalid);
  }
  const DiskContext& d = m_diskItem->Disk();
  CMbrPartItem* prev = Prev() ? MbrPart(Prev()) : nullptr;
  CMbrPartItem* next = Next() ? MbrPart(Next()) : nullptr;
  const u64 areaEnd = m_inPrimary ? d.TotalBytes() : MbrPart(Parent())->End();
  // Logical partitions keep a track before them for their EBR.
  const u64 ebrRoom = m_inPrimary ? 0 : d.trackSize;

  i64 change = 0;
  u64 size = 0;
  if (code == FDISK_IOCTL_GET_RESIZE_LIMITS) {
    // A free block in front allows a move down to its start, so a block at 100 before a partition
    // at 300 gives -200.
    change = prev && prev->IsFree() ? static_cast<i64>(prev->Start()) - static_cast<i64>(Start()) : 0;
    const u64 newStart = static_cast<u64>(static_cast<i64>(Start()) + change);
    // Without a next item the area runs to the end of the disk or extended partition, a free block
    // adds its own range, and a partition stops the growth at the present end.
    const u64 end = !next ? areaEnd : next->IsFree() ? next->End() : End();
    size = end - newStart;
  } else {
    if (!in || inSize < 16) return FDISK_FAIL(kErrBufferTooSmall);
    std::memcpy(&change, in, 8);
    std::memcpy(&size, static_cast<const u8*>(in) + 8, 8);
    // An unchanged range is answered before any rounding, so a partition that is not aligned is
    // neither shifted nor written again.
    if (change == 0 && size == Length()) {
      if (code == FDISK_IOCTL_CHECK_RESIZE_MOVE && (!out || outSize < 16)) return FDISK_FAIL(kErrBufferTooSmall);
      if (out && outSize >= 16) {
        PutPair(out, 0, Length());
        if (returned) *returned = 16;
      }
      return kOk;
    }
  }
  // The two query codes exist for their answer and need the buffer; for the actual move the answer
  // is optional.
  if ((!out || outSize < 16) && code != FDISK_IOCTL_RESIZE_MOVE) return FDISK_FAIL(kErrBufferTooSmall);

  // Align to sectors and to the neighbours.
  const bool keepEnd = size == 1;
  const i64 wanted = static_cast<i64>(Start()) + change;
  // The sum is formed in signed arithmetic, so a move below the start of the disk becomes 0 and is
  // then raised to the lowest permitted start.
  u64 newStart = d.RoundUp(wanted < 0 ? 0 : static_cast<u64>(wanted));
  // When the only item on a removable disk is moved, it may begin at sector 0; elsewhere the first
  // track stays reserved.
  const bool removableAlone = d.drive.mediaType == kMediaRemovable && !(Parent()->FirstChild() && Parent()->FirstChild()->Next());
  const u64 lowest = !m_inPrimary ? MbrPart(Parent())->Start() + d.trackSize : removableAlone ? 0 : d.trackSize;
  if (prev && !prev->IsFree()) newStart = std::max(newStart, d.RoundUp(prev->End() + ebrRoom));
  if (prev && prev->IsFree()) newStart = std::max(newStart, prev->Start());
  newStart = std::max(newStart, d.RoundUp(lowest));
  u64 newEnd = End();
  if (!keepEnd) {
    // The end follows the corrected start: a wanted start of 50 raised to 63 with size 100 gives
    // 163, not 150, unless the upper bound cuts it.
    newEnd = d.RoundUp(newStart + size);
    u64 upper = areaEnd;
    // The inner minimum keeps the subtraction from going below zero.
    if (next && !next->IsFree()) upper = std::min(upper, next->Start() - std::min(next->Start(), ebrRoom));
    if (next && next->IsFree()) upper = std::min(upper, next->End());
    newEnd = std::min(newEnd, upper);
  }
  // An extended partition keeps its logical partitions where they are.
  if (IsExtended() && HasLogical()) {
    u64 lastEnd = 0;
    // Children are in ascending order, so the last partition seen is the one that reaches
    // furthest.
    for (CItem* c = FirstChild(); c; c = c->Next())
      if (!MbrPart(c)->IsFree()) lastEnd = MbrPart(c)->End();
    if (newStart != Start() || newEnd < lastEnd) return FDISK_FAIL(kErrInvalid);
  }
  // The limits can push the start past the end when there is no room, and this stops the size
  // below from wrapping.
  if (newEnd <= newStart) return FDISK_FAIL(kErrInvalid);
  change = static_cast<i64>(newStart) - static_cast<i64>(Start());
  size = newEnd - newStart;
  // Limit and check requests pass through the same corrections as a real move, so they report the
  // range that the move would end up with.
  if (code != FDISK_IOCTL_RESIZE_MOVE) {
    PutPair(out, change, size);
    if (returned) *returned = 16;
    return kOk;
  }

  FDiskPrintf(Log(), "ResizeAndMove mbr partition: 0x%llx 0x%llx => 0x%llx 0x%llx", static_cast<ull>(Start() >> d.shift),
              static_cast<ull>(Length() >> d.shift), static_cast<ull>(newStart >> d.shift),
              static_cast<ull>(size >> d.shift));
  Legacy l{Memory()};
  if (Status st = ReadDriveLayout(d.device, Memory(), Log(), &d.drive, &l.p, &l.size)) return st;
  FDiskPrintf(Log(), "Original drivelayout...");
  DumpMbrLayout(Log(), d.index, l.p);
  PARTITION_INFORMATION* e = FindEntry(l.p);
  if (!e) return FDISK_FAIL(kErrInvalid);
  e->startingOffset = static_cast<i64>(newStart);
  e->partitionLength = static_cast<i64>(size);
  // Just primary entries count hidden sectors from the start of the disk; for a logical partition
  // the value is relative to its EBR, so it is left alone.
  if (m_inPrimary) e->hiddenSectors = static_cast<u32>(newStart >> d.shift);
  e->rewritePartition = 1;
  FDiskPrintf(Log(), "Set new drivelayout...");
  DumpMbrLayout(Log(), d.index, l.p);
  if (Status st = SetDriveLayout(d.device, Memory(), Log(), &d.drive, l.p)) return st;
  // The item changes after the write has succeeded, so a failed move leaves it describing the old
  // range.
  m_entry.startingOffset = static_cast<i64>(newStart);
  m_entry.partitionLength = static_cast<i64>(size);
  if (m_inPrimary) m_entry.hiddenSectors = static_cast<u32>(newStart >> d.shift);
  TellListeners(0, 0);
  // The neighbouring free blocks stay as they were until the host rescans the disk.
  m_diskItem->SetChanged(true);
  if (out && outSize >= 16) {
    PutPair(out, change, size);
    if (returned) *returned = 16;
  }
  return kOk;
}

}  // namespace fdisk
