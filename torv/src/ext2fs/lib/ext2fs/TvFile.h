#pragma once
// A file of the legacy ext driver: reads and writes over the block-range
// mapper, whole contiguous runs straight between the device and the
// caller's buffer and only partial blocks through a work buffer. The file
// holds its inode's InodeCache entry for its life.
#include <ext2fs/ext2fs.h>

#include <vector>

#include "ext2fs/lib/ext2fs/InodeCache.h"
#include "unixfs/Types.h"

namespace TORV::ExtFS {

class TvFile {
 public:
  // Bit 0 of the open flags: writes allowed.
  static constexpr int kWrite = 1;

  // Opens an inode; writing on a volume opened read-only gives the read-only code.
  static errcode_t Open(ext2_filsys fs, ext2_ino_t ino, int flags, TvFile** out);
  // Releases the inode's entry (its last release may free an unlinked inode) and the object.
  static errcode_t Close(TvFile* file);

  // From the position, at most up to the file size; *done is what was read.
  errcode_t Read(void* buffer, u32 count, u32* done);
  // At the position, filling holes; the size is the caller's to change.
  errcode_t Write(const void* buffer, u32 count, u32* done);
  // A new size: blocks past it are freed; with zeroTail a growth zeroes the
  // rest of the old last block on disk.
  errcode_t SetSize(bool zeroTail, u64 size);
  // Maps (and with allocate fills) a run of blocks; new blocks hold zeros.
  errcode_t Map(bool allocate, u64 first, u64 count, blk64_t* physical, u64* run, bool* allocated);
  // Writes the inode now when it changed.
  errcode_t FlushInode();
  // Modification and change times to now (whole seconds); the inode is
  // marked for writing only when they move.
  void StampModified();

  errcode_t Check() const { return m_magic == EXT2_ET_MAGIC_EXT2_FILE ? 0 : EXT2_ET_MAGIC_EXT2_FILE; }
  void Seek(u64 position) { m_position = position; }
  u64 Position() const { return m_position; }
  u64 Size() { return EXT2_I_SIZE(Inode()); }
  ext2_inode* Inode() { return m_entry->Inode(); }
  ext2_ino_t Ino() const { return m_ino; }

 private:
  TvFile(ext2_filsys fs, ext2_ino_t ino, InodeCache::Entry* entry, int flags);
  // Zeroes bytes [from, to) of one logical block when it is mapped.
  errcode_t ZeroInBlock(u64 block, u32 from, u32 to);

  errcode_t m_magic = EXT2_ET_MAGIC_EXT2_FILE;
  ext2_filsys m_fs;
  ext2_ino_t m_ino;
  InodeCache::Entry* m_entry;
  int m_flags;
  u64 m_position = 0;
  std::vector<u8> m_work;
};

}  // namespace TORV::ExtFS
