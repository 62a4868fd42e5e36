/*
 * Maps runs of an inode's logical blocks to physical ones, through its extent tree or its indirect
 * tables, and keeps the block bitmap and free counts in step with what is handed out. TvBmapRange
 * is the way in: it picks the mapper, then stamps the inode if blocks were gained. Either mapper
 * fills a hole by taking one block from TvNewBlock, widening it with FreeAfter and marking the run
 * through TvAllocStatsRun. The hint in the volume's InodeCache carries the last block taken from
 * one allocation to the next. Block pointers and counts change in the caller's inode in memory.
 */
#include "ext2fs/lib/ext2fs/TvBlockMap.h"

#include <algorithm>
#include <vector>

#include "ext2fs/lib/ext2fs/InodeCache.h"
#include "ext2fs/lib/ext2fs/TvTimes.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"
#include "unixfs/Status.h"

namespace TORV::ExtFS {

namespace {

constexpr u64 kNoExtent = ~u64{0};
// Steps along the leaves when looking for the extent after a hole; a tree
// that needs more is treated as if the next extent followed at once.
constexpr int kMaxLeafSteps = 64;


// The first logical block of the extent after `block` (kNoExtent when none follows).
u64 NextExtentStart(ext2_extent_handle_t h, u64 block) {
  ext2fs_extent e{};
  errcode_t rc = ext2fs_extent_goto(h, block);
  if (rc == 0) return block;  // no hole at all
  // An error other than a plain miss is answered with a hole of one block. A longer guess could
  // cover blocks that are in fact mapped.
  if (rc != EXT2_ET_EXTENT_NOT_FOUND) return block + 1;
  // After a miss the handle rests on a neighbouring extent, which may lie before the block, so the
  // walk goes on until an extent starts beyond it. With extents over 0 to 9 and 50 to 59, block 20
  // gives 50, while block 70 runs out of leaves and gives kNoExtent.
  rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e);
  for (int step = 0; step < kMaxLeafSteps; ++step) {
    if (rc == EXT2_ET_NO_CURRENT_NODE || rc == EXT2_ET_EXTENT_NO_NEXT) return kNoExtent;
    if (rc) return block + 1;
    if (e.e_lblk > block) return e.e_lblk;
    rc = ext2fs_extent_get(h, EXT2_EXTENT_NEXT_LEAF, &e);
  }
  return block + 1;
}

// The free blocks that follow `block`, up to `limit` blocks counted from it.
u64 FreeAfter(ext2_filsys fs, blk64_t block, u64 limit) {
  const blk64_t end = ext2fs_blocks_count(fs->super);
  // The limit counts the block itself, so the result is at most limit - 1: with limit 8 and three
  // free blocks before a used one it is 3, with limit 1 it is 0. The test adds to n instead of
  // subtracting from limit, so a limit of 0 cannot wrap.
  u64 n = 0;
  while (n + 1 < limit && block + n + 1 < end && !ext2fs_test_block_bitmap2(fs->block_map, block + n + 1)) ++n;
  return n;
}

errcode_t MapExtents(ext2_filsys fs, ext2_extent_handle_t h, ext2_inode* inode, bool allocate, u64 first, u64 count,
                     blk64_t* physical, u64* run, bool* allocated) {
  errcode_t rc = ext2fs_extent_goto(h, first);
  if (rc == 0) {
    ext2fs_extent e{};
    if ((rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e))) return rc;
    // The extent found must really hold the block, or the offset taken next would wrap or point
    // past its end.
    if (first < e.e_lblk || first - e.e_lblk >= e.e_len) return EXT2_ET_EXTENT_HEADER_BAD;
    // For an extent of 50 blocks from logical 100 at physical 9000, first 110 and count 100 give
    // offset 10, a run of 40 and physical 9010.
    const u64 offset = first - e.e_lblk;
    *run = std::min<u64>(e.e_len - offset, count);
    *physical = e.e_pblk + offset;
    if (!TvInVolume(fs, *physical, *run)) return EXT2_ET_BAD_BLOCK_NUM;
    if (!(e.e_flags & EXT2_EXTENT_FLAGS_UNINIT)) return 0;
    if (!allocate) {
      *physical = 0;  // blocks reserved but never written read as zeros
      return 0;
    }
    // Written to: the blocks become initialised, holding zeros until the caller's data lands.
    std::vector<u8> zeros(fs->blocksize, 0);
    // The zeros go to disk before the block loses its uninitialised mark. If a step fails in
    // between, the block still reads as zeros and never shows its old contents.
    for (u64 i = 0; i < *run; ++i) {
      if ((rc = io_channel_write_blk64(fs->io, *physical + i, 1, zeros.data()))) return rc;
      if ((rc = ext2fs_extent_set_bmap(h, first + i, *physical + i, 0))) return rc;
    }
    *allocated = true;
    return 0;
  }
  if (rc != EXT2_ET_EXTENT_NOT_FOUND) return rc;
  const u64 next = NextExtentStart(h, first);
  const u64 hole = next == kNoExtent ? count : std::min<u64>(next - first, count);
  *physical = 0;
  *run = hole;
  if (!allocate || hole == 0) return 0;
  blk64_t block = 0;
  if ((rc = TvNewBlock(fs, &block))) return rc;
  // Marked before the tree is touched: inserting the mapping may split a node and allocate a tree
  // block, which must not be this same one. If the insertion fails, the mark is taken back.
  TvAllocStatsRun(fs, block, 1);
  if ((rc = ext2fs_extent_set_bmap(h, first, block, 0))) {
    TvAllocStatsRun(fs, block, -1);
    return rc;
  }
  u64 taken = 1;
  if (hole > 1) {
    // The hole measured again (a split of the tree may have taken blocks),
    // then as many free blocks after the new one as it holds join its extent.
    const u64 again = NextExtentStart(h, first + 1);
    const u64 limit = again == kNoExtent ? hole : std::min<u64>(again - first, hole);
    u64 extra = FreeAfter(fs, block, limit);
    ext2fs_extent e{};
    // The extent is lengthened only when the new block is its last one, both logically and
    // physically. The library may have merged the block into the extent before it, so e_len can
    // already be more than 1, or placed it in the middle of a longer run.
    if (extra && ext2fs_extent_goto(h, first) == 0 && ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e) == 0 &&
        !(e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) && e.e_lblk + e.e_len == first + 1 &&
        e.e_pblk + (first - e.e_lblk) == block) {
      // An initialised extent has a maximum length: one already 10 blocks short of
      // EXT_INIT_MAX_LEN takes at most 10 more, and a full one takes none.
      extra = std::min<u64>(extra, EXT_INIT_MAX_LEN - std::min<u64>(e.e_len, EXT_INIT_MAX_LEN));
      if (extra) {
        e.e_len += static_cast<u32>(extra);
        if ((rc = ext2fs_extent_replace(h, 0, &e)) == 0) rc = ext2fs_extent_fix_parents(h);
        if (rc) return rc;
        // The first block is already marked, so only the added ones are counted here, once the
        // tree names them.
        TvAllocStatsRun(fs, block + 1, static_cast<i64>(extra));
        taken += extra;
      }
    }
  }
  if (InodeCache* cache = InodeCache::Of(fs)) cache->allocHint = block + taken - 1;
  // Counted last: the tree's own updates write the inode through the library.
  if ((rc = ext2fs_iblk_add_blocks(fs, inode, taken))) return rc;
  *physical = block;
  *run = taken;
  *allocated = true;
  return 0;
}

