#pragma once
// The ext directory-block format: entries, the checksum tail of a leaf, the
// hashed-index root and nodes with their tail. Every length read from a
// block is bounded here before anyone uses it; the functions never touch
// bytes outside the block they are given.
#include "unixfs/Endian.h"
#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace TORV::ExtFS2 {

inline constexpr u32 kDirEntryHeader = 8;
inline constexpr u32 kDirTailSize = 12;
inline constexpr u8 kDirTailType = 0xDE;
inline constexpr u32 kDxRootInfoAt = 0x18;
inline constexpr u32 kDxRootCountAt = 0x20;
inline constexpr u32 kDxNodeCountAt = 0x08;
inline constexpr u32 kDxTailSize = 8;
inline constexpr u32 kDxCollisionBit = 1;

// Entry file types.
inline constexpr u8 kFileTypeUnknown = 0;
inline constexpr u8 kFileTypeRegular = 1;
inline constexpr u8 kFileTypeDirectory = 2;
inline constexpr u8 kFileTypeCharDevice = 3;
inline constexpr u8 kFileTypeBlockDevice = 4;
inline constexpr u8 kFileTypeFifo = 5;
inline constexpr u8 kFileTypeSocket = 6;
inline constexpr u8 kFileTypeSymlink = 7;

// The entry type of an inode mode.
u8 FileTypeOfMode(u16 mode);

// Bytes an entry with a name of `nameLength` needs (0 for none).
inline u32 DirEntryNeed(u32 nameLength) { return nameLength ? (nameLength + kDirEntryHeader + 3) & ~3u : 0; }

// rec_len as stored (65536 is kept as 0xFFFF or 0 in 64 KiB blocks).
inline u32 DirRecLen(const u8* entry, u32 blockSize) {
  const u32 v = LoadLe16(entry + 4);
  return blockSize >= 65536 && (v == 0xFFFF || v == 0) ? 65536 : v;
}
inline void DirSetRecLen(u8* entry, u32 length) { StoreLe16(entry + 4, length >= 65536 ? 0xFFFF : static_cast<u16>(length)); }

// True when the last 12 bytes of a block are a directory checksum tail.
bool DirHasTail(const u8* block, u32 blockSize);
// Writes a fresh tail with the block's checksum.
void DirSetTail(u8* block, u32 blockSize, u32 inodeSeed);
u32 DirTailChecksum(const u8* block, u32 blockSize, u32 inodeSeed);

// Where entries end: before the tail when there is one.
inline u32 DirEntriesEnd(const u8* block, u32 blockSize) {
  return DirHasTail(block, blockSize) ? blockSize - kDirTailSize : blockSize;
}

// Walks every entry of [0, end): each must be at least 8 bytes (12 with a
// name), a multiple of 4, hold its name and end inside; the last one ends
// exactly at `end`. kErrCorrupt otherwise.
Status DirCheckBlock(const u8* block, u32 end, u32 blockSize);

// An empty leaf or linear block: one free entry spanning it (and the tail
// when `tail`).
void DirInitEmpty(u8* block, u32 blockSize, bool tail, u32 inodeSeed);

// The offset where an entry of `need` bytes fits in a checked block, or
// false; *freeEntry says whether it reuses a free entry whole.
bool DirFindRoom(const u8* block, u32 end, u32 blockSize, u32 need, u32* offset, bool* freeEntry);
// Writes the entry at an offset DirFindRoom gave.
void DirPutEntry(u8* block, u32 blockSize, u32 offset, bool freeEntry, u32 inode, const u8* name, u32 nameLength,
                 u8 type);
// Removes the entry at `offset` of a checked block: the entry before it (in
// the same block) takes its space; the first entry becomes free.
Status DirRemoveEntry(u8* block, u32 end, u32 blockSize, u32 offset);
// Offset of the used entry named `name`, or false.
bool DirFindName(const u8* block, u32 end, u32 blockSize, const u8* name, u32 nameLength, u32* offset);

// ---- hashed index ----

// One index block as found: where its {limit, count} lies, the values, and
// whether its limit leaves room for a checksum tail.
struct DxNode {
  u32 countAt = 0;
  u32 limit = 0;
  u32 count = 0;
};
// Reads and bounds the {limit, count} of a root (info length at 0x1D) or a
// node: 1 ≤ count ≤ limit, the entries (and a tail with `csum`) inside the block.
Status DxReadNode(const u8* block, u32 blockSize, bool root, bool csum, DxNode* node);
// The largest limit a root or node may have.
u32 DxLimit(u32 blockSize, bool root, bool csum);
inline u32 DxEntryHash(const u8* block, const DxNode& n, u32 i) { return i ? LoadLe32(block + n.countAt + 8 * i) : 0; }
inline u32 DxEntryBlock(const u8* block, const DxNode& n, u32 i) { return LoadLe32(block + n.countAt + 8 * i + 4); }
// The entry a hash leads to: the last whose hash is at most it.
u32 DxPick(const u8* block, const DxNode& n, u32 hash);
// Inserts {hash, leaf} after entry `after`; the caller checked count < limit.
void DxInsert(u8* block, DxNode* n, u32 after, u32 hash, u32 leaf);
void DxSetCount(u8* block, DxNode* n, u32 count);
// Writes the tail's checksum (csum volumes).
void DxSetTail(u8* block, const DxNode& n, u32 inodeSeed);
u32 DxTailChecksum(const u8* block, const DxNode& n, u32 inodeSeed);
// Starts an empty node block: a free entry spanning the block, limit, count 0.
void DxInitNode(u8* block, u32 blockSize, bool csum, DxNode* n);

}  // namespace TORV::ExtFS2
