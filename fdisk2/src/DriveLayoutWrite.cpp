/*
 * Writes partition tables: MBR, GPT and Apple map, plus the hybrid MBR of a GPT disk, and builds
 * the layouts for formatting a disk and for turning it dynamic or back to basic. The format and
 * conversion functions build a layout in memory and hand it to SetDriveLayoutEx or SetDriveLayout.
 * These ask the device first, except for Apple maps and for GPT disks with a retained MBR, and
 * fall back to the sector writers here when the device answers kErrNotImplemented. In MBR-form
 * layouts only entries marked rewritePartition change on disk, so a builder must set that flag on
 * each slot it changes or clears.
 */
#include "DriveLayoutWrite.h"

#include <cstdint>
#include <cstring>

#include "DlUtil.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"
#include "unixfs/Endian.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/dlwrite r1"

namespace fdisk {

namespace {
using ull = unsigned long long;
using TORV::LoadLe32;
using TORV::StoreLe16;
using TORV::StoreLe32;
using TORV::StoreLe64;

// The Apple map image is 64 blocks of 512 bytes: block 0 for the disk descriptor and blocks 1 to
// 63 for one map entry each, which is why kAptMaxEntries is 63. Change the two together.
constexpr u32 kAptBytes = 32768;
constexpr u32 kAptMaxEntries = 63;
// This is 2^41 bytes, or 2^32 blocks of 512 bytes. An end below it therefore gives a block number
// that fits the 32-bit fields of the map.
constexpr u64 kAptLimit = 0x20000000000ull;
constexpr u8 kTypeDynamic = 0x42;

// MbrBootProgram.S, assembled.
const u8 kMbrBootProgram[] = {
  0xfa, 0x31, 0xc0, 0x8e, 0xd0, 0xbc, 0x00, 0x7c, 0x8e, 0xd8, 0x8e, 0xc0,
  0xfb, 0xfc, 0xbe, 0x00, 0x7c, 0xbf, 0x00, 0x06, 0xb9, 0x00, 0x01, 0xf3,
  0xa5, 0xea, 0x1e, 0x06, 0x00, 0x00, 0xbe, 0xbe, 0x07, 0xb9, 0x04, 0x00,
  0x80, 0x3c, 0x80, 0x74, 0x11, 0x80, 0x3c, 0x00, 0x75, 0x07, 0x83, 0xc6,
  0x10, 0xe2, 0xf1, 0xcd, 0x18, 0xbe, 0xa4, 0x06, 0xeb, 0x59, 0x89, 0xf7,
  0xbb, 0xaa, 0x55, 0xb4, 0x41, 0xcd, 0x13, 0x72, 0x27, 0x81, 0xfb, 0x55,
  0xaa, 0x75, 0x21, 0xf6, 0xc1, 0x01, 0x74, 0x1c, 0x89, 0xe5, 0x66, 0x6a,
  0x00, 0x66, 0xff, 0x75, 0x08, 0x6a, 0x00, 0x68, 0x00, 0x7c, 0x6a, 0x01,
  0x6a, 0x10, 0x89, 0xe6, 0xb4, 0x42, 0xcd, 0x13, 0x89, 0xec, 0xeb, 0x0e,
  0x8a, 0x75, 0x01, 0x8b, 0x4d, 0x02, 0xb8, 0x01, 0x02, 0xbb, 0x00, 0x7c,
  0xcd, 0x13, 0x89, 0xfe, 0x72, 0x0d, 0x81, 0x3e, 0xfe, 0x7d, 0x55, 0xaa,
  0x75, 0x0a, 0xea, 0x00, 0x7c, 0x00, 0x00, 0xbe, 0xbc, 0x06, 0xeb, 0x03,
  0xbe, 0xdb, 0x06, 0xac, 0x84, 0xc0, 0x74, 0x09, 0xb4, 0x0e, 0xbb, 0x07,
  0x00, 0xcd, 0x10, 0xeb, 0xf2, 0xf4, 0xeb, 0xfd, 0x49, 0x6e, 0x76, 0x61,
  0x6c, 0x69, 0x64, 0x20, 0x70, 0x61, 0x72, 0x74, 0x69, 0x74, 0x69, 0x6f,
  0x6e, 0x20, 0x74, 0x61, 0x62, 0x6c, 0x65, 0x00, 0x45, 0x72, 0x72, 0x6f,
  0x72, 0x20, 0x6c, 0x6f, 0x61, 0x64, 0x69, 0x6e, 0x67, 0x20, 0x6f, 0x70,
  0x65, 0x72, 0x61, 0x74, 0x69, 0x6e, 0x67, 0x20, 0x73, 0x79, 0x73, 0x74,
  0x65, 0x6d, 0x00, 0x4d, 0x69, 0x73, 0x73, 0x69, 0x6e, 0x67, 0x20, 0x6f,
  0x70, 0x65, 0x72, 0x61, 0x74, 0x69, 0x6e, 0x67, 0x20, 0x73, 0x79, 0x73,
  0x74, 0x65, 0x6d, 0x00
};
// The disk signature starts at byte 440 of the boot sector, so a longer program would overwrite it
// and then the partition table.
static_assert(sizeof kMbrBootProgram <= 440);

// Returns the device's status as it came; callers wrap it in FDISK_FAIL and log it where they have
// a log. The device gets the address of the local copy of offset, so the caller's value cannot
// change.
Status WriteAt(api::IDeviceRWBlock* disk, u64 offset, const void* buffer, u32 bytes) {
  return disk->Write(&offset, buffer, bytes, 0);
}

// A buffer from the memory interface, freed with the holder.
template <typename T>
struct Held {
  // The pointer and size are open to callers because functions such as ReadDriveLayout take their
  // addresses and may put another buffer in place. That buffer must come from this same memory
  // interface, since the destructor frees it there.
  api::IMemoryManager* memory;
  T* p = nullptr;
  u32 size = 0;
  explicit Held(api::IMemoryManager* m) : memory(m) {}
  // Copying is off because two holders of one pointer would free it twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) memory->Free(p);
  }
  // Frees the old buffer before asking for the new one, so earlier contents are lost even when the
  // call fails, and p is then null. Zero bytes or more than 32 bits can express count as out of
  // memory. The new buffer is zeroed, and the table builders rely on that for the fields they
  // don't set.
  Status Alloc(u64 bytes) {
    if (p) memory->Free(p);
    p = nullptr;
    size = 0;
    if (bytes == 0 || bytes > 0xFFFFFFFFull) return FDISK_FAIL(kErrNoMemory);
    p = static_cast<T*>(memory->Alloc(static_cast<u32>(bytes), api::IMemoryManager::kAllocZeroed));
    if (!p) return FDISK_FAIL(kErrNoMemory);
    size = static_cast<u32>(bytes);
    return kOk;
  }
};

// Asks the device to take up the new table. By now the table is already on the disk, so a failure
// is only logged and doesn't turn the write into an error.
void UpdateProperties(api::IDeviceRWBlock* disk, void* log, const FDISK_DRIVE_INFO& drive) {
  u32 returned = 0;
  if (disk->IoControl(FDISK_DEV_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned))
    FDiskPrintf(log, "Unable to update disk %d properties.", static_cast<int>(drive.diskNumber));
}

// Partition types that survive a conversion: RevertToBasic leaves such primary entries alone, and
// DynamicMbr accepts at most one and starts the dynamic area behind it.
bool IsSystemType(u8 t) { return t == 0x12 || t == 0xDE || t == kTypeProtective || t == 0xFE; }

// Compares a fixed-size field with a text over the length TrimRight gives. Both lengths must
// agree, so a longer field that merely begins with the text does not match.
bool TextIs(const char* field, u32 size, const char* text) {
  const u32 n = static_cast<u32>(std::strlen(text));
  return TrimRight(field, size) == n && std::memcmp(field, text, n) == 0;
}

// Pads with zeros and cuts text that is too long. A text that fills the field exactly leaves no
// terminating zero, so readers must go by the field size.
void SetText(char* field, u32 size, const char* text) {
  std::memset(field, 0, size);
  const std::size_t n = std::strlen(text);
  std::memcpy(field, text, n < size ? n : size);
}

// Widens each byte to one 16-bit unit, going through u8 so that bytes above 0x7F are not
// sign-extended. The 36 units are the whole GPT name field, and a name that long has no
// terminator.
void SetName(char16_t* name, const char* text) {
  for (u32 i = 0; i < 36; ++i) name[i] = 0;
  for (u32 i = 0; i < 36 && text[i]; ++i) name[i] = static_cast<char16_t>(static_cast<u8>(text[i]));
}

// Head, sector/cylinder-high and cylinder-low bytes of an LBA.
void PutChs(u8* p, u64 lba, u64 headsTimesSectors, u32 sectors, u32 cylinderLimit) {
  // With 63 sectors and 255 heads, LBA 2048 gives cylinder 0, head 32 and sector 33, as sectors
  // count from 1. Both divisors must be nonzero, which WriteMbrLayout ensures with its defaults.
  u64 cylinder = lba / headsTimesSectors;
  if (cylinder > cylinderLimit - 1) cylinder = cylinderLimit - 1;
  const u64 head = (lba % headsTimesSectors) / sectors;
  const u64 sector = lba % sectors + 1;
  p[0] = static_cast<u8>(head);
  // The cylinder has ten bits: bits 8 and 9 go into the top of the sector byte and the low eight
  // into the next byte. The clamp above keeps it at 1023 or less, stored as 0xC0 in the top bits
  // and 0xFF.
  p[1] = static_cast<u8>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<u8>(cylinder);
}

// Legacy copy of an MBR-style extended layout (same fields).
Status ToLegacy(api::IMemoryManager* memory, const DRIVE_LAYOUT_INFORMATION_EX* l, Held<DRIVE_LAYOUT_INFORMATION>& out) {
  // An empty layout still gets room for one entry.
  const u32 count = l->partitionCount;
  if (Status st = out.Alloc(LegacyLayoutSize(count > 0 ? count : 1))) return st;
  (void)memory;
  CopyToLegacyLayout(*l, out.p);
  return kOk;
}
}  // namespace