// One table of block numbers on the way to a block of a block-mapped inode.
struct Table {
  blk64_t at = 0;  // 0 for the inode's own array
  std::vector<u8> bytes;
  u32 Get(u32 i) const { return LoadLe32(bytes.data() + 4 * i); }
  void Set(u32 i, u32 v) { StoreLe32(bytes.data() + 4 * i, v); }
};

errcode_t ReadTable(ext2_filsys fs, blk64_t at, Table* t) {
  if (!TvInVolume(fs, at, 1)) return EXT2_ET_BAD_IND_BLOCK;
  t->at = at;
  t->bytes.resize(fs->blocksize);
  return io_channel_read_blk64(fs->io, at, 1, t->bytes.data());
}

// A new, zeroed indirect block, counted in the inode's blocks.
errcode_t NewTable(ext2_filsys fs, ext2_inode* inode, Table* t) {
  blk64_t block = 0;
  if (errcode_t rc = TvNewBlock(fs, &block); rc) return rc;
  // The zeroed table reaches the disk before the caller links it to its parent, so a link never
  // leads to stale bytes that would be read as block numbers.
  TvAllocStatsRun(fs, block, 1);
  t->at = block;
  t->bytes.assign(fs->blocksize, 0);
  if (errcode_t rc = io_channel_write_blk64(fs->io, block, 1, t->bytes.data()); rc) return rc;
  if (InodeCache* cache = InodeCache::Of(fs)) cache->allocHint = block;
  return ext2fs_iblk_add_blocks(fs, inode, 1);
}

