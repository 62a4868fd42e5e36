/*
 * Translates a block number within an inode fork into a run of device blocks, one run per call, so
 * a caller covers a range by calling Map again after the run it got. Extent lists are scanned
 * directly, while a B-tree is walked from its root in the inode to one leaf, whose records go
 * through the same scan. CheckFork is meant for load time and vets the record counts in the inode
 * that the mapping relies on.
 */
#include "xfs/CXfsForkMap.h"

#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"
#include "xfs/CXfsSuperBlock.h"
#include "xfs/XfsFormat.h"

namespace TORV::Xfs {

namespace {
constexpr u32 kRootHeader = 4;
constexpr u32 kKeyBytes = 8;
constexpr u32 kPointerBytes = 8;

// Counts the key and pointer pairs that fit the root, which also fixes where the pointers begin. A
// fork of 336 bytes holds (336 - 4) / 16 = 20 pairs.
u32 RootCapacity(u32 forkSize) { return forkSize > kRootHeader ? (forkSize - kRootHeader) / (kKeyBytes + kPointerBytes) : 0; }
}  // namespace

Status CXfsForkMap::CheckFork(CXfsSuperBlock* sb, const ForkView& fork, u64 ino) {
  api::ILog* log = sb->Log();
  if (fork.format == kForkExtents) {
    // Widened to 64 bits so that a large record count cannot wrap round and pass.
    if (static_cast<u64>(fork.records) * kExtentBytes > fork.size) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llx: %u extents do not fit a fork of %u bytes",
                 static_cast<unsigned long long>(ino), fork.records, fork.size);
      return kErrCorrupt;
    }
  } else if (fork.format == kForkBtree) {
    BeReader r({fork.data, fork.size});
    const u16 level = r.U16(0);
    const u16 records = r.U16(2);
    if (!r.ok() || level == 0 || level > kMaxTreeLevels || records == 0 || records > RootCapacity(fork.size)) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llx: B-tree root of level %u with %u records in %u bytes",
                 static_cast<unsigned long long>(ino), level, records, fork.size);
      return kErrCorrupt;
    }
  }
  return kOk;
}

Status CXfsForkMap::Map(CXfsSuperBlock* sb, const ForkView& fork, u64 block, u64 end, BlockRun* out) {
  *out = BlockRun{};
  switch (fork.format) {
    case kForkExtents:
      return ScanExtents(sb, fork.data, fork.records, block, end, out);
    case kForkBtree:
      return MapTree(sb, fork, block, end, out);
    case kForkDevice:
    case kForkLocal:
    case kForkUuid:
      // These formats have no block mapping, so the length stays 0.
      out->device = 0;
      return kOk;
    default:
      return TORV_FAIL(sb->Log(), kErrInvalidArgument);
  }
}

Status CXfsForkMap::ScanExtents(CXfsSuperBlock* sb, const u8* records, u32 count, u64 block, u64 end,
                                BlockRun* out) {
  for (u32 i = 0; i < count; ++i) {
    const Extent e = DecodeExtent(records + static_cast<std::size_t>(i) * kExtentBytes);
    // Records are taken to be in ascending file order, so the first one beyond the block proves a
    // hole. With extents at 0 (4 blocks) and 10, block 6 yields a hole of 4.
    if (block < e.startOff) {
      out->device = kHoleBlock;
      out->length = e.startOff - block;
      return kOk;
    }
    // The check above rules out a negative difference, and comparing the distance avoids computing
    // an end that might overflow.
    if (block - e.startOff < e.count) {
      const u64 into = block - e.startOff;
      out->length = e.count - into;
      // Allocated but never written blocks are reported as a hole, so that readers supply zeros
      // instead of old disk contents.
      if (e.unwritten) {
        out->device = kHoleBlock;
        return kOk;
      }
      u64 first = 0;
      u64 last = 0;
      // Both ends must convert and lie as far apart as the extent is long, otherwise adding an
      // offset to the first block would not be valid for the whole run.
      if (!sb->LinearBlock(e.startBlock, &first) || !sb->LinearBlock(e.startBlock + e.count - 1, &last) ||
          last - first != e.count - 1u) {
        TORV_ERROR(sb->Log(), kErrCorrupt, "Extent of %u blocks at %llx lies outside the volume", e.count,
                   static_cast<unsigned long long>(e.startBlock));
        return kErrCorrupt;
      }
      out->device = first + into;
      return kOk;
    }
  }
  // Past the last record the hole ends at the given limit. If the block has already reached it,
  // length stays 0 and tells the caller to stop.
  if (block < end) {
    out->device = kHoleBlock;
    out->length = end - block;
  }
  return kOk;
}

