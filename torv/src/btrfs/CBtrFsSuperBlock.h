#pragma once
// The Btrfs superblock: validation, the logical-to-device map of the chunk
// tree, the trees opened at mount, the subvolume tree cache, the used-space
// bitmap and inode loading by engine id.
#include "btrfs/BtrFormat.h"
#include "unixfs/CMemoryBitmap.h"
#include "unixfs/CUnixSuperBlock.h"

namespace TORV::Btrfs {

class CBtrTree;
class CBtrTreeCache;
class CBtrFsInode;

// Where a logical address lies on this device: one offset per readable copy
// and the bytes left in the chunk from there.
struct BtrMapping {
  u64 offsets[kMaxCopies] = {};
  u32 copies = 0;
  u64 runLength = 0;
};

class CBtrFsSuperBlock : public CUnixSuperBlock {
 public:
  CBtrFsSuperBlock(api::IMemoryManager* memory, api::ILog* log);
  ~CBtrFsSuperBlock() override;

  Status Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
              u32* outFlags) override;
  const void* GetSuperBlockData() override { return m_super; }
  u64 GetFreeBlocks() override;
  u64 GetTotalBlocks() override;
  u64 GetTotalObjects() override { return 0; }
  u64 GetFreeObjects() override { return 0; }
  Status ReadBitmap(void* dst, u32 byteOffset, u32 bytes) override;
  Status WriteBlocks(u64, const void*, u32) override { return kErrReadOnly; }

  // Opens the chunk, root, top-level, default and extent trees.
  Status OpenTrees();

  // The device copies of a logical address. Chunk-tree nodes are mapped
  // through the superblock's system chunk array, everything else through
  // the chunk tree. kErrKeyNotFound when no chunk covers the address,
  // kErrUnsupported for striped chunks or chunks with no stripe on this device.
  Status Map(u64 logical, bool systemArray, BtrMapping* out);
  // The first copy's device offset, 0 when unmapped.
  u64 MapLogical(u64 logical);
  // Reads file data at a logical address (split at chunk ends), each piece
  // from the first copy that reads and matches its checksums (VerifyData).
  Status ReadLogical(u64 logical, void* buffer, u32 bytes);
  // Checks whole sectors of data read at a logical address against the
  // checksum tree: kErrCorrupt on a mismatch. Sectors without a checksum
  // (nodatasum) and volumes without CRC-32C checksums pass.
  Status VerifyData(u64 logical, const u8* data, u32 bytes);

  u32 NodeSize() const { return m_nodeSize; }
  u32 LeafSize() const { return m_leafSize; }
  u32 SectorSize() const { return m_blockSize; }
  const u8* Fsid() const { return m_super + sb::kFsid; }
  bool VerifiesChecksums() const { return m_csumType == kCsumCrc32c; }
  const char* Label() const { return m_label; }

  CBtrTree* RootTree() const { return m_rootTree; }
  CBtrTree* ChunkTree() const { return m_chunkTree; }
  CBtrTree* FsTree() const { return m_fsTree; }
  CBtrTree* DefaultTree() const { return m_defaultTree; }
  CBtrTree* ExtentTree() const { return m_extentTree; }
  CBtrTreeCache* Trees() const { return m_trees; }
  bool SubvolumesDetected() const { return m_subvolumes; }

  // A tree by id: the default tree itself, or one taken from the cache
  // (with a reference the caller gives back through ReleaseTree).
  Status OpenTree(u64 id, CBtrTree** out);
  void ReleaseTree(CBtrTree* tree);

 protected:
  Status LoadInode(u64 id, bool create, CUnixInode** out) override;

 private:
  Status Validate();
  void TraceParameters();
  Status OpenRootItemTree(u64 id, CBtrTree** out);
  // Whole sectors from a sector-aligned logical address.
  Status ReadCheckedCopy(u64 logical, u8* out, u32 bytes);
  Status FindChunk(u64 logical, bool systemArray, u64* start, u64* length, ChunkItem* chunk);
  Status ScanSubvolumes();
  Status BuildBitmap();
  Status MarkUsed(u64 logical, u64 length);

  u8* m_super = nullptr;
  char m_label[sb::kLabelSize + 1] = {};
  u32 m_nodeSize = 0;
  u32 m_leafSize = 0;
  u16 m_csumType = 0;
  u64 m_devid = 0;
  u64 m_totalBytes = 0;
  u64 m_bytesUsed = 0;
  CBtrTree* m_chunkTree = nullptr;
  CBtrTree* m_rootTree = nullptr;
  CBtrTree* m_fsTree = nullptr;
  CBtrTree* m_defaultTree = nullptr;
  CBtrTree* m_extentTree = nullptr;
  CBtrTree* m_csumTree = nullptr;  // opened on first use
  bool m_csumTreeLooked = false;
  CBtrTreeCache* m_trees = nullptr;
  bool m_subvolumes = false;
  // Last chunk found in the chunk tree.
  u64 m_lastChunkStart = 0;
  u64 m_lastChunkLength = 0;
  BtrMapping m_lastChunk;
  // Used-space bitmap, one bit per sector, made on first request.
  CMemoryBitmap m_bitmap;
  bool m_bitmapBuilt = false;
};

}  // namespace TORV::Btrfs
