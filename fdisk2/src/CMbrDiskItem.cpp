/*
 * Turns the partition table of one MBR disk into a tree of partition and free-block items, and
 * turns that tree back into a table. Reading fills m_layout, then BuildChildren places the primary
 * slots in disk order and hands an extended partition to BuildLogicalChain. Writing goes the other
 * way: an item edits the tree and calls WriteFromTree, which works out the EBR positions,
 * assembles a new layout and stores it with rollback. CheckTable compares tree and disk and
 * refreshes m_layout, so it belongs before such an edit.
 */
#include "CMbrDiskItem.h"

#include <cstring>

#include "CFDiskManager.h"
#include "CMbrPartItem.h"
#include "DriveLayout.h"
#include "DriveLayoutWrite.h"
#include "FDiskHooks.h"
#include "ScoItems.h"
#include "SectorSnapshot.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CMbrDiskItem r1"

namespace fdisk {

CMbrDiskItem::CMbrDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log,
                           api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive)
    : CItem(manager, memory, log) {
  m_disk.Init(disk, diskIndex, drive);
}

CMbrDiskItem::~CMbrDiskItem() {
  if (m_layout) Memory()->Free(m_layout);
}

void CMbrDiskItem::FillPayload(u8* payload) const {
  std::memcpy(payload, &m_disk.drive, sizeof m_disk.drive);
  // The signature sits at offset 160 and the reserved word at 164, which together end the record
  // at the 168 bytes that PayloadSize announces.
  std::memcpy(payload + 160, &m_signature, 4);
  std::memcpy(payload + 164, &m_reserved, 4);
}

Status CMbrDiskItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  return OpenRange(m_disk.device, Memory(), Log(), 0, m_disk.TotalBytes(), readOnly, out);
}

namespace {
bool HasPartitions(const CItem* parent) {
  for (CItem* c = parent->FirstChild(); c; c = c->Next())
    if (!static_cast<CMbrPartItem*>(c)->IsFree()) return true;
  return false;
}
}  // namespace

Status CMbrDiskItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status st = kOk;
  // Both helpers return true when they have dealt with the code and leave the result in st, so the
  // switch sees just the codes that neither of them took.
  if (CommonIoCtl(code, out, outSize, returned, &st)) return st;
  if (code != FDISK_IOCTL_GET_START_SECTOR && code != FDISK_IOCTL_MAP_SECTORS &&
      m_disk.DiskIoCtl(code, out, outSize, returned, &st))
    return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      // The old children must go first because BuildChildren appends to whatever is there. This
      // item itself has to outlive the call, since it is filled again right after.
      ReleaseTree(true, true);
      return ReadAndBuild();
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_REVERT_BASIC:
      return PutU32(out, outSize, returned, 0);
    case FDISK_IOCTL_FORMAT_MBR:
    case FDISK_IOCTL_REVERT_BASIC:
      return FDISK_FAIL(kErrInvalid);
    case FDISK_IOCTL_CAN_FORMAT_GPT:
    case FDISK_IOCTL_CAN_FORMAT_APT:
    case FDISK_IOCTL_CAN_MAKE_DYNAMIC:
      // Free blocks do not count as partitions, so a disk whose children are all free blocks still
      // answers 1.
      return PutU32(out, outSize, returned, HasPartitions(this) ? 0 : 1);
    case FDISK_IOCTL_FORMAT_GPT:
    case FDISK_IOCTL_FORMAT_APT: {
      const Status formatted = code == FDISK_IOCTL_FORMAT_GPT
                                   ? FormatGpt(m_disk.device, Memory(), Log(), &m_disk.drive)
                                   : FormatApt(m_disk.device, Memory(), Log(), &m_disk.drive);
      if (formatted) return formatted;
      return Manager()->RebuildDisk(this);  // replaces this item
    }
    case FDISK_IOCTL_MAKE_DYNAMIC: {
      // The status is held in a local because the tree, this item included, is released before the
      // return.
      const Status converted = MakeDynamic(m_disk.device, Memory(), Log(), &m_disk.drive);
      ReleaseTree(true, false);  // the disk reappears as a dynamic disk on the next scan
      return converted;
    }
    default:
      return FDISK_FAIL(kErrNotImplemented);
  }
}

