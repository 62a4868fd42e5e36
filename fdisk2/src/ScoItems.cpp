/*
 * Finds the divisions inside MBR partitions of type 0x63 and offers the recognised ones as items
 * that open as byte ranges. ReadScoDivisions fills one record per primary slot; a CScoItem built
 * from such a record turns it into CScoSliceItem children through BuildDivisions. The items work
 * from the record they were given, so a rescan rebuilds the children without reading the disk
 * again. Disk-level control codes climb from a division through its partition to that partition's
 * parent.
 */
#include "ScoItems.h"

#include <cstring>

#include "CMbrDiskItem.h"
#include "DiskContext.h"
#include "DlUtil.h"
#include "FDiskHooks.h"
#include "unixfs/Endian.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/scoitem r1"

namespace fdisk {

namespace {
using TORV::LoadLe16;
using TORV::LoadLe32;

constexpr u8 kTypeSco = 0x63;
constexpr u32 kTableSector = 42;
constexpr u32 kMarkerSector = 44;

struct Magic {
  u32 value;
  const char* name;
};
constexpr Magic kMagics[] = {{0xA060492A, "HTFS"}, {0xFD187E20, "AFS"}, {0xFD187E21, "EAFS"}};

Status ReadKiB(api::IDeviceRWBlock* disk, u64 sector, u8* buffer) {
  // The fixed 512 holds because ReadScoDivisions turns away disks of other sector sizes before it
  // reads.
  u64 offset = sector * 512;
  return disk->Read(&offset, buffer, 1024, 0);
}

// Codes 259 and 260 go to the parent item.
Status AskParent(CItem* item, u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (!item->Parent()) return FDISK_FAIL(kErrInvalid);
  return item->Parent()->IoCtl(code, in, inSize, out, outSize, returned);
}
}  // namespace

// Each slot is judged on its own: a failed check moves on to the next slot and leaves
// divisionOffset at 0. A real offset is at least 44, so 0 can stand for no divisions.
Status ReadScoDivisions(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, u32 sectorsPerTrack, u32 heads,
                        SCO_DIVISION_RECORD records[4]) {
  if (!disk || !records) return FDISK_FAIL(kErrInvalid);
  (void)memory;
  std::memset(records, 0, 4 * sizeof(SCO_DIVISION_RECORD));
  if (disk->GetSectorSize() != 512) return kOk;
  u8 mbr[512];
  u64 zero = 0;
  if (Status st = disk->Read(&zero, mbr, sizeof mbr, 0)) return FDISK_FAIL(st);
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return kOk;
  // A geometry record that the boot code points to overrides the drive's.
  const u16 at = LoadLe16(mbr + 2);
  // The bound keeps the bytes at 4 and 16 inside the sector; a zero in either leaves the caller's
  // geometry in force.
  if (at + 18u <= sizeof mbr && mbr[at] == 0x10 && mbr[at + 4] && mbr[at + 16]) {
    heads = mbr[at + 4];
    sectorsPerTrack = mbr[at + 16];
  }
  const u64 perCylinder = u64{heads} * sectorsPerTrack;
  if (!perCylinder) return kOk;

  u8 block[1024];
  for (u32 k = 0; k < 4; ++k) {
    const u8* e = mbr + 446 + 16 * k;
    const u32 start = LoadLe32(e + 8), count = LoadLe32(e + 12);
    // The table takes sectors 42 and 43, so a partition needs at least 44.
    if (e[4] != kTypeSco || count <= 43) continue;
    SCO_DIVISION_RECORD& r = records[k];
    if (ReadKiB(disk, u64{start} + kTableSector, block) || LoadLe16(block) != 0x1234) continue;
    for (u32 i = 0; i < 8; ++i) {
      r.divisions[i].start = LoadLe32(block + 2 + 8 * i);
      r.divisions[i].size = LoadLe32(block + 6 + 8 * i);
    }
    // Without a marker the area begins at sector 44 of the partition. With one, it begins the
    // stored count of tracks after the first track boundary at or past start + 52: start 63, 63
    // sectors per track and a count of 10 give 63 * (10 + 2) = 756.
    u64 area = u64{start} + kMarkerSector;
    if (ReadKiB(disk, u64{start} + kMarkerSector, block) == kOk && LoadLe16(block) == 0x4321)
      area = u64{sectorsPerTrack} * (LoadLe16(block + 2) + (u64{start} + sectorsPerTrack + 51) / sectorsPerTrack);
    // Rounds up to a cylinder boundary of the disk, then makes the result relative to the
    // partition. With 255 heads of 63 sectors, 756 rises to 16065, and taking off the start of 63
    // leaves 16002.
    const u64 offset = (area + perCylinder - 1) / perCylinder * perCylinder - start;
    if (offset > 0xFFFFFFFFull) continue;
    r.divisionOffset = static_cast<u32>(offset);
    r.entry.startingOffset = static_cast<i64>(u64{start} * 512);
    r.entry.partitionLength = static_cast<i64>(u64{count} * 512);
    r.entry.hiddenSectors = start;
    r.entry.partitionType = kTypeSco;
    r.entry.bootIndicator = (e[0] & 0x80) ? 1 : 0;
    r.entry.recognizedPartition = 1;
    // The eighth entry is kept as read but not probed. An unreadable block or unknown magic leaves
    // fileSystem zero, and BuildDivisions skips such a division.
    for (u32 i = 0; i < 7; ++i) {
      SCO_DIVISION& d = r.divisions[i];
      if (!d.size) continue;
      if (ReadKiB(disk, u64{start} + offset + 2ull * d.start, block)) continue;
      d.index = static_cast<u8>(i);
      const u32 magic = LoadLe32(block + 1016);
      for (const Magic& m : kMagics) {
        if (m.value != magic) continue;
        std::memcpy(d.fileSystem, m.name, std::strlen(m.name));
        std::memcpy(d.label, block + 950, sizeof d.label);
      }
    }
  }
  return kOk;
}

void DumpScoDivisions(void* log, const SCO_DIVISION_RECORD& r) {
  FDiskPrintf(log, "====================== Sco partition =====================================");
  FDiskPrintf(log, "  Parent offset : 0x%llx", static_cast<unsigned long long>(r.entry.startingOffset) >> 9);
  FDiskPrintf(log, "  DivisionOffset: 0x%x", r.divisionOffset);
  FDiskPrintf(log, "  Slices (1024 byte blocks)");
  FDiskPrintf(log, "-----------------------------------------");
  for (u32 i = 0; i < 8; ++i) {
    const SCO_DIVISION& d = r.divisions[i];
    // The precisions are needed because a four-letter fileSystem fills its array without a closing
    // NUL.
    FDiskPrintf(log, "%3u  0x%08x  0x%08x  %.4s  %.6s", i, d.start, d.size, d.fileSystem, d.label);
  }
}

// ---------------------------------------------------------------- SCO partition

CScoItem::CScoItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, CMbrDiskItem* disk,
                   const PARTITION_INFORMATION& entry, u32 tableIndex, const SCO_DIVISION_RECORD& record)
    : CMbrPartItem(manager, memory, log, disk, entry, tableIndex, true), m_record(record) {
  m_record.entry = entry;
}

