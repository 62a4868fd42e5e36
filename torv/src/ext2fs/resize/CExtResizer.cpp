#include "ext2fs/resize/CExtResizer.h"

#include <algorithm>
#include <cstring>

#include "ext2fs/lib/ext2fs/Ext2Error.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS {

namespace {

// Compatible features a resize keeps right: DIR_PREALLOC, IMAGIC_INODES,
// HAS_JOURNAL, EXT_ATTR, RESIZE_INODE and DIR_INDEX.
constexpr u32 kResizableCompat = 0x3F;

const char* PassText(u32 pass) {
  switch (pass) {
    case 1: return "Extending the inode table...";
    case 2: return "Relocating blocks...";
    case 3: return "Scanning inode table...";
    case 4: return "Updating inode references...";
    case 5: return "Moving inode table...";
    default: return "...";
  }
}

// The resizer whose block move runs on this thread. The library's allocation
// hook has no argument of its own, and the volume's private pointer belongs
// to its inode table.
thread_local CExtResizer* t_moving = nullptr;

// Copies of the volume's bitmaps, made anew: the library copies a bitmap it
// resized in place (after an earlier resize of the same volume) past the end
// of its buffer.
errcode_t CopyBlockBitmap(ext2_filsys fs, ext2fs_block_bitmap* out) {
  ext2fs_block_bitmap copy = nullptr;
  if (errcode_t rc = ext2fs_allocate_block_bitmap(fs, "reserved blocks", &copy); rc) return rc;
  const blk64_t end = ext2fs_blocks_count(fs->super);
  for (blk64_t b = fs->super->s_first_data_block; b < end; ++b)
    if (ext2fs_test_block_bitmap2(fs->block_map, b)) ext2fs_mark_block_bitmap2(copy, b);
  *out = copy;
  return 0;
}

errcode_t CopyInodeBitmap(ext2_filsys fs, ext2fs_inode_bitmap* out) {
  ext2fs_inode_bitmap copy = nullptr;
  if (errcode_t rc = ext2fs_allocate_inode_bitmap(fs, "reserved inodes", &copy); rc) return rc;
  for (u64 ino = 1; ino <= fs->super->s_inodes_count; ++ino)
    if (ext2fs_test_inode_bitmap2(fs->inode_map, ino)) ext2fs_mark_inode_bitmap2(copy, ino);
  *out = copy;
  return 0;
}

}  // namespace

CExtResizer::CExtResizer(ext2_filsys fs, IResizeProgress* progress, api::ILog* log)
    : m_fs(fs), m_progress(progress), m_log(log) {}

CExtResizer::~CExtResizer() {
  if (m_reserve) ext2fs_free_block_bitmap(m_reserve);
  if (m_removedTables) ext2fs_free_block_bitmap(m_removedTables);
  if (m_move) ext2fs_free_block_bitmap(m_move);
  if (m_badBlocks) ext2fs_badblocks_list_free(m_badBlocks);
  if (t_moving == this) {
    t_moving = nullptr;
    if (m_fs) m_fs->get_alloc_block = nullptr;
  }
}

Status CExtResizer::Fail(errcode_t rc) { return TORV_FAIL(m_log, Ext2ToStatus(rc)); }

Status CExtResizer::Report(u32 pass, u64 current, u64 maximum) {
  if (!m_progress || maximum == 0) return kOk;
  if (current == 0) {
    m_progress->SetRange(0, maximum, "");
    m_progress->SetText(1, PassText(pass));
  } else if (m_progress->IsCancelRequested(0) &&
             m_progress->Ask(4,
                             "If you break the operation file system may be inconsistancy.\n"
                             "Do you really want to break the operation?") == 6) {
    return kErrResizeCancelled;
  }
  m_progress->SetPosition(current);
  return kOk;
}

Status CExtResizer::LastUsedBlock(ext2_filsys fs, u64* count) {
  if (!fs->block_map)
    if (errcode_t rc = ext2fs_read_block_bitmap(fs); rc) return Ext2ToStatus(rc);
  u64 block = ext2fs_blocks_count(fs->super);
  while (block > 1 && !ext2fs_test_block_bitmap2(fs->block_map, block - 1)) --block;
  *count = block;
  return kOk;
}

Status CExtResizer::SmallestSize(ext2_filsys fs, api::ILog* log, u64* count) {
  if (errcode_t rc = ext2fs_read_bitmaps(fs); rc) return Ext2ToStatus(rc);
  const ExtResizeGeometry g = ExtResizeGeometry::Of(fs);
  u64 size = ExtMinimumBlocks(g);
  *count = size;
  // Each round asks the shrink's own check; a few rounds settle it, since
  // every block added is either free or one less to move.
  for (int round = 0; round < 8 && size < g.blocksCount; ++round) {
    CExtResizer probe(fs, nullptr, log);
    u64 target = 0;
    const Status s = probe.Check(size, &target);
    if (s == kOk) {
      *count = target;
      return kOk;
    }
    if (s != kErrNoSpace || probe.m_shortfall == 0) return kOk;
    u64 next = target + probe.m_shortfall;
    // A size the last group cannot take is cut back to the group boundary:
    // step over that gap to the next group.
    u64 fit = 0;
    u32 groups = 0;
    if (ExtFitBlockCount(g, next, &fit, &groups) == kOk && fit <= target) next = target + g.blocksPerGroup;
    size = next < g.blocksCount ? next : g.blocksCount;
    *count = size;
  }
  return kOk;
}

