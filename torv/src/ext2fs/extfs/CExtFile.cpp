#include "ext2fs/extfs/CExtFile.h"

#include <cstring>

#include "ext2fs/extfs/CExtDir.h"
#include "ext2fs/extfs/CExtFileSystem.h"
#include "ext2fs/lib/ext2fs/Ext2Error.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS {

CExtFile* CExtFile::Create(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent, const char* utf8, u32 length,
                           Status* status) {
  auto* f = new (fs->Memory()) CExtFile(fs, ino, parent);
  if (!f) {
    *status = kErrNoMemory;
    return nullptr;
  }
  if (length) f->StoreName(kEncodingUtf8, utf8, length);
  const int flags = fs->ReadOnly() ? 0 : TvFile::kWrite;
  if (errcode_t rc = TvFile::Open(fs->Volume(), ino, flags, &f->m_file); rc) {
    *status = Ext2ToStatus(rc);
    f->Release();
    return nullptr;
  }
  *status = kOk;
  return f;
}

CExtFile::CExtFile(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent)
    : CFile(nullptr), m_owner(fs), m_parentIno(parent ? parent->Ino() : 0), m_ino(ino) {
  m_memory = fs->Memory();
}

CExtFile::~CExtFile() {
  if (m_file && m_owner->Volume())
    if (errcode_t rc = TvFile::Close(m_file); rc)
      TORV_ERROR(m_owner->Log(), Ext2ToStatus(rc), "CExtFile: inode %u not written at close (%ld)", m_ino,
                 static_cast<long>(rc));
}

Status CExtFile::GetObjectInfo(FileInfo* info) {
  if (Status s = m_owner->FillInfo(m_ino, info); s != kOk) return s;
  AddNameTo(info);
  return kOk;
}

Status CExtFile::SetObjectInfo(const FileInfo* info, u32 mask) {
  // A size that cannot be taken leaves the times and mode as they were.
  if (mask & 0x400)
    if (Status s = RefuseUnlessRegular("a new size"); s != kOk) return s;
  if (Status s = m_owner->ApplyInfo(m_ino, info, mask); s != kOk) return s;
  if (!(mask & 0x400)) return kOk;
  // The size from the record, with the old last block's tail zeroed.
  const u64 size = info->size;
  return SetSize(&size, 0, nullptr);
}

Status CExtFile::Encrypted() {
  const ext2_inode* inode = m_file->Inode();
  if (!(inode->i_flags & EXT4_ENCRYPT_FL) || !(LINUX_S_ISREG(inode->i_mode) || LINUX_S_ISLNK(inode->i_mode))) return kOk;
  TORV_ERROR(m_owner->Log(), kErrAccessDenied, "Inode %u is encrypted: its contents need the key", m_ino);
  return kErrAccessDenied;
}

Status CExtFile::RefuseUnlessRegular(const char* what) {
  const u16 mode = m_file->Inode()->i_mode;
  if (LINUX_S_ISREG(mode)) return kOk;
  // A link's target, a device's numbers and a FIFO's or socket's empty body
  // live where a regular file keeps its data: bytes written there would
  // damage the inode, not fill it.
  TORV_ERROR(m_owner->Log(), kErrAccessDenied, "Inode %u (type 0%o) is no regular file: %s refused", m_ino,
             static_cast<unsigned>((mode & kModeTypeMask) >> 12), what);
  return kErrAccessDenied;
}

u64 CExtFile::GetParentId() { return m_parentIno ? m_parentIno : 0xFFFFFFFFULL; }

Status CExtFile::Flush(bool release) {
  if (errcode_t rc = m_file->Check(); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (!m_owner->ReadOnly())
    if (errcode_t rc = m_file->FlushInode(); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (release) Release();
  return kOk;
}

Status CExtFile::EnumXattr(void* buffer, u32 size, u32* total) { return m_owner->ListEa(m_ino, buffer, size, total); }

Status CExtFile::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  return m_owner->GetEa(m_ino, name, nameBytes, buffer, size, length);
}

Status CExtFile::SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32) {
  return m_owner->SetEa(m_ino, name, nameBytes, data, size);
}

