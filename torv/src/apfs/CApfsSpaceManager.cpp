/*
 * Presents the container's allocation records as one flat bitmap in which a set bit is a block in
 * use. Init checks the space manager's geometry, keeps that block and its CABs in memory and hands
 * the base class a read callback; it must succeed before bitmap bytes are asked for. A read turns
 * a byte offset into a chunk, finds the chunk's record through its CIB, and then either fills in
 * the bytes from the counts or copies them from the chunk's bitmap block. Reads share one cached
 * CIB and one bitmap buffer, so they must not overlap.
 */
#include "apfs/CApfsSpaceManager.h"

#include <cstring>

#include "apfs/CApfsSuperBlock.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {
// Checkpoint map: mapping count at 0x24, mappings of 40 bytes from 0x28.
constexpr u32 kMapCount = 0x24;
constexpr u32 kMapFirst = 0x28;
constexpr u32 kMapEntryBytes = 40;
// Space-manager block.
constexpr u32 kSmBlockSize = 0x20;
constexpr u32 kSmBlocksPerChunk = 0x24;
constexpr u32 kSmChunksPerCib = 0x28;
constexpr u32 kSmCibsPerCab = 0x2C;
constexpr u32 kSmChunkCount = 0x38;
constexpr u32 kSmCibCount = 0x40;
constexpr u32 kSmCabCount = 0x44;
constexpr u32 kSmFreeCount = 0x48;
constexpr u32 kSmAddressOffset = 0x50;
// CAB and CIB: entry count at 0x24, entries from 0x28.
constexpr u32 kListCount = 0x24;
constexpr u32 kListFirst = 0x28;
constexpr u32 kChunkInfoBytes = 32;
}  // namespace

CApfsSpaceManager::CApfsSpaceManager(CApfsSuperBlock* container)
    : CDiskBitmap(container->Memory(), container->Log()), m_container(container) {}

CApfsSpaceManager::~CApfsSpaceManager() {
  m_memory->Free(m_spaceManager);
  m_memory->Free(m_cabs);
  m_memory->Free(m_cib);
  m_memory->Free(m_bitmap);
}

u64 CApfsSpaceManager::FindInMap(const u8* map, u32 blockSize) {
  const u32 mappings = LoadLe32(map + kMapCount);
  // The walk ends at the recorded count or at the last mapping that fits the block, whichever
  // comes first. A 4096-byte block has room for (4096 - 40) / 40 = 101 mappings, so a larger count
  // cannot carry the walk past the end.
  for (u32 i = 0; i < mappings && kMapFirst + (i + 1) * kMapEntryBytes <= blockSize; ++i) {
    const u8* m = map + kMapFirst + i * kMapEntryBytes;
    if ((LoadLe32(m) & 0xFFFF) == kObjSpaceManager) return LoadLe64(m + 32);
  }
  return 0;
}

