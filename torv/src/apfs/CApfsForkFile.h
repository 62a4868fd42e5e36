#pragma once
// A second file object over an open file's inode whose data are the inode's
// "com.apple.ResourceFork" attribute rather than its data stream. Sizes and
// reads are the fork's; nothing of it maps to device blocks the caller could
// read directly, so mapping answers "forbidden" and reads go through Read.
#include "unixfs/CUnixFile.h"

namespace TORV::apfs {

class CApfsInode;
struct XattrEntry;

class CApfsForkFile : public CUnixFile {
 public:
  explicit CApfsForkFile(CUnixFileSystem* fs) : CUnixFile(fs) {}

  Status GetObjectInfo(FileInfo* info) override;
  Status GetSize(u64* size, u64* validSize, u64* allocated) override;
  Status Read(const u64* position, u32* done, void* buffer, u32 bytes) override;
  Status Write(const u64*, u32* done, const void*, u32) override;
  Status ReadLink(void*, u32, u32*) override { return kErrWrongType; }
  Status GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) override;
  Status GetMapRange(const u64* vbo, const u64* bytes, u32 flags, MapRangeInfo* info) override;

 private:
  CApfsInode* Inode() const;
  // The fork's entry in the inode's attribute cache, looked up on each use:
  // the cache belongs to the inode and the pointer is not kept.
  const XattrEntry* Fork() const;
};

}  // namespace TORV::apfs
