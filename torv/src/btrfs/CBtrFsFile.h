#pragma once
// A Btrfs file (anything that is not a directory): reads through its inode's
// extents, maps file offsets to the device, holds its tree while open.
#include "unixfs/CUnixFile.h"

namespace TORV::Btrfs {

class CBtrTree;

class CBtrFsFile : public CUnixFile {
 public:
  explicit CBtrFsFile(CUnixFileSystem* fs) : CUnixFile(fs) {}

  Status Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding, const void* name, u32 units) override;
  Status GetObjectInfo(FileInfo* info) override;
  // A read shorter than asked leaves a zero byte after the data.
  Status Read(const u64* position, u32* done, void* buffer, u32 bytes) override;
  Status GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) override;

 protected:
  ~CBtrFsFile() override;

 private:
  CBtrTree* m_tree = nullptr;
  bool m_holdsTree = false;
};

}  // namespace TORV::Btrfs
