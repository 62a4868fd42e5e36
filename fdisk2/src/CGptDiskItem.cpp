/*
 * Gives a GPT disk its item and keeps the MBR in sector 0 in step with the GPT when that MBR is
 * retained, meaning it mirrors partitions as well as guarding the disk. TakeLayout decides whether
 * the MBR counts as retained, and m_retained carries that answer to the other methods.
 * BeforeTreeWrite fits the MBR to a whole new layout, BeforeResizeWrite to one partition with a
 * new range, and RetainIoCtl turns the state on or off by request. Formatting to another style
 * goes through the manager's RebuildDisk, which replaces this item.
 */
#include "CGptDiskItem.h"

#include <cstring>

#include "CFDiskManager.h"
#include "CGptPartItem.h"
#include "DriveLayout.h"
#include "DriveLayoutWrite.h"
#include "FDiskHooks.h"
#include "SectorSnapshot.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CGptDiskItem r1"

namespace fdisk {

namespace {
constexpr u32 kRetainInputSize = 64;  // four partition GUIDs
constexpr u8 kTypeMirror = 0x06;           // MBR type of a partition mirrored beside the GPT

// Type 0 marks an empty slot, which must not match even if its start and length happen to agree.
bool SameRange(const PARTITION_INFORMATION& m, i64 start, i64 length) {
  return m.partitionType != 0 && m.startingOffset == start && m.partitionLength == length;
}

// The GPT's own entry of a retained MBR: type 0xEE from sector 1. It may reach
// to the end of the first mirrored partition, which it then stands for.
bool IsGptSlot(const PARTITION_INFORMATION& m, u32 bytesPerSector) {
  return m.partitionType == kTypeProtective && m.startingOffset == static_cast<i64>(bytesPerSector);
}

// Whether slot m mirrors the partition [start, start + length).
bool Mirrors(const PARTITION_INFORMATION& m, i64 start, i64 length, u32 bytesPerSector) {
  // The second test compares ends only. With 512-byte sectors, a GPT slot at 512 of length 2096640
  // ends at 2097152 and so mirrors a partition at 1048576 of length 1048576.
  return SameRange(m, start, length) ||
         (IsGptSlot(m, bytesPerSector) && m.startingOffset + m.partitionLength == start + length);
}
}  // namespace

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

Status CGptDiskItem::ReadMbr() {
  return ReadDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, &m_mbr, &m_mbrSize);
}

Status CGptDiskItem::TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) {
  m_gpt = layout.gpt;
  Status st = ReadMbr();
  // Only lack of memory stops the disk from being built. Any other failure to read the MBR just
  // means that nothing is retained.
  if (st == kErrNoMemory) return st;
  if (st == kOk && IsRetainedMbr(m_mbr, &layout)) {
    m_retained = 1;
    FDiskPrintf(Log(), "Retained Gpt layout:");
    DumpMbrLayout(Log(), m_disk.index, m_mbr);
    return kOk;
  }
  m_retained = 0;
  // Pointer and size are reset together, so that the next ReadMbr starts with no buffer.
  if (m_mbr) Memory()->Free(m_mbr);
  m_mbr = nullptr;
  m_mbrSize = 0;
  return kOk;
}

CExPartItem* CGptDiskItem::NewPart(const PARTITION_INFORMATION_EX& entry) {
  return new (Memory()) CGptPartItem(Manager(), Memory(), Log(), &m_disk, entry);
}

PARTITION_INFORMATION_EX CGptDiskItem::FreeEntry(u64 start, u64 length) const {
  PARTITION_INFORMATION_EX e{};
  e.partitionStyle = kStyleGpt;
  e.startingOffset = static_cast<i64>(start);
  e.partitionLength = static_cast<i64>(length);
  return e;
}

Status CGptDiskItem::CheckCreate(u32 partitions) const {
  // 127 partitions pass and 128 are refused. With a retained MBR, whose table has four slots, 3
  // pass and 4 are refused.
  if (partitions > 127) return FDISK_FAIL(kErrTooManyPartitions);
  if (m_retained && partitions > 3) return FDISK_FAIL(kErrNoPrimarySlot);
  return kOk;
}

Status CGptDiskItem::NameNewEntry(PARTITION_INFORMATION_EX* entry) const {
  entry->gpt.partitionType = kGuidBasicData;
  // The device makes the partition's GUID: the library has no random source of its own.
  if (Status st = CreateGuid(m_disk.device, &entry->gpt.partitionId)) return st;
  // An all-zero GUID is refused even when the device reported success, since it could not identify
  // the partition.
  if (IsZeroGuid(entry->gpt.partitionId)) return FDISK_FAIL(kErrInvalid);
  const char* name = "Basic data partition";
  // Widens the 20 ASCII characters one by one and writes no terminating zero, so the name field
  // must arrive zero-filled.
  for (u32 i = 0; name[i]; ++i) entry->gpt.name[i] = static_cast<char16_t>(name[i]);
  return kOk;
}

