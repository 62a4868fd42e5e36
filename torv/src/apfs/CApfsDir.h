#pragma once
// A directory of the served APFS volume.
#include "unixfs/CUnixDir.h"

namespace TORV::apfs {

class CApfsDir : public CUnixDir {
 public:
  explicit CApfsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

  // Directory records are read by later work on this class: until then a
  // directory lists nothing and finds no name.
  Status FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) override;
  Status LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) override;
  Status NewEnumerator(u32 flags, CEntryNumerator** out) override;
};

}  // namespace TORV::apfs