// ---------------------------------------------------------------- small helpers

Status CreateGuid(api::IDeviceRWBlock* disk, Guid* out) {
  // The GUID is received in a local, so *out stays untouched when the device call fails.
  if (!disk || !out) return FDISK_FAIL(kErrInvalid);
  u32 returned = 0;
  Guid g{};
  Status st = disk->IoControl(FDISK_DEV_CREATE_GUID, nullptr, 0, &g, sizeof g, &returned);
  if (st) return FDISK_FAIL(st);
  *out = g;
  return kOk;
}

// Adds the four 32-bit words of a fresh GUID, wrapping on overflow. If no GUID is to be had, or
// the sum is 0, it mixes the bits of the disk object's address instead. The result is never 0.
u32 NewMbrSignature(api::IDeviceRWBlock* disk) {
  u32 sum = 0;
  Guid g{};
  if (disk && CreateGuid(disk, &g) == kOk)
    for (u32 i = 0; i < 4; ++i) sum += LoadLe32(g.bytes + 4 * i);
  if (sum) return sum;
  // Fallback: a mix of the device object's address.
  u64 x = static_cast<u64>(reinterpret_cast<std::uintptr_t>(disk));
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  sum = static_cast<u32>(x) ^ static_cast<u32>(x >> 32);
  return sum ? sum : 1;
}

// Writes three zeroed sectors at offset, which must be a multiple of the sector size. With
// 512-byte sectors that clears 1536 bytes, with 4096-byte sectors 12288. Offset 0 thus covers the
// MBR, a GPT header in sector 1 and the first sector of its entry array.
Status WipeSectors(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, u64 offset) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  u32 sector = disk->GetSectorSize();
  if (sector < 512) sector = 512;
  if (offset % sector) return FDISK_FAIL(kErrUnalignedOffset);
  Held<u8> zeros(memory);
  if (Status st = zeros.Alloc(3ull * sector)) return st;
  if (Status st = WriteAt(disk, offset, zeros.p, zeros.size)) return FDISK_FAIL(st);
  return kOk;
}

// Without force, a sector that already ends in 55 AA is left alone; otherwise the code area is
// replaced and bytes 440 to 509, signature and table, are kept as read. With force the sector is
// not read at all: the buffer starts as zeros, so the old signature and partition table are erased
// too.
Status WriteBootSector(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, bool force) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  u8 sector[512] = {};
  if (!force) {
    if (Status st = ReadAt(disk, 0, sector, sizeof sector)) return FDISK_FAIL(st);
    if (sector[510] == 0x55 && sector[511] == 0xAA) return kOk;
  }
  // Clears the whole code area first, so that nothing of a longer earlier program remains behind
  // the new one.
  std::memset(sector, 0, 440);
  std::memcpy(sector, kMbrBootProgram, sizeof kMbrBootProgram);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  if (Status st = WriteAt(disk, 0, sector, sizeof sector)) return FDISK_FAIL(st);
  return kOk;
}

// Describes one partition from sector 1 with 0xFFFFFFFF sectors, the largest count the 32-bit
// table field can hold, whatever the real disk size. At 512 bytes per sector the length is
// 2199023255040 bytes.
void SetProtectiveEntry(PARTITION_INFORMATION* entry, u32 bytesPerSector) {
  *entry = PARTITION_INFORMATION{};
  entry->startingOffset = bytesPerSector;
  entry->partitionLength = static_cast<i64>(0xFFFFFFFFull * bytesPerSector);
  entry->hiddenSectors = 1;
  entry->partitionNumber = 1;
  entry->partitionType = kTypeProtective;
  entry->rewritePartition = 1;
}

// ---------------------------------------------------------------- MBR