Status CExtResizer::Check(u64 requested, u64* target) {
  ext2_super_block* s = m_fs->super;
  auto refuse = [&](const char* text) {
    if (m_progress && text) m_progress->SetText(1, text);
    return TORV_FAIL(m_log, kErrUnsupportedFeature);
  };
  if (s->s_feature_compat & ~kResizableCompat) return refuse("ERROR init resize for unsupported feature");
  // Flexible groups are resized only with a reserved descriptor area, even
  // where META_BG would put new descriptor blocks in the new groups.
  if (ext2fs_has_feature_flex_bg(s) && !ext2fs_has_feature_resize_inode(s))
    return refuse("ERROR init resize for unsupported combination FLEX_BG and RESIZE_INODE");
  // Neither is served by this driver's library level.
  if (ext2fs_has_feature_64bit(s) || ext2fs_has_feature_metadata_csum(s)) return refuse(nullptr);
  // Descriptors in meta groups leave nothing for a resize inode to reserve:
  // a volume claiming both is one this resize would lay out wrongly.
  if (ext2fs_has_feature_meta_bg(s) && ext2fs_has_feature_resize_inode(s))
    return refuse("ERROR init resize for unsupported combination META_BG and RESIZE_INODE");
  // A journal still to be replayed would write its old copies of moved
  // metadata over the resized volume; a volume with errors must be checked first.
  if (ext2fs_has_feature_journal_needs_recovery(s)) return TORV_FAIL(m_log, kErrReplayNeeded);
  if (s->s_state & EXT2_ERROR_FS) return TORV_FAIL(m_log, kErrCorrupt);
  if (requested > 0xFFFFFFFFu) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Tables that overlap each other or lie outside the volume would be moved,
  // freed or zeroed over what they share.
  if (errcode_t rc = ext2fs_check_desc(m_fs); rc) {
    TORV_TRACE(m_log, kLogError, "Resize: the group descriptors are damaged (%ld); check the volume",
               static_cast<long>(rc));
    return TORV_FAIL(m_log, kErrCorrupt);
  }
  if (errcode_t rc = ext2fs_read_bitmaps(m_fs); rc) return Fail(rc);

  m_old = ExtResizeGeometry::Of(m_fs);
  if (Status st = ExtFitBlockCount(m_old, requested, &m_target, &m_groups); st != kOk) return TORV_FAIL(m_log, st);
  m_newDescBlocks = static_cast<u32>(CeilDiv(m_groups, m_old.descPerBlock));
  const u32 area = m_old.descBlocks + m_old.reservedGdtBlocks;
  // Flexible groups keep other groups' tables right after the descriptor
  // area; their grow stops at the area's limit.
  const bool grownArea = !m_old.metaBg && m_newDescBlocks > area;
  if (grownArea && ext2fs_has_feature_flex_bg(s)) {
    TORV_TRACE(m_log, kLogError, "Resize: %u descriptor blocks needed, %u reserved", m_newDescBlocks, area);
    return TORV_FAIL(m_log, kErrNoSpace);
  }
  m_newReservedGdt = ext2fs_has_feature_resize_inode(s) && !grownArea ? area - m_newDescBlocks : 0;
  if (m_newReservedGdt > m_fs->blocksize / 4) m_newReservedGdt = m_fs->blocksize / 4;
  *target = m_target;
  if (grownArea) return PlanGrownArea();
  if (m_target >= m_old.blocksCount) return kOk;

  // Shrinking: everything that could make the run fail half-way is decided here.
  // The inodes are counted in the bitmap: the free count in the superblock may
  // be stale, and the move would then run out of inodes half-way.
  const u64 keptInodes = static_cast<u64>(m_groups) * m_old.inodesPerGroup;
  u64 usedInodes = 0;
  m_inodesToMove = 0;
  for (u64 ino = 1; ino <= m_old.inodesCount; ++ino) {
    if (!ext2fs_test_inode_bitmap2(m_fs->inode_map, ino)) continue;
    ++usedInodes;
    if (ino > keptInodes) ++m_inodesToMove;
  }
  if (usedInodes > keptInodes) return TORV_FAIL(m_log, kErrNoSpace);
  for (dgrp_t g = 0; g < m_groups; ++g) {
    const blk64_t table = ext2fs_inode_table_loc(m_fs, g);
    if (ext2fs_block_bitmap_loc(m_fs, g) >= m_target || ext2fs_inode_bitmap_loc(m_fs, g) >= m_target ||
        table + m_old.inodeBlocksPerGroup > m_target) {
      TORV_TRACE(m_log, kLogError, "Resize: the tables of group %u lie in the removed area", g);
      return TORV_FAIL(m_log, kErrNotSupported);
    }
  }
  if (ext2fs_has_feature_resize_inode(s)) {
    ext2_inode inode{};
    if (errcode_t rc = ext2fs_read_inode(m_fs, EXT2_RESIZE_INO, &inode); rc) return Fail(rc);
    if (inode.i_block[EXT2_DIND_BLOCK] >= m_target) return TORV_FAIL(m_log, kErrNotSupported);
  }

  // Blocks to move: used beyond the new end and not the removed groups' own
  // metadata, which goes with them.
  if (errcode_t rc = CopyBlockBitmap(m_fs, &m_reserve); rc) return Fail(rc);
  auto forEachRemovedTable = [&](auto visit) {
    for (dgrp_t g = m_groups; g < m_old.groupCount; ++g) {
      visit(ext2fs_block_bitmap_loc(m_fs, g), 1u);
      visit(ext2fs_inode_bitmap_loc(m_fs, g), 1u);
      visit(ext2fs_inode_table_loc(m_fs, g), m_old.inodeBlocksPerGroup);
      visit(ext2fs_group_first_block2(m_fs, g), static_cast<u32>(ExtGroupSuperBlocks(m_old, g, m_old.descBlocks)));
    }
  };
  forEachRemovedTable([&](blk64_t first, u32 count) { ext2fs_unmark_block_bitmap_range2(m_reserve, first, count); });
  // The removed groups' tables inside the kept area are freed after the move:
  // a block an inode also claims there is damage, and freeing it would lose data.
  errcode_t tablesRc = 0;
  forEachRemovedTable([&](blk64_t first, u32 count) {
    const blk64_t end = std::min<blk64_t>(first + count, m_target);
    if (tablesRc || first >= end) return;
    if (!m_removedTables) tablesRc = ext2fs_allocate_block_bitmap(m_fs, "removed tables", &m_removedTables);
    if (!tablesRc) ext2fs_mark_block_bitmap_range2(m_removedTables, first, static_cast<unsigned>(end - first));
  });
  if (tablesRc) return Fail(tablesRc);
  // Bad blocks in the removed area leave the list instead of moving.
  if (errcode_t rc = ext2fs_read_bb_inode(m_fs, &m_badBlocks); rc) return Fail(rc);
  m_toMove = 0;
  for (blk64_t b = m_target; b < m_old.blocksCount; ++b) {
    if (!ext2fs_test_block_bitmap2(m_reserve, b)) continue;
    if (b <= 0xFFFFFFFFu && ext2fs_badblocks_list_test(m_badBlocks, static_cast<blk_t>(b))) {
      m_droppedBadBlocks.push_back(static_cast<blk_t>(b));
      continue;
    }
    ++m_toMove;
  }
  u64 freeBelow = 0;
  for (blk64_t b = m_old.firstDataBlock; b < m_target; ++b) freeBelow += ext2fs_test_block_bitmap2(m_reserve, b) ? 0 : 1;
  if (Status st = CheckOwnedBlocks(); st != kOk) return st;
  // The estimate of the smallest size decides only where blocks must move:
  // a shrink that moves nothing cannot run out of room.
  const u64 minimum = ExtMinimumBlocks(m_old);
  if (m_toMove && m_target < minimum) {
    TORV_TRACE(m_log, kLogError, "Resize: 0x%llx blocks is below the minimum 0x%llx",
               static_cast<unsigned long long>(m_target), static_cast<unsigned long long>(minimum));
    return TORV_FAIL(m_log, kErrNoSpace);
  }
  if (Status st = CheckRoom(freeBelow); st != kOk) return st;
  // From here on the copy is the mover's reserve: everything beyond the new end.
  // The removed groups' tables inside the kept area stay out of the mover's reach until they are freed.
  forEachRemovedTable([&](blk64_t first, u32 count) { ext2fs_mark_block_bitmap_range2(m_reserve, first, count); });
  ext2fs_mark_block_bitmap_range2(m_reserve, m_target, m_old.blocksCount - m_target);
  return kOk;
}

