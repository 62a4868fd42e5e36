#pragma once
// The superblock of a mounted volume: device access, the inode cache and the
// block cache, and the volume-wide counters a driver reports.
//
// Bounds: the inode cache holds only inodes that have references (an inode
// leaves it when its last reference goes). The block cache holds the blocks
// in use plus fewer than `blockCacheLimit` idle ones; when the idle list
// reaches the limit, its oldest block is written back if dirty and dropped.
#include "unixfs/CCacheArray.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/ILog.h"
#include "unixfs/api/IStringManager.h"
#include "unixfs/api/ITime.h"

namespace TORV {

class CUnixInode;

class CUnixSuperBlock : public UMemBased {
 public:
  static constexpr u32 kDefaultBlockCacheLimit = 8192;

  CUnixSuperBlock(api::IMemoryManager* memory, api::ILog* log,
                  u32 blockCacheLimit = kDefaultBlockCacheLimit);
  CUnixSuperBlock(const CUnixSuperBlock&) = delete;
  CUnixSuperBlock& operator=(const CUnixSuperBlock&) = delete;
  // Flushes, then destroys every cached inode and block.
  virtual ~CUnixSuperBlock();

  // Driver's mount of its structures over the device.
  virtual Status Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
                      u32* outFlags) = 0;
  virtual const void* GetSuperBlockData() { return nullptr; }
  // Flushes every cached inode and writes every dirty block; always 0.
  virtual Status Flush();
  virtual u64 GetFreeBlocks() = 0;
  virtual u64 GetTotalBlocks() = 0;
  virtual u64 GetTotalObjects() = 0;
  virtual u64 GetFreeObjects() = 0;
  // The cached inode with one more reference, or a newly loaded one (LoadInode).
  virtual Status GetInode(u64 id, CUnixInode** out, bool create);
  virtual Status ReadBitmap(void* dst, u32 byteOffset, u32 bytes);
  // One device read of count blocks, bypassing the cache.
  virtual Status ReadBlocks(u64 block, void* buffer, u32 count);
  // Updates every cached copy, then one device write.
  virtual Status WriteBlocks(u64 block, const void* buffer, u32 count);
  // Makes what the flushes so far handed over one whole change on the disk
  // (a journalling driver commits it); called between operations only.
  // *durable is set when the commit itself ended with a device flush that
  // covered everything written before it (what it writes after that flush is
  // held by the log), so the caller's own device flush would add nothing.
  virtual Status Commit(bool* durable) {
    if (durable) *durable = false;
    return kOk;
  }
  // A change (one operation, or one step of an operation that proceeds in
  // steps) that may write up to `credits` metadata blocks starts; EndChange
  // ends it. Changes nest, and only the outermost counts: a journalling
  // driver commits what it holds before it, when the change might not fit
  // behind it, so that no transaction ever ends inside one. EndChange's
  // answer is the change's, when the work it finishes fails.
  // Credits of a change to a few records (a name, an inode, their bitmaps,
  // counters and tree nodes); a write asks WriteCredits for its bytes, and
  // writes are split into changes of at most kWriteChunkBlocks blocks.
  static constexpr u32 kEntryCredits = 64;
  static constexpr u32 kWriteChunkBlocks = 64;
  u32 WriteCredits(u32 bytes) const {
    const u32 blocks = m_blockSize ? bytes / m_blockSize + 2 : 2;
    // Every block may land in a group of its own (its bitmap and descriptor).
    return 16 + 2 * blocks;
  }
  virtual Status BeginChange(u32 credits) {
    (void)credits;
    return kOk;
  }
  virtual Status EndChange() { return kOk; }
  virtual Status FreeBlocks(u64 firstBlock, u64 count);
  // One device read.
  virtual Status ReadBytes(u64 offset, void* buffer, u32 bytes);
  // Tells the device that [offset, offset + bytes) will be read soon; only a
  // hint, so a device that refuses it changes nothing.
  void AnnounceRead(u64 offset, u64 bytes);

