#pragma once
// An ext inode as far as reading goes: its fields, its block mapping (block
// map or extent tree), its data (blocks, inline data, fast symbolic links)
// and its object record. Writing goes only into blocks already mapped (the
// journal); allocating writes and inode updates are not part of it.
#include "unixfs/CUnixInode.h"

namespace TORV::ExtFS2 {

class CExtSuperBlock;

class CExtFsInode : public CUnixInode {
 public:
  // Loads inode `id` with one reference; a number outside 1..s_inodes_count
  // gives kErrNotFound, a damaged record kErrCorrupt.
  static Status Load(CExtSuperBlock* superBlock, u64 id, CExtFsInode** out);

  bool IsCompressed() override { return false; }
  Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) override;
  Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) override;
  Status GetInfo(FileInfo* info, bool clear) override;
  Status SetInfo(const FileInfo* info, u32 mask) override;
  u16 GetMode() override { return m_mode; }
  bool HasDriverFlag() override { return false; }
  u32 GetFlags() override { return m_flags; }
  u64 GetAllocatedBlocks() override;
  u64 GetSize() override { return m_size; }
  Status SetSize(u64 size) override;
  Status Flush() override { return kOk; }
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  Status SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags) override;

  u16 LinkCount() const;
  const u8* Raw() const { return m_raw; }
  // Data kept inside the inode (inline data or a fast symbolic link).
  bool DataInInode() const { return m_inlineBytes != nullptr; }

 private:
  CExtFsInode(CExtSuperBlock* superBlock, u64 id);
  ~CExtFsInode() override;
  Status Decode();
  Status MapExtent(u64 fileBlock, u64* deviceBlock, u64* run);
  Status MapIndirect(u64 fileBlock, u64* deviceBlock, u64* run);
  Status FindInlineValue(const u8** value, u32* length) const;
  CExtSuperBlock* Sb() const;

  u8* m_raw = nullptr;
  u32 m_rawSize = 0;
  u16 m_mode = 0;
  u32 m_flags = 0;
  u64 m_size = 0;
  // Inline content (i_block plus "system.data"), owned; null for block data.
  u8* m_inlineBytes = nullptr;
  u32 m_inlineLength = 0;
};

}  // namespace TORV::ExtFS2