errcode_t MapIndirect(ext2_filsys fs, ext2_inode* inode, bool allocate, u64 first, u64 count, blk64_t* physical,
                      u64* run, bool* allocated) {
  // With 4096-byte blocks a table holds 1024 numbers. Logical block 6036 leaves 5000 after the 12
  // direct and 1024 single-indirect blocks, so it takes slot 13 with index 4, then 904.
  const u64 n = fs->blocksize / 4;
  // The path: which slot of the inode's array, then an index per level.
  u32 slot = 0, depth = 0, index[3] = {};
  u64 rel = first;
  if (rel < kDirectBlocks) {
    slot = static_cast<u32>(rel);
  } else if ((rel -= kDirectBlocks) < n) {
    slot = 12, depth = 1, index[0] = static_cast<u32>(rel);
  } else if ((rel -= n) < n * n) {
    slot = 13, depth = 2, index[0] = static_cast<u32>(rel / n), index[1] = static_cast<u32>(rel % n);
  } else if ((rel -= n * n) < n * n * n) {
    slot = 14, depth = 3, index[0] = static_cast<u32>(rel / (n * n)), index[1] = static_cast<u32>(rel / n % n),
    index[2] = static_cast<u32>(rel % n);
  } else {
    return EXT2_ET_NO_MEMORY;  // beyond the triple-indirect range
  }
  // Walks down; a missing table makes a hole that covers all it would have held.
  u32* rootEntry = &inode->i_block[slot];
  Table parent, table;
  bool parentIsInode = true;
  u32 parentIndex = slot;
  for (u32 level = 0; level < depth; ++level) {
    const u32 ptr = parentIsInode ? *rootEntry : parent.Get(parentIndex);
    if (!ptr) {
      // The missing table would hold n blocks for each level still to go, and within is the
      // position of first inside that span. In the example of block 6036, a missing second-level
      // table covers 1024 blocks and 904 of them lie before first, so the hole is at most 120.
      u64 covered = 1;
      for (u32 l = level; l < depth; ++l) covered *= n;
      u64 within = 0;
      for (u32 l = level; l < depth; ++l) within = within * n + index[l];
      const u64 hole = std::min<u64>(covered - within, count);
      if (!allocate) {
        *physical = 0;
        *run = hole;
        return 0;
      }
      // The new table is all zeros, so the next level finds no pointer either and creates its own
      // table, down to the last level.
      if (errcode_t rc = NewTable(fs, inode, &table); rc) return rc;
      if (parentIsInode) {
        *rootEntry = static_cast<u32>(table.at);
      } else {
        parent.Set(parentIndex, static_cast<u32>(table.at));
        if (errcode_t rc = io_channel_write_blk64(fs->io, parent.at, 1, parent.bytes.data()); rc) return rc;
      }
    } else if (errcode_t rc = ReadTable(fs, ptr, &table); rc) {
      return rc;
    }
    // The table just reached becomes the parent for the next level. From here on its bytes, no
    // longer the inode's array, hold the pointer to follow.
    parent = std::move(table);
    table = Table{};
    parentIsInode = false;
    parentIndex = index[level];
  }
  // The final array: the inode's direct blocks or the last table.
  const u32 size = parentIsInode ? kDirectBlocks : static_cast<u32>(n);
  auto get = [&](u32 i) { return parentIsInode ? inode->i_block[i] : parent.Get(i); };
  auto set = [&](u32 i, u32 v) { parentIsInode ? void(inode->i_block[i] = v) : parent.Set(i, v); };
  const u32 at = parentIndex;
  // A run ends with the array that holds it, even if the next table continues it: index 904 of
  // 1024 allows 120 blocks, and the caller asks again for the rest.
  const u64 room = std::min<u64>(size - at, count);
  const u32 start = get(at);
  if (start) {
    u64 length = 1;
    while (length < room && get(at + static_cast<u32>(length)) == start + length) ++length;
    if (!TvInVolume(fs, start, length)) return EXT2_ET_BAD_BLOCK_NUM;
    *physical = start;
    *run = length;
    return 0;
  }
  u64 hole = 1;
  while (hole < room && get(at + static_cast<u32>(hole)) == 0) ++hole;
  *physical = 0;
  *run = hole;
  if (!allocate) return 0;
  blk64_t block = 0;
  if (errcode_t rc = TvNewBlock(fs, &block); rc) return rc;
  // FreeAfter stays below hole, so taken never exceeds it and the pointers set below fit in the
  // array without overwriting a mapped slot.
  const u64 taken = 1 + FreeAfter(fs, block, hole);
  TvAllocStatsRun(fs, block, static_cast<i64>(taken));
  for (u64 i = 0; i < taken; ++i) set(at + static_cast<u32>(i), static_cast<u32>(block + i));
  // Direct pointers live in the inode, which the caller writes; a table has to be written here.
  if (!parentIsInode)
    if (errcode_t rc = io_channel_write_blk64(fs->io, parent.at, 1, parent.bytes.data()); rc) return rc;
  if (InodeCache* cache = InodeCache::Of(fs)) cache->allocHint = block + taken - 1;
  if (errcode_t rc = ext2fs_iblk_add_blocks(fs, inode, taken); rc) return rc;
  *physical = block;
  *run = taken;
  *allocated = true;
  return 0;
}

}  // namespace

