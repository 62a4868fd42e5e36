/*
 * Builds a stretch of the volume's block bitmap from the free-space trees. Read marks the whole
 * stretch as in use, then ClearFree descends the tree of each allocation group that overlaps it
 * and clears the bits of free extents. Bits past the last group therefore stay set, and after an
 * error the buffer holds a partial map.
 */
#include "xfs/CXfsBitmap.h"

#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"
#include "unixfs/UBitmap.h"
#include "xfs/CXfsSuperBlock.h"

namespace TORV::Xfs {

Status CXfsBitmap::Read(u8* dst, u64 byteOffset, u32 bytes) {
  if (!dst && bytes) return kErrInvalidArgument;
  FillBytes(dst, 0xFF, bytes);
  const SuperBlockInfo& info = m_sb->Info();
  const u64 first = byteOffset * 8;
  const u64 end = first + static_cast<u64>(bytes) * 8;
  // With agBlocks = 1000, byteOffset = 250 and bytes = 125 the range is [2000, 3000), so only
  // group 2 is read.
  for (u64 g = first / info.agBlocks; g < info.agCount && g * info.agBlocks < end; ++g) {
    const CXfsGroup& group = m_sb->Group(static_cast<u32>(g));
    // Counts levels from 1, so a tree of one level has a leaf as its root. The upper limit bounds
    // the recursion.
    const u32 levels = group.Agf().bnoLevel;
    if (levels == 0 || levels > kMaxTreeLevels) {
      TORV_ERROR(m_sb->Log(), kErrCorrupt, "Free-space tree of group %u has %u levels", static_cast<u32>(g), levels);
      return kErrCorrupt;
    }
    if (Status s = ClearFree(static_cast<u32>(g), group.Agf().bnoRoot, levels - 1, 0, first, end, dst, first); s != kOk)
      return TORV_FAIL(m_sb->Log(), s);
  }
  return kOk;
}

// level is the height this block must have. It drops by one per call and is compared with the
// header, so a looping pointer cannot recurse on.
Status CXfsBitmap::ClearFree(u32 group, u32 agBlock, u32 level, u32 depth, u64 first, u64 end, u8* dst,
                             u64 dstFirstBit) {
  api::ILog* log = m_sb->Log();
  const SuperBlockInfo& info = m_sb->Info();
  const u64 groupStart = static_cast<u64>(group) * info.agBlocks;
  if (agBlock >= info.agBlocks) {
    TORV_ERROR(log, kErrCorrupt, "Free-space tree block %x outside group %u", agBlock, group);
    return kErrCorrupt;
  }
  CUnixBlockRef ref;
  if (Status s = ref.Load(m_sb, groupStart + agBlock); s != kOk) return TORV_FAIL(log, s);
  const u32 blockSize = m_sb->BlockSize();
  const std::span<const u8> block(ref.GetData(), blockSize);
  const TreeBlockHeader h = DecodeShortTreeBlock(block);
  TORV_TRACE(log, kLogDetail, "Node loaded: Depth=%d, Vcn=%llx, BlockPtr=%llx", static_cast<int>(depth),
             static_cast<unsigned long long>(groupStart), static_cast<unsigned long long>(agBlock));
  // A leaf record takes 8 bytes, an inner one 8 for the key and 4 for the pointer. A 16-byte
  // header in a 4096-byte block leaves room for 510 or 340.
  const u32 maxRecords = h.headerBytes ? (blockSize - h.headerBytes) / (h.level ? 12 : 8) : 0;
  if (h.headerBytes == 0 || h.level != level || h.records > maxRecords) {
    TORV_ERROR(log, kErrCorrupt, "Free-space tree block %x of group %u: magic %x, level %u, %u records", agBlock,
               group, h.magic, h.level, h.records);
    return kErrCorrupt;
  }
  BeReader r(block);
  const BitmapOps& ops = BitmapOpsFor(false);
  if (level == 0) {
    for (u32 i = 0; i < h.records; ++i) {
      const u64 start = groupStart + r.U32(h.headerBytes + 8 * i);
      const u64 stop = start + r.U32(h.headerBytes + 8 * i + 4);
      // Clips the extent to the range: [1990, 2010) against [2000, 3000) clears 10 bits from bit 0
      // of dst.
      const u64 a = start > first ? start : first;
      const u64 b = stop < end ? stop : end;
      if (a < b) ops.ClearBitRun(dst, static_cast<u32>(a - dstFirstBit), static_cast<u32>(b - a));
    }
    return kOk;
  }
  // Pointers follow the room for maxRecords keys, not the keys in use.
  const u32 pointers = h.headerBytes + 8 * maxRecords;
  for (u32 i = 0; i < h.records; ++i) {
    // Child i holds the extents that start at or after key i; one that starts
    // before the range may still reach into it, so only the right side is cut.
    const u64 low = groupStart + r.U32(h.headerBytes + 8 * i);
    // Keys ascend, so later children start past the range too.
    if (low >= end) break;
    if (Status s = ClearFree(group, r.U32(pointers + 4 * i), level - 1, depth + 1, first, end, dst, dstFirstBit);
        s != kOk)
      return s;
  }
  return kOk;
}

}  // namespace TORV::Xfs
