#pragma once
// An XFS inode: its core, its data fork (local bytes, extents or block-map
// B-tree: file data with holes and unwritten extents as zeros, symbolic-link
// targets) and its attribute fork, read for the attribute enumerators.
#include "unixfs/CUnixInode.h"
#include "xfs/CXfsForkMap.h"
#include "xfs/XfsFormat.h"

namespace TORV::Xfs {

class CXfsSuperBlock;
class CXfsAttrEnumerator;

class CXfsInode : public CUnixInode {
 public:
  CXfsInode(CXfsSuperBlock* superBlock, u64 id);

  // Reads and checks the inode; a create request is refused.
  Status Load(bool create);

  bool IsCompressed() override { return false; }
  Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) override;
  Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) override;
  Status GetInfo(FileInfo* info, bool clear) override;
  Status SetInfo(const FileInfo*, u32) override { return kErrReadOnly; }
  u16 GetMode() override { return m_core.mode; }
  bool HasDriverFlag() override { return false; }
  u32 GetFlags() override { return m_core.flags; }
  u64 GetAllocatedBlocks() override { return m_core.nblocks; }
  u64 GetSize() override { return m_core.size; }
  Status SetSize(u64) override { return kErrReadOnly; }
  Status Flush() override { return kOk; }
  // Names as "prefix.name\0"...; a null buffer asks for the length only.
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  // Size 0 asks for the value's length only.
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  Status SetXattr(const char*, u32, const void*, u32, u32) override { return kErrReadOnly; }

  // Reads count blocks of the attribute fork from block; every block must be mapped.
  Status ReadAttrBlocks(u64 block, u8* buffer, u32 count);

  CXfsSuperBlock* Volume() const;
  const InodeCore& Core() const { return m_core; }
  const ForkView& DataFork() const { return m_data; }
  const ForkView& AttrFork() const { return m_attr; }
  bool HasAttrFork() const { return m_core.forkOff != 0; }
  // Modification time in nanoseconds since 1970.
  i64 MtimeNanos() const;

 protected:
  ~CXfsInode() override;

 private:
  Status CheckForks();
  Status ReadRemoteLink(u64 position, u8* out, u32 bytes, u32* done);
  Status AttrEnumerator(CXfsAttrEnumerator** out);

  InodeCore m_core{};
  u8* m_raw = nullptr;
  ForkView m_data;
  ForkView m_attr;
  CXfsAttrEnumerator* m_attrEnumerator = nullptr;
};

}  // namespace TORV::Xfs