void CScoItem::FillPayload(u8* payload) const { std::memcpy(payload, &m_record, sizeof m_record); }

// Only appends, so old children have to go first. When an allocation fails, the divisions added so
// far stay in the tree.
Status CScoItem::BuildDivisions() {
  DumpScoDivisions(Log(), m_record);
  for (u32 i = 0; i < 7; ++i) {
    const SCO_DIVISION& d = m_record.divisions[i];
    if (!d.size || !d.fileSystem[0]) continue;
    auto* slice = new (Memory())
        CScoSliceItem(Manager(), Memory(), Log(), Start(), d, m_record.divisionOffset);
    if (!slice) return FDISK_FAIL(kErrNoMemory);
    AppendChild(slice);
  }
  return kOk;
}

Status CScoItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status st = kOk;
  if (code == FDISK_IOCTL_GET_INFO && CommonIoCtl(code, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      ReleaseTree(true, true);
      return BuildDivisions();
    case FDISK_IOCTL_GET_DISK_NUMBER:
    case FDISK_IOCTL_GET_SECTOR_SIZE:
      return AskParent(this, code, in, inSize, out, outSize, returned);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

// ---------------------------------------------------------------- division

CScoSliceItem::CScoSliceItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, u64 parentStart,
                             const SCO_DIVISION& division, u32 divisionOffset)
    : CItem(manager, memory, log),
      m_parentStart(parentStart),
      m_division(division),
      m_divisionOffset(divisionOffset) {}

void CScoSliceItem::FillPayload(u8* payload) const { std::memcpy(payload, &m_division, sizeof m_division); }

Status CScoSliceItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  if (out) *out = nullptr;
  if (!Parent()) return FDISK_FAIL(kErrInvalid);
  u32 bytesPerSector = 0;
  // The shift applies to the sum of divisionOffset, in sectors, and twice the start. A partition
  // at byte 32256, offset 16002, start 100 and shift 9 give 32256 + 16202 * 512 = 8327680.
  const u32 shift =
      Parent()->IoCtl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &bytesPerSector, 4, nullptr) == kOk
          ? SectorSizeToShift(bytesPerSector)
          : 9;
  // Start and size are both counted in 1 KiB blocks; the division ends within its partition.
  const u64 start = m_parentStart + ((u64{m_divisionOffset} + 2ull * m_division.start) << shift);
  u64 length = u64{m_division.size} * 1024;
  // The cast holds because CScoItem, itself a CMbrPartItem, is what appends slices.
  const CMbrPartItem* parent = static_cast<const CMbrPartItem*>(Parent());
  // Checked before the length is cut, so that End() - start cannot wrap around.
  if (start >= parent->End()) return FDISK_FAIL(kErrInvalid);
  if (length > parent->End() - start) length = parent->End() - start;
  return OpenRange(GetDiskRWBlock(), Memory(), Log(), start, length, readOnly, out);
}

Status CScoSliceItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  if (!Parent()) return FDISK_FAIL(kErrInvalid);
  Status st = kOk;
  if (code == FDISK_IOCTL_GET_INFO && CommonIoCtl(code, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      return kOk;
    case FDISK_IOCTL_GET_DISK_NUMBER:
    case FDISK_IOCTL_GET_SECTOR_SIZE:
      return AskParent(this, code, in, inSize, out, outSize, returned);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
