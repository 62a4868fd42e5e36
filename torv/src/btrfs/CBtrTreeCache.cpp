/*
 * Shares opened subvolume trees through a reference count, in an array sorted by id. Open returns
 * a tree already present, or looks up its root item, opens it and inserts it with one reference.
 * Release gives one reference back and deletes the tree with the last. The default tree passes
 * through uncounted, so callers can pair Open and Release without telling it apart.
 */
#include "btrfs/CBtrTreeCache.h"

#include "btrfs/CBtrFsSuperBlock.h"
#include "btrfs/CBtrTree.h"
#include "unixfs/Log.h"

namespace TORV::Btrfs {

CBtrTreeCache::CBtrTreeCache(CBtrFsSuperBlock* superBlock) : m_sb(superBlock) {}

CBtrTreeCache::~CBtrTreeCache() {
  // Deletes whatever is left, whatever its count, so no borrowed tree may be used after the cache
  // is gone.
  for (u32 i = 0; i < m_count; ++i) delete m_trees[i];
  if (m_trees) m_sb->Memory()->Free(m_trees);
}

Status CBtrTreeCache::Open(u64 id, CBtrTree** out) {
  api::ILog* log = m_sb->Log();
  if (!out) return TORV_FAIL(log, kErrInvalidArgument);
  *out = nullptr;
  if (m_sb->DefaultTree() && id == m_sb->DefaultTree()->Id()) {
    *out = m_sb->DefaultTree();
    return kOk;
  }
  u32 at = 0;
  while (at < m_count && m_trees[at]->Id() < id) ++at;
  if (at < m_count && m_trees[at]->Id() == id) {
    ++m_trees[at]->refs;
    *out = m_trees[at];
    return kOk;
  }
  BtrItem item;
  Status s = m_sb->RootTree()->Search(BtrSearchKey{BtrKey{id, kRootItem, 0}, kSearchAny}, &item);
  if (s == kErrKeyNotFound) s = kErrInvalidArgument;
  if (s != kOk) return TORV_FAIL(log, s);
  RootItem root;
  if (Status d = DecodeRootItem(item.data, item.size, &root); d != kOk) return TORV_FAIL(log, d);
  // The search asked for offset 0, but the item found may have another offset, so the key kept is
  // the one found.
  const BtrKey rootKey = item.key;
  // Room is made before the tree is opened, so nothing can fail once it is. Capacity goes 8, 16,
  // 32.
  if (m_count == m_capacity) {
    const u32 capacity = m_capacity ? m_capacity * 2 : 8;
    auto** grown = static_cast<CBtrTree**>(m_sb->Memory()->Alloc(capacity * sizeof(CBtrTree*), 0));
    if (!grown) return TORV_FAIL(log, kErrNoMemory);
    if (m_count) m_sb->Memory()->Copy(grown, m_trees, m_count * sizeof(CBtrTree*));
    if (m_trees) m_sb->Memory()->Free(m_trees);
    m_trees = grown;
    m_capacity = capacity;
  }
  auto* tree = new (m_sb->Memory()) CBtrTree(m_sb, id);
  if (!tree) return TORV_FAIL(log, kErrNoMemory);
  if (Status o = tree->Open(root.bytenr, root.level); o != kOk) {
    delete tree;
    return TORV_FAIL(log, o);
  }
  tree->refs = 1;
  tree->rootKey = rootKey;
  tree->rootDirId = root.rootDirId;
  // With 256 and 258 present, 257 gets at = 1 and 258 moves to slot 2.
  for (u32 i = m_count; i > at; --i) m_trees[i] = m_trees[i - 1];
  m_trees[at] = tree;
  ++m_count;
  *out = tree;
  return kOk;
}

void CBtrTreeCache::AddRef(CBtrTree* tree) {
  if (tree && tree != m_sb->DefaultTree()) ++tree->refs;
}

void CBtrTreeCache::Release(CBtrTree* tree) {
  if (!tree || tree == m_sb->DefaultTree()) return;
  for (u32 i = 0; i < m_count; ++i) {
    if (m_trees[i] != tree) continue;
    if (tree->refs > 1) {
      --tree->refs;
      return;
    }
    for (u32 j = i; j + 1 < m_count; ++j) m_trees[j] = m_trees[j + 1];
    --m_count;
    delete tree;
    return;
  }
  TORV_TRACE(m_sb->Log(), kLogError, "Tree %llx released but not cached", static_cast<unsigned long long>(tree->Id()));
}

}  // namespace TORV::Btrfs