Status WriteMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                      const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION* layout) {
  // Works in two passes: it first checks that every entry to be rewritten can be expressed, then
  // updates the chain of table sectors. An entry that cannot be expressed thus fails the call
  // while the disk is still unchanged; a read or write error in the second pass can leave earlier
  // tables updated. A layout with no entries writes nothing, not even its signature.
  if (!disk || !memory || !layout) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  const DiskGeometry geo = GeometryOf(drive);
  const u32 count = layout->partitionCount;
  const PARTITION_INFORMATION* entries = layout->partitionEntry;
  // Refuses a layout whose only entry starts at byte 0, where the table sector itself lies. The
  // one exception is a numbered entry of type 4 without the boot flag.
  if (count == 1 && entries[0].startingOffset == 0 && entries[0].hiddenSectors == 0 &&
      !(entries[0].partitionNumber != 0 && entries[0].partitionType == 4 && entries[0].bootIndicator == 0))
    return FDISK_FAIL(kErrInvalid);

  // A drive record may hold zeros for its geometry. The defaults of 63 sectors and 255 heads keep
  // PutChs from dividing by zero.
  const u32 sectors = drive.sectorsPerTrack ? drive.sectorsPerTrack : 63;
  u64 headsTimesSectors = u64{drive.tracksPerCylinder} * sectors;
  if (!headsTimesSectors) headsTimesSectors = 255ull * sectors;
  // Geometries above 1023 cylinders use the limit 1024, so later addresses are stored with
  // cylinder 1023, the highest that ten bits hold.
  const u32 cylinderLimit =
      drive.cylinders >= 1 && drive.cylinders <= 1023 ? static_cast<u32>(drive.cylinders) : 1024;

  // Every rewritten entry must be expressible relative to its table sector
  // before anything is written.
  u64 extStart = 0;
  // The first link in the primary table marks the start of the extended area. Links in later
  // tables are stored relative to it.
  for (u32 i = 0; i < count && i < 4; ++i)
    if (IsLinkType(entries[i].partitionType)) {
      extStart = static_cast<u64>(entries[i].startingOffset);
      break;
    }
  {
    u64 table = 0;
    for (u32 i = 0; i < count; ++i) {
      const PARTITION_INFORMATION& e = entries[i];
      // Entries come in groups of four, one group per table sector. The sector of a later group is
      // where the first link of the group before it points, which mirrors how the write loop below
      // moves from table to table.
      if (i % 4 == 0 && i >= 4) {
        table = 0;
        for (u32 k = i - 4; k < i; ++k)
          if (IsLinkType(entries[k].partitionType)) {
            table = static_cast<u64>(entries[k].startingOffset);
            break;
          }
      }
      if (!e.rewritePartition || e.partitionType == 0) continue;
      // Starts are relative to one of three bases: the disk for primary entries, the extended area
      // for links in later tables, and the entry's own table sector for logical partitions. With
      // the extended area at sector 2048 and a second logical table at 206848, the link is stored
      // as 204800, and a partition at 208896 in that table as 2048.
      const u64 base = i < 4 ? 0 : IsLinkType(e.partitionType) ? extStart : table;
      const u64 start = static_cast<u64>(e.startingOffset);
      // Start and length are stored as 32-bit sector numbers. A start below its base would wrap to
      // a huge number, so it is refused as well.
      if (e.startingOffset < 0 || e.partitionLength < 0 || start < base ||
          ((start - base) >> geo.shift) > 0xFFFFFFFFull ||
          (static_cast<u64>(e.partitionLength) >> geo.shift) > 0xFFFFFFFFull) {
        FDiskPrintf(log, "Mbr: entry %u [0x%llx, +0x%llx) cannot be written", i, static_cast<ull>(start),
                    static_cast<ull>(e.partitionLength));
        return FDISK_FAIL(kErrInvalid);
      }
    }
  }

  u8 sector[512];
  if (Status st = ReadAt(disk, 0, sector, sizeof sector)) {
    FDiskPrintf(log, "Read bytes offset 0x%x error 0x%x", 0u, st);
    return FDISK_FAIL(st);
  }
  // When the type byte of the first entry in sector 0 is 0x55, the primary table is read and
  // written at byte 512 instead. Starts in that table still count from 0.
  u64 tableOffset = sector[446 + 4] == 0x55 ? 512 : 0;
  // Each table is read before it is changed, so slots not marked for rewriting, and the code area,
  // keep their bytes. The table limit also ends a chain of links that would run on.
  for (u32 t = 0; t < kMaxTableSectors && 4 * t < count; ++t) {
    if (Status st = ReadAt(disk, tableOffset, sector, sizeof sector)) {
      FDiskPrintf(log, "Read bytes offset 0x%llx error 0x%x", static_cast<ull>(tableOffset), st);
      return FDISK_FAIL(st);
    }
    bool dirty = false;
    // The end mark is set only in the buffer. It reaches the disk when the signature or an entry
    // makes the sector dirty.
    sector[510] = 0x55;
    sector[511] = 0xAA;
    if (t == 0 && LoadLe32(sector + 440) != layout->signature) {
      StoreLe32(sector + 440, layout->signature);
      dirty = true;
    }
    bool linked = false;
    u64 next = 0;
    for (u32 i = 0; i < 4 && 4 * t + i < count; ++i) {
      const PARTITION_INFORMATION& e = entries[4 * t + i];
      const bool link = IsLinkType(e.partitionType);
      // Only the first link of a table leads on to the next one. It is noted even when the entry
      // is not rewritten, since a later table may still need changes.
      if (link && !linked) {
        linked = true;
        next = static_cast<u64>(e.startingOffset);
      }
      if (!e.rewritePartition) continue;
      dirty = true;
      u8* p = sector + 446 + 16 * i;
      // Type 0 with the rewrite flag is how callers delete an entry: all 16 bytes are cleared.
      if (e.partitionType == 0) {
        std::memset(p, 0, 16);
        continue;
      }
      const u64 start = static_cast<u64>(e.startingOffset);
      const u64 base = t == 0 ? 0 : link ? extStart : tableOffset;
      const u64 lba = (start - base) >> geo.shift;
      const u64 length = static_cast<u64>(e.partitionLength) >> geo.shift;
      const u64 first = start >> geo.shift;
      // The last sector is inclusive. A zero length uses the first sector, because first + 0 - 1
      // would point before the partition.
      const u64 last = length ? first + length - 1 : first;
      p[0] = e.bootIndicator ? 0x80 : 0;
      PutChs(p + 1, first, headsTimesSectors, sectors, cylinderLimit);
      p[4] = e.partitionType;
      PutChs(p + 5, last, headsTimesSectors, sectors, cylinderLimit);
      // The first pass has shown that both values fit in 32 bits, so the casts lose nothing.
      // Unlike the CHS fields, which count from the start of the disk, this start is relative to
      // its base.
      StoreLe32(p + 8, static_cast<u32>(lba));
      StoreLe32(p + 12, static_cast<u32>(length));
    }
    if (dirty) {
      if (Status st = WriteAt(disk, tableOffset, sector, sizeof sector)) {
        FDiskPrintf(log, "Write offset 0x%llx error 0x%x", static_cast<ull>(tableOffset), st);
        return FDISK_FAIL(st);
      }
      UpdateProperties(disk, log, drive);
    }
    // Without a link there is no sector for the next four entries, so the walk ends here even if
    // the layout has more.
    if (!linked) break;
    tableOffset = next;
  }
  FDiskPrintf(log, "Mbr: partition table is updated successfully");
  return kOk;
}

// Lets the device set the table and uses WriteMbrLayout only when the device does not know the
// request. Any other device error goes back to the caller, so a write the device has refused is
// not tried again behind its back.
Status SetDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                      const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION* layout) {
  if (!disk || !memory || !layout) return FDISK_FAIL(kErrInvalid);
  // Entries take 32 bytes each, and the layout size passed to the device must fit in 32 bits.
  if (layout->partitionCount > (0xFFFFFFFFu - kLegacyHeaderSize) / 32) return FDISK_FAIL(kErrInvalid);
  u32 returned = 0;
  const Status st = disk->IoControl(FDISK_DEV_SET_LAYOUT, layout, LegacyLayoutSize(layout->partitionCount), nullptr,
                                    0, &returned);
  if (st == kErrNotImplemented) return WriteMbrLayout(disk, memory, log, info, layout);
  return st ? FDISK_FAIL(st) : kOk;
}

Status WriteProtectiveMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                          const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION** layout, u32* size) {
  if (!disk || !memory || !layout || !size) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  // The signature must be taken before EnsureLegacyLayout, which may free the old buffer. This
  // keeps the disk signature across the change to a protective MBR; with no old layout it becomes
  // 0.
  const u32 signature = *layout ? (*layout)->signature : 0;
  if (Status st = EnsureLegacyLayout(memory, layout, size, LegacyLayoutSize(4))) return st;
  DRIVE_LAYOUT_INFORMATION* l = *layout;
  l->partitionCount = 4;
  l->signature = signature;
  // A buffer that was large enough is reused with its old entries, so they are cleared here. The
  // three empty entries also get the rewrite flag below, or their old slots would stay on disk.
  std::memset(l->partitionEntry, 0, 4 * sizeof(PARTITION_INFORMATION));
  SetProtectiveEntry(&l->partitionEntry[0], GeometryOf(drive).bytesPerSector);
  for (u32 i = 1; i < 4; ++i) l->partitionEntry[i].rewritePartition = 1;
  const Status st = SetDriveLayout(disk, memory, log, &drive, l);
  if (st)
    FDiskPrintf(log, "Unable to write protective mbr. Error 0x%x", st);
  else
    FDiskPrintf(log, "Update/Create protective mbr for disk %u", drive.diskNumber);
  return st;
}

// ---------------------------------------------------------------- GPT

