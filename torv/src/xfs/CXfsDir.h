#pragma once
// An XFS directory: listing and lookup through its enumerators. The volume
// is read-only: creating, removing and renaming entries answer kErrReadOnly.
#include "unixfs/CUnixDir.h"

namespace TORV::Xfs {

class CXfsDir : public CUnixDir {
 public:
  explicit CXfsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

  Status FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) override;
  Status LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) override;
  // CSFEnumerator for a short-form directory, CBlockEnumerator otherwise.
  Status NewEnumerator(u32 flags, CEntryNumerator** out) override;
  Status Create(u32, const void*, u32, u32, const void*, u32, u64, CFSObject**) override { return kErrReadOnly; }
  Status Unlink(u32, const void*, u32) override { return kErrReadOnly; }
  Status Rename(u32, const void*, u32, CDir*, u32, const void*, u32) override { return kErrReadOnly; }
};

}  // namespace TORV::Xfs
