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
  const int flags = fs->ReadOnly() ? 0 : EXT2_FILE_WRITE;
  if (errcode_t rc = ext2fs_file_open(fs->Volume(), ino, flags, &f->m_file); rc) {
    *status = Ext2ToStatus(rc);
    f->Release();
    return nullptr;
  }
  *status = kOk;
  return f;
}

CExtFile::CExtFile(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent)
    : CFile(nullptr), m_owner(fs), m_parentDir(parent), m_ino(ino) {
  m_memory = fs->Memory();
}

CExtFile::~CExtFile() {
  if (m_file) ext2fs_file_close(m_file);
}

Status CExtFile::GetObjectInfo(FileInfo* info) {
  if (Status s = m_owner->FillInfo(m_ino, info); s != kOk) return s;
  AddNameTo(info);
  return kOk;
}

Status CExtFile::SetObjectInfo(const FileInfo* info, u32 mask) {
  // The file's own copy of the inode is the one changed, so a later write
  // through the file does not bring the old fields back.
  return m_owner->ApplyInfo(m_ino, ext2fs_file_get_inode(m_file), info, mask);
}

u64 CExtFile::GetParentId() { return m_parentDir ? m_parentDir->GetId() : 0xFFFFFFFFULL; }

Status CExtFile::Flush(bool release) {
  if (release) Release();
  return kOk;
}

Status CExtFile::EnumXattr(void* buffer, u32 size, u32* total) { return m_owner->ListEa(m_ino, buffer, size, total); }

Status CExtFile::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  return m_owner->GetEa(m_ino, name, nameBytes, buffer, size, length);
}

Status CExtFile::SetXattr(const char*, u32, const void*, u32, u32) {
  return TORV_FAIL(m_owner->Log(), m_owner->ReadOnly() ? kErrReadOnly : kErrNotSupported);
}

Status CExtFile::GetSize(u64* size, u64* validSize, u64* allocated) {
  const u64 bytes = EXT2_I_SIZE(ext2fs_file_get_inode(m_file));
  if (size) *size = bytes;
  if (validSize) *validSize = bytes;
  if (allocated) *allocated = (bytes + 511) / 512 * 512;
  return kOk;
}

Status CExtFile::Read(const u64* position, u32* done, void* buffer, u32 bytes) {
  if (!position || !done || (!buffer && bytes)) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  *done = 0;
  const u64 size = EXT2_I_SIZE(ext2fs_file_get_inode(m_file));
  if (*position >= size) return kOk;
  if (bytes > size - *position) bytes = static_cast<u32>(size - *position);
  if (errcode_t rc = ext2fs_file_llseek(m_file, *position, EXT2_SEEK_SET, nullptr); rc)
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  auto* out = static_cast<u8*>(buffer);
  while (*done < bytes) {
    unsigned int got = 0;
    if (errcode_t rc = ext2fs_file_read(m_file, out + *done, bytes - *done, &got); rc)
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    if (got == 0) break;
    *done += got;
  }
  return kOk;
}

Status CExtFile::ReadLink(void* buffer, u32 size, u32* length) {
  ext2_inode* inode = ext2fs_file_get_inode(m_file);
  if (!LINUX_S_ISLNK(inode->i_mode)) return kErrNotFound;
  const u64 linkSize = EXT2_I_SIZE(inode);
  if (!buffer || size < linkSize) return kErrMoreData;
  if (ext2fs_is_fast_symlink(inode)) {
    if (linkSize > sizeof inode->i_block) return TORV_FAIL(m_owner->Log(), kErrCorrupt);
    std::memcpy(buffer, inode->i_block, linkSize);
    if (length) *length = static_cast<u32>(linkSize);
    return kOk;
  }
  const u64 zero = 0;
  u32 done = 0;
  if (Status s = Read(&zero, &done, buffer, static_cast<u32>(linkSize)); s != kOk) return s;
  if (done != linkSize) return TORV_FAIL(m_owner->Log(), kErrCorrupt);
  if (length) *length = done;
  return kOk;
}