namespace {

// Writes the 128 bytes of one GPT entry. The last sector is inclusive: at 512 bytes per sector, a
// partition of 1 MiB starting at 1 MiB is stored as 2048 to 4095.
void PutGptEntry(u8* p, const PARTITION_INFORMATION_EX& e, u32 shift) {
  std::memcpy(p, e.gpt.partitionType.bytes, 16);
  std::memcpy(p + 16, e.gpt.partitionId.bytes, 16);
  const u64 first = static_cast<u64>(e.startingOffset) >> shift;
  StoreLe64(p + 32, first);
  StoreLe64(p + 40, first + (static_cast<u64>(e.partitionLength) >> shift) - 1);
  StoreLe64(p + 48, e.gpt.attributes);
  for (u32 c = 0; c < 36; ++c) StoreLe16(p + 56 + 2 * c, static_cast<u16>(e.gpt.name[c]));
}

// Builds the array and primary header in memory, settles the MBR, and then writes primary header,
// primary array, backup array and backup header. The bad arguments are refused before the first
// write, but a failed write returns at once and leaves the sectors after it as they were.
Status WriteGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO& drive,
                const DRIVE_LAYOUT_INFORMATION_EX* layout) {
  if (layout->gpt.maxPartitionCount != kGptEntries) {
    FDiskPrintf(log, "WritePartitionTableEx: MaxPartitionCount is not 0x80: 0x%x", layout->gpt.maxPartitionCount);
    return FDISK_FAIL(kErrInvalid);
  }
  // This bound also keeps the bad and dup lists inside their arrays, and it means there is a free
  // slot for each entry that could not have its own.
  if (layout->partitionCount > kGptEntries) {
    FDiskPrintf(log, "WritePartitionTableEx: PartitionCount (0x%x) is greater than maximum possible 0x80",
                layout->partitionCount);
    return FDISK_FAIL(kErrInvalid);
  }
  const DiskGeometry geo = GeometryOf(drive);
  const u32 bps = geo.bytesPerSector;
  // Rounded up to whole sectors: a 16384-byte array takes 32 sectors of 512 bytes or 4 of 4096.
  const u64 arraySectors = (kGptArrayBytes + bps - 1) / bps;
  const u64 total = geo.totalSectors;
  // The tables need the MBR, two headers and two arrays; the fourth extra sector leaves at least
  // one for partitions. With 32-sector arrays the smallest disk is 68 sectors.
  if (total < 2 * arraySectors + 4) return FDISK_FAIL(kErrInvalid);

  Held<u8> array(memory);
  if (Status st = array.Alloc(arraySectors * bps)) return st;
  bool taken[kGptEntries] = {};
  u32 bad[kGptEntries], dup[kGptEntries];
  u32 badCount = 0, dupCount = 0;
  const PARTITION_INFORMATION_EX* entries = layout->partitionEntry;
  // An entry goes to the slot of its partition number less one. Bad and repeated numbers wait
  // until all good ones are placed, so that they can't take a slot a later entry has a claim to.
  for (u32 i = 0; i < layout->partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = entries[i];
    if (e.partitionStyle != kStyleGpt || !IsUsedEntry(e)) continue;
    const u32 n = e.partitionNumber;
    if (n == 0 || n > kGptEntries) {
      FDiskPrintf(log, "PartitionEntry[%u].PartitionNumber is incorrect (%u)", i, n);
      bad[badCount++] = i;
    } else if (taken[n - 1]) {
      FDiskPrintf(log, "PartitionEntry[%u].PartitionNumber is already used", n);
      dup[dupCount++] = i;
    } else {
      taken[n - 1] = true;
      PutGptEntry(array.p + kGptEntrySize * (n - 1), e, geo.shift);
    }
  }
  const u32* lists[2] = {bad, dup};
  const u32 counts[2] = {badCount, dupCount};
  // Bad numbers are placed before duplicates, each in the lowest free slot. Entries numbered 1, 1
  // and 0 end up in this way: the first in slot 0, the one numbered 0 in slot 1, and the duplicate
  // in slot 2. The caller's layout keeps its old numbers.
  for (u32 k = 0; k < 2; ++k) {
    if (!counts[k]) continue;
    FDiskPrintf(log, k == 0 ? "Try to insert %u partition entry(s) in empty slots"
                            : "Try to insert %u duplicated partition entry(s) in empty slots",
                counts[k]);
    u32 slot = 0;
    for (u32 j = 0; j < counts[k]; ++j) {
      while (slot < kGptEntries && taken[slot]) ++slot;
      if (slot == kGptEntries) {
        FDiskPrintf(log, "No empty PartitionEntries!");
        break;
      }
      taken[slot] = true;
      PutGptEntry(array.p + kGptEntrySize * slot, entries[lists[k][j]], geo.shift);
    }
  }

  Held<u8> header(memory);
  if (Status st = header.Alloc(bps)) return st;
  u8* h = header.p;
  std::memcpy(h, "EFI PART", 8);
  StoreLe32(h + 8, 0x00010000);
  StoreLe32(h + 12, 92);
  StoreLe64(h + 24, 1);
  StoreLe64(h + 32, total - 1);
  const u64 firstUsable = static_cast<u64>(layout->gpt.startingUsableOffset) >> geo.shift;
  StoreLe64(h + 40, firstUsable);
  // The last usable sector is inclusive, hence the 1 taken off.
  StoreLe64(h + 48, firstUsable + (static_cast<u64>(layout->gpt.usableLength) >> geo.shift) - 1);
  std::memcpy(h + 56, layout->gpt.diskId.bytes, 16);
  StoreLe64(h + 72, 2);
  StoreLe32(h + 80, kGptEntries);
  StoreLe32(h + 84, kGptEntrySize);
  // The array checksum lies inside the 92 bytes that the header checksum covers, so it must be
  // stored first. The header's own checksum field still holds the zero from the allocation, as its
  // calculation requires.
  StoreLe32(h + 88, Crc32(array.p, kGptArrayBytes));
  StoreLe32(h + 16, Crc32(h, 92));

  Held<DRIVE_LAYOUT_INFORMATION> legacy(memory);
  if (Status st = ReadDriveLayout(disk, memory, log, &drive, &legacy.p, &legacy.size)) return st;
  u32 others = 0;
  // The MBR on disk may stay if it is purely protective, or if it is a retained one that also fits
  // the new layout. Any other MBR is replaced with a protective one, which removes its mirror
  // entries; SetDriveLayoutEx puts them back afterwards where it can.
  const bool keep = IsProtectiveMbr(legacy.p, &drive, &others) &&
                    (others == 0 || (IsRetainedMbr(legacy.p, layout) && layout->partitionCount >= 1));
  if (!keep) {
    if (Status st = WriteProtectiveMbr(disk, memory, log, &drive, &legacy.p, &legacy.size)) return st;
  }

  if (Status st = WriteAt(disk, bps, h, bps)) {
    FDiskPrintf(log, "Unable to write primary partition table at sector 1. Error 0x%x", st);
    return FDISK_FAIL(st);
  }
  if (Status st = WriteAt(disk, 2ull * bps, array.p, array.size)) {
    FDiskPrintf(log, "Unable to write primary partitions entries at sector 2. Error 0x%x", st);
    return FDISK_FAIL(st);
  }
  // The backup array ends right before the backup header in the last sector. On a disk of 2097152
  // sectors with a 32-sector array, it starts at 2097119 and the header is at 2097151.
  const u64 backupArray = total - arraySectors - 1;
  // The backup header differs in its own position, the position of its partner and that of its
  // array. Its checksum field must be zeroed before the new sum, as it still holds the primary's.
  StoreLe64(h + 24, total - 1);
  StoreLe64(h + 32, 1);
  StoreLe64(h + 72, backupArray);
  StoreLe32(h + 16, 0);
  StoreLe32(h + 16, Crc32(h, 92));
  if (Status st = WriteAt(disk, backupArray * bps, array.p, array.size)) {
    FDiskPrintf(log, "Unable to write backup partitions entries at sector 0x%llx. Error 0x%x",
                static_cast<ull>(backupArray), st);
    return FDISK_FAIL(st);
  }
  if (Status st = WriteAt(disk, (total - 1) * bps, h, bps)) {
    FDiskPrintf(log, "Unable to write backup partition table header sector 0x%llx. Error 0x%x",
                static_cast<ull>(total - 1), st);
    return FDISK_FAIL(st);
  }
  FDiskPrintf(log, "Gpt partition table is updated successfully");
  UpdateProperties(disk, log, drive);
  return kOk;
}

// ---------------------------------------------------------------- Apple map

struct AptEntry {
  u64 start;  // 512-byte blocks
  u64 count;
  const PARTITION_INFORMATION_EX* source;  // null for a free block
};

// The Apple map stores its numbers big-endian, the other way round from MBR and GPT.
void PutBe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
void PutBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// Fills one map block; b must be zeroed, since gaps and unused fields are not written. Each entry
// gives the map size as the fixed 63 blocks, not as the number of entries in use. A free block has
// no source, so it gets only its type and a data size equal to its full length.
void PutAptEntry(u8* b, const AptEntry& a) {
  PutBe16(b, 0x504D);
  PutBe32(b + 4, kAptMaxEntries);
  PutBe32(b + 8, static_cast<u32>(a.start));
  PutBe32(b + 12, static_cast<u32>(a.count));
  if (!a.source) {
    std::memcpy(b + 48, "Apple_Free", 10);
    PutBe32(b + 84, static_cast<u32>(a.count));
    return;
  }
  const PARTITION_INFORMATION_APT& s = a.source->apt;
  std::memcpy(b + 16, s.name, 32);
  std::memcpy(b + 48, s.type, 32);
  PutBe32(b + 80, s.dataStart);
  PutBe32(b + 84, s.dataCount);
  PutBe32(b + 88, s.status);
  PutBe32(b + 92, s.bootStart);
  PutBe32(b + 96, s.bootSize);
  PutBe32(b + 100, s.bootAddress);
  PutBe32(b + 108, s.bootEntry);
  PutBe32(b + 116, s.bootChecksum);
  std::memcpy(b + 120, s.processor, 16);
}