  // Block cache.
  Status GetBlock(u64 block, CUnixBlockRef* ref, bool zeroed, u32 size);
  // Called when a block's reference count drops to 0.
  Status ReleaseBlock(CUnixBlock* block);
  // Destroys every cached block, last first (re-initialisation).
  void DestroyAllBlocks();
  // Forgets the unreferenced cached blocks of a range without writing them
  // (metadata blocks that were freed); referenced ones are left alone.
  void DropBlocks(u64 first, u64 count);

  // Inode cache (used by CUnixInode::Release).
  Status RemoveInode(CUnixInode* inode);

  api::IMemoryManager* Memory() const { return m_memory; }
  api::IStringManager* Strings() const { return m_strings; }
  api::ITime* Time() const { return m_time; }
  api::ILog* Log() const { return m_log; }
  api::IDeviceRWBlock* Device() const { return m_device; }
  u32 BlockSize() const { return m_blockSize; }
  bool IsReadOnly() const { return m_readOnly || (m_device && m_device->IsReadOnly()); }
  // From now on the volume is only read (one left half-changed, say).
  void SetReadOnly() { m_readOnly = true; }
  bool IsDirty() const { return m_dirty; }
  void SetDirtyFlag(bool dirty) { m_dirty = dirty; }

  u32 BlockCacheLimit() const { return m_idleLimit; }
  // At least 1; a smaller idle list takes effect at the next release.
  void SetBlockCacheLimit(u32 limit) { m_idleLimit = limit ? limit : 1; }
  u32 IdleBlockCount() const { return m_idleCount; }
  u32 CachedBlockCount() const { return m_blocks.Count(); }
  u32 CachedInodeCount() const { return m_inodes.Count(); }
  // Cached blocks changed and not yet written back.
  u32 DirtyBlockCount() const { return m_dirtyBlocks; }

 protected:
  // Allocates and loads inode `id` with one reference (driver's).
  virtual Status LoadInode(u64 id, bool create, CUnixInode** out) = 0;

  // Copies new contents of [block, block + count) into the cached blocks that hold them.
  void UpdateCachedCopies(u64 block, const void* buffer, u32 count);
  // Byte offset of a block, or false when it does not fit in 64 bits.
  bool BlockOffset(u64 block, u64* offset) const;

  api::IMemoryManager* m_memory;
  api::IStringManager* m_strings = nullptr;
  api::IDeviceRWBlock* m_device = nullptr;
  api::ITime* m_time = nullptr;
  api::ILog* m_log;
  CCacheArray m_blocks;
  CCacheArray m_inodes;
  bool m_readOnly = false;
  u32 m_blockSize = 0;
  bool m_dirty = false;

 private:
  friend class CUnixBlock;
  friend class CUnixBlockRef;
  void SetBlockDirty(CUnixBlock* block, bool dirty);
  void UnlinkIdle(CUnixBlock* block);
  Status WriteBack(CUnixBlock* block);
  Status WriteOne(CUnixBlock* block);
  Status NewBlock(u64 number, bool zeroed, u32 size, CUnixBlock** out);

  // Unreferenced blocks, most recently released first.
  CUnixBlock* m_idleHead = nullptr;
  CUnixBlock* m_idleTail = nullptr;
  u32 m_idleCount = 0;
  u32 m_idleLimit;
  u32 m_dirtyBlocks = 0;
};

// One change for as long as it lives: BeginChange now, EndChange at End (or
// when it goes, for a path that returns early with its own answer).
class CChangeScope {
 public:
  CChangeScope(CUnixSuperBlock* superBlock, u32 credits)
      : m_superBlock(superBlock), m_begun(superBlock ? superBlock->BeginChange(credits) : kOk) {}
  ~CChangeScope() { End(kOk); }
  CChangeScope(const CChangeScope&) = delete;
  CChangeScope& operator=(const CChangeScope&) = delete;
  // BeginChange's answer: the change must not start unless it is kOk.
  Status Begun() const { return m_begun; }
  // The change's answer, or the end's failure when the change itself succeeded.
  Status End(Status result) {
    if (!m_superBlock || m_ended) return result;
    m_ended = true;
    const Status ended = m_superBlock->EndChange();
    return result == kOk ? ended : result;
  }

 private:
  CUnixSuperBlock* m_superBlock;
  Status m_begun;
  bool m_ended = false;
};

}  // namespace TORV
