#pragma once
// One loaded inode, shared by every open object that refers to it and kept in
// the superblock's inode cache while it has references.
#include "unixfs/FileInfo.h"
#include "unixfs/ICacheable.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV {

class CUnixSuperBlock;

class CUnixInode : public UMemBased, public ICacheable {
 public:
  CUnixInode(const CUnixInode&) = delete;
  CUnixInode& operator=(const CUnixInode&) = delete;

  u64 GetId() const { return m_id; }
  u64 CacheId() const override { return m_id; }
  void Destroy() override { delete this; }

  // Adds one reference (the cache hands out one per GetInode).
  void AddRef() { ++m_refCount; }
  u32 RefCount() const { return m_refCount; }
  // Drops one reference; at zero the inode leaves the inode cache and is
  // destroyed. A release without reference is refused with kErrInvalidArgument.
  virtual Status Release();

  virtual bool IsCompressed() = 0;
  virtual Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) = 0;
  // Maps count file blocks from firstBlock: the device block of the first one
  // (all ones for a hole) and the length of the run that follows.
  virtual Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run,
                            bool allocate) = 0;
  virtual Status GetInfo(FileInfo* info, bool clear) = 0;
  virtual Status SetInfo(const FileInfo* info, u32 mask) = 0;
  virtual u16 GetMode() = 0;
  // Driver flag: the file's blocks may not be mapped (GetMap answers kMapForbidden).
  virtual bool HasDriverFlag() = 0;
  virtual u32 GetFlags() = 0;
  virtual u64 GetAllocatedBlocks() = 0;
  virtual u64 GetSize() = 0;
  virtual Status SetSize(u64 size) = 0;
  // Sets the size without writing anything (range mapping beyond the end).
  virtual void SetSizeInMemory(u64 size) { (void)size; }
  // A data write or a size change moves the modification and change times to
  // now; a format that keeps no such times has nothing to do.
  virtual void StampModified() {}
  virtual Status Flush() = 0;
  virtual Status EnumXattr(void* buffer, u32 size, u32* total) = 0;
  virtual Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size,
                          u32* length) = 0;
  virtual Status SetXattr(const char* name, u32 nameBytes, const void* data, u32 size,
                          u32 flags) = 0;

  bool IsDirty() const { return m_dirty; }
  CUnixSuperBlock* GetSuperBlock() const { return m_superBlock; }

  // Frees runs of a block list through the superblock (drivers that write);
  // the list is zeroed afterwards.
  Status FreeBlockList(u32* blocks, u32 count, u32 flags);

 protected:
  CUnixInode(CUnixSuperBlock* superBlock, u64 id);
  virtual ~CUnixInode() = default;

  api::IMemoryManager* m_memory = nullptr;
  u64 m_id = 0;
  u32 m_refCount = 0;
  bool m_dirty = false;
  CUnixSuperBlock* m_superBlock = nullptr;
};

}  // namespace TORV