Status CExtResizer::PlanGrownArea() {
  if (errcode_t rc = ext2fs_read_bb_inode(m_fs, &m_badBlocks); rc) return Fail(rc);
  if (errcode_t rc = ext2fs_allocate_block_bitmap(m_fs, "blocks to be moved", &m_move); rc) return Fail(rc);
  if (errcode_t rc = CopyBlockBitmap(m_fs, &m_reserve); rc) return Fail(rc);
  m_tables = std::make_unique<CExtTableMover>(m_fs, m_old, m_log);
  m_toMove = 0;
  if (Status st = m_tables->Plan(m_newDescBlocks, m_badBlocks, m_move, m_reserve, &m_toMove); st != kOk) return st;
  // Moved blocks stay inside the volume as it is now: until the new
  // geometry is written, nothing may lie beyond its end.
  u64 freeBelow = 0;
  for (blk64_t b = m_old.firstDataBlock; b < m_old.blocksCount; ++b)
    freeBelow += ext2fs_test_block_bitmap2(m_reserve, b) ? 0 : 1;
  if (Status st = CheckOwnedBlocks(); st != kOk) return st;
  return CheckRoom(freeBelow);
}

Status CExtResizer::CheckOwnedBlocks() {
  // A leaked or doubly claimed block would stop the mover half-way, so it is found now.
  if (!m_toMove && !m_removedTables) return kOk;
  u64 owned = 0;
  if (Status st = CountOwnedBlocks(&owned); st != kOk) return st;
  if (m_tableClaims) {
    TORV_TRACE(m_log, kLogError, "Resize: 0x%llx blocks of removed groups' tables are claimed by inodes; check the volume",
               static_cast<unsigned long long>(m_tableClaims));
    return TORV_FAIL(m_log, kErrCorrupt);
  }
  if (owned != m_toMove) {
    TORV_TRACE(m_log, kLogError, "Resize: 0x%llx blocks to move, 0x%llx of them claimed by inodes; check the volume",
               static_cast<unsigned long long>(m_toMove), static_cast<unsigned long long>(owned));
    return TORV_FAIL(m_log, kErrCorrupt);
  }
  return kOk;
}