Status CExtFile::GetSize(u64* size, u64* validSize, u64* allocated) {
  const u64 bytes = m_file->Size();
  if (size) *size = bytes;
  if (validSize) *validSize = bytes;
  if (allocated) *allocated = (bytes + 511) / 512 * 512;
  return kOk;
}

Status CExtFile::Read(const u64* position, u32* done, void* buffer, u32 bytes) {
  if (!position || !done || (!buffer && bytes)) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  *done = 0;
  if (Status s = Encrypted(); s != kOk) return s;
  if (InlineLink()) {
    // The library's reader would take the target's bytes for block numbers.
    const ext2_inode* inode = m_file->Inode();
    const u64 size = EXT2_I_SIZE(inode);
    if (*position >= size) return kOk;
    const u64 left = size - *position;
    *done = bytes < left ? bytes : static_cast<u32>(left);
    std::memcpy(buffer, reinterpret_cast<const char*>(inode->i_block) + *position, *done);
    return kOk;
  }
  m_file->Seek(*position);
  if (errcode_t rc = m_file->Read(buffer, bytes, done); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return kOk;
}

Status CExtFile::ReadLink(void* buffer, u32 size, u32* length) {
  ext2_inode* inode = m_file->Inode();
  if (!LINUX_S_ISLNK(inode->i_mode)) return kErrNotFound;
  if (Status s = Encrypted(); s != kOk) return s;
  const u64 linkSize = EXT2_I_SIZE(inode);
  if (!buffer || size < linkSize) return kErrMoreData;
  const u64 zero = 0;
  u32 done = 0;
  if (Status s = Read(&zero, &done, buffer, static_cast<u32>(linkSize)); s != kOk) return s;
  if (done != linkSize) return TORV_FAIL(m_owner->Log(), kErrCorrupt);
  if (length) *length = done;
  return kOk;
}

bool CExtFile::InlineLink() const {
  ext2_inode* inode = m_file->Inode();
  if (!LINUX_S_ISLNK(inode->i_mode)) return false;
  // Without data blocks (its attribute block aside).
  const u32 eaShare = ext2fs_file_acl_block(m_owner->Volume(), inode) ? m_owner->Volume()->blocksize / 512 : 0;
  return EXT2_I_SIZE(inode) < sizeof inode->i_block && inode->i_blocks == eaShare;
}

Status CExtFile::MaxSize(u64* max) {
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_owner->Volume(), m_ino, &inode); rc)
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  *max = m_owner->MaxFileSize((inode.i_flags & EXT4_EXTENTS_FL) != 0);
  return kOk;
}

