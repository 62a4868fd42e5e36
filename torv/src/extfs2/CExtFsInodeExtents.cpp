// Mapping through the extent tree.
#include "extfs2/CExtFsInode.h"

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CExtentTree.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
// Maps blocks of an extent inode, whose file block numbers end below 2^32. The tree lookup gives
// either the extent covering the block, which answers at once, or the neighbours of a hole. When
// allocating, new blocks fill the hole at most up to the next extent, and are then joined to the
// previous extent or inserted as one of their own.
constexpr u64 kExtentFileBlocks = 1ULL << 32;
}  // namespace

Status CExtFsInode::MapExtentRun(u64 fileBlock, u32 count, bool allocate, u64* deviceBlock, u32* run, bool* fresh,
                                 bool* unwritten) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (fileBlock >= kExtentFileBlocks) {
    if (allocate) return TORV_FAIL(log, kErrInvalidArgument);
    *run = count;
    return kOk;
  }
  CExtentTree tree(sb, m_id, m_raw + kBlockArea, InodeSeed(), &m_dirty);
  CExtentTree::Found found;
  // Data written where a damaged node says would land on someone else's blocks.
  if (Status s = tree.Find(fileBlock, &found, allocate); s != kOk) return TORV_FAIL(log, s);
  if (found.covering) {
    const u64 offset = fileBlock - found.extent.first;
    const u64 left = found.extent.length - offset;
    *run = left < count ? static_cast<u32>(left) : count;
    *unwritten = found.extent.unwritten;
    // Without allocate an unwritten extent looks like a hole, since its blocks hold no file data
    // yet.
    if (!found.extent.unwritten || allocate) *deviceBlock = found.extent.start + offset;
    return kOk;
  }
  u64 gap = found.next == ~0ULL ? count : found.next - fileBlock;
  if (gap > count) gap = count;
  if (!allocate) {
    *run = static_cast<u32>(gap);
    return kOk;
  }
  if (gap > CExtentNode::kMaxLength) gap = CExtentNode::kMaxLength;
  if (gap > kExtentFileBlocks - fileBlock) gap = kExtentFileBlocks - fileBlock;
  const CExtentTree::Extent& previous = found.extent;
  const bool touches = found.hasPrevious && !previous.unwritten && previous.first + previous.length == fileBlock;
  u64 start = 0;
  u32 got = 0;
  // Keeps the file's spacing on disk: a previous extent with first 10 and start 5000 gives file
  // block 15 the goal 5005.
  const u64 goal = found.hasPrevious ? previous.start + (fileBlock - previous.first) : Goal();
  if (Status s = sb->AllocBlocks(static_cast<u32>(gap), &start, &got, goal); s != kOk) return TORV_FAIL(log, s);
  Status s;
  if (touches && previous.start + previous.length == start && previous.length + got <= CExtentNode::kMaxLength)
    s = tree.Extend(previous.first, got);
  else
    s = tree.Insert(CExtentTree::Extent{fileBlock, got, start, false});
  // Tree nodes count even when the change failed; the data blocks are counted below, only once an
  // extent names them.
  AddBlockCount(static_cast<i64>(tree.NodesAllocated()));
  if (s != kOk) {
    sb->FreeBlocksDrop(start, got, true);
    return TORV_FAIL(log, s);
  }
  AddBlockCount(got);
  m_goal = start + got;
  *deviceBlock = start;
  *run = got;
  *fresh = true;
  return kOk;
}

}  // namespace TORV::ExtFS2
