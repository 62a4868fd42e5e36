#pragma once
// Extended attributes of an inode: listing every name ("prefix.name\0"...)
// and reading one value, over the short-form fork (CSFAttrEnumerator) or the
// attribute blocks of a leaf, node or B-tree fork (CLeafAttrEnumerator).
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"
#include "xfs/XfsDaTree.h"

namespace TORV::Xfs {

class CXfsInode;

class CXfsAttrEnumerator : public UMemBased {
 public:
  // The enumerator for the inode's attribute-fork format.
  static Status Create(CXfsInode* inode, CXfsAttrEnumerator** out);
  void Release() { delete this; }

  // Every name; a null buffer only counts. kErrNotFound when there is none,
  // kErrMoreData when the buffer is too small (*length: bytes needed so far).
  Status List(u8* buffer, u32 size, u32* length);
  // One value; size 0 asks for its length. kErrNotFound, kErrMoreData
  // (*length: the value's length), kErrInvalidArgument for a name without a
  // namespace ("user.", "trusted.", "security.").
  Status Get(const char* name, u32 nameBytes, u8* buffer, u32 size, u32* length);

 protected:
  struct Entry {
    u8 flags;
    const u8* name;
    u32 nameLength;
    const u8* value;  // local value, or null for a remote one
    u32 valueLength;
    u32 valueBlock;  // first attribute block of a remote value
  };

  explicit CXfsAttrEnumerator(CXfsInode* inode) : m_inode(inode) {}
  virtual ~CXfsAttrEnumerator() = default;
  // Calls Visit for every entry until it asks to stop.
  virtual Status Walk() = 0;
  virtual Status ReadRemote(const Entry&, u8*) { return kErrCorrupt; }
  // Handles one entry; *stop is set once a get has found its name.
  Status Visit(const Entry& entry, bool* stop);
  bool Listing() const { return m_listing; }
  u32 WantedHash() const { return m_hash; }

  CXfsInode* m_inode;

 private:
  // Resets what a walk collects, for a list or a get into buffer.
  void Begin(bool listing, u8* buffer, u32 size);

  bool m_listing = false;
  u8* m_out = nullptr;
  u32 m_size = 0;
  u32 m_written = 0;
  Status m_status = kOk;
  bool m_found = false;
  const char* m_prefix = nullptr;  // with its dot
  u32 m_prefixLength = 0;
  const char* m_name = nullptr;    // after the dot
  u32 m_nameLength = 0;
  u32 m_hash = 0;
};

class CSFAttrEnumerator : public CXfsAttrEnumerator {
 public:
  explicit CSFAttrEnumerator(CXfsInode* inode) : CXfsAttrEnumerator(inode) {}

 protected:
  Status Walk() override;
};

class CLeafAttrEnumerator : public CXfsAttrEnumerator, private DaBlockReader {
 public:
  explicit CLeafAttrEnumerator(CXfsInode* inode) : CXfsAttrEnumerator(inode) {}

 protected:
  ~CLeafAttrEnumerator() override;
  Status Walk() override;
  Status ReadRemote(const Entry& entry, u8* out) override;

 private:
  Status ReadDaBlock(u64 block, u8* buffer) override;
  // Visits the entries of the leaf in m_block; *last gets the hash of its last entry.
  Status WalkLeaf(bool* stop, u32* lastHash, u32* forward);

  u8* m_block = nullptr;
  u8* m_remote = nullptr;
};

}  // namespace TORV::Xfs
