#pragma once
// Makes room for a descriptor area that grows in place, past the descriptor
// blocks a volume reserved. Each superblock copy's area takes over the blocks
// right after it; group bitmaps and inode tables in the way get new places
// inside their group, data blocks in the way or on those new places are handed
// to the block mover, and the inode tables are copied before the larger area
// is written.
//
// A new table never overlaps its old place: until the descriptors on disk
// name the new tables, the old ones stay whole, so a run cut short at any
// write leaves every inode where some descriptor says it is.
#include <ext2fs/ext2fs.h>

#include <functional>
#include <vector>

#include "ext2fs/resize/ExtResizeGeometry.h"
#include "unixfs/Status.h"
#include "unixfs/api/ILog.h"

namespace TORV::ExtFS {

class CExtTableMover {
 public:
  // Progress of the table copies: (tables copied, tables to copy).
  using Progress = std::function<Status(u64 current, u64 maximum)>;

  CExtTableMover(ext2_filsys fs, const ExtResizeGeometry& old, api::ILog* log);

  // Decides, writing nothing and leaving the volume's descriptors as they
  // are, where the tables in the way of an area of newArea blocks go. Data
  // blocks that must leave are marked in move and counted in *toMove; the
  // grown areas and the new table places are marked in reserve, so the block
  // mover hands none of them out. Bad blocks never take a table.
  Status Plan(u32 newArea, ext2_badblocks_list badBlocks, ext2fs_block_bitmap move, ext2fs_block_bitmap reserve,
              u64* toMove);
  // Whether the plan moves anything.
  bool Empty() const { return m_relocations.empty(); }
  // After the block mover: copies the inode tables to their new places,
  // points the descriptors at the new tables and bitmaps, gives the grown
  // areas and the new places to the block bitmap and frees the old places,
  // and flushes the volume so its descriptors on disk name the new tables.
  Status Move(const Progress& progress);
  // After the new geometry is in place: every group's superblock copy,
  // descriptors, bitmaps and inode table used in the block bitmap.
  void MarkMetadata();

 private:
  struct Relocation {
    dgrp_t group = 0;
    blk64_t blockBitmap[2] = {};  // old place, new place
    blk64_t inodeBitmap[2] = {};
    blk64_t inodeTable[2] = {};
  };
  // The blocks each superblock copy's area grows into: (first block, count).
  std::vector<std::pair<blk64_t, blk64_t>> m_grown;
  std::vector<Relocation> m_relocations;
  ext2_filsys m_fs;
  ExtResizeGeometry m_old;
  api::ILog* m_log;
};

}  // namespace TORV::ExtFS
