#pragma once
// A file (or symbolic link, device, FIFO, socket) of the legacy ext driver,
// read and written through the driver's own file routines over the
// library's volume.
#include <ext2fs/ext2fs.h>

#include "ext2fs/lib/ext2fs/TvFile.h"
#include "unixfs/CFSObject.h"

namespace TORV::ExtFS {

class CExtFileSystem;
class CExtDir;

class CExtFile : public CFile {
 public:
  // A file object for an inode, or null when memory runs out; *status tells why.
  static CExtFile* Create(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent, const char* utf8, u32 length,
                          Status* status);

  Status GetObjectInfo(FileInfo* info) override;
  Status SetObjectInfo(const FileInfo* info, u32 mask) override;
  u64 GetId() override { return m_ino; }
  u64 GetParentId() override;
  Status Flush(bool release) override;
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  Status SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags) override;

  Status ReadLink(void* buffer, u32 size, u32* length) override;
  Status GetSize(u64* size, u64* validSize, u64* allocated) override;
  Status SetSize(const u64* size, u32 reserved, u64* allocated) override;
  Status Read(const u64* position, u32* done, void* buffer, u32 bytes) override;
  Status Write(const u64* position, u32* done, const void* buffer, u32 bytes) override;
  Status GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) override;
  Status GetMapRange(const u64* vbo, const u64* bytes, u32 flags, MapRangeInfo* info) override;
  Status Init(u64, CUnixDir*, CUnixInode*, u32, const void*, u32) override { return kErrNotSupported; }

 private:
  CExtFile(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent);
  ~CExtFile() override;
  // kErrAccessDenied for an encrypted file or link, whose data is neither
  // read, changed nor mapped without the key (which this driver never has).
  Status Encrypted();
  // kErrAccessDenied (logged) unless the inode is a regular file: only those
  // take bytes and sizes from callers.
  Status RefuseUnlessRegular(const char* what);
  // A short link keeps its target in the inode's block array, not in a block.
  bool InlineLink() const;
  // The largest size this file can take (by its extents flag).
  Status MaxSize(u64* max);

  CExtFileSystem* m_owner;
  // The parent's inode number (0 for none): kept by number, so a parent
  // closed first leaves nothing dangling.
  ext2_ino_t m_parentIno;
  ext2_ino_t m_ino;
  TvFile* m_file = nullptr;
};

}  // namespace TORV::ExtFS
