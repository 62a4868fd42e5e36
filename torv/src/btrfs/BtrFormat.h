#pragma once
// The on-disk structures the read-only Btrfs driver reads, decoded from byte
// buffers with every offset and length checked against the buffer they lie in.
#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace TORV::Btrfs {

// A feature this driver does not read (striped chunks, LZO or zstd extents,
// encryption, ids that do not fit the engine's 48/16-bit id split).
inline constexpr Status kErrUnsupported = 0xA0001029;

inline constexpr u64 kSuperOffset = 0x10000;
inline constexpr u32 kSuperSize = 4096;
inline constexpr u32 kMaxLevel = 8;
inline constexpr u32 kMinNodeSize = 4096;
// Larger nodes than the format allows would only make corrupt images cost memory.
inline constexpr u32 kMaxNodeSize = 65536;

// Superblock field offsets.
namespace sb {
inline constexpr u32 kCsum = 0x00;
inline constexpr u32 kFsid = 0x20;
inline constexpr u32 kBytenr = 0x30;
inline constexpr u32 kMagic = 0x40;
inline constexpr u32 kGeneration = 0x48;
inline constexpr u32 kRoot = 0x50;
inline constexpr u32 kChunkRoot = 0x58;
inline constexpr u32 kLogRoot = 0x60;
inline constexpr u32 kTotalBytes = 0x70;
inline constexpr u32 kBytesUsed = 0x78;
inline constexpr u32 kNumDevices = 0x88;
inline constexpr u32 kSectorSize = 0x90;
inline constexpr u32 kNodeSize = 0x94;
inline constexpr u32 kLeafSize = 0x98;
inline constexpr u32 kStripeSize = 0x9C;
inline constexpr u32 kSysChunkArraySize = 0xA0;
inline constexpr u32 kCompat = 0xAC;
inline constexpr u32 kCompatRo = 0xB4;
inline constexpr u32 kIncompat = 0xBC;
inline constexpr u32 kCsumType = 0xC4;
inline constexpr u32 kRootLevel = 0xC6;
inline constexpr u32 kChunkRootLevel = 0xC7;
inline constexpr u32 kLogRootLevel = 0xC8;
inline constexpr u32 kDevItemDevid = 0xC9;
inline constexpr u32 kDevItemFsid = 0x11B;
inline constexpr u32 kLabel = 0x12B;
inline constexpr u32 kLabelSize = 256;
inline constexpr u32 kSysChunkArray = 0x32B;
inline constexpr u32 kSysChunkArrayMax = 2048;
}  // namespace sb

inline constexpr u32 kMagicLow = 0x5248425F;   // "_BHR"
inline constexpr u32 kMagicHigh = 0x4D5F5366;  // "fS_M"
inline constexpr u16 kCsumCrc32c = 0;

// Item types.
inline constexpr u8 kInodeItem = 1;
inline constexpr u8 kInodeRef = 12;
inline constexpr u8 kXattrItem = 24;
inline constexpr u8 kDirItem = 84;
inline constexpr u8 kDirIndex = 96;
inline constexpr u8 kExtentData = 108;
inline constexpr u8 kExtentCsum = 128;
inline constexpr u8 kRootItem = 132;
inline constexpr u8 kRootRef = 156;
inline constexpr u8 kExtentItem = 168;
inline constexpr u8 kMetadataItem = 169;
inline constexpr u8 kChunkItem = 228;

// Tree and object ids.
inline constexpr u64 kRootTreeId = 1;
inline constexpr u64 kExtentTreeId = 2;
inline constexpr u64 kChunkTreeId = 3;
inline constexpr u64 kFsTreeId = 5;
inline constexpr u64 kRootTreeDirId = 6;
inline constexpr u64 kCsumTreeId = 7;
inline constexpr u64 kExtentCsumObjectId = ~0ULL - 9;  // -10
inline constexpr u64 kFirstChunkTreeObject = 256;
inline constexpr u64 kRootDirInode = 256;

// Engine ids: inode number in the low 48 bits, tree id in the high 16.
inline constexpr u32 kTreeIdShift = 48;
inline constexpr u64 kInodeMask = (1ULL << kTreeIdShift) - 1;
inline constexpr u64 kMaxTreeIdInId = 0xFFFF;
inline constexpr u64 MakeId(u64 tree, u64 inode) { return inode | (tree << kTreeIdShift); }

struct BtrKey {
  u64 objectid = 0;
  u8 type = 0;
  u64 offset = 0;
};
inline constexpr u32 kKeySize = 17;
BtrKey LoadKey(const u8* p);
// -1, 0, 1 over objectid, type, offset.
int CompareKeys(const BtrKey& a, const BtrKey& b);

