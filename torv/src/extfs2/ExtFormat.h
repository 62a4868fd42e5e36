#pragma once
// The ext2/ext3/ext4 on-disk format: superblock fields, feature bits, group
// descriptors, inode fields and every checksum the driver computes. All
// integers are little-endian; the raw superblock and descriptor buffers are
// kept whole and read and written through these accessors only.
#include "unixfs/CFileSystem.h"
#include "unixfs/Endian.h"
#include "unixfs/Types.h"

namespace TORV::ExtFS2 {

inline constexpr u64 kSuperBlockOffset = 1024;
inline constexpr u32 kSuperBlockSize = 1024;
inline constexpr u16 kExtMagic = 0xEF53;
inline constexpr u16 kStateClean = 1;
inline constexpr u16 kStateErrors = 2;
inline constexpr u32 kMaxLogBlockSize = 6;  // 64 KiB
inline constexpr u32 kFirstUsableInode = 11;

// Superblock field offsets.
namespace sbf {
inline constexpr u32 kInodesCount = 0x000;
inline constexpr u32 kBlocksCountLo = 0x004;
inline constexpr u32 kReservedBlocksLo = 0x008;
inline constexpr u32 kFreeBlocksLo = 0x00C;
inline constexpr u32 kFreeInodes = 0x010;
inline constexpr u32 kFirstDataBlock = 0x014;
inline constexpr u32 kLogBlockSize = 0x018;
inline constexpr u32 kLogClusterSize = 0x01C;
inline constexpr u32 kBlocksPerGroup = 0x020;
inline constexpr u32 kInodesPerGroup = 0x028;
inline constexpr u32 kWtime = 0x030;
inline constexpr u32 kMagic = 0x038;
inline constexpr u32 kState = 0x03A;
inline constexpr u32 kMinorRev = 0x03E;
inline constexpr u32 kCreatorOs = 0x048;
inline constexpr u32 kRevLevel = 0x04C;
inline constexpr u32 kInodeSize = 0x058;
inline constexpr u32 kCompat = 0x05C;
inline constexpr u32 kIncompat = 0x060;
inline constexpr u32 kRoCompat = 0x064;
inline constexpr u32 kUuid = 0x068;
inline constexpr u32 kVolumeName = 0x078;
inline constexpr u32 kJournalInum = 0x0E0;
inline constexpr u32 kJournalDev = 0x0E4;
inline constexpr u32 kLastOrphan = 0x0E8;
inline constexpr u32 kHashSeed = 0x0EC;
inline constexpr u32 kDescSize = 0x0FE;
inline constexpr u32 kBlocksCountHi = 0x150;
inline constexpr u32 kReservedBlocksHi = 0x154;
inline constexpr u32 kFreeBlocksHi = 0x158;
inline constexpr u32 kFlags = 0x160;
inline constexpr u32 kFlagUnsignedHash = 0x2;  // in kFlags: directory hashes treat names as unsigned
inline constexpr u32 kBackupGroups = 0x24C;  // two u32 group numbers (SPARSE_SUPER2)
inline constexpr u32 kChecksumSeed = 0x270;
inline constexpr u32 kChecksum = 0x3FC;
}  // namespace sbf

// Feature bits.
inline constexpr u32 kCompatHasJournal = 0x0004;
inline constexpr u32 kCompatSparseSuper2 = 0x0200;
inline constexpr u32 kRoCompatSparseSuper = 0x0001;
inline constexpr u32 kCompatExtAttr = 0x0008;
inline constexpr u32 kCompatResizeInode = 0x0010;
inline constexpr u32 kCompatDirIndex = 0x0020;
inline constexpr u32 kIncompatFiletype = 0x0002;
inline constexpr u32 kIncompatRecover = 0x0004;
inline constexpr u32 kIncompatJournalDev = 0x0008;
inline constexpr u32 kIncompatExtents = 0x0040;
inline constexpr u32 kIncompat64Bit = 0x0080;
inline constexpr u32 kIncompatCsumSeed = 0x2000;
inline constexpr u32 kIncompatMmp = 0x0100;
inline constexpr u32 kIncompatAccepted = 0x183CE;
inline constexpr u32 kRoCompatLargeFile = 0x0002;
inline constexpr u32 kRoCompatHugeFile = 0x0008;
inline constexpr u32 kRoCompatGdtCsum = 0x0010;
inline constexpr u32 kRoCompatBigalloc = 0x0200;
inline constexpr u32 kRoCompatMetadataCsum = 0x0400;
inline constexpr u32 kRoCompatWritable = 0x67B;
inline constexpr u32 kExt4RoCompat = 0xF78;
inline constexpr u32 kExt4Incompat = 0xC2C0;

// Init out flags.
inline constexpr u32 kOutUnsupported = kInitOutUnsupportedFeatures;
inline constexpr u32 kOutReadOnlySupport = kInitOutReadOnlySupport;
inline constexpr u32 kOutReplayNotAllowed = kInitOutReplayNotAllowed;
inline constexpr u32 kOutBigalloc = kInitOut800000;
inline constexpr u32 kOutRecoverPending = 0x20000000;

// Group descriptor flags.
inline constexpr u16 kGroupInodeUninit = 0x1;
inline constexpr u16 kGroupBlockUninit = 0x2;

// Inode flags.
inline constexpr u32 kIncompatInlineData = 0x8000;
inline constexpr u32 kInodeFlagIndex = 0x1000;
inline constexpr u32 kInodeFlagHugeFile = 0x40000;
inline constexpr u32 kInodeFlagExtents = 0x80000;
inline constexpr u32 kInodeFlagInlineData = 0x10000000;

// Inode fields every part of the inode code reads.
inline constexpr u32 kGoodOldInodeSize = 128;
inline constexpr u32 kBlockArea = 0x28;  // i_block: block map, extent root, inline data or link target
inline constexpr u32 kBlockAreaSize = 60;
inline constexpr u32 kDirectBlocks = 12;
inline constexpr u32 kXattrMagic = 0xEA020000;

inline u32 Sb32(const u8* sb, u32 offset) { return LoadLe32(sb + offset); }
inline u16 Sb16(const u8* sb, u32 offset) { return LoadLe16(sb + offset); }

inline u64 SbReservedBlocks(const u8* sb) {
  const u64 high = (Sb32(sb, sbf::kIncompat) & kIncompat64Bit) ? Sb32(sb, sbf::kReservedBlocksHi) : 0;
  return (high << 32) | Sb32(sb, sbf::kReservedBlocksLo);
}
inline u64 SbBlocksCount(const u8* sb) {
  const u64 high = (Sb32(sb, sbf::kIncompat) & kIncompat64Bit) ? Sb32(sb, sbf::kBlocksCountHi) : 0;
  return (high << 32) | Sb32(sb, sbf::kBlocksCountLo);
}
inline u64 SbFreeBlocks(const u8* sb) {
  const u64 high = (Sb32(sb, sbf::kIncompat) & kIncompat64Bit) ? Sb32(sb, sbf::kFreeBlocksHi) : 0;
  return (high << 32) | Sb32(sb, sbf::kFreeBlocksLo);
}
inline void SbSetFreeBlocks(u8* sb, u64 count) {
  StoreLe32(sb + sbf::kFreeBlocksLo, static_cast<u32>(count));
  if (Sb32(sb, sbf::kIncompat) & kIncompat64Bit) StoreLe32(sb + sbf::kFreeBlocksHi, static_cast<u32>(count >> 32));
}
// Descriptor size: s_desc_size with 64BIT when above 32, else 32.
inline u32 SbDescSize(const u8* sb) {
  const u32 size = Sb16(sb, sbf::kDescSize);
  return (Sb32(sb, sbf::kIncompat) & kIncompat64Bit) && size > 32 ? size : 32;
}
// Whether a group holds a copy of the superblock (group 0 holds the primary).
bool GroupHasSuperCopy(const u8* sb, u32 group);
// "ext4", "ext3" or "ext2" by the feature bits.
const char* ExtName(const u8* sb);
bool IsExt4(const u8* sb);

// Checksums. CRC-32C runs without final inversion, as the format uses it.
u32 MetadataSeed(const u8* sb);
u32 SuperBlockChecksum(const u8* sb);
// The descriptor checksum for the volume's checksum feature (0 without one).
u16 DescriptorChecksum(const u8* sb, u32 seed, u32 group, const u8* desc, u32 descSize);
u32 BitmapChecksum(u32 seed, const u8* bitmap, u32 bytes);
// The per-inode seed: from the volume seed over the inode number and i_generation.
u32 InodeSeed(u32 seed, u32 number, u32 generation);
// Stores the inode checksum into a raw inode of `size` bytes (both halves
// where the high one fits inside i_extra_isize).
void SealInode(u8* raw, u32 size, u32 volumeSeed, u32 number);
// Extended-attribute entry hash over the name and the value's 32-bit words,
// and the attribute block's checksum over its number and contents.
u32 XattrEntryHash(const u8* name, u32 nameLength, const u8* value, u32 valueSize);
u32 XattrBlockChecksum(u32 seed, u64 block, const u8* data, u32 blockSize);
// Whether a raw inode of `size` bytes holds the checksum it was sealed with
// (both halves where the extra fields reach the high one, else the low one).
bool InodeChecksumMatches(const u8* raw, u32 size, u32 volumeSeed, u32 number);

// One group descriptor of dsz bytes; high halves only in 64-byte descriptors.
class GroupDesc {
 public:
  GroupDesc(u8* bytes, u32 size) : m_p(bytes), m_wide(size >= 64) {}
  u64 BlockBitmap() const { return Wide(0x00, 0x20); }
  u64 InodeBitmap() const { return Wide(0x04, 0x24); }
  u64 InodeTable() const { return Wide(0x08, 0x28); }
  u32 FreeBlocks() const { return Half(0x0C, 0x2C); }
  u32 FreeInodes() const { return Half(0x0E, 0x2E); }
  u32 UsedDirs() const { return Half(0x10, 0x30); }
  u32 ItableUnused() const { return Half(0x1C, 0x32); }
  u16 Flags() const { return LoadLe16(m_p + 0x12); }
  void SetFreeBlocks(u32 v) { SetHalf(0x0C, 0x2C, v); }
  void SetFreeInodes(u32 v) { SetHalf(0x0E, 0x2E, v); }
  void SetUsedDirs(u32 v) { SetHalf(0x10, 0x30, v); }
  void SetItableUnused(u32 v) { SetHalf(0x1C, 0x32, v); }
  void SetFlags(u16 v) { StoreLe16(m_p + 0x12, v); }
  void SetChecksum(u16 v) { StoreLe16(m_p + 0x1E, v); }
  u16 Checksum() const { return LoadLe16(m_p + 0x1E); }
  // kind 0: block bitmap, 1: inode bitmap.
  void SetBitmapChecksum(u32 kind, u32 crc) {
    SetHalf(kind == 0 ? 0x18 : 0x1A, kind == 0 ? 0x38 : 0x3A, crc);
  }
  // The stored bitmap checksum: 16 bits, or 32 in 64-byte descriptors.
  u32 BitmapChecksumField(u32 kind) const { return Half(kind == 0 ? 0x18 : 0x1A, kind == 0 ? 0x38 : 0x3A); }
  bool WideChecksums() const { return m_wide; }
  u64 Bitmap(u32 kind) const { return kind == 0 ? BlockBitmap() : InodeBitmap(); }
  u8* Bytes() const { return m_p; }

 private:
  u64 Wide(u32 lo, u32 hi) const { return LoadLe32(m_p + lo) | (m_wide ? static_cast<u64>(LoadLe32(m_p + hi)) << 32 : 0); }
  u32 Half(u32 lo, u32 hi) const { return LoadLe16(m_p + lo) | (m_wide ? static_cast<u32>(LoadLe16(m_p + hi)) << 16 : 0); }
  void SetHalf(u32 lo, u32 hi, u32 v) {
    StoreLe16(m_p + lo, static_cast<u16>(v));
    if (m_wide) StoreLe16(m_p + hi, static_cast<u16>(v >> 16));
  }
  u8* m_p;
  bool m_wide;
};

}  // namespace TORV::ExtFS2
