/*
 * Maps file blocks to runs of volume blocks through a tree whose root sits in the inode and whose
 * other nodes are cached blocks. Public calls walk down with Descend, or with MakeRoom, which
 * repeats the walk after each split or growth, and then edit the leaf where the Path ends. Edited
 * nodes go through Seal, which checksums a block node or flags the inode for the root. Truncate
 * first runs TrustCut, a pass that changes nothing, and then TruncateNode, which releases blocks
 * from the end of the file backwards.
 */
#include "extfs2/CExtentTree.h"

#include "extfs2/CExtSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u64 kFileBlocks = 1ULL << 32;  // extents address 32-bit file blocks
}

// The walk from the root at level 0 to the leaf at level `depth`. Levels count downwards while a
// node's Depth() counts up from the leaf, so the two add up to `depth`. A split or growth leaves
// the path out of date, and it must be walked again before use.
struct CExtentTree::Path {
  CExtentNode node[CExtentNode::kMaxDepth + 1];
  // The entry taken at each level; at the leaf the extent with the largest
  // first block not above the block looked for, −1 when there is none.
  i32 index[CExtentNode::kMaxDepth + 1] = {};
  u32 depth = 0;
};

// The superblock, i_block and the dirty flag are borrowed and must outlive the tree. Root changes
// go straight into i_block; storing the inode afterwards is left to whoever owns the flag.
CExtentTree::CExtentTree(CExtSuperBlock* sb, u64 inode, u8* iblock, u32 inodeSeed, bool* inodeDirty)
    : m_sb(sb), m_inode(inode), m_iblock(iblock), m_seed(inodeSeed), m_checksums(sb->HasMetadataCsum()),
      m_inodeDirty(inodeDirty) {}

// The length is compared with what remains after `start`, because start + length could wrap. With
// 1000 blocks in the volume, start 990 passes with length 10 and fails with 11.
bool CExtentTree::ValidRun(u64 start, u64 length) const {
  return length != 0 && start > m_sb->FirstDataBlock() && start < m_sb->BlocksCount() &&
         length <= m_sb->BlocksCount() - start;
}

// Must follow the last edit of a node, since a block node's checksum has to cover its final
// contents.
Status CExtentTree::Seal(CExtentNode* node) {
  if (node->IsRoot()) {
    *m_inodeDirty = true;
    return kOk;
  }
  return node->Seal(m_checksums, m_seed);
}

// Sealing a damaged node would give its bad contents a matching checksum, so a node is tested
// before it is edited. Without metadata checksums the position is the one thing tested.
Status CExtentTree::RefuseUntrusted(const CExtentNode& node) const {
  if ((!m_checksums || node.TailMatches(m_seed)) && !m_sb->InSystemZone(node.Block(), node.IsRoot() ? 0 : 1)) return kOk;
  TORV_ERROR(m_sb->Log(), kErrCorrupt,
             "Inode %llu: extent node %llu fails its checksum or lies in the volume's own structures: it is not changed",
             static_cast<unsigned long long>(m_inode), static_cast<unsigned long long>(node.Block()));
  return kErrCorrupt;
}

// At each level the last entry whose first block is not above fileBlock is taken: with keys 0, 100
// and 200, block 150 takes entry 1. kOk does not mean that the block is mapped, as the extent at
// the leaf may end before it.
Status CExtentTree::Descend(u64 fileBlock, Path* path, bool forChange) {
  api::ILog* log = m_sb->Log();
  if (Status s = path->node[0].AttachRoot(m_sb, m_iblock); s != kOk) return s;
  path->depth = path->node[0].Depth();
  for (u32 level = 0;; ++level) {
    CExtentNode& node = path->node[level];
    const u32 entries = node.Entries();
    i32 chosen = -1;
    for (u32 i = 0; i < entries && node.First(i) <= fileBlock; ++i) chosen = static_cast<i32>(i);
    if (level == path->depth) {
      path->index[level] = chosen;
      return kOk;
    }
    // An index node without children leads nowhere, while an empty leaf is valid and has already
    // returned above.
    if (entries == 0) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llu: empty extent index node at depth %u",
                 static_cast<unsigned long long>(m_inode), path->depth - level);
      return kErrCorrupt;
    }
    // A block below the first key still goes to the leftmost child, so that Insert can place it
    // there; FixKeys then lowers the keys above.
    if (chosen < 0) chosen = 0;
    path->index[level] = chosen;
    // The expected depth drops by one per level, so the walk ends even if damaged child pointers
    // form a loop.
    if (Status s = path->node[level + 1].Load(m_sb, node.Child(static_cast<u32>(chosen)), path->depth - level - 1);
        s != kOk)
      return TORV_FAIL(log, s);
    if (forChange) {
      if (Status s = RefuseUntrusted(path->node[level + 1]); s != kOk) return s;
    }
  }
}

