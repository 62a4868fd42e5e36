/*
 * Reads the partition layout of a block device as MBR, GPT or Apple partition map into buffers
 * from the caller's memory manager. The extended read parses the disk itself, also asks the
 * device, then picks one result; the legacy read walks the MBR chain only when the device gives no
 * usable answer. The disk parse starts from the legacy layout, which decides whether a GPT or an
 * Apple map is looked for. Layout pointer and size change as a pair, so no old pointer may be kept
 * across a call. The disk is written only when restoring a GPT copy is requested.
 */
#include "DriveLayout.h"

#include <cstring>

#include "DlUtil.h"
#include "FDiskHooks.h"
#include "unixfs/Endian.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/dl r1"

namespace fdisk {

namespace {

// A legacy layout takes 8 bytes plus 32 per entry, so 1032 bytes hold 32 entries and 8200 hold
// 256. The grow sizes are the second try when a device calls the buffer too small; after that the
// size doubles.
constexpr u32 kLegacyInitialSize = 1032;
constexpr u32 kLegacyGrowSize = 8200;
constexpr u32 kExInitialSize = 4656;
constexpr u32 kExGrowSize = 36912;
// Largest layout buffer a device answer may make us allocate.
constexpr u64 kMaxDeviceLayout = 16u << 20;
// 64 blocks of 512 bytes: the descriptor block and up to 63 map entries, which is why ReadAppleMap
// refuses a larger entry count.
constexpr u32 kAppleMapBytes = 32768;

using TORV::LoadLe32;
using TORV::LoadLe64;
using TORV::LoadLe16;

void FreeBuffer(api::IMemoryManager* memory, void* p) {
  if (p) memory->Free(p);
}

// Makes the buffer at least the needed size. A buffer that is already large enough is returned as
// it is, with its old contents, so callers must not count on zeroed memory in that case.
template <typename T>
Status Ensure(api::IMemoryManager* memory, T** layout, u32* size, u64 needed, bool keep) {
  if (*layout && *size >= needed) return kOk;
  // Sizes are computed in 64 bits and checked here, because the allocator and the size field take
  // only 32.
  if (needed > 0xFFFFFFFFull) return FDISK_FAIL(kErrNoMemory);
  auto* fresh = static_cast<T*>(memory->Alloc(static_cast<u32>(needed), api::IMemoryManager::kAllocZeroed));
  if (!fresh) return FDISK_FAIL(kErrNoMemory);
  // The old buffer is released only after the new one exists, so a failed allocation leaves the
  // caller's layout and size usable.
  if (*layout) {
    if (keep) std::memcpy(fresh, *layout, *size < needed ? *size : needed);
    memory->Free(*layout);
  }
  *layout = fresh;
  *size = static_cast<u32>(needed);
  return kOk;
}

// Replaces the buffer by a fresh zeroed one of exactly that size.
template <typename T>
Status Replace(api::IMemoryManager* memory, T** layout, u32* size, u64 needed) {
  // Unlike Ensure with keep set, this frees first: the old contents are lost, and after a failed
  // allocation the caller holds a null layout with size 0.
  if (*layout) memory->Free(*layout);
  *layout = nullptr;
  *size = 0;
  return Ensure(memory, layout, size, needed, false);
}

// Copies a blank-padded disk field without its padding and fills the rest with zeros. A text as
// long as the target gets no terminating zero, so readers must bound it by the field size.
void CopyText(char* dst, u32 dstSize, const u8* src, u32 srcSize) {
  std::memset(dst, 0, dstSize);
  u32 n = TrimRight(reinterpret_cast<const char*>(src), srcSize);
  std::memcpy(dst, src, n < dstSize ? n : dstSize);
}
}  // namespace

// Derives the values used for all offset arithmetic. Sector sizes below 513, including 0, count as
// 512, so the shift is never below 9 and a sector buffer of 1 << shift holds at least 512 bytes.
DiskGeometry GeometryOf(const FDISK_DRIVE_INFO& info) {
  DiskGeometry g;
  g.bytesPerSector = info.bytesPerSector < 513 ? 512 : info.bytesPerSector;
  g.shift = SectorSizeToShift(g.bytesPerSector);
  g.totalSectors = info.totalSectors;
  g.diskSize = SectorsToBytes(info.totalSectors, g.shift);
  g.mediaType = info.mediaType;
  return g;
}

// Drive data supplied by the caller wins and needs no device access; without it a disk is required
// and is queried.
Status GetDriveInfo(api::IDeviceRWBlock* disk, const FDISK_DRIVE_INFO* info, FDISK_DRIVE_INFO* out) {
  if (info) {
    *out = *info;
    return kOk;
  }
  if (!disk) return FDISK_FAIL(kErrInvalid);
  // Cleared first, so fields that the device does not fill read as zero.
  std::memset(out, 0, sizeof *out);
  u32 returned = 0;
  Status st = disk->IoControl(FDISK_DEV_GET_DRIVE_INFO, nullptr, 0, out, sizeof *out, &returned);
  if (st) return FDISK_FAIL(st);
  return kOk;
}

// Growing through this wrapper keeps the entries gathered so far, which the MBR walk needs when it
// extends the layout halfway.
Status EnsureLegacyLayout(api::IMemoryManager* memory, DRIVE_LAYOUT_INFORMATION** layout, u32* size,
                          u32 needed) {
  return Ensure(memory, layout, size, needed, true);
}
Status EnsureLayoutEx(api::IMemoryManager* memory, DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size,
                      u64 needed) {
  return Ensure(memory, layout, size, needed, true);
}

// ---------------------------------------------------------------- MBR walk

Status ParseMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                      const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION** layout, u32* size) {
  // Table 0 is the MBR; its link entry leads to the first EBR, and each EBR may link to the next.
  // Each slot read adds one entry, empty ones included, so a plain MBR gives exactly four, the
  // count IsProtectiveMbr asks for.
  if (!disk || !memory || !layout || !size) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  Status st = GetDriveInfo(disk, info, &drive);
  if (st) return st;
  const DiskGeometry geo = GeometryOf(drive);

  // Room for one entry is the minimum, since the removable-media case at the end writes entry 0
  // without growing the buffer.
  if (!*layout || *size < LegacyLayoutSize(1)) {
    st = Replace(memory, layout, size, kLegacyInitialSize);
    if (st) return st;
  }
  (*layout)->partitionCount = 0;
  (*layout)->signature = 0;

  u8 sector[512];
  Status result = kOk;
  u64 tableOffset = 0;
  u64 extBase = 0;
  u32 partitionNumber = 0;
  bool firstComplete = false;
  bool firstSigned = false;
  u8 firstByte = 0;
  bool anyPlaced = false;
  // 128 bits are needed because start and length may each be saturated to the 64-bit maximum, and
  // their sum would wrap.
  const unsigned __int128 twiceDisk = static_cast<unsigned __int128>(geo.diskSize) * 2;
  // Table sectors read so far: a link back to one of them would list the same
  // logical partitions again on every turn until the cap.
  u64 tablesRead[kMaxTableSectors];

  for (u32 table = 0; table < kMaxTableSectors; ++table) {
    bool again = false;
    for (u32 k = 0; k < table && !again; ++k) again = tablesRead[k] == tableOffset;
    if (again) {
      FDiskPrintf(log, "Mbr: the EBR chain returns to table sector 0x%llx; its first %u tables are kept",
                  static_cast<unsigned long long>(tableOffset >> geo.shift), table);
      break;
    }
    tablesRead[table] = tableOffset;
    st = ReadAt(disk, tableOffset, sector, sizeof sector);
    if (st) {
      FDiskPrintf(log, "Read offset bytes 0x%llx error 0x%x", static_cast<unsigned long long>(tableOffset), st);
      // The walk breaks off instead of returning, so the clean-up after the loop still runs.
      // Entries from earlier tables stay in the layout next to the error status.
      result = FDISK_FAIL(st);
      break;
    }
    // A table without the 55 AA mark ends the chain without an error; what earlier tables gave is
    // kept.
    if (sector[510] != 0x55 || sector[511] != 0xAA) break;
    if (table == 0) {
      // When the first slot has type 0x55, the sector at byte 512 replaces sector 0 as the first
      // table. tableOffset stays 0, so the entry offsets still count from the start of the disk.
      if (sector[446 + 4] == 0x55) {
        st = ReadAt(disk, 512, sector, sizeof sector);
        if (st) {
          FDiskPrintf(log, "Read offset bytes 0x%x error 0x%x", 512u, st);
          result = FDISK_FAIL(st);
          break;
        }
        if (sector[510] != 0x55 || sector[511] != 0xAA) break;
      }
      // Set only once the table in use has passed its signature check. The removable-media test
      // below relies on this and on the first byte of that same sector.
      firstSigned = true;
      firstByte = sector[0];
      (*layout)->signature = LoadLe32(sector + 440);
    }

    bool linkSeen = false;
    bool stop = false;
    u64 nextTable = 0;
    for (u32 i = 0; i < 4; ++i) {
      const u8* e = sector + 446 + 16 * i;
      const u8 type = e[4];
      const u32 lba = LoadLe32(e + 8);
      const u64 start = SectorsToBytes(lba, geo.shift);
      const u64 length = SectorsToBytes(LoadLe32(e + 12), geo.shift);
      // Only the first table is checked against the disk size, and a protective entry at LBA 1 is
      // exempt. An end of up to twice the disk size is tolerated: on a disk of 1000 sectors, start
      // 900 with length 1100 passes, length 1200 does not.
      if (table == 0 && type != 0 && !(type == kTypeProtective && lba == 1)) {
        if (start >= geo.diskSize ||
            static_cast<unsigned __int128>(start) + length > twiceDisk) {
          stop = true;
          break;
        }
      }
      const bool link = IsLinkType(type);
      u64 linkOffset = 0;
      if (link) {
        // A table may hold one link. A second one ends the walk: in the first table this discards
        // the whole layout, in a later one the entries already added remain.
        if (linkSeen) {
          stop = true;
          break;
        }
        linkSeen = true;
        // Links in an EBR count from the start of the extended partition, not from the EBR itself.
        // With the extended partition at LBA 1000, a link value of 500 leads to a table at LBA
        // 1500.
        linkOffset = (table == 0 ? 0 : extBase) + start;
        nextTable = linkOffset;
        if (table == 0) extBase = start;
      }
      const u32 count = (*layout)->partitionCount;
      if (LegacyLayoutSize(count + 1) > *size) {
        // Grows with some slack so that not each entry causes a copy: at count 32 the new room is
        // 36 + 8 = 44 entries.
        st = EnsureLegacyLayout(memory, layout, size, LegacyLayoutSize((count + 4) / 4 * 4 + 8));
        if (st) return st;
      }
      PARTITION_INFORMATION& p = (*layout)->partitionEntry[count];
      // The buffer may come from the caller with old data in it, so each slot is cleared; an empty
      // slot then stays all zero.
      std::memset(&p, 0, sizeof p);
      if (type != 0) {
        p.partitionType = type;
        p.bootIndicator = (e[0] & 0x80) ? 1 : 0;
        p.partitionLength = static_cast<i64>(length);
        p.hiddenSectors = lba;
        // A partition counts from the table that lists it: value 63 in the EBR at LBA 1500 starts
        // at LBA 1563. In the MBR tableOffset is 0, so its values are absolute.
        p.startingOffset = static_cast<i64>(link ? linkOffset : tableOffset + start);
        if (!link) {
          p.recognizedPartition = 1;
          // Only real partitions are numbered, in walk order across the tables. Two primaries, a
          // link and a logical partition get 1, 2, 0 and 3.
          p.partitionNumber = ++partitionNumber;
        }
        if (start && length) anyPlaced = true;
      }
      (*layout)->partitionCount = count + 1;
    }
    if (stop) break;
    // Reached only when all four slots of the first table were accepted; otherwise the layout is
    // emptied after the loop.
    if (table == 0) firstComplete = true;
    if (!linkSeen) break;
    tableOffset = nextTable;
  }

  // A first table that was missing, unreadable or implausible yields no partitions and signature
  // 0. This must come before the next step, which may set up an entry of its own.
  if (!firstComplete) {
    (*layout)->partitionCount = 0;
    (*layout)->signature = 0;
  }
  // A removable medium may hold a file system from its first sector, with no partition table. A
  // signed sector that begins with an x86 jump opcode and has placed no partition is shown as one
  // partition over the whole medium.
  if (geo.mediaType == kMediaRemovable && firstSigned && !anyPlaced &&
      (firstByte == 0xEB || firstByte == 0xE9) && geo.diskSize != 0) {
    DRIVE_LAYOUT_INFORMATION* l = *layout;
    std::memset(&l->partitionEntry[0], 0, sizeof l->partitionEntry[0]);
    l->partitionCount = 1;
    l->signature = 1;
    l->partitionEntry[0].partitionType = 4;
    l->partitionEntry[0].recognizedPartition = 1;
    l->partitionEntry[0].partitionLength = static_cast<i64>(geo.diskSize);
  }
  return result;
}

