/*
 * Walks from a root block down to a leaf, reading each block over the previous one in the caller's
 * single buffer. The level stored in each node fixes the level of the next, which both checks the
 * tree and bounds the walk.
 */
#include "xfs/XfsDaTree.h"

#include "unixfs/Log.h"
#include "xfs/XfsFormat.h"

namespace TORV::Xfs {

Status DescendDaTree(DaBlockReader& reader, api::ILog* log, u64 root, u32 hash, bool leftmost, bool v5, u32 blockSize,
                     u64 minChild, u8* buffer, DaDescent* out) {
  const u16 nodeMagic = v5 ? kDaNodeMagicV5 : kDaNodeMagicV4;
  *out = DaDescent{root, false};
  if (Status s = reader.ReadDaBlock(root, buffer); s != kOk) return s;
  u32 expectedLevel = 0;
  // The loop ends without a depth limit of its own: the root's level is at most 9, each step
  // lowers it by one, and a node of level 0 is refused.
  for (u32 depth = 0;; ++depth) {
    const DaBlockHeader h = DecodeDaBlock({buffer, blockSize}, v5);
    // Any block without the node magic counts as the leaf, so the caller still has to check which
    // kind it is.
    if (h.magic != nodeMagic) {
      if (expectedLevel > 0) {
        TORV_ERROR(log, kErrCorrupt, "Hashed tree block %llx: a leaf where level %u was expected",
                   static_cast<unsigned long long>(out->leaf), expectedLevel);
        return kErrCorrupt;
      }
      out->found = true;
      return kOk;
    }
    // Entries are 8 bytes, a hash and a child: a 4096-byte v5 block holds (4096 - 64) / 8 = 504.
    const u32 capacity = (blockSize - h.entriesAt) / 8;
    if (h.level == 0 || h.level > kMaxTreeLevels || (depth > 0 && h.level != expectedLevel) || h.count == 0 ||
        h.count > capacity) {
      TORV_ERROR(log, kErrCorrupt, "Hashed tree node %llx: level %u, %u entries", static_cast<unsigned long long>(out->leaf),
                 h.level, h.count);
      return kErrCorrupt;
    }
    u32 i = 0;
    // With hashes 10, 20 and 30, a search for 15 or 20 takes the second entry, and 31 ends the
    // search with found still false.
    if (!leftmost) {
      while (i < h.count && LoadBe32(buffer + h.entriesAt + 8 * i) < hash) ++i;
      if (i == h.count) return kOk;  // the name is absent
    }
    const u64 child = LoadBe32(buffer + h.entriesAt + 8 * i + 4);
    if (child < minChild) {
      TORV_ERROR(log, kErrInvalidArgument, "Hashed tree node %llx: child %llx below the leaf space",
                 static_cast<unsigned long long>(out->leaf), static_cast<unsigned long long>(child));
      return kErrInvalidArgument;
    }
    // Both values are taken from the node before the next read overwrites the buffer.
    expectedLevel = h.level - 1u;
    out->leaf = child;
    if (Status s = reader.ReadDaBlock(child, buffer); s != kOk) return s;
  }
}

}  // namespace TORV::Xfs
