#pragma once
// Enumerator of an APFS directory: lists every directory record ("*") or
// finds one name through its hash (hashed volumes) or its bytes (plain
// volumes). Each enumerator walks its own tree, so loading inodes between
// steps never moves it.
#include "unixfs/CUnixEnumerator.h"
#include "unixfs/FileInfo.h"

namespace TORV::apfs {

class CApfsBTree;
class CApfsInode;

class CApfsEnumerator : public CUnixEnumerator {
 public:
  CApfsEnumerator() = default;

  Status Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
              u32 flags) override;
  u32 HashName(const char* utf8, u32 length) override;
  Status Modify(const void*, u32) override { return kErrReadOnly; }

  // The next matching entry: kErrEntryNeedsInode with the record filled from
  // the directory record (name, id, type), kErrNotFound at the end.
  Status Step(FileInfo* info);

 protected:
  ~CApfsEnumerator() override;

 private:
  CApfsInode* Dir() const;
  bool CaseSensitive() const;
  Status StepSnapshots(FileInfo* info);

  CApfsBTree* m_tree = nullptr;
  u64 m_counter = 0;
  bool m_started = false;
  // The root's lookup of the snapshots folder, answered once; a listing of
  // that folder, one snapshot per step.
  bool m_offerFolder = false;
  bool m_listSnapshots = false;
  bool m_snapshotSteps = false;  // either of the two: no tree is walked
};

}  // namespace TORV::apfs