// Asks the device first and falls back to walking the tables on disk when that fails or gives an
// unusable answer. The buffer may be replaced several times on the way.
Status ReadDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                       const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION** layout, u32* size) {
  if (!disk || !memory || !layout || !size) return FDISK_FAIL(kErrInvalid);
  Status st;
  // 40 bytes are the 8-byte header and one 32-byte entry.
  if (!*layout || *size < 40) {
    st = Replace(memory, layout, size, kLegacyInitialSize);
    if (st) return st;
  }
  u32 returned = 0;
  st = disk->IoControl(FDISK_DEV_GET_LAYOUT, nullptr, 0, *layout, *size, &returned);
  while (st == kErrBufferTooSmall) {
    // A start at 1032 bytes goes on to 8200, 16400 and so on. Passing 16 MiB ends the loop with
    // the error still set, which leads to the fallback.
    u64 next = *size > kLegacyInitialSize ? u64{*size} * 2 : kLegacyGrowSize;
    if (next > kMaxDeviceLayout) break;
    if (Status a = Replace(memory, layout, size, next)) return a;
    st = disk->IoControl(FDISK_DEV_GET_LAYOUT, nullptr, 0, *layout, *size, &returned);
  }
  // Here the device has delivered the header, so the count in it gives the exact size for one more
  // try. It must be read before Replace frees the buffer.
  if (st == kErrMoreData && returned >= kLegacyHeaderSize) {
    u64 needed = 32ull * (*layout)->partitionCount + 8;
    if (needed <= kMaxDeviceLayout) {
      if (Status a = Replace(memory, layout, size, needed)) return a;
      st = disk->IoControl(FDISK_DEV_GET_LAYOUT, nullptr, 0, *layout, *size, &returned);
    }
  }
  // The count comes from the device. It is accepted only if that many entries fit the buffer,
  // because callers loop over it without a further check.
  if (st == kOk && LegacyLayoutSize((*layout)->partitionCount) <= u64{*size}) return kOk;
  return ParseMbrLayout(disk, memory, log, info, layout, size);
}

