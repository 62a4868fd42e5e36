#pragma once
// The reference-counted table of the inodes the legacy ext driver holds
// open. The driver's own inode reads and writes go through it, and the
// library is hooked to it: a 128-byte inode read of an open inode is answered
// from the table, and a 128-byte inode write by the library updates the
// table's copy before it reaches the disk. Inodes the driver changes are
// written here, straight through the volume's channel, after which the
// library's own inode cache is dropped so it never answers with an old copy.
// The last release of an inode without links frees its blocks and the inode.
#include <ext2fs/ext2fs.h>

#include <memory>
#include <vector>

#include "unixfs/Types.h"
#include "unixfs/api/ILog.h"

namespace TORV::ExtFS {

class InodeCache {
 public:
  struct Entry {
    ext2_ino_t ino = 0;
    u32 refs = 0;
    bool dirty = false;
    // The inode's on-disk bytes, padded to the library's large inode record.
    std::vector<u8> bytes;
    ext2_inode* Inode() { return reinterpret_cast<ext2_inode*>(bytes.data()); }
  };

  // Creates the volume's table and hooks the library's inode reads and writes to it.
  static errcode_t Alloc(ext2_filsys fs, api::ILog* log);
  // The volume's table (null when it has none).
  static InodeCache* Of(ext2_filsys fs);
  // Writes dirty entries (unless the volume is read-only) and drops the table.
  static errcode_t Free(ext2_filsys fs);
  // For a volume read again after its disk changed under it: Detach takes
  // the old volume's table away unwritten (the library is unhooked; null
  // when it has none), and Adopt holds the inodes it held open again in the
  // new volume's table, read from the disk as it is now, and drops it.
  static InodeCache* Detach(ext2_filsys fs);
  static errcode_t Adopt(InodeCache* stale, ext2_filsys fresh);

  // The inode's entry with one more reference, read on first use; null on failure (*rc says why).
  Entry* Handler(ext2_ino_t ino, errcode_t* rc = nullptr);
  // Drops a reference; the last one writes a dirty entry and deletes an inode without links.
  errcode_t Release(ext2_ino_t ino);
  // A zeroed, dirty entry for a newly allocated inode, with one more reference.
  Entry* Create(ext2_ino_t ino);
  // Writes the entry's inode now.
  errcode_t Flush(ext2_ino_t ino);
  // Reads an open inode's entry again from the disk, after the library wrote
  // parts of the inode that its write hook does not carry (the attributes
  // kept past the first 128 bytes). The entry must not be dirty.
  errcode_t Reload(ext2_ino_t ino);
  // Writes every dirty entry: done before the library is called, so it reads current inodes.
  errcode_t WriteDirty();
  // The entry, without a new reference (null when the inode is not open).
  Entry* Find(ext2_ino_t ino);
  // Every reference held, over all open inodes.
  u64 References() const;

  api::ILog* Log() const { return m_log; }
  // The engine log of a volume's table (null without one).
  static api::ILog* LogOf(ext2_filsys fs) { return Of(fs) ? Of(fs)->m_log : nullptr; }
  // The last block the allocator handed out (where searches start on volumes
  // whose first data block is 0).
  blk64_t allocHint = 0;
  // The time of the operation under way in engine units, which its stamps
  // take (0: they read the clock).
  u64 nowUnits = 0;

 private:
  InodeCache(ext2_filsys fs, api::ILog* log);
  errcode_t Locate(ext2_ino_t ino, blk64_t* block, u32* offset);
  errcode_t ReadInode(ext2_ino_t ino, u8* out);
  errcode_t WriteInode(ext2_ino_t ino, const u8* bytes);
  errcode_t Delete(Entry* entry);
  void Remove(size_t slot);
  size_t SlotOf(ext2_ino_t ino) const;

  static errcode_t ReadHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode);
  static errcode_t WriteHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode);

  ext2_filsys m_fs;
  api::ILog* m_log;
  u32 m_inodeSize;
  std::vector<std::unique_ptr<Entry>> m_slots;
  std::vector<u8> m_block;
};

}  // namespace TORV::ExtFS
