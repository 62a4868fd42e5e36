/*
 * Walks one on-disk B-tree by keeping a single root-to-leaf path of node copies, indexed by depth,
 * and moving that path for lookups and steps alike. Search first tries the leaf already loaded and
 * descends from the root only when that leaf cannot settle the answer. Next pushes the same path
 * forward and filters what it passes. Nodes enter the path through LoadNode, which checks them
 * first, so the key and item accessors read without bounds checks. Open must succeed before Search
 * or Next, and a Search between two Next calls moves the iteration as well.
 */
#include "btrfs/CBtrTree.h"

#include "btrfs/CBtrFsSuperBlock.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::Btrfs {

namespace {
// Block-cache mark: the node's checksum and header passed.
constexpr u32 kNodeChecked = 0x42540001;
}  // namespace

CBtrTree::CBtrTree(CBtrFsSuperBlock* superBlock, u64 id)
    : m_sb(superBlock), m_memory(superBlock->Memory()), m_id(id) {}

CBtrTree::~CBtrTree() {
  TORV_TRACE(m_sb->Log(), kLogDetail, "Destroy tree Id = 0x%llx", static_cast<unsigned long long>(m_id));
  // LoadNode allocates these buffers on demand, so depths never reached have none.
  for (CBtrNode& n : m_path)
    if (n.items) m_memory->Free(n.items);
}

Status CBtrTree::Open(u64 logical, u8 level) {
  api::ILog* log = m_sb->Log();
  TORV_TRACE(log, kLogStep, "Init tree Id = 0x%llx,  Addr = 0x%llx", static_cast<unsigned long long>(m_id),
             static_cast<unsigned long long>(logical));
  if (level > kMaxLevel) return TORV_FAIL(log, kErrCorrupt);
  m_rootLevel = level;
  // Sized for the larger of the two node kinds, so the buffer of a depth can be kept when the tree
  // is opened again with another height.
  m_itemBytes = (m_sb->NodeSize() > m_sb->LeafSize() ? m_sb->NodeSize() : m_sb->LeafSize()) - kHeaderSize;
  for (CBtrNode& n : m_path) n.loaded = false;
  m_started = false;
  return LoadNode(0, logical);
}

