/*
 * Counts how often the caches reach this layer: loads rises with each LoadInode call and flushes
 * with each Flush of one inode. File reads and block mapping are refused, so the data a test sees
 * comes from the device through the superblock's own block functions.
 */
#pragma once
// A superblock over a raw block device with inodes that hold nothing: enough to
// drive the common layer's block and inode caches in tests and benchmarks.
#include "testhost/TestHost.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"

namespace testhost {

class PlainInode : public TORV::CUnixInode {
 public:
  PlainInode(TORV::CUnixSuperBlock* sb, TORV::u64 id) : CUnixInode(sb, id) {}
  bool IsCompressed() override { return false; }
  TORV::Status ReadWrite(TORV::u64, TORV::u32*, void*, TORV::u32, bool) override { return TORV::kErrNotSupported; }
  TORV::Status LoadBlocks(TORV::u64, TORV::u32, TORV::u64*, TORV::u32*, bool) override {
    return TORV::kErrNotSupported;
  }
  TORV::Status GetInfo(TORV::FileInfo*, bool) override { return TORV::kOk; }
  TORV::Status SetInfo(const TORV::FileInfo*, TORV::u32) override { return TORV::kErrReadOnly; }
  TORV::u16 GetMode() override { return TORV::kModeRegular; }
  bool HasDriverFlag() override { return false; }
  TORV::u32 GetFlags() override { return 0; }
  TORV::u64 GetAllocatedBlocks() override { return 0; }
  TORV::u64 GetSize() override { return 0; }
  TORV::Status SetSize(TORV::u64) override { return TORV::kErrReadOnly; }
  TORV::Status Flush() override {
    ++flushes;
    return TORV::kOk;
  }
  TORV::Status EnumXattr(void*, TORV::u32, TORV::u32*) override { return TORV::kErrNotSupported; }
  TORV::Status GetXattr(const char*, TORV::u32, void*, TORV::u32, TORV::u32*) override {
    return TORV::kErrNotSupported;
  }
  TORV::Status SetXattr(const char*, TORV::u32, const void*, TORV::u32, TORV::u32) override {
    return TORV::kErrReadOnly;
  }
  int flushes = 0;
};

// Inode 999 does not exist; every other number loads a PlainInode.
class PlainSuperBlock : public TORV::CUnixSuperBlock {
 public:
  // The device and block size are set here and Init ignores its arguments, so a test can use the
  // object without calling Init.
  PlainSuperBlock(Host& host, api::IDeviceRWBlock* device, TORV::u32 blockSize, TORV::u32 cacheLimit)
      : CUnixSuperBlock(&host.memory, &host.log, cacheLimit) {
    m_device = device;
    m_blockSize = blockSize;
  }
  TORV::Status Init(api::IDeviceRWBlock*, api::IStringManager*, api::ITime*, TORV::u32*) override {
    return TORV::kOk;
  }
  TORV::u64 GetFreeBlocks() override { return 0; }
  // The division drops a partial last block: 1300 bytes in blocks of 512 give 2. The block size
  // must not be zero.
  TORV::u64 GetTotalBlocks() override { return m_device->GetSize() / m_blockSize; }
  TORV::u64 GetTotalObjects() override { return 0; }
  TORV::u64 GetFreeObjects() override { return ~0ULL; }
  int loads = 0;

 protected:
  // The count goes up before the outcome is known, so a refused 999 and a failed allocation count
  // as loads too. On failure out is left untouched.
  TORV::Status LoadInode(TORV::u64 id, bool, TORV::CUnixInode** out) override {
    ++loads;
    if (id == 999) return TORV::kErrKeyNotFound;
    // The inode comes from the memory manager rather than the global heap, so an injected
    // allocation failure can make it null.
    auto* inode = new (m_memory) PlainInode(this, id);
    if (!inode) return TORV::kErrNoMemory;
    *out = inode;
    return TORV::kOk;
  }
};

}  // namespace testhost
