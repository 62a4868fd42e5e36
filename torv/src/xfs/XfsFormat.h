#pragma once
// The XFS structures this driver reads, decoded from their big-endian on-disk
// bytes in one place: superblock, allocation-group headers, inode core, fork
// records, B-tree block headers, directory and attribute block headers, and
// the name hash. Nothing else in the driver knows an offset.
#include <span>

#include "unixfs/Endian.h"
#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace TORV::Xfs {

// The driver's big-endian loads and reader are the engine's.
using TORV::BeReader;
using TORV::LoadBe16;
using TORV::LoadBe32;
using TORV::LoadBe64;

// ---- superblock ----

inline constexpr u32 kSuperMagic = 0x58465342;  // "XFSB"
inline constexpr u32 kSuperBytes = 512;
inline constexpr u32 kMaxSuperVersion = 5;
inline constexpr u16 kVersionMoreBits = 0x8000;
inline constexpr u32 kFeatures2FileType = 0x200;
inline constexpr u32 kIncompatFileType = 0x1;
inline constexpr u32 kIncompatKnown = 0x7;  // file type, sparse inodes, metadata UUID
inline constexpr u32 kRoCompatKnown = 0x7;
inline constexpr u64 kNullFsBlock = ~0ULL;

struct SuperBlockInfo {
  u32 magic;
  u32 blockSize;
  u64 dblocks;
  u8 uuid[16];
  u64 rootIno;
  u32 agBlocks;
  u32 agCount;
  u16 versionNum;
  u16 sectSize;
  u16 inodeSize;
  u16 inoPerBlock;
  char fname[12];
  u8 blockLog;
  u8 sectLog;
  u8 inodeLog;
  u8 inoPerBlockLog;
  u8 agBlkLog;
  u8 inProgress;
  u8 imaxPct;  // the share of the volume (percent) inodes may take; 0: no limit
  u64 icount;
  u64 ifree;
  u64 fdblocks;
  u8 dirBlkLog;
  u32 features2;
  u32 compat;
  u32 roCompat;
  u32 incompat;
  u32 logIncompat;
  u32 crc;  // as stored (little-endian on disk)

  u32 Version() const { return versionNum & 0xF; }
  bool IsV5() const { return Version() >= 5; }
  // Directory entries carry a file-type byte.
  bool HasFileType() const {
    if (IsV5()) return (incompat & kIncompatFileType) != 0;
    return (versionNum & kVersionMoreBits) && (features2 & kFeatures2FileType);
  }
};

// Decodes the first 512 bytes of the device.
SuperBlockInfo DecodeSuperBlock(std::span<const u8, kSuperBytes> bytes);
// CRC-32C of the 512 bytes with the checksum field taken as zero.
u32 SuperBlockChecksum(std::span<const u8, kSuperBytes> bytes);

// ---- allocation-group headers ----

inline constexpr u32 kAgfMagic = 0x58414746;  // "XAGF"
inline constexpr u32 kAgiMagic = 0x58414749;  // "XAGI"
inline constexpr u32 kAgfBytes = 220;
inline constexpr u32 kAgiBytes = 336;

struct AgfInfo {
  u32 magic;
  u32 version;
  u32 seqNo;
  u32 length;
  u32 bnoRoot;
  u32 bnoLevel;
  u32 freeBlocks;
};
struct AgiInfo {
  u32 magic;
  u32 version;
  u32 seqNo;
  u32 length;
  u32 count;
  u32 root;
  u32 freeCount;
};
AgfInfo DecodeAgf(std::span<const u8> bytes);
AgiInfo DecodeAgi(std::span<const u8> bytes);

// ---- B-tree blocks ----

inline constexpr u32 kAbtbMagic = 0x41425442;  // "ABTB"
inline constexpr u32 kAb3bMagic = 0x41423342;  // "AB3B"
inline constexpr u32 kBmapMagic = 0x424D4150;  // "BMAP"
inline constexpr u32 kBma3Magic = 0x424D4133;  // "BMA3"
// Deepest tree accepted; real trees stay far below it.
inline constexpr u32 kMaxTreeLevels = 9;

struct TreeBlockHeader {
  u32 magic;
  u16 level;
  u16 records;
  u32 headerBytes;  // 0 when the magic is not one of the two given
};
// Header of a short-pointer (free-space) or long-pointer (block-map) tree block.
TreeBlockHeader DecodeShortTreeBlock(std::span<const u8> block);
TreeBlockHeader DecodeLongTreeBlock(std::span<const u8> block);