Status CExtResizer::CheckRoom(u64 freeBelow) {
  // Room for the extent-tree blocks that splitting moved extents may need.
  const u64 slack = m_toMove && m_old.extents ? 8 + m_toMove / 64 : 0;
  if (m_toMove + slack > freeBelow) {
    m_shortfall = m_toMove + slack - freeBelow;
    TORV_TRACE(m_log, kLogError, "Resize: 0x%llx blocks to move, 0x%llx free",
               static_cast<unsigned long long>(m_toMove), static_cast<unsigned long long>(freeBelow));
    return TORV_FAIL(m_log, kErrNoSpace);
  }
  return kOk;
}

bool CExtResizer::MustMove(blk64_t block) const {
  if (!m_move) return block >= m_target;
  return block >= m_old.firstDataBlock && block < m_old.blocksCount && ext2fs_test_block_bitmap2(m_move, block);
}

Status CExtResizer::MarkError(bool on) {
  if (on)
    m_fs->super->s_state |= EXT2_ERROR_FS;
  else
    m_fs->super->s_state &= static_cast<u16>(~EXT2_ERROR_FS);
  ext2fs_mark_super_dirty(m_fs);
  if (errcode_t rc = ext2fs_flush(m_fs); rc) return Fail(rc);
  if (errcode_t rc = io_channel_flush(m_fs->io); rc) return Fail(rc);
  return kOk;
}

Status CExtResizer::Run(u64 requested, u64* reached) {
  u64 target = 0;
  if (Status s = Check(requested, &target); s != kOk) return s;
  *reached = target;
  if (target == m_old.blocksCount) return kOk;
  m_buffer.assign(m_fs->blocksize, 0);
  // Written before anything else: until the end the volume says it has errors.
  if (Status s = MarkError(true); s != kOk) return s;
  if (target < m_old.blocksCount) {
    if (Status s = MoveBlocks(); s != kOk) return s;
    if (Status s = MoveInodes(); s != kOk) return s;
    if (Status s = FixInodeReferences(); s != kOk) return s;
    FreeRemovedGroupTables();
  } else if (m_tables) {
    // Data first, so the tables' new places are free when they are copied.
    if (Status s = MoveBlocks(); s != kOk) return s;
    if (Status s = m_tables->Move([this](u64 current, u64 maximum) { return Report(5, current, maximum); });
        s != kOk)
      return s;
  }
  if (Status s = ApplyGeometry(); s != kOk) return s;
  if (target > m_old.blocksCount)
    if (Status s = InitNewGroups(); s != kOk) return s;
  if (m_tables) m_tables->MarkMetadata();
  Recount();
  if (Status s = RebuildResizeInode(); s != kOk) return s;
  if (Status s = BackupJournal(); s != kOk) return s;
  return WriteAll();
}

// ---- shrinking: blocks out of the removed groups ----

errcode_t CExtResizer::AllocHook(ext2_filsys fs, blk64_t goal, blk64_t* ret) {
  CExtResizer* self = t_moving;
  if (!self || self->m_fs != fs) return EXT2_ET_BLOCK_ALLOC_FAIL;
  blk64_t block = 0;
  if (errcode_t rc = ext2fs_new_block2(fs, goal < self->m_target ? goal : 0, self->m_reserve, &block); rc) return rc;
  if (block >= self->m_target) return EXT2_ET_BLOCK_ALLOC_FAIL;
  ext2fs_mark_block_bitmap2(self->m_reserve, block);
  *ret = block;
  return 0;
}

Status CExtResizer::MoveBlock(blk64_t* block) {
  blk64_t fresh = 0;
  if (errcode_t rc = AllocHook(m_fs, m_goal, &fresh); rc) return Fail(rc);
  if (errcode_t rc = io_channel_read_blk64(m_fs->io, *block, 1, m_buffer.data()); rc) return Fail(rc);
  if (errcode_t rc = io_channel_write_blk64(m_fs->io, fresh, 1, m_buffer.data()); rc) return Fail(rc);
  ext2fs_block_alloc_stats2(m_fs, fresh, +1);
  ext2fs_block_alloc_stats2(m_fs, *block, -1);
  *block = fresh;
  m_goal = fresh + 1;
  ++m_moved;
  return Report(2, m_moved, m_toMove);
}

bool CExtResizer::InRemovedTable(blk64_t block) const {
  return m_removedTables && block >= m_old.firstDataBlock && block < m_target &&
         ext2fs_test_block_bitmap2(m_removedTables, block);
}

int CExtResizer::ProcessBlock(blk64_t* block, e2_blkcnt_t count) {
  // The bad blocks themselves stay where they are; only the list's own blocks move.
  const bool badBlock = m_inode == EXT2_BAD_INO && count >= 0;
  if (m_counting && !badBlock && InRemovedTable(*block)) ++m_tableClaims;
  if (!MustMove(*block)) return 0;
  if (badBlock) return 0;
  if (m_counting) {
    ++m_owned;
    return 0;
  }
  if (Status s = MoveBlock(block); s != kOk) {
    m_callbackStatus = s;
    return BLOCK_ABORT;
  }
  return BLOCK_CHANGED;
}

int CExtResizer::BlockVisit(ext2_filsys, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* priv) {
  return static_cast<CExtResizer*>(priv)->ProcessBlock(block, count);
}

