#pragma once
// Subvolume trees opened by id, shared by reference count and kept in id
// order. The default tree is never entered: it lives as long as the volume.
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV::Btrfs {

class CBtrFsSuperBlock;
class CBtrTree;

class CBtrTreeCache : public UMemBased {
 public:
  explicit CBtrTreeCache(CBtrFsSuperBlock* superBlock);
  ~CBtrTreeCache();
  CBtrTreeCache(const CBtrTreeCache&) = delete;
  CBtrTreeCache& operator=(const CBtrTreeCache&) = delete;

  // The tree with one more reference; opened from its ROOT_ITEM when new
  // (kErrInvalidArgument when the root tree does not list it).
  Status Open(u64 id, CBtrTree** out);
  void Release(CBtrTree* tree);
  void AddRef(CBtrTree* tree);
  u32 Count() const { return m_count; }

 private:
  CBtrFsSuperBlock* m_sb;
  CBtrTree** m_trees = nullptr;
  u32 m_count = 0;
  u32 m_capacity = 0;
};

}  // namespace TORV::Btrfs