Status CBtrTree::LoadNode(u32 depth, u64 logical) {
  api::ILog* log = m_sb->Log();
  // Depth counts down from the root, level up from the leaves: with root level 2, depth 0 is level
  // 2 and depth 2 is the leaf.
  const u8 level = static_cast<u8>(m_rootLevel - depth);
  const u32 size = level ? m_sb->NodeSize() : m_sb->LeafSize();
  CBtrNode& n = m_path[depth];
  // The deeper nodes hung off the entry being replaced, so they go stale together with this one.
  // If the load then fails, the leaf counts as unloaded and the next Search descends afresh
  // instead of trusting old data.
  for (u32 d = depth; d < Height(); ++d) m_path[d].loaded = false;
  if (!n.items) {
    n.items = static_cast<u8*>(m_memory->Alloc(m_itemBytes, 0));
    if (!n.items) return TORV_FAIL(log, kErrNoMemory);
  }
  BtrMapping map;
  if (Status s = m_sb->Map(logical, m_id == kChunkTreeId, &map); s != kOk) {
    TORV_ERROR(log, s, "Tree %llx: node 0x%llx is not mapped", static_cast<unsigned long long>(m_id),
               static_cast<unsigned long long>(logical));
    // The address came from tree metadata, so a missing chunk means damage. Passing
    // kErrKeyNotFound on would look to callers like an ordinary missing item.
    return s == kErrKeyNotFound ? kErrCorrupt : s;
  }
  if (map.runLength < size) return TORV_FAIL(log, kErrCorrupt);
  // Failed checks leave this value alone and only read errors replace it, so once the copies run
  // out the caller gets the last read error, or kErrCorrupt if every read worked.
  Status last = kErrCorrupt;
  // Each copy in turn: a damaged copy of a DUP or mirrored chunk is passed over.
  for (u32 c = 0; c < map.copies; ++c) {
    const u64 offset = map.offsets[c];
    if (offset % m_sb->SectorSize()) {
      TORV_ERROR(log, kErrCorrupt, "Tree node 0x%llx at unaligned device offset 0x%llx",
                 static_cast<unsigned long long>(logical), static_cast<unsigned long long>(offset));
      continue;
    }
    CUnixBlockRef ref;
    if (Status s = m_sb->GetBlock(offset / m_sb->SectorSize(), &ref, false, size); s != kOk) {
      last = TORV_FAIL(log, s);
      continue;
    }
    const u8* data = ref.GetData();
    // Tested on each load, even for a block already marked, because the expected level depends on
    // the path taken here. As it drops by one per depth, a child pointer leading back to an
    // ancestor is refused.
    if (data[node::kLevel] != level) {
      TORV_ERROR(log, kErrCorrupt, "Tree node 0x%llx: level %u, expected %u", static_cast<unsigned long long>(logical),
                 data[node::kLevel], level);
      continue;
    }
    // The mark sits on the cached block, so the checksum, header and item table are checked once
    // per cached block and not on each visit.
    if ((ref.Get()->CheckedMarks() & kNodeChecked) != kNodeChecked) {
      if (m_sb->VerifiesChecksums() && BtrCrc(data + 0x20, size - 0x20) != LoadLe32(data)) {
        TORV_ERROR(log, kErrCorrupt, "Checksum mismatch in tree node 0x%llx (copy %u)",
                   static_cast<unsigned long long>(logical), c);
        continue;
      }
      if (m_memory->Compare(data + node::kFsid, m_sb->Fsid(), 16) != 0) {
        TORV_ERROR(log, kErrCorrupt, "Wrong fs id in tree node header");
        continue;
      }
      // A node can be intact and still belong elsewhere; its own address in the header exposes
      // that.
      if (LoadLe64(data + node::kBytenr) != logical) {
        TORV_ERROR(log, kErrCorrupt, "Tree node 0x%llx: header says 0x%llx", static_cast<unsigned long long>(logical),
                   static_cast<unsigned long long>(LoadLe64(data + node::kBytenr)));
        continue;
      }
      const u32 count = LoadLe32(data + node::kItemCount);
      const u32 entry = level ? kKeyPtrSize : kItemHeaderSize;
      // The count is bounded before the loop, so the item headers read there lie inside the node.
      // Dividing avoids a product that could overflow with a damaged count.
      bool ok = count <= (size - kHeaderSize) / entry;
      for (u32 i = 0; ok && !level && i < count; ++i) {
        const u8* item = data + kHeaderSize + i * kItemHeaderSize;
        const u64 at = LoadLe32(item + 17);
        const u64 bytes = LoadLe32(item + 21);
        // Data offsets count from the end of the node header, the same base as n.items. With 2
        // items of 25 header bytes, data may not start below 50; the 64-bit sum cannot wrap.
        ok = at >= static_cast<u64>(count) * kItemHeaderSize && at + bytes <= size - kHeaderSize;
      }
      if (!ok) {
        TORV_ERROR(log, kErrCorrupt, "Tree node 0x%llx: item table does not fit the node",
                   static_cast<unsigned long long>(logical));
        continue;
      }
      ref.Get()->AddCheckedMarks(kNodeChecked);
    }
    n.logical = logical;
    n.generation = LoadLe64(data + node::kGeneration);
    n.level = level;
    n.count = LoadLe32(data + node::kItemCount);
    n.index = 0;
    // The path owns this copy, so items stay readable after the block reference goes out of scope.
    m_memory->Copy(n.items, data + kHeaderSize, size - kHeaderSize);
    n.loaded = true;
    return kOk;
  }
  return last;
}

BtrKey CBtrTree::KeyAt(const CBtrNode& n, u32 i) const {
  return LoadKey(n.items + i * (n.level ? kKeyPtrSize : kItemHeaderSize));
}

u64 CBtrTree::ChildAt(const CBtrNode& n, u32 i) const { return LoadLe64(n.items + i * kKeyPtrSize + kKeySize); }

BtrItem CBtrTree::ItemAt(const CBtrNode& n, u32 i) const {
  const u8* header = n.items + i * kItemHeaderSize;
  BtrItem item;
  item.key = LoadKey(header);
  item.data = n.items + LoadLe32(header + 17);  // bounds checked at load
  item.size = LoadLe32(header + 21);
  return item;
}

