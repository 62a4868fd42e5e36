/*
 * Answers control codes for one partition or free block and carries out create, delete and resize.
 * IoCtl tries the common and range codes first, then hands the write codes on. Create and Delete
 * check the table on disk against the tree, change the tree, let the disk item write a table from
 * it, and undo the tree change if that fails. Resize works the other way round: the disk item
 * writes the changed entry first and the tree is adjusted afterwards.
 */
#include "CExPartItem.h"

#include <cstring>
#include <initializer_list>

#include "CExDiskItem.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CExPartItem r1"

namespace fdisk {

namespace {
// Input of the create code: offset in the block, size in bytes (0: the MiB field), size in MiB.
struct CreateRequest {
  u64 offset = 0;
  u64 bytes = 0;
  u32 mib = 0;
};
// 8 + 8 + 4 bytes without padding; the struct itself may be padded to 24, so Create copies field
// by field.
constexpr u32 kCreateInputSize = 20;

// Input of the resize codes: signed start change, new size (1: the end stays).
struct ResizeRequest {
  i64 startChange = 0;
  u64 size = 0;
};
constexpr u64 kKeepEnd = 1;
}  // namespace

CExPartItem::CExPartItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, const DiskContext* disk,
                         const PARTITION_INFORMATION_EX& entry)
    : CItem(manager, memory, log), m_entry(entry), m_disk(disk) {}

void CExPartItem::FillPayload(u8* payload) const { std::memcpy(payload, &m_entry, sizeof m_entry); }

Status CExPartItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  return OpenRange(GetDiskRWBlock(), Memory(), Log(), Start(), Length(), readOnly, out);
}

// The cast has no null check; IoCtl turns away items without a parent before the write codes get
// here.
CExDiskItem* CExPartItem::DiskItem() const { return static_cast<CExDiskItem*>(Parent()); }