// ---------------------------------------------------------------- GPT

Status CheckGptHeader(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, const DiskGeometry& geo,
                      u64 lba, bool quiet, GptHeader* h) {
  // Reads one GPT copy at the given LBA and tests its fields, then the header CRC, then the size
  // and CRC of the entry array. On kOk the caller owns h->entries and must free it with the same
  // memory manager. The other fields of h may be filled even when the check fails.
  const u32 sectorBytes = 1u << geo.shift;
  u8* sector = static_cast<u8*>(memory->Alloc(sectorBytes, api::IMemoryManager::kAllocZeroed));
  if (!sector) return FDISK_FAIL(kErrNoMemory);
  Status st = ReadAt(disk, SectorsToBytes(lba, geo.shift), sector, sectorBytes);
  if (st) {
    memory->Free(sector);
    return FDISK_FAIL(st);
  }
  std::memcpy(h->raw, sector, 512);
  memory->Free(sector);
  u8* s = h->raw;
  const u32 revision = LoadLe32(s + 8);
  h->headerSize = LoadLe32(s + 12);
  const u32 headerCrc = LoadLe32(s + 16);
  h->myLba = LoadLe64(s + 24);
  h->alternateLba = LoadLe64(s + 32);
  h->firstUsableLba = LoadLe64(s + 40);
  h->lastUsableLba = LoadLe64(s + 48);
  std::memcpy(h->diskGuid.bytes, s + 56, 16);
  h->entryLba = LoadLe64(s + 72);
  h->entryCount = LoadLe32(s + 80);
  h->entrySize = LoadLe32(s + 84);
  const u32 arrayCrc = LoadLe32(s + 88);

  if (!quiet) {
    char guid[40];
    GuidToText(h->diskGuid, guid, sizeof guid, true);
    FDiskPrintf(nullptr, "%s", "");
    FDiskPrintf(nullptr, "====== GptTable at 0x%llx ======", static_cast<unsigned long long>(lba));
    FDiskPrintf(nullptr, "Signature         : %c%c%c%c%c%c%c%c", s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    FDiskPrintf(nullptr, "Revision          : %d.%d", revision >> 16, revision & 0xFFFF);
    FDiskPrintf(nullptr, "HeaderSize        : 0x%x", h->headerSize);
    FDiskPrintf(nullptr, "HeaderCRC32       : 0x%x", headerCrc);
    FDiskPrintf(nullptr, "Lba               : 0x%llx", static_cast<unsigned long long>(h->myLba));
    FDiskPrintf(nullptr, "AlternateLba      : 0x%llx", static_cast<unsigned long long>(h->alternateLba));
    FDiskPrintf(nullptr, "FirstUsableLba    : 0x%llx", static_cast<unsigned long long>(h->firstUsableLba));
    FDiskPrintf(nullptr, "LastUsableLba     : 0x%llx", static_cast<unsigned long long>(h->lastUsableLba));
    FDiskPrintf(nullptr, "DiskGuid          : {%s}", guid);
    FDiskPrintf(nullptr, "PartitionEntryLba : 0x%llx", static_cast<unsigned long long>(h->entryLba));
    FDiskPrintf(nullptr, "Entries           : 0x%x", h->entryCount);
    FDiskPrintf(nullptr, "SizeOfEntry       : 0x%x", h->entrySize);
    FDiskPrintf(nullptr, "===================================");
  }

  // A signature starting with ZQW is accepted as EFI. The letters are changed in h->raw before the
  // CRC is computed, so the stored CRC must match the header with EFI in place, and a restored
  // copy is written with EFI too.
  if (s[0] == 'Z' && s[1] == 'Q' && s[2] == 'W') std::memcpy(s, "EFI", 3);
  if (std::memcmp(s, "EFI PART", 8) != 0) {
    FDiskPrintf(nullptr, "GUID Partition Table Header signature is wrong");
    return FDISK_FAIL(kErrDamaged);
  }
  // Any 1.x revision passes; the major number is in the upper 16 bits.
  if (revision < 0x00010000 || revision > 0x0001FFFF) {
    FDiskPrintf(nullptr, "GUID Partition Table: unsupported version");
    return FDISK_FAIL(kErrDamaged);
  }
  if (h->entrySize % 8) {
    FDiskPrintf(nullptr, "GUID Partition Table: Invalid SizeOfPartitionEntry - must be a multiple of 8");
    return FDISK_FAIL(kErrDamaged);
  }
  // BuildGptLayout steps through the array in fixed strides of 128 bytes, so no other entry size
  // may get past this point.
  if (h->entrySize != 128) {
    FDiskPrintf(nullptr, "GUID Partition Table: This code does not support nonstandard SizeOfPartitionEntry");
    return FDISK_FAIL(kErrDamaged);
  }
  // A wrong own LBA is only logged and does not make the copy invalid.
  if (h->myLba != lba) FDiskPrintf(nullptr, "WARNING: GUID Partition Table Header Lba is not correct. Ignore");
  // The fields read above end at byte 92, so a shorter header would leave some of them outside its
  // CRC. The upper limit of 512 is the size of the buffer that the CRC runs over.
  if (h->headerSize < 92) {
    FDiskPrintf(nullptr, "GUID Partition Table Header size is wrong (too little)");
    return FDISK_FAIL(kErrDamaged);
  }
  if (h->headerSize > 512) {
    FDiskPrintf(nullptr, "GUID Partition Table Header size is wrong (too big)");
    return FDISK_FAIL(kErrDamaged);
  }
  {
    u8 copy[512];
    std::memcpy(copy, s, 512);
    // The header CRC is defined with its own field set to zero. This is done on a copy, so h->raw
    // keeps the stored value.
    std::memset(copy + 16, 0, 4);
    const u32 crc = Crc32(copy, h->headerSize);
    if (crc != headerCrc) {
      FDiskPrintf(nullptr, "GUID Partition Table Header CRC should be 0x%x", crc);
      return FDISK_FAIL(kErrDamaged);
    }
  }
  const u64 arrayBytes = u64{h->entryCount} * h->entrySize;
  // Tested with the rounding included, so that the sector-rounded length below cannot overflow 32
  // bits.
  if (arrayBytes + sectorBytes - 1 > 0xFFFFFFFFull) {
    FDiskPrintf(nullptr, "Invalid GPT Partition Entries information (too big to fit into 32 bit)");
    return FDISK_FAIL(kErrDamaged);
  }
  // Bound the allocation: the array must fit on the disk and stay below a sane cap.
  if (arrayBytes > kMaxGptEntryArray || arrayBytes > geo.diskSize) {
    FDiskPrintf(nullptr, "Invalid GPT Partition Entries information (0x%llx bytes: larger than the disk or 0x%llx)",
                static_cast<unsigned long long>(arrayBytes), static_cast<unsigned long long>(kMaxGptEntryArray));
    return FDISK_FAIL(kErrDamaged);
  }
  // The device is read in whole sectors: 3 entries are 384 bytes and are read as 512. The CRC
  // below still covers only the 384.
  const u32 readBytes = static_cast<u32>((arrayBytes + sectorBytes - 1) / sectorBytes * sectorBytes);
  // With no entries one byte is allocated, so h->entries is still a real buffer. The CRC over zero
  // bytes is 0, and the stored value must match that.
  u8* array = static_cast<u8*>(memory->Alloc(readBytes ? readBytes : 1, api::IMemoryManager::kAllocZeroed));
  if (!array) return FDISK_FAIL(kErrNoMemory);
  if (readBytes) {
    st = ReadAt(disk, SectorsToBytes(h->entryLba, geo.shift), array, readBytes);
    if (st) {
      memory->Free(array);
      return FDISK_FAIL(st);
    }
  }
  const u32 crc = Crc32(array, arrayBytes);
  if (crc != arrayCrc) {
    FDiskPrintf(nullptr, "GUID Partition Entry Array CRC check failed 0x%x != 0x%x", crc, arrayCrc);
    memory->Free(array);
    return FDISK_FAIL(kErrDamaged);
  }
  h->entries = array;
  h->entryBytes = static_cast<u32>(arrayBytes);
  return kOk;
}

namespace {

// Writes the missing copy from the valid one: header with swapped LBAs and the entry array.
Status RestoreGptCopy(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, const DiskGeometry& geo,
                      const GptHeader& valid, bool validIsBackup) {
  const u32 sectorBytes = 1u << geo.shift;
  u8* sector = static_cast<u8*>(memory->Alloc(sectorBytes, api::IMemoryManager::kAllocZeroed));
  if (!sector) return FDISK_FAIL(kErrNoMemory);
  // Only the 92 defined bytes are carried over; the rest of the sector stays zero. The size field
  // is set to 92 below to agree with the range of the new CRC.
  std::memcpy(sector, valid.raw, 92);
  // Each header names itself and its partner, so the two LBAs change places in the copy.
  TORV::StoreLe64(sector + 24, valid.alternateLba);
  TORV::StoreLe64(sector + 32, valid.myLba);
  // The primary array goes to LBA 2, right behind its header; the backup array goes right behind
  // the last usable sector.
  const u64 entryLba = validIsBackup ? 2 : valid.lastUsableLba + 1;
  TORV::StoreLe64(sector + 72, entryLba);
  TORV::StoreLe32(sector + 12, 92);
  // The CRC field must be zero while the CRC is computed, so this store has to come first and the
  // other fields must be final by now.
  TORV::StoreLe32(sector + 16, 0);
  TORV::StoreLe32(sector + 16, Crc32(sector, 92));
  u64 offset = SectorsToBytes(valid.alternateLba, geo.shift);
  Status st = disk->Write(&offset, sector, sectorBytes, 0);
  memory->Free(sector);
  if (st) return FDISK_FAIL(st);
  // Rounded up to whole sectors; the buffer is zeroed, so the tail behind the last entry is
  // written as zeros.
  const u32 arrayRound = (valid.entryBytes + sectorBytes - 1) / sectorBytes * sectorBytes;
  u8* array = static_cast<u8*>(memory->Alloc(arrayRound ? arrayRound : 1, api::IMemoryManager::kAllocZeroed));
  if (!array) return FDISK_FAIL(kErrNoMemory);
  std::memcpy(array, valid.entries, valid.entryBytes);
  offset = SectorsToBytes(entryLba, geo.shift);
  st = arrayRound ? disk->Write(&offset, array, arrayRound, 0) : kOk;
  memory->Free(array);
  return st ? FDISK_FAIL(st) : kOk;
}

struct GptResult {
  bool found = false;
  GptHeader primary;
  GptHeader backup;
  bool primaryValid = false;
  bool backupValid = false;
};

// The entry arrays belong to the result. The pointers are cleared, so a second call frees nothing
// twice.
void FreeGpt(api::IMemoryManager* memory, GptResult& g) {
  FreeBuffer(memory, g.primary.entries);
  FreeBuffer(memory, g.backup.entries);
  g.primary.entries = g.backup.entries = nullptr;
}

// Finds a valid GPT copy; restores the other one when asked.
Status FindGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, const DiskGeometry& geo,
               bool restore, GptResult& g) {
  // Lack of memory ends the search at once; any other failure only means that this copy is not
  // valid. If neither copy is valid, the result is kOk with found false, and the caller goes on to
  // other layout types.
  Status st = CheckGptHeader(disk, memory, geo, 1, false, &g.primary);
  if (st == kErrNoMemory) return st;
  if (st == kOk) {
    g.primaryValid = true;
    // A valid primary tells where its backup is. A bad backup does not spoil the result, and found
    // is set either way.
    st = CheckGptHeader(disk, memory, geo, g.primary.alternateLba, false, &g.backup);
    if (st == kErrNoMemory) return st;
    g.backupValid = st == kOk;
    if (!g.backupValid) {
      FDiskPrintf(nullptr, " Valid primary and !Valid backup partition table");
      if (restore) {
        FDiskPrintf(nullptr, " Restore backup partition table by the primary");
        if (RestoreGptCopy(disk, memory, geo, g.primary, false)) {
          FDiskPrintf(nullptr, " Restore  backup partition table error");
        } else {
          FreeBuffer(memory, g.backup.entries);
          // The header is reset before the second check, so nothing from the failed first reading
          // is taken for restored data.
          g.backup = GptHeader{};
          if (CheckGptHeader(disk, memory, geo, g.primary.alternateLba, false, &g.backup) == kOk) {
            g.backupValid = true;
            FDiskPrintf(nullptr, " Restore backup partition table success");
          }
        }
      }
    }
    g.found = true;
    return kOk;
  }
  FDiskPrintf(nullptr, " Not Valid primary partition table");
  // Without a usable primary there is no pointer to the backup, so it is looked for in the last
  // sector of the disk.
  st = CheckGptHeader(disk, memory, geo, geo.totalSectors ? geo.totalSectors - 1 : 0, false, &g.backup);
  if (st == kErrNoMemory) return st;
  if (st) {
    FDiskPrintf(nullptr, " Not Valid backup partition table");
    return kOk;
  }
  g.backupValid = true;
  g.found = true;
  FDiskPrintf(nullptr, " Valid backup partition table");
  if (restore) {
    FDiskPrintf(nullptr, " Restore primary partition table by the backup");
    if (RestoreGptCopy(disk, memory, geo, g.backup, true)) {
      FDiskPrintf(nullptr, " Restore primary partition table error");
    } else {
      FreeBuffer(memory, g.primary.entries);
      g.primary = GptHeader{};
      // This check only confirms the write in the log. primaryValid stays false, so BuildGptLayout
      // goes on working from the backup.
      if (CheckGptHeader(disk, memory, geo, 1, false, &g.primary) == kOk) {
        FDiskPrintf(nullptr, " Restore backup partition table success");
      }
    }
  }
  return kOk;
}

Status BuildGptLayout(api::IMemoryManager* memory, const DiskGeometry& geo, const GptResult& g,
                      DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size) {
  const GptHeader& h = g.primaryValid ? g.primary : g.backup;
  const u32 sectorBytes = 1u << geo.shift;
  u32 used = 0;
  // Counts the used entries to size the buffer. The loop below may skip more of them but never
  // takes one not counted here, so its writes stay within the buffer.
  for (u32 i = 0; i < h.entryCount; ++i)
    if (!IsZeroGuid(*reinterpret_cast<const Guid*>(h.entries + 128ull * i))) ++used;
  Status st = Replace(memory, layout, size, LayoutExSize(used > 0 ? used : 1));
  if (st) return st;
  DRIVE_LAYOUT_INFORMATION_EX* l = *layout;
  l->partitionStyle = kStyleGpt;
  l->gpt.diskId = h.diskGuid;

  const u64 arraySectors = (u64{h.entryCount} * h.entrySize + sectorBytes - 1) / sectorBytes;
  u64 first = h.firstUsableLba;
  const u64 primaryEntryLba = g.primaryValid ? g.primary.entryLba : 2;
  // The usable area cannot begin before the end of the primary array. 128 entries fill 32 sectors
  // of 512 bytes; with the array at LBA 2 the first usable sector is at least 34.
  const u64 minFirst = arraySectors + (primaryEntryLba >= 3 ? primaryEntryLba : 2);
  if (first < minFirst) {
    first = minFirst;
    FDiskPrintf(nullptr, "Correct 'FirstUsableLba': must be 0x%llx", static_cast<unsigned long long>(first));
  }
  u64 last = h.lastUsableLba;
  // Leaves room for the backup array and header at the end. A disk of 1000000 sectors with a
  // 32-sector array has its last usable sector at 999966 at most; a disk too small for both gives
  // 0.
  u64 maxLast = geo.totalSectors > arraySectors + 2 ? geo.totalSectors - arraySectors - 2 : 0;
  if (g.backupValid && g.backup.entryLba < maxLast) maxLast = g.backup.entryLba;
  if (last > maxLast) {
    last = maxLast;
    FDiskPrintf(nullptr, "Correct 'LastUsableLba': must be 0x%llx", static_cast<unsigned long long>(last));
  }
  l->gpt.startingUsableOffset = static_cast<i64>(SectorsToBytes(first, geo.shift));
  // Both ends are inclusive, hence the + 1. When the corrections leave no room between them, the
  // length is 0.
  l->gpt.usableLength = last >= first ? static_cast<i64>(SectorsToBytes(last - first + 1, geo.shift)) : 0;
  l->gpt.maxPartitionCount = h.entryCount;

  u32 n = 0;
  for (u32 i = 0; i < h.entryCount; ++i) {
    const u8* e = h.entries + 128ull * i;
    Guid type;
    std::memcpy(type.bytes, e, 16);
    if (IsZeroGuid(type)) continue;
    const u64 firstLba = LoadLe64(e + 32), lastLba = LoadLe64(e + 40);
    if (lastLba < firstLba) {
      FDiskPrintf(nullptr, "GPT entry %u: LastLba 0x%llx is below FirstLba 0x%llx. Ignore", i,
                  static_cast<unsigned long long>(lastLba), static_cast<unsigned long long>(firstLba));
      continue;
    }
    PARTITION_INFORMATION_EX& p = l->partitionEntry[n++];
    p.partitionStyle = kStyleGpt;
    // The mask turns a saturated offset into the largest positive value; without it the signed
    // field would become negative.
    p.startingOffset = static_cast<i64>(SectorsToBytes(firstLba, geo.shift) & 0x7FFFFFFFFFFFFFFFull);
    p.partitionLength = static_cast<i64>(SectorsToBytes(lastLba - firstLba + 1, geo.shift) & 0x7FFFFFFFFFFFFFFFull);
    // The number follows the slot in the GPT array, not the position in this layout: used slots 0
    // and 2 become partitions 1 and 3.
    p.partitionNumber = i + 1;
    p.rewritePartition = 0;
    p.gpt.partitionType = type;
    std::memcpy(p.gpt.partitionId.bytes, e + 16, 16);
    p.gpt.attributes = LoadLe64(e + 48);
    // All 36 name characters are taken and no terminating zero is added, so a full-length name
    // must be read with its length.
    for (u32 c = 0; c < 36; ++c) p.gpt.name[c] = static_cast<char16_t>(LoadLe16(e + 56 + 2 * c));
  }
  // Set last, since entries with reversed LBAs were skipped and the count may be lower than the
  // one used for the size.
  l->partitionCount = n;
  return kOk;
}

// ---------------------------------------------------------------- Apple map

bool ReadAppleMap(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, DRIVE_LAYOUT_INFORMATION_EX** layout,
                  u32* size, Status* status) {
  *status = kOk;
  // Returning false with kOk means that there is no Apple map and the caller may go on; false with
  // an error must be passed up. Until the map has been accepted, the caller's layout is not
  // touched.
  u8* map = static_cast<u8*>(memory->Alloc(kAppleMapBytes, api::IMemoryManager::kAllocZeroed));
  if (!map) {
    *status = FDISK_FAIL(kErrNoMemory);
    return false;
  }
  struct Guard {
    api::IMemoryManager* m;
    u8* p;
    ~Guard() { m->Free(p); }
  } guard{memory, map};
  // A failed read counts as no map, not as an error, so a medium shorter than 32768 bytes can
  // still be reported as MBR.
  if (ReadAt(disk, 0, map, kAppleMapBytes)) return false;
  const u16 sig = Be16(map);
  if (sig != 0x4552 && sig != 1) return false;
  const u16 blockSize = Be16(map + 2);
  const u32 blockCount = Be32(map + 4);
  FDiskPrintf(nullptr, "====== Driver Descriptor Map ======");
  FDiskPrintf(nullptr, "Signature         : 0x%x, %c%c", sig, map[0] ? map[0] : ' ', map[1] ? map[1] : ' ');
  FDiskPrintf(nullptr, "BlkSize           : 0x%x", blockSize);
  FDiskPrintf(nullptr, "BlkCount          : 0x%x", blockCount);
  FDiskPrintf(nullptr, "===================================");
  if (blockSize != 512) {
    FDiskPrintf(nullptr, "Apt: unsupported block size");
    return false;
  }
  // The first map entry must describe the map itself: signature PM, type Apple_partition_map and
  // start block 1. This keeps a chance match in the first sector from being taken for a map.
  const u8* b1 = map + 512;
  if (Be16(b1) != 0x504D) {
    FDiskPrintf(nullptr, "Apt: Invalid signature of apm: 0x%x", Be16(b1));
    return false;
  }
  const u32 typeLen = TrimRight(reinterpret_cast<const char*>(b1 + 48), 32);
  if (typeLen != 19 || std::memcmp(b1 + 48, "Apple_partition_map", 19) != 0) {
    FDiskPrintf(nullptr, "Apt: Invalid partition signature: %.*s", static_cast<int>(typeLen), b1 + 48);
    return false;
  }
  if (Be32(b1 + 8) != 1) {
    FDiskPrintf(nullptr, "Apt: Invalid partition start: 0x%x", Be32(b1 + 8));
    return false;
  }
  const u32 mapCount = Be32(b1 + 4);
  if (mapCount < 1 || mapCount > 63) {
    FDiskPrintf(nullptr, "Apt: Invalid partition count : 0x%x", mapCount);
    return false;
  }
  // Takes the entries up to the first block without the PM signature, so n may be lower than the
  // stated count. It is at least 1, because block 1 has already been checked.
  u32 n = 0;
  while (n < mapCount && Be16(map + 512 * (n + 1)) == 0x504D) ++n;
  Status st = Replace(memory, layout, size, LayoutExSize(n));
  if (st) {
    *status = st;
    return false;
  }
  DRIVE_LAYOUT_INFORMATION_EX* l = *layout;
  l->partitionStyle = kStyleApple;
  l->partitionCount = n;
  l->aptDiskSize = u64{blockCount} * 512;
  for (u32 i = 0; i < n; ++i) {
    const u8* b = map + 512 * (i + 1);
    PARTITION_INFORMATION_EX& p = l->partitionEntry[i];
    p.partitionStyle = kStyleApple;
    // Widened before multiplying: block 0x800000 lies at 4 GiB, which no longer fits 32 bits.
    p.startingOffset = static_cast<i64>(u64{Be32(b + 8)} * 512);
    p.partitionLength = static_cast<i64>(u64{Be32(b + 12)} * 512);
    p.partitionNumber = i + 1;
    CopyText(p.apt.name, 32, b + 16, 32);
    CopyText(p.apt.type, 32, b + 48, 32);
    p.apt.dataStart = Be32(b + 80);
    p.apt.dataCount = Be32(b + 84);
    p.apt.status = Be32(b + 88);
    p.apt.bootStart = Be32(b + 92);
    p.apt.bootSize = Be32(b + 96);
    p.apt.bootAddress = Be32(b + 100);
    p.apt.bootEntry = Be32(b + 108);
    p.apt.bootChecksum = Be32(b + 116);
    CopyText(p.apt.processor, 16, b + 120, 16);
  }
  return true;
}

// Copies the entries one to one, empty and link slots included, so count and positions stay those
// of the legacy layout. Room for one entry is allocated even when there are none.
Status LegacyToEx(api::IMemoryManager* memory, const DRIVE_LAYOUT_INFORMATION* legacy,
                  DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size) {
  const u32 count = legacy->partitionCount;
  Status st = Replace(memory, layout, size, LayoutExSize(count > 0 ? count : 1));
  if (st) return st;
  DRIVE_LAYOUT_INFORMATION_EX* l = *layout;
  l->partitionStyle = kStyleMbr;
  l->partitionCount = count;
  l->mbrSignature = legacy->signature;
  for (u32 i = 0; i < count; ++i) {
    const PARTITION_INFORMATION& s = legacy->partitionEntry[i];
    PARTITION_INFORMATION_EX& p = l->partitionEntry[i];
    p.partitionStyle = kStyleMbr;
    p.startingOffset = s.startingOffset;
    p.partitionLength = s.partitionLength;
    p.partitionNumber = s.partitionNumber;
    p.rewritePartition = s.rewritePartition;
    p.mbr.partitionType = s.partitionType;
    p.mbr.bootIndicator = s.bootIndicator;
    p.mbr.recognizedPartition = s.recognizedPartition;
    p.mbr.hiddenSectors = s.hiddenSectors;
  }
  return kOk;
}

}  // namespace

