#pragma once
// A small file system on the common layer for tests: a tree described in
// memory (directories, files, symbolic links, special files), whose file data
// lie in blocks of an in-memory device and are read through the block cache.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testhost/TestHost.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixEnumerator.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"

namespace testhost {

using TORV::u16;
using TORV::u32;
using TORV::u64;
using TORV::u8;

struct MemNode {
  u64 id = 0;
  u64 parent = 0;
  std::string name;
  u16 mode = 0;
  std::string data;            // file contents or link target
  std::vector<u64> children;   // directory entries, in insertion order
  bool compressed = false;
  bool driverFlag = false;
  std::vector<u64> holeBlocks;  // file blocks that read as zeros without device blocks
  // Device placement of the file data: first device block, 0 when none.
  u64 firstBlock = 0;
  // Data blocks past this many are missing on disk (a damaged extent list).
  u64 mappedBlocks = ~0ULL;
  std::map<std::string, std::string> xattrs;
  u32 owner = 501, group = 20;
};

// Describes a tree; the root is inode 2.
class MemImage {
 public:
  explicit MemImage(u32 blockSize = 512);
  u64 AddDir(u64 parent, const std::string& name, u16 permissions = 0755);
  u64 AddFile(u64 parent, const std::string& name, const std::string& data, u16 permissions = 0644);
  u64 AddSymlink(u64 parent, const std::string& name, const std::string& target);
  u64 AddSpecial(u64 parent, const std::string& name, u16 mode);
  MemNode& Node(u64 id) { return m_nodes.at(id); }
  const MemNode* Find(u64 id) const;
  // Lays the file data out on a device image (block 0 is left unused).
  std::vector<u8> BuildDevice();
  u32 BlockSize() const { return m_blockSize; }
  u64 TotalBlocks() const { return m_totalBlocks; }
  // Directories also list "." and ".." when set.
  bool listDots = false;
  std::string volumeName = "MemVolume";

 private:
  u64 Add(u64 parent, const std::string& name, u16 mode, const std::string& data);
  u32 m_blockSize;
  u64 m_nextId = 16;
  u64 m_totalBlocks = 0;
  std::map<u64, MemNode> m_nodes;
};

class MemSuperBlock;

class MemInode : public TORV::CUnixInode {
 public:
  MemInode(MemSuperBlock* sb, const MemNode* node);
  bool IsCompressed() override { return m_node->compressed; }
  TORV::Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) override;
  TORV::Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) override;
  TORV::Status GetInfo(TORV::FileInfo* info, bool clear) override;
  TORV::Status SetInfo(const TORV::FileInfo*, u32) override { return TORV::kErrReadOnly; }
  u16 GetMode() override { return m_node->mode; }
  bool HasDriverFlag() override { return m_node->driverFlag; }
  u32 GetFlags() override { return 0; }
  u64 GetAllocatedBlocks() override;
  u64 GetSize() override { return m_node->data.size(); }
  TORV::Status SetSize(u64) override { return TORV::kErrReadOnly; }
  TORV::Status Flush() override { return TORV::kOk; }
  TORV::Status EnumXattr(void* buffer, u32 size, u32* total) override;
  TORV::Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  TORV::Status SetXattr(const char*, u32, const void*, u32, u32) override { return TORV::kErrReadOnly; }
  const MemNode& Node() const { return *m_node; }

 private:
  const MemNode* m_node;
};

class MemSuperBlock : public TORV::CUnixSuperBlock {
 public:
  MemSuperBlock(api::IMemoryManager* memory, api::ILog* log, const MemImage* image, u32 blockCacheLimit);
  TORV::Status Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
                    u32* outFlags) override;
  u64 GetFreeBlocks() override;
  u64 GetTotalBlocks() override { return m_image->TotalBlocks(); }
  u64 GetTotalObjects() override { return 1000; }
  u64 GetFreeObjects() override { return 990; }
  TORV::Status ReadBitmap(void* dst, u32 byteOffset, u32 bytes) override;
  const MemImage* Image() const { return m_image; }
  int inodeLoads = 0;

 protected:
  TORV::Status LoadInode(u64 id, bool create, TORV::CUnixInode** out) override;

 private:
  const MemImage* m_image;
};

class MemEnumerator : public TORV::CUnixEnumerator {
 public:
  u32 HashName(const char* utf8, u32 length) override;
  static int hashCalls;
};

class MemDir : public TORV::CUnixDir {
 public:
  explicit MemDir(TORV::CUnixFileSystem* fs) : CUnixDir(fs) {}
  TORV::Status FindNextImpl(TORV::CEntryNumerator* enumerator, TORV::FileInfo* info,
                            TORV::CUnixInode** inode) override;
  TORV::Status LookupImpl(u32 encoding, const void* name, u32 units, TORV::FileInfo* info,
                          TORV::CUnixInode** inode) override;
  TORV::Status NewEnumerator(u32 flags, TORV::CEntryNumerator** out) override;

 private:
  TORV::Status Fill(const MemNode& node, const std::string& name, TORV::FileInfo* info,
                    TORV::CUnixInode** inode, u32 flags);
};

class MemFileSystem : public TORV::CUnixFileSystem {
 public:
  static MemFileSystem* Create(Host& host, const MemImage* image,
                               u32 blockCacheLimit = TORV::CUnixSuperBlock::kDefaultBlockCacheLimit);
  TORV::Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) override;
  TORV::Status OpenById(u64 id, TORV::CFSObject** out, u32 followLink) override;
  const char* GetFsName() override { return "memfs"; }
  u32 GetFsType() override { return 0x80; }
  void GetVersion(u8* major, u8* minor) override;
  const u8* GetVolumeId(u32* length) override;
  const char* GetVolumeName(u32* length) override;
  bool IsDirty() override { return m_dirty; }
  void SetDirty(bool dirty) override { m_dirty = dirty; }
  u64 GetMaxFileSize() override { return ~0ULL; }
  u32 GetMaxNameLength() override { return 255; }
  TORV::CUnixDir* NewDirObject() override;
  MemSuperBlock* Super() const { return static_cast<MemSuperBlock*>(m_superBlock); }

 protected:
  // For test drivers that change the directory class.
  MemFileSystem(Host& host, const MemImage* image, u32 blockCacheLimit);

 private:
  const MemImage* m_image;
  u32 m_blockCacheLimit;
  u8 m_volumeId[16];
  char m_volumeName[256];
  bool m_dirty = false;
};

}  // namespace testhost
