#pragma once
// A Btrfs directory: entries in DIR_INDEX order, lookups by name hash with
// the stored names compared, and subvolume entries crossed into their trees.
#include "btrfs/BtrFormat.h"
#include "unixfs/CUnixDir.h"

namespace TORV::Btrfs {

class CBtrFsSuperBlock;
class CBtrTree;

class CBtrFsDir : public CUnixDir {
 public:
  explicit CBtrFsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

  // Common set-up, then the tree the inode lives in (a cache reference for
  // a tree other than the default one) and the snapshot flag.
  Status Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding, const void* name, u32 units) override;
  Status GetObjectInfo(FileInfo* info) override;

  Status Create(u32, const void*, u32, u32, const void*, u32, u64, CFSObject**) override { return kErrReadOnly; }
  Status Unlink(u32, const void*, u32) override { return kErrReadOnly; }
  Status Rename(u32, const void*, u32, CDir*, u32, const void*, u32) override { return kErrReadOnly; }

  Status FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) override;
  Status LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) override;
  Status NewEnumerator(u32 flags, CEntryNumerator** out) override;

  void MarkRoot() { m_isRoot = true; }
  bool IsSnapshot() const { return m_snapshot; }
  CBtrTree* Tree() const { return m_tree; }

 protected:
  ~CBtrFsDir() override;

 private:
  CBtrFsSuperBlock* Sb() const;
  // The engine id of an entry's location; subvolume entries name the
  // directory inode of their tree.
  Status ResolveEntry(const DirEntry& entry, u64* id);

  CBtrTree* m_tree = nullptr;
  bool m_holdsTree = false;
  bool m_snapshot = false;
  bool m_isRoot = false;
};

}  // namespace TORV::Btrfs
