#pragma once
// An allocation bitmap kept on disk and read one bitmap block at a time
// through driver callbacks. Init scans it once: free bits per bitmap block,
// the total free count, and an index of free extents (longest kept when
// there are more than kMaxFreeExtents). Bit numbers are 64-bit: a container
// of more than 2^32 blocks is an ordinary large drive.
#include "unixfs/Status.h"
#include "unixfs/UBitmap.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/ILog.h"

namespace TORV {

class CDiskBitmap : public UMemBased {
 public:
  using ReadCallback = Status (*)(void* context, const u64* byteOffset, u32 bytes, void* buffer);
  using WriteCallback = Status (*)(void* context, const u64* byteOffset, u32 bytes, const void* buffer);

  static constexpr u32 kMaxFreeExtents = 0x8000;
  static constexpr u32 kBlocksPerPiece = 128;
  static constexpr u32 kInlineBlocks = 6;
  // Bitmap blocks at most: their free counts must fit one allocation.
  static constexpr u32 kMaxBlocks = 0x7FFFFFFF;

  struct Extent {
    u64 start;
    u64 length;
  };
  enum IndexState : i32 { kIndexNotBuilt = 0, kIndexComplete = 1, kIndexIncomplete = -1 };

  CDiskBitmap(api::IMemoryManager* memory, api::ILog* log);
  virtual ~CDiskBitmap();
  CDiskBitmap(const CDiskBitmap&) = delete;
  CDiskBitmap& operator=(const CDiskBitmap&) = delete;

  // Sizes the bitmap and, with a read callback, scans it. More bits than
  // kMaxBlocks bitmap blocks hold are refused.
  Status Init(u64 bits, u32 blockSize, ReadCallback read, WriteCallback write, void* context);
  // Writes the cached modified bitmap block back, if any.
  Status Flush();
  void ClearExtents();
  // Adds a free extent to the index (see kMaxFreeExtents).
  void AddFreeExtent(u64 start, u64 length);

  void SetOrder(bool msbFirst) { m_msbFirst = msbFirst; }
  void SetTailFill(bool set) { m_tailFill = set; }
  void SetLocked(bool locked) { m_locked = locked; }
  void SetCountOnly(bool countOnly) { m_countOnly = countOnly; }

  const BitmapOps& Ops() const { return *m_ops; }
  u64 TotalBits() const { return m_totalBits; }
  u64 FreeBits() const { return m_freeBits; }
  u32 BitsPerBlock() const { return m_bitsPerBlock; }
  u32 BlockCount() const { return m_blockCount; }
  u32 LastBlockBits() const { return m_lastBlockBits; }
  u32 BlockFree(u32 index) const { return index < m_blockCount ? m_blockFree[index] : 0; }
  u32 ExtentCount() const { return m_extentCount; }
  // Free extents by start, and by length (longest first, equal lengths by start).
  const Extent& ExtentByStart(u32 i) const { return m_byStart[i]; }
  const Extent& ExtentByLength(u32 i) const { return m_byLength[i]; }
  i32 IndexStateValue() const { return m_indexState; }
  u64 LongestSeen() const { return m_longest; }

 protected:
  Status Scan();
  Status Read(u64 byteOffset, u32 bytes, void* buffer) { return m_read(m_context, &byteOffset, bytes, buffer); }

  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  i64 m_cachedBlock = -1;
  bool m_cachedDirty = false;
  u8* m_blockBuffer = nullptr;

 private:
  void FreeArrays();
  static bool LengthBefore(const Extent& a, const Extent& b) {
    return a.length != b.length ? a.length > b.length : a.start < b.start;
  }

  const BitmapOps* m_ops;
  ReadCallback m_read = nullptr;
  WriteCallback m_write = nullptr;
  void* m_context = nullptr;
  u64 m_totalBits = 0;
  u64 m_freeBits = 0;
  u32 m_bitsPerBlock = 0;
  u32 m_blockBytes = 0;
  u32 m_blockCount = 0;
  u32 m_lastBlockBits = 0;
  u16 m_inlineFree[kInlineBlocks] = {};
  u16* m_blockFree = m_inlineFree;
  u8* m_touched = nullptr;  // count-only mode
  Extent* m_byStart = nullptr;
  Extent* m_byLength = nullptr;
  u32 m_extentCount = 0;
  i32 m_indexState = kIndexNotBuilt;
  u64 m_shortestKept = ~0ull;
  u64 m_longest = 0;
  bool m_msbFirst = false;
  bool m_tailFill = false;
  bool m_locked = false;
  bool m_countOnly = false;
  bool m_scanned = false;
};

}  // namespace TORV
