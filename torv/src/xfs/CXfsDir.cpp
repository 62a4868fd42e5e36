/*
 * Lists a directory and looks up names, leaving the on-disk parsing to an enumerator chosen by the
 * data fork's format. A lookup restarts the directory's own m_enumerator with the name as pattern
 * and then takes the same FindNextImpl path as a listing, so lookups that share it must not
 * overlap.
 */
#include "xfs/CXfsDir.h"

#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"
#include "xfs/CXfsEnumerator.h"
#include "xfs/CXfsInode.h"

namespace TORV::Xfs {

Status CXfsDir::FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (!enumerator || !info) return TORV_FAIL(log, kErrInvalidArgument);
  auto* e = static_cast<CXfsEntryNumerator*>(enumerator);
  *info = FileInfo{};
  const Status s = e->Step(info);
  // Step reports a hit as kErrEntryNeedsInode; other codes, such as kErrNotFound at the end, go to
  // the caller unchanged.
  if (s != kErrEntryNeedsInode) return s;
  // Returns before the inode is loaded, so *inode stays null even if it was asked for.
  if (e->Flags() & kEnumNamesOnly) return kOk;
  CUnixInode* child = nullptr;
  if (Status ls = m_fs->SuperBlock()->GetInode(info->id, &child, false); ls != kOk) {
    TORV_ERROR(log, ls, "Inode r=%llx of '%.*s' cannot be loaded", static_cast<unsigned long long>(info->id),
               static_cast<int>(info->nameLength), info->name);
    return ls;
  }
  child->GetInfo(info, false);
  // The reference passes to the caller, or is dropped here when nobody wants it.
  if (inode)
    *inode = child;
  else
    child->Release();
  return kOk;
}

Status CXfsDir::LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (!m_enumerator || !info) return TORV_FAIL(log, kErrInvalidArgument);
  if (Status s = m_enumerator->Init(m_fs, m_inode, encoding, name, units, 0); s != kOk) return TORV_FAIL(log, s);
  return FindNextImpl(m_enumerator, info, inode);
}

Status CXfsDir::NewEnumerator(u32 flags, CEntryNumerator** out) {
  api::ILog* log = m_fs->Log();
  if (!out) return kErrInvalidArgument;
  *out = nullptr;
  const u8 format = static_cast<CXfsInode*>(m_inode)->DataFork().format;
  CXfsEntryNumerator* enumerator = nullptr;
  if (format == kForkLocal)
    enumerator = new (m_memory) CSFEnumerator();
  else if (format == kForkExtents || format == kForkBtree)
    enumerator = new (m_memory) CBlockEnumerator();
  if (!enumerator) return TORV_FAIL(log, kErrNoMemory);
  // Starts as a listing of all names; *out is set only once this has succeeded.
  if (Status s = enumerator->Init(m_fs, m_inode, kEncodingUtf8, "*", 1, flags); s != kOk) {
    enumerator->Release();
    return TORV_FAIL(log, s);
  }
  *out = enumerator;
  return kOk;
}

}  // namespace TORV::Xfs