// Tries the layout types in order: GPT if the MBR is protective, the Apple map if the MBR says
// next to nothing, and MBR as the last resort. With restore set, a damaged GPT copy is rewritten
// on disk during this call.
Status ParseGptApmLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                         const FDISK_DRIVE_INFO* info, bool restore,
                         DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size) {
  if (!disk || !memory || !layout || !size) return FDISK_FAIL(kErrInvalid);
  FDISK_DRIVE_INFO drive;
  Status st = GetDriveInfo(disk, info, &drive);
  if (st) return st;
  const DiskGeometry geo = GeometryOf(drive);

  DRIVE_LAYOUT_INFORMATION* legacy = nullptr;
  u32 legacySize = 0;
  st = ReadDriveLayout(disk, memory, log, &drive, &legacy, &legacySize);
  // The guard that frees the legacy buffer does not exist yet, and a failed read may still have
  // left one, so it is freed by hand.
  if (st) {
    FreeBuffer(memory, legacy);
    return st;
  }
  struct Guard {
    api::IMemoryManager* m;
    DRIVE_LAYOUT_INFORMATION* p;
    ~Guard() { m->Free(p); }
  } guard{memory, legacy};

  u32 others = 0;
  if (IsProtectiveMbr(legacy, &drive, &others)) {
    // Further entries beside the protective one are only logged; the GPT still decides the layout.
    if (others) {
      FDiskPrintf(log, "Gpt + Mbr mixed layout:");
      DumpMbrRows(log, legacy);
    }
    GptResult g;
    st = FindGpt(disk, memory, geo, restore, g);
    // The layout takes copies of everything it needs, so both entry arrays can be freed right
    // after it.
    if (st == kOk && g.found) st = BuildGptLayout(memory, geo, g, layout, size);
    const bool found = g.found;
    FreeGpt(memory, g);
    if (st) return st;
    if (found) return kOk;
  }

  // An Apple map is looked for only when the MBR is empty with signature 0, or when a removable
  // medium has a single entry, as the whole-medium case of ParseMbrLayout makes it.
  if (geo.bytesPerSector == 512 &&
      ((legacy->partitionCount == 1 && geo.mediaType == kMediaRemovable) ||
       (legacy->partitionCount == 0 && legacy->signature == 0))) {
    if (ReadAppleMap(disk, memory, layout, size, &st)) return kOk;
    if (st) return st;
  }
  return LegacyToEx(memory, legacy, layout, size);
}

