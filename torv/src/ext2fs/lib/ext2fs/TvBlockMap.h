#pragma once
// Block mapping and accounting of the legacy ext driver, over the library's
// volume: runs of logical blocks mapped to physical ones (filling holes on
// request, a whole free run at a time), runs of blocks counted used or free,
// and truncation of an inode's blocks from a logical block on.
#include <ext2fs/ext2fs.h>

#include "unixfs/Types.h"

namespace TORV::ExtFS {

// The library's inode size of revision 0 volumes and its count of direct
// block pointers, in the driver's unsigned type.
inline constexpr u32 kGoodOldInodeSize = EXT2_GOOD_OLD_INODE_SIZE;
inline constexpr u32 kDirectBlocks = EXT2_NDIR_BLOCKS;

// Whether count blocks from block lie between the first data block and the volume's end.
bool TvInVolume(ext2_filsys fs, blk64_t block, u64 count);

// Whether count blocks from block meet the volume's own structures
// (superblock copies with their descriptor tables and reserve, bitmaps,
// inode tables), where no file's data may lie.
bool TvInSystemZone(ext2_filsys fs, blk64_t block, u64 count);

// Marks a run of blocks used (count > 0) or free (count < 0): bitmap bits,
// group and volume free counts, uninitialised-group flags and descriptor
// checksums. A run that ends past the volume is ignored.
void TvAllocStatsRun(ext2_filsys fs, blk64_t first, i64 count);

// A free block for new data, searched from the first data block (or, where
// that is 0, from the last block handed out); the block is not yet marked.
errcode_t TvNewBlock(ext2_filsys fs, blk64_t* out);

// Maps the longest run from `first` (at most `count` blocks) that is
// physically contiguous or a hole (*physical 0). With allocate, a hole is
// filled with new blocks (*allocated set) and the inode's block count grows;
// the caller writes the inode. An extent handle may be given; otherwise one
// is opened (on the inode given) for the call.
errcode_t TvBmapRange(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, ext2_extent_handle_t handle, bool allocate,
                      u64 first, u64 count, blk64_t* physical, u64* run, bool* allocated);

// Frees every block of the inode at or beyond logical block `first`
// (indirect and extent-tree blocks included) and lowers its block count.
errcode_t TvInodeTrunc(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 first, ext2_extent_handle_t handle);

}  // namespace TORV::ExtFS
