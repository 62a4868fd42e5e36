/*
 * Loads an allocation bitmap through driver callbacks, counts its clear (free) bits and indexes
 * the runs of them. Bit order, the lock and count-only mode must be set before Init, which reads
 * them and then lets Scan walk the whole bitmap. Scan hands each free run to AddFreeExtent, which
 * keeps the same extents in two arrays, one sorted by start and one by length. m_blockBuffer
 * serves both as the cached block that Flush writes back and as a buffer for Scan, so Scan flushes
 * and forgets the cached block first.
 */
#include "unixfs/CDiskBitmap.h"

#include <cstring>

#include "unixfs/Log.h"

namespace TORV {

CDiskBitmap::CDiskBitmap(api::IMemoryManager* memory, api::ILog* log)
    : m_memory(memory), m_log(log), m_ops(&BitmapOpsFor(false)) {}

CDiskBitmap::~CDiskBitmap() {
  FreeArrays();
  m_memory->Free(m_byStart);
  m_memory->Free(m_byLength);
}

void CDiskBitmap::FreeArrays() {
  // Small bitmaps keep their counts in the inline array, which is part of the object and must not
  // reach Free. Pointing back to it makes a second call harmless.
  if (m_blockFree != m_inlineFree) m_memory->Free(m_blockFree);
  m_blockFree = m_inlineFree;
  m_memory->Free(m_blockBuffer);
  m_blockBuffer = nullptr;
  m_memory->Free(m_touched);
  m_touched = nullptr;
}

// May be called again to resize. The cached block is forgotten without being written, so a caller
// with changes must Flush first.
Status CDiskBitmap::Init(u64 bits, u32 blockSize, ReadCallback read, WriteCallback write, void* context) {
  m_ops = &BitmapOpsFor(m_msbFirst);
  if (m_locked || blockSize == 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  FreeArrays();
  m_read = read;
  m_write = write;
  m_context = context;
  // The cap keeps a block at 32768 bits at most, so its free count fits the u16 entries of
  // m_blockFree.
  m_blockBytes = blockSize < 4096 ? blockSize : 4096;
  m_bitsPerBlock = 8 * m_blockBytes;
  // Rounds up to whole bytes, then to a multiple of 8 bytes: 100 bits give 13 bytes, then 16.
  // Dividing first avoids the overflow that adding 7 to a huge bit count could cause.
  u64 bytes = bits / 8 + (bits % 8 != 0);
  bytes = bytes + (8 - bytes % 8) % 8;
  const u64 blocks = bytes / m_blockBytes + (bytes % m_blockBytes != 0);
  if (blocks > kMaxBlocks) {
    TORV_ERROR(m_log, kErrNotSupported, "bitmap of 0x%llx bits is too large", static_cast<unsigned long long>(bits));
    return kErrNotSupported;
  }
  m_totalBits = m_freeBits = bits;
  m_blockCount = static_cast<u32>(blocks);
  // For 40000 bits in blocks of 4096 bytes there are 2 blocks, and the last holds 40000 - 32768 =
  // 7232 bits. An empty bitmap has no last block.
  m_lastBlockBits = m_blockCount ? static_cast<u32>(bits - static_cast<u64>(m_blockCount - 1) * m_bitsPerBlock) : 0;
  m_blockBuffer = static_cast<u8*>(m_memory->Alloc(m_blockBytes, api::IMemoryManager::kAllocZeroed));
  if (!m_blockBuffer) return TORV_FAIL(m_log, kErrNoMemory);
  if (m_blockCount > kInlineBlocks) {
    m_blockFree = static_cast<u16*>(m_memory->Alloc(m_blockCount * 2u, api::IMemoryManager::kAllocZeroed));
    if (!m_blockFree) {
      // Must not stay null: BlockFree reads through this pointer, and FreeArrays tells by it
      // whether there is anything to free.
      m_blockFree = m_inlineFree;
      return TORV_FAIL(m_log, kErrNoMemory);
    }
  } else {
    std::memset(m_inlineFree, 0, sizeof m_inlineFree);
  }
  m_cachedBlock = -1;
  m_cachedDirty = false;
  if (m_countOnly) {
    m_touched = static_cast<u8*>(m_memory->Alloc(m_blockCount / 8 + 2, api::IMemoryManager::kAllocZeroed));
    if (!m_touched) return TORV_FAIL(m_log, kErrNoMemory);
    // Count-only mode neither scans nor indexes, so the free count starts from zero instead of
    // from the full size.
    m_freeBits = 0;
  } else {
    // Scan does not reset the number of extents, so old ones have to go before it runs. Without a
    // read callback every bit stays counted as free and the index stays not built.
    ClearExtents();
    if (read) {
      if (Status s = Scan(); s != kOk) return TORV_FAIL(m_log, s);
    }
  }
  m_scanned = true;
  return kOk;
}

Status CDiskBitmap::Flush() {
  if (m_cachedBlock < 0 || !m_cachedDirty) return kOk;
  if (static_cast<u64>(m_cachedBlock) >= m_blockCount) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (static_cast<u64>(m_cachedBlock) + 1 == m_blockCount) {
    // Bits past the end up to the next 8-byte boundary.
    const u32 end = ((m_lastBlockBits + 63) / 64) * 64;
    // With 100 bits in the last block, end is 128 and 28 bits are filled. The limit at
    // m_bitsPerBlock keeps the fill inside the buffer.
    const u32 tail = (end < m_bitsPerBlock ? end : m_bitsPerBlock) - m_lastBlockBits;
    if (m_tailFill)
      m_ops->SetBitRun(m_blockBuffer, m_lastBlockBits, tail);
    else
      m_ops->ClearBitRun(m_blockBuffer, m_lastBlockBits, tail);
  }
  if (!m_write) return TORV_FAIL(m_log, kErrReadOnly);
  const u64 offset = static_cast<u64>(m_cachedBlock) * m_blockBytes;
  if (Status s = m_write(m_context, &offset, m_blockBytes, m_blockBuffer); s != kOk) return TORV_FAIL(m_log, s);
  // Cleared only after a successful write, so a block that could not be written stays dirty and
  // the next Flush tries again.
  m_cachedDirty = false;
  return kOk;
}

void CDiskBitmap::ClearExtents() {
  m_extentCount = 0;
  m_indexState = kIndexNotBuilt;
}

void CDiskBitmap::AddFreeExtent(u64 start, u64 length) {
  if (length == 0) return;
  // Both arrays are allocated at the first extent, and either both exist or neither. Running out
  // of memory is not an error here: the index is marked incomplete and the free counts still hold.
  if (!m_byStart) {
    m_byStart = static_cast<Extent*>(m_memory->Alloc(kMaxFreeExtents * sizeof(Extent), 0));
    m_byLength = static_cast<Extent*>(m_memory->Alloc(kMaxFreeExtents * sizeof(Extent), 0));
    if (!m_byStart || !m_byLength) {
      m_memory->Free(m_byStart);
      m_memory->Free(m_byLength);
      m_byStart = m_byLength = nullptr;
      m_indexState = kIndexIncomplete;
      return;
    }
  }
  const Extent e{start, length};
  if (length > m_longest) m_longest = length;
  // Both lambdas read m_extentCount by reference, so they see the smaller count after an eviction
  // below.
  auto startAt = [&](u64 value) {  // first index with start >= value
    u32 lo = 0, hi = m_extentCount;
    while (lo < hi) {
      const u32 mid = (lo + hi) / 2;
      if (m_byStart[mid].start < value) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  auto lengthAt = [&](const Extent& x) {  // first index not before x
    u32 lo = 0, hi = m_extentCount;
    while (lo < hi) {
      const u32 mid = (lo + hi) / 2;
      if (LengthBefore(m_byLength[mid], x)) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  const u32 s = startAt(start);
  if (s < m_extentCount && m_byStart[s].start == start) return;  // already indexed
  if (m_extentCount == kMaxFreeExtents) {
    // The length order is longest first, so the last entry is the shortest. A new extent of equal
    // length does not displace it.
    const Extent shortest = m_byLength[m_extentCount - 1];
    if (shortest.length >= length) {
      m_indexState = kIndexIncomplete;
      return;
    }
    // The shortest extent makes room.
    const u32 at = startAt(shortest.start);
    std::memmove(m_byStart + at, m_byStart + at + 1, (m_extentCount - at - 1) * sizeof(Extent));
    // Lowering the count also drops the entry from m_byLength, where it is the last one; only the
    // start order needed a move.
    --m_extentCount;
    m_indexState = kIndexIncomplete;
    m_shortestKept = m_byLength[m_extentCount - 1].length;
  }
  // Searched again because an eviction may have shifted the entries since s was found.
  const u32 si = startAt(start);
  std::memmove(m_byStart + si + 1, m_byStart + si, (m_extentCount - si) * sizeof(Extent));
  m_byStart[si] = e;
  const u32 li = lengthAt(e);
  std::memmove(m_byLength + li + 1, m_byLength + li, (m_extentCount - li) * sizeof(Extent));
  m_byLength[li] = e;
  ++m_extentCount;
  if (length < m_shortestKept) m_shortestKept = length;
}

Status CDiskBitmap::Scan() {
  if (Status s = Flush(); s != kOk) return TORV_FAIL(m_log, s);
  m_indexState = kIndexNotBuilt;
  m_longest = 0;
  m_shortestKept = ~0ull;
  m_cachedBlock = -1;
  m_freeBits = 0;
  // Pieces of kBlocksPerPiece blocks when the bitmap has more than one and a buffer can be had.
  u32 pieceBlocks = 1;
  u8* piece = m_blockBuffer;
  // The larger buffer is used only in a scan before Init has first completed. When it cannot be
  // had, the scan goes on one block at a time with the same result.
  if (m_blockCount > kBlocksPerPiece && !m_locked && !m_scanned) {
    piece = static_cast<u8*>(m_memory->Alloc(kBlocksPerPiece * m_blockBytes, 0));
    if (piece)
      pieceBlocks = kBlocksPerPiece;
    else
      piece = m_blockBuffer;
  }
  // Joins free runs across pieces. With one-block pieces of 32768 bits, a run from bit 32760 to
  // the end of the first stays pending; if the next piece starts with 8 clear bits, a single
  // extent of 32768 + 8 - 32760 = 16 bits is added.
  bool pending = false;
  u64 pendingStart = 0;
  Status status = kOk;
  for (u32 block = 0; block < m_blockCount && status == kOk; block += pieceBlocks) {
    const u32 blocks = m_blockCount - block < pieceBlocks ? m_blockCount - block : pieceBlocks;
    status = Read(static_cast<u64>(block) * m_blockBytes, blocks * m_blockBytes, piece);
    if (status != kOk) break;
    u32 pieceBits = 0;
    for (u32 i = 0; i < blocks; ++i) {
      const u32 bits = block + i + 1 == m_blockCount ? m_lastBlockBits : m_bitsPerBlock;
      const u32 used = m_ops->CountSetBits(piece + i * m_blockBytes, 0, bits);
      m_blockFree[block + i] = static_cast<u16>(bits - used > 0xFFFF ? 0xFFFF : bits - used);
      m_freeBits += bits - used;
      pieceBits += bits;
    }
    // Alternate set and clear runs; a clear run reaching the end of the piece stays pending.
    const u64 base = static_cast<u64>(block) * m_bitsPerBlock;
    for (u32 bit = 0; bit < pieceBits;) {
      const u32 set = m_ops->SetRunLength(piece, bit, pieceBits - bit);
      if (set) {
        if (pending) AddFreeExtent(pendingStart, base + bit - pendingStart);
        pending = false;
        bit += set;
        continue;
      }
      const u32 clear = m_ops->ClearRunLength(piece, bit, pieceBits - bit);
      if (!pending) {
        pending = true;
        pendingStart = base + bit;
      }
      bit += clear;
      if (bit < pieceBits) {
        AddFreeExtent(pendingStart, base + bit - pendingStart);
        pending = false;
      }
    }
  }
  // The last run has no set bit after it, so the end of the bitmap closes it.
  if (status == kOk && pending) AddFreeExtent(pendingStart, m_totalBits - pendingStart);
  if (m_indexState == kIndexNotBuilt) m_indexState = kIndexComplete;
  if (piece != m_blockBuffer && !m_locked) m_memory->Free(piece);
  return status == kOk ? kOk : TORV_FAIL(m_log, status);
}

}  // namespace TORV
