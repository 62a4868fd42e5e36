#pragma once
// A directory of the served APFS volume: listing and lookup through the
// directory records of its enumerators.
#include "unixfs/CUnixDir.h"

namespace TORV::apfs {

class CApfsDir : public CUnixDir {
 public:
  explicit CApfsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

  // The next entry with its inode's information; an entry whose inode cannot
  // be loaded is logged and passed over in a listing.
  Status FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) override;
  // Finds a name by hash (or bytes) and then by its exact bytes.
  Status LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) override;
  Status NewEnumerator(u32 flags, CEntryNumerator** out) override;
  // Child count from the inode; files are not counted apart.
  Status GetDirInfo(bool* isEmpty, u32* subdirs, u32* files) override;
};

}  // namespace TORV::apfs
