/*
 * Computes how far an ext volume can grow or shrink and which size a request ends at. Of takes a
 * snapshot of the superblock's figures, and the other functions work from that snapshot without
 * touching the volume, so it has to be taken again once the superblock changes.
 * ExtGroupSuperBlocks joins the superblock-copy rule with the descriptor area's length, and both
 * the minimum and the fitted size charge its result to groups as overhead. The per-group and
 * per-block counts serve as divisors there and must not be zero.
 */
#include "ext2fs/resize/ExtResizeGeometry.h"

namespace TORV::ExtFS {

namespace {

// Divides out base until it no longer fits: 27 with base 3 ends at 1 and passes, 45 ends at 5 and
// fails. 1 passes for any base, 0 fails.
bool IsPowerOf(u64 n, u64 base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

}  // namespace

ExtResizeGeometry ExtResizeGeometry::Of(ext2_filsys fs) {
  ext2_super_block* s = fs->super;
  ExtResizeGeometry g;
  g.blockSize = fs->blocksize;
  g.blocksCount = ext2fs_blocks_count(s);
  g.freeBlocks = ext2fs_free_blocks_count(s);
  g.firstDataBlock = s->s_first_data_block;
  g.blocksPerGroup = s->s_blocks_per_group;
  g.inodesCount = s->s_inodes_count;
  g.freeInodes = s->s_free_inodes_count;
  g.inodesPerGroup = s->s_inodes_per_group;
  g.inodeBlocksPerGroup = fs->inode_blocks_per_group;
  g.descBlocks = static_cast<u32>(fs->desc_blocks);
  // Without the feature the field is ignored, so blocks are counted as reserved only where the
  // resize inode holds them.
  g.reservedGdtBlocks = ext2fs_has_feature_resize_inode(s) ? s->s_reserved_gdt_blocks : 0;
  g.descPerBlock = EXT2_DESC_PER_BLOCK(s);
  g.firstMetaBg = ext2fs_has_feature_meta_bg(s) ? s->s_first_meta_bg : 0;
  g.groupCount = fs->group_desc_count;
  g.logGroupsPerFlex = s->s_log_groups_per_flex;
  g.sparseSuper = ext2fs_has_feature_sparse_super(s);
  g.flexBg = ext2fs_has_feature_flex_bg(s);
  g.extents = ext2fs_has_feature_extents(s);
  g.metaBg = ext2fs_has_feature_meta_bg(s);
  return g;
}

bool ExtGroupHasSuper(const ExtResizeGeometry& g, u64 group) {
  // Groups 0 and 1 are settled first, since the even test would turn 0 away.
  if (!g.sparseSuper || group <= 1) return true;
  if (group % 2 == 0) return false;
  return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

// Without META_BG the area never gets smaller than it is: with 2 descriptor blocks and 6 reserved,
// asking for 5 gives 8 and asking for 10 gives 10. With META_BG firstMetaBg is the ceiling.
u64 ExtDescriptorArea(const ExtResizeGeometry& g, u64 descBlocks) {
  if (!g.metaBg) return descBlocks > g.descBlocks + g.reservedGdtBlocks ? descBlocks : g.descBlocks + g.reservedGdtBlocks;
  return descBlocks < g.firstMetaBg ? descBlocks : g.firstMetaBg;
}

u64 ExtGroupSuperBlocks(const ExtResizeGeometry& g, u64 group, u64 descBlocks) {
  const u64 copy = ExtGroupHasSuper(g, group) ? 1 : 0;
  const u64 descPerBlock = g.descPerBlock ? g.descPerBlock : 1;
  // In a meta group the first, second and last group each hold the one descriptor block. With 64
  // descriptors per block and firstMetaBg 1, those are groups 64, 65 and 127 of the first such
  // meta group.
  if (g.metaBg && group / descPerBlock >= ExtDescriptorArea(g, descBlocks)) {
    const u64 index = group % descPerBlock;
    return copy + ((index == 0 || index == 1 || index == descPerBlock - 1) ? 1 : 0);
  }
  return copy ? copy + ExtDescriptorArea(g, descBlocks) : 0;
}

u64 ExtExtendLimit(const ExtResizeGeometry& g) {
  if (g.logGroupsPerFlex == 0) return 0xFFFFFFFFu;
  // 32-bit block numbers and a 32-bit inode count bound every growth; with
  // META_BG the descriptor blocks come with the new groups themselves, else
  // the reserved descriptor area bounds it too.
  u64 groups = g.inodesPerGroup ? 0xFFFFFFFFull / g.inodesPerGroup : 0;
  if (!g.metaBg) {
    const u64 area = (static_cast<u64>(g.reservedGdtBlocks) + g.descBlocks) * (g.blockSize / 32);
    if (area < groups) groups = area;
  }
  // The blocks before group 0 are added on top. 1024 groups of 32768 blocks starting at block 0
  // give 33554432.
  const u64 limit = groups * g.blocksPerGroup + g.firstDataBlock;
  return limit < 0xFFFFFFFFull ? limit : 0xFFFFFFFFull;
}

// Starts from the groups the used inodes need, adds groups until the data fits, then sizes the
// last one. The arithmetic is signed because the differences can fall below zero.
u64 ExtMinimumBlocks(const ExtResizeGeometry& g) {
  using i64 = long long;
  const i64 bpg = g.blocksPerGroup;
  const i64 usedInodes = static_cast<i64>(g.inodesCount) - g.freeInodes;
  // At least one inode is assumed, so the count never starts at zero groups.
  i64 groups = static_cast<i64>(CeilDiv(usedInodes > 0 ? static_cast<u64>(usedInodes) : 1, g.inodesPerGroup));
  const i64 M = static_cast<i64>(g.inodeBlocksPerGroup) + 2;
  // The superblock copy and descriptor blocks a group starts with.
  auto superBlocks = [&](i64 group) {
    return static_cast<i64>(ExtGroupSuperBlocks(g, static_cast<u64>(group), g.descBlocks));
  };
  auto overhead = [&](i64 group) { return M + superBlocks(group); };

  i64 copies = 0;
  for (u32 n = 0; n < g.groupCount; ++n) copies += superBlocks(n);
  // Used blocks less the metadata of the present groups, which leaves what has to find room in the
  // smaller volume.
  i64 dataNeeded = static_cast<i64>(g.blocksCount) - static_cast<i64>(g.freeBlocks) - copies -
                   M * static_cast<i64>(g.groupCount);
  const i64 flex = g.flexBg ? (i64{1} << (g.logGroupsPerFlex & 31)) : 0;
  i64 extraGroups = 0;
  if (g.flexBg) {
    // Tables for the groups missing from the last flex group count as needed space: 5 groups with
    // a flex size of 16 add 11 times M, and exactly 16 groups add 16 times M.
    dataNeeded += M * (flex - groups % flex);
    extraGroups = groups % flex;
  }

  // dataBlocks is the room in all the groups, lastStart the room in all but the last, so
  // dataNeeded - lastStart is what the last group must hold.
  i64 dataBlocks = groups * bpg, lastStart = 0;
  for (i64 n = 0; n < groups; ++n) {
    dataBlocks -= overhead(n);
    if (n != groups - 1) lastStart += bpg - overhead(n);
  }
  // The estimate only ever adds groups; once it needs more than the volume
  // has (big inode tables, or a flex size larger than the volume), the
  // volume cannot shrink.
  const i64 haveGroups = static_cast<i64>(g.groupCount);
  while (dataNeeded > dataBlocks) {
    // A shortage of 40000 blocks with 32768 per group asks for 2 groups. Their own overhead is
    // taken off afterwards, so another round may follow.
    const i64 extra = (dataNeeded - dataBlocks + bpg - 1) / bpg;
    if (extra > haveGroups - groups) return g.blocksCount;
    dataBlocks += extra * bpg;
    // The group that was last until now is full from here on.
    lastStart += bpg - overhead(groups - 1);
    for (i64 n = groups; n < groups + extra; ++n) {
      dataBlocks -= overhead(n);
      if (n != groups + extra - 1) lastStart += bpg - overhead(n);
    }
    groups += extra;
    if (g.flexBg) {
      extraGroups += extra;
      if (extraGroups > flex) {
        extraGroups = groups % flex;
        dataNeeded += M * (flex - groups % flex);
      }
    }
  }
  i64 last = M;
  // The last group gets room for at least 50 blocks beyond its metadata: an overflow of 30 becomes
  // 50, one of 700 stays 700.
  last += (lastStart < dataNeeded && dataNeeded - lastStart > 50) ? dataNeeded - lastStart : 50;
  last += superBlocks(groups - 1);
  i64 needed = (groups - 1) * bpg + last + g.firstDataBlock;
  // Extent volumes get a margin of one five-hundredth of the saving: from 1000000 blocks down to
  // 500000 adds 1000.
  if (g.extents && static_cast<i64>(g.blocksCount) > needed) needed += (static_cast<i64>(g.blocksCount) - needed) / 500;
  return needed < static_cast<i64>(g.blocksCount) ? static_cast<u64>(needed) : g.blocksCount;
}

// Recomputes everything after a trim, because the last group and its overhead change with the
// count. The outputs are written only on success.
Status ExtFitBlockCount(const ExtResizeGeometry& g, u64 requested, u64* reached, u32* groups) {
  u64 count = requested;
  for (;;) {
    if (count <= g.firstDataBlock) return kErrNoSpace;
    const u64 span = count - g.firstDataBlock;
    const u64 n = CeilDiv(span, g.blocksPerGroup);
    if (n == 0 || n > 0xFFFFFFFFu) return n ? kErrInvalidArgument : kErrNoSpace;
    const u64 descBlocks = CeilDiv(n, g.descPerBlock);
    const u64 overhead = 2 + g.inodeBlocksPerGroup + ExtGroupSuperBlocks(g, n - 1, descBlocks);
    const u64 remainder = span % g.blocksPerGroup;
    if (n == 1 && remainder && remainder < overhead) return kErrNoSpace;
    // With 32768 blocks per group, a 512-block inode table and block 0 as first, 65636 leaves 100
    // blocks in a third group, which is too few, so the count drops to 65536. If the trimmed group
    // was the only one, the next round refuses with kErrNoSpace.
    if (remainder && remainder < overhead + 50) {
      count -= remainder;
      continue;
    }
    // n is 64 bits wide and already limited to 32-bit values, so the product cannot wrap before it
    // is compared.
    if (n * g.inodesPerGroup > 0xFFFFFFFFu) return kErrInvalidArgument;
    *reached = count;
    *groups = static_cast<u32>(n);
    return kOk;
  }
}

}  // namespace TORV::ExtFS
