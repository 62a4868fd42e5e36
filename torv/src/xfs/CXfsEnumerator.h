#pragma once
// Enumerators of XFS directories: short-form directories held in the inode
// (CSFEnumerator) and block, leaf and node directories (CBlockEnumerator).
// With the pattern "*" they list every entry in on-disk order; with a name
// they find that one entry (by its hash in block, leaf and node directories).
#include "unixfs/CUnixEnumerator.h"
#include "unixfs/FileInfo.h"
#include "xfs/XfsDaTree.h"

namespace TORV::Xfs {

class CXfsInode;
class CXfsSuperBlock;

class CXfsEntryNumerator : public CUnixEnumerator {
 public:
  u32 HashName(const char* utf8, u32 length) override;
  Status Modify(const void*, u32) override { return kErrReadOnly; }
  // The next matching entry: kErrEntryNeedsInode with name, id and (when the
  // volume stores it) the type filled in; kErrNotFound at the end.
  virtual Status Step(FileInfo* info) = 0;

 protected:
  CXfsInode* Dir() const;
  CXfsSuperBlock* Volume() const;
  // Fills name, id and the attribute of a file-type byte (negative: none stored).
  Status Fill(FileInfo* info, const u8* name, u32 length, u64 ino, int fileType);
};

class CSFEnumerator : public CXfsEntryNumerator {
 public:
  Status Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
              u32 flags) override;
  // The position is the index of the next entry.
  Status Step(FileInfo* info) override;

 private:
  u32 m_count = 0;
  u32 m_inodeBytes = 4;
  u32 m_first = 0;
  bool m_fileType = false;
};

class CBlockEnumerator : public CXfsEntryNumerator, private DaBlockReader {
 public:
  Status Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
              u32 flags) override;
  // The position is a byte of the directory's data space.
  Status Step(FileInfo* info) override;
  Status ReadBlock(bool write) override;

 protected:
  ~CBlockEnumerator() override;

 private:
  struct DataEntry {
    u64 ino;
    const u8* name;
    u32 nameLength;
    int fileType;
    u32 size;
  };
  Status StepAll(FileInfo* info);
  Status Find(FileInfo* info);
  Status FindInLeaves(FileInfo* info, bool* found);
  // Reads mapped directory block `block` into buffer.
  Status ReadDaBlock(u64 block, u8* buffer) override;
  // Loads directory data block `block` into m_data and checks its magic.
  Status LoadData(u64 block);
  // Checks the data block just read into m_data and sets the data area's bounds.
  Status CheckData(u64 block);
  Status ParseEntry(u32 offset, DataEntry* out) const;

  u8* m_data = nullptr;
  u8* m_leaf = nullptr;
  u64 m_current = ~0ULL;  // directory block held in m_data
  u32 m_header = 0;
  u32 m_dataEnd = 0;
  bool m_blockForm = false;
  bool m_fileType = false;
  bool m_lookupDone = false;
};

}  // namespace TORV::Xfs
