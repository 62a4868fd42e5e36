#pragma once
// Enumerator of an ext directory: walks its entries in on-disk order (linear
// blocks, the leaves of a hashed directory or inline data) and matches names
// by their bytes. The position is the byte offset of the next entry. With
// kEnumEncryptedNames the folder's names are shown and searched in their
// encoded form (ExtCryptName.h).
#include "unixfs/CUnixEnumerator.h"
#include "unixfs/FileInfo.h"

namespace TORV::ExtFS2 {

class CExtEnumerator : public CUnixEnumerator {
 public:
  CExtEnumerator() = default;
  // A search for one name in a hashed directory starts at the leaf its hash
  // points at; a listing walks every block.
  Status Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
              u32 flags) override;
  u32 HashName(const char*, u32) override { return 0; }
  Status Modify(const void*, u32) override { return kErrNotSupported; }
  // The next matching entry: kErrEntryNeedsInode with name, id and type,
  // kErrNotFound at the end, kErrCorrupt for a damaged entry.
  Status Step(FileInfo* info);

 protected:
  ~CExtEnumerator() override;

 private:
  // The stored bytes of a name shown in an encrypted folder.
  Status StoredCryptName(CUnixFileSystem* fs, CUnixInode* dir, u32 encoding, const void* pattern, u32 units, u8* stored,
                         u32* length);
  // The entry at `offset` of a region ending at `end`; its length in *recLength.
  Status Entry(const u8* region, u32 offset, u32 end, FileInfo* info, u32* recLength, bool* used);
  // Reads index node `block` of the directory into level `level` of the path.
  Status LoadNode(u32 level, u64 block);
  // Picks in the node at `level` the last entry whose hash is at most the name's.
  void PickEntry(u32 level);
  // Moves to the next leaf when the name's hash continues there (the index
  // entry carries the collision bit); false when the search is over.
  Status NextLeaf(bool* more);
  u64 EntryBlock(u32 level, u32 index) const;
  u32 EntryHash(u32 level, u32 index) const;

  static constexpr u32 kMaxIndexLevels = 3;
  bool m_haveBlock = false;
  bool m_hashed = false;  // searching one name through the index
  u32 m_nameHash = 0;
  u64 m_leafBlock = 0;  // the leaf being searched
  u32 m_levels = 0;  // index levels below the root
  u64 m_dirBlocks = 0;
  struct Node {
    u8* data = nullptr;  // one block
    u32 entries = 0;     // byte offset of the limit/count header
    u32 count = 0;
    u32 chosen = 0;
  } m_path[kMaxIndexLevels];
};

}  // namespace TORV::ExtFS2