// Tree node layout.
inline constexpr u32 kHeaderSize = 0x65;
inline constexpr u32 kKeyPtrSize = 33;
inline constexpr u32 kItemHeaderSize = 25;
namespace node {
inline constexpr u32 kFsid = 0x20;
inline constexpr u32 kBytenr = 0x30;
inline constexpr u32 kGeneration = 0x50;
inline constexpr u32 kOwner = 0x58;
inline constexpr u32 kItemCount = 0x60;
inline constexpr u32 kLevel = 0x64;
}  // namespace node

// Chunk type bits.
inline constexpr u64 kChunkRaid0 = 0x8;
inline constexpr u64 kChunkRaid1 = 0x10;
inline constexpr u64 kChunkDup = 0x20;
inline constexpr u64 kChunkRaid10 = 0x40;
inline constexpr u64 kChunkRaid5 = 0x80;
inline constexpr u64 kChunkRaid6 = 0x100;
inline constexpr u64 kChunkStriped = kChunkRaid0 | kChunkRaid10 | kChunkRaid5 | kChunkRaid6;

inline constexpr u32 kChunkItemFixed = 48;
inline constexpr u32 kChunkStripeSize = 32;
// Copies of one chunk this driver can read from (DUP and mirrored profiles).
inline constexpr u32 kMaxCopies = 4;

struct ChunkItem {
  u64 length = 0;
  u64 type = 0;
  u16 stripeCount = 0;
  // The first kMaxCopies stripes.
  u64 deviceIds[kMaxCopies] = {};
  u64 deviceOffsets[kMaxCopies] = {};
  u32 usableStripes = 0;
  u32 encodedSize = 0;  // bytes the item takes, stripes included
};
// An item of `size` bytes; kErrCorrupt when it is short, has no stripes or
// more stripes than its bytes hold.
Status DecodeChunkItem(const u8* p, u32 size, ChunkItem* out);

inline constexpr u32 kInodeItemSize = 160;
struct InodeItem {
  u64 generation = 0;
  u64 size = 0;
  u64 nbytes = 0;
  u32 nlink = 0;
  u32 uid = 0;
  u32 gid = 0;
  u32 mode = 0;
  u64 rdev = 0;
  u64 flags = 0;
  u64 atime = 0, ctime = 0, mtime = 0, otime = 0;  // seconds
};
// Reads the 160 bytes of an inode item (also the start of a ROOT_ITEM).
InodeItem DecodeInodeItem(const u8* p);
inline constexpr u64 kInodeFlagReadOnly = 0x4;  // BTRFS_INODE_READONLY

inline constexpr u32 kRootItemMinSize = 239;
struct RootItem {
  u64 rootDirId = 0;
  u64 bytenr = 0;
  u8 level = 0;
};
Status DecodeRootItem(const u8* p, u32 size, RootItem* out);

// One entry of a DIR_ITEM, DIR_INDEX or XATTR_ITEM item.
inline constexpr u32 kDirEntryHeader = 30;
inline constexpr u32 kMaxNameBytes = 255;
struct DirEntry {
  BtrKey location;
  u8 type = 0;
  const u8* name = nullptr;
  u16 nameLength = 0;
  const u8* data = nullptr;
  u16 dataLength = 0;
  u32 encodedSize = 0;
};
// The entry at byte `at` of an item of `size` bytes: kErrCorrupt when the
// header, the name or the data run past the item, or the name is empty or
// longer than 255 bytes (the longest name and the longest xattr name).
Status DecodeDirEntry(const u8* item, u32 size, u32 at, DirEntry* out);

// File extent item.
inline constexpr u8 kExtentInline = 0;
inline constexpr u8 kExtentRegular = 1;
inline constexpr u8 kExtentPrealloc = 2;
inline constexpr u8 kCompressNone = 0;
inline constexpr u8 kCompressZlib = 1;
inline constexpr u8 kCompressLzo = 2;
inline constexpr u8 kCompressZstd = 3;
inline constexpr u32 kExtentInlineHeader = 21;
inline constexpr u32 kExtentRegularSize = 53;
struct FileExtent {
  u64 generation = 0;
  u64 ramBytes = 0;
  u8 compression = 0;
  u8 encryption = 0;
  u16 otherEncoding = 0;
  u8 type = 0;
  const u8* inlineData = nullptr;
  u32 inlineSize = 0;
  u64 diskBytenr = 0;
  u64 diskNumBytes = 0;
  u64 offset = 0;
  u64 numBytes = 0;
};
// kErrCorrupt for a short item, an unknown type or a regular extent whose
// file range overflows.
Status DecodeFileExtent(const u8* p, u32 size, FileExtent* out);

// CRC-32C as Btrfs stores it (seed all ones, result inverted).
u32 BtrCrc(const u8* data, u32 length);
// The name hash of DIR_ITEM and XATTR_ITEM keys.
u32 BtrNameHash(const u8* name, u32 length);

}  // namespace TORV::Btrfs