Status CMbrDiskItem::ReadAndBuild() {
  Status st = ReadDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize);
  if (st) return st;
  return BuildChildren();
}

Status CMbrDiskItem::RescanChain(CMbrPartItem* extended) {
  Status st = ReadDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize);
  if (st) return st;
  return m_layout->partitionCount > 4 ? BuildLogicalChain(extended) : kOk;
}

// Describes the range [start, end) with a zeroed entry, and the partition type left at 0 is what
// marks the item as free. Callers test that end lies beyond start, as the length is an unsigned
// difference. The table index 0 has no meaning for such an item.
Status CMbrDiskItem::AddFreeBlock(CItem* parent, u64 start, u64 end, bool inPrimary) {
  PARTITION_INFORMATION e{};
  e.startingOffset = static_cast<i64>(start);
  e.partitionLength = static_cast<i64>(end - start);
  auto* item = new (Memory()) CMbrPartItem(Manager(), Memory(), Log(), this, e, 0, inPrimary);
  if (!item) return FDISK_FAIL(kErrNoMemory);
  parent->AppendChild(item);
  return kOk;
}

Status CMbrDiskItem::BuildChildren() {
  if (!m_layout) return FDISK_FAIL(kErrInvalid);
  // Kept so that WriteFromTree can put the same signature into the table it builds.
  m_signature = m_layout->signature;
  SCO_DIVISION_RECORD scoRecords[4];
  // A failed read of the division tables is no error here: it just means that each partition
  // becomes an ordinary item.
  const bool haveSco = ReadScoDivisions(m_disk.device, Memory(), m_disk.drive.sectorsPerTrack,
                                        m_disk.drive.tracksPerCylinder, scoRecords) == kOk;
  // Non-empty primary slots ordered by start (ties keep the lower slot).
  u32 order[4];
  u32 n = 0;
  const u32 primaries = m_layout->partitionCount < 4 ? m_layout->partitionCount : 4;
  for (u32 i = 0; i < primaries; ++i) {
    if (m_layout->partitionEntry[i].partitionType == 0) continue;
    u32 at = n++;
    // Insertion sort on slot numbers. With slot 0 at 1000, slot 1 empty, slot 2 at 500 and slot 3
    // at 1000, order grows as 0, then 2 0, then 2 0 3; the strict comparison leaves slot 3 behind
    // slot 0.
    while (at > 0 && m_layout->partitionEntry[order[at - 1]].startingOffset >
                         m_layout->partitionEntry[i].startingOffset) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
  }
  const u64 cylinder = m_disk.cylinderSize;
  // The first track holds the MBR and is not offered as free space.
  u64 runEnd = m_disk.trackSize;
  for (u32 k = 0; k < n; ++k) {
    const PARTITION_INFORMATION& e = m_layout->partitionEntry[order[k]];
    const u64 start = static_cast<u64>(e.startingOffset);
    // The first test keeps the unsigned subtraction from wrapping when partitions overlap. A gap
    // of one cylinder or less gets no item: with a 32256-byte track and an 8225280-byte cylinder,
    // a first partition at 1048576 leaves 1016320 bytes, which are skipped.
    if (start > runEnd && start - runEnd > cylinder) {
      if (Status st = AddFreeBlock(this, runEnd, start, true)) return st;
    }
    // A type-0x63 partition with a division table becomes a SCO item.
    const SCO_DIVISION_RECORD& sco = scoRecords[order[k]];
    // The division records are looked up by table slot, not by the position k in disk order. Link
    // types are excluded so that an extended partition always takes the other branch and gets its
    // logical chain.
    if (haveSco && sco.divisionOffset != 0 && !IsLinkType(e.partitionType)) {
      auto* item = new (Memory()) CScoItem(Manager(), Memory(), Log(), this, e, order[k], sco);
      if (!item) return FDISK_FAIL(kErrNoMemory);
      AppendChild(item);
      // The item is attached before its divisions are built, so on failure the tree still holds it
      // and it is not left without an owner.
      if (Status st = item->BuildDivisions()) return st;
    } else {
      auto* item = new (Memory()) CMbrPartItem(Manager(), Memory(), Log(), this, e, order[k], true);
      if (!item) return FDISK_FAIL(kErrNoMemory);
      AppendChild(item);
      if (item->IsExtended()) {
        if (Status st = BuildLogicalChain(item)) return st;
      }
    }
    const u64 end = m_disk.RoundUp(start + static_cast<u64>(e.partitionLength));
    runEnd = end;
  }
  const u64 diskEnd = m_disk.TotalBytes();
  if (diskEnd > runEnd && diskEnd - runEnd > cylinder) {
    if (Status st = AddFreeBlock(this, runEnd, diskEnd, true)) return st;
  }
  // The tree has just been taken from the disk, so nothing in it counts as changed.
  SetChanged(false);
  return kOk;
}