Status CApfsSpaceManager::Init(const u8* map) {
  m_blockSize = m_container->BlockSize();
  // The block size must reach the first list entry, or the subtractions of kListFirst in the
  // checks further down would wrap around.
  if (!map || m_blockSize < kListFirst) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (!m_spaceManager && !(m_spaceManager = static_cast<u8*>(m_memory->Alloc(m_blockSize, 0))))
    return TORV_FAIL(m_log, kErrNoMemory);
  const u64 address = FindInMap(map, m_blockSize);
  if (address == 0 || address >= m_container->GetTotalBlocks()) {
    TORV_ERROR(m_log, kErrCorrupt, "Bitmap descriptor not found");
    return kErrCorrupt;
  }
  if (Status s = m_container->ReadObject(address, m_spaceManager); s != kOk) return TORV_FAIL(m_log, s);
  const u8* sm = m_spaceManager;
  const u32 blockSize = LoadLe32(sm + kSmBlockSize);
  const u32 blocksPerChunk = LoadLe32(sm + kSmBlocksPerChunk);
  // One bitmap block must describe exactly one chunk, that is 8 bits per byte: 4096-byte blocks
  // give 32768 blocks per chunk. ReadRange depends on this when it divides a byte offset by the
  // block size to get the chunk number.
  if (blockSize != m_blockSize || blocksPerChunk != 8 * m_blockSize) {
    TORV_ERROR(m_log, kErrWrongFileSystem, "Unsupported blocksize: sb blocksize=0x%x, bmd blocksize=0x%x, blocks per bmb=0x%x",
               m_blockSize, blockSize, blocksPerChunk);
    return kErrWrongFileSystem;
  }
  m_chunksPerCib = LoadLe32(sm + kSmChunksPerCib);
  m_cibsPerCab = LoadLe32(sm + kSmCibsPerCab);
  m_chunkCount = LoadLe64(sm + kSmChunkCount);
  m_cibCount = LoadLe32(sm + kSmCibCount);
  m_cabCount = LoadLe32(sm + kSmCabCount);
  m_recordedFree = LoadLe64(sm + kSmFreeCount);
  m_addressOffset = LoadLe32(sm + kSmAddressOffset);
  // The address list in the space-manager block names the CABs when there are any and the CIBs
  // themselves otherwise, so its length is whichever count applies.
  const u64 addresses = m_cabCount ? m_cabCount : m_cibCount;
  const u64 totalBlocks = m_container->GetTotalBlocks();
  // The chunks must cover the container; every list must fit its block.
  const bool ok = m_chunksPerCib && m_chunksPerCib <= (m_blockSize - kListFirst) / kChunkInfoBytes &&
                  m_chunkCount * blocksPerChunk >= totalBlocks && m_chunkCount <= static_cast<u64>(m_cibCount) * m_chunksPerCib &&
                  (m_cabCount == 0 || (m_cibsPerCab && m_cibsPerCab <= (m_blockSize - kListFirst) / 8 &&
                                       static_cast<u64>(m_cabCount) * m_cibsPerCab >= m_cibCount)) &&
                  m_addressOffset <= m_blockSize && addresses <= (m_blockSize - m_addressOffset) / 8;
  if (!ok) {
    TORV_ERROR(m_log, kErrCorrupt, "space manager: %llu chunks, %u per CIB, %u CIBs, %u CABs do not fit",
               static_cast<unsigned long long>(m_chunkCount), m_chunksPerCib, m_cibCount, m_cabCount);
    return kErrCorrupt;
  }
  // The number of CABs can differ from one Init to the next, so this buffer is made anew. The
  // pointer is cleared at once so that a failed allocation or an Init without CABs does not leave
  // it pointing at freed memory.
  m_memory->Free(m_cabs);
  m_cabs = nullptr;
  if (m_cabCount) {
    if (!(m_cabs = static_cast<u8*>(m_memory->Alloc(m_cabCount * m_blockSize, 0)))) return TORV_FAIL(m_log, kErrNoMemory);
    for (u32 j = 0; j < m_cabCount; ++j) {
      const u64 cab = LoadLe64(sm + m_addressOffset + 8 * j);
      if (cab == 0 || cab >= totalBlocks) return TORV_FAIL(m_log, kErrCorrupt);
      if (Status s = m_container->ReadObject(cab, m_cabs + static_cast<u64>(j) * m_blockSize); s != kOk)
        return TORV_FAIL(m_log, s);
    }
  }
  if (!m_cib && !(m_cib = static_cast<u8*>(m_memory->Alloc(m_blockSize, 0)))) return TORV_FAIL(m_log, kErrNoMemory);
  if (!m_bitmap && !(m_bitmap = static_cast<u8*>(m_memory->Alloc(m_blockSize, 0)))) return TORV_FAIL(m_log, kErrNoMemory);
  // Forgets a CIB cached by an earlier Init. This has to precede the base class's Init, whose scan
  // reads through LookupChunk and would otherwise match the old index.
  m_cibIndex = -1;
  SetOrder(false);
  SetTailFill(true);
  // The mount scans one bit per block. Past 2^32 blocks that is gigabytes of
  // work, so a count the device cannot hold is not believed there.
  if (api::IDeviceRWBlock* device = m_container->Device();
      totalBlocks > 0xFFFFFFFFu && (!device || totalBlocks > device->GetSize() / m_blockSize)) {
    TORV_ERROR(m_log, kErrCorrupt, "space manager of 0x%llx blocks is larger than its device",
               static_cast<unsigned long long>(totalBlocks));
    return kErrCorrupt;
  }
  if (Status s = CDiskBitmap::Init(totalBlocks, m_blockSize, ReadCallback, WriteCallback, this); s != kOk)
    return TORV_FAIL(m_log, s);
  return kOk;
}

