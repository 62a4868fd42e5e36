#pragma once
// Enumerator of an ext directory: walks its entries in on-disk order (linear
// blocks, the leaves of a hashed directory or inline data) and matches names
// by their bytes. The position is the byte offset of the next entry.
#include "unixfs/CUnixEnumerator.h"
#include "unixfs/FileInfo.h"

namespace TORV::ExtFS2 {

class CExtEnumerator : public CUnixEnumerator {
 public:
  CExtEnumerator() = default;
  Status Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
              u32 flags) override {
    m_haveBlock = false;
    return CUnixEnumerator::Init(fs, dirInode, encoding, pattern, units, flags);
  }
  u32 HashName(const char*, u32) override { return 0; }
  Status Modify(const void*, u32) override { return kErrNotSupported; }
  // The next matching entry: kErrEntryNeedsInode with name, id and type,
  // kErrNotFound at the end, kErrCorrupt for a damaged entry.
  Status Step(FileInfo* info);

 protected:
  ~CExtEnumerator() override = default;

 private:
  // The entry at `offset` of a region ending at `end`; its length in *recLength.
  Status Entry(const u8* region, u32 offset, u32 end, FileInfo* info, u32* recLength, bool* used);
  bool m_haveBlock = false;
};

}  // namespace TORV::ExtFS2
