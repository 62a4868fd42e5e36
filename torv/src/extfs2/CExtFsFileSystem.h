#pragma once
// The ext2/ext3/ext4 file system as the engine sees it: Init mounts a device
// through the ext superblock (read-write, read-only or refused, with the out
// flags saying why) and opens the root directory.
#include "unixfs/CUnixFileSystem.h"

namespace TORV::ExtFS2 {

class CExtSuperBlock;

// Init option: the journal must not be replayed.
inline constexpr u32 kOptionNoReplay = 0x80;

class CExtFsFileSystem : public CUnixFileSystem {
 public:
  // A new file system, or null when memory runs out.
  static CFileSystem* Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                             api::ILog* log);
  Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) override;
  const char* GetFsName() override;
  u32 GetFsType() override { return kFsTypeExt2; }
  void GetVersion(u8* major, u8* minor) override;
  const u8* GetVolumeId(u32* length) override;
  const char* GetVolumeName(u32* length) override;
  bool IsDirty() override;
  void SetDirty(bool dirty) override;
  u64 GetMaxFileSize() override;
  u32 GetMaxNameLength() override { return 255; }
  CUnixDir* NewDirObject() override;
  CExtSuperBlock* Ext() const;

 private:
  CExtFsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log);
  bool m_initialised = false;
};

}  // namespace TORV::ExtFS2
