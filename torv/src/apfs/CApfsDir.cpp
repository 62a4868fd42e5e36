#include "apfs/CApfsDir.h"

#include "apfs/CApfsEnumerator.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

Status CApfsDir::FindNextImpl(CEntryNumerator*, FileInfo*, CUnixInode** inode) {
  if (inode) *inode = nullptr;
  return kErrNotFound;
}

Status CApfsDir::LookupImpl(u32, const void*, u32, FileInfo*, CUnixInode** inode) {
  if (inode) *inode = nullptr;
  return kErrNotFound;
}

Status CApfsDir::NewEnumerator(u32 flags, CEntryNumerator** out) {
  if (!out) return kErrInvalidArgument;
  *out = nullptr;
  auto* enumerator = new (m_memory) CApfsEnumerator();
  if (!enumerator) return TORV_FAIL(m_fs->Log(), kErrNoMemory);
  if (Status s = enumerator->Init(m_fs, m_inode, kEncodingUtf8, "*", 1, flags); s != kOk) {
    enumerator->Release();
    return TORV_FAIL(m_fs->Log(), s);
  }
  *out = enumerator;
  return kOk;
}

}  // namespace TORV::apfs
