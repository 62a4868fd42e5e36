/*
 * Serves reads, writes, size changes and block maps of an open file on top of its inode, which
 * Init must have set. Write, SetSize and SetObjectInfo work inside a CChangeScope: Begun has to
 * succeed before the inode is changed, and every way out after that passes its status through End.
 * GetMap and the read-ahead hints share MapBlocks, which answers with one contiguous device run at
 * a time, so Announce and GetMapRange loop for the rest.
 */
#include "unixfs/CUnixFile.h"

#include <limits>

#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV {

Status CUnixFile::Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding, const void* name, u32 units) {
  api::ILog* log = m_fs->Log();
  m_inode = inode;  // owned from here on
  if (!m_inode) {
    if (Status s = m_fs->SuperBlock()->GetInode(id, &m_inode, false); s != kOk) return TORV_FAIL(log, s);
  }
  // Linked only after the inode is there, so a failed GetInode leaves the parent's list untouched.
  if (parent) parent->LinkChild(this);
  if (Status s = StoreName(encoding, name, units); s != kOk) return TORV_FAIL(log, s);
  return kOk;
}

Status CUnixFile::GetObjectInfo(FileInfo* info) {
  if (Status s = CFSObject::GetObjectInfo(info); s != kOk) return s;
  // The flag is added to the attributes the base call left in info, so it has to come second.
  if (m_inode->HasDriverFlag()) info->attributes |= kAttrDriverFlag;
  return kOk;
}

Status CUnixFile::SetObjectInfo(const FileInfo* info, u32 mask) {
  if (!info || !m_inode) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  CChangeScope change(m_fs->SuperBlock(), CUnixSuperBlock::kEntryCredits);
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  // The size goes first: when it is refused, for example on a symbolic link, none of the other
  // attributes has been handed to the inode. SetSize opens a scope of its own inside this one.
  if (mask & kInfoMaskSize) {
    const u64 size = info->size;
    if (Status s = SetSize(&size, 0, nullptr); s != kOk) return change.End(TORV_FAIL(m_fs->Log(), s));
  }
  return change.End(m_inode->SetInfo(info, mask));
}

Status CUnixFile::GetSize(u64* size, u64* validSize, u64* allocated) {
  const u64 bytes = m_inode->GetSize();
  if (size) *size = bytes;
  if (validSize) *validSize = bytes;
  // Counted in whole blocks, so it can differ from the size in bytes: a 100-byte file holding one
  // 4096-byte block reports 4096.
  if (allocated) *allocated = m_inode->GetAllocatedBlocks() * m_fs->SuperBlock()->BlockSize();
  TORV_TRACE(m_fs->Log(), kLogOp, "CUnixFile::GetSize: BytesPerFile = %lld bytes", static_cast<long long>(bytes));
  return kOk;
}

Status CUnixFile::RefuseUnlessRegular(const char* what) const {
  const u16 type = m_inode->GetMode() & kModeTypeMask;
  if (type == kModeRegular) return kOk;
  // A link's target, a device's numbers and a FIFO's or socket's empty body
  // live where a regular file keeps its data: bytes written there would
  // damage the inode, not fill it.
  TORV_ERROR(m_fs->Log(), kErrAccessDenied, "Inode %llu (type 0%o) is no regular file: %s refused",
             static_cast<unsigned long long>(m_inode->GetId()), static_cast<unsigned>(type >> 12), what);
  return kErrAccessDenied;
}

