#pragma once
// The read-only Btrfs file system the probe creates for type 0x8000.
#include "unixfs/CUnixFileSystem.h"

namespace TORV::Btrfs {

class CBtrFsSuperBlock;

class CBtrFsFileSystem : public CUnixFileSystem {
 public:
  // A new file system, or null when memory runs out.
  static CBtrFsFileSystem* Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                  api::ILog* log);

  Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) override;
  Status SetVolumeInfo(const void*, u32, u32, const void*, u32) override { return kErrReadOnly; }
  Status OpenById(u64 id, CFSObject** out, u32 followLink) override;
  // An id names its subvolume's tree too: the default tree's objects (the
  // root's) show their plain inode numbers, every other tree's keep the
  // tree, so that two subvolumes' numbers never meet.
  u64 ObjectNumber(u64 id) override;
  const char* GetFsName() override { return "Btrfs v4.10.2"; }
  u32 GetFsType() override { return kFsTypeBtrfs; }
  void GetVersion(u8* major, u8* minor) override;
  const u8* GetVolumeId(u32* length) override;
  const char* GetVolumeName(u32* length) override;
  bool IsDirty() override { return false; }
  void SetDirty(bool) override {}
  u64 GetMaxFileSize() override { return ~0ULL; }
  u32 GetMaxNameLength() override { return 255; }
  CUnixDir* NewDirObject() override;
  CUnixFile* NewFileObject() override;

  Status OnRetrievalPointers() override;
  Status OnFsInfo() override;
  Status OnGetDirty() override { return kErrNotSupported; }
  Status OnSetDirty() override { return kErrNotSupported; }
  Status OnClearDirty() override { return kErrNotSupported; }
  Status OnQueryGrowLimit() override { return kErrNotSupported; }
  Status OnGrow() override { return kErrNotSupported; }
  Status OnQueryShrinkLimit() override { return kErrNotSupported; }
  Status OnShrink() override { return kErrNotSupported; }
  Status OnBadBlocks() override { return kErrNotSupported; }
  Status OnOpenResourceFork() override { return kOk; }
  Status OnListInodes() override { return kOk; }

  CBtrFsSuperBlock* Btr() const;

 private:
  CBtrFsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log);
  Status OpenBtrRoot();
  Status NewRootObject(CUnixDir** out);
};

}  // namespace TORV::Btrfs
