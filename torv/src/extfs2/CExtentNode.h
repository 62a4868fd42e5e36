#pragma once
// One node of an inode's extent tree as stored: the root inside i_block or a
// block of the volume held in the block cache. Its header is checked when it
// is attached (magic, entries within max, max within the space, the depth
// the parent expects); entry fields are decoded on demand. Changes are kept
// in place; Seal writes a block node's tail checksum and marks it dirty.
#include "unixfs/CUnixBlock.h"
#include "unixfs/Endian.h"
#include "unixfs/Status.h"

namespace TORV::ExtFS2 {

class CExtSuperBlock;

class CExtentNode {
 public:
  static constexpr u16 kMagic = 0xF30A;
  static constexpr u32 kMaxDepth = 5;
  static constexpr u32 kMaxLength = 32768;  // longest written extent
  static constexpr u32 kRootBytes = 60;
  static constexpr u32 kHeader = 12;
  static constexpr u32 kEntry = 12;

  CExtentNode() = default;
  CExtentNode(const CExtentNode&) = delete;
  CExtentNode& operator=(const CExtentNode&) = delete;

  // The root in i_block; kErrCorrupt when its header is damaged.
  Status AttachRoot(CExtSuperBlock* sb, u8* iblock);
  // Block `block` as a node of `depth`; kErrCorrupt when it is not one.
  Status Load(CExtSuperBlock* sb, u64 block, u32 depth);
  // A new empty node of `depth` in block `block` (zero-filled in the cache).
  Status Create(CExtSuperBlock* sb, u64 block, u16 depth);
  // An empty root (depth 0, max 4) written into i_block.
  static void FormatRoot(u8* iblock);
  void Release();

  bool IsRoot() const { return m_block == 0; }
  u64 Block() const { return m_block; }
  u16 Entries() const { return LoadLe16(m_p + 2); }
  u16 Max() const { return LoadLe16(m_p + 4); }
  u16 Depth() const { return LoadLe16(m_p + 6); }
  u32 Free() const { return static_cast<u32>(Max() - Entries()); }
  void SetEntries(u32 n) { StoreLe16(m_p + 2, static_cast<u16>(n)); }
  void SetDepth(u32 d) { StoreLe16(m_p + 6, static_cast<u16>(d)); }

  // Entry i (either kind): its first file block.
  u32 First(u32 i) const { return LoadLe32(At(i)); }
  void SetFirst(u32 i, u32 first) { StoreLe32(At(i), first); }
  // Leaf entries.
  u32 Length(u32 i) const {
    const u32 raw = LoadLe16(At(i) + 4);
    return raw > kMaxLength ? raw - kMaxLength : raw;
  }
  bool Unwritten(u32 i) const { return LoadLe16(At(i) + 4) > kMaxLength; }
  u64 Start(u32 i) const { return LoadLe32(At(i) + 8) | (static_cast<u64>(LoadLe16(At(i) + 6)) << 32); }
  void SetLeaf(u32 i, u32 first, u32 length, u64 start, bool unwritten);
  // Index entries.
  u64 Child(u32 i) const { return LoadLe32(At(i) + 4) | (static_cast<u64>(LoadLe16(At(i) + 8)) << 32); }
  void SetIndex(u32 i, u32 first, u64 child);

  // Opens a free slot at i (later entries move up; entries + 1) or closes it.
  void OpenSlot(u32 i);
  void CloseSlot(u32 i);
  // Entries [from, Entries()) appended to `to` and dropped here.
  void MoveTail(u32 from, CExtentNode* to);
  // The root copied into `to` (a new block node of the same depth).
  void CopyAllTo(CExtentNode* to) const;

  // A changed block node gets its tail checksum (with metadata checksums)
  // and becomes dirty; the root's changes are the inode's to store.
  Status Seal(bool checksums, u32 inodeSeed);
  // Whether a block node holds the tail checksum it was sealed with (the
  // root, and a node without room for a tail, have none to fail).
  bool TailMatches(u32 inodeSeed) const;

 private:
  u8* At(u32 i) const { return m_p + kHeader + kEntry * i; }
  Status Check(CExtSuperBlock* sb, u32 size, u32 depth);

  u8* m_p = nullptr;
  u64 m_block = 0;
  CUnixBlockRef m_ref;
};

}  // namespace TORV::ExtFS2