// ---- inodes ----

inline constexpr u16 kInodeMagic = 0x494E;  // "IN"
inline constexpr u32 kInodeCoreV2 = 100;
inline constexpr u32 kInodeCoreV3 = 176;

// Inode flag: the data fork maps blocks of the realtime device.
inline constexpr u16 kInodeFlagRealtime = 0x0001;

enum ForkFormat : u8 { kForkDevice = 0, kForkLocal = 1, kForkExtents = 2, kForkBtree = 3, kForkUuid = 4 };

struct InodeCore {
  u16 magic;
  u16 mode;
  u8 version;
  u8 format;
  u32 uid;
  u32 gid;
  u32 nlink;
  u32 atimeSec, atimeNsec;
  u32 mtimeSec, mtimeNsec;
  u32 ctimeSec, ctimeNsec;
  u64 size;
  u64 nblocks;
  u32 nextents;
  u16 anextents;
  u8 forkOff;
  u8 aformat;
  u16 flags;
  u32 generation;
  u32 crtimeSec, crtimeNsec;
};
// Decodes the core (the span holds the whole inode).
InodeCore DecodeInodeCore(std::span<const u8> inode);

// One extent record (16 bytes).
struct Extent {
  u64 startOff;    // file block
  u64 startBlock;  // file-system block number
  u32 count;
  bool unwritten;
};
inline constexpr u32 kExtentBytes = 16;
Extent DecodeExtent(const u8* record);

// ---- directories ----

inline constexpr u32 kDirBlockMagicV4 = 0x58443242;  // "XD2B"
inline constexpr u32 kDirBlockMagicV5 = 0x58444233;  // "XDB3"
inline constexpr u32 kDirDataMagicV4 = 0x58443244;   // "XD2D"
inline constexpr u32 kDirDataMagicV5 = 0x58444433;   // "XDD3"
inline constexpr u16 kDirLeaf1MagicV4 = 0xD2F1;
inline constexpr u16 kDirLeafNMagicV4 = 0xD2FF;
inline constexpr u16 kDirLeaf1MagicV5 = 0x3DF1;
inline constexpr u16 kDirLeafNMagicV5 = 0x3DFF;
inline constexpr u16 kDaNodeMagicV4 = 0xFEBE;
inline constexpr u16 kDaNodeMagicV5 = 0x3EBE;
inline constexpr u16 kAttrLeafMagicV4 = 0xFBEE;
inline constexpr u16 kAttrLeafMagicV5 = 0x3BEE;
inline constexpr u32 kDirHeaderV4 = 16;
inline constexpr u32 kDirHeaderV5 = 64;
inline constexpr u16 kDirFreeTag = 0xFFFF;
// The leaf space of a directory starts here (bytes of the directory).
inline constexpr u64 kDirLeafOffset = 1ULL << 35;
inline constexpr u32 kDirFileTypeRegular = 1;
inline constexpr u32 kDirFileTypeDirectory = 2;
inline constexpr u32 kDirFileTypeSymlink = 7;

// Size of a data entry with a name of namelen bytes.
inline constexpr u32 DirDataEntrySize(u32 nameLength, bool fileType) {
  return (8 + 1 + nameLength + (fileType ? 1 : 0) + 2 + 7) & ~7u;
}

// Header of a hashed block of the leaf space or of an attribute fork: the
// magic at byte 8, and the count (and level for nodes) after the version's header.
struct DaBlockHeader {
  u32 forw;
  u16 magic;
  u16 count;
  u16 level;
  u32 entriesAt;  // first entry
};
// Decodes a leaf or node block of the given v5-ness.
DaBlockHeader DecodeDaBlock(std::span<const u8> block, bool v5);

// ---- attributes ----

inline constexpr u8 kAttrLocal = 0x01;
inline constexpr u8 kAttrRoot = 0x02;
inline constexpr u8 kAttrSecure = 0x04;
inline constexpr u8 kAttrIncomplete = 0x80;
inline constexpr u32 kAttrRemoteMagic = 0x5841524D;  // "XARM"
inline constexpr u32 kAttrRemoteHeader = 56;
inline constexpr u32 kSymlinkMagic = 0x58534C4D;  // "XSLM"
inline constexpr u32 kSymlinkHeader = 56;

// The name hash of directories and attributes.
u32 NameHash(const u8* name, u32 length);

}  // namespace TORV::Xfs
