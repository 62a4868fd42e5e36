#pragma once
// The extent tree of one inode, worked on from its root in i_block: finding
// the extent of a file block, inserting extents (a full node splits beside
// itself, a full root moves its entries into a new child and the tree grows
// by a level), marking part of an unwritten extent written, and cutting the
// tree at a file block (extents and emptied nodes released). Nodes are held
// only for the length of one call; every header and child pointer is
// checked before it is followed.
#include "extfs2/CExtentNode.h"

namespace TORV::ExtFS2 {

class CExtentTree {
 public:
  struct Extent {
    u64 first = 0;
    u32 length = 0;
    u64 start = 0;
    bool unwritten = false;
  };
  // What lies at a file block: the extent covering it, else the extent
  // before it; next is the first file block of the extent after it (~0 when none).
  struct Found {
    bool covering = false;
    bool hasPrevious = false;
    Extent extent;
    u64 next = ~0ULL;
  };

  // inodeDirty is set when the root in i_block changes; allocated counts
  // blocks taken for new nodes.
  CExtentTree(CExtSuperBlock* sb, u64 inode, u8* iblock, u32 inodeSeed, bool* inodeDirty);

  // With `forChange` (a write through what it finds), the nodes on the way
  // must pass their checksums as for a change of the tree.
  Status Find(u64 fileBlock, Found* found, bool forChange = false);
  Status Insert(const Extent& extent);
  // Lengthens the leaf extent that starts at `first` by `more` blocks.
  Status Extend(u64 first, u32 more);
  // [first, first + count) lies inside one unwritten extent: that part
  // becomes a written extent of its own (the rest stays unwritten).
  Status MarkWritten(u64 first, u32 count);
  // Releases every block mapped at or after `keep` and the nodes emptied.
  Status Truncate(u64 keep);
  // What Truncate(keep) checks before it releases anything; nothing changes.
  Status TrustTruncate(u64 keep);

  // Blocks taken for nodes and blocks released (data and nodes) so far.
  u64 NodesAllocated() const { return m_allocated; }
  u64 Released() const { return m_released; }

 private:
  struct Path;
  // With `forChange`, every node on the way must pass its checksum: a node
  // that fails it is never changed and sealed again.
  Status Descend(u64 fileBlock, Path* path, bool forChange);
  // kErrCorrupt (logged) for a block node that fails its checksum or lies
  // in the volume's own structures.
  Status RefuseUntrusted(const CExtentNode& node) const;
  // Leaves `path` at the leaf for fileBlock with at least `need` free entries.
  Status MakeRoom(u64 fileBlock, u32 need, Path* path);
  Status Split(Path* path, u32 level, u64 fileBlock);
  Status GrowDepth(Path* path);
  Status NewNode(u64 goal, u16 depth, CExtentNode* node);
  // After entry 0 of the node at `level` changed its first block, the keys above follow.
  Status FixKeys(Path* path, u32 level);
  Status TruncateNode(CExtentNode* node, u64 keep);
  // Every node below `node` that a cut at `keep` would change passes its
  // checksum, no extent it would release lies in the volume's own
  // structures, and every bitmap the release would change passes its
  // checksum, so that a refused cut releases nothing. emptied: the cut
  // leaves `node` without entries.
  Status TrustCut(const CExtentNode& node, u64 keep, bool* emptied);
  Status ReleaseRun(u64 start, u64 count);
  Status Seal(CExtentNode* node);
  bool ValidRun(u64 start, u64 length) const;

  CExtSuperBlock* m_sb;
  u64 m_inode;
  u8* m_iblock;
  u32 m_seed;
  bool m_checksums;
  bool* m_inodeDirty;
  u64 m_allocated = 0;
  u64 m_released = 0;
};

}  // namespace TORV::ExtFS2
