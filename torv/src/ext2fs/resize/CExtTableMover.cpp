/*
 * Works out where block bitmaps and inode tables go when descriptor areas grow over them, then
 * moves them there. Plan writes nothing to the volume: it collects the old metadata in scratch
 * bitmaps, stores each area's extension in m_grown and each displaced group's old and new places
 * in m_relocations, and marks the data blocks that must leave. Move acts on those two lists, so it
 * needs a successful Plan and the data blocks already gone. MarkMetadata reads the current
 * descriptors instead, so it belongs after the geometry has changed.
 */
#include "ext2fs/resize/CExtTableMover.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "ext2fs/lib/ext2fs/Ext2Error.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS {

namespace {

// Lets a unique_ptr own a libext2fs bitmap, so the many early returns in Plan release their
// scratch maps.
struct BitmapFree {
  void operator()(ext2fs_block_bitmap map) const { ext2fs_free_block_bitmap(map); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<ext2fs_block_bitmap>, BitmapFree>;

// out takes ownership only once the allocation has succeeded; on failure it keeps what it held.
Status NewBitmap(ext2_filsys fs, const char* name, Bitmap* out) {
  ext2fs_block_bitmap map = nullptr;
  if (errcode_t rc = ext2fs_allocate_block_bitmap(fs, name, &map); rc) return Ext2ToStatus(rc);
  out->reset(map);
  return kOk;
}

// Whether any block of the range is marked.
bool AnyMarked(ext2fs_block_bitmap map, blk64_t first, blk64_t count) {
  // The library call returns nonzero when the whole range is clear, hence the negation.
  return !ext2fs_test_block_bitmap_range2(map, first, static_cast<unsigned>(count));
}

}  // namespace

// The geometry is copied, so m_old keeps the figures from before the resize even after the
// superblock in m_fs changes.
CExtTableMover::CExtTableMover(ext2_filsys fs, const ExtResizeGeometry& old, api::ILog* log)
    : m_fs(fs), m_old(old), m_log(log) {}

// Works in stages: claim the old metadata, block off places no table may take, choose new places,
// then mark what must leave. With 2 descriptor blocks and 6 reserved ones the old area is 8
// blocks; a newArea of 8 or less returns at once with nothing planned, while 10 makes each area
// grow by 2.
Status CExtTableMover::Plan(u32 newArea, ext2_badblocks_list badBlocks, ext2fs_block_bitmap move,
                            ext2fs_block_bitmap reserve, u64* toMove) {
  const blk64_t end = m_old.blocksCount;
  const blk64_t oldArea = static_cast<blk64_t>(m_old.descBlocks) + m_old.reservedGdtBlocks;
  const blk64_t tableBlocks = m_old.inodeBlocksPerGroup;
  if (newArea <= oldArea) return kOk;

  // Superblock copies, their areas and every group's tables, each block
  // claimed once: metadata that overlaps is not moved by guesswork.
  Bitmap meta, grown;
  if (Status s = NewBitmap(m_fs, "metadata blocks", &meta); s != kOk) return TORV_FAIL(m_log, s);
  if (Status s = NewBitmap(m_fs, "grown descriptor areas", &grown); s != kOk) return TORV_FAIL(m_log, s);
  auto claim = [&](blk64_t first, blk64_t count) {
    // first is compared with end before the subtraction, so end - first cannot wrap, and a huge
    // count is refused without computing first + count.
    if (first < m_old.firstDataBlock || first >= end || count > end - first) return false;
    if (AnyMarked(meta.get(), first, count)) return false;
    ext2fs_mark_block_bitmap_range2(meta.get(), first, static_cast<unsigned>(count));
    return true;
  };
  m_grown.clear();
  for (dgrp_t g = 0; g < m_old.groupCount; ++g) {
    if (!ext2fs_bg_has_super(m_fs, g)) continue;
    // Where the library writes this copy's superblock and descriptors.
    blk64_t super = 0, descriptors = 0, unused = 0;
    blk_t used = 0;
    ext2fs_super_and_bgd_loc2(m_fs, g, &super, &descriptors, &unused, &used);
    // One claim covers the superblock and its area, which is only right when the descriptors start
    // in the very next block.
    if (descriptors != super + 1 || !claim(super, 1 + oldArea)) {
      TORV_TRACE(m_log, kLogError, "Resize: the descriptor area of group %u overlaps other metadata", g);
      return TORV_FAIL(m_log, kErrCorrupt);
    }
    // Growth starts right behind the old area. With descriptors at block 8194, an old area of 8
    // and a new one of 10, from is 8202 and count is 2.
    const blk64_t from = descriptors + oldArea, count = newArea - oldArea;
    if (from + count > end) {
      TORV_TRACE(m_log, kLogError, "Resize: the descriptor area of group %u would pass the volume's end", g);
      return TORV_FAIL(m_log, kErrNoSpace);
    }
    m_grown.emplace_back(from, count);
    ext2fs_mark_block_bitmap_range2(grown.get(), from, static_cast<unsigned>(count));
  }
  // A second pass, because a group's tables may lie outside that group: by now meta holds the
  // areas of all superblock copies, so each table is tested against all of them.
  for (dgrp_t g = 0; g < m_old.groupCount; ++g) {
    if (!claim(ext2fs_block_bitmap_loc(m_fs, g), 1) || !claim(ext2fs_inode_bitmap_loc(m_fs, g), 1) ||
        !claim(ext2fs_inode_table_loc(m_fs, g), tableBlocks)) {
      TORV_TRACE(m_log, kLogError, "Resize: the tables of group %u overlap other metadata", g);
      return TORV_FAIL(m_log, kErrCorrupt);
    }
  }

  // Where new tables may go: nowhere near metadata, old tables included (so
  // no table overlaps its old place), the grown areas or a bad block.
  Bitmap places;
  {
    ext2fs_block_bitmap copy = nullptr;
    // A separate copy, because meta must keep showing old metadata alone: take uses it below to
    // tell tables from data.
    if (errcode_t rc = ext2fs_copy_bitmap(meta.get(), &copy); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
    places.reset(copy);
  }
  for (const auto& [from, count] : m_grown)
    ext2fs_mark_block_bitmap_range2(places.get(), from, static_cast<unsigned>(count));
  if (badBlocks) {
    ext2_badblocks_iterate it = nullptr;
    if (errcode_t rc = ext2fs_badblocks_list_iterate_begin(badBlocks, &it); rc)
      return TORV_FAIL(m_log, Ext2ToStatus(rc));
    blk_t bad = 0;
    while (ext2fs_badblocks_list_iterate(it, &bad)) {
      if (bad < m_old.firstDataBlock || bad >= end) continue;
      // The area must be contiguous at a fixed place, so it cannot step around a bad block the way
      // a table can.
      if (ext2fs_test_block_bitmap2(grown.get(), bad)) {
        ext2fs_badblocks_list_iterate_end(it);
        TORV_TRACE(m_log, kLogError, "Resize: bad block 0x%x lies where descriptors must go", bad);
        return TORV_FAIL(m_log, kErrNotSupported);
      }
      ext2fs_mark_block_bitmap2(places.get(), bad);
    }
    ext2fs_badblocks_list_iterate_end(it);
  }

  // Tables in the way get new places in their own group, chosen by the
  // library's placement; the descriptors keep their old values until Move.
  m_relocations.clear();
  const size_t descSize = EXT2_DESC_SIZE(m_fs->super);
  // Holds the whole descriptor, not just the three locations, so that any other field the
  // placement changes in it is put back too.
  std::vector<u8> saved(descSize);
  for (dgrp_t g = 0; g < m_old.groupCount; ++g) {
    Relocation r;
    r.group = g;
    // Both slots start out equal. A later difference between them is the sign that this piece
    // moves.
    r.blockBitmap[0] = r.blockBitmap[1] = ext2fs_block_bitmap_loc(m_fs, g);
    r.inodeBitmap[0] = r.inodeBitmap[1] = ext2fs_inode_bitmap_loc(m_fs, g);
    r.inodeTable[0] = r.inodeTable[1] = ext2fs_inode_table_loc(m_fs, g);
    const bool blockBitmap = ext2fs_test_block_bitmap2(grown.get(), r.blockBitmap[0]);
    const bool inodeBitmap = ext2fs_test_block_bitmap2(grown.get(), r.inodeBitmap[0]);
    const bool table = AnyMarked(grown.get(), r.inodeTable[0], tableBlocks);
    if (!blockBitmap && !inodeBitmap && !table) continue;
    void* desc = ext2fs_group_desc(m_fs, m_fs->group_desc, g);
    std::memcpy(saved.data(), desc, descSize);
    // A location of zero tells the library to allocate that piece; nonzero ones it leaves where
    // they are.
    if (blockBitmap) ext2fs_block_bitmap_loc_set(m_fs, g, 0);
    if (inodeBitmap) ext2fs_inode_bitmap_loc_set(m_fs, g, 0);
    if (table) ext2fs_inode_table_loc_set(m_fs, g, 0);
    // The library also marks its choice in places, so a later group cannot be given the same
    // blocks.
    const errcode_t rc = ext2fs_allocate_group_table(m_fs, g, places.get());
    r.blockBitmap[1] = ext2fs_block_bitmap_loc(m_fs, g);
    r.inodeBitmap[1] = ext2fs_inode_bitmap_loc(m_fs, g);
    r.inodeTable[1] = ext2fs_inode_table_loc(m_fs, g);
    // Restored before rc is looked at, so a failed placement does not leave zeroed locations
    // behind.
    std::memcpy(desc, saved.data(), descSize);
    if (rc) {
      TORV_TRACE(m_log, kLogError, "Resize: no room in group %u for the tables the descriptors displace", g);
      return TORV_FAIL(m_log, kErrNoSpace);
    }
    m_relocations.push_back(r);
  }

  // The grown areas and the new places are taken: data blocks there leave.
  auto take = [&](blk64_t first, blk64_t count) {
    // All blocks of the range are reserved, but only used blocks outside the old metadata go to
    // the block mover. Of four blocks, one free, one in a table and two holding data, four are
    // reserved and *toMove rises by 2. The check of move keeps a block from being counted twice.
    for (blk64_t b = first; b < first + count; ++b) {
      ext2fs_mark_block_bitmap2(reserve, b);
      if (!ext2fs_test_block_bitmap2(m_fs->block_map, b) || ext2fs_test_block_bitmap2(meta.get(), b)) continue;
      if (ext2fs_test_block_bitmap2(move, b)) continue;
      ext2fs_mark_block_bitmap2(move, b);
      ++*toMove;
    }
  };
  for (const auto& [from, count] : m_grown) take(from, count);
  for (const Relocation& r : m_relocations) {
    if (r.blockBitmap[1] != r.blockBitmap[0]) take(r.blockBitmap[1], 1);
    if (r.inodeBitmap[1] != r.inodeBitmap[0]) take(r.inodeBitmap[1], 1);
    if (r.inodeTable[1] != r.inodeTable[0]) take(r.inodeTable[1], tableBlocks);
  }
  return kOk;
}

// Runs in a fixed order: copy the tables, flush, switch the descriptors in memory, correct the
// block bitmap, flush again. A status other than kOk from progress stops the copying and is
// returned before any descriptor has changed.
Status CExtTableMover::Move(const Progress& progress) {
  const blk64_t tableBlocks = m_old.inodeBlocksPerGroup;
  u64 tables = 0;
  for (const Relocation& r : m_relocations) tables += r.inodeTable[1] != r.inodeTable[0] ? 1 : 0;
  if (Status s = progress(0, tables); s != kOk) return s;
  // The old tables stay whole and named by the descriptors on disk until
  // every copy is written; a table never overlaps its new place, so it is
  // copied in pieces of a bounded size.
  const blk64_t piece = std::min<blk64_t>(tableBlocks, std::max<blk64_t>(1, (1u << 20) / m_fs->blocksize));
  // A piece is at most 1 MiB: with 4096-byte blocks that is 256 blocks, so a table of 600 blocks
  // is copied as 256, 256 and 88.
  std::vector<u8> buffer(static_cast<size_t>(piece) * m_fs->blocksize);
  u64 copied = 0;
  for (const Relocation& r : m_relocations) {
    if (r.inodeTable[1] == r.inodeTable[0]) continue;
    for (blk64_t done = 0; done < tableBlocks; done += piece) {
      const int count = static_cast<int>(std::min(piece, tableBlocks - done));
      if (errcode_t rc = io_channel_read_blk64(m_fs->io, r.inodeTable[0] + done, count, buffer.data()); rc)
        return TORV_FAIL(m_log, Ext2ToStatus(rc));
      if (errcode_t rc = io_channel_write_blk64(m_fs->io, r.inodeTable[1] + done, count, buffer.data()); rc)
        return TORV_FAIL(m_log, Ext2ToStatus(rc));
    }
    if (Status s = progress(++copied, tables); s != kOk) return s;
  }
  // The copies must be on disk before descriptors that name them are; otherwise a descriptor could
  // point at a table not yet written.
  if (errcode_t rc = io_channel_flush(m_fs->io); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));

  ext2fs_block_bitmap used = m_fs->block_map;
  for (const Relocation& r : m_relocations) {
    ext2fs_block_bitmap_loc_set(m_fs, r.group, r.blockBitmap[1]);
    ext2fs_inode_bitmap_loc_set(m_fs, r.group, r.inodeBitmap[1]);
    ext2fs_inode_table_loc_set(m_fs, r.group, r.inodeTable[1]);
    // The checksum covers the locations, so it is computed after all three are set.
    ext2fs_group_desc_csum_set(m_fs, r.group);
    ext2fs_unmark_block_bitmap2(used, r.blockBitmap[0]);
    ext2fs_unmark_block_bitmap2(used, r.inodeBitmap[0]);
    ext2fs_unmark_block_bitmap_range2(used, r.inodeTable[0], static_cast<unsigned>(tableBlocks));
  }
  // Marking needs its own loop after the freeing. A piece that stays has the same old and new
  // place, so the loop above freed it and this one takes it back; in the other order it would end
  // up free.
  for (const Relocation& r : m_relocations) {
    ext2fs_mark_block_bitmap2(used, r.blockBitmap[1]);
    ext2fs_mark_block_bitmap2(used, r.inodeBitmap[1]);
    ext2fs_mark_block_bitmap_range2(used, r.inodeTable[1], static_cast<unsigned>(tableBlocks));
  }
  // The grown areas hold nothing of the old geometry now; they are the
  // descriptors' from here on.
  for (const auto& [from, count] : m_grown) ext2fs_mark_block_bitmap_range2(used, from, static_cast<unsigned>(count));
  // The library's inode cache may hold blocks of the old tables.
  ext2fs_flush_icache(m_fs);
  ext2fs_mark_super_dirty(m_fs);
  ext2fs_mark_bb_dirty(m_fs);
  if (errcode_t rc = ext2fs_flush(m_fs); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  if (errcode_t rc = io_channel_flush(m_fs->io); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  return kOk;
}

// Walks the group count in m_fs rather than m_old, so groups added by the resize are covered. The
// table length may come from m_old because it is a per-group figure. Marking a block that is
// already marked changes nothing.
void CExtTableMover::MarkMetadata() {
  const blk64_t tableBlocks = m_old.inodeBlocksPerGroup;
  for (dgrp_t g = 0; g < m_fs->group_desc_count; ++g) {
    ext2fs_reserve_super_and_bgd(m_fs, g, m_fs->block_map);
    ext2fs_mark_block_bitmap2(m_fs->block_map, ext2fs_block_bitmap_loc(m_fs, g));
    ext2fs_mark_block_bitmap2(m_fs->block_map, ext2fs_inode_bitmap_loc(m_fs, g));
    ext2fs_mark_block_bitmap_range2(m_fs->block_map, ext2fs_inode_table_loc(m_fs, g),
                                    static_cast<unsigned>(tableBlocks));
  }
  ext2fs_mark_bb_dirty(m_fs);
}

}  // namespace TORV::ExtFS
