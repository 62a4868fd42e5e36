#pragma once
// The common file: size, clamped reads, link text and block mapping.
#include "unixfs/CFSObject.h"
#include "unixfs/CReadAhead.h"

namespace TORV {

class CUnixFile : public CFile {
 public:
  explicit CUnixFile(CUnixFileSystem* fs) : CFile(fs) {}

  Status Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding, const void* name,
              u32 units) override;
  Status GetObjectInfo(FileInfo* info) override;
  Status SetObjectInfo(const FileInfo* info, u32 mask) override;
  Status ReadLink(void* buffer, u32 size, u32* length) override;
  Status GetSize(u64* size, u64* validSize, u64* allocated) override;
  Status SetSize(const u64* size, u32 reserved, u64* allocated) override;
  // Reads below the file size only; a read that cannot deliver them all fails.
  Status Read(const u64* position, u32* done, void* buffer, u32 bytes) override;
  Status Write(const u64* position, u32* done, const void* buffer, u32 bytes) override;
  Status GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) override;
  Status GetMapRange(const u64* vbo, const u64* bytes, u32 flags, MapRangeInfo* info) override;

 private:
  // kErrAccessDenied (logged) unless the inode is a regular file: only those
  // take bytes and sizes from callers.
  Status RefuseUnlessRegular(const char* what) const;
  // Announces to the device where the file bytes [from, from + length) lie.
  void Announce(u64 from, u64 length);
  // Where the file bytes at vbo lie on the device, whatever GetMap may tell a
  // caller: the mapping of a regular, uncompressed file.
  Status MapBlocks(u64 vbo, u64 bytes, bool allocate, MapInfo* info);

  CReadAhead m_readAhead;
};

}  // namespace TORV