// Fills the caller's layout from the device's answer or from the disk parse, whichever the rules
// at the end select. On return the buffer may be a different one from the one passed in.
Status ReadDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                         const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION_EX** layout,
                         u32* size) {
  if (!disk || !memory || !layout) return FDISK_FAIL(kErrInvalid);
  u32 localSize = 0;
  // With no size given, the length of a passed buffer is unknown and counts as 0. Replace then
  // frees that buffer, so it must come from the same memory manager.
  if (!size) size = &localSize;
  Status st;
  if (!*layout || *size < 192) {
    st = Replace(memory, layout, size, kExInitialSize);
    if (st) return st;
  }
  DRIVE_LAYOUT_INFORMATION_EX* own = nullptr;
  u32 ownSize = 0;
  // Restoring is off, so reading a layout never writes to the disk. A failure here is not final,
  // since the device may still answer.
  const Status ownSt = ParseGptApmLayout(disk, memory, log, info, false, &own, &ownSize);
  struct Guard {
    api::IMemoryManager* m;
    DRIVE_LAYOUT_INFORMATION_EX** p;
    ~Guard() { m->Free(*p); }
  } guard{memory, &own};

  u32 returned = 0;
  Status dev = disk->IoControl(FDISK_DEV_GET_LAYOUT_EX, nullptr, 0, *layout, *size, &returned);
  while (dev == kErrBufferTooSmall) {
    u64 next = *size > kExInitialSize ? u64{*size} * 2 : kExGrowSize;
    if (next > kMaxDeviceLayout) break;
    if (Status a = Replace(memory, layout, size, next)) return a;
    dev = disk->IoControl(FDISK_DEV_GET_LAYOUT_EX, nullptr, 0, *layout, *size, &returned);
  }
  if (dev == kErrMoreData && returned >= kLayoutExHeaderSize) {
    const u64 needed = LayoutExSize((*layout)->partitionCount);
    if (needed <= kMaxDeviceLayout) {
      if (Status a = Replace(memory, layout, size, needed)) return a;
      dev = disk->IoControl(FDISK_DEV_GET_LAYOUT_EX, nullptr, 0, *layout, *size, &returned);
    }
  }
  // A count that does not fit the buffer is treated as a device error, so the entries behind it
  // are never read.
  if (dev == kOk && LayoutExSize((*layout)->partitionCount) > *size) dev = FDISK_FAIL(kErrInvalid);

  // Without an own result to compare, the device alone decides, error included.
  if (ownSt) return dev ? dev : kOk;
  bool useOwn = dev != kOk || own->partitionStyle == kStyleApple;
  // The device reports MBR where the disk parse found a GPT. An empty GPT is taken over at once;
  // otherwise IsRetainedMbr decides whether the MBR is only a companion of the GPT. If memory for
  // that test is lacking, the device's answer stays.
  if (!useOwn && own->partitionStyle == kStyleGpt && (*layout)->partitionStyle == kStyleMbr) {
    if (own->partitionCount == 0) {
      useOwn = true;
    } else {
      DRIVE_LAYOUT_INFORMATION* legacy = nullptr;
      u32 legacySize = 0;
      const u32 count = (*layout)->partitionCount;
      if (EnsureLegacyLayout(memory, &legacy, &legacySize, LegacyLayoutSize(count > 0 ? count : 1)) == kOk) {
        CopyToLegacyLayout(**layout, legacy);
        useOwn = IsRetainedMbr(legacy, own);
        memory->Free(legacy);
      }
    }
  }
  if (useOwn) {
    // The old contents are not needed, as ownSize bytes are overwritten. A larger buffer is kept,
    // so the size may exceed what the layout uses.
    if (Status a = Ensure(memory, layout, size, ownSize, false)) return a;
    std::memcpy(*layout, own, ownSize);
  }
  return kOk;
}