// With keys 10, 20, 30 and k = 25, lo ends at 2 and the result is 1; k = 5 gives -1, hence the
// signed type.
i64 CBtrTree::Floor(const CBtrNode& n, const BtrKey& k) const {
  u32 lo = 0, hi = n.count;  // first index whose key is above k
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (CompareKeys(KeyAt(n, mid), k) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return static_cast<i64>(lo) - 1;
}

// With keys 10, 20, 30, k = 25 gives 2, k = 20 gives 1 and k = 35 gives 3, the count.
u32 CBtrTree::Ceil(const CBtrNode& n, const BtrKey& k) const {
  u32 lo = 0, hi = n.count;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (CompareKeys(KeyAt(n, mid), k) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// With shortcut set, the leaf is just the one the last operation left behind. Unless it proves the
// answer alone, the result is kOk with accepted false, and Search descends. Without shortcut the
// leaf was chosen for k, so a miss is final.
Status CBtrTree::SearchLeaf(const BtrKey& k, u8 mode, bool shortcut, bool* accepted) {
  CBtrNode& leaf = Leaf();
  const bool hasParent = m_rootLevel > 0;
  *accepted = false;
  if (mode & kMatchAtMost) {
    const i64 i = Floor(leaf, k);
    if (i < 0) return shortcut ? kOk : kErrKeyNotFound;
    // On the last entry, the next leaf might hold a key closer to k.
    if (shortcut && hasParent && static_cast<u32>(i) + 1 == leaf.count) return kOk;
    leaf.index = static_cast<u32>(i);
  } else if (mode & kMatchAtLeast) {
    const u32 i = Ceil(leaf, k);
    // On the first entry, the previous leaf might hold an earlier match; past the last one, the
    // answer lies in some later leaf.
    if (shortcut && (i == leaf.count || (i == 0 && hasParent))) return kOk;
    if (i == leaf.count) {
      // Nothing here: the answer is the first item of the next leaf.
      if (leaf.count == 0) return kErrKeyNotFound;
      // Parked on the last entry so that StepNext moves to the next leaf. For k = 25, a leaf
      // ending at 20 and a next one starting at 30, this lands on 30.
      leaf.index = leaf.count - 1;
      if (Status s = StepNext(); s != kOk) return s;
    } else {
      leaf.index = i;
    }
  } else {
    const u32 i = Ceil(leaf, k);
    if (i == leaf.count || CompareKeys(KeyAt(leaf, i), k) != 0) return shortcut ? kOk : kErrKeyNotFound;
    leaf.index = i;
  }
  *accepted = true;
  return kOk;
}

Status CBtrTree::DescendTo(const BtrKey& k, u8 mode) {
  for (u32 d = 0; d + 1 < Height(); ++d) {
    CBtrNode& n = m_path[d];
    if (n.count == 0) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
    // A parent entry carries the lowest key of its child, so the last entry not above k leads to
    // the only child that can hold k.
    i64 i = Floor(n, k);
    if (i < 0) {
      if (!(mode & kMatchAtLeast)) return kErrKeyNotFound;  // every key is above k
      i = 0;
    }
    n.index = static_cast<u32>(i);
    if (Status s = LoadNode(d + 1, ChildAt(n, n.index)); s != kOk) return s;
  }
  return kOk;
}

Status CBtrTree::Search(const BtrSearchKey& search, BtrItem* item) {
  api::ILog* log = m_sb->Log();
  if (!m_path[0].loaded) return TORV_FAIL(log, kErrInvalidArgument);
  BtrKey k = search.key;
  u8 mode = search.mode;
  if (!(mode & (kMatchAtMost | kMatchAtLeast | kMatchOffset))) {
    // Any offset: the first item of that object and type.
    k.offset = 0;
    mode |= kMatchAtLeast;
  }
  bool accepted = false;
  if (Leaf().loaded) {
    if (Status s = SearchLeaf(k, mode, true, &accepted); s != kOk) return s;
  }
  if (!accepted) {
    if (Status s = DescendTo(k, mode); s != kOk) return s;
    if (Status s = SearchLeaf(k, mode, false, &accepted); s != kOk) return s;
  }
  const BtrItem found = ItemAt(Leaf(), Leaf().index);
  // The nearest key in order may belong to another object or type: a floor search for object 257
  // can land on an item of 256. The path stays on that item even though the search reports no
  // match.
  if (((mode & kMatchObject) && found.key.objectid != k.objectid) ||
      ((mode & kMatchType) && found.key.type != k.type))
    return kErrKeyNotFound;
  if (item) *item = found;
  return kOk;
}

Status CBtrTree::SearchCopy(const BtrSearchKey& key, void* buffer, u32 capacity, u32* copied) {
  BtrItem item;
  if (Status s = Search(key, &item); s != kOk) return s;
  const u32 n = item.size < capacity ? item.size : capacity;
  if (n) m_memory->Copy(buffer, item.data, n);
  if (copied) *copied = n;
  return kOk;
}

Status CBtrTree::StepNext() {
  CBtrNode& leaf = Leaf();
  if (leaf.index + 1 < leaf.count) {
    ++leaf.index;
    return kOk;
  }
  // Up to the nearest ancestor with a further child, then down its leftmost path.
  u32 d = m_rootLevel;
  // d ends as the depth of the topmost node to replace. With root level 2, an exhausted leaf and
  // its parent on its last child, d becomes 1: the root advances and depths 1 and 2 are reloaded.
  while (d > 0) {
    CBtrNode& parent = m_path[d - 1];
    if (parent.index + 1 < parent.count) break;
    --d;
  }
  if (d == 0) {
    // An index equal to the count marks the end, and Next tests for it before it steps again.
    leaf.index = leaf.count;  // past the end
    return kErrKeyNotFound;
  }
  CBtrNode& parent = m_path[d - 1];
  ++parent.index;
  for (u32 level = d; level < Height(); ++level) {
    if (Status s = LoadNode(level, ChildAt(m_path[level - 1], m_path[level - 1].index)); s != kOk) return s;
    if (m_path[level].count == 0 && level + 1 < Height()) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
    m_path[level].index = 0;
  }
  // Only a root leaf may be empty.
  return leaf.count ? kOk : TORV_FAIL(m_sb->Log(), kErrCorrupt);
}

Status CBtrTree::First() {
  for (u32 d = 0; d + 1 < Height(); ++d) {
    if (m_path[d].count == 0) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
    m_path[d].index = 0;
    if (Status s = LoadNode(d + 1, ChildAt(m_path[d], 0)); s != kOk) return s;
  }
  Leaf().index = 0;
  return Leaf().count ? kOk : kErrKeyNotFound;
}

bool CBtrTree::Passes(const BtrKey& k) const {
  if ((m_filter.mode & kMatchObject) && k.objectid != m_filter.key.objectid) return false;
  if ((m_filter.mode & kMatchType) && k.type != m_filter.key.type) return false;
  return true;
}

// Keys are sorted by object, then type, so nothing after such a key can match. A filter on type
// alone cannot stop early, since the type recurs under later objects.
bool CBtrTree::Above(const BtrKey& k) const {
  if (!(m_filter.mode & kMatchObject)) return false;
  if (k.objectid != m_filter.key.objectid) return k.objectid > m_filter.key.objectid;
  return (m_filter.mode & kMatchType) && k.type > m_filter.key.type;
}

void CBtrTree::SetFilter(const BtrSearchKey& filter) {
  m_filter = filter;
  m_started = false;
}

// Expects a preceding Search to have placed the path; that item itself is not handed out again.
void CBtrTree::ContinueFrom(const BtrSearchKey& filter) {
  m_filter = filter;
  m_started = true;
}

Status CBtrTree::Next(BtrItem* item) {
  Status s;
  if (!m_started) {
    m_started = true;
    if ((m_filter.mode & kSearchAny) == kSearchAny) {
      BtrSearchKey first = m_filter;
      // Only an at-least filter keeps its offset as the starting point. Offset 500 with
      // kSearchCeil starts at 500 or above, with kSearchExact at the object's first item of that
      // type.
      if (!(first.mode & kMatchAtLeast)) first.key.offset = 0;
      first.mode = kSearchCeil;
      return Search(first, item);
    }
    if (!m_path[0].loaded) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
    s = First();
  } else {
    if (!Leaf().loaded || Leaf().index >= Leaf().count) return kErrKeyNotFound;
    s = StepNext();
  }
  // Bounded by the tree's items: every step moves forward.
  while (s == kOk) {
    const BtrItem current = ItemAt(Leaf(), Leaf().index);
    if (Passes(current.key)) {
      if (item) *item = current;
      return kOk;
    }
    if (Above(current.key)) return kErrKeyNotFound;
    s = StepNext();
  }
  return s;
}

Status CBtrTree::CountInodes(u64* count) {
  if (!count) return kErrInvalidArgument;
  *count = 0;
  // Without an object part the walk covers the whole tree, and it replaces any filter and position
  // the tree had.
  SetFilter(BtrSearchKey{BtrKey{0, kInodeItem, 0}, kMatchType});
  Status s;
  BtrItem item;
  while ((s = Next(&item)) == kOk) ++*count;
  return s == kErrKeyNotFound ? kOk : s;
}

}  // namespace TORV::Btrfs
