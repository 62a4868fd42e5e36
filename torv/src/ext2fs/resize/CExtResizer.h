#pragma once
// Grows or shrinks a libext2fs volume in place, offline. Everything that can
// refuse a resize is checked before the first byte is written; from then on
// the superblock carries the error state until the new geometry is written
// with every superblock and descriptor copy, so a run cut short leaves a
// volume that e2fsck repairs rather than one that looks clean.
//
// Shrinking moves file, directory, extent-tree and attribute blocks and then
// inodes out of the removed groups, and points directory entries at the
// moved inodes. Growing takes the descriptor blocks the volume reserved (with
// META_BG, those of the new groups) and, on volumes without flexible groups,
// the blocks after them: tables and data in the way move first.
#include <ext2fs/ext2fs.h>

#include <map>
#include <memory>
#include <vector>

#include "ext2fs/resize/CExtTableMover.h"
#include "ext2fs/resize/ExtResizeGeometry.h"
#include "ext2fs/resize/IResizeProgress.h"
#include "unixfs/Status.h"
#include "unixfs/api/ILog.h"

namespace TORV::ExtFS {

// The user answered yes to the cancel question.
inline constexpr Status kErrResizeCancelled = 0xA0001028;

class CExtResizer {
 public:
  CExtResizer(ext2_filsys fs, IResizeProgress* progress, api::ILog* log);
  ~CExtResizer();
  CExtResizer(const CExtResizer&) = delete;
  CExtResizer& operator=(const CExtResizer&) = delete;

  // Checks the volume and the request; nothing is written. target receives
  // the block count the resize would reach.
  Status Check(u64 requested, u64* target);
  // Check, then the resize. On failure the in-memory volume no longer
  // matches the disk: the caller frees it unflushed and opens it again.
  Status Run(u64 requested, u64* reached);

  // The last used block + 1 (the bitmaps are loaded when needed).
  static Status LastUsedBlock(ext2_filsys fs, u64* count);
  // The smallest block count offered for a shrink: the estimate from the
  // counters, raised where the move itself needs more room than it leaves,
  // so that the size offered is one a shrink accepts.
  static Status SmallestSize(ext2_filsys fs, api::ILog* log, u64* count);

 private:
  Status Report(u32 pass, u64 current, u64 maximum);
  Status Fail(errcode_t rc);
  Status MarkError(bool on);
  // A grow whose descriptors need more blocks than the volume set aside:
  // what moves out of their way.
  Status PlanGrownArea();
  // Every block to move belongs to exactly one inode.
  Status CheckOwnedBlocks();
  // Room below the new end for the blocks to move.
  Status CheckRoom(u64 freeBelow);
  // Whether the mover takes this block: marked to move, or on a shrink, at or
  // past the new end.
  bool MustMove(blk64_t block) const;
  // Whether the block belongs to a removed group's table inside the kept area.
  bool InRemovedTable(blk64_t block) const;
  // The blocks to move that inodes claim (file, tree and attribute blocks).
  Status CountOwnedBlocks(u64* owned);
  // The resize inode's double-indirect block, when it is in the way.
  Status MoveResizeInodeBlock();
  Status MoveBlocks();
  Status MoveBlock(blk64_t* block);
  int ProcessBlock(blk64_t* block, e2_blkcnt_t count);
  Status MoveInodes();
  Status FixInodeReferences();
  void FreeRemovedGroupTables();
  Status ApplyGeometry();
  errcode_t ReallocateBitmaps();
  Status InitNewGroups();
  void Recount();
  // Whether group g's bitmap in memory is exactly its superblock copy,
  // descriptor blocks and tables (scratch: a bitmap to mark them in).
  bool HoldsOnlyItsMetadata(dgrp_t g, ext2fs_block_bitmap scratch);
  Status RebuildResizeInode();
  Status BackupJournal();
  Status WriteAll();
  static errcode_t AllocHook(ext2_filsys fs, blk64_t goal, blk64_t* ret);
  static int DirEntryVisit(ext2_ino_t dir, int entryKind, ext2_dir_entry* entry, int offset, int blockSize,
                           char* buffer, void* priv);
  static int BlockVisit(ext2_filsys fs, blk64_t* block, e2_blkcnt_t count, blk64_t refBlock, int refOffset,
                        void* priv);

  ext2_filsys m_fs;
  IResizeProgress* m_progress;
  api::ILog* m_log;
  ExtResizeGeometry m_old;
  u64 m_target = 0;
  u32 m_groups = 0;
  u32 m_newDescBlocks = 0;
  u32 m_newReservedGdt = 0;
  u64 m_toMove = 0;
  u64 m_shortfall = 0;  // blocks of room missing when the check refused for room
  u64 m_moved = 0;
  blk64_t m_goal = 0;
  ext2fs_block_bitmap m_reserve = nullptr;  // blocks the mover may not hand out
  ext2fs_block_bitmap m_move = nullptr;     // blocks to move on a grow (a shrink moves all past the end)
  ext2fs_block_bitmap m_removedTables = nullptr;  // on a shrink: removed groups' tables below the new end
  u64 m_tableClaims = 0;  // blocks of those tables that inodes claim
  std::unique_ptr<CExtTableMover> m_tables;  // tables in the way of a grown descriptor area
  std::map<blk64_t, blk64_t> m_movedAttrBlocks;
  u64 m_inodesToMove = 0;
  std::map<ext2_ino_t, ext2_ino_t> m_movedInodes;
  bool m_dirChanged = false;
  ext2_badblocks_list m_badBlocks = nullptr;
  std::vector<blk_t> m_droppedBadBlocks;
  ext2_ino_t m_inode = 0;  // the inode whose blocks are being visited
  bool m_counting = false;  // visiting only counts the blocks to move
  u64 m_owned = 0;
  Status m_callbackStatus = kOk;
  std::vector<u8> m_buffer;
};

}  // namespace TORV::ExtFS
