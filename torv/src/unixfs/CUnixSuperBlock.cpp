/*
 * Serves inodes and blocks of a volume from two caches looked up by number, and falls back to the
 * driver's LoadInode or a device read on a miss. A block whose last reference goes is put on an
 * idle list by ReleaseBlock, which evicts from the old end and writes dirty contents first. Direct
 * writes pass through WriteBlocks, which also refreshes cached copies, so cache and device reads
 * agree. The dirty flag of a block changes through SetBlockDirty, which keeps the volume's count
 * in step.
 */
#include "unixfs/CUnixSuperBlock.h"

#include <limits>

#include "unixfs/CUnixInode.h"
#include "unixfs/Log.h"

namespace TORV {

// A limit of 0 becomes 1, and with 1 ReleaseBlock evicts a block as soon as it turns idle.
CUnixSuperBlock::CUnixSuperBlock(api::IMemoryManager* memory, api::ILog* log, u32 blockCacheLimit)
    : m_memory(memory), m_log(log), m_blocks(memory), m_inodes(memory),
      m_idleLimit(blockCacheLimit ? blockCacheLimit : 1) {}

CUnixSuperBlock::~CUnixSuperBlock() {
  // The driver's part of the object is already gone here, so only this class's Flush can run; a
  // failure can only be logged.
  if (CUnixSuperBlock::Flush() != kOk)
    TORV_TRACE(m_log, kLogError, "Flushing of superblock returned error");
  while (ICacheable* inode = m_inodes.PopLast()) inode->Destroy();
  DestroyAllBlocks();
}

bool CUnixSuperBlock::BlockOffset(u64 block, u64* offset) const {
  // Dividing first keeps the product from wrapping: with 4096-byte blocks, block 2^52 - 1 passes
  // and 2^52 is refused. The zero test must precede the division.
  if (m_blockSize == 0 || block > std::numeric_limits<u64>::max() / m_blockSize) return false;
  *offset = block * m_blockSize;
  return true;
}

Status CUnixSuperBlock::Flush() {
  // Everything that can be written is; the first failure is the answer, so
  // that no caller takes a volume the disk does not hold for written.
  Status result = kOk;
  // Inodes go first, so that blocks dirtied by their Flush are still written by the second loop.
  for (u32 i = 0; i < m_inodes.Count(); ++i) {
    if (Status s = static_cast<CUnixInode*>(m_inodes.At(i))->Flush(); s != kOk && result == kOk)
      result = TORV_FAIL(m_log, s);
  }
  for (u32 i = 0; i < m_blocks.Count(); ++i) {
    auto* block = static_cast<CUnixBlock*>(m_blocks.At(i));
    if (block->m_dirty) {
      if (Status s = WriteOne(block); s != kOk && result == kOk) result = TORV_FAIL(m_log, s);
    }
  }
  TORV_TRACE(m_log, kLogOp, "CUnixSuperBlock::Flush, dirty = %d", m_dirty ? 1 : 0);
  return result;
}

Status CUnixSuperBlock::GetInode(u64 id, CUnixInode** out, bool create) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  *out = nullptr;
  ICacheable* item = nullptr;
  m_inodes.Find(id, &item);
  // Find may return an item with another id, so only an equal id is a hit.
  if (item && item->CacheId() == id) {
    auto* inode = static_cast<CUnixInode*>(item);
    if (create) TORV_TRACE(m_log, kLogError, "fCreate flag ignored because inode already existing in cache");
    inode->AddRef();
    *out = inode;
    return kOk;
  }
  CUnixInode* inode = nullptr;
  if (Status s = LoadInode(id, create, &inode); s != kOk) return TORV_FAIL(m_log, s);
  if (!inode) return TORV_FAIL(m_log, kErrNoMemory);
  // Loading may have used the cache; find the place again.
  const i32 index = m_inodes.Find(id, &item);
  // A negative index means the new inode belongs at the end; otherwise it is inserted at that
  // place, which keeps the order Find relies on.
  const Status s = index < 0 ? m_inodes.Append(inode) : m_inodes.InsertAt(inode, index);
  if (s != kOk) {
    // Destroy rather than Release, because the inode never got into the cache that Release would
    // remove it from.
    inode->Destroy();
    return TORV_FAIL(m_log, s);
  }
  *out = inode;
  return kOk;
}