Status CExPartItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (!Parent()) return FDISK_FAIL(kErrInvalid);
  if (returned) *returned = 0;
  Status st = kOk;
  if (CommonIoCtl(code, out, outSize, returned, &st)) return st;
  if (m_disk->RangeIoCtl(code, Start(), Length(), in, inSize, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      ReleaseTree(true, true);
      return kOk;
    case FDISK_IOCTL_CAN_DELETE:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_GET_CREATE_OPTIONS: {
      if (!IsFree()) return FDISK_FAIL(kErrInvalid);
      const u8 options[6] = {1, 0, 1, 0, 0, 0};
      return PutRecord(out, outSize, returned, options, sizeof options);
    }
    case FDISK_IOCTL_GET_CREATE_LIMITS: {
      const u64 limits[2] = {1u << 20, Length()};
      return PutRecord(out, outSize, returned, limits, sizeof limits);
    }
    case FDISK_IOCTL_CREATE:
      return Create(in, inSize, out, outSize, returned);
    case FDISK_IOCTL_DELETE:
      return Delete();
    case FDISK_IOCTL_GET_RESIZE_LIMITS:
    case FDISK_IOCTL_RESIZE_MOVE:
    case FDISK_IOCTL_CHECK_RESIZE_MOVE:
      return Resize(code, in, inSize, out, outSize, returned);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

// Turns this free block into the partition and puts new free blocks around it for what is left
// over. In a block of 100 MiB, an offset of 10 MiB and a size of 20 MiB give free 0-10, partition
// 10-30 and free 30-100, if the style's limits and rounding leave these numbers as they are.
Status CExPartItem::Create(const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (!IsFree()) return FDISK_FAIL(kErrNotFreeBlock);
  if (!in || inSize < kCreateInputSize) return FDISK_FAIL(kErrInvalid);
  CreateRequest req;
  const auto* p = static_cast<const u8*>(in);
  std::memcpy(&req.offset, p, 8);
  std::memcpy(&req.bytes, p + 8, 8);
  std::memcpy(&req.mib, p + 16, 4);

  CExDiskItem* disk = DiskItem();
  if (Status st = disk->CheckTable()) return st;
  if (Status st = disk->CheckCreate(disk->PartitionCount())) return st;

  const u64 blockStart = Start();
  const u64 blockEnd = End();
  u64 start = blockStart;
  if (req.offset) {
    if (req.offset > Length()) return FDISK_FAIL(kErrInvalid);
    const u64 at = m_disk->RoundDown(blockStart + req.offset);
    // An offset too short to leave a free block is dropped and the partition starts with the
    // block, unless the style takes small offsets.
    if (disk->KeepsGapBefore(at - blockStart) || disk->UsesSmallOffset()) start = at;
  }
  if (start < disk->LowestStart()) start = disk->LowestStart();
  if (start >= blockEnd) return FDISK_FAIL(kErrInvalid);
  // Worked out again because LowestStart may have moved the start.
  const bool gapBefore = start > blockStart && disk->KeepsGapBefore(start - blockStart);

  // Widened before the product, as 4096 MiB no longer fits in 32 bits.
  const u64 size = req.bytes ? req.bytes : u64{req.mib} * kMiB;
  u64 end = blockEnd;
  if (size < blockEnd - start) {
    const u64 pad = disk->EndPad();
    const u64 want = start + size;
    // The sum is capped at the largest u64 instead of wrapping to a small end.
    end = m_disk->RoundDown(want > ~0ull - pad ? ~0ull : want + pad);
    if (end > blockEnd) end = blockEnd;
  }
  if (end <= start) return FDISK_FAIL(kErrInvalid);
  // A tail shorter than one cylinder gets no free block of its own.
  const bool gapAfter = end < blockEnd && blockEnd - end >= m_disk->cylinderSize;

  PARTITION_INFORMATION_EX entry{};
  entry.partitionStyle = m_entry.partitionStyle;
  entry.startingOffset = static_cast<i64>(start);
  entry.partitionLength = static_cast<i64>(end - start);
  entry.rewritePartition = 1;
  // Takes the lowest number no partition child uses: with 1, 2 and 4 taken, the new one is 3.
  for (u32 number = 1;; ++number) {
    bool used = false;
    for (CItem* c = disk->FirstChild(); c && !used; c = c->Next()) {
      const auto* item = static_cast<CExPartItem*>(c);
      used = !item->IsFree() && item->m_entry.partitionNumber == number;
    }
    if (!used) {
      entry.partitionNumber = number;
      break;
    }
  }
  if (Status st = disk->NameNewEntry(&entry)) return st;

  // Both free blocks are made before the tree is touched, so a failed allocation needs no tree
  // rollback.
  CExPartItem* before = gapBefore ? disk->NewFree(blockStart, start) : nullptr;
  CExPartItem* after = gapAfter ? disk->NewFree(end, blockEnd) : nullptr;
  if ((gapBefore && !before) || (gapAfter && !after)) {
    if (before) before->Release();
    if (after) after->Release();
    return FDISK_FAIL(kErrNoMemory);
  }
  const PARTITION_INFORMATION_EX saved = m_entry;
  if (before) disk->InsertChildAfter(Prev(), before);
  if (after) disk->InsertChildAfter(this, after);
  m_entry = entry;
  const Status st = disk->WriteFromTree(this);
  if (st) {
    m_entry = saved;
    for (CExPartItem* added : {before, after}) {
      if (!added) continue;
      added->Unlink();
      added->Release();
    }
    return st;
  }
  m_entry.rewritePartition = 0;
  if (out && outSize >= sizeof m_entry) {
    std::memcpy(out, &m_entry, sizeof m_entry);
    if (returned) *returned = sizeof m_entry;
  }
  disk->SetChanged(true);
  ReleaseTree(true, false);  // the block that took the entry leaves the tree; the host rescans
  return kOk;
}

// The freed range goes to the free neighbours: free 1-10, partition 10-20 and free 20-30 become
// one block 1-30 held by prev, and next leaves the tree. A single free neighbour grows over the
// range; with none, this item's own entry becomes a free one for the write.
Status CExPartItem::Delete() {
  if (IsFree()) return FDISK_FAIL(kErrInvalid);
  CExDiskItem* disk = DiskItem();
  if (Status st = disk->CheckTable()) return st;
  CExPartItem* prev = PrevItem();
  CExPartItem* next = NextItem();
  if (prev && !prev->IsFree()) prev = nullptr;
  if (next && !next->IsFree()) next = nullptr;
  const PARTITION_INFORMATION_EX saved = m_entry;
  const PARTITION_INFORMATION_EX prevSaved = prev ? prev->m_entry : saved;
  const PARTITION_INFORMATION_EX nextSaved = next ? next->m_entry : saved;
  CItem* before = Prev();
  if (prev && next) {
    prev->m_entry.partitionLength = static_cast<i64>(next->End() - prev->Start());
    next->Unlink();
  } else if (prev) {
    prev->m_entry.partitionLength = static_cast<i64>(End() - prev->Start());
  } else if (next) {
    // The length comes first because next->End() is worked out from the offset that the following
    // line changes.
    next->m_entry.partitionLength = static_cast<i64>(next->End() - Start());
    next->m_entry.startingOffset = m_entry.startingOffset;
  } else {
    m_entry = disk->FreeEntry(Start(), Length());
  }
  const bool becameFree = !prev && !next;
  // WriteFromTree walks the children, so an item that still holds a partition entry must be out of
  // the list.
  if (!becameFree) Unlink();
  const Status st = disk->WriteFromTree();
  if (st) {
    m_entry = saved;
    if (prev) prev->m_entry = prevSaved;
    if (next) next->m_entry = nextSaved;
    // This item goes back first, since next is put in after it.
    if (!becameFree) disk->InsertChildAfter(before, this);
    if (prev && next) disk->InsertChildAfter(this, next);
    return st;
  }
  if (prev) prev->TellListeners(0, 0);
  if (prev && next) next->ReleaseTree(true, false);
  if (next && !prev) next->TellListeners(0, 0);
  if (becameFree) disk->SetChanged(true);
  ReleaseTree(true, false);
  return kOk;
}

// The range may also grow, as when the partition beside it shrinks. Callers must not use the block
// afterwards, because it may have left the tree.
void CExPartItem::ShrinkFreeTo(u64 start, u64 end, u64 minimum) {
  if (end <= start || end - start < minimum) {
    ReleaseTree(true, false);
    return;
  }
  m_entry.startingOffset = static_cast<i64>(start);
  m_entry.partitionLength = static_cast<i64>(end - start);
  TellListeners(0, 0);
}

// Serves three codes with one calculation: the limits code builds the largest request itself, the
// check code reports how a request would be fitted, and the move code writes it. Requests are
// clamped to the room between low and high, and refused when no length is left.
Status CExPartItem::Resize(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (IsFree()) {
    FDiskPrintf(Log(), "Impossible to resize free block");
    return FDISK_FAIL(kErrInvalid);
  }
  CExDiskItem* disk = DiskItem();
  CExPartItem* prev = PrevItem();
  CExPartItem* next = NextItem();
  const bool prevFree = prev && prev->IsFree();
  const bool nextFree = next && next->IsFree();
  const u64 start = Start();
  const u64 end = End();
  // Room the partition may take: a free neighbour's whole block, up to a partition neighbour.
  const u64 low = prev ? (prevFree ? prev->Start() : prev->End()) : disk->AreaStart();
  const u64 high = next ? (nextFree ? next->End() : next->Start()) : disk->AreaEnd();

  ResizeRequest req;
  if (code == FDISK_IOCTL_GET_RESIZE_LIMITS) {
    // With free 100-200, this partition at 200-500 and free 500-600, the change is -100 and the
    // size 600 - 100 = 500. When the next item is a partition, the end stays where it is.
    req.startChange = prevFree ? -static_cast<i64>(start - prev->Start()) : 0;
    const u64 limitEnd = next && !nextFree ? end : high;
    req.size = limitEnd - (start + static_cast<u64>(req.startChange));
  } else {
    if (!in || inSize < 16) return FDISK_FAIL(kErrInvalid);
    std::memcpy(&req.startChange, in, 8);
    std::memcpy(&req.size, static_cast<const u8*>(in) + 8, 8);
  }
  u64 result[2] = {0, Length()};
  if (req.startChange == 0 && (req.size == Length() || req.size == kKeepEnd))
    return out ? PutRecord(out, outSize, returned, result, sizeof result) : kOk;

  u64 newStart = start;
  if (req.startChange < 0) {
    // Negated as unsigned, which also works for the smallest i64.
    const u64 back = 0 - static_cast<u64>(req.startChange);
    newStart = back > start ? 0 : start - back;
  } else if (req.startChange > 0) {
    const u64 ahead = static_cast<u64>(req.startChange);
    newStart = ahead > ~0ull - start ? ~0ull : start + ahead;
  }
  // An unmoved start is not rounded, so a partition with an unaligned start stays put.
  if (newStart != start) {
    newStart = m_disk->RoundUp(newStart);
    if (newStart < low) newStart = low;
  }
  u64 newEnd = end;
  if (req.size != kKeepEnd) {
    // The size counts from the rounded start, so moving the start with an unchanged size moves the
    // end too; kKeepEnd holds the end.
    newEnd = req.size > ~0ull - newStart ? ~0ull : m_disk->RoundUp(newStart + req.size);
    if (newEnd > high) newEnd = high;
  }
  if (newEnd <= newStart) return FDISK_FAIL(kErrInvalid);
  result[0] = newStart - start;  // two's complement of a move towards the disk's start
  result[1] = newEnd - newStart;
  if (code != FDISK_IOCTL_RESIZE_MOVE) return PutRecord(out, outSize, returned, result, sizeof result);

  const u32 shift = m_disk->shift;
  const u64 wantStart = start + static_cast<u64>(req.startChange);
  FDiskPrintf(Log(), "ResizeAndMove %s partition: 0x%llx 0x%llx => 0x%llx 0x%llx", disk->StyleWord(),
              static_cast<unsigned long long>(start >> shift), static_cast<unsigned long long>(Length() >> shift),
              static_cast<unsigned long long>(wantStart >> shift),
              static_cast<unsigned long long>((req.size == kKeepEnd ? end - wantStart : req.size) >> shift));
  if (newStart != start || newEnd != end) {
    PARTITION_INFORMATION_EX written{};
    // The table goes first; if that fails, the tree still shows the old range.
    if (Status st = disk->WriteResized(m_entry, newStart, newEnd - newStart, &written)) return st;
    m_entry = written;
    TellListeners(0, 0);
    Status st = kOk;
    if (newStart != start) {
      if (prevFree) {
        prev->ShrinkFreeTo(prev->Start(), newStart, m_disk->cylinderSize);
      } else if (newStart > low) {
        // There is no free neighbour to grow, so the gap gets a new block, whatever its size.
        CExPartItem* gap = disk->NewFree(low, newStart);
        if (gap)
          disk->InsertChildAfter(prev, gap);
        else
          st = FDISK_FAIL(kErrNoMemory);
      }
    }
    if (newEnd != end) {
      if (nextFree) {
        next->ShrinkFreeTo(newEnd, next->End(), m_disk->cylinderSize);
      } else if (high > newEnd) {
        CExPartItem* gap = disk->NewFree(newEnd, high);
        if (gap)
          disk->InsertChildAfter(this, gap);
        else
          st = FDISK_FAIL(kErrNoMemory);
      }
    }
    // The table is already written here, so this error means a free block is missing from the
    // tree, not that the partition kept its old range.
    if (st) return st;
  }
  return out ? PutRecord(out, outSize, returned, result, sizeof result) : kOk;
}

}  // namespace fdisk
