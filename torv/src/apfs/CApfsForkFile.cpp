/*
 * Presents the resource fork attribute of an inode as a read-only file. Each call looks the
 * attribute up again through Fork() and takes size and data from that entry, while everything else
 * about the file comes from the base class. Reads end in the inode's ReadXattrRange.
 */
#include "apfs/CApfsForkFile.h"

#include "apfs/CApfsInode.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

CApfsInode* CApfsForkFile::Inode() const { return static_cast<CApfsInode*>(m_inode); }

const XattrEntry* CApfsForkFile::Fork() const {
  return m_inode ? Inode()->Xattrs().Find(kXattrResourceFork, sizeof kXattrResourceFork - 1) : nullptr;
}

// A missing fork shows as size 0 here, whereas GetSize and Read answer kErrNotFound.
Status CApfsForkFile::GetObjectInfo(FileInfo* info) {
  if (Status s = CUnixFile::GetObjectInfo(info); s != kOk) return s;
  const XattrEntry* fork = Fork();
  const u64 size = fork ? fork->size : 0;
  info->size = info->validSize = info->allocatedSize = size;
  // The fork is stored as it is: the compression of the data stream is not its own.
  info->attributes &= ~kAttrCompressed;
  return kOk;
}

Status CApfsForkFile::GetSize(u64* size, u64* validSize, u64* allocated) {
  const XattrEntry* fork = Fork();
  if (!fork) return TORV_FAIL(m_fs->Log(), kErrNotFound);
  if (size) *size = fork->size;
  if (validSize) *validSize = fork->size;
  if (allocated) *allocated = fork->size;
  return kOk;
}

Status CApfsForkFile::Read(const u64* position, u32* done, void* buffer, u32 bytes) {
  api::ILog* log = m_fs->Log();
  if (!position || !done) return TORV_FAIL(log, kErrInvalidArgument);
  *done = 0;
  const XattrEntry* fork = Fork();
  if (!fork) return TORV_FAIL(log, kErrNotFound);
  // Comes before the buffer check, so a read at or past the end, or of no bytes, succeeds with 0
  // bytes even when the buffer is null.
  if (*position >= fork->size || bytes == 0) return kOk;
  // Clips to the end of the fork: with 1000 bytes stored, 200 asked for at 900 become 100.
  if (fork->size - *position < bytes) bytes = static_cast<u32>(fork->size - *position);
  if (!buffer) return TORV_FAIL(log, kErrInvalidArgument);
  if (Status s = Inode()->ReadXattrRange(*fork, *position, bytes, buffer, done); s != kOk) return TORV_FAIL(log, s);
  // The request already lies within the fork, so a short count means damaged data and not the end
  // of the file.
  if (*done != bytes) {
    TORV_ERROR(log, kErrCorrupt, "resource fork of 0x%llx: %u of %u bytes at 0x%llx",
               static_cast<unsigned long long>(GetId()), *done, bytes, static_cast<unsigned long long>(*position));
    return kErrCorrupt;
  }
  return kOk;
}

Status CApfsForkFile::Write(const u64*, u32* done, const void*, u32) {
  if (done) *done = 0;
  return kErrReadOnly;
}

Status CApfsForkFile::GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) {
  if (!info || !vbo || !bytes) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  if (flags & kMapAllocate) return kErrReadOnly;
  *info = MapInfo{};
  // Tells the caller to use Read instead of going to the device; the sizes are still filled in.
  info->deviceOffset = kMapForbidden;
  const XattrEntry* fork = Fork();
  info->fileSize = info->fileSize2 = fork ? fork->size : 0;
  return kOk;
}

Status CApfsForkFile::GetMapRange(const u64* vbo, const u64* bytes, u32, MapRangeInfo*) {
  if (!vbo || !bytes) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  return kErrReadOnly;
}

}  // namespace TORV::apfs
