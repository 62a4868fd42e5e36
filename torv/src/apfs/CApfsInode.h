#pragma once
// An APFS inode of one volume: its inode record with the extended fields,
// its extended attributes, and its data: extents and holes of the data
// stream, the link text of a symbolic link, or decmpfs-compressed data
// (zlib, inline or in the resource fork). Engine inode numbers carry the
// volume slot and view above the APFS object id (ApfsSnapshots.h).
#include "apfs/ApfsSnapshots.h"
#include "apfs/CApfsXattrCache.h"
#include "unixfs/CUnixInode.h"

namespace TORV::apfs {

class CApfsSuperBlock;
class CApfsVolume;

inline constexpr u64 kInodeIdMask = (1ULL << kViewShift) - 1;
// BSD flag: the data are decmpfs-compressed.
inline constexpr u32 kBsdCompressed = 0x20;
// Attributes the driver reads itself.
inline constexpr char kXattrSymlink[] = "com.apple.fs.symlink";
inline constexpr char kXattrDecmpfs[] = "com.apple.decmpfs";
inline constexpr char kXattrResourceFork[] = "com.apple.ResourceFork";
// decmpfs compression types.
inline constexpr u32 kDecmpfsZlibInline = 3;
inline constexpr u32 kDecmpfsZlibFork = 4;
inline constexpr u32 kDecmpfsHeaderBytes = 16;
// Bytes of one block of compressed data once decompressed.
inline constexpr u32 kDecmpfsBlockBytes = 65536;

class CApfsInode : public CUnixInode {
 public:
  CApfsInode(CApfsSuperBlock* superBlock, CApfsVolume* volume, u64 id);

  // Reads the inode record, its extended fields and attributes, and the size
  // of a link or compressed file; kErrNotFound when the tree has none.
  Status Load();
  // The folder that holds a volume's snapshots: read-only, made of nothing
  // on the disk, dated as the volume was last changed.
  Status LoadSnapshotsFolder();

  bool IsCompressed() override { return (m_bsdFlags & kBsdCompressed) != 0; }
  Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) override;
  Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) override;
  Status GetInfo(FileInfo* info, bool clear) override;
  Status SetInfo(const FileInfo*, u32) override { return kErrReadOnly; }
  u16 GetMode() override { return m_mode; }
  // Data of an encrypted volume must come through ReadWrite, which decrypts
  // them; a map to their blocks would hand out ciphertext.
  bool HasDriverFlag() override;
  u32 GetFlags() override { return m_bsdFlags; }
  u64 GetAllocatedBlocks() override { return 0; }
  u64 GetSize() override { return m_size; }
  Status SetSize(u64) override { return kErrReadOnly; }
  Status Flush() override { return kOk; }
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  Status SetXattr(const char*, u32, const void*, u32, u32) override { return kErrReadOnly; }

  // Reads bytes of an attribute from offset; the range is cut at its end and
  // *done holds the bytes delivered. An offset beyond the end: kErrMoreData.
  Status ReadXattrRange(const XattrEntry& entry, u64 offset, u32 bytes, void* buffer, u32* done);

  CApfsVolume* Volume() const { return m_volume; }
  u64 ObjectId() const { return m_id & kInodeIdMask; }
  u64 ParentId() const { return m_parent; }
  u32 ChildCount() const { return m_children; }
  // Creation, modification, change and access times in APFS nanoseconds.
  i64 Time(u32 index) const { return index < 4 ? static_cast<i64>(m_times[index]) : 0; }
  // The inode's own name (name field), or null.
  const char* Name(u32* length) const;
  u32 CompressionType() const { return m_compressionType; }
  const CApfsXattrCache& Xattrs() const { return m_xattrs; }

 protected:
  ~CApfsInode() override;

 private:
  Status ParseExtendedFields(const u8* value, u32 length);
  u64 MaxStreamBytes() const;
  Status LoadLinkSize();
  Status LoadCompression();
  // Maps count blocks from firstBlock of the extents owned by owner.
  Status MapExtent(u64 owner, u64 firstBlock, u32 count, u64* deviceBlock, u32* run);
  // Reads bytes at position through the extents of owner; all or a failure.
  Status ReadExtents(u64 owner, u64 position, void* buffer, u32 bytes, u32* done);
  Status ReadCompressed(u64 position, void* buffer, u32 bytes, u32* done);
  Status ReadForkBlock(const XattrEntry& fork, u32 count, u32 block);
  // Bytes of the last extent found, from `offset` in its block deviceBlock,
  // decrypted with the volume key (CApfsInodeDecrypt.cpp).
  Status ReadDecrypted(u64 deviceBlock, u64 offset, u8* out, u32 bytes);

  CApfsVolume* m_volume;
  CApfsXattrCache m_xattrs;
  u64 m_parent = 0;
  u64 m_privateId = 0;
  u64 m_times[4] = {};  // creation, modification, change, access (APFS nanoseconds)
  u64 m_internalFlags = 0;
  u64 m_size = 0;
  u64 m_allocatedBytes = 0;
  u32 m_children = 0;  // child count of a directory, link count of a file
  u32 m_bsdFlags = 0;
  u32 m_owner = 0;
  u32 m_group = 0;
  u16 m_mode = 0;
  char* m_name = nullptr;
  u32 m_nameLength = 0;
  // Compressed data: the decmpfs attribute, the inline data once
  // decompressed, and the last resource-fork block decompressed.
  u8* m_decmpfs = nullptr;
  u32 m_decmpfsLength = 0;
  u32 m_compressionType = 0;
  u8* m_inflated = nullptr;
  u32 m_inflatedLength = 0;
  u8* m_forkBlock = nullptr;
  u8* m_forkInput = nullptr;
  i64 m_forkBlockIndex = -1;
  // The last extent found: owner, blocks [start, end), physical block (0:
  // hole), and on an encrypted volume the tweak of its first block.
  struct {
    u64 owner = 0, start = 0, end = 0, physical = 0;
    bool valid = false;
    u64 cryptoId = 0;
  } m_lastExtent;
};

}  // namespace TORV::apfs