namespace {
// Where a legacy layout read its group of entries g (g >= 1) from: the first
// link of group g - 1, which for group 1 is the extended partition itself. 0 when unknown.
u64 TableSectorOf(const DRIVE_LAYOUT_INFORMATION& layout, u32 group) {
  // Entries come in groups of four, one group for each table. For entry 9 the group is 2, so the
  // link is searched in entries 4 to 7. A group that starts beyond the end of the layout gives 0.
  if (group == 0 || 4 * group > layout.partitionCount) return 0;
  for (u32 k = 4 * (group - 1); k < 4 * group; ++k)
    if (IsLinkType(layout.partitionEntry[k].partitionType))
      return static_cast<u64>(layout.partitionEntry[k].startingOffset);
  return 0;
}

// Whether logical entry a comes before logical entry b on the disk (ties: chain order).
bool DiskOrderBefore(const DRIVE_LAYOUT_INFORMATION& layout, u32 a, u32 b) {
  // The index breaks ties, so two different entries never compare as equal. BuildLogicalChain
  // relies on this to visit both of two entries with the same start and still come to an end.
  const i64 sa = layout.partitionEntry[a].startingOffset, sb = layout.partitionEntry[b].startingOffset;
  return sa < sb || (sa == sb && a < b);
}
}  // namespace

Status CMbrDiskItem::BuildLogicalChain(CMbrPartItem* extended) {
  if (!m_layout) return FDISK_FAIL(kErrInvalid);
  const DRIVE_LAYOUT_INFORMATION& layout = *m_layout;
  const u64 cylinder = m_disk.cylinderSize;
  // The first track of the extended partition is left out of the free space because an EBR sits at
  // its start.
  u64 runEnd = m_disk.RoundUp(extended->Start() + m_disk.trackSize);
  // The chain need not follow the disk (a tool that adds a logical partition in
  // front of the others links it last), so the children and the free space
  // between them come from the logical partitions taken in disk order.
  constexpr u32 kNone = ~0u;
  // Each pass picks the lowest entry that comes after the previous pick, so no sorted copy is
  // needed. With entry 4 at 900, entry 8 at 300 and entry 12 at 600 the passes take 8, 12 and 4,
  // and the next one finds nothing and leaves the loop.
  for (u32 previous = kNone;;) {
    u32 next = kNone;
    for (u32 i = 4; i < layout.partitionCount; ++i) {
      const u8 type = layout.partitionEntry[i].partitionType;
      if (type == 0 || IsLinkType(type)) continue;
      if (previous != kNone && !DiskOrderBefore(layout, previous, i)) continue;
      if (next == kNone || DiskOrderBefore(layout, i, next)) next = i;
    }
    if (next == kNone) break;
    previous = next;
    const PARTITION_INFORMATION& e = layout.partitionEntry[next];
    const u64 start = static_cast<u64>(e.startingOffset);
    // A free block before a partition stops at the partition's EBR when that lies in the gap.
    const u64 ebr = TableSectorOf(layout, next / 4);
    // With runEnd 100 and start 200, an EBR at 180 ends the free block at 180, while one at 50
    // lies outside the gap and the block runs to 200. An unknown EBR is 0 and also falls back to
    // start.
    const u64 gapEnd = ebr > runEnd && ebr <= start ? ebr : start;
    if (gapEnd > runEnd && gapEnd - runEnd > cylinder) {
      if (Status st = AddFreeBlock(extended, runEnd, gapEnd, false)) return st;
    }
    // One more track is kept behind the partition for the EBR of a following one.
    const u64 end = m_disk.RoundUp(start + static_cast<u64>(e.partitionLength) + m_disk.trackSize);
    // Overlapping entries must not pull the end of the used space backwards, or the next free
    // block would cover a partition.
    if (end > runEnd) runEnd = end;
    auto* item = new (Memory()) CMbrPartItem(Manager(), Memory(), Log(), this, e, 0, false);
    if (!item) return FDISK_FAIL(kErrNoMemory);
    extended->AppendChild(item);
  }
  const u64 extEnd = extended->End();
  // For an extended partition without logical ones, runEnd still has its starting value, so this
  // block covers all space after the first track.
  if (extEnd > runEnd && extEnd - runEnd > cylinder) {
    if (Status st = AddFreeBlock(extended, runEnd, extEnd, false)) return st;
  }
  extended->SetChanged(false);
  return kOk;
}