Status CExtentTree::Find(u64 fileBlock, Found* found, bool forChange) {
  *found = Found{};
  Path path;
  if (Status s = Descend(fileBlock, &path, forChange); s != kOk) return s;
  const CExtentNode& leaf = path.node[path.depth];
  const i32 i = path.index[path.depth];
  if (i >= 0) {
    const u32 k = static_cast<u32>(i);
    Extent& e = found->extent;
    e.first = leaf.First(k);
    e.length = leaf.Length(k);
    e.start = leaf.Start(k);
    e.unwritten = leaf.Unwritten(k);
    if (!ValidRun(e.start, e.length)) {
      TORV_ERROR(m_sb->Log(), kErrCorrupt, "Inode %llu: extent at %llx of %u blocks lies outside the volume",
                 static_cast<unsigned long long>(m_inode), static_cast<unsigned long long>(e.start), e.length);
      return kErrCorrupt;
    }
    // An extent with first 100 and length 20 covers block 119 but not 120; for 120 it is reported
    // as the previous one.
    found->covering = fileBlock < e.first + e.length;
    found->hasPrevious = !found->covering;
  }
  // With i at −1 this looks at entry 0, the first extent after the block.
  if (static_cast<u32>(i + 1) < leaf.Entries()) {
    found->next = leaf.First(static_cast<u32>(i + 1));
    return kOk;
  }
  // Nothing lies further right in the leaf, so the nearest ancestor with a later entry supplies
  // that entry's key, the first block of the next subtree. If there is none, `next` stays ~0.
  for (u32 level = path.depth; level-- > 0;) {
    const u32 at = static_cast<u32>(path.index[level]) + 1;
    if (at < path.node[level].Entries()) {
      found->next = path.node[level].First(at);
      break;
    }
  }
  return kOk;
}

