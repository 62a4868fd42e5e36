/*
 * Iterates a directory and looks up names on top of one enumerator. Its Step supplies a name and
 * id and asks for the inode, which FindNextImpl loads through the superblock to complete the
 * entry, moving on to the next record when one cannot be served. A lookup goes through
 * LookupByEnumerator rather than a search of its own.
 */
#include "apfs/CApfsDir.h"

#include "apfs/CApfsEnumerator.h"
#include "apfs/CApfsInode.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

Status CApfsDir::FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (!enumerator || !info) return TORV_FAIL(log, kErrInvalidArgument);
  auto* e = static_cast<CApfsEnumerator*>(enumerator);
  for (;;) {
    *info = FileInfo{};
    const Status s = e->Step(info);
    if (s != kErrEntryNeedsInode) {
      // Any status but kErrEntryNeedsInode ends the walk, errors included; a full listing is then
      // given position ~0, beyond any record's number.
      if (e->MatchAll()) {
        const u64 end = ~0ULL;
        e->SetPosition(&end);
      }
      return s;
    }
    if (e->Flags() & kEnumNamesOnly) return kOk;
    CUnixInode* child = nullptr;
    const Status ls = m_fs->SuperBlock()->GetInode(info->id, &child, false);
    if (ls == kOk) {
      child->GetInfo(info, false);
      // The reference GetInode gave passes to the caller if it asked for the inode; otherwise it
      // is dropped once info is filled.
      if (inode)
        *inode = child;
      else
        child->Release();
      return kOk;
    }
    if (ls == kErrNotFound || ls == kErrKeyNotFound) {
      TORV_TRACE(log, kLogDetail, "Inode r=%llx not found", static_cast<unsigned long long>(info->id));
    } else if (e->MatchAll()) {
      TORV_ERROR(log, ls, "Inode r=%llx of '%.*s' cannot be loaded: entry skipped",
                 static_cast<unsigned long long>(info->id), static_cast<int>(info->nameLength), info->name);
    } else {
      // Only a search for one name fails here, so that a damaged inode is not mistaken for an
      // absent name.
      return TORV_FAIL(log, ls);
    }
  }
}

Status CApfsDir::LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) {
  return LookupByEnumerator(encoding, name, units, info, inode);
}

Status CApfsDir::NewEnumerator(u32 flags, CEntryNumerator** out) {
  return StartOnAll(new (m_memory) CApfsEnumerator(), flags, out);
}

Status CApfsDir::GetDirInfo(bool* isEmpty, u32* subdirs, u32* files) {
  const u32 children = static_cast<CApfsInode*>(m_inode)->ChildCount();
  if (subdirs) *subdirs = children;
  if (isEmpty) *isEmpty = children == 0;
  if (files) *files = 0;
  return kOk;
}

}  // namespace TORV::apfs