// Reads the MBR members of each entry, so the source must be an MBR layout, and the target must
// have room for all its entries; nothing is checked or allocated here.
void CopyToLegacyLayout(const DRIVE_LAYOUT_INFORMATION_EX& from, DRIVE_LAYOUT_INFORMATION* to) {
  to->partitionCount = from.partitionCount;
  to->signature = from.mbrSignature;
  for (u32 i = 0; i < from.partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& s = from.partitionEntry[i];
    PARTITION_INFORMATION& d = to->partitionEntry[i];
    d.startingOffset = s.startingOffset;
    d.partitionLength = s.partitionLength;
    d.partitionNumber = s.partitionNumber;
    d.rewritePartition = s.rewritePartition;
    d.partitionType = s.mbr.partitionType;
    d.bootIndicator = s.mbr.bootIndicator;
    d.recognizedPartition = s.mbr.recognizedPartition;
    d.hiddenSectors = s.mbr.hiddenSectors;
  }
}

// ---------------------------------------------------------------- layout tests

bool SortLayout(DRIVE_LAYOUT_INFORMATION_EX* layout) {
  // Selection sort by starting offset in which only used entries take part; unused slots keep
  // their places. Offsets 300, unused, 100 become 100, unused, 300, and the result is true because
  // a swap took place. Partition numbers move along with their entries.
  if (!layout) return false;
  const u32 style = layout->partitionStyle;
  if (style != kStyleMbr && style != kStyleGpt && style != kStyleApple) return false;
  bool moved = false;
  const u32 n = layout->partitionCount;
  PARTITION_INFORMATION_EX* e = layout->partitionEntry;
  for (u32 i = 0; i < n; ++i) {
    if (!IsUsedEntry(e[i])) continue;
    u32 best = i;
    for (u32 j = i + 1; j < n; ++j)
      if (IsUsedEntry(e[j]) && e[j].startingOffset < e[best].startingOffset) best = j;
    if (best != i) {
      PARTITION_INFORMATION_EX t = e[i];
      e[i] = e[best];
      e[best] = t;
      moved = true;
    }
  }
  return moved;
}