bool TvInSystemZone(ext2_filsys fs, blk64_t block, u64 count) {
  const u64 end = block + count;
  // Two half-open ranges overlap when each starts before the other ends: blocks 100 to 109 meet a
  // bitmap at 109 but not one at 110. An empty range meets nothing.
  auto meets = [&](u64 start, u64 length) { return length && start < end && block < start + length; };
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    blk64_t super = 0, oldDesc = 0, newDesc = 0;
    blk_t used = 0;
    if (ext2fs_super_and_bgd_loc2(fs, g, &super, &oldDesc, &newDesc, &used) == 0 &&
        meets(ext2fs_group_first_block2(fs, g), used))
      return true;
    if (meets(ext2fs_block_bitmap_loc(fs, g), 1) || meets(ext2fs_inode_bitmap_loc(fs, g), 1) ||
        meets(ext2fs_inode_table_loc(fs, g), fs->inode_blocks_per_group))
      return true;
  }
  return false;
}

bool TvInVolume(ext2_filsys fs, blk64_t block, u64 count) {
  const blk64_t end = ext2fs_blocks_count(fs->super);
  // The count is compared with the room left, not added to block, so a huge count cannot overflow
  // and pass.
  return block >= fs->super->s_first_data_block && block < end && count <= end - block;
}