Status CXfsForkMap::MapTree(CXfsSuperBlock* sb, const ForkView& fork, u64 block, u64 end, BlockRun* out) {
  api::ILog* log = sb->Log();
  const u32 blockSize = sb->BlockSize();
  BeReader root({fork.data, fork.size});
  u32 level = root.U16(0);
  u32 records = root.U16(2);
  const u32 rootCapacity = RootCapacity(fork.size);
  if (level == 0 || records == 0 || records > rootCapacity) return TORV_FAIL(log, kErrCorrupt);
  const u8* keys = fork.data + kRootHeader;
  const u8* pointers = keys + static_cast<std::size_t>(rootCapacity) * kKeyBytes;
  // The first file block that belongs to a later subtree, or end if there is none. It keeps a hole
  // after a leaf's last record from covering blocks mapped by the next leaf.
  u64 bound = end;
  CUnixBlockRef ref;
  for (u32 depth = 0;; ++depth) {
    if (block < LoadBe64(keys)) {
      // The parent's key already promised that this subtree starts at or before the block, so only
      // the root may begin later.
      if (depth > 0) {
        TORV_ERROR(log, kErrInvalidArgument, "Block-map key %llx above block %llx below the root",
                   static_cast<unsigned long long>(LoadBe64(keys)), static_cast<unsigned long long>(block));
        return kErrInvalidArgument;
      }
      out->device = kHoleBlock;
      out->length = LoadBe64(keys) - block;
      return kOk;
    }
    // Picks the last key not above the block. For keys 0, 100 and 200, block 150 selects index 1
    // and lowers bound to 200.
    u32 i = 0;
    while (i + 1 < records && LoadBe64(keys + (i + 1) * kKeyBytes) <= block) ++i;
    if (i + 1 < records) {
      const u64 next = LoadBe64(keys + (i + 1) * kKeyBytes);
      if (next < bound) bound = next;
    }
    const u64 child = LoadBe64(pointers + static_cast<std::size_t>(i) * kPointerBytes);
    u64 linear = 0;
    if (!sb->LinearBlock(child, &linear)) {
      TORV_ERROR(log, kErrCorrupt, "Block-map tree block %llx lies outside the volume", static_cast<unsigned long long>(child));
      return kErrCorrupt;
    }
    // The child number has to be read before this call, because below the root keys and pointers
    // refer to the data held by ref, which is loaded anew here.
    if (Status s = ref.Load(sb, linear); s != kOk) return TORV_FAIL(log, s);
    const std::span<const u8> data(ref.GetData(), blockSize);
    const TreeBlockHeader h = DecodeLongTreeBlock(data);
    TORV_TRACE(log, kLogDetail, "Node loaded: Depth=%d, Vcn=%llx, BlockPtr=%llx", static_cast<int>(depth + 1),
               static_cast<unsigned long long>(block), static_cast<unsigned long long>(child));
    const u32 capacity = h.headerBytes ? (blockSize - h.headerBytes) / (h.level ? kKeyBytes + kPointerBytes : kExtentBytes) : 0;
    // Each level must be exactly one below its parent's, which also ends the walk when damaged
    // pointers form a loop.
    if (h.headerBytes == 0 || h.level + 1u != level || h.records == 0 || h.records > capacity) {
      TORV_ERROR(log, kErrCorrupt, "Block-map tree block %llx: magic %x, level %u (%u expected), %u records",
                 static_cast<unsigned long long>(child), h.magic, h.level, level - 1, h.records);
      return kErrCorrupt;
    }
    level = h.level;
    records = h.records;
    if (level == 0) return ScanExtents(sb, data.data() + h.headerBytes, records, block, bound, out);
    keys = data.data() + h.headerBytes;
    // Pointers start after the room for all possible keys, not after the keys in use.
    pointers = keys + static_cast<std::size_t>(capacity) * kKeyBytes;
  }
}

}  // namespace TORV::Xfs