Status CGptDiskItem::SaveTable(SectorSnapshot* snapshot) const {
  // MBR, primary header, primary entry array, backup entry array, backup header:
  // one range per write, so that a range the disk refused does not keep the others from going back.
  const u64 sector = m_disk.BytesPerSector();
  // Rounded up to whole sectors: an array of 16384 bytes takes 32 sectors of 512 bytes or 4 of
  // 4096.
  const u64 array = (kGptArrayBytes + sector - 1) / sector;
  const u64 total = m_disk.drive.totalSectors;
  // The smallest disk holds one MBR, two headers and two arrays. With 32-sector arrays that is 67
  // sectors, where the primary array fills 2 to 33 and the backup array starts right behind it at
  // 67 - 1 - 32 = 34.
  if (total < 2 * array + 3) return FDISK_FAIL(kErrInvalid);
  const u64 ranges[][2] = {{0, 1}, {1, 1}, {2, array}, {total - 1 - array, array}, {total - 1, 1}};
  for (const auto& r : ranges)
    if (Status st = snapshot->Save(r[0] * sector, static_cast<u32>(r[1] * sector))) return st;
  return kOk;
}

// Works on a fresh copy of the MBR in three steps: clear slots whose partition is gone, give free
// slots to partitions without a mirror, then ask IsRetainedMbr whether the result still counts as
// retained. If it does, the edited slots are written; if not, a plain protective MBR replaces
// them.
Status CGptDiskItem::BeforeTreeWrite(const DRIVE_LAYOUT_INFORMATION_EX& layout) {
  if (!m_retained || layout.partitionCount > 4) return kOk;
  if (Status st = ReadMbr()) return st;
  if (m_mbr->partitionCount != 4) return kOk;
  PARTITION_INFORMATION* slots = m_mbr->partitionEntry;
  const u32 bps = m_disk.BytesPerSector();
  bool changed = false;
  // Entries that start at no partition any more go; the GPT's own entry stays.
  for (u32 i = 0; i < 4; ++i) {
    if (slots[i].partitionType == 0 || IsGptSlot(slots[i], bps)) continue;
    bool kept = false;
    // The start alone decides here, so a slot survives even if its partition's length differs.
    for (u32 j = 0; j < layout.partitionCount && !kept; ++j)
      kept = layout.partitionEntry[j].startingOffset == slots[i].startingOffset;
    if (kept) continue;
    slots[i] = PARTITION_INFORMATION{};
    // Emptied slots are marked too, so that the writer stores the cleared entry.
    slots[i].rewritePartition = 1;
    changed = true;
  }
  // Partitions without a mirror take the free slots.
  for (u32 j = 0; j < layout.partitionCount; ++j) {
    const PARTITION_INFORMATION_EX& p = layout.partitionEntry[j];
    bool mirrored = false;
    for (u32 i = 0; i < 4 && !mirrored; ++i) mirrored = Mirrors(slots[i], p.startingOffset, p.partitionLength, bps);
    if (mirrored) continue;
    u32 slot = 0;
    while (slot < 4 && slots[slot].partitionType != 0) ++slot;
    // No free slot is left, so the remaining partitions go without a mirror.
    if (slot == 4) break;
    PARTITION_INFORMATION& m = slots[slot];
    m = PARTITION_INFORMATION{};
    m.startingOffset = p.startingOffset;
    m.partitionLength = p.partitionLength;
    // Typed as the mirrors of a retained MBR are: a second 0xEE entry would
    // stay in MBRs the writer keeps in their own shape.
    m.partitionType = kTypeMirror;
    m.recognizedPartition = 1;
    m.rewritePartition = 1;
    // The start counted in sectors: 1048576 >> 9 = 2048.
    m.hiddenSectors = static_cast<u32>(static_cast<u64>(p.startingOffset) >> m_disk.shift);
    m.partitionNumber = p.partitionNumber;
    changed = true;
    // The search takes the lowest free slot, so filling slot 3 means the table is full.
    if (slot == 3) break;
  }
  // Judges the edited copy in memory, not what the disk holds at this point.
  const bool retained = IsRetainedMbr(m_mbr, &layout);
  // Nothing needs writing, but the flag still follows the fresh check.
  if (!changed) {
    m_retained = retained ? 1 : 0;
    return kOk;
  }
  if (retained) {
    FDiskPrintf(Log(), "Update retained mbr...");
  } else {
    FDiskPrintf(Log(), "Remove retained mbr. Create protective mbr...");
    // All four slots are cleared, mirrors included, before slot 0 becomes the protective entry.
    for (u32 i = 0; i < 4; ++i) {
      slots[i] = PARTITION_INFORMATION{};
      slots[i].rewritePartition = 1;
    }
    SetProtectiveEntry(&slots[0], m_disk.BytesPerSector());
  }
  DumpMbrLayout(Log(), m_disk.index, m_mbr);
  const Status st = SetDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, m_mbr);
  // Set only after a successful write, so that the flag keeps describing the MBR on the disk.
  if (st == kOk) m_retained = retained ? 1 : 0;
  return st;
}

