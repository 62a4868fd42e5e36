#pragma once
// The size arithmetic of an ext resize, as plain functions over the figures
// of a volume's superblock: the largest block count a volume can grow to, the
// smallest it can shrink to, and the block count a request really reaches.
#include <ext2fs/ext2fs.h>

#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace TORV::ExtFS {

// a / b, rounded up.
inline u64 CeilDiv(u64 a, u64 b) { return (a + b - 1) / b; }

struct ExtResizeGeometry {
  u32 blockSize = 0;
  u64 blocksCount = 0;
  u64 freeBlocks = 0;
  u32 firstDataBlock = 0;
  u32 blocksPerGroup = 0;
  u32 inodesCount = 0;
  u32 freeInodes = 0;
  u32 inodesPerGroup = 0;
  u32 inodeBlocksPerGroup = 0;  // the inode table's length
  u32 descBlocks = 0;
  u32 reservedGdtBlocks = 0;
  u32 descPerBlock = 0;
  u32 firstMetaBg = 0;  // with META_BG, the descriptor blocks kept after each superblock copy
  u32 groupCount = 0;
  u8 logGroupsPerFlex = 0;
  bool sparseSuper = false;
  bool flexBg = false;
  bool extents = false;
  bool metaBg = false;

  static ExtResizeGeometry Of(ext2_filsys fs);
};

// Groups 0, 1 and the powers of 3, 5 and 7 carry a superblock copy with the
// sparse feature; every group does without it.
bool ExtGroupHasSuper(const ExtResizeGeometry& g, u64 group);

// The descriptor blocks after a superblock copy (reserved ones included)
// once the volume has descBlocks descriptor blocks.
u64 ExtDescriptorArea(const ExtResizeGeometry& g, u64 descBlocks);

// The superblock copy and descriptor blocks at the start of a group: with
// META_BG a group past the first meta groups holds at most its meta group's
// one descriptor block.
u64 ExtGroupSuperBlocks(const ExtResizeGeometry& g, u64 group, u64 descBlocks);

// The largest block count the descriptor area lets the volume grow to.
u64 ExtExtendLimit(const ExtResizeGeometry& g);

// The smallest block count the used blocks and inodes fit in (never above
// the current count).
u64 ExtMinimumBlocks(const ExtResizeGeometry& g);

// The block count a request reaches: a last group that would keep fewer than
// 50 blocks beyond its metadata is dropped. kErrNoSpace when not even one
// group fits, kErrInvalidArgument when the inode count would pass 32 bits.
Status ExtFitBlockCount(const ExtResizeGeometry& g, u64 requested, u64* reached, u32* groups);

}  // namespace TORV::ExtFS
