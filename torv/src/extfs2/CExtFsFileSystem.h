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
  // The UUID and the label (up to the superblock's 16 UTF-8 bytes) reach the
  // disk at once, in every superblock copy; a longer label is kErrNameTooLong.
  Status SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name, u32 newState) override;
  bool IsDirty() override;
  void SetDirty(bool dirty) override;
  u64 GetMaxFileSize() override;
  u32 GetMaxNameLength() override { return 255; }
  Status GetVolumeCounts(VolumeCounts* counts) override;
  CUnixDir* NewDirObject() override;
  CExtSuperBlock* Ext() const;

  // Bit b of the answer stands for block b, also where the ext bitmap starts
  // at the first data block (1 on 1024-byte-block volumes).
  Status OnVolumeBitmap() override;
  // Bad-block list (the runs of inode 1) and the largest block count.
  Status OnBadBlocks() override;
  Status OnQueryGrowLimit() override;
  // Resizing belongs to the legacy ext driver: these requests are handed to
  // it, and volumes it does not serve answer kErrResizeNotHere up front.
  Status OnGrow() override;
  Status OnQueryShrinkLimit() override;
  Status OnShrink() override;
  static constexpr Status kErrResizeNotHere = 0xA0001029;

 private:
  CExtFsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log);
  Status ResizableHere();
  // Flushes, runs the request in the legacy driver on the same devices and,
  // for a resize, drops the caches unwritten and reads the volume again.
  Status HandOver(u32 code);
  bool m_initialised = false;
  // Inodes cached once the root is open: more mean other objects are open.
  u32 m_mountInodes = 0;
};

}  // namespace TORV::ExtFS2
