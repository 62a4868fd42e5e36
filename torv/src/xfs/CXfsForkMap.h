#pragma once
// Maps file blocks of an inode fork (extent list or block-map B-tree) to
// device blocks. Tree blocks are read through the block cache.
#include "unixfs/Status.h"

namespace TORV::Xfs {

class CXfsSuperBlock;

// One fork of an inode, as loaded: its bytes inside the inode and its format.
struct ForkView {
  const u8* data = nullptr;
  u32 size = 0;
  u8 format = 0;
  u32 records = 0;  // extent count of an extent-format fork
};

// A mapped run: device block (kHoleBlock for a hole or an unwritten extent) and length.
inline constexpr u64 kHoleBlock = ~0ULL;
struct BlockRun {
  u64 device = kHoleBlock;
  u64 length = 0;  // 0: nothing mapped from here on
};

class CXfsForkMap {
 public:
  // The run of fork blocks that starts at block. end is the block up to which
  // a hole after the last record reaches (the file's block count, or block
  // for none).
  static Status Map(CXfsSuperBlock* sb, const ForkView& fork, u64 block, u64 end, BlockRun* out);
  // Checks the records of an extent-format fork or the root of a B-tree fork.
  static Status CheckFork(CXfsSuperBlock* sb, const ForkView& fork, u64 ino);

 private:
  static Status ScanExtents(CXfsSuperBlock* sb, const u8* records, u32 count, u64 block, u64 end, BlockRun* out);
  static Status MapTree(CXfsSuperBlock* sb, const ForkView& fork, u64 block, u64 end, BlockRun* out);
};

}  // namespace TORV::Xfs