void TvAllocStatsRun(ext2_filsys fs, blk64_t first, i64 count) {
  if (count == 0 || !fs->block_map) return;
  u64 left = count > 0 ? static_cast<u64>(count) : static_cast<u64>(-count);
  if (!TvInVolume(fs, first, left)) return;
  blk64_t block = first;
  while (left) {
    const dgrp_t group = ext2fs_group_of_blk2(fs, block);
    // Free counts and checksums belong to a group, so a run that crosses into the next group is
    // cut at the boundary and finished in another round.
    const u64 inGroup = std::min<u64>(left, ext2fs_group_last_block2(fs, group) - block + 1);
    // Only bits that change are counted: a block a damaged map names twice
    // is not freed (or taken) twice.
    u32 n = 0;
    for (blk64_t b = block; b < block + inGroup; ++b) {
      const bool used = ext2fs_test_block_bitmap2(fs->block_map, b);
      if (used == (count > 0)) continue;
      if (count > 0) ext2fs_mark_block_bitmap2(fs->block_map, b);
      else ext2fs_unmark_block_bitmap2(fs->block_map, b);
      ++n;
    }
    u32 free = ext2fs_bg_free_blocks_count(fs, group);
    if (count > 0) {
      // The group's count stops at 0, where a descriptor that was already too low would otherwise
      // wrap to a huge number.
      free = free > n ? free - n : 0;
      // Adding the unsigned negative wraps around 64 bits, which amounts to subtracting n.
      ext2fs_free_blocks_count_add(fs->super, -static_cast<blk64_t>(n));
    } else {
      free += n;
      ext2fs_free_blocks_count_add(fs->super, n);
    }
    ext2fs_bg_free_blocks_count_set(fs, group, free);
    // While this flag is set the group's bitmap counts as not initialised, so it is cleared once
    // bits are recorded there. The checksum covers the flags and the count and therefore comes
    // last.
    ext2fs_bg_flags_clear(fs, group, EXT2_BG_BLOCK_UNINIT);
    ext2fs_group_desc_csum_set(fs, group);
    block += inGroup;
    left -= inGroup;
  }
  ext2fs_mark_super_dirty(fs);
  ext2fs_mark_bb_dirty(fs);
}

errcode_t TvNewBlock(ext2_filsys fs, blk64_t* out) {
  InodeCache* cache = InodeCache::Of(fs);
  blk64_t goal = fs->super->s_first_data_block;
  // The hint is used only where the first data block is 0; a hint past the volume's end falls back
  // to the first data block.
  if (goal == 0 && cache) goal = cache->allocHint;
  if (goal >= ext2fs_blocks_count(fs->super)) goal = fs->super->s_first_data_block;
  const errcode_t rc = ext2fs_new_block2(fs, goal, nullptr, out);
  if (rc == EXT2_ET_BLOCK_ALLOC_FAIL) {
    if (api::ILog* log = InodeCache::LogOf(fs))
      log->Error(kErrNoSpace, "torv/src/ext2fs/lib/ext2fs/block_iterate", 181, "ext4 extents alloc new NOSPACE");
    return rc;
  }
  if (!rc && cache) cache->allocHint = *out;
  return rc;
}

errcode_t TvBmapRange(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, ext2_extent_handle_t handle, bool allocate,
                      u64 first, u64 count, blk64_t* physical, u64* run, bool* allocated) {
  *physical = 0;
  *run = 0;
  if (allocated) *allocated = false;
  bool fresh = false;
  if (count == 0) return 0;
  if (allocate) {
    if (!(fs->flags & EXT2_FLAG_RW)) return EXT2_ET_RO_FILSYS;
    // The allocator and the accounting both work on the bitmap in memory, so it has to be loaded
    // before either mapper runs.
    if (errcode_t rc = ext2fs_read_bitmaps(fs); rc) return rc;
  }
  errcode_t rc = 0;
  if (handle || (inode->i_flags & EXT4_EXTENTS_FL)) {
    ext2_extent_handle_t own = nullptr;
    // A handle opened here is freed below whether or not the mapping succeeds; a handle passed in
    // stays with the caller.
    if (!handle && (rc = ext2fs_extent_open2(fs, ino, inode, &own))) return rc;
    rc = MapExtents(fs, handle ? handle : own, inode, allocate, first, count, physical, run, &fresh);
    if (own) ext2fs_extent_free(own);
  } else {
    rc = MapIndirect(fs, inode, allocate, first, count, physical, run, &fresh);
  }
  // The mappers set fresh as their last step, so it implies success and a failed call leaves the
  // times alone.
  if (fresh) StampInodeTimes(fs, inode, TvStampUnits(fs), kStampModify);
  if (allocated) *allocated = fresh;
  return rc;
}

}  // namespace TORV::ExtFS