Status CUnixFile::SetSize(const u64* size, u32, u64* allocated) {
  if (!size) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  if (Status s = RefuseUnlessRegular("a new size"); s != kOk) return s;
  TORV_TRACE(m_fs->Log(), kLogOp, "CUnixFile::SetSize: BytesPerFile = 0x%llx bytes", static_cast<unsigned long long>(*size));
  CChangeScope change(m_fs->SuperBlock(), CUnixSuperBlock::kEntryCredits);
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  if (Status s = m_inode->SetSize(*size); s != kOk) return change.End(TORV_FAIL(m_fs->Log(), s));
  m_inode->StampModified();
  if (Status s = change.End(kOk); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  // Read only after the change has ended well, so a failed call leaves the caller's value alone.
  if (allocated) *allocated = m_inode->GetAllocatedBlocks() * m_fs->SuperBlock()->BlockSize();
  return kOk;
}

Status CUnixFile::Read(const u64* position, u32* done, void* buffer, u32 bytes) {
  api::ILog* log = m_fs->Log();
  if (!position || !done) return TORV_FAIL(log, kErrInvalidArgument);
  *done = 0;
  const u64 size = m_inode->GetSize();
  // Reading at or past the end, or reading nothing, succeeds with a count of zero; a null buffer
  // is accepted in these cases.
  if (*position >= size || bytes == 0) return kOk;
  // Subtracting avoids the overflow that position plus bytes could have. With size 1000, position
  // 900 and bytes 200, the rest is 100 and bytes becomes 100. The cast loses nothing, as the rest
  // is below a 32-bit count here.
  if (size - *position < bytes) bytes = static_cast<u32>(size - *position);
  if (!buffer) return TORV_FAIL(log, kErrInvalidArgument);
  if (Status s = m_inode->ReadWrite(*position, done, buffer, bytes, false); s != kOk) return TORV_FAIL(log, s);
  if (*done != bytes) {
    // The inode could not deliver bytes below the file size: reporting a short
    // success would make a caller that loops until its count spin forever.
    TORV_ERROR(log, kErrCorrupt, "CUnixFile::Read: %u of %u bytes at 0x%llx below size 0x%llx", *done, bytes,
               static_cast<unsigned long long>(*position), static_cast<unsigned long long>(size));
    return kErrCorrupt;
  }
  u64 from = 0, length = 0;
  // The hint follows a complete read and has no status, so trouble in it cannot fail the read.
  if (m_readAhead.Next(*position, *done, size, &from, &length)) Announce(from, length);
  return kOk;
}

void CUnixFile::Announce(u64 from, u64 length) {
  // A file in many small pieces is announced only in part: the hint must cost
  // far less than the reads it speeds up.
  constexpr int kMostPieces = 64;
  // A file whose blocks no caller may map (encrypted ones: they hold the
  // ciphertext) is read from the same blocks all the same, and gains from the
  // hint as much. A compressed file's blocks are not where its bytes are.
  if ((m_inode->GetMode() & kModeTypeMask) != kModeRegular || m_inode->IsCompressed()) return;
  CUnixSuperBlock* sb = m_fs->SuperBlock();
  for (int piece = 0; piece < kMostPieces && length; ++piece) {
    // MapBlocks is called directly because GetMap would answer kMapForbidden for an inode with the
    // driver flag, without looking up its blocks.
    MapInfo map{};
    // An empty run would make no progress, and a failed lookup merely costs the hint, so both end
    // it quietly.
    if (MapBlocks(from, length, false, &map) != kOk || map.length == 0) return;
    if (map.deviceOffset != kMapHole) sb->AnnounceRead(map.deviceOffset, map.length);
    // Holes are stepped over like data; only the announcement is skipped for them.
    const u64 step = map.length < length ? map.length : length;
    from += step;
    length -= step;
  }
}

Status CUnixFile::Write(const u64* position, u32* done, const void* buffer, u32 bytes) {
  if (m_fs->IsReadOnly()) return kErrReadOnly;
  if (!position || !done) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  *done = 0;
  if (Status s = RefuseUnlessRegular("a write"); s != kOk) return s;
  CUnixSuperBlock* sb = m_fs->SuperBlock();
  // A long write is a row of changes, each small enough for one transaction
  // (a write is not atomic as a whole on any file system).
  const u32 chunk = sb->BlockSize() ? CUnixSuperBlock::kWriteChunkBlocks * sb->BlockSize() : bytes;
  Status s = kOk;
  while (s == kOk && *done < bytes) {
    const u32 piece = bytes - *done < chunk ? bytes - *done : chunk;
    // The scope lives for one turn of the loop, so each piece is ended before the next begins.
    // With a chunk of 64 KiB, 150 KiB goes out as 64, 64 and 22.
    CChangeScope change(sb, sb->WriteCredits(piece));
    if ((s = change.Begun()) != kOk) {
      change.End(s);
      break;
    }
    u32 wrote = 0;
    // ReadWrite takes one non-const buffer for both directions, hence the cast; with the write
    // flag set the buffer is the source.
    s = m_inode->ReadWrite(*position + *done, &wrote, static_cast<u8*>(const_cast<void*>(buffer)) + *done, piece, true);
    *done += wrote;
    // Bytes that reached the file changed it, even when the rest failed.
    if (wrote) m_inode->StampModified();
    s = change.End(s);
    // A short piece without an error stops the loop, since a piece that writes nothing would
    // otherwise repeat forever. The caller sees success with done below bytes.
    if (s == kOk && wrote < piece) break;
  }
  return s == kOk ? kOk : TORV_FAIL(m_fs->Log(), s);
}

Status CUnixFile::ReadLink(void* buffer, u32 size, u32* length) {
  if (!buffer || size == 0 || !length) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  if ((m_inode->GetMode() & kModeTypeMask) != kModeSymlink) return TORV_FAIL(m_fs->Log(), kErrWrongType);
  const u64 position = 0;
  // Read limits the count to the inode's size and adds no terminator, so length alone tells where
  // the target ends.
  return Read(&position, length, buffer, size);
}

Status CUnixFile::GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) {
  api::ILog* log = m_fs->Log();
  if (!info || !vbo || !bytes) return TORV_FAIL(log, kErrInvalidArgument);
  const bool allocate = flags & kMapAllocate;
  if (allocate && m_fs->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (allocate) {
    if (Status s = RefuseUnlessRegular("a block allocation"); s != kOk) return s;
  } else if ((m_inode->GetMode() & kModeTypeMask) != kModeRegular) {
    return TORV_FAIL(log, kErrWrongType);
  }
  TORV_TRACE(log, kLogOp, "CUnixFile::GetMap: Vbo = 0x%llx, Bytes = 0x%llx, Flags = 0x%x, mode = %s",
             static_cast<unsigned long long>(*vbo), static_cast<unsigned long long>(*bytes), flags,
             allocate ? "alloc" : "read");
  *info = MapInfo{};
  // These two answers carry only a marker in deviceOffset. The length stays zero from the reset
  // above, which also makes GetMapRange stop.
  if (m_inode->HasDriverFlag()) {
    info->deviceOffset = kMapForbidden;
    return kOk;
  }
  if (m_inode->IsCompressed()) {
    info->deviceOffset = kMapCompressed;
    return kOk;
  }
  return MapBlocks(*vbo, *bytes, allocate, info);
}

Status CUnixFile::MapBlocks(u64 vbo, u64 bytes, bool allocate, MapInfo* info) {
  api::ILog* log = m_fs->Log();
  *info = MapInfo{};
  CUnixSuperBlock* sb = m_fs->SuperBlock();
  const u64 blockSize = sb->BlockSize();
  if (blockSize == 0) return TORV_FAIL(log, kErrInvalidArgument);
  // With 4096-byte blocks, vbo 5000 and bytes 6000 give first 1, offset 904 and 2 blocks. If both
  // lie in a run starting at device block 100, the device offset is 409600 + 904 = 410504, and the
  // 7288 bytes left in the run are cut to 6000.
  const u64 first = vbo / blockSize;
  const u64 offset = vbo % blockSize;
  // Keeps the rounding up below from wrapping around.
  if (bytes > std::numeric_limits<u64>::max() - offset - blockSize) return TORV_FAIL(log, kErrInvalidArgument);
  u64 blocks = (offset + bytes + blockSize - 1) / blockSize;
  // LoadBlocks takes a 32-bit count; a longer range is simply answered with a shorter run.
  if (blocks > std::numeric_limits<u32>::max()) blocks = std::numeric_limits<u32>::max();
  const u64 freeBefore = allocate ? sb->GetFreeBlocks() : 0;
  u64 deviceBlock = 0;
  u32 run = 0;
  if (Status s = m_inode->LoadBlocks(first, static_cast<u32>(blocks), &deviceBlock, &run, allocate); s != kOk)
    return TORV_FAIL(log, s);
  // LoadBlocks does not tell new blocks from old ones, so a drop in the free count is taken as the
  // sign of an allocation.
  if (allocate && sb->GetFreeBlocks() < freeBefore) info->flags |= kMapInfoAllocated;
  // Besides zero and all ones, a block number whose byte address would not fit in 64 bits is
  // reported as a hole instead of a wrapped offset.
  if (deviceBlock == 0 || deviceBlock == ~0ULL || deviceBlock > (std::numeric_limits<u64>::max() - offset) / blockSize)
    info->deviceOffset = kMapHole;
  else
    info->deviceOffset = deviceBlock * blockSize + offset;
  const u64 runBytes = static_cast<u64>(run) * blockSize;
  info->length = runBytes > offset ? runBytes - offset : 0;
  // A request of zero bytes sets no limit, so the run keeps its full length.
  if (bytes && bytes < info->length) info->length = bytes;
  info->fileSize = info->fileSize2 = m_inode->GetSize();
  TORV_TRACE(log, kLogOp, "CUnixFile::GetMap:MapInfo: Lbo=0x%llx, Len=0x%llx, Flags=0x%x",
             static_cast<unsigned long long>(info->deviceOffset), static_cast<unsigned long long>(info->length), info->flags);
  return kOk;
}

Status CUnixFile::GetMapRange(const u64* vbo, const u64* bytes, u32 flags, MapRangeInfo* info) {
  api::ILog* log = m_fs->Log();
  if (!vbo || !bytes || *bytes > std::numeric_limits<u64>::max() - *vbo) return TORV_FAIL(log, kErrInvalidArgument);
  u64 done = 0;
  u64 firstOffset = kMapHole;
  Status status = kOk;
  while (done < *bytes) {
    const u64 at = *vbo + done;
    const u64 rest = *bytes - done;
    MapInfo map{};
    status = GetMap(&at, &rest, kMapAllocate, &map);
    if (status != kOk || map.length == 0) break;
    // Only the first piece's place is kept. Later pieces may lie elsewhere on the device, so
    // length is the total mapped and not one contiguous run.
    if (done == 0) firstOffset = map.deviceOffset;
    done += map.length;
  }
  // Filled in even when a step failed, so the caller learns how far the mapping got.
  if (info) {
    info->deviceOffset = firstOffset;
    info->length = done;
  }
  if (status != kOk) return status;
  // The sum cannot wrap, as the check on entry ruled that out. A range ending within the current
  // size leaves the size alone.
  if (*vbo + *bytes > m_inode->GetSize()) {
    if (flags & kMapAllocate) {
      m_inode->SetSizeInMemory(*vbo + *bytes);
    } else if (Status s = m_inode->SetSize(*vbo + *bytes); s != kOk) {
      return TORV_FAIL(log, s);
    }
  }
  return kOk;
}

}  // namespace TORV