// Sorts the partitions by start, refuses overlaps and anything beyond the disk, fills gaps with
// free entries, and writes the whole 32 KiB image in one go. Free and void entries of the layout
// are dropped and worked out anew. Blocks are 512 bytes here whatever the sector size of the disk.
Status WriteApt(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO& drive,
                const DRIVE_LAYOUT_INFORMATION_EX* layout) {
  const DiskGeometry geo = GeometryOf(drive);
  u64 diskBlocks = geo.diskSize / 512;
  if (diskBlocks > 0xFFFFFFFFull) {
    FDiskPrintf(log, "WritePartitionTableEx: APT Disk is truncated at 2Tb");
    diskBlocks = 0xFFFFFFFFull;
  }
  AptEntry real[kAptMaxEntries];
  u32 n = 0;
  for (u32 i = 0; i < layout->partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = layout->partitionEntry[i];
    if (TextIs(e.apt.type, 32, "Apple_Free") || TextIs(e.apt.type, 32, "Apple_VOID")) continue;
    if (n == kAptMaxEntries) {
      u32 total = 0;
      for (u32 k = 0; k < layout->partitionCount; ++k)
        if (!TextIs(layout->partitionEntry[k].apt.type, 32, "Apple_Free") &&
            !TextIs(layout->partitionEntry[k].apt.type, 32, "Apple_VOID"))
          ++total;
      FDiskPrintf(log, "WritePartitionTableEx: PartitionCount %u is greater than maximum possible %u", total,
                  kAptMaxEntries);
      return FDISK_FAIL(kErrInvalid);
    }
    const u64 start = static_cast<u64>(e.startingOffset), end = start + static_cast<u64>(e.partitionLength);
    if (e.startingOffset < 0 || e.partitionLength < 0 || start >= kAptLimit || end >= kAptLimit) {
      FDiskPrintf(log, "WritePartitionTableEx: Partition [0x%llx,0x%llx) out of 0x20000000000 boundary",
                  static_cast<ull>(start), static_cast<ull>(end));
      return FDISK_FAIL(kErrInvalid);
    }
    AptEntry a{start / 512, static_cast<u64>(e.partitionLength) / 512, &e};
    // Inserts in order of start as the entries come in. The overlap check below needs this order:
    // it compares only neighbours, which is enough once the list is sorted.
    u32 at = n++;
    while (at > 0 && real[at - 1].start > a.start) {
      real[at] = real[at - 1];
      --at;
    }
    real[at] = a;
  }
  for (u32 k = 1; k < n; ++k) {
    if (real[k].start < real[k - 1].start + real[k - 1].count) {
      FDiskPrintf(log, "WritePartitionTableEx: Partition [0x%x,0x%x) intersects with [0x%x,0x%x)",
                  static_cast<u32>(real[k].start), static_cast<u32>(real[k].start + real[k].count),
                  static_cast<u32>(real[k - 1].start), static_cast<u32>(real[k - 1].start + real[k - 1].count));
      return FDISK_FAIL(kErrInvalid);
    }
  }
  const u64 lastEnd = n ? real[n - 1].start + real[n - 1].count : 1;
  if (lastEnd > diskBlocks) {
    FDiskPrintf(log, "WritePartitionTableEx: partition boundary 0x%x out of disk 0x%x", static_cast<u32>(lastEnd),
                static_cast<u32>(diskBlocks));
    return FDISK_FAIL(kErrInvalid);
  }

  // Gaps become free entries while the map has room beside the remaining partitions.
  AptEntry map[kAptMaxEntries];
  u32 m = 0;
  bool skipped = false;
  for (u32 k = 0; k < n; ++k) {
    if (k > 0) {
      const u64 prevEnd = real[k - 1].start + real[k - 1].count;
      if (real[k].start > prevEnd) {
        // A gap is recorded only if it and all partitions still to come fit in the 63 entries.
        // With 10 entries placed and 52 partitions left, 62 is below 63, so the gap takes the last
        // spare place. Space before the first partition is not recorded.
        if (m + (n - k) < kAptMaxEntries) {
          map[m++] = AptEntry{prevEnd, real[k].start - prevEnd, nullptr};
        } else if (!skipped) {
          FDiskPrintf(log, "WritePartitionTableEx: Skip empty partitions");
          skipped = true;
        }
      }
    }
    map[m++] = real[k];
  }
  if (n && diskBlocks > lastEnd) {
    if (m < kAptMaxEntries)
      map[m++] = AptEntry{lastEnd, diskBlocks - lastEnd, nullptr};
    else
      FDiskPrintf(log, "WritePartitionTableEx: Skip last empty partition");
  }

  Held<u8> image(memory);
  if (Status st = image.Alloc(kAptBytes)) return st;
  PutBe16(image.p, 0x4552);
  PutBe16(image.p + 2, 512);
  PutBe32(image.p + 4, static_cast<u32>(diskBlocks));
  for (u32 k = 0; k < m; ++k) PutAptEntry(image.p + 512 * (k + 1), map[k]);
  if (Status st = WriteAt(disk, 0, image.p, kAptBytes)) {
    FDiskPrintf(log, "Unable to write APT at sector 0. Error 0x%x", st);
    return FDISK_FAIL(st);
  }
  FDiskPrintf(log, "Apt partition table is updated successfully");
  return kOk;
}

}  // namespace

// Dispatches on the style. GPT and Apple layouts are written straight to the sectors, while an MBR
// layout still goes through SetDriveLayout and so may be set by the device.
Status WritePartitionTableEx(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                             const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
  if (!disk || !memory || !layout) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  switch (layout->partitionStyle) {
    case kStyleMbr: {
      Held<DRIVE_LAYOUT_INFORMATION> legacy(memory);
      if (Status st = ToLegacy(memory, layout, legacy)) return st;
      return SetDriveLayout(disk, memory, log, &drive, legacy.p);
    }
    case kStyleGpt: return WriteGpt(disk, memory, log, drive, layout);
    case kStyleApple: return WriteApt(disk, memory, log, drive, layout);
    default:
      FDiskPrintf(log, "Unknown partition style %u", layout->partitionStyle);
      return FDISK_FAIL(kErrInvalid);
  }
}

namespace {
// Updates the mirror entries (not 0xEE) of a retained MBR to the partitions
// named by guids, clearing those whose partition is gone; true when the
// result is still a retained MBR of the layout.
bool FollowMirrors(DRIVE_LAYOUT_INFORMATION* mbr, const DRIVE_LAYOUT_INFORMATION_EX* gpt, const Guid guids[4]) {
  for (u32 s = 0; s < 4; ++s) {
    PARTITION_INFORMATION& m = mbr->partitionEntry[s];
    // Empty and protective slots are left out of the rewrite, so their bytes on disk stay as they
    // are.
    m.rewritePartition = 0;
    if (m.partitionType == 0 || m.partitionType == kTypeProtective) continue;
    const PARTITION_INFORMATION_EX* g = nullptr;
    for (u32 i = 0; i < gpt->partitionCount && !IsZeroGuid(guids[s]); ++i)
      if (IsUsedEntry(gpt->partitionEntry[i]) && GuidEquals(gpt->partitionEntry[i].gpt.partitionId, guids[s]))
        g = &gpt->partitionEntry[i];
    m.rewritePartition = 1;
    // No partition has this id, or no id was found for the slot: the mirror is emptied but marked
    // for rewriting, so that the slot is cleared on disk too.
    if (!g) {
      m = PARTITION_INFORMATION{};
      m.rewritePartition = 1;
      continue;
    }
    m.startingOffset = g->startingOffset;
    m.partitionLength = g->partitionLength;
  }
  return IsRetainedMbr(mbr, gpt);
}
}  // namespace