Status CExtResizer::CountOwnedBlocks(u64* owned) {
  std::vector<char> scratch(3 * m_fs->blocksize);
  std::map<blk64_t, int> attrBlocks;
  m_counting = true;
  m_owned = 0;
  m_tableClaims = 0;
  Status result = kOk;
  for (u64 ino = 1; result == kOk && ino <= m_old.inodesCount; ++ino) {
    if (!ext2fs_test_inode_bitmap2(m_fs->inode_map, ino)) continue;
    if (ino == EXT2_RESIZE_INO && !m_move) continue;
    ext2_inode inode{};
    if (errcode_t rc = ext2fs_read_inode(m_fs, static_cast<ext2_ino_t>(ino), &inode); rc) {
      result = Fail(rc);
      break;
    }
    if (ino == EXT2_RESIZE_INO) {
      // Its other blocks are the reserved descriptor blocks, which stay.
      if (const blk_t dind = inode.i_block[EXT2_DIND_BLOCK]; dind && MustMove(dind)) ++m_owned;
      continue;
    }
    if (const blk64_t acl = ext2fs_file_acl_block(m_fs, &inode); acl) {
      if (MustMove(acl)) attrBlocks[acl] = 1;
      if (InRemovedTable(acl)) ++m_tableClaims;
    }
    if (!ext2fs_inode_has_valid_blocks2(m_fs, &inode)) continue;
    m_inode = static_cast<ext2_ino_t>(ino);
    if (errcode_t rc = ext2fs_block_iterate3(m_fs, m_inode, BLOCK_FLAG_READ_ONLY, scratch.data(),
                                             &CExtResizer::BlockVisit, this);
        rc)
      result = Fail(rc);
  }
  m_counting = false;
  *owned = m_owned + attrBlocks.size();
  return result;
}

Status CExtResizer::MoveBlocks() {
  t_moving = this;
  // Extent splits during the move allocate through the mover, below the new end.
  m_fs->get_alloc_block = &CExtResizer::AllocHook;
  if (Status s = Report(2, 0, m_toMove); s != kOk) return s;
  std::vector<char> scratch(3 * m_fs->blocksize);
  if (!m_droppedBadBlocks.empty()) {
    for (blk_t b : m_droppedBadBlocks) ext2fs_badblocks_list_del(m_badBlocks, b);
    if (errcode_t rc = ext2fs_update_bb_inode(m_fs, m_badBlocks); rc) return Fail(rc);
  }
  for (u64 ino = 1; ino <= m_old.inodesCount; ++ino) {
    if (!ext2fs_test_inode_bitmap2(m_fs->inode_map, ino)) continue;
    if (ino == EXT2_RESIZE_INO) {
      if (m_move)
        if (Status s = MoveResizeInodeBlock(); s != kOk) return s;
      continue;
    }
    ext2_inode inode{};
    if (errcode_t rc = ext2fs_read_inode(m_fs, static_cast<ext2_ino_t>(ino), &inode); rc) return Fail(rc);
    if (blk64_t acl = ext2fs_file_acl_block(m_fs, &inode); acl && MustMove(acl)) {
      // An attribute block may be shared: it moves once.
      auto found = m_movedAttrBlocks.find(acl);
      blk64_t fresh = acl;
      if (found != m_movedAttrBlocks.end()) {
        fresh = found->second;
      } else {
        if (Status s = MoveBlock(&fresh); s != kOk) return s;
        m_movedAttrBlocks[acl] = fresh;
      }
      ext2fs_file_acl_block_set(m_fs, &inode, fresh);
      if (errcode_t rc = ext2fs_write_inode(m_fs, static_cast<ext2_ino_t>(ino), &inode); rc) return Fail(rc);
    }
    if (!ext2fs_inode_has_valid_blocks2(m_fs, &inode)) continue;
    m_callbackStatus = kOk;
    m_inode = static_cast<ext2_ino_t>(ino);
    errcode_t rc = ext2fs_block_iterate3(m_fs, static_cast<ext2_ino_t>(ino), 0, scratch.data(),
                                         &CExtResizer::BlockVisit, this);
    if (m_callbackStatus != kOk) return m_callbackStatus;
    if (rc) return Fail(rc);
  }
  if (errcode_t rc = io_channel_flush(m_fs->io); rc) return Fail(rc);
  m_fs->get_alloc_block = nullptr;
  t_moving = nullptr;
  if (m_moved != m_toMove) {
    TORV_TRACE(m_log, kLogError, "Resize: 0x%llx of 0x%llx blocks moved, the rest belong to no inode",
               static_cast<unsigned long long>(m_moved), static_cast<unsigned long long>(m_toMove));
    return TORV_FAIL(m_log, kErrCorrupt);
  }
  return kOk;
}

Status CExtResizer::MoveResizeInodeBlock() {
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_fs, EXT2_RESIZE_INO, &inode); rc) return Fail(rc);
  blk64_t dind = inode.i_block[EXT2_DIND_BLOCK];
  if (!dind || !MustMove(dind)) return kOk;
  if (Status s = MoveBlock(&dind); s != kOk) return s;
  inode.i_block[EXT2_DIND_BLOCK] = static_cast<blk_t>(dind);
  if (errcode_t rc = ext2fs_write_inode(m_fs, EXT2_RESIZE_INO, &inode); rc) return Fail(rc);
  return kOk;
}

// ---- shrinking: inodes out of the removed groups ----