Status CExtFile::SetSize(const u64* size, u32, u64* allocated) {
  if (!size) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), kErrReadOnly);
  m_owner->StampTime();
  if (errcode_t rc = ext2fs_read_bitmaps(m_owner->Volume()); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (errcode_t rc = ext2fs_file_set_size2(m_file, *size); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (errcode_t rc = ext2fs_file_flush(m_file); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (allocated) *allocated = (*size + 511) / 512 * 512;
  return kOk;
}

Status CExtFile::Write(const u64* position, u32* done, const void* buffer, u32 bytes) {
  if (!position || !done || (!buffer && bytes)) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  *done = 0;
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), kErrReadOnly);
  if (!LINUX_S_ISREG(ext2fs_file_get_inode(m_file)->i_mode)) return TORV_FAIL(m_owner->Log(), kErrWrongType);
  m_owner->StampTime();
  if (errcode_t rc = ext2fs_read_bitmaps(m_owner->Volume()); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (errcode_t rc = ext2fs_file_llseek(m_file, *position, EXT2_SEEK_SET, nullptr); rc)
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  const auto* in = static_cast<const u8*>(buffer);
  while (*done < bytes) {
    unsigned int wrote = 0;
    if (errcode_t rc = ext2fs_file_write(m_file, in + *done, bytes - *done, &wrote); rc)
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    if (wrote == 0) break;
    *done += wrote;
  }
  const u64 end = *position + *done;
  if (end > EXT2_I_SIZE(ext2fs_file_get_inode(m_file)))
    if (errcode_t rc = ext2fs_file_set_size2(m_file, end); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (errcode_t rc = ext2fs_file_flush(m_file); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return kOk;
}

Status CExtFile::GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) {
  if (!vbo || !bytes || !info) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  const bool allocate = flags & kMapAllocate;
  if (allocate && m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), kErrReadOnly);
  ext2_filsys volume = m_owner->Volume();
  const u32 blockSize = volume->blocksize;
  info->deviceOffset = 0;
  info->length = 0;
  info->flags = 0;
  const u64 first = *vbo / blockSize;
  const u64 count = (*vbo % blockSize + *bytes + blockSize - 1) / blockSize;
  if (count == 0) return kOk;
  if (allocate) {
    m_owner->StampTime();
    if (errcode_t rc = ext2fs_read_bitmaps(volume); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  }
  // The file's pending data reaches its blocks before they are mapped.
  if (errcode_t rc = ext2fs_file_flush(m_file); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  ext2_inode* inode = ext2fs_file_get_inode(m_file);
  blk64_t start = 0;
  u64 run = 0;
  for (; run < count; ++run) {
    blk64_t physical = 0;
    int result = 0;
    if (errcode_t rc = ext2fs_bmap2(volume, m_ino, inode, nullptr, 0, first + run, &result, &physical); rc)
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    if (result & BMAP_RET_UNINIT) physical = 0;
    bool fresh = false;
    if (allocate && !physical) {
      if (errcode_t rc = ext2fs_bmap2(volume, m_ino, inode, nullptr, BMAP_ALLOC | BMAP_ZERO, first + run, nullptr,
                                      &physical); rc)
        return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
      fresh = physical != 0;
    }
    if (run == 0) {
      start = physical;
    } else if (start ? physical != start + run : physical != 0) {
      break;
    }
    if (fresh) info->flags |= kMapInfoAllocated;
  }
  info->deviceOffset = start ? start * blockSize : kMapHole;
  info->length = run * blockSize;
  if (allocate && (info->flags & kMapInfoAllocated))
    if (errcode_t rc = ext2fs_write_inode(volume, m_ino, inode); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return kOk;
}

Status CExtFile::GetMapRange(const u64*, const u64*, u32, MapRangeInfo*) {
  return TORV_FAIL(m_owner->Log(), kErrNotSupported);
}

}  // namespace TORV::ExtFS
