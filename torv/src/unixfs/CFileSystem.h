#pragma once
// A mounted file system as callers see it (volume probe, engine volume wrapper).
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace TORV {

class CFSObject;
class CDir;

// File-system type bits.
inline constexpr u32 kFsTypeExt2 = 0x40;
inline constexpr u32 kFsTypeXfs = 0x2000;
inline constexpr u32 kFsTypeBtrfs = 0x8000;
inline constexpr u32 kFsTypeApfs = 0x10000;
// A type bit the service's volume kinds know, reported by no driver of this engine.
inline constexpr u32 kFsType20 = 0x20;
// Type bits of drivers that cannot write; the service serves them read-only.
inline constexpr u32 kReadOnlyFsTypes = kFsTypeXfs | kFsTypeBtrfs | kFsTypeApfs;

// Out-flags of Init that callers outside the engine read.
inline constexpr u32 kInitOutUnsupportedFeatures = 0x100000;
inline constexpr u32 kInitOutReadOnlySupport = 0x200000;
inline constexpr u32 kInitOutReplayNotAllowed = 0x400000;
inline constexpr u32 kInitOut800000 = 0x800000;  // ext: bigalloc

// Control codes of IoControl.
enum ControlCode : u32 {
  kIoFsType = 1,
  kIoVolumeBitmap = 10,
  kIoVersion = 11,
  kIoVolumeSize = 12,
  kIoBlockToOffset = 13,
  kIoOffsetToBlock = 14,
  kIoGetDirty = 16,
  kIoSetDirty = 17,
  kIoClearDirty = 18,
  kIoFsInfo = 21,
  kIoQueryGrowLimit = 29,
  kIoGrow = 30,
  kIoQueryShrinkLimit = 33,
  kIoShrink = 34,
  kIoBadBlocks = 40,
  kIoRetrievalPointers = 51,
  kIoObjectSizes = 89,
  kIoOpenResourceFork = 140,
  kIoListInodes = 512,
};

// Size of the file-system information record of kIoFsInfo.
inline constexpr u32 kFsInfoRecordSize = 192;

// What a statfs shows of a volume beyond GetVolumeInfo.
struct VolumeCounts {
  u64 reservedBlocks = 0;  // free blocks kept for the superuser, in GetVolumeInfo's blocks
  u64 totalObjects = 0;    // 0: the volume has no fixed number of objects (inodes)
  u64 freeObjects = 0;
};

class CFileSystem : public UMemBased {
 public:
  CFileSystem(const CFileSystem&) = delete;
  CFileSystem& operator=(const CFileSystem&) = delete;

  virtual void Release() { delete this; }
  virtual Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options,
                      u32* outFlags) = 0;
  virtual Status ReInit(u32 options, u32* outFlags) = 0;
  virtual Status Flush(bool flushDevice) = 0;
  // Every pointer may be null.
  virtual Status GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* idBuffer,
                               u32 idBufferSize, u32* idLength, u32 nameEncoding,
                               void* nameBuffer, u32 nameBufferUnits, u32* state,
                               u32* sectorSize) = 0;
  // The number a program sees for the object of an id the file system gave:
  // the volume's own inode number, the same for every name of a hard-linked
  // file. Ids that carry more than that number say where they keep it.
  virtual u64 ObjectNumber(u64 id) { return id; }
  // No reserve and no fixed number of objects, unless a driver knows better.
  virtual Status GetVolumeCounts(VolumeCounts* counts) {
    if (counts) *counts = VolumeCounts{};
    return kOk;
  }
  virtual Status SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name,
                               u32 newState) = 0;
  virtual Status IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                           u32* returned) = 0;
  virtual Status OpenById(u64 id, CFSObject** out, u32 followLink) = 0;
  virtual const char* GetFsName() = 0;
  virtual u32 GetFsType() = 0;
  virtual void GetVersion(u8* major, u8* minor) = 0;
  virtual const u8* GetVolumeId(u32* length) = 0;
  virtual const char* GetVolumeName(u32* length) = 0;
  virtual bool IsDirty() = 0;
  virtual void SetDirty(bool dirty) = 0;
  virtual u64 GetMaxFileSize() = 0;
  virtual u32 GetMaxNameLength() = 0;

  // The root directory, owned by the file system (none before Init).
  virtual CDir* GetRoot() = 0;

  // Control handlers: each reads the current request kept by IoControl.
  virtual Status OnRetrievalPointers() = 0;
  virtual Status OnVolumeBitmap() = 0;
  virtual Status OnBlockToOffset() = 0;
  virtual Status OnVolumeSize() = 0;
  virtual Status OnOffsetToBlock() = 0;
  virtual Status OnObjectSizes() = 0;
  virtual Status OnFsType() = 0;
  virtual Status OnVersion() = 0;
  virtual Status OnGetDirty() = 0;
  virtual Status OnSetDirty() = 0;
  virtual Status OnClearDirty() = 0;
  virtual Status OnFsInfo() = 0;
  virtual Status OnOpenResourceFork() = 0;
  virtual Status OnBadBlocks() = 0;
  virtual Status OnListInodes() = 0;
  virtual Status OnQueryGrowLimit() = 0;
  virtual Status OnGrow() = 0;
  virtual Status OnQueryShrinkLimit() = 0;
  virtual Status OnShrink() = 0;

 protected:
  CFileSystem() = default;
  virtual ~CFileSystem() = default;
};

}  // namespace TORV