Status CUnixSuperBlock::RemoveInode(CUnixInode* inode) { return m_inodes.Remove(inode); }

Status CUnixSuperBlock::ReadBitmap(void*, u32, u32) { return kErrNotSupported; }

Status CUnixSuperBlock::FreeBlocks(u64, u64) { return kErrReadOnly; }

Status CUnixSuperBlock::ReadBytes(u64 offset, void* buffer, u32 bytes) {
  if (!m_device || (!buffer && bytes)) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = m_device->Read(&offset, buffer, bytes, 0); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

void CUnixSuperBlock::AnnounceRead(u64 offset, u64 bytes) {
  if (!m_device) return;
  // The device takes a 32-bit length, so a long range is announced in pieces: 5 GiB becomes 2, 2
  // and 1 GiB.
  constexpr u64 kMostPerHint = 0x80000000ULL;
  while (bytes) {
    const u32 piece = static_cast<u32>(bytes < kMostPerHint ? bytes : kMostPerHint);
    if (m_device->Read(&offset, nullptr, piece, api::IDeviceRWBlock::kReadHint) != kOk) return;
    offset += piece;
    bytes -= piece;
  }
}

Status CUnixSuperBlock::ReadBlocks(u64 block, void* buffer, u32 count) {
  u64 offset = 0;
  // BlockOffset fails for a block size of 0, which guards the division after it. The second test
  // keeps the byte count within 32 bits: at 4096 bytes a block, at most 1048575 blocks.
  if (!BlockOffset(block, &offset) || count > std::numeric_limits<u32>::max() / m_blockSize)
    return TORV_FAIL(m_log, kErrInvalidArgument);
  return ReadBytes(offset, buffer, count * m_blockSize);
}

Status CUnixSuperBlock::WriteBlocks(u64 block, const void* buffer, u32 count) {
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  u64 offset = 0;
  if (!m_device || !buffer || !BlockOffset(block, &offset) ||
      count > std::numeric_limits<u32>::max() / m_blockSize || block + count < block)
    return TORV_FAIL(m_log, kErrInvalidArgument);
  // Dirty flags are left as they are; WriteOne and WriteBack clear them once the device write has
  // succeeded.
  UpdateCachedCopies(block, buffer, count);
  if (Status s = m_device->Write(&offset, buffer, count * m_blockSize, 0); s != kOk)
    return TORV_FAIL(m_log, s);
  return kOk;
}

void CUnixSuperBlock::UpdateCachedCopies(u64 block, const void* buffer, u32 count) {
  const auto* src = static_cast<const u8*>(buffer);
  for (u32 i = 0; i < count; ++i) {
    ICacheable* item = nullptr;
    m_blocks.Find(block + i, &item);
    if (!item || item->CacheId() != block + i) continue;
    auto* cached = static_cast<CUnixBlock*>(item);
    const u8* piece = src + static_cast<std::size_t>(i) * m_blockSize;
    // WriteOne passes the cached block's own buffer, and then there is nothing to copy.
    if (cached->m_data != piece)
      m_memory->Move(cached->m_data, piece, cached->m_size < m_blockSize ? cached->m_size : m_blockSize);
    // The contents may have changed, so a check made on the old ones no longer counts.
    cached->m_checked = 0;
  }
}

// Builds a block with one reference but does not cache it; that is left to GetBlock. A size of 0
// means the volume's block size.
Status CUnixSuperBlock::NewBlock(u64 number, bool zeroed, u32 size, CUnixBlock** out) {
  const u32 bytes = size ? size : m_blockSize;
  u64 offset = 0;
  if (bytes == 0 || !BlockOffset(number, &offset)) return TORV_FAIL(m_log, kErrInvalidArgument);
  auto* block = new (m_memory) CUnixBlock(this, number);
  if (!block) return TORV_FAIL(m_log, kErrNoMemory);
  block->m_data = static_cast<u8*>(m_memory->Alloc(bytes, api::IMemoryManager::kAllocZeroed));
  if (!block->m_data) {
    block->Destroy();
    return TORV_FAIL(m_log, kErrNoMemory);
  }
  block->m_size = bytes;
  // A zeroed block skips the device read and starts dirty, so that its zeros get written even if
  // the caller changes nothing.
  if (zeroed) {
    SetBlockDirty(block, true);
  } else if (Status s = ReadBytes(offset, block->m_data, bytes); s != kOk) {
    block->Destroy();
    return TORV_FAIL(m_log, s);
  }
  block->m_refCount = 1;
  *out = block;
  return kOk;
}

Status CUnixSuperBlock::GetBlock(u64 number, CUnixBlockRef* ref, bool zeroed, u32 size) {
  if (!ref) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Releasing the block held so far can evict others and shift the array, so it must come before
  // Find gives an index.
  if (Status s = ref->Release(); s != kOk) return TORV_FAIL(m_log, s);
  ICacheable* item = nullptr;
  const i32 index = m_blocks.Find(number, &item);
  if (item && item->CacheId() == number) {
    auto* block = static_cast<CUnixBlock*>(item);
    const u32 wanted = size ? size : m_blockSize;
    // A block cached with a shorter buffer cannot serve a longer request.
    if (wanted > block->m_size || block->m_refCount == 0xFFFF)
      return TORV_FAIL(m_log, kErrInvalidArgument);
    if (zeroed) {
      m_memory->Fill(block->m_data, 0, block->m_size);
      SetBlockDirty(block, true);
      block->m_checked = 0;
    }
    // An idle block leaves the list before it gains a reference; otherwise ReleaseBlock could
    // evict it while in use.
    if (block->m_refCount == 0) UnlinkIdle(block);
    ++block->m_refCount;
    ref->m_block = block;
    return kOk;
  }
  CUnixBlock* block = nullptr;
  if (Status s = NewBlock(number, zeroed, size, &block); s != kOk) return s;
  const Status s = index < 0 ? m_blocks.Append(block) : m_blocks.InsertAt(block, index);
  if (s != kOk) {
    SetBlockDirty(block, false);  // never cached: nothing to write back
    block->Destroy();
    return TORV_FAIL(m_log, s);
  }
  ref->m_block = block;
  return kOk;
}

void CUnixSuperBlock::SetBlockDirty(CUnixBlock* block, bool dirty) {
  // Only a real change of state is counted, so marking a block dirty twice adds one to
  // m_dirtyBlocks.
  if (block->m_dirty == dirty) return;
  block->m_dirty = dirty;
  if (dirty)
    ++m_dirtyBlocks;
  else
    --m_dirtyBlocks;
}

void CUnixSuperBlock::UnlinkIdle(CUnixBlock* block) {
  // Callers need not know whether the block is listed. A missing neighbour means the block was the
  // head or tail, which is then moved instead.
  if (!block->m_idle) return;
  (block->m_idlePrev ? block->m_idlePrev->m_idleNext : m_idleHead) = block->m_idleNext;
  (block->m_idleNext ? block->m_idleNext->m_idlePrev : m_idleTail) = block->m_idlePrev;
  block->m_idlePrev = block->m_idleNext = nullptr;
  block->m_idle = false;
  --m_idleCount;
}

Status CUnixSuperBlock::ReleaseBlock(CUnixBlock* block) {
  // Listing a block twice would corrupt the links, and listing a referenced one would let it be
  // evicted in use.
  if (!block || block->m_refCount != 0 || block->m_idle) return TORV_FAIL(m_log, kErrInvalidArgument);
  block->m_idleNext = m_idleHead;
  block->m_idlePrev = nullptr;
  (m_idleHead ? m_idleHead->m_idlePrev : m_idleTail) = block;
  m_idleHead = block;
  block->m_idle = true;
  ++m_idleCount;
  // Fewer than the limit stay: with a limit of 3, the third idle block pushes out the oldest and
  // leaves 2. With a limit of 1 the block just released is destroyed, so callers must not use it
  // afterwards.
  while (m_idleCount >= m_idleLimit) {
    CUnixBlock* oldest = m_idleTail;
    // Written while still listed and cached: if the write fails, the block stays there, dirty, and
    // its contents are not lost.
    if (Status s = WriteBack(oldest); s != kOk) return TORV_FAIL(m_log, s);
    UnlinkIdle(oldest);
    m_blocks.Remove(oldest);
    oldest->Destroy();
  }
  return kOk;
}

Status CUnixSuperBlock::WriteOne(CUnixBlock* block) {
  Status s;
  // WriteBlocks counts in whole volume blocks; a block of another size is written directly with
  // its own byte count.
  if (block->m_size == m_blockSize) {
    s = WriteBlocks(block->m_number, block->m_data, 1);
  } else {
    u64 offset = 0;
    if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
    if (!m_device || !BlockOffset(block->m_number, &offset)) return TORV_FAIL(m_log, kErrInvalidArgument);
    s = m_device->Write(&offset, block->m_data, block->m_size, 0);
  }
  if (s != kOk) return TORV_FAIL(m_log, s);
  SetBlockDirty(block, false);
  return kOk;
}

// Writes the block together with its dirty neighbours to save device calls. With 10, 11, 12 and 14
// dirty and 11 being evicted, the run grows to 10..12 and goes out as one write from block 10; 14
// stays dirty. The neighbours become clean but remain cached.
Status CUnixSuperBlock::WriteBack(CUnixBlock* block) {
  if (!block->m_dirty) return kOk;
  const i32 at = m_blocks.Find(block->m_number, nullptr);
  if (at < 0 || m_blocks.At(static_cast<u32>(at)) != block || block->m_size != m_blockSize)
    return WriteOne(block);
  // The run of dirty full-size blocks with consecutive numbers around this one.
  auto joins = [&](u32 index, u64 number) {
    auto* b = static_cast<CUnixBlock*>(m_blocks.At(index));
    return b && b->m_dirty && b->m_size == m_blockSize && b->m_number == number;
  };
  u32 first = static_cast<u32>(at);
  u32 last = first;
  while (last + 1 < m_blocks.Count() && joins(last + 1, block->m_number + (last + 1 - at))) ++last;
  while (first > 0 && joins(first - 1, block->m_number - (at - first + 1))) --first;
  const u32 count = last - first + 1;
  // A run too long for a 32-bit byte count falls back to writing this block alone.
  if (count == 1 || count > std::numeric_limits<u32>::max() / m_blockSize) return WriteOne(block);
  auto* buffer = static_cast<u8*>(m_memory->Alloc(count * m_blockSize, 0));
  if (!buffer) return TORV_FAIL(m_log, kErrNoMemory);
  for (u32 i = 0; i < count; ++i)
    m_memory->Copy(buffer + static_cast<std::size_t>(i) * m_blockSize,
                   static_cast<CUnixBlock*>(m_blocks.At(first + i))->m_data, m_blockSize);
  const u64 firstNumber = static_cast<CUnixBlock*>(m_blocks.At(first))->m_number;
  const Status s = WriteBlocks(firstNumber, buffer, count);
  m_memory->Free(buffer);
  if (s != kOk) return TORV_FAIL(m_log, s);
  // The indexes found above are used again, so WriteBlocks must not add or remove cached blocks.
  for (u32 i = 0; i < count; ++i) SetBlockDirty(static_cast<CUnixBlock*>(m_blocks.At(first + i)), false);
  return kOk;
}

void CUnixSuperBlock::DropBlocks(u64 first, u64 count) {
  // Comparing the distance from first avoids computing first + count, which could wrap.
  for (u64 number = first; number - first < count; ++number) {
    ICacheable* item = nullptr;
    m_blocks.Find(number, &item);
    if (!item || item->CacheId() != number) continue;
    auto* block = static_cast<CUnixBlock*>(item);
    if (block->m_refCount != 0) continue;
    // Clearing the flag takes the block out of m_dirtyBlocks before it is destroyed.
    SetBlockDirty(block, false);
    UnlinkIdle(block);
    m_blocks.Remove(block);
    block->Destroy();
  }
}

void CUnixSuperBlock::DestroyAllBlocks() {
  while (ICacheable* item = m_blocks.PopLast()) item->Destroy();
}

}  // namespace TORV
