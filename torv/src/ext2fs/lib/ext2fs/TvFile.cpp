/*
 * Reads, writes and resizes an open file by byte position, on top of the block mapper. Open takes
 * a reference on the inode's InodeCache entry and Close gives it back, so handles to the same
 * inode share one copy of it. Read and Write split a request into partial blocks, which pass
 * through m_work, and runs of whole blocks, which move directly between the caller's buffer and
 * the disk. Changes to the inode only mark the entry dirty until a flush or the last release.
 * Write does not change the file's size; that is left to SetSize.
 */
#include "ext2fs/lib/ext2fs/TvFile.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "ext2fs/lib/ext2fs/TvBlockMap.h"
#include "ext2fs/lib/ext2fs/TvTimes.h"

namespace TORV::ExtFS {

namespace {
// Sizes from this one on need the LARGE_FILE feature (the checker's rule).
constexpr u64 kLargeFileSize = 0x80000000ULL;
}  // namespace

TvFile::TvFile(ext2_filsys fs, ext2_ino_t ino, InodeCache::Entry* entry, int flags)
    : m_fs(fs), m_ino(ino), m_entry(entry), m_flags(flags), m_work(3 * static_cast<size_t>(fs->blocksize)) {}

errcode_t TvFile::Open(ext2_filsys fs, ext2_ino_t ino, int flags, TvFile** out) {
  *out = nullptr;
  if ((flags & 3) && !(fs->flags & EXT2_FLAG_RW)) return EXT2_ET_RO_FILSYS;
  InodeCache* cache = InodeCache::Of(fs);
  if (!cache) return EXT2_ET_NO_MEMORY;
  InodeCache::Entry* entry = cache->Handler(ino);
  if (!entry) return EXT2_ET_NO_MEMORY;
  auto* file = new (std::nothrow) TvFile(fs, ino, entry, flags);
  if (!file) {
    // The reference taken by Handler has no owner without the file object, so it is given back
    // here.
    cache->Release(ino);
    return EXT2_ET_NO_MEMORY;
  }
  *out = file;
  return 0;
}

errcode_t TvFile::Close(TvFile* file) {
  if (!file) return 0;
  // A handle that fails the check is neither released nor deleted.
  if (errcode_t rc = file->Check(); rc) return rc;
  InodeCache* cache = InodeCache::Of(file->m_fs);
  // The last release may write the inode or delete it, so its result is kept and returned after
  // the object is gone.
  const errcode_t rc = cache ? cache->Release(file->m_ino) : 0;
  file->m_magic = 0;
  delete file;
  return rc;
}

void TvFile::StampModified() {
  if (StampInodeTimes(m_fs, Inode(), TvStampUnits(m_fs), kStampChange | kStampModify)) m_entry->dirty = true;
}

errcode_t TvFile::FlushInode() {
  // A clean entry has nothing to write, so the call succeeds without needing the table.
  if (!m_entry->dirty) return 0;
  InodeCache* cache = InodeCache::Of(m_fs);
  return cache ? cache->Flush(m_ino) : EXT2_ET_NO_MEMORY;
}

errcode_t TvFile::Map(bool allocate, u64 first, u64 count, blk64_t* physical, u64* run, bool* allocated) {
  bool fresh = false;
  errcode_t rc = TvBmapRange(m_fs, m_ino, Inode(), nullptr, allocate, first, count, physical, run, &fresh);
  // A run to be written that meets the volume's own structures came from a
  // damaged pointer or bitmap: nothing is written there.
  if (!rc && allocate && *physical && TvInSystemZone(m_fs, *physical, *run)) return EXT2_ET_BAD_BLOCK_NUM;
  if (fresh) {
    m_entry->dirty = true;
    // Blocks a file gains hold zeros, never what an earlier owner left in them.
    const u32 bs = m_fs->blocksize;
    std::fill(m_work.begin(), m_work.end(), 0);
    // The work buffer holds three blocks, so a new run of 7 is zeroed by writes of 3, 3 and 1. The
    // buffer's earlier contents are lost, which is why callers fill it only after mapping.
    const u64 perWrite = m_work.size() / bs;
    for (u64 done = 0; !rc && done < *run;) {
      const u64 n = std::min(perWrite, *run - done);
      rc = io_channel_write_blk64(m_fs->io, *physical + done, static_cast<int>(n), m_work.data());
      done += n;
    }
  }
  if (allocated) *allocated = fresh;
  return rc;
}

errcode_t TvFile::Read(void* buffer, u32 count, u32* done) {
  *done = 0;
  if (errcode_t rc = Check(); rc) return rc;
  const u32 bs = m_fs->blocksize;
  const u64 size = Size();
  auto* out = static_cast<u8*>(buffer);
  while (*done < count && m_position < size) {
    // Reading stops at the file's end, and *done then tells how much was read. With 4096-byte
    // blocks, 10000 bytes from position 5000 of a 20000-byte file come as 3192 bytes to the
    // block's end, one whole block, and 2712 bytes of the next.
    const u64 want = std::min<u64>(count - *done, size - m_position);
    const u64 block = m_position / bs;
    const u32 offset = static_cast<u32>(m_position % bs);
    blk64_t physical = 0;
    u64 run = 0, n = 0;
    if (offset || want < bs) {
      // A part of one block passes through the work buffer.
      n = std::min<u64>(bs - offset, want);
      if (errcode_t rc = Map(false, block, 1, &physical, &run, nullptr); rc) return rc;
      if (!physical) {
        std::memset(out + *done, 0, n);
      } else {
        if (errcode_t rc = io_channel_read_blk64(m_fs->io, physical, 1, m_work.data()); rc) return rc;
        std::memcpy(out + *done, m_work.data() + offset, n);
      }
    } else {
      if (errcode_t rc = Map(false, block, want / bs, &physical, &run, nullptr); rc) return rc;
      // An empty run would leave the position where it is and the loop would never end.
      if (run == 0) return EXT2_ET_BAD_BLOCK_NUM;
      n = run * bs;
      if (!physical) {
        std::memset(out + *done, 0, n);
      } else if (errcode_t rc = io_channel_read_blk64(m_fs->io, physical, static_cast<int>(run), out + *done); rc) {
        return rc;
      }
    }
    m_position += n;
    *done += static_cast<u32>(n);
  }
  return 0;
}

errcode_t TvFile::Write(const void* buffer, u32 count, u32* done) {
  *done = 0;
  if (errcode_t rc = Check(); rc) return rc;
  if (!(m_flags & 3)) return EXT2_ET_FILE_RO;
  const u32 bs = m_fs->blocksize;
  const auto* in = static_cast<const u8*>(buffer);
  while (*done < count) {
    const u64 want = count - *done;
    const u64 block = m_position / bs;
    const u32 offset = static_cast<u32>(m_position % bs);
    blk64_t physical = 0;
    u64 run = 0, n = 0;
    bool fresh = false;
    if (offset || want < bs) {
      n = std::min<u64>(bs - offset, want);
      if (errcode_t rc = Map(true, block, 1, &physical, &run, &fresh); rc) return rc;
      if (!physical) return EXT2_ET_BLOCK_ALLOC_FAIL;
      // A new block is known to hold zeros, so it needs no read. Any other block is read first, to
      // keep the bytes around the part being written.
      if (fresh) {
        std::memset(m_work.data(), 0, bs);
      } else if (errcode_t rc = io_channel_read_blk64(m_fs->io, physical, 1, m_work.data()); rc) {
        return rc;
      }
      std::memcpy(m_work.data() + offset, in + *done, n);
      if (errcode_t rc = io_channel_write_blk64(m_fs->io, physical, 1, m_work.data()); rc) return rc;
    } else {
      if (errcode_t rc = TvBmapRange(m_fs, m_ino, Inode(), nullptr, true, block, want / bs, &physical, &run, &fresh);
          rc)
        return rc;
      if (fresh) m_entry->dirty = true;  // whole blocks are overwritten: no zeroing needed
      if (!physical || run == 0) return EXT2_ET_BLOCK_ALLOC_FAIL;
      // The mapper may return fewer blocks than asked for, so only that run is written and the
      // loop maps the rest.
      n = run * bs;
      if (errcode_t rc = io_channel_write_blk64(m_fs->io, physical, static_cast<int>(run), in + *done); rc) return rc;
    }
    m_position += n;
    *done += static_cast<u32>(n);
  }
  return 0;
}

errcode_t TvFile::ZeroInBlock(u64 block, u32 from, u32 to) {
  if (from >= to) return 0;
  blk64_t physical = 0;
  u64 run = 0;
  if (errcode_t rc = Map(false, block, 1, &physical, &run, nullptr); rc) return rc;
  // Holes and blocks reserved but never written already read as zeros, and mapping without
  // allocation keeps them unfilled.
  if (!physical) return 0;
  if (errcode_t rc = io_channel_read_blk64(m_fs->io, physical, 1, m_work.data()); rc) return rc;
  std::memset(m_work.data() + from, 0, to - from);
  return io_channel_write_blk64(m_fs->io, physical, 1, m_work.data());
}

errcode_t TvFile::SetSize(bool zeroTail, u64 size) {
  if (errcode_t rc = Check(); rc) return rc;
  if (!(m_flags & 3)) return EXT2_ET_FILE_RO;
  const u64 old = Size();
  if (size == old) return 0;
  const u32 bs = m_fs->blocksize;
  // Sizes round up to whole blocks: with 4096-byte blocks, going from 10000 to 5000 bytes means 3
  // blocks become 2, and truncation starts at logical block 2. A change within the last block
  // frees nothing.
  const u64 oldBlocks = (old + bs - 1) / bs, newBlocks = (size + bs - 1) / bs;
  bool freed = false;
  if (newBlocks < oldBlocks) {
    const ext2_inode unchanged = *Inode();
    if (errcode_t rc = TvInodeTrunc(m_fs, m_ino, Inode(), newBlocks, nullptr); rc) {
      // What a failure part-way freed is written; a refusal changes no byte.
      if (std::memcmp(&unchanged, Inode(), sizeof unchanged) != 0) m_entry->dirty = true;
      return rc;
    }
    freed = true;
  }
  ext2_inode* inode = Inode();
  inode->i_size = static_cast<u32>(size);
  inode->i_size_high = static_cast<u32>(size >> 32);
  if (size >= kLargeFileSize && !ext2fs_has_feature_large_file(m_fs->super)) {
    ext2fs_set_feature_large_file(m_fs->super);
    ext2fs_mark_super_dirty(m_fs);
  }
  m_entry->dirty = true;
  // After blocks were freed the inode is written at once, so that its copy on disk stops naming
  // blocks that may be handed out again.
  if (freed) return FlushInode();
  // Bytes past the old end in its last block may be left from earlier data and would become
  // visible as the file grows. With 4096-byte blocks, growing from 5000 to 6000 clears bytes 904
  // to 1903 of block 1; growing to 20000 clears from 904 to the block's end.
  if (zeroTail && size > old && old % bs) {
    const u64 lastStart = old / bs * bs;
    const u32 to = size - lastStart < bs ? static_cast<u32>(size - lastStart) : bs;
    return ZeroInBlock(old / bs, static_cast<u32>(old % bs), to);
  }
  return 0;
}

}  // namespace TORV::ExtFS
