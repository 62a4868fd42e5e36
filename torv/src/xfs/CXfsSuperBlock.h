#pragma once
// An XFS volume opened read-only: the primary superblock, every allocation
// group's headers, inode placement and the inode cache, and the volume bitmap.
#include "unixfs/CFileSystem.h"
#include "unixfs/CUnixSuperBlock.h"
#include "xfs/CXfsBitmap.h"
#include "xfs/CXfsGroup.h"
#include "xfs/XfsFormat.h"

namespace TORV::Xfs {

// Init output flags (volume-state bits the service reports).
inline constexpr u32 kInitFlagUnsupportedFeatures = kInitOutUnsupportedFeatures;
inline constexpr u32 kInitFlagReadOnlySupport = kInitOutReadOnlySupport;

class CXfsSuperBlock : public CUnixSuperBlock {
 public:
  CXfsSuperBlock(api::IMemoryManager* memory, api::ILog* log);
  ~CXfsSuperBlock() override;

  Status Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time, u32* outFlags) override;
  // Only copy 0 (the primary superblock) is served: another index answers
  // kErrNotSupported when notSupportedForCopies is set, else kErrInvalidArgument.
  Status InitCopy(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time, u32* outFlags,
                  u32 copyIndex, bool notSupportedForCopies);
  const void* GetSuperBlockData() override { return &m_info; }
  Status Flush() override;
  u64 GetFreeBlocks() override { return m_info.fdblocks; }
  u64 GetTotalBlocks() override { return m_info.dblocks; }
  u64 GetTotalObjects() override { return m_info.icount; }
  u64 GetFreeObjects() override { return m_info.ifree; }
  Status ReadBitmap(void* dst, u32 byteOffset, u32 bytes) override;
  Status FreeBlocks(u64, u64) override { return kErrReadOnly; }

  // Linear block and byte offset in it of an inode; kErrCorrupt for a number
  // outside the groups.
  Status LocateInode(u64 ino, u64* block, u32* offset) const;
  // Linear block of a file-system block number; false when it lies outside the volume.
  bool LinearBlock(u64 fsBlock, u64* linear) const;

  const SuperBlockInfo& Info() const { return m_info; }
  bool IsV5() const { return m_info.IsV5(); }
  bool HasFileType() const { return m_info.HasFileType(); }
  u32 SectorSize() const { return m_sectorSize; }
  u32 SectorsPerBlock() const { return m_sectorsPerBlock; }
  u32 InodeSize() const { return m_info.inodeSize; }
  u32 GroupCount() const { return m_groupCount; }
  const CXfsGroup& Group(u32 index) const { return m_groups[index]; }
  bool IsInitialised() const { return m_initialised; }

 protected:
  Status LoadInode(u64 id, bool create, CUnixInode** out) override;

 private:
  Status CheckGeometry();
  void TraceParameters();

  SuperBlockInfo m_info{};
  u32 m_sectorSize = 0;
  u32 m_sectorsPerBlock = 0;
  u32 m_groupCount = 0;
  CXfsGroup* m_groups = nullptr;
  CXfsBitmap* m_bitmap = nullptr;
  bool m_initialised = false;
};

}  // namespace TORV::Xfs
