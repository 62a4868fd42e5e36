// Truncation of an inode's blocks from a logical block on.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "ext2fs/lib/ext2fs/InodeCache.h"
#include "ext2fs/lib/ext2fs/TvBlockMap.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS {

namespace {

errcode_t TruncExtents(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 first, ext2_extent_handle_t given,
                       u64* freed) {
  api::ILog* log = InodeCache::LogOf(fs);
  ext2_extent_handle_t h = given;
  if (!h)
    if (errcode_t rc = ext2fs_extent_open2(fs, ino, inode, &h); rc) return rc;
  errcode_t rc = 0;
  const u8* rootNode = reinterpret_cast<const u8*>(inode->i_block);
  // Each round removes or shortens the last extent; a tree cannot hold more
  // extents than the volume has blocks.
  for (u64 round = 0; round <= ext2fs_blocks_count(fs->super); ++round) {
    // libext2fs answers the "last leaf" of a root without entries with the
    // root's own header read as an extent: an empty tree ends the walk here.
    // A root that claims levels below it but names none is damage, refused
    // before anything changes.
    if (LoadLe16(rootNode + 2) == 0) {
      if (round == 0 && LoadLe16(rootNode + 6) != 0) rc = EXT2_ET_EXTENT_HEADER_BAD;
      break;
    }
    ext2fs_extent e{};
    rc = ext2fs_extent_get(h, EXT2_EXTENT_LAST_LEAF, &e);
    if (rc == EXT2_ET_EXTENT_NO_NEXT || rc == EXT2_ET_NO_CURRENT_NODE) {
      rc = 0;
      break;
    }
    if (rc) break;
    // The same answer from a node below the root (an empty leaf on the disk).
    ext2_extent_info where{};
    if (ext2fs_extent_get_info(h, &where) != 0 || where.curr_entry < 1 || where.curr_entry > where.num_entries) {
      TORV_TRACE(log, kLogError, "Extent node without entries at level %d", where.curr_level);
      rc = EXT2_ET_EXTENT_HEADER_BAD;
      break;
    }
    TORV_TRACE(log, kLogDetail, "extent l=%x f=%x s=%x", static_cast<u32>(e.e_lblk), static_cast<u32>(e.e_pblk),
               e.e_len);
    if (e.e_pblk == 0 || e.e_len == 0 || e.e_lblk + e.e_len <= first) break;
    const u64 from = std::max<u64>(first, e.e_lblk);
    const u64 count = e.e_lblk + e.e_len - from;
    const blk64_t start = e.e_pblk + (from - e.e_lblk);
    if (!TvInVolume(fs, start, count)) {
      TORV_TRACE(log, kLogError, "Illegal block number: l=%ld", static_cast<long>(from));
      rc = EXT2_ET_EXTENT_HEADER_BAD;
      break;
    }
    TvAllocStatsRun(fs, start, -static_cast<i64>(count));
    *freed += count;
    if (e.e_lblk >= first) {
      TORV_TRACE(log, kLogDetail, "Delete extent");
      rc = ext2fs_extent_delete(h, 0);
    } else {
      TORV_TRACE(log, kLogDetail, "Correct last extent");
      e.e_len = static_cast<u32>(first - e.e_lblk);
      rc = ext2fs_extent_replace(h, 0, &e);
      if (!rc) rc = ext2fs_extent_fix_parents(h);
    }
    if (rc) break;
  }
  if (!given) {
    TORV_TRACE(log, kLogDetail, "Close extent");
    ext2fs_extent_free(h);
  }
  // A tree left without extents is an empty root again.
  u8* root = reinterpret_cast<u8*>(inode->i_block);
  if (!rc && LoadLe16(root) == EXT3_EXT_MAGIC && LoadLe16(root + 2) == 0 && LoadLe16(root + 6) != 0) {
    StoreLe16(root + 4, 4);
    StoreLe16(root + 6, 0);
  }
  return rc;
}

// Frees what a table of block numbers holds from `cut` (in blocks covered by
// the table) on; *kept tells whether anything before the cut remains. Check
// walks the same part first: a damaged pointer anywhere in it refuses the
// whole truncation before a block is freed, so no table on disk is left
// naming blocks the bitmap gives away.
class IndirectTrunc {
 public:
  IndirectTrunc(ext2_filsys fs, u64* freed) : m_fs(fs), m_freed(freed), m_n(fs->blocksize / 4) {}

  errcode_t Check(u32 ptr, u32 level, u64 cut) {
    if (ptr == 0) return 0;
    if (!TvInVolume(m_fs, ptr, 1) || !m_seen.insert(ptr).second) return EXT2_ET_BAD_IND_BLOCK;
    std::vector<u8> table(m_fs->blocksize);
    if (errcode_t rc = io_channel_read_blk64(m_fs->io, ptr, 1, table.data()); rc) return rc;
    const u64 span = Span(level);
    for (u32 j = 0; j < m_n; ++j) {
      const u32 entry = LoadLe32(table.data() + 4 * j);
      const u64 entryStart = j * span;
      if (!entry || entryStart + span <= cut) continue;
      if (level == 1) {
        if (!TvInVolume(m_fs, entry, 1)) return EXT2_ET_BAD_BLOCK_NUM;
      } else if (errcode_t rc = Check(entry, level - 1, cut > entryStart ? cut - entryStart : 0); rc) {
        return rc;
      }
    }
    return 0;
  }