// ---------------------------------------------------------------- writing

namespace {

bool HasItemFor(const CItem* parent, const PARTITION_INFORMATION& e) {
  for (CItem* c = parent->FirstChild(); c; c = c->Next()) {
    // Start and length identify a partition; the type is not compared, so a changed type alone
    // does not count as a changed table.
    const CMbrPartItem* p = MbrPart(c);
    if (!p->IsFree() && p->Entry().startingOffset == e.startingOffset &&
        p->Entry().partitionLength == e.partitionLength)
      return true;
  }
  return false;
}

u32 CountPartitions(const CItem* parent) {
  u32 n = 0;
  for (CItem* c = parent->FirstChild(); c; c = c->Next()) n += MbrPart(c)->IsFree() ? 0 : 1;
  return n;
}

constexpr const char* kTreeInconsistent = "Mbr: the partition tree cannot be written as a table";
constexpr u32 kMaxLogical = 127;  // one EBR each, within the readers' 128 table sectors
}  // namespace

// The answer comes from m_layout, so it is as fresh as the last read. WriteFromTree uses it when
// its own choice of position does not fit.
u64 CMbrDiskItem::ExistingEbr(u64 logicalStart) const {
  if (!m_layout) return 0;
  for (u32 i = 4; i < m_layout->partitionCount; ++i) {
    const PARTITION_INFORMATION& e = m_layout->partitionEntry[i];
    if (e.partitionType != 0 && !IsLinkType(e.partitionType) && static_cast<u64>(e.startingOffset) == logicalStart)
      return TableSectorOf(*m_layout, i / 4);
  }
  return 0;
}

Status CMbrDiskItem::CheckTable() {
  if (Status st = ReadDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize)) return st;
  CMbrPartItem* extended = nullptr;
  for (CItem* c = FirstChild(); c; c = c->Next())
    if (MbrPart(c)->IsExtended()) extended = MbrPart(c);
  u32 entries = 0;
  for (u32 i = 0; i < m_layout->partitionCount; ++i) {
    const PARTITION_INFORMATION& e = m_layout->partitionEntry[i];
    // Links after the fourth entry just join the tables of the chain and have no item. The
    // extended partition in the first four entries does have one and is counted.
    if (e.partitionType == 0 || (i >= 4 && IsLinkType(e.partitionType))) continue;
    const CItem* parent = i < 4 ? static_cast<const CItem*>(this) : extended;
    if (!parent || !HasItemFor(parent, e)) return FDISK_FAIL(kErrTableChanged);
    ++entries;
  }
  // The loop proved that each entry has an item; comparing the totals catches the reverse case,
  // such as three partition items for two entries.
  const u32 items = CountPartitions(this) + (extended ? CountPartitions(extended) : 0);
  return items == entries ? kOk : FDISK_FAIL(kErrTableChanged);
}