// Splits the chunk number into a CIB and an entry in it. With 126 chunks per CIB, chunk 1000 is
// entry 118 of CIB 7. Where CABs exist, the CIB's address takes one more division: with 507 CIBs
// per CAB, CIB 1000 is position 493 of CAB 1. Init has made sure that neither divisor is zero
// where it is used.
Status CApfsSpaceManager::LookupChunk(u64 chunk, ChunkInfo* out) {
  const u64 cibIndex = chunk / m_chunksPerCib;
  if (chunk >= m_chunkCount || cibIndex >= m_cibCount) return TORV_FAIL(m_log, kErrCorrupt);
  if (static_cast<i64>(cibIndex) != m_cibIndex) {
    // The cache is marked empty before m_cib is overwritten, so a failed read cannot leave the
    // buffer labelled with the CIB it held before.
    m_cibIndex = -1;
    u64 cib;
    if (m_cabCount) {
      const u64 cabIndex = cibIndex / m_cibsPerCab;
      const u32 position = static_cast<u32>(cibIndex % m_cibsPerCab);
      if (cabIndex >= m_cabCount) return TORV_FAIL(m_log, kErrCorrupt);
      const u8* cab = m_cabs + cabIndex * m_blockSize;
      if (position >= LoadLe32(cab + kListCount) || kListFirst + 8ull * (position + 1) > m_blockSize)
        return TORV_FAIL(m_log, kErrCorrupt);
      cib = LoadLe64(cab + kListFirst + 8 * position);
    } else {
      cib = LoadLe64(m_spaceManager + m_addressOffset + 8 * cibIndex);
    }
    if (cib == 0 || cib >= m_container->GetTotalBlocks()) return TORV_FAIL(m_log, kErrCorrupt);
    if (Status s = m_container->ReadObject(cib, m_cib); s != kOk) return TORV_FAIL(m_log, s);
    m_cibIndex = static_cast<i64>(cibIndex);
  }
  const u32 entry = static_cast<u32>(chunk % m_chunksPerCib);
  // The entry is checked against the CIB's own count. That it also lies inside the block follows
  // from Init's upper limit on m_chunksPerCib.
  if (entry >= LoadLe32(m_cib + kListCount)) return TORV_FAIL(m_log, kErrCorrupt);
  const u8* info = m_cib + kListFirst + entry * kChunkInfoBytes;
  out->firstBlock = LoadLe64(info + 8);
  out->blockCount = LoadLe32(info + 16);
  out->freeCount = LoadLe32(info + 20);
  out->bitmapBlock = LoadLe64(info + 24);
  return kOk;
}

// Works through the range in pieces that end at chunk boundaries. With 4096-byte blocks, 5000
// bytes from offset 5000 start in chunk 1 at byte 904 and become pieces of 3192 and 1808 bytes.
Status CApfsSpaceManager::ReadRange(u64 byteOffset, u32 bytes, u8* dst) {
  while (bytes) {
    const u64 chunk = byteOffset / m_blockSize;
    ChunkInfo info{};
    if (Status s = LookupChunk(chunk, &info); s != kOk) return TORV_FAIL(m_log, s);
    const u32 within = static_cast<u32>(byteOffset % m_blockSize);
    const u32 n = m_blockSize - within < bytes ? m_blockSize - within : bytes;
    // A wholly free chunk is answered from its counts alone, so its bitmap address is not looked
    // at and may be zero.
    if (info.freeCount == info.blockCount) {
      // A full chunk could be answered with ones, but not when its block count is no multiple of
      // 8: with 1001 blocks the last byte has a single valid bit, and 0xFF would mark seven blocks
      // beyond the chunk as used. Such a chunk is read from its bitmap block.
      std::memset(dst, 0, n);
    } else if (info.freeCount != 0 || info.blockCount % 8 != 0) {
      if (info.bitmapBlock == 0 || info.bitmapBlock >= m_container->GetTotalBlocks()) return TORV_FAIL(m_log, kErrCorrupt);
      if (Status s = m_container->ReadBlock(info.bitmapBlock, m_bitmap, 1); s != kOk) return TORV_FAIL(m_log, s);
      std::memcpy(dst, m_bitmap + within, n);
    } else {
      std::memset(dst, 0xFF, n);
    }
    dst += n;
    byteOffset += n;
    bytes -= n;
  }
  return kOk;
}

Status CApfsSpaceManager::ReadCallback(void* context, const u64* byteOffset, u32 bytes, void* buffer) {
  auto* self = static_cast<CApfsSpaceManager*>(context);
  return self->ReadRange(*byteOffset, bytes, static_cast<u8*>(buffer));
}

Status CApfsSpaceManager::ReadBitmap(void* dst, u32 byteOffset, u32 bytes) {
  if (!dst) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = ReadRange(byteOffset, bytes, static_cast<u8*>(dst)); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

}  // namespace TORV::apfs