// The block is given back when it cannot be set up as a node, so m_allocated counts blocks that
// did become nodes. The caller still has to link the node into the tree and seal it.
Status CExtentTree::NewNode(u64 goal, u16 depth, CExtentNode* node) {
  u64 block = 0;
  u32 got = 0;
  if (Status s = m_sb->AllocBlocks(1, &block, &got, goal); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  if (Status s = node->Create(m_sb, block, depth); s != kOk) {
    m_sb->FreeBlocksDrop(block, 1, true);
    return TORV_FAIL(m_sb->Log(), s);
  }
  ++m_allocated;
  return kOk;
}

// The root cannot leave i_block, so its entries move down instead. A root leaf with 4 extents
// becomes an index root of depth 1 with one entry, leading to a new leaf that holds those 4
// extents.
Status CExtentTree::GrowDepth(Path* path) {
  CExtentNode& root = path->node[0];
  if (root.Depth() >= CExtentNode::kMaxDepth) return TORV_FAIL(m_sb->Log(), kErrNoSpace);
  CExtentNode child;
  const u64 goal = root.Entries() ? (root.Depth() ? root.Child(0) : root.Start(0)) : 0;
  if (Status s = NewNode(goal, root.Depth(), &child); s != kOk) return s;
  // The copy has to come before the root is emptied and its depth raised, because the child takes
  // over the old entries at the old depth.
  root.CopyAllTo(&child);
  TORV_TRACE(m_sb->Log(), kLogOp, "Extent tree grows in depth. New depth = %d", root.Depth() + 1);
  while (root.Entries()) root.CloseSlot(root.Entries() - 1);
  root.SetDepth(root.Depth() + 1u);
  root.OpenSlot(0);
  root.SetIndex(0, child.Entries() ? child.First(0) : 0, child.Block());
  if (Status s = Seal(&child); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  return Seal(&root);
}

// Moves the entries from `from` on into a new right-hand sibling. The parent must have a free
// slot, which MakeRoom ensures by its choice of level. With 340 entries, an append moves 1 and an
// insert further left moves 170.
Status CExtentTree::Split(Path* path, u32 level, u64 fileBlock) {
  CExtentNode& node = path->node[level];
  CExtentNode& parent = path->node[level - 1];
  const u32 at = static_cast<u32>(path->index[level - 1]);
  const u32 n = node.Entries();
  // A single entry cannot be divided without leaving one node empty, and Descend refuses an empty
  // index node.
  if (n < 2) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
  // Appending leaves the full node as it is and starts the sibling with its
  // last entry; an insert inside the node splits it in halves.
  const u32 from = fileBlock >= node.First(n - 1) ? n - 1 : n / 2;
  CExtentNode sibling;
  if (Status s = NewNode(node.Block(), node.Depth(), &sibling); s != kOk) return s;
  TORV_TRACE(m_sb->Log(), kLogOp, "Extent tree grows in width");
  node.MoveTail(from, &sibling);
  // The sibling's keys follow those left in `node`, so its entry goes directly after the node's
  // own to keep the parent sorted.
  parent.OpenSlot(at + 1);
  parent.SetIndex(at + 1, sibling.First(0), sibling.Block());
  if (Status s = Seal(&sibling); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  if (Status s = Seal(&node); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  return Seal(&parent);
}

Status CExtentTree::MakeRoom(u64 fileBlock, u32 need, Path* path) {
  // Each round splits one node or adds one level; a tree of the deepest
  // kind needs fewer rounds than this.
  for (u32 round = 0; round < 4 * (CExtentNode::kMaxDepth + 2); ++round) {
    // Walked afresh each round, since the split or growth before it may have put fileBlock under
    // another leaf.
    if (Status s = Descend(fileBlock, path, true); s != kOk) return s;
    if (path->node[path->depth].Free() >= need) return kOk;
    // Climbs past full parents to the node that has to split first. If a leaf at level 2 and its
    // parent are full but the root has a free slot, level 1 splits in this round and the leaf in
    // the next. Level 0 means that the root itself is the leaf or that no ancestor has room.
    u32 level = path->depth;
    while (level > 0 && path->node[level - 1].Free() == 0) --level;
    const Status s = level == 0 ? GrowDepth(path) : Split(path, level, fileBlock);
    if (s != kOk) return s;
  }
  TORV_ERROR(m_sb->Log(), kErrCorrupt, "Inode %llu: no room in the extent tree for block %llu",
             static_cast<unsigned long long>(m_inode), static_cast<unsigned long long>(fileBlock));
  return kErrCorrupt;
}

// A parent's entry 0 is also the parent's own first key, so a change there has to climb further.
// At another position, or when the key is already equal, the levels above are unaffected.
Status CExtentTree::FixKeys(Path* path, u32 level) {
  for (u32 l = level; l > 0; --l) {
    CExtentNode& parent = path->node[l - 1];
    const u32 at = static_cast<u32>(path->index[l - 1]);
    const u32 key = path->node[l].First(0);
    if (parent.First(at) == key) break;
    parent.SetFirst(at, key);
    if (Status s = Seal(&parent); s != kOk) return s;
    if (at != 0) break;
  }
  return kOk;
}

Status CExtentTree::Insert(const Extent& e) {
  // An unwritten extent is stored as its length plus 32768 in 16 bits, so 32767 blocks (stored as
  // 65535) is its limit; a stored 32768 means a written extent of that length.
  const u32 most = e.unwritten ? CExtentNode::kMaxLength - 1 : CExtentNode::kMaxLength;
  if (e.length == 0 || e.length > most || e.first >= kFileBlocks || e.length > kFileBlocks - e.first ||
      !ValidRun(e.start, e.length))
    return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  Path path;
  if (Status s = MakeRoom(e.first, 1, &path); s != kOk) return s;
  CExtentNode& leaf = path.node[path.depth];
  const u32 at = static_cast<u32>(path.index[path.depth] + 1);
  // The extent that follows must not begin inside the new run.
  if (at < leaf.Entries() && leaf.First(at) < e.first + e.length) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
  leaf.OpenSlot(at);
  leaf.SetLeaf(at, static_cast<u32>(e.first), e.length, e.start, e.unwritten);
  if (Status s = Seal(&leaf); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  return at == 0 ? FixKeys(&path, path.depth) : kOk;
}

// The start on the volume is kept, so the added blocks must directly follow the extent there as
// well as in the file.
Status CExtentTree::Extend(u64 first, u32 more) {
  Path path;
  if (Status s = Descend(first, &path, true); s != kOk) return s;
  CExtentNode& leaf = path.node[path.depth];
  const i32 i = path.index[path.depth];
  if (i < 0 || leaf.First(static_cast<u32>(i)) != first) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  const u32 k = static_cast<u32>(i);
  const bool unwritten = leaf.Unwritten(k);
  // Summed in 64 bits so that a large `more` cannot wrap and slip under the limit.
  const u64 length = static_cast<u64>(leaf.Length(k)) + more;
  if (length > (unwritten ? CExtentNode::kMaxLength - 1 : CExtentNode::kMaxLength) || first + length > kFileBlocks)
    return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  leaf.SetLeaf(k, static_cast<u32>(first), static_cast<u32>(length), leaf.Start(k), unwritten);
  return Seal(&leaf);
}

Status CExtentTree::MarkWritten(u64 first, u32 count) {
  Path path;
  // Marking the middle of an unwritten extent turns one entry into three, hence two free slots.
  if (Status s = MakeRoom(first, 2, &path); s != kOk) return s;
  CExtentNode& leaf = path.node[path.depth];
  const i32 i = path.index[path.depth];
  if (i < 0 || count == 0) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  const u32 k = static_cast<u32>(i);
  const u64 f = leaf.First(k), length = leaf.Length(k), start = leaf.Start(k);
  if (!leaf.Unwritten(k) || first < f || first + count > f + length) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  // Written in order from the start of the preallocated range: the written
  // part joins the written extent before it, so sequential writes into
  // preallocated space do not leave one extent per write.
  if (first == f && k > 0 && !leaf.Unwritten(k - 1)) {
    const u64 pf = leaf.First(k - 1), pl = leaf.Length(k - 1), ps = leaf.Start(k - 1);
    // The two must adjoin in the file and on the volume. Written blocks 0 to 7 at 1000 and
    // unwritten 8 to 23 at 1008, with count 4, become written 0 to 11 at 1000 and unwritten 12 to
    // 23 at 1012.
    if (pf + pl == f && ps + pl == start && pl + count <= CExtentNode::kMaxLength) {
      leaf.SetLeaf(k - 1, static_cast<u32>(pf), static_cast<u32>(pl + count), ps, false);
      if (count == length)
        leaf.CloseSlot(k);
      else
        leaf.SetLeaf(k, static_cast<u32>(f + count), static_cast<u32>(length - count), start + count, true);
      if (Status s = Seal(&leaf); s != kOk) return s;
      // Entry 0 never changes here (k > 0), so the keys above stay right.
      return kOk;
    }
  }
  Extent pieces[3];
  u32 n = 0;
  // For 50 unwritten blocks from file block 100 at 5000, marking 20 from 110 gives 10 unwritten at
  // 5000, 20 written at 5010 and 20 unwritten at 5030.
  if (first > f) pieces[n++] = Extent{f, static_cast<u32>(first - f), start, true};
  pieces[n++] = Extent{first, count, start + (first - f), false};
  if (first + count < f + length)
    pieces[n++] = Extent{first + count, static_cast<u32>(f + length - first - count), start + (first + count - f), true};
  // Piece 0 overwrites entry k and starts at the same file block, so the keys above need no
  // change.
  for (u32 p = 0; p < n; ++p) {
    if (p) leaf.OpenSlot(k + p);
    leaf.SetLeaf(k + p, static_cast<u32>(pieces[p].first), pieces[p].length, pieces[p].start, pieces[p].unwritten);
  }
  return Seal(&leaf);
}

// Counted after success, so Released() leaves out a run whose release failed.
Status CExtentTree::ReleaseRun(u64 start, u64 count) {
  if (Status s = m_sb->FreeBlocksDrop(start, count, true); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  m_released += count;
  return kOk;
}

// Works from the last entry backwards, so it can stop at the first one that stays. Recursion ends
// because each child must be one level less deep than its parent.
Status CExtentTree::TruncateNode(CExtentNode* node, u64 keep) {
  api::ILog* log = m_sb->Log();
  bool changed = false;
  Status result = kOk;
  if (node->Depth() == 0) {
    while (node->Entries() > 0) {
      const u32 i = node->Entries() - 1u;
      const u64 first = node->First(i), length = node->Length(i), start = node->Start(i);
      if (first + length <= keep) break;
      if (!ValidRun(start, length)) {
        TORV_ERROR(log, kErrCorrupt, "Inode %llu: extent at %llx of %llu blocks lies outside the volume",
                   static_cast<unsigned long long>(m_inode), static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(length));
        result = kErrCorrupt;
        break;
      }
      changed = true;
      if (first >= keep) {
        if ((result = ReleaseRun(start, length)) != kOk) break;
        node->CloseSlot(i);
        continue;
      }
      // With 50 blocks from file block 100 at 5000 and keep 120, cut is 20: the 30 blocks from
      // 5020 are released and the entry shrinks to length 20.
      const u64 cut = keep - first;
      if ((result = ReleaseRun(start + cut, length - cut)) != kOk) break;
      node->SetLeaf(i, static_cast<u32>(first), static_cast<u32>(cut), start, node->Unwritten(i));
      break;
    }
  } else {
    while (node->Entries() > 0) {
      const u32 i = node->Entries() - 1u;
      const u64 key = node->First(i), block = node->Child(i);
      bool empty = false;
      {
        CExtentNode child;
        if ((result = child.Load(m_sb, block, node->Depth() - 1u)) != kOk) break;
        if ((result = RefuseUntrusted(child)) != kOk) break;
        result = TruncateNode(&child, keep);
        empty = child.Entries() == 0;
      }
      if (result != kOk) break;
      if (!empty) break;
      changed = true;
      // The child went out of scope above, so its node is no longer attached when the block is
      // released. The slot closes after that succeeds; a failed release leaves the entry in place.
      if ((result = ReleaseRun(block, 1)) != kOk) break;
      node->CloseSlot(i);
      // Children further left map blocks below this key, and so below `keep`.
      if (key < keep) break;
    }
  }
  // Sealed after a failure too, because entries closed before it are already gone from the node.
  // The earlier error is the one returned.
  if (changed) {
    if (Status s = Seal(node); s != kOk && result == kOk) result = s;
  }
  return result == kOk ? kOk : TORV_FAIL(log, result);
}

Status CExtentTree::TrustCut(const CExtentNode& node, u64 keep, bool* emptied) {
  *emptied = false;
  if (node.Depth() == 0) {
    // Extents to be released that lead into the volume's own structures, or
    // whose bits lie in a bitmap that fails its checksum.
    for (u32 i = node.Entries(); i-- > 0 && static_cast<u64>(node.First(i)) + node.Length(i) > keep;) {
      // For an extent that crosses `keep`, the bitmaps checked are those of the part to be
      // released, not of the part that stays.
      const u64 cut = node.First(i) < keep ? keep - node.First(i) : 0;
      if (!m_sb->InSystemZone(node.Start(i), node.Length(i))) {
        if (Status s = m_sb->TrustBlockBitmaps(node.Start(i) + cut, node.Length(i) - cut); s != kOk) return s;
        continue;
      }
      TORV_ERROR(m_sb->Log(), kErrCorrupt, "Inode %llu: extent at %llu of %u blocks lies in the volume's own structures",
                 static_cast<unsigned long long>(m_inode), static_cast<unsigned long long>(node.Start(i)),
                 node.Length(i));
      return kErrCorrupt;
    }
    *emptied = node.Entries() == 0 || node.First(0) >= keep;
    return kOk;
  }
  // The same children, in the same order, as TruncateNode visits; a child
  // is released while every one after it was emptied too.
  bool releasing = true;
  u32 last = node.Entries();
  for (u32 i = node.Entries(); i-- > 0;) {
    last = i;
    CExtentNode child;
    if (Status s = child.Load(m_sb, node.Child(i), node.Depth() - 1u); s != kOk) return TORV_FAIL(m_sb->Log(), s);
    if (Status s = RefuseUntrusted(child); s != kOk) return s;
    bool childEmptied = false;
    if (Status s = TrustCut(child, keep, &childEmptied); s != kOk) return s;
    releasing = releasing && childEmptied;
    if (releasing) {
      if (Status s = m_sb->TrustBlockBitmaps(node.Child(i), 1); s != kOk) return s;
    }
    // Stopping before entry 0 leaves `last` above 0, so the node does not count as emptied: the
    // entries to the left remain.
    if (node.First(i) < keep) break;
  }
  *emptied = releasing && last == 0;
  return kOk;
}

Status CExtentTree::TrustTruncate(u64 keep) {
  CExtentNode root;
  if (Status s = root.AttachRoot(m_sb, m_iblock); s != kOk) return s;
  bool emptied = false;
  return TrustCut(root, keep, &emptied);
}

Status CExtentTree::Truncate(u64 keep) {
  CExtentNode root;
  if (Status s = root.AttachRoot(m_sb, m_iblock); s != kOk) return s;
  bool emptied = false;
  // The whole check comes first because TruncateNode releases blocks as it goes and does not take
  // them back.
  if (Status s = TrustCut(root, keep, &emptied); s != kOk) return s;
  TORV_TRACE(m_sb->Log(), kLogOp, "Truncate: Vcn = 0x%llx, m_Count = 0x%x", static_cast<unsigned long long>(keep),
             root.Entries());
  const Status s = TruncateNode(&root, keep);
  // An index root without entries would be refused by Descend as corrupt, so it becomes an empty
  // leaf again, even if the cut reported an error.
  if (root.Entries() == 0 && root.Depth() != 0) {
    root.SetDepth(0);
    *m_inodeDirty = true;
  }
  return s;
}

}  // namespace TORV::ExtFS2
