#pragma once
// The block bitmap or the inode bitmap of an ext volume: a windowed bitmap
// whose windows are the groups' bitmap blocks, kept in step with the group
// descriptors' counts, flags and checksums and the superblock's free counts.
// Releases wait in one pending run so consecutive frees cost one update.
#include "extfs2/CWndBitmap.h"

namespace TORV::ExtFS2 {

class CExtSuperBlock;

class CExtBitmap {
 public:
  enum Kind : u32 { kBlocks = 0, kInodes = 1 };

  CExtBitmap() = default;
  ~CExtBitmap();
  CExtBitmap(const CExtBitmap&) = delete;
  CExtBitmap& operator=(const CExtBitmap&) = delete;

  // Window counts from the descriptors; a count larger than its group is corrupt.
  Status Init(CExtSuperBlock* superBlock, u32 totalBits, u32 perGroup, Kind kind);
  // Settles the pending run and writes the window in memory into its block.
  Status Flush();
  // Blocks: block bit numbers (block − s_first_data_block). Inodes: inode numbers.
  Status MarkUsed(u32 first, u32 count);
  Status Release(u32 first, u32 count);
  // Blocks: block numbers. Inodes: bit numbers (inode − 1).
  u32 FindFree(u32 want, u32 goal, u32 flags, u32* found);
  u32 FirstFree();
  bool IsFree(u32 n);
  // Block numbers or inode numbers as stored on disk.
  Status ReleaseAbsolute(u64 n, u32 count);
  Status GroupChecksum(u32 group);
  // kErrCorrupt (logged with the group) when the group's bitmap block fails
  // its checksum. A change that would have to set or clear bits there asks
  // first, before it changes anything: the bitmap is never rewritten (which
  // would hide the damage), and a release that skipped it would leak.
  Status TrustGroup(u32 group);
  Status Settle();
  Status ReadBytes(u8* dest, u64 byteOffset, u32 count);
  // Sets every window's count from the bits on disk (after a journal replay).
  Status Recount();
  // Index in the group of its last bit in use; ~0u when none.
  u32 LastUsedInGroup(u32 group);

  CWndBitmap& Window() { return m_window; }
  u32 PerGroup() const { return m_perGroup; }
  u32 PendingFirst() const { return m_pendingFirst; }
  u32 PendingLength() const { return m_pendingLength; }

 private:
  static Status ReadWindow(void* context, u64 byteOffset, u8* buffer, u32 bytes);
  static Status WriteWindow(void* context, u64 byteOffset, const u8* buffer, u32 bytes);
  // Bit number of a MarkUsed/Release argument.
  u32 BitOf(u32 n) const { return m_kind == kInodes ? n - 1 : n; }
  // The group's and the superblock's free counts change by delta.
  void AddFree(u32 group, i64 delta);
  // Runs step over the part of a run inside each group it covers.
  Status PerGroup(u32 first, u32 count, Status (CExtBitmap::*step)(u32 bit, u32 count));
  Status UsedInGroup(u32 bit, u32 count);
  Status ReleaseInGroup(u32 bit, u32 count);
  Status BlockBitmapOfUninitGroup(u32 group);
  // Whether the block read for a group matches its descriptor's checksum (logged when not).
  bool ChecksumMatches(u32 group, const u8* bitmap);

  CExtSuperBlock* m_sb = nullptr;
  Kind m_kind = kBlocks;
  u32 m_perGroup = 0;
  CWndBitmap m_window;
  u32 m_pendingFirst = 0;  // bit numbers
  u32 m_pendingLength = 0;
  bool m_countOnly = false;  // uninitialised groups are built but not stored
  // One bit a group: its bitmap block passed its checksum (it stays sound,
  // since from then on every change to it updates the checksum too).
  u8* m_trusted = nullptr;
};

}  // namespace TORV::ExtFS2
