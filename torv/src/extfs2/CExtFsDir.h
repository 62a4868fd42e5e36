#pragma once
// An ext directory: listing and lookup through its enumerator (names are
// matched by their bytes; the hashed index is not consulted).
#include "unixfs/CUnixDir.h"

namespace TORV::ExtFS2 {

class CExtFsDir : public CUnixDir {
 public:
  explicit CExtFsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}
  // The next entry with its inode's record; an entry whose inode cannot be
  // loaded is logged and passed over in a listing.
  Status FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) override;
  Status LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) override;
  Status NewEnumerator(u32 flags, CEntryNumerator** out) override;
};

}  // namespace TORV::ExtFS2