// Needs exactly four entries, so a disk whose EBR chain added more is not protective, and the
// count of other entries is then 0. Without drive data a sector size of 512 is assumed.
bool IsProtectiveMbr(const DRIVE_LAYOUT_INFORMATION* legacy, const FDISK_DRIVE_INFO* info, u32* otherEntries) {
  if (otherEntries) *otherEntries = 0;
  if (!legacy || legacy->partitionCount != 4) return false;
  const i64 sectorSize = info ? GeometryOf(*info).bytesPerSector : 512;
  bool found = false;
  u32 others = 0;
  for (u32 i = 0; i < 4; ++i) {
    const PARTITION_INFORMATION& p = legacy->partitionEntry[i];
    // The entry must begin at sector 1 by both its LBA and its byte offset and must not be
    // bootable. Only the first match counts as protective; a second one is added to the others.
    if (!found && p.partitionType == kTypeProtective && p.hiddenSectors == 1 && p.startingOffset == sectorSize &&
        p.bootIndicator == 0) {
      found = true;
    } else if (p.partitionType != 0) {
      ++others;
    }
  }
  if (otherEntries) *otherEntries = others;
  return found;
}

// Tells whether an MBR merely accompanies the GPT: the GPT must hold an EFI system or Microsoft
// reserved partition, and some MBR partition must end at the same byte as a GPT one. A GPT with a
// single entry never qualifies.
bool IsRetainedMbr(const DRIVE_LAYOUT_INFORMATION* legacy, const DRIVE_LAYOUT_INFORMATION_EX* gpt) {
  if (!legacy || !gpt || legacy->partitionCount != 4 || gpt->partitionCount == 1) return false;
  bool systemFound = false;
  bool endMatch = false;
  const PARTITION_INFORMATION* m = legacy->partitionEntry;
  const PARTITION_INFORMATION_EX* g = gpt->partitionEntry;
  const u32 gn = gpt->partitionCount;
  // The system partition is looked for only when the first MBR slot is used. The search stops
  // there, so the end of this slot is compared just with the GPT entries before it.
  if (m[0].partitionType != 0) {
    const i64 end = m[0].startingOffset + m[0].partitionLength;
    for (u32 j = 0; j < gn; ++j) {
      if (g[j].partitionStyle == kStyleGpt && (GuidEquals(g[j].gpt.partitionType, kGuidEfiSystem) ||
                                               GuidEquals(g[j].gpt.partitionType, kGuidMsReserved))) {
        systemFound = true;
        break;
      }
      if (g[j].startingOffset + g[j].partitionLength == end) endMatch = true;
    }
  }
  // The other slots are compared with all GPT entries, but only while no matching end has been
  // found. A slot from 1048576 with length 209715200 matches a GPT partition ending at 210763776.
  for (u32 i = 1; i < 4 && !endMatch; ++i) {
    if (m[i].partitionType == 0) continue;
    const i64 end = m[i].startingOffset + m[i].partitionLength;
    for (u32 j = 0; j < gn; ++j)
      if (g[j].startingOffset + g[j].partitionLength == end) endMatch = true;
  }
  return systemFound && endMatch;
}

