/*
 * Drops references to a loaded inode, taking it out of the superblock's cache when the last one
 * goes, and gives lists of disk blocks back to the superblock as contiguous runs.
 */
#include "unixfs/CUnixInode.h"

#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV {

CUnixInode::CUnixInode(CUnixSuperBlock* superBlock, u64 id)
    : m_memory(superBlock ? superBlock->Memory() : nullptr), m_id(id), m_refCount(1),
      m_superBlock(superBlock) {}

Status CUnixInode::Release() {
  api::ILog* log = m_superBlock ? m_superBlock->Log() : nullptr;
  if (m_refCount == 0) {
    TORV_ERROR(log, kErrInvalidArgument, "inode %llx released without reference",
               static_cast<unsigned long long>(m_id));
    return kErrInvalidArgument;
  }
  if (--m_refCount == 0) {
    // The cache entry must go before Destroy deletes the object; no member may be touched after
    // that.
    if (m_superBlock) m_superBlock->RemoveInode(this);
    Destroy();
  }
  return kOk;
}

Status CUnixInode::FreeBlockList(u32* blocks, u32 count, u32) {
  if (!blocks && count) return kErrInvalidArgument;
  api::ILog* log = m_superBlock->Log();
  Status status = kOk;
  for (u32 i = 0; i < count && status == kOk;) {
    if (blocks[i] == 0) {
      ++i;
      continue;
    }
    // Consecutive numbers share one call: {7, 8, 9, 0, 20} frees 3 blocks from 7, skips the zero,
    // then frees 1 from 20.
    u32 run = 1;
    while (i + run < count && blocks[i + run] != 0 && blocks[i + run] == blocks[i] + run) ++run;
    status = m_superBlock->FreeBlocks(blocks[i], run);
    if (status != kOk) TORV_FAIL(log, status);
    i += run;
  }
  if (status == kOk) m_memory->Fill(blocks, 0, count * static_cast<u32>(sizeof(u32)));
  return status;
}

}  // namespace TORV
