#pragma once
// The XFS file system (type 0x2000): mounts a volume read-only and serves
// its directories and files through the common Unix layer.
#include "unixfs/CUnixFileSystem.h"

namespace TORV::Xfs {

class CXfsSuperBlock;

class CXfsFileSystem : public CUnixFileSystem {
 public:
  // A new file system, or null when memory runs out.
  static CXfsFileSystem* Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                api::ILog* log);

  Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) override;
  Status SetVolumeInfo(const void*, u32, u32, const void*, u32) override { return kErrReadOnly; }
  const char* GetFsName() override { return "xfs"; }
  u32 GetFsType() override { return kFsTypeXfs; }
  void GetVersion(u8* major, u8* minor) override;
  const u8* GetVolumeId(u32* length) override;
  const char* GetVolumeName(u32* length) override;
  bool IsDirty() override { return false; }
  void SetDirty(bool) override {}
  u64 GetMaxFileSize() override { return ~0ULL; }
  u32 GetMaxNameLength() override { return 256; }
  // Inodes are allocated as needed: as the kernel counts them, each free block
  // could still hold its share, up to the part of the volume inodes may take.
  Status GetVolumeCounts(VolumeCounts* counts) override;
  CUnixDir* NewDirObject() override;
  // The root directory is the superblock's root inode, not inode 2.
  u64 RootId() const override;

  CXfsSuperBlock* Volume() const;

 private:
  CXfsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log);

  char m_label[13] = {};
};

}  // namespace TORV::Xfs