// On success the caller owns both returned entries and frees them with the same memory manager. A
// missing or non-GPT layout also gives kOk, but with both pointers null, so the pointers must be
// tested as well.
Status GetLdmGptPartitions(const DRIVE_LAYOUT_INFORMATION_EX* layout, api::IMemoryManager* memory, void* log,
                           PARTITION_INFORMATION_EX** data, PARTITION_INFORMATION_EX** meta) {
  if (!data || !meta || !memory) return FDISK_FAIL(kErrInvalid);
  *data = *meta = nullptr;
  if (!layout || layout->partitionStyle != kStyleGpt) return kOk;
  u32 dataCount = 0, metaCount = 0;
  PARTITION_INFORMATION_EX dataEntry{}, metaEntry{};
  for (u32 i = 0; i < layout->partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = layout->partitionEntry[i];
    if (GuidEquals(e.gpt.partitionType, kGuidLdmData)) {
      // A data partition that starts exactly where the first one ends is merged into it: 0x100000
      // with length 0x500000 absorbs one that starts at 0x600000. This works in list order only,
      // so a following part listed earlier is counted separately.
      if (dataCount == 1 && e.startingOffset == dataEntry.startingOffset + dataEntry.partitionLength) {
        dataEntry.partitionLength += e.partitionLength;
      } else {
        if (dataCount == 0) dataEntry = e;
        ++dataCount;
      }
    } else if (GuidEquals(e.gpt.partitionType, kGuidLdmMetadata)) {
      if (metaCount == 0) metaEntry = e;
      ++metaCount;
    }
  }
  const char* kind = nullptr;
  u32 found = 0;
  // Exactly one of each kind is required. The data partition is tested first, so a wrong metadata
  // count is reported only when the data count is right.
  if (dataCount != 1) {
    kind = "LDM Data Partition";
    found = dataCount;
  } else if (metaCount != 1) {
    kind = "LDM MetaData Partition";
    found = metaCount;
  }
  if (kind) {
    if (found == 0)
      FDiskPrintf(log, "GPT: \"%s\" is not found", kind);
    else
      FDiskPrintf(log, "GPT: Found %u \"%s\". Must be ONE", found, kind);
    return FDISK_FAIL(kErrNoLdmHeader);
  }
  *data = static_cast<PARTITION_INFORMATION_EX*>(memory->Alloc(sizeof dataEntry, 0));
  *meta = static_cast<PARTITION_INFORMATION_EX*>(memory->Alloc(sizeof metaEntry, 0));
  // One of the two allocations may have succeeded, so it is released and both pointers are
  // cleared; the caller never gets half a result.
  if (!*data || !*meta) {
    FreeBuffer(memory, *data);
    FreeBuffer(memory, *meta);
    *data = *meta = nullptr;
    return FDISK_FAIL(kErrNoMemory);
  }
  **data = dataEntry;
  **meta = metaEntry;
  return kOk;
}

}  // namespace fdisk