// Takes the partition's old range to find its slot and gives that slot the new range. Only the
// first matching slot is changed, and without a match the MBR is not written.
Status CGptDiskItem::BeforeResizeWrite(const PARTITION_INFORMATION_EX& old, u64 start, u64 length) {
  if (!m_retained) return kOk;
  if (Status st = ReadMbr()) return st;
  const u32 slots = m_mbr->partitionCount < 4 ? m_mbr->partitionCount : 4;
  const u32 bps = m_disk.BytesPerSector();
  for (u32 i = 0; i < slots; ++i) {
    PARTITION_INFORMATION& m = m_mbr->partitionEntry[i];
    if (!Mirrors(m, old.startingOffset, old.partitionLength, bps)) continue;
    // Example: for a slot at 512 and a partition now at 1048576 with length 3145728, the end is
    // 4194304 and the slot's new length 4193792.
    if (IsGptSlot(m, bps)) {
      // The GPT's own entry keeps its start and follows the partition's end.
      m.partitionLength = static_cast<i64>(start + length) - m.startingOffset;
    } else {
      m.startingOffset = static_cast<i64>(start);
      m.partitionLength = static_cast<i64>(length);
      m.hiddenSectors = static_cast<u32>(start >> m_disk.shift);
    }
    m.rewritePartition = 1;
    FDiskPrintf(Log(), "Update retained mbr...");
    DumpMbrLayout(Log(), m_disk.index, m_mbr);
    const Status st = SetDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, m_mbr);
    // Cleared in the kept copy, so that a later write does not take this slot for a new change.
    m.rewritePartition = 0;
    return st;
  }
  return kOk;
}

Status CGptDiskItem::RetainIoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  // CAN_RETAIN and RETAIN need four GUIDs of 16 bytes each. UNRETAIN may come without input, and
  // its branch does not use guids.
  if (code != FDISK_IOCTL_UNRETAIN && (!in || inSize < kRetainInputSize)) return FDISK_FAIL(kErrInvalid);
  // The layout is read only when none is held yet, and then stays with the item for later calls.
  if (!m_layout) {
    if (Status st = ReadDriveLayoutEx(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize))
      return st;
  }
  Guid guids[4];
  if (in && inSize >= kRetainInputSize) std::memcpy(guids, in, sizeof guids);
  switch (code) {
    case FDISK_IOCTL_CAN_RETAIN:
      return PutU32(out, outSize, returned, CanRetain(Memory(), m_layout, guids) ? 1 : 0);
    case FDISK_IOCTL_RETAIN: {
      const Status st = RetainMbr(m_disk.device, Memory(), Log(), &m_disk.drive, m_layout, guids);
      if (st == kOk) m_retained = 1;
      return st;
    }
    default: {
      const Status st = UnretainMbr(m_disk.device, Memory(), Log(), &m_disk.drive, m_layout);
      if (st == kOk) m_retained = 0;
      return st;
    }
  }
}

Status CGptDiskItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  // Zeroed first, so that a failing code reports no output bytes.
  if (returned) *returned = 0;
  Status st = kOk;
  // The shared disk codes get the first chance; true means the code was handled and st holds its
  // result.
  if (DiskIoCtl(code, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_FORMAT_APT:
    case FDISK_IOCTL_CAN_MAKE_DYNAMIC:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_CAN_FORMAT_GPT:
    case FDISK_IOCTL_CAN_REVERT_BASIC:
      return PutU32(out, outSize, returned, 0);
    case FDISK_IOCTL_FORMAT_MBR:
    case FDISK_IOCTL_FORMAT_APT:
      st = code == FDISK_IOCTL_FORMAT_MBR ? FormatMbr(m_disk.device, Memory(), Log(), &m_disk.drive)
                                          : FormatApt(m_disk.device, Memory(), Log(), &m_disk.drive);
      // After a failed format this item stays in the tree; only success leads to its replacement.
      if (st) return st;
      return Manager()->RebuildDisk(this);  // this item is gone afterwards
    case FDISK_IOCTL_MAKE_DYNAMIC:
      st = MakeDynamic(m_disk.device, Memory(), Log(), &m_disk.drive);
      ReleaseTree(true, false);  // the disk now belongs to a dynamic group; the host rescans
      // st is a local, so it can still be returned after ReleaseTree has given up this item's
      // reference.
      return st;
    case FDISK_IOCTL_CAN_RETAIN:
    case FDISK_IOCTL_RETAIN:
    case FDISK_IOCTL_UNRETAIN:
      return RetainIoCtl(code, in, inSize, out, outSize, returned);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