Status CExtResizer::MoveInodes() {
  if (!m_inodesToMove) return kOk;
  const u64 kept = static_cast<u64>(m_groups) * m_old.inodesPerGroup;
  ext2fs_inode_bitmap reserve = nullptr;
  if (errcode_t rc = CopyInodeBitmap(m_fs, &reserve); rc) return Fail(rc);
  for (u64 ino = kept + 1; ino <= m_old.inodesCount; ++ino) ext2fs_mark_inode_bitmap2(reserve, ino);
  const int size = EXT2_INODE_SIZE(m_fs->super);
  std::vector<u8> raw(static_cast<size_t>(size), 0);
  auto* inode = reinterpret_cast<ext2_inode*>(raw.data());
  Status result = Report(3, 0, m_inodesToMove);
  u64 moved = 0;
  for (u64 ino = kept + 1; result == kOk && ino <= m_old.inodesCount; ++ino) {
    if (!ext2fs_test_inode_bitmap2(m_fs->inode_map, ino)) continue;
    const auto from = static_cast<ext2_ino_t>(ino);
    if (errcode_t rc = ext2fs_read_inode_full(m_fs, from, inode, size); rc) {
      result = Fail(rc);
      break;
    }
    const bool dir = LINUX_S_ISDIR(inode->i_mode);
    ext2_ino_t to = 0;
    if (errcode_t rc = ext2fs_new_inode(m_fs, EXT2_ROOT_INO, inode->i_mode, reserve, &to); rc) {
      result = Fail(rc);
      break;
    }
    ext2fs_mark_inode_bitmap2(reserve, to);
    ext2fs_inode_alloc_stats2(m_fs, to, +1, dir);
    inode->i_ctime = static_cast<u32>(m_fs->now);
    if (errcode_t rc = ext2fs_write_inode_full(m_fs, to, inode, size); rc) {
      result = Fail(rc);
      break;
    }
    ext2fs_inode_alloc_stats2(m_fs, from, -1, dir);
    m_movedInodes[from] = to;
    result = Report(3, ++moved, m_inodesToMove);
  }
  ext2fs_free_inode_bitmap(reserve);
  if (result == kOk)
    if (errcode_t rc = io_channel_flush(m_fs->io); rc) result = Fail(rc);
  return result;
}

int CExtResizer::DirEntryVisit(ext2_ino_t, int, ext2_dir_entry* entry, int, int, char*, void* priv) {
  auto* self = static_cast<CExtResizer*>(priv);
  auto found = self->m_movedInodes.find(entry->inode);
  if (found == self->m_movedInodes.end()) return 0;
  entry->inode = found->second;
  self->m_dirChanged = true;
  return DIRENT_CHANGED;
}

Status CExtResizer::FixInodeReferences() {
  if (m_movedInodes.empty()) return kOk;
  const u64 kept = static_cast<u64>(m_groups) * m_old.inodesPerGroup;
  std::vector<ext2_ino_t> dirs;
  for (u64 ino = 1; ino <= kept; ++ino) {
    if (!ext2fs_test_inode_bitmap2(m_fs->inode_map, ino)) continue;
    ext2_inode inode{};
    if (errcode_t rc = ext2fs_read_inode(m_fs, static_cast<ext2_ino_t>(ino), &inode); rc) return Fail(rc);
    if (LINUX_S_ISDIR(inode.i_mode) && inode.i_links_count) dirs.push_back(static_cast<ext2_ino_t>(ino));
  }
  if (Status s = Report(4, 0, dirs.size()); s != kOk) return s;
  u64 done = 0;
  for (ext2_ino_t dir : dirs) {
    m_dirChanged = false;
    if (errcode_t rc = ext2fs_dir_iterate2(m_fs, dir, 0, nullptr, &CExtResizer::DirEntryVisit, this); rc)
      return Fail(rc);
    if (m_dirChanged) {
      ext2_inode inode{};
      if (errcode_t rc = ext2fs_read_inode(m_fs, dir, &inode); rc) return Fail(rc);
      inode.i_mtime = inode.i_ctime = static_cast<u32>(m_fs->now);
      if (errcode_t rc = ext2fs_write_inode(m_fs, dir, &inode); rc) return Fail(rc);
    }
    if (Status s = Report(4, ++done, dirs.size()); s != kOk) return s;
  }
  if (errcode_t rc = io_channel_flush(m_fs->io); rc) return Fail(rc);
  return kOk;
}

void CExtResizer::FreeRemovedGroupTables() {
  // With flexible groups the removed groups' tables may lie in kept ones.
  for (dgrp_t g = m_groups; g < m_old.groupCount; ++g) {
    auto release = [&](blk64_t first, u64 count) {
      for (blk64_t b = first; b < first + count; ++b)
        if (b < m_target) ext2fs_unmark_block_bitmap2(m_fs->block_map, b);
    };
    release(ext2fs_block_bitmap_loc(m_fs, g), 1);
    release(ext2fs_inode_bitmap_loc(m_fs, g), 1);
    release(ext2fs_inode_table_loc(m_fs, g), m_old.inodeBlocksPerGroup);
  }
}

// ---- the new geometry ----

