#pragma once
// One Btrfs B-tree opened at its root: keyed search, in-order iteration with
// a filter, and the path of node copies that both reuse. Item data handed
// out stays valid until the next search or step on the same tree.
#include "btrfs/BtrFormat.h"
#include "unixfs/UMemBased.h"

namespace TORV::Btrfs {

class CBtrFsSuperBlock;

// Which parts of a key a search compares.
inline constexpr u8 kMatchObject = 0x1;
inline constexpr u8 kMatchType = 0x2;
inline constexpr u8 kMatchAtMost = 0x4;   // last item not above the key
inline constexpr u8 kMatchAtLeast = 0x8;  // first item not below the key
inline constexpr u8 kMatchOffset = 0x10;  // exact offset
inline constexpr u8 kSearchAny = kMatchObject | kMatchType;                     // 3
inline constexpr u8 kSearchFloor = kMatchObject | kMatchType | kMatchAtMost;    // 7
inline constexpr u8 kSearchCeil = kMatchObject | kMatchType | kMatchAtLeast;    // 11
inline constexpr u8 kSearchExact = kMatchObject | kMatchType | kMatchOffset;    // 19

struct BtrSearchKey {
  BtrKey key;
  u8 mode = kSearchExact;
};

// One item as the tree hands it out.
struct BtrItem {
  BtrKey key;
  const u8* data = nullptr;
  u32 size = 0;
};

// One level of the current path: a private copy of the node's item area.
struct CBtrNode {
  u64 logical = 0;
  u64 generation = 0;
  u8 level = 0;
  u32 count = 0;
  u32 index = 0;  // current entry
  u8* items = nullptr;
  bool loaded = false;
};

class CBtrTree : public UMemBased {
 public:
  CBtrTree(CBtrFsSuperBlock* superBlock, u64 id);
  ~CBtrTree();
  CBtrTree(const CBtrTree&) = delete;
  CBtrTree& operator=(const CBtrTree&) = delete;

  // Loads the root node at a logical address.
  Status Open(u64 logical, u8 level);
  u64 Id() const { return m_id; }
  u64 RootAddress() const { return m_path[0].logical; }
  u8 RootLevel() const { return m_rootLevel; }

  // 0, kErrKeyNotFound when no item matches, or an error. A search with
  // object and type but no offset part finds the first such item.
  Status Search(const BtrSearchKey& key, BtrItem* item);
  // Search, then a copy of at most `capacity` bytes of the item's data.
  Status SearchCopy(const BtrSearchKey& key, void* buffer, u32 capacity, u32* copied);

  // Iteration: the filter's object and type (by its mode) must match. The
  // first Next after SetFilter starts at the filter's first item; after
  // ContinueFrom it steps on from the current item.
  void SetFilter(const BtrSearchKey& filter);
  void ContinueFrom(const BtrSearchKey& filter);
  Status Next(BtrItem* item);
  // The number of INODE_ITEM items in the tree.
  Status CountInodes(u64* count);

  // Reference count kept by the tree cache; the key under which the root
  // tree lists this tree and the directory inode its ROOT_ITEM names.
  u32 refs = 0;
  BtrKey rootKey;
  u64 rootDirId = kRootDirInode;

 private:
  u32 Height() const { return m_rootLevel + 1u; }
  CBtrNode& Leaf() { return m_path[m_rootLevel]; }
  Status LoadNode(u32 depth, u64 logical);
  BtrKey KeyAt(const CBtrNode& n, u32 i) const;
  u64 ChildAt(const CBtrNode& n, u32 i) const;
  BtrItem ItemAt(const CBtrNode& n, u32 i) const;
  // Index of the last key not above k (-1 when none).
  i64 Floor(const CBtrNode& n, const BtrKey& k) const;
  // Index of the first key not below k (count when none).
  u32 Ceil(const CBtrNode& n, const BtrKey& k) const;
  Status SearchLeaf(const BtrKey& k, u8 mode, bool shortcut, bool* accepted);
  Status DescendTo(const BtrKey& k, u8 mode);
  Status StepNext();
  Status First();
  bool Passes(const BtrKey& k) const;
  bool Above(const BtrKey& k) const;

  CBtrFsSuperBlock* m_sb;
  api::IMemoryManager* m_memory;
  u64 m_id;
  u8 m_rootLevel = 0;
  u32 m_itemBytes = 0;
  CBtrNode m_path[kMaxLevel + 1];
  BtrSearchKey m_filter;
  bool m_started = false;
};

}  // namespace TORV::Btrfs
