#pragma once
// One Btrfs inode: its INODE_ITEM, file data from inline, regular,
// preallocated, compressed and missing (hole) extents, and its xattrs.
#include "btrfs/CBtrTree.h"
#include "unixfs/CUnixInode.h"

namespace TORV::Btrfs {

class CBtrFsSuperBlock;
class CBtrTree;

class CBtrFsInode : public CUnixInode {
 public:
  // id is the engine id the inode is cached under.
  CBtrFsInode(CBtrFsSuperBlock* superBlock, u64 id, u64 tree, u64 inode);
  ~CBtrFsInode() override;

  // Reads the INODE_ITEM (inode, 1, 0) from tree, or takes the given 160 bytes.
  // kErrNoMemory when the tree has no such item.
  Status Load(CBtrTree* tree, const u8* inodeItem);

  bool IsCompressed() override { return false; }
  // Reads only (file data goes through ReadData).
  Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) override;
  Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) override;
  Status GetInfo(FileInfo* info, bool clear) override;
  Status SetInfo(const FileInfo*, u32) override { return kErrReadOnly; }
  u16 GetMode() override { return static_cast<u16>(m_item.mode); }
  bool HasDriverFlag() override { return false; }
  u32 GetFlags() override { return static_cast<u32>(m_item.flags); }
  u64 GetAllocatedBlocks() override;
  u64 GetSize() override { return m_item.size; }
  Status SetSize(u64) override { return kErrReadOnly; }
  Status Flush() override { return kOk; }
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  Status SetXattr(const char*, u32, const void*, u32, u32) override { return kErrReadOnly; }

  // Reads bytes [position, position + bytes) below the file size; gaps
  // between extents and after the last one read as zeros.
  Status ReadData(u64 position, u32* done, void* buffer, u32 bytes);
  // Whether the first extent is inline.
  bool FirstExtentInline();
  bool HasXattrs();

  u64 InodeNumber() const { return m_inode; }
  u64 TreeId() const { return m_tree; }
  const InodeItem& Item() const { return m_item; }
  u32 Generation() const { return static_cast<u32>(m_item.generation); }

 private:
  CBtrFsSuperBlock* Sb() const;
  Status ReadExtent(const BtrItem& item, const FileExtent& e, u64 position, u8* out, u64 bytes);
  Status Inflate(const FileExtent& e, const u8* inlineData, u32 inlineSize, u64 extentStart);

  u64 m_tree;
  u64 m_inode;
  InodeItem m_item;
  // Last inflated extent (reads come in pieces much smaller than an extent).
  u8* m_plain = nullptr;
  u32 m_plainSize = 0;  // allocated
  u64 m_plainUsed = 0;  // inflated bytes of the extent held
  u64 m_plainKey = ~0ULL;  // logical start, or the key offset of an inline extent
  bool m_plainValid = false;
};

}  // namespace TORV::Btrfs
