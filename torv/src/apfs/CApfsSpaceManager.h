#pragma once
// The container's space-manager bitmap: one bit per container block, read
// chunk by chunk through the chunk-information blocks (CIBs) and, on large
// containers, the chunk-address blocks (CABs) that list them.
#include "unixfs/CDiskBitmap.h"

namespace TORV::apfs {

class CApfsSuperBlock;

// Checkpoint-map object type of the space manager.
inline constexpr u16 kObjSpaceManager = 5;

class CApfsSpaceManager : public CDiskBitmap {
 public:
  explicit CApfsSpaceManager(CApfsSuperBlock* container);
  ~CApfsSpaceManager() override;

  // Finds the space manager in the checkpoint map (checkpointMap: one block),
  // reads it and its CABs, and scans the whole bitmap.
  Status Init(const u8* checkpointMap);
  // The block the space manager is mapped to by one checkpoint-map block, 0 if it is not there.
  static u64 FindInMap(const u8* checkpointMap, u32 blockSize);
  // Bitmap bytes from byteOffset (bit n = container block n, least-significant bit first).
  Status ReadBitmap(void* dst, u32 byteOffset, u32 bytes);

  // The free-block count the space manager records for the main device.
  u64 RecordedFreeBlocks() const { return m_recordedFree; }
  u64 ChunkCount() const { return m_chunkCount; }
  u32 CabCount() const { return m_cabCount; }

 private:
  struct ChunkInfo {
    u64 firstBlock;
    u32 blockCount;
    u32 freeCount;
    u64 bitmapBlock;
  };
  static Status ReadCallback(void* context, const u64* byteOffset, u32 bytes, void* buffer);
  static Status WriteCallback(void*, const u64*, u32, const void*) { return kErrNotSupported; }
  Status LookupChunk(u64 chunk, ChunkInfo* out);
  Status ReadRange(u64 byteOffset, u32 bytes, u8* dst);

  CApfsSuperBlock* m_container;
  u32 m_blockSize = 0;
  u8* m_spaceManager = nullptr;
  u8* m_cabs = nullptr;
  u8* m_cib = nullptr;
  u8* m_bitmap = nullptr;
  i64 m_cibIndex = -1;
  u32 m_chunksPerCib = 0;
  u32 m_cibsPerCab = 0;
  u64 m_chunkCount = 0;
  u32 m_cibCount = 0;
  u32 m_cabCount = 0;
  u32 m_addressOffset = 0;
  u64 m_recordedFree = 0;
};

}  // namespace TORV::apfs
