/*
 * Implements the life of a cached block and of the handle that refers to it. Load drops the old
 * reference before asking the superblock for a new one, and the release that brings the count to 0
 * hands the block back to the superblock.
 */
#include "unixfs/CUnixBlock.h"

#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV {

CUnixBlock::~CUnixBlock() = default;

// The write comes first because it needs the data; a failed write is only logged and the block is
// freed regardless.
void CUnixBlock::Destroy() {
  if (m_dirty && m_superBlock->WriteOne(this) != kOk)
    TORV_TRACE(m_superBlock->Log(), kLogError, "dirty block %llu dropped", static_cast<unsigned long long>(m_number));
  m_superBlock->SetBlockDirty(this, false);
  m_superBlock->UnlinkIdle(this);
  if (m_data) m_superBlock->Memory()->Free(m_data);
  delete this;
}

Status CUnixBlockRef::Load(CUnixSuperBlock* superBlock, u64 number, bool zeroed, u32 size) {
  if (!superBlock) return kErrInvalidArgument;
  if (Status s = Release(); s != kOk) return TORV_FAIL(superBlock->Log(), s);
  return superBlock->GetBlock(number, this, zeroed, size);
}

Status CUnixBlockRef::Release() {
  CUnixBlock* block = m_block;
  if (!block) return kOk;
  // Emptied first, so the handle is empty even when the release fails.
  m_block = nullptr;
  if (block->m_refCount == 0) return TORV_FAIL(block->m_superBlock->Log(), kErrInvalidArgument);
  if (--block->m_refCount == 0) return block->m_superBlock->ReleaseBlock(block);
  return kOk;
}

u8* CUnixBlockRef::GetData() const { return m_block ? m_block->m_data : nullptr; }

u32 CUnixBlockRef::GetSize() const { return m_block ? m_block->m_size : 0; }

Status CUnixBlockRef::MarkDirty() {
  if (!m_block) return kErrNoMemory;
  m_block->m_superBlock->SetBlockDirty(m_block, true);
  m_block->m_checked = 0;
  return kOk;
}

}  // namespace TORV