  errcode_t Tree(u32* ptr, u32 level, u64 cut, bool* kept) {
    *kept = false;
    if (*ptr == 0) return 0;
    if (!TvInVolume(m_fs, *ptr, 1)) return EXT2_ET_BAD_IND_BLOCK;
    std::vector<u8> table(m_fs->blocksize);
    if (errcode_t rc = io_channel_read_blk64(m_fs->io, *ptr, 1, table.data()); rc) return rc;
    const u64 span = Span(level);
    bool changed = false;
    errcode_t rc = 0;
    for (u32 j = 0; j < m_n && !rc; ++j) {
      u32 entry = LoadLe32(table.data() + 4 * j);
      if (!entry) continue;
      const u64 entryStart = j * span;
      if (entryStart + span <= cut) {
        *kept = true;
        continue;
      }
      bool childKept = false;
      rc = level == 1 ? FreeData(&entry) : Tree(&entry, level - 1, cut > entryStart ? cut - entryStart : 0, &childKept);
      if (entry != LoadLe32(table.data() + 4 * j)) {
        StoreLe32(table.data() + 4 * j, entry);
        changed = true;
      }
      if (childKept || rc) *kept = true;
    }
    if (!*kept) {
      TvAllocStatsRun(m_fs, *ptr, -1);
      ++*m_freed;
      *ptr = 0;
      return 0;
    }
    // Entries freed before a failure reach the disk with it: the table never
    // names a block the bitmap has given back.
    const errcode_t written = changed ? io_channel_write_blk64(m_fs->io, *ptr, 1, table.data()) : 0;
    return rc ? rc : written;
  }

  errcode_t FreeData(u32* entry) {
    if (!TvInVolume(m_fs, *entry, 1)) return EXT2_ET_BAD_BLOCK_NUM;
    TvAllocStatsRun(m_fs, *entry, -1);
    ++*m_freed;
    *entry = 0;
    return 0;
  }

 private:
  u64 Span(u32 level) const {
    u64 span = 1;
    for (u32 l = 1; l < level; ++l) span *= m_n;
    return span;
  }

  ext2_filsys m_fs;
  u64* m_freed;
  u64 m_n;
  std::unordered_set<u32> m_seen;  // a table met twice is a damaged tree, not a loop to follow
};

errcode_t TruncIndirect(ext2_filsys fs, ext2_inode* inode, u64 first, u64* freed) {
  TORV_TRACE(InodeCache::LogOf(fs), kLogOp, "ext2fs_inode_trunc EXT2");
  IndirectTrunc trunc(fs, freed);
  const u64 n = fs->blocksize / 4;
  // The whole part to free is checked before anything is freed.
  for (u64 i = first; i < kDirectBlocks; ++i)
    if (inode->i_block[i] && !TvInVolume(fs, inode->i_block[i], 1)) return EXT2_ET_BAD_BLOCK_NUM;
  u64 base = kDirectBlocks, covered = n;
  for (u32 level = 1; level <= 3; base += covered, covered *= n, ++level)
    if (first < base + covered)
      if (errcode_t rc = trunc.Check(inode->i_block[11 + level], level, first > base ? first - base : 0); rc)
        return rc;
  for (u64 i = first; i < kDirectBlocks; ++i)
    if (inode->i_block[i])
      if (errcode_t rc = trunc.FreeData(&inode->i_block[i]); rc) return rc;
  base = kDirectBlocks;
  covered = n;
  for (u32 level = 1; level <= 3; base += covered, covered *= n, ++level) {
    if (first < base + covered) {
      bool kept = false;
      if (errcode_t rc = trunc.Tree(&inode->i_block[11 + level], level, first > base ? first - base : 0, &kept); rc)
        return rc;
    }
  }
  return 0;
}

}  // namespace

errcode_t TvInodeTrunc(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 first, ext2_extent_handle_t handle) {
  if (!(fs->flags & EXT2_FLAG_RW)) return EXT2_ET_RO_FILSYS;
  if (errcode_t rc = ext2fs_read_bitmaps(fs); rc) return rc;
  u64 freed = 0;
  const errcode_t rc = (handle || (inode->i_flags & EXT4_EXTENTS_FL))
                           ? TruncExtents(fs, ino, inode, first, handle, &freed)
                           : TruncIndirect(fs, inode, first, &freed);
  // What was freed is taken off the count even when a damaged part stopped the walk.
  const errcode_t sub = ext2fs_iblk_sub_blocks(fs, inode, freed);
  return rc ? rc : sub;
}

}  // namespace TORV::ExtFS