Status CExtResizer::ApplyGeometry() {
  ext2_super_block* s = m_fs->super;
  const u64 oldBlocks = m_old.blocksCount;
  const u32 blockSize = m_fs->blocksize;
  // Descriptor blocks given back beyond what the reserve may hold are freed.
  // With META_BG only a shrink below the first meta group shortens the area
  // after each superblock copy.
  const u64 oldArea = m_old.metaBg ? m_old.firstMetaBg : static_cast<u64>(m_old.descBlocks) + m_old.reservedGdtBlocks;
  const u64 newArea = m_old.metaBg ? ExtDescriptorArea(m_old, m_newDescBlocks)
                                   : static_cast<u64>(m_newDescBlocks) + m_newReservedGdt;
  if (m_old.metaBg) s->s_first_meta_bg = static_cast<u32>(newArea);
  if (newArea < oldArea)
    for (dgrp_t g = 0; g < m_groups; ++g)
      if (ExtGroupHasSuper(m_old, g)) {
        const blk64_t first = ext2fs_group_first_block2(m_fs, g) + 1;
        ext2fs_unmark_block_bitmap_range2(m_fs->block_map, first + newArea, oldArea - newArea);
      }

  if (m_newDescBlocks != m_old.descBlocks) {
    const unsigned long oldSize = static_cast<unsigned long>(m_old.descBlocks) * blockSize;
    const unsigned long newSize = static_cast<unsigned long>(m_newDescBlocks) * blockSize;
    if (errcode_t rc = ext2fs_resize_mem(oldSize, newSize, &m_fs->group_desc); rc) return Fail(rc);
    if (newSize > oldSize) std::memset(reinterpret_cast<u8*>(m_fs->group_desc) + oldSize, 0, newSize - oldSize);
  }
  const u64 oldReserved = ext2fs_r_blocks_count(s);
  ext2fs_blocks_count_set(s, m_target);
  ext2fs_r_blocks_count_set(s, static_cast<blk64_t>((oldReserved * 100.0 / oldBlocks) * m_target / 100));
  s->s_inodes_count = m_groups * m_old.inodesPerGroup;
  if (ext2fs_has_feature_resize_inode(s)) s->s_reserved_gdt_blocks = static_cast<u16>(m_newReservedGdt);
  m_fs->group_desc_count = m_groups;
  m_fs->desc_blocks = m_newDescBlocks;

  if (errcode_t rc = ReallocateBitmaps(); rc) return Fail(rc);
  ext2fs_mark_super_dirty(m_fs);
  ext2fs_mark_bb_dirty(m_fs);
  ext2fs_mark_ib_dirty(m_fs);
  return kOk;
}

errcode_t CExtResizer::ReallocateBitmaps() {
  // The library's in-place resize of a bitmap leaves it shorter than a later
  // copy of it reads, so both bitmaps are made anew for the new geometry and
  // the kept range copied over. Bits past the old end (the old last group's
  // padding) start clear: they are blocks now.
  ext2fs_block_bitmap blocks = nullptr;
  ext2fs_inode_bitmap inodes = nullptr;
  if (errcode_t rc = ext2fs_allocate_block_bitmap(m_fs, "block bitmap", &blocks); rc) return rc;
  if (errcode_t rc = ext2fs_allocate_inode_bitmap(m_fs, "inode bitmap", &inodes); rc) {
    ext2fs_free_block_bitmap(blocks);
    return rc;
  }
  const u64 blockEnd = m_target < m_old.blocksCount ? m_target : m_old.blocksCount;
  for (blk64_t b = m_old.firstDataBlock; b < blockEnd; ++b)
    if (ext2fs_test_block_bitmap2(m_fs->block_map, b)) ext2fs_mark_block_bitmap2(blocks, b);
  const u64 inodeEnd = std::min<u64>(m_fs->super->s_inodes_count, m_old.inodesCount);
  for (u64 ino = 1; ino <= inodeEnd; ++ino)
    if (ext2fs_test_inode_bitmap2(m_fs->inode_map, ino)) ext2fs_mark_inode_bitmap2(inodes, ino);
  ext2fs_free_block_bitmap(m_fs->block_map);
  ext2fs_free_inode_bitmap(m_fs->inode_map);
  m_fs->block_map = blocks;
  m_fs->inode_map = inodes;
  return 0;
}

Status CExtResizer::InitNewGroups() {
  const bool csum = ext2fs_has_group_desc_csum(m_fs);
  for (dgrp_t g = m_old.groupCount; g < m_groups; ++g) {
    std::memset(ext2fs_group_desc(m_fs, m_fs->group_desc, g), 0, EXT2_DESC_SIZE(m_fs->super));
    if (csum) {
      // A new group holds nothing but its metadata; the last one also has
      // the padding past the volume's end in its bitmap.
      const u16 blocks = g + 1 < m_groups ? EXT2_BG_BLOCK_UNINIT : 0;
      ext2fs_bg_flags_set(m_fs, g, EXT2_BG_INODE_UNINIT | EXT2_BG_INODE_ZEROED | blocks);
      ext2fs_bg_itable_unused_set(m_fs, g, m_old.inodesPerGroup);
    }
    ext2fs_reserve_super_and_bgd(m_fs, g, m_fs->block_map);
    if (errcode_t rc = ext2fs_allocate_group_table(m_fs, g, m_fs->block_map); rc) return Fail(rc);
    ext2fs_bg_free_inodes_count_set(m_fs, g, m_old.inodesPerGroup);
  }
  const u64 added = m_groups - m_old.groupCount;
  if (Status s = Report(1, 0, added); s != kOk) return s;
  for (dgrp_t g = m_old.groupCount; g < m_groups; ++g) {
    if (errcode_t rc = ext2fs_zero_blocks2(m_fs, ext2fs_inode_table_loc(m_fs, g), m_old.inodeBlocksPerGroup, nullptr,
                                           nullptr);
        rc)
      return Fail(rc);
    if (errcode_t rc = io_channel_flush(m_fs->io); rc) return Fail(rc);
    if (Status s = Report(1, g - m_old.groupCount + 1, added); s != kOk) return s;
  }
  return kOk;
}