Status SetDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                        const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
  if (!disk || !memory || !layout) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  // The record found here is passed to every later step, so they all work with the same geometry
  // and need not ask the device for it again.
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  if (layout->partitionStyle == kStyleGpt) {
    // The old MBR is read, and its mirrors matched to partition ids, before the GPT is written,
    // because WriteGpt may replace that MBR with a protective one.
    Held<DRIVE_LAYOUT_INFORMATION> legacy(memory);
    if (ReadDriveLayout(disk, memory, log, &drive, &legacy.p, &legacy.size) == kOk &&
        IsRetainedMbr(legacy.p, layout)) {
      Guid guids[4] = {};
      // Each mirror entry follows the partition that ends where it ends; a
      // mirror of a resized partition still starts where the partition starts.
      for (u32 s = 0; s < 4; ++s) {
        const PARTITION_INFORMATION& m = legacy.p->partitionEntry[s];
        if (m.partitionType == 0) continue;
        const i64 end = m.startingOffset + m.partitionLength;
        const PARTITION_INFORMATION_EX* byStart = nullptr;
        bool found = false;
        for (u32 i = 0; i < layout->partitionCount && !found; ++i) {
          const PARTITION_INFORMATION_EX& e = layout->partitionEntry[i];
          if (!IsUsedEntry(e)) continue;
          // An equal end wins over an equal start. Slot 0 can match by its end alone: the
          // protective entry RetainMbr makes starts at sector 1 but ends where its partition ends.
          if (e.startingOffset + e.partitionLength == end) {
            guids[s] = e.gpt.partitionId;
            found = true;
          } else if (s > 0 && !byStart && e.startingOffset == m.startingOffset) {
            byStart = &e;
          }
        }
        if (!found && byStart) guids[s] = byStart->gpt.partitionId;
      }
      if (Status st = WritePartitionTableEx(disk, memory, log, &drive, layout)) return st;
      if (CanRetain(memory, layout, guids)) return RetainMbr(disk, memory, log, &drive, layout, guids);
      // A hybrid of another shape (a protective entry that covers no
      // partition, mirrors after it) keeps its shape: each mirror follows its
      // partition or goes with it.
      if (FollowMirrors(legacy.p, layout, guids)) return SetDriveLayout(disk, memory, log, &drive, legacy.p);
      return WriteProtectiveMbr(disk, memory, log, &drive, &legacy.p, &legacy.size);
    }
  }
  // Apple layouts skip the device and go to the writer here. For the others, the writer is used
  // only if the device doesn't know the request; entries are 144 bytes, and the size must fit in
  // 32 bits.
  if (layout->partitionStyle != kStyleApple) {
    if (layout->partitionCount > (0xFFFFFFFFu - kLayoutExHeaderSize) / 144) return FDISK_FAIL(kErrInvalid);
    u32 returned = 0;
    const Status st = disk->IoControl(FDISK_DEV_SET_LAYOUT_EX, layout,
                                      static_cast<u32>(LayoutExSize(layout->partitionCount)), nullptr, 0, &returned);
    if (st != kErrNotImplemented) return st ? FDISK_FAIL(st) : kOk;
  }
  return WritePartitionTableEx(disk, memory, log, &drive, layout);
}

// ---------------------------------------------------------------- disk formats

Status FormatMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  if (Status st = WriteBootSector(disk, memory, true)) return st;
  Held<DRIVE_LAYOUT_INFORMATION> l(memory);
  if (Status st = l.Alloc(LegacyLayoutSize(4))) return st;
  l.p->partitionCount = 4;
  l.p->signature = NewMbrSignature(disk);
  for (u32 i = 0; i < 4; ++i) l.p->partitionEntry[i].rewritePartition = 1;
  return SetDriveLayout(disk, memory, log, &drive, l.p);
}

// Makes an empty GPT disk with one reserved partition at the start of the usable area. Both ids
// are made before anything is written, so a device that can't supply GUIDs leaves the disk
// unchanged.
Status FormatGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  const DiskGeometry geo = GeometryOf(drive);
  const u64 bps = geo.bytesPerSector;
  Held<DRIVE_LAYOUT_INFORMATION_EX> l(memory);
  if (Status st = l.Alloc(LayoutExSize(1))) return st;
  if (Status st = CreateGuid(disk, &l.p->gpt.diskId)) return st;
  // MBR sector, header sector and 16384 bytes of array, rounded up to whole sectors. That gives
  // sector 34 (17408 bytes) at 512 bytes per sector, and sector 6 (24576 bytes) at 4096.
  const u64 firstUsable = (bps + 16896 + bps - 1) / bps * bps;
  if (geo.diskSize + bps <= 2 * firstUsable + kMiB) return FDISK_FAIL(kErrInvalid);
  // The backup tables take one sector less than the front, as they have no MBR, so one sector is
  // added back. At 512 bytes the area runs from sector 34 to total - 34, right before the backup
  // array at total - 33.
  const u64 usable = geo.diskSize + bps - 2 * firstUsable;
  const u64 gib = geo.diskSize >> 30;
  // The size in GiB is rounded down, so a disk of 16.9 GiB still gets 32 MiB. Disks from 17 up to
  // just under 33 GiB get 64 MiB, larger ones 128 MiB.
  u64 reserved = (gib <= 16 ? 32 : gib <= 32 ? 64 : 128) * kMiB;
  // A disk too small for the reserved partition gets one that fills the usable area.
  if (reserved > usable) reserved = usable / bps * bps;
  l.p->partitionStyle = kStyleGpt;
  l.p->partitionCount = 1;
  l.p->gpt.startingUsableOffset = static_cast<i64>(firstUsable);
  l.p->gpt.usableLength = static_cast<i64>(usable);
  l.p->gpt.maxPartitionCount = kGptEntries;
  PARTITION_INFORMATION_EX& e = l.p->partitionEntry[0];
  e.partitionStyle = kStyleGpt;
  e.startingOffset = static_cast<i64>(firstUsable);
  e.partitionLength = static_cast<i64>(reserved);
  e.partitionNumber = 1;
  e.rewritePartition = 1;
  e.gpt.partitionType = kGuidMsReserved;
  if (Status st = CreateGuid(disk, &e.gpt.partitionId)) return st;
  SetName(e.gpt.name, "Microsoft reserved partition");
  FDiskPrintf(log, "Formatting GPT partition style disk...");
  DumpLayoutEx(log, drive.diskNumber, l.p);
  return SetDriveLayoutEx(disk, memory, log, &drive, l.p);
}

// Makes a map whose one partition is the map itself: blocks 1 to 63, that is 0x7E00 bytes from
// byte 512. WriteApt adds the free entry for the rest, so a disk of 2097152 blocks gets one of
// 2097088 blocks from block 64.
Status FormatApt(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  Held<DRIVE_LAYOUT_INFORMATION_EX> l(memory);
  if (Status st = l.Alloc(LayoutExSize(1))) return st;
  l.p->partitionStyle = kStyleApple;
  l.p->partitionCount = 1;
  l.p->aptDiskSize = GeometryOf(drive).diskSize;
  PARTITION_INFORMATION_EX& e = l.p->partitionEntry[0];
  e.partitionStyle = kStyleApple;
  e.startingOffset = 512;
  e.partitionLength = 0x7E00;
  e.partitionNumber = 1;
  e.rewritePartition = 1;
  SetText(e.apt.name, 32, "Apple_Corvane");
  SetText(e.apt.type, 32, "Apple_partition_map");
  e.apt.dataCount = 0x7E00 / 512;  // the map's data fills its blocks
  FDiskPrintf(log, "Formatting APT partition style disk...");
  DumpLayoutEx(log, drive.diskNumber, l.p);
  return SetDriveLayoutEx(disk, memory, log, &drive, l.p);
}

// Takes a dynamic disk back to an empty basic one of the same style. GPT and Apple disks are
// formatted anew; an MBR disk keeps its signature and its system entries. If the layout can't be
// read, the disk is formatted as MBR.
Status RevertToBasic(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                     const FDISK_DRIVE_INFO* info) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  Held<DRIVE_LAYOUT_INFORMATION_EX> l(memory);
  const Status st = ReadDriveLayoutEx(disk, memory, log, &drive, &l.p, &l.size);
  const u32 style = st ? ~0u : l.p->partitionStyle;
  switch (style) {
    case kStyleMbr: {
      // Only the primary table is kept. The four slots are cleared unless they hold a system type,
      // with the rewrite flag set so that the clearing reaches the disk.
      if (l.p->partitionCount > 4) l.p->partitionCount = 4;
      for (u32 i = 0; i < l.p->partitionCount; ++i) {
        PARTITION_INFORMATION_EX& e = l.p->partitionEntry[i];
        if (e.partitionStyle == kStyleMbr && IsSystemType(e.mbr.partitionType)) continue;
        e = PARTITION_INFORMATION_EX{};
        e.partitionStyle = kStyleMbr;
        e.rewritePartition = 1;
      }
      return SetDriveLayoutEx(disk, memory, log, &drive, l.p);
    }
    case kStyleGpt: return FormatGpt(disk, memory, log, &drive);
    case kStyleApple: return FormatApt(disk, memory, log, &drive);
    default:
      FDiskPrintf(log, "Can't get partition style for disk %u. Format as Mbr basic", drive.diskNumber);
      return FormatMbr(disk, memory, log, &drive);
  }
}

// ---------------------------------------------------------------- dynamic disks

