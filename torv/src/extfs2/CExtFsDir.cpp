#include "extfs2/CExtFsDir.h"

#include "extfs2/CExtEnumerator.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

Status CExtFsDir::FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (!enumerator || !info) return TORV_FAIL(log, kErrInvalidArgument);
  auto* e = static_cast<CExtEnumerator*>(enumerator);
  for (;;) {
    *info = FileInfo{};
    const Status s = e->Step(info);
    if (s != kErrEntryNeedsInode) return s;
    if (e->Flags() & kEnumNamesOnly) return kOk;
    CUnixInode* child = nullptr;
    const Status ls = m_fs->SuperBlock()->GetInode(info->id, &child, false);
    if (ls == kOk) {
      child->GetInfo(info, false);
      if (inode)
        *inode = child;
      else
        child->Release();
      return kOk;
    }
    if (!e->MatchAll()) return TORV_FAIL(log, ls);
    TORV_ERROR(log, ls, "Inode %llu of '%.*s' cannot be loaded: entry skipped", static_cast<unsigned long long>(info->id),
               static_cast<int>(info->nameLength), info->name);
  }
}

Status CExtFsDir::LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) {
  return LookupByEnumerator(encoding, name, units, info, inode);
}

Status CExtFsDir::NewEnumerator(u32 flags, CEntryNumerator** out) {
  return StartOnAll(new (m_memory) CExtEnumerator(), flags, out);
}

}  // namespace TORV::ExtFS2
