#pragma once
// An APFS inode of one volume: its inode record from the file-system tree.
// Engine inode numbers carry the volume slot in the top byte and the APFS
// object id in the low 56 bits.
#include "unixfs/CUnixInode.h"

namespace TORV::apfs {

class CApfsSuperBlock;
class CApfsVolume;

inline constexpr u64 kInodeIdMask = 0x00FFFFFFFFFFFFFFULL;

class CApfsInode : public CUnixInode {
 public:
  CApfsInode(CApfsSuperBlock* superBlock, CApfsVolume* volume, u64 id);

  // Reads the inode record; kErrNotFound when the tree has none.
  Status Load();

  bool IsCompressed() override { return false; }
  Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) override;
  Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) override;
  Status GetInfo(FileInfo* info, bool clear) override;
  Status SetInfo(const FileInfo*, u32) override { return kErrReadOnly; }
  u16 GetMode() override { return m_mode; }
  bool HasDriverFlag() override { return false; }
  u32 GetFlags() override { return static_cast<u32>(m_internalFlags); }
  u64 GetAllocatedBlocks() override { return 0; }
  u64 GetSize() override { return 0; }
  Status SetSize(u64) override { return kErrReadOnly; }
  Status Flush() override { return kOk; }
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  Status SetXattr(const char*, u32, const void*, u32, u32) override { return kErrReadOnly; }

  CApfsVolume* Volume() const { return m_volume; }
  u64 ObjectId() const { return m_id & kInodeIdMask; }
  u64 ParentId() const { return m_parent; }
  u32 ChildCount() const { return m_children; }

 private:
  CApfsVolume* m_volume;
  u64 m_parent = 0;
  u64 m_times[4] = {};  // creation, modification, change, access (APFS nanoseconds)
  u64 m_internalFlags = 0;
  u32 m_children = 0;  // child count of a directory, link count of a file
  u32 m_owner = 0;
  u32 m_group = 0;
  u16 m_mode = 0;
};

}  // namespace TORV::apfs