// The caller edits the tree first and must undo that edit itself on failure, since just the
// sectors are put back here. Until the snapshot is complete, the new table exists in memory alone.
Status CMbrDiskItem::WriteFromTree(CMbrPartItem* created) {
  const u64 sector = m_disk.BytesPerSector();
  const u64 track = m_disk.trackSize;
  const u32 shift = m_disk.shift;
  // The tree must describe a table: one extended partition at most, four
  // primary-table partitions at most in distinct slots, no two free blocks in a
  // row, logical partitions in ascending order.
  CMbrPartItem* extended = nullptr;
  CMbrPartItem* slots[4] = {};
  bool prevFree = false;
  for (CItem* c = FirstChild(); c; c = c->Next()) {
    CMbrPartItem* p = MbrPart(c);
    const bool free = p->IsFree();
    if (free && prevFree) return FDISK_FAIL(kErrInvalid);
    prevFree = free;
    if (free) continue;
    // A partition must not cover sector 0, where the MBR lives, and two partitions cannot share a
    // slot.
    if (p->Start() < sector || p->TableIndex() > 3 || slots[p->TableIndex()]) return FDISK_FAIL(kErrInvalid);
    slots[p->TableIndex()] = p;
    if (p->IsExtended()) {
      if (extended) return FDISK_FAIL(kErrInvalid);
      extended = p;
    }
  }
  CMbrPartItem* logical[kMaxLogical];
  u64 ebr[kMaxLogical];
  u32 logicals = 0;
  if (extended) {
    prevFree = false;
    u64 prevEnd = extended->Start();
    for (CItem* c = extended->FirstChild(); c; c = c->Next()) {
      CMbrPartItem* p = MbrPart(c);
      const bool free = p->IsFree();
      if (free && prevFree) return FDISK_FAIL(kErrInvalid);
      prevFree = free;
      if (free) continue;
      if (logicals == kMaxLogical) return FDISK_FAIL(kErrInvalid);
      // The EBR goes 1 MiB before the partition when there is that much room
      // after the previous one, else one track before; never into a partition.
      const u64 start = p->Start();
      // With the previous partition ending at 9 MiB, a start of 10 MiB puts the EBR at 9 MiB. A
      // start of 9.5 MiB leaves too little room, so the EBR goes one track before it.
      u64 at = start >= prevEnd + (1u << 20) ? start - (1u << 20) : start >= track ? start - track : 0;
      // Tables packed tighter than that keep the EBR where the disk has it.
      if (at < prevEnd) at = ExistingEbr(start);
      // An unknown existing EBR comes back as 0, which is below prevEnd, so it is refused here as
      // well.
      if (start < prevEnd || at < prevEnd || at >= start || p->End() > extended->End()) {
        FDiskPrintf(Log(), "%s: no room for the EBR of [0x%llx, 0x%llx)", kTreeInconsistent,
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(p->End()));
        return FDISK_FAIL(kErrInvalid);
      }
      ebr[logicals] = at;
      logical[logicals++] = p;
      prevEnd = p->End();
    }
  }

  const u64 extStart = extended ? extended->Start() : 0;
  // The MBR entry points at the start of the extended partition, so a table has to be there. When
  // the first logical partition keeps its EBR elsewhere, or there is no logical partition, an
  // extra table without a partition of its own fills that place.
  const bool head = extended && (logicals == 0 || ebr[0] != extStart);
  // Two logical partitions with a head table need four tables, or 16 entries: 0 to 3 for the MBR,
  // 4 to 7 for the head with its link in 5, 8 to 11 for the first partition with its link in 9,
  // and 12 to 15 for the last one, which has no link.
  const u32 tables = 1 + (head ? 1 : 0) + logicals;
  DRIVE_LAYOUT_INFORMATION* layout = nullptr;
  u32 layoutSize = 0;
  if (Status st = EnsureLegacyLayout(Memory(), &layout, &layoutSize, LegacyLayoutSize(4 * tables + 8))) return st;
  // Frees the new layout on each of the many return paths below.
  struct Free {
    api::IMemoryManager* m;
    DRIVE_LAYOUT_INFORMATION* p;
    ~Free() { m->Free(p); }
  } freeLayout{Memory(), layout};
  layout->partitionCount = 4 * tables;
  PARTITION_INFORMATION* e = layout->partitionEntry;
  for (u32 i = 0; i < 4; ++i) {
    if (!slots[i]) continue;
    e[i] = slots[i]->Entry();
    e[i].hiddenSectors = static_cast<u32>(slots[i]->Start() >> shift);
  }
  // A link covers the range from the next EBR to the end of its partition, and its sector offset
  // counts from the start of the extended partition. With 512-byte sectors, an EBR 50 MiB into it
  // gives 102400.
  auto link = [&](PARTITION_INFORMATION& l, u32 k) {
    l.partitionType = kTypeExtended;
    l.startingOffset = static_cast<i64>(ebr[k]);
    l.partitionLength = static_cast<i64>(logical[k]->End() - ebr[k]);
    l.hiddenSectors = static_cast<u32>((ebr[k] - extStart) >> shift);
  };
  u32 t = 1;
  if (head) {
    if (logicals) link(e[4 * t + 1], 0);
    ++t;
  }
  for (u32 k = 0; k < logicals; ++k, ++t) {
    e[4 * t] = logical[k]->Entry();
    // For a logical partition the offset counts from its own EBR, so a distance of 1 MiB gives
    // 2048 with 512-byte sectors.
    e[4 * t].hiddenSectors = static_cast<u32>((logical[k]->Start() - ebr[k]) >> shift);
    if (k + 1 < logicals) link(e[4 * t + 1], k + 1);
  }
  for (u32 i = 0; i < layout->partitionCount; ++i) e[i].rewritePartition = 1;
  layout->signature = m_signature ? m_signature : NewMbrSignature(m_disk.device);

  // Everything the write may change: sector 0 (boot sector and MBR), the EBRs
  // and the new partition's first sectors.
  SectorSnapshot saved(m_disk.device, Memory());
  if (Status st = saved.Save(0, 512)) return st;
  if (head)
    if (Status st = saved.Save(extStart, 512)) return st;
  for (u32 k = 0; k < logicals; ++k)
    if (Status st = saved.Save(ebr[k], 512)) return st;
  // A new extended partition is not wiped because its first sector receives an EBR in this same
  // write.
  const bool wipe = created && !created->IsExtended();
  if (wipe) {
    const u32 deviceSector = m_disk.device->GetSectorSize() < 512 ? 512 : m_disk.device->GetSectorSize();
    // The old contents must be saved before the wipe, otherwise Restore could not bring them back.
    if (Status st = saved.Save(created->Start(), 3 * deviceSector)) return st;
    if (Status st = WipeSectors(m_disk.device, Memory(), created->Start())) {
      saved.Restore();
      return st;
    }
  }
  Status st = WriteBootSector(m_disk.device, Memory(), false);
  if (st == kOk) {
    FDiskPrintf(Log(), "Set new drivelayout...");
    DumpMbrLayout(Log(), m_disk.index, layout);
    st = SetDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, layout);
  }
  if (st) {
    saved.Restore();
    return st;
  }
  // Taken over after success only, so a newly made signature is not remembered when the write
  // failed.
  m_signature = layout->signature;
  for (CItem* c = FirstChild(); c; c = c->Next()) {
    MbrPart(c)->ClearRewrite();
    if (MbrPart(c)->IsExtended())
      for (CItem* l = c->FirstChild(); l; l = l->Next()) MbrPart(l)->ClearRewrite();
  }
  return kOk;
}

}  // namespace fdisk