bool CExtResizer::HoldsOnlyItsMetadata(dgrp_t g, ext2fs_block_bitmap scratch) {
  const blk64_t first = ext2fs_group_first_block2(m_fs, g), last = ext2fs_group_last_block2(m_fs, g);
  ext2fs_reserve_super_and_bgd(m_fs, g, scratch);
  auto markInGroup = [&](blk64_t start, u64 count) {
    for (blk64_t b = start; b < start + count; ++b)
      if (b >= first && b <= last) ext2fs_mark_block_bitmap2(scratch, b);
  };
  markInGroup(ext2fs_block_bitmap_loc(m_fs, g), 1);
  markInGroup(ext2fs_inode_bitmap_loc(m_fs, g), 1);
  markInGroup(ext2fs_inode_table_loc(m_fs, g), m_old.inodeBlocksPerGroup);
  for (blk64_t b = first; b <= last; ++b)
    if (!ext2fs_test_block_bitmap2(m_fs->block_map, b) != !ext2fs_test_block_bitmap2(scratch, b)) return false;
  return true;
}

void CExtResizer::Recount() {
  ext2_super_block* s = m_fs->super;
  // The library never writes the bitmap of a BLOCK_UNINIT group, and readers
  // take it for the group's own metadata alone. The flag stays where that is
  // still true; a group that got or lost any other block (and the last group,
  // whose bitmap carries the padding) is written whole from memory.
  ext2fs_block_bitmap scratch = nullptr;
  const bool csum = ext2fs_has_group_desc_csum(m_fs);
  if (csum && ext2fs_allocate_block_bitmap(m_fs, "uninitialised groups", &scratch)) scratch = nullptr;
  u64 freeBlocks = 0, freeInodes = 0;
  for (dgrp_t g = 0; g < m_groups; ++g) {
    if (ext2fs_bg_flags_test(m_fs, g, EXT2_BG_BLOCK_UNINIT) &&
        (!scratch || g + 1 == m_groups || !HoldsOnlyItsMetadata(g, scratch)))
      ext2fs_bg_flags_clear(m_fs, g, EXT2_BG_BLOCK_UNINIT);
    const blk64_t first = ext2fs_group_first_block2(m_fs, g), last = ext2fs_group_last_block2(m_fs, g);
    u32 groupFree = 0;
    for (blk64_t b = first; b <= last; ++b) groupFree += ext2fs_test_block_bitmap2(m_fs->block_map, b) ? 0 : 1;
    ext2fs_bg_free_blocks_count_set(m_fs, g, groupFree);
    freeBlocks += groupFree;
    u32 inodesFree = 0;
    const u64 ino0 = static_cast<u64>(g) * m_old.inodesPerGroup;
    for (u64 i = 1; i <= m_old.inodesPerGroup; ++i)
      inodesFree += ext2fs_test_inode_bitmap2(m_fs->inode_map, ino0 + i) ? 0 : 1;
    ext2fs_bg_free_inodes_count_set(m_fs, g, inodesFree);
    freeInodes += inodesFree;
    ext2fs_group_desc_csum_set(m_fs, g);
  }
  if (scratch) ext2fs_free_block_bitmap(scratch);
  ext2fs_free_blocks_count_set(s, freeBlocks);
  s->s_free_inodes_count = static_cast<u32>(freeInodes);
  ext2fs_mark_super_dirty(m_fs);
}

Status CExtResizer::RebuildResizeInode() {
  if (!ext2fs_has_feature_resize_inode(m_fs->super)) return kOk;
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_fs, EXT2_RESIZE_INO, &inode); rc) return Fail(rc);
  const blk_t dind = inode.i_block[EXT2_DIND_BLOCK];
  if (!dind) return Fail(EXT2_ET_RESIZE_INODE_CORRUPT);
  ext2fs_iblk_set(m_fs, &inode, 1);
  if (errcode_t rc = ext2fs_write_inode(m_fs, EXT2_RESIZE_INO, &inode); rc) return Fail(rc);
  std::vector<u8> zeros(m_fs->blocksize, 0);
  if (errcode_t rc = io_channel_write_blk64(m_fs->io, dind, 1, zeros.data()); rc) return Fail(rc);
  if (errcode_t rc = ext2fs_create_resize_inode(m_fs); rc) return Fail(rc);
  return kOk;
}

Status CExtResizer::BackupJournal() {
  ext2_super_block* s = m_fs->super;
  if (!ext2fs_has_feature_journal(s) || !s->s_journal_inum) return kOk;
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_fs, s->s_journal_inum, &inode); rc) return Fail(rc);
  std::memcpy(s->s_jnl_blocks, inode.i_block, EXT2_N_BLOCKS * 4);
  s->s_jnl_blocks[15] = inode.i_size_high;
  s->s_jnl_blocks[16] = inode.i_size;
  s->s_jnl_backup_type = EXT3_JNL_BACKUP_BLOCKS;
  ext2fs_mark_super_dirty(m_fs);
  return kOk;
}

Status CExtResizer::WriteAll() {
  m_fs->super->s_state &= static_cast<u16>(~EXT2_ERROR_FS);
  // Every superblock and descriptor copy must describe the new geometry.
  const int saved = m_fs->flags & EXT2_FLAG_MASTER_SB_ONLY;
  m_fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
  ext2fs_mark_super_dirty(m_fs);
  ext2fs_mark_bb_dirty(m_fs);
  ext2fs_mark_ib_dirty(m_fs);
  errcode_t rc = ext2fs_flush(m_fs);
  m_fs->flags |= saved;
  if (rc) return Fail(rc);
  if (errcode_t f = io_channel_flush(m_fs->io); f) return Fail(f);
  return kOk;
}

}  // namespace TORV::ExtFS
