#pragma once
// On-disk records of an APFS container that the driver reads: object header,
// container superblock, checkpoint map, object map, B-tree node header and
// volume superblock. Each record is decoded from a block by one function here;
// no other code knows these offsets.
#include <span>

#include "unixfs/Types.h"

namespace TORV {
class CUnixBlock;
}

namespace TORV::apfs {

inline constexpr u32 kNxMagic = 0x4253584E;    // "NXSB"
inline constexpr u32 kApsbMagic = 0x42535041;  // "APSB"

// Object types (low 16 bits of o_type).
inline constexpr u16 kObjContainerSuper = 1;
inline constexpr u16 kObjBtreeRoot = 2;
inline constexpr u16 kObjBtreeNode = 3;
inline constexpr u16 kObjObjectMap = 11;
inline constexpr u16 kObjCheckpointMap = 12;
inline constexpr u16 kObjVolumeSuper = 13;
inline constexpr u16 kObjFreeQueue = 9;
inline constexpr u16 kObjSnapshotMap = 19;
inline constexpr u16 kObjIntegrityMeta = 0x1E;
inline constexpr u16 kObjFextTree = 0x1F;
// Storage kind in the top bits of o_type (and of a volume's tree types).
inline constexpr u32 kObjStorageMask = 0xC0000000;
inline constexpr u32 kObjPhysical = 0x40000000;
inline constexpr u16 kObjSnapshotMetaTree = 16;

inline constexpr u32 kMinBlockSize = 4096;
inline constexpr u32 kMaxBlockSize = 65536;
// Limit on "maximum volumes" that block 0 may state, and the size of the id array.
inline constexpr u32 kMaxVolumesLimit = 256;
inline constexpr u32 kVolumeIdSlots = 100;

// Record types of file-system tree keys (top 4 bits of the first u64).
inline constexpr u8 kRecSnapMetadata = 1;
inline constexpr u8 kRecInode = 3;
inline constexpr u8 kRecXattr = 4;
inline constexpr u8 kRecSiblingLink = 5;
inline constexpr u8 kRecFileExtent = 8;
inline constexpr u8 kRecDirRecord = 9;
inline constexpr u8 kRecSnapshotName = 11;
inline constexpr u8 kRecFileInfo = 13;

inline constexpr u64 kObjIdMask = 0x0FFFFFFFFFFFFFFFULL;
inline constexpr u64 KeyHeader(u64 objectId, u8 type) {
  return (objectId & kObjIdMask) | (static_cast<u64>(type) << 60);
}
inline constexpr u64 KeyObjectId(u64 header) { return header & kObjIdMask; }
inline constexpr u8 KeyType(u64 header) { return static_cast<u8>(header >> 60); }

// Volume incompatible-feature bits.
inline constexpr u32 kVolCaseInsensitive = 0x1;
inline constexpr u32 kVolNormalisationInsensitive = 0x8;
inline constexpr u32 kVolSealed = 0x20;
// Volume flag: the volume is not encrypted.
inline constexpr u64 kVolFlagUnencrypted = 0x1;
// Object-map value flags: the object is encrypted; it has no object header.
inline constexpr u32 kOmapValEncrypted = 0x4;
inline constexpr u32 kOmapValNoHeader = 0x8;
// Low 56 bits of a file extent's length word; the top 8 hold flags.
inline constexpr u64 kExtentLengthMask = 0x00FFFFFFFFFFFFFFULL;
// Object-map value flag: the object was deleted in this transaction.
inline constexpr u32 kOmapValDeleted = 0x1;

// Fuzzing builds cannot forge checksums; they skip the checks.
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
inline constexpr bool kVerifyChecksums = false;
#else
inline constexpr bool kVerifyChecksums = true;
#endif

// Fletcher-64 of an object as stored in its first 8 bytes (computed over the rest).
u64 ObjectChecksum(std::span<const u8> block);
bool ChecksumMatches(std::span<const u8> block);
// ChecksumMatches of a block read through the cache, paid once per cached
// copy: a copy that matched carries the checked mark 0x800 (beside the B-tree
// marks 0x1-0x400) until the cache changes its contents. A copy that failed
// is not marked, so it fails again at every use. True when kVerifyChecksums is off.
bool CachedChecksumMatches(CUnixBlock* block, std::span<const u8> data);

struct ObjectHeader {
  u64 checksum;
  u64 oid;
  u64 xid;
  u16 type;     // low 16 bits of o_type
  u32 typeRaw;  // o_type with its flags
  u16 subtype;  // low 16 bits of o_subtype
};
// False when the block is shorter than the 32-byte header.
bool DecodeObjectHeader(std::span<const u8> block, ObjectHeader* out);

struct ContainerSuper {
  ObjectHeader header;
  u32 magic;
  u32 blockSize;
  u64 blockCount;
  u8 uuid[16];
  u64 nextXid;
  u32 descBlocks;  // checkpoint descriptor area (the top bit, a tree-backed area, is dropped)
  bool descIsTree;
  u64 descBase;
  u32 descNext;
  u32 descIndex;
  u32 descLength;
  u64 spaceManagerOid;
  u64 objectMapOid;
  u32 maxVolumes;
  u64 volumeOids[kVolumeIdSlots];
};
// Needs 0xB8 + 800 bytes; false when the block is shorter.
bool DecodeContainerSuper(std::span<const u8> block, ContainerSuper* out);

struct CheckpointMapHeader {
  ObjectHeader header;
  u32 flags;
  u32 count;
};
bool DecodeCheckpointMap(std::span<const u8> block, CheckpointMapHeader* out);

struct ObjectMapObject {
  ObjectHeader header;
  u32 flags;
  u32 snapshotCount;
  u32 treeType;
  u32 snapshotTreeType;
  u64 treeOid;
};
inline constexpr u32 kObjectMapObjectBytes = 72;
bool DecodeObjectMap(std::span<const u8> block, ObjectMapObject* out);

// B-tree node header; the tree-information footer of root nodes.
inline constexpr u32 kNodeHeaderBytes = 0x38;
inline constexpr u32 kTreeInfoBytes = 40;
inline constexpr u16 kNodeRoot = 0x1;
inline constexpr u16 kNodeLeaf = 0x2;
inline constexpr u16 kNodeFixedKv = 0x4;
inline constexpr u16 kNodeKnownFlags = 0x7;
// Nodes of a sealed file-system tree: no object header, index entries that
// carry their child's hash.
inline constexpr u16 kNodeHashed = 0x8;
inline constexpr u16 kNodeNoHeader = 0x10;
// Index values of such a tree: the child's id relative to the root's, then its hash.
inline constexpr u32 kHashedIndexValueBytes = 40;
struct NodeHeader {
  ObjectHeader header;
  u16 flags;
  u16 level;
  u32 count;
  u16 tocOffset;
  u16 tocLength;
  u16 freeOffset;
  u16 freeLength;
};
bool DecodeNodeHeader(std::span<const u8> block, NodeHeader* out);
struct TreeInfo {
  u32 flags;
  u32 nodeSize;
  u32 keySize;
  u32 valueSize;
  u32 longestKey;
  u32 longestValue;
  u64 keyCount;
  u64 nodeCount;
};
// The footer in the last 40 bytes of a root node.
bool DecodeTreeInfo(std::span<const u8> block, TreeInfo* out);

// Object-map value.
struct OmapValue {
  u32 flags;
  u32 size;
  u64 address;
};
inline constexpr u32 kOmapValueBytes = 16;
bool DecodeOmapValue(std::span<const u8> value, OmapValue* out);

inline constexpr u32 kVolumeNameBytes = 256;
struct VolumeSuper {
  ObjectHeader header;
  u32 magic;
  u32 index;
  u64 features;
  u64 roCompatFeatures;
  u64 incompatFeatures;
  u64 allocatedBlocks;
  u32 rootTreeType;
  u64 objectMapOid;
  u64 rootTreeOid;
  u64 extentRefTreeOid;
  u64 snapMetaTreeOid;
  u64 fileCount;
  u64 directoryCount;
  u64 symlinkCount;
  u64 otherCount;
  u64 snapshotCount;
  u8 uuid[16];
  u64 lastModified;  // APFS nanoseconds
  u64 flags;
  char name[kVolumeNameBytes + 1];  // always terminated
  u16 role;
  // Sealed volumes: the integrity object (virtual) and the file-extent tree.
  u64 integrityMetaOid;
  u64 fextTreeOid;
  u32 fextTreeType;
};
// Needs 0x3C8 bytes; false when the block is shorter. The sealed-volume
// fields are 0 in a shorter block.
bool DecodeVolumeSuper(std::span<const u8> block, VolumeSuper* out);

// The integrity object of a sealed volume: how its tree is hashed and the
// root node's hash.
inline constexpr u32 kHashSha256 = 1;
inline constexpr u32 kSealBroken = 0x1;
inline constexpr u32 kIntegrityMetaBytes = 0x80;
struct IntegrityMeta {
  ObjectHeader header;
  u32 version;
  u32 flags;
  u32 hashType;
  u32 rootHashOffset;
  u64 brokenXid;
  const u8* rootHash;  // 32 bytes inside the block; null when the offset does not fit
};
bool DecodeIntegrityMeta(std::span<const u8> block, IntegrityMeta* out);
// A snapshot's metadata record: key {xid, type 1}, value {extent-reference
// tree, superblock copy, creation and change times, inode, tree type, flags,
// name length, name}.
inline constexpr u32 kSnapNameBytes = 255;  // without the terminator
inline constexpr u32 kSnapMetadataValueBytes = 50;
struct SnapMetadata {
  u64 xid;
  u64 superBlock;  // block of the volume superblock copy
  u64 createTime;  // APFS nanoseconds
  u64 changeTime;
  u32 flags;
  u16 nameLength;  // bytes before the first NUL (at most kSnapNameBytes)
  char name[kSnapNameBytes + 1];  // always terminated
  // The stored name is terminated once at its end, holds no other NUL and no
  // '/', and is neither empty nor "." nor "..": it can name a folder.
  bool nameUsable;
};
// False when the key is no snapshot metadata key, or the value is shorter
// than its fixed part or than the name length it states.
bool DecodeSnapMetadata(std::span<const u8> key, std::span<const u8> value, SnapMetadata* out);

}  // namespace TORV::apfs