Status CExtFile::SetSize(const u64* size, u32, u64* allocated) {
  if (!size) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  if (Status s = RefuseUnlessRegular("a new size"); s != kOk) return s;
  u64 max = 0;
  if (Status s = MaxSize(&max); s != kOk) return s;
  if (*size > max) {
    TORV_ERROR(m_owner->Log(), kErrFileTooLarge, "Inode %u: size %llu is past the largest file, %llu bytes", m_ino,
               static_cast<unsigned long long>(*size), static_cast<unsigned long long>(max));
    return kErrFileTooLarge;
  }
  if (*size != m_file->Size())
    if (Status s = Encrypted(); s != kOk) return s;
  m_owner->StampTime();
  errcode_t rc = m_file->SetSize(true, *size);
  if (!rc) m_file->StampModified();
  if (errcode_t flushed = m_file->FlushInode(); !rc) rc = flushed;
  if (rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (allocated) *allocated = (*size + 511) / 512 * 512;
  return kOk;
}

Status CExtFile::Write(const u64* position, u32* done, const void* buffer, u32 bytes) {
  if (!position || !done || (!buffer && bytes)) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  *done = 0;
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  if (Status s = RefuseUnlessRegular("a write"); s != kOk) return s;
  if (Status s = Encrypted(); s != kOk) return s;
  if (*position > ~0ULL - bytes) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  // A write that starts at the largest size is refused; one that runs past it
  // is cut there, as the kernel cuts it.
  u64 max = 0;
  if (Status s = MaxSize(&max); s != kOk) return s;
  if (bytes && *position >= max) {
    TORV_ERROR(m_owner->Log(), kErrFileTooLarge, "Inode %u: a write at %llu is past the largest file, %llu bytes",
               m_ino, static_cast<unsigned long long>(*position), static_cast<unsigned long long>(max));
    return kErrFileTooLarge;
  }
  if (*position + bytes > max) bytes = static_cast<u32>(max - *position);
  m_owner->StampTime();
  errcode_t rc = 0;
  // Bytes between the old end and a write beyond it read as zeros, whatever
  // the old last block held past the end.
  const u64 size = m_file->Size();
  if (*position > size) rc = m_file->SetSize(true, *position);
  if (!rc) {
    m_file->Seek(*position);
    rc = m_file->Write(buffer, bytes, done);
  }
  const u64 end = *position + *done;
  if (*done == 0) {
    // Nothing reached the file (a full volume): it keeps its old size.
    if (m_file->Size() != size)
      if (errcode_t undone = m_file->SetSize(false, size); !rc) rc = undone;
  } else if (end > m_file->Size()) {
    // Grown without zeroing: the bytes up to the new end were just written.
    if (errcode_t grown = m_file->SetSize(false, end); !rc) rc = grown;
  }
  // Bytes that reached the file changed it, even when the rest failed.
  if (*done) m_file->StampModified();
  if (errcode_t flushed = m_file->FlushInode(); !rc) rc = flushed;
  if (rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return kOk;
}

Status CExtFile::GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) {
  if (!vbo || !bytes || !info) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  const bool allocate = flags & kMapAllocate;
  if (allocate && m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  if (allocate)
    if (Status s = RefuseUnlessRegular("a block allocation"); s != kOk) return s;
  // A caller reading the mapped blocks itself would get the encrypted bytes.
  if (Status s = Encrypted(); s != kOk) return s;
  const u32 blockSize = m_owner->Volume()->blocksize;
  info->deviceOffset = 0;
  info->length = 0;
  info->flags = 0;
  if (*bytes > ~0ULL - *vbo - blockSize) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  const u64 first = *vbo / blockSize;
  const u64 count = (*vbo % blockSize + *bytes + blockSize - 1) / blockSize;
  if (count == 0) return kOk;
  if (allocate) m_owner->StampTime();
  blk64_t physical = 0;
  u64 run = 0;
  bool fresh = false;
  errcode_t rc = m_file->Map(allocate, first, count, &physical, &run, &fresh);
  if (fresh) {
    info->flags |= kMapInfoAllocated;
    if (errcode_t flushed = m_file->FlushInode(); !rc) rc = flushed;
  }
  if (rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  info->deviceOffset = physical ? physical * blockSize : kMapHole;
  info->length = run * blockSize;
  info->fileSize = info->fileSize2 = m_file->Size();
  return kOk;
}

Status CExtFile::GetMapRange(const u64* vbo, const u64* bytes, u32 flags, MapRangeInfo* info) {
  if (!vbo || !bytes) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  u64 done = 0, firstOffset = kMapHole;
  const u64 start = *vbo / m_owner->Volume()->blocksize * m_owner->Volume()->blocksize;
  const u64 end = *vbo + *bytes;
  if (end < *vbo) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  // Every block of the range is given one, run after run.
  while (start + done < end) {
    const u64 at = start + done, rest = end - at;
    MapInfo map{};
    if (Status s = GetMap(&at, &rest, kMapAllocate, &map); s != kOk) return s;
    if (map.length == 0 || map.deviceOffset == kMapHole) return TORV_FAIL(m_owner->Log(), kErrNoSpace);
    if (done == 0) firstOffset = map.deviceOffset;
    done += map.length;
  }
  if (info) {
    info->deviceOffset = firstOffset;
    info->length = done;
  }
  if (!(flags & kMapAllocate) && end > m_file->Size()) {
    if (errcode_t rc = m_file->SetSize(false, end); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    if (errcode_t rc = m_file->FlushInode(); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  }
  return kOk;
}

}  // namespace TORV::ExtFS