namespace {

// Builds the dynamic form of a GPT layout in out, which needs room for three entries. It accepts
// at most one partition each of the reserved, LDM metadata and LDM data types. Missing metadata is
// cut from the reserved partition, and missing data takes the space after it.
Status DynamicGpt(api::IDeviceRWBlock* disk, const DRIVE_LAYOUT_INFORMATION_EX* l, DRIVE_LAYOUT_INFORMATION_EX* out) {
  const PARTITION_INFORMATION_EX *reserved = nullptr, *meta = nullptr, *data = nullptr;
  for (u32 i = 0; i < l->partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = l->partitionEntry[i];
    if (e.partitionStyle != kStyleGpt) return FDISK_FAIL(kErrDynUnexpectedEntry);
    if (!IsUsedEntry(e)) continue;
    const PARTITION_INFORMATION_EX** slot = GuidEquals(e.gpt.partitionType, kGuidMsReserved)    ? &reserved
                                            : GuidEquals(e.gpt.partitionType, kGuidLdmMetadata) ? &meta
                                            : GuidEquals(e.gpt.partitionType, kGuidLdmData)     ? &data
                                                                                                : nullptr;
    // Any other partition would be left out of the new table (or covered by
    // the new data partition): refuse instead of dropping it.
    if (!slot || *slot) return FDISK_FAIL(kErrDynUnexpectedEntry);
    *slot = &e;
  }
  // From here on, a missing metadata or data partition implies that reserved is set. The checks
  // and the code below use reserved on that ground without testing it again.
  if (l->partitionCount == 0 || (!reserved && !(meta && data))) return FDISK_FAIL(kErrDynNothingToConvert);
  // The metadata takes 1 MiB from the reserved partition, which must have something left
  // afterwards.
  if (!meta && static_cast<u64>(reserved->partitionLength) <= kMiB) return FDISK_FAIL(kErrDynReservedTooSmall);
  if (!data && reserved->partitionLength >= l->gpt.usableLength) return FDISK_FAIL(kErrDynReservedTooLarge);

  std::memcpy(out, l, kLayoutExHeaderSize);
  u32 n = 0;
  PARTITION_INFORMATION_EX* e = out->partitionEntry;
  if (meta) {
    e[n] = *meta;
  } else {
    e[n] = PARTITION_INFORMATION_EX{};
    e[n].partitionStyle = kStyleGpt;
    e[n].startingOffset = reserved->startingOffset;
    e[n].partitionLength = static_cast<i64>(kMiB);
    e[n].gpt.partitionType = kGuidLdmMetadata;
    if (Status st = CreateGuid(disk, &e[n].gpt.partitionId)) return st;
    SetName(e[n].gpt.name, "LDM metadata partition");
  }
  e[n].partitionNumber = n + 1;
  ++n;
  if (!meta) {
    // The reserved partition gives up its first 1 MiB. One of 128 MiB at byte 17408 turns into
    // metadata at 17408 and a reserved partition of 127 MiB at 1065984; its end stays where it
    // was.
    e[n] = *reserved;
    e[n].startingOffset += static_cast<i64>(kMiB);
    e[n].partitionLength -= static_cast<i64>(kMiB);
    e[n].partitionNumber = n + 1;
    ++n;
  }
  if (data) {
    e[n] = *data;
  } else {
    const i64 start = reserved->startingOffset + reserved->partitionLength;
    const i64 usableEnd = l->gpt.startingUsableOffset + l->gpt.usableLength;
    i64 length = l->gpt.usableLength - reserved->partitionLength;
    // If the reserved partition starts later than the usable area, the length worked out above
    // would run past the end, so it is cut there.
    if (start + length > usableEnd) length = usableEnd - start;
    if (length <= 0) return FDISK_FAIL(kErrDynReservedTooLarge);
    e[n] = PARTITION_INFORMATION_EX{};
    e[n].partitionStyle = kStyleGpt;
    e[n].startingOffset = start;
    e[n].partitionLength = length;
    e[n].gpt.partitionType = kGuidLdmData;
    if (Status st = CreateGuid(disk, &e[n].gpt.partitionId)) return st;
    SetName(e[n].gpt.name, "LDM data partition");
  }
  e[n].partitionNumber = n + 1;
  ++n;
  out->partitionCount = n;
  for (u32 i = 0; i < n; ++i) e[i].rewritePartition = 1;
  return kOk;
}

// Builds the dynamic form of an MBR layout in out, which needs room for at least four entries.
// Data partitions inside the dynamic area are retyped in place; if the primary table has none, it
// is rebuilt with one dynamic partition over the whole area. The area starts behind the system
// entry, else at the lowest partition, else one track into the disk.
Status DynamicMbr(const FDISK_DRIVE_INFO& drive, const DRIVE_LAYOUT_INFORMATION_EX* l,
                  DRIVE_LAYOUT_INFORMATION_EX* out) {
  const PARTITION_INFORMATION_EX* kept = nullptr;
  i64 lowest = -1;
  for (u32 i = 0; i < l->partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = l->partitionEntry[i];
    if (e.partitionStyle != kStyleMbr) return FDISK_FAIL(kErrDynUnexpectedEntry);
    if (e.mbr.partitionType == 0) continue;
    if (IsSystemType(e.mbr.partitionType)) {
      if (kept) return FDISK_FAIL(kErrDynTwoSystemEntries);
      kept = &e;
    }
    if (lowest < 0 || e.startingOffset < lowest) lowest = e.startingOffset;
  }
  const DiskGeometry geo = GeometryOf(drive);
  const u64 track = u64{drive.sectorsPerTrack} * geo.bytesPerSector;
  const u64 areaStart = kept ? static_cast<u64>(kept->startingOffset + kept->partitionLength)
                        : lowest >= 0 ? static_cast<u64>(lowest)
                                      : track;
  // The area ends 1 MiB before the end of the disk as its CHS geometry gives it, not its full
  // size. With 1024 cylinders, 255 heads, 63 sectors and 512 bytes, that is 8422686720 - 1048576 =
  // 8421638144. A disk of 1 MiB or less has no room.
  const u64 chsBytes = drive.cylinders * drive.tracksPerCylinder * drive.sectorsPerTrack * geo.bytesPerSector;
  const u64 areaEnd = chsBytes > kMiB ? chsBytes - kMiB : 0;
  if (areaStart >= areaEnd) return FDISK_FAIL(kErrDynNoRoom);

  const u32 count = l->partitionCount < 4 ? 4 : l->partitionCount;
  out->partitionStyle = kStyleMbr;
  out->partitionCount = count;
  out->mbrSignature = l->mbrSignature;
  PARTITION_INFORMATION_EX* e = out->partitionEntry;
  bool dataInPrimary = false;
  for (u32 i = 0; i < count; ++i) {
    if (i < l->partitionCount) {
      e[i] = l->partitionEntry[i];
    } else {
      e[i] = PARTITION_INFORMATION_EX{};
      e[i].partitionStyle = kStyleMbr;
    }
    const u8 t = e[i].mbr.partitionType;
    // Links and system entries keep their type. A data partition that starts before the area or
    // ends after it is left as it is, and does not count as converted.
    if (t == 0 || IsLinkType(t) || IsSystemType(t)) continue;
    const u64 start = static_cast<u64>(e[i].startingOffset), end = start + static_cast<u64>(e[i].partitionLength);
    if (start < areaStart || end > areaEnd) continue;
    e[i].mbr.partitionType = kTypeDynamic;
    e[i].rewritePartition = 1;
    if (i < 4) dataInPrimary = true;
  }
  if (!dataInPrimary) {
    const PARTITION_INFORMATION_EX keptEntry = kept ? *kept : PARTITION_INFORMATION_EX{};
    for (u32 i = 0; i < 4; ++i) {
      e[i] = PARTITION_INFORMATION_EX{};
      e[i].partitionStyle = kStyleMbr;
      e[i].rewritePartition = 1;
    }
    u32 slot = 0;
    // The system entry moves to slot 0 whatever slot it had, and the dynamic partition takes the
    // next one.
    if (kept) {
      e[0] = keptEntry;
      e[0].rewritePartition = 1;
      slot = 1;
    }
    PARTITION_INFORMATION_EX& d = e[slot];
    d.startingOffset = static_cast<i64>(areaStart);
    d.partitionLength = static_cast<i64>(areaEnd - areaStart);
    d.mbr.partitionType = kTypeDynamic;
    d.mbr.recognizedPartition = 1;
    d.mbr.hiddenSectors = static_cast<u32>(areaStart >> geo.shift);
    d.partitionNumber = slot + 1;
  }
  return kOk;
}

}  // namespace

// Converts a GPT or MBR disk by reading its layout, building a second one and setting that. Both
// buffers are held until the end, because the first is what a failure puts back.
Status MakeDynamic(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  Held<DRIVE_LAYOUT_INFORMATION_EX> l(memory);
  if (Status st = ReadDriveLayoutEx(disk, memory, log, &drive, &l.p, &l.size)) return st;
  Held<DRIVE_LAYOUT_INFORMATION_EX> out(memory);
  const u32 count = l.p->partitionCount;
  // DynamicMbr fills four primary slots even when the layout read had fewer, so the buffer has
  // room for at least four.
  Status st = out.Alloc(LayoutExSize(count < 4 ? 4 : count));
  if (st == kOk) {
    switch (l.p->partitionStyle) {
      case kStyleGpt: st = DynamicGpt(disk, l.p, out.p); break;
      case kStyleMbr: st = DynamicMbr(drive, l.p, out.p); break;
      default:
        FDiskPrintf(log, "Unknown partition style 0x%x", l.p->partitionStyle);
        st = FDISK_FAIL(kErrInvalid);
    }
  }
  if (st == kOk) st = SetDriveLayoutEx(disk, memory, log, &drive, out.p);
  if (st == kOk) return kOk;
  // Put the table back as it was read.
  for (u32 i = 0; i < count; ++i) l.p->partitionEntry[i].rewritePartition = 1;
  SetDriveLayoutEx(disk, memory, log, &drive, l.p);
  return st;
}

// ---------------------------------------------------------------- retained MBR

namespace {
const PARTITION_INFORMATION_EX* FindById(const DRIVE_LAYOUT_INFORMATION_EX* gpt, const Guid& id) {
  for (u32 i = 0; i < gpt->partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = gpt->partitionEntry[i];
    if (e.partitionStyle == kStyleGpt && GuidEquals(e.gpt.partitionId, id)) return &e;
  }
  return nullptr;
}
}  // namespace

// Tells whether guids can make a hybrid MBR, one id for each MBR slot with zero for an empty slot.
// Each id given must be in the layout, slot 0 must name an EFI system or Microsoft reserved
// partition, and at least one later slot must be set. An EFI id alone is thus not enough; an EFI
// id and a data id are.
bool CanRetain(api::IMemoryManager*, const DRIVE_LAYOUT_INFORMATION_EX* gpt, const Guid guids[4]) {
  if (!gpt || !guids || gpt->partitionStyle != kStyleGpt || gpt->partitionCount == 0) return false;
  bool later = false;
  for (u32 s = 0; s < 4; ++s) {
    if (IsZeroGuid(guids[s])) continue;
    if (!FindById(gpt, guids[s])) return false;
    if (s > 0) later = true;
  }
  const PARTITION_INFORMATION_EX* first = IsZeroGuid(guids[0]) ? nullptr : FindById(gpt, guids[0]);
  return first &&
         (GuidEquals(first->gpt.partitionType, kGuidEfiSystem) ||
          GuidEquals(first->gpt.partitionType, kGuidMsReserved)) &&
         later;
}

// Writes an MBR that mirrors chosen GPT partitions. The GPT itself is not touched, so it must
// already be on disk in the form given. A disk of MBR style needs no mirrors and counts as
// success.
Status RetainMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info,
                 const DRIVE_LAYOUT_INFORMATION_EX* gpt, const Guid guids[4]) {
  if (!disk || !memory || !gpt || !guids) return FDISK_FAIL(kErrInvalid);
  if (gpt->partitionStyle == kStyleMbr) return kOk;
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  if (gpt->partitionStyle != kStyleGpt || !CanRetain(memory, gpt, guids)) {
    FDiskPrintf(log, "Unable to retain drive %d. Too many partitions or drive is partition style",
                static_cast<int>(drive.diskNumber));
    return FDISK_FAIL(kErrInvalid);
  }
  Held<DRIVE_LAYOUT_INFORMATION> legacy(memory);
  if (Status st = ReadDriveLayout(disk, memory, log, &drive, &legacy.p, &legacy.size)) return st;
  // The code below works on all four slots, so a shorter layout is extended first.
  if (legacy.p->partitionCount < 4) {
    const u32 had = legacy.p->partitionCount;
    if (Status st = EnsureLegacyLayout(memory, &legacy.p, &legacy.size, LegacyLayoutSize(4))) return st;
    std::memset(&legacy.p->partitionEntry[had], 0, (4 - had) * sizeof(PARTITION_INFORMATION));
    legacy.p->partitionCount = 4;
  }
  PARTITION_INFORMATION before[4];
  // The entries are kept as read so that the end of the function can tell whether the MBR needs
  // writing at all.
  std::memcpy(before, legacy.p->partitionEntry, sizeof before);
  const u32 bps = GeometryOf(drive).bytesPerSector;
  for (u32 s = 0; s < 4; ++s) {
    PARTITION_INFORMATION& m = legacy.p->partitionEntry[s];
    // Old entries stay only if a used GPT partition still starts where they do. A slot that no id
    // names below can therefore keep its mirror.
    if (m.partitionType == 0) continue;
    bool startsAtPartition = false;
    for (u32 i = 0; i < gpt->partitionCount; ++i)
      if (IsUsedEntry(gpt->partitionEntry[i]) && gpt->partitionEntry[i].startingOffset == m.startingOffset)
        startsAtPartition = true;
    if (!startsAtPartition) {
      m = PARTITION_INFORMATION{};
      m.rewritePartition = 1;
    }
  }
  for (u32 s = 0; s < 4; ++s) {
    if (IsZeroGuid(guids[s])) continue;
    const PARTITION_INFORMATION_EX* g = FindById(gpt, guids[s]);
    PARTITION_INFORMATION& m = legacy.p->partitionEntry[s];
    m = PARTITION_INFORMATION{};
    // Slot 0 covers everything from sector 1 to the end of its partition, so the GPT tables are
    // protected along with it. For a 32 MiB partition at 17408 with 512-byte sectors, the length
    // is 17408 + 33554432 - 512 = 33571328. SetDriveLayoutEx later finds the partition by this
    // end.
    if (s == 0) {
      m.partitionType = kTypeProtective;
      m.startingOffset = bps;
      m.partitionLength = g->startingOffset + g->partitionLength - bps;
      m.hiddenSectors = 1;
    } else {
      m.partitionType = 0x06;
      m.startingOffset = g->startingOffset;
      m.partitionLength = g->partitionLength;
    }
    m.partitionNumber = g->partitionNumber;
    m.rewritePartition = 1;
  }
  bool changed = false;
  for (u32 s = 0; s < 4; ++s) {
    const PARTITION_INFORMATION &a = before[s], &b = legacy.p->partitionEntry[s];
    // Compares only type, start, length and boot flag. Slots built from an id have no boot flag,
    // so a flag set on one of them before counts as a change.
    if (a.partitionType != b.partitionType || a.startingOffset != b.startingOffset ||
        a.partitionLength != b.partitionLength || a.bootIndicator != b.bootIndicator)
      changed = true;
  }
  if (!changed) return kOk;
  DumpMbrLayout(log, drive.diskNumber, legacy.p);
  const Status st = SetDriveLayout(disk, memory, log, &drive, legacy.p);
  if (st) {
    FDiskPrintf(log, "Unable to retain drive %d. SetDriveLayoutIn error 0x%x", static_cast<int>(drive.diskNumber), st);
    return st;
  }
  FDiskPrintf(log, "Disk %d has been retained successfully", static_cast<int>(drive.diskNumber));
  return kOk;
}

// Puts a plain protective MBR in place of the mirrors, keeping the disk signature. It acts only if
// the layout is GPT and the MBR now on disk is a retained one for it; a null layout, a failed read
// or any other MBR gives kErrInvalid with nothing written.
Status UnretainMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info,
                   const DRIVE_LAYOUT_INFORMATION_EX* gpt) {
  if (!disk || !memory) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  if (Status st = GetDriveInfo(disk, info, &drive)) return st;
  Held<DRIVE_LAYOUT_INFORMATION> legacy(memory);
  if (gpt && gpt->partitionStyle == kStyleGpt &&
      ReadDriveLayout(disk, memory, log, &drive, &legacy.p, &legacy.size) == kOk && IsRetainedMbr(legacy.p, gpt)) {
    const Status st = WriteProtectiveMbr(disk, memory, log, &drive, &legacy.p, &legacy.size);
    if (st == kOk)
      FDiskPrintf(log, "Disk %d has been unretained successfully", static_cast<int>(drive.diskNumber));
    return st;
  }
  FDiskPrintf(log, "Unable to unretain drive %d. Disk is not GPT or retained GPT.", static_cast<int>(drive.diskNumber));
  return FDISK_FAIL(kErrInvalid);
}

}  // namespace fdisk
