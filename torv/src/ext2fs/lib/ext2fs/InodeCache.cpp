/*
 * Keeps one counted copy of each open inode of a volume, so that file objects and libext2fs work
 * on the same bytes. Handler and Create hand out entries and add a reference; Release drops one
 * and, at the last, frees an unlinked inode or writes a changed one back. Alloc hooks the
 * library's inode reads and writes, so a library call on an open inode meets the table's copy. The
 * table's own disk access goes through the I/O channel by block and does not pass those hooks.
 */
#include "ext2fs/lib/ext2fs/InodeCache.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "ext2fs/lib/ext2fs/TvBlockMap.h"
#include "ext2fs/lib/ext2fs/TvTimes.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS {

namespace {
// The largest size_t, which no slot index can reach, stands for "not in the table".
constexpr size_t kNone = ~size_t{0};
}  // namespace

InodeCache::InodeCache(ext2_filsys fs, api::ILog* log)
    : m_fs(fs), m_log(log), m_inodeSize(EXT2_INODE_SIZE(fs->super)) {}

namespace {

// The tables by volume. The library gives a volume one private pointer, and
// other users of the volume (the resize) keep their own state there while
// they run, so the tables are found here instead, through the volume handle.
std::mutex g_tablesLock;
std::vector<std::pair<ext2_filsys, InodeCache*>> g_tables;

}  // namespace

// A volume has at most one table, so a second call for the same handle is refused. The hooks are
// set after the table is listed, because they find it through Of.
errcode_t InodeCache::Alloc(ext2_filsys fs, api::ILog* log) {
  if (!fs) return EXT2_ET_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_tablesLock);
  for (const auto& [volume, table] : g_tables)
    if (volume == fs) return EXT2_ET_INVALID_ARGUMENT;
  auto* cache = new (std::nothrow) InodeCache(fs, log);
  if (!cache) return EXT2_ET_NO_MEMORY;
  TORV_TRACE(log, kLogOp, "InodeCache::alloc isize=%u", cache->m_inodeSize);
  g_tables.emplace_back(fs, cache);
  fs->read_inode = &InodeCache::ReadHook;
  fs->write_inode = &InodeCache::WriteHook;
  return 0;
}

InodeCache* InodeCache::Of(ext2_filsys fs) {
  if (!fs) return nullptr;
  std::lock_guard<std::mutex> lock(g_tablesLock);
  for (const auto& [volume, table] : g_tables)
    if (volume == fs) return table;
  return nullptr;
}

// Hands ownership of the table to the caller without writing its changed inodes. Clearing the
// hooks sends the library back to the disk for every inode.
InodeCache* InodeCache::Detach(ext2_filsys fs) {
  InodeCache* cache = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    for (size_t i = 0; i < g_tables.size(); ++i)
      if (g_tables[i].first == fs) {
        cache = g_tables[i].second;
        g_tables.erase(g_tables.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
  }
  if (cache) {
    fs->read_inode = nullptr;
    fs->write_inode = nullptr;
  }
  return cache;
}

// The table goes away even when a write fails; the returned status is then the only sign that
// changes did not reach the disk.
errcode_t InodeCache::Free(ext2_filsys fs) {
  InodeCache* cache = Of(fs);
  if (!cache) return 0;
  const errcode_t rc = (fs->flags & EXT2_FLAG_RW) ? cache->WriteDirty() : 0;
  delete Detach(fs);
  return rc;
}

// Carries the references over, not the bytes: an entry with 3 references calls Handler three
// times, the first reading the inode from the fresh volume and the others raising its count.
// Changes must therefore be written before the stale table is given up. A failure does not stop
// the loop, and the first one is returned.
errcode_t InodeCache::Adopt(InodeCache* stale, ext2_filsys fresh) {
  InodeCache* cache = Of(fresh);
  errcode_t result = 0;
  if (stale && cache)
    for (const auto& slot : stale->m_slots)
      for (u32 n = 0; n < slot->refs; ++n) {
        errcode_t rc = 0;
        if (!cache->Handler(slot->ino, &rc) && !result) result = rc ? rc : EXT2_ET_NO_MEMORY;
      }
  delete stale;
  return result;
}

size_t InodeCache::SlotOf(ext2_ino_t ino) const {
  for (size_t i = 0; i < m_slots.size(); ++i)
    if (m_slots[i]->ino == ino) return i;
  return kNone;
}

InodeCache::Entry* InodeCache::Find(ext2_ino_t ino) {
  const size_t slot = SlotOf(ino);
  return slot == kNone ? nullptr : m_slots[slot].get();
}

u64 InodeCache::References() const {
  u64 total = 0;
  for (const auto& entry : m_slots) total += entry->refs;
  return total;
}

// Slot order is not kept, so an index does not survive this call. Pointers to the other entries
// do, since only the owning pointer moves.
void InodeCache::Remove(size_t slot) {
  // The last slot takes the place of the removed one.
  if (slot + 1 != m_slots.size()) m_slots[slot] = std::move(m_slots.back());
  m_slots.pop_back();
}

errcode_t InodeCache::Locate(ext2_ino_t ino, blk64_t* block, u32* offset) {
  ext2_super_block* super = m_fs->super;
  if (ino == 0 || ino > super->s_inodes_count) return EXT2_ET_BAD_INODE_NUM;
  const dgrp_t group = (ino - 1) / super->s_inodes_per_group;
  if (group >= m_fs->group_desc_count) return EXT2_ET_BAD_INODE_NUM;
  const blk64_t table = ext2fs_inode_table_loc(m_fs, group);
  if (!table) return EXT2_ET_MISSING_INODE_TABLE;
  // With 8192 inodes per group, 256-byte inodes and 4096-byte blocks, inode 8210 is index 17 of
  // group 1: byte 4352 of that table, so its second block at offset 256.
  const u64 at = static_cast<u64>((ino - 1) % super->s_inodes_per_group) * m_inodeSize;
  *block = table + at / m_fs->blocksize;
  *offset = static_cast<u32>(at % m_fs->blocksize);
  // A table that runs off the volume is a damaged descriptor, not a read to try.
  if (*block < table || *block >= ext2fs_blocks_count(super)) return EXT2_ET_GDESC_BAD_INODE_TABLE;
  return 0;
}

errcode_t InodeCache::ReadInode(ext2_ino_t ino, u8* out) {
  blk64_t block = 0;
  u32 offset = 0;
  if (errcode_t rc = Locate(ino, &block, &offset); rc) return rc;
  // The channel keeps the last block it read, so neighbouring inodes cost no further device read.
  m_block.resize(m_fs->blocksize);
  if (errcode_t rc = io_channel_read_blk64(m_fs->io, block, 1, m_block.data()); rc) return rc;
  std::memcpy(out, m_block.data() + offset, m_inodeSize);
  return 0;
}

errcode_t InodeCache::WriteInode(ext2_ino_t ino, const u8* bytes) {
  if (!(m_fs->flags & EXT2_FLAG_RW)) return EXT2_ET_RO_FILSYS;
  blk64_t block = 0;
  u32 offset = 0;
  if (errcode_t rc = Locate(ino, &block, &offset); rc) return rc;
  m_block.resize(m_fs->blocksize);
  // The channel writes whole blocks, and the neighbours of this inode share its block, so their
  // bytes are read first and written back unchanged.
  if (errcode_t rc = io_channel_read_blk64(m_fs->io, block, 1, m_block.data()); rc) return rc;
  std::memcpy(m_block.data() + offset, bytes, m_inodeSize);
  if (errcode_t rc = io_channel_write_blk64(m_fs->io, block, 1, m_block.data()); rc) return rc;
  ext2fs_mark_changed(m_fs);
  // The library may hold this inode or its table block: it reads them again.
  ext2fs_flush_icache(m_fs);
  return 0;
}

// Each success adds a reference that one Release must give back. An inode already in the table is
// returned without a disk read, changes not yet written included.
InodeCache::Entry* InodeCache::Handler(ext2_ino_t ino, errcode_t* rc) {
  errcode_t dummy = 0;
  if (!rc) rc = &dummy;
  *rc = 0;
  if (ino == 0 || ino > m_fs->super->s_inodes_count) {
    TORV_TRACE(m_log, kLogError, "assertion InodeCache::handler=%d out of limits", static_cast<int>(ino));
    *rc = EXT2_ET_BAD_INODE_NUM;
    return nullptr;
  }
  if (Entry* e = Find(ino)) {
    ++e->refs;
    return e;
  }
  auto entry = std::make_unique<Entry>();
  entry->ino = ino;
  entry->refs = 1;
  // The buffer is at least as long as ext2_inode_large, so viewing a 128-byte inode through that
  // struct stays in bounds; only m_inodeSize bytes are exchanged with the disk.
  entry->bytes.assign(m_inodeSize > sizeof(ext2_inode_large) ? m_inodeSize : sizeof(ext2_inode_large), 0);
  if ((*rc = ReadInode(ino, entry->bytes.data()))) return nullptr;
  m_slots.push_back(std::move(entry));
  return m_slots.back().get();
}

// Starts an inode from zeros without reading the disk. An entry already present is cleared in
// place, so its other holders see the new contents. Nothing is written until a later Flush,
// WriteDirty or last Release.
InodeCache::Entry* InodeCache::Create(ext2_ino_t ino) {
  Entry* e = Find(ino);
  if (e) {
    ++e->refs;
  } else {
    if (ino == 0 || ino > m_fs->super->s_inodes_count) return nullptr;
    auto entry = std::make_unique<Entry>();
    entry->ino = ino;
    entry->refs = 1;
    entry->bytes.assign(m_inodeSize > sizeof(ext2_inode_large) ? m_inodeSize : sizeof(ext2_inode_large), 0);
    m_slots.push_back(std::move(entry));
    e = m_slots.back().get();
  }
  std::memset(e->bytes.data(), 0, e->bytes.size());
  e->dirty = true;
  ext2_inode* inode = e->Inode();
  // Declares 28 bytes in use after the first 128, up to byte 156, which covers the creation time.
  if (m_inodeSize > kGoodOldInodeSize) reinterpret_cast<ext2_inode_large*>(inode)->i_extra_isize = 28;
  StampInodeTimes(m_fs, inode, TvStampUnits(m_fs),
                  kStampAccess | kStampChange | kStampModify | kStampCreation);
  return e;
}

errcode_t InodeCache::Flush(ext2_ino_t ino) {
  Entry* e = Find(ino);
  if (!e) return EXT2_ET_BAD_INODE_NUM;
  if (errcode_t rc = WriteInode(ino, e->bytes.data()); rc) return rc;
  e->dirty = false;
  return 0;
}

// Changed bytes would be overwritten by the read, so a dirty entry is refused. An inode not in the
// table needs nothing, as the next Handler reads it from disk.
errcode_t InodeCache::Reload(ext2_ino_t ino) {
  Entry* e = Find(ino);
  if (!e) return 0;
  if (e->dirty) return EXT2_ET_INVALID_ARGUMENT;
  return ReadInode(ino, e->bytes.data());
}

// One failed write does not hold back the others; that entry stays dirty for a later try, and the
// first error is returned.
errcode_t InodeCache::WriteDirty() {
  errcode_t first = 0;
  for (auto& e : m_slots) {
    if (!e->dirty) continue;
    if (errcode_t rc = WriteInode(e->ino, e->bytes.data()); rc) {
      if (!first) first = rc;
      continue;
    }
    e->dirty = false;
  }
  return first;
}

// The inode's bitmap bit is cleared last, so after a failure partway the inode still counts as
// allocated and a repeated Release can take up the work again.
errcode_t InodeCache::Delete(Entry* e) {
  ext2_inode* inode = e->Inode();
  if (errcode_t rc = ext2fs_read_bitmaps(m_fs); rc) return rc;
  // An inode already free (a damaged entry may name one) has nothing left to give back.
  if (!ext2fs_test_inode_bitmap2(m_fs->inode_map, e->ino)) return 0;
  // A short symbolic link keeps its text where block numbers would be, so truncating it would free
  // blocks named by that text.
  if (ext2fs_inode_has_valid_blocks2(m_fs, inode))
    if (errcode_t rc = TvInodeTrunc(m_fs, e->ino, inode, 0, nullptr); rc) return rc;
  if (const blk64_t ea = ext2fs_file_acl_block(m_fs, inode)) {
    // A shared attribute block survives until its last user goes.
    if (ea < m_fs->super->s_first_data_block || ea >= ext2fs_blocks_count(m_fs->super)) return EXT2_ET_BAD_EA_BLOCK_NUM;
    std::vector<char> buffer(m_fs->blocksize);
    __u32 left = 0;
    if (errcode_t rc = ext2fs_adjust_ea_refcount3(m_fs, ea, buffer.data(), -1, &left, e->ino); rc) return rc;
    // A count going from 3 to 2 leaves the block allocated; from 1 to 0 frees it. Either way this
    // inode drops its pointer and its share of the block count.
    if (left == 0) TvAllocStatsRun(m_fs, ea, -1);
    ext2fs_file_acl_block_set(m_fs, inode, 0);
    if (errcode_t rc = ext2fs_iblk_sub_blocks(m_fs, inode, 1); rc) return rc;
  }
  ext2fs_inode_alloc_stats2(m_fs, e->ino, -1, LINUX_S_ISDIR(inode->i_mode) ? 1 : 0);
  e->dirty = true;
  return 0;
}

errcode_t InodeCache::Release(ext2_ino_t ino) {
  const size_t slot = ino <= m_fs->super->s_inodes_count ? SlotOf(ino) : kNone;
  if (slot == kNone) {
    TORV_TRACE(m_log, kLogError, "assertion InodeCache::release ------ Bad Inode id=%u", ino);
    return EXT2_ET_BAD_INODE_NUM;
  }
  Entry* e = m_slots[slot].get();
  if (e->refs > 1) {
    --e->refs;
    return 0;
  }
  const bool writable = m_fs->flags & EXT2_FLAG_RW;
  // Reserved inodes, below the first ordinary number, are not freed even with no links. Nor is one
  // whose mode is still zero, as Create leaves it until a caller fills it in.
  if (writable && e->Inode()->i_links_count == 0 && ino >= EXT2_FIRST_INODE(m_fs->super) &&
      e->Inode()->i_mode != 0)
    if (errcode_t rc = Delete(e); rc) {
      TORV_TRACE(m_log, kLogError, "InodeCache::release: inode %u not freed (%ld)", ino, static_cast<long>(rc));
      return rc;
    }
  // This comes after Delete so that the cleared block pointers reach the disk too. On a read-only
  // volume the changes are dropped with the entry.
  if (e->dirty && writable)
    if (errcode_t rc = WriteInode(ino, e->bytes.data()); rc) return rc;  // kept, with its reference
  Remove(slot);
  return 0;
}

errcode_t InodeCache::ReadHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
  InodeCache* cache = Of(fs);
  Entry* e = cache ? cache->Find(ino) : nullptr;
  if (!e) return EXT2_ET_CALLBACK_NOTHANDLED;
  // The library may be reading into the entry itself, and memcpy must not be given overlapping
  // memory. Only the 128 bytes of the basic inode are copied.
  if (reinterpret_cast<u8*>(inode) != e->bytes.data()) std::memcpy(inode, e->bytes.data(), sizeof *inode);
  return 0;
}

// Takes over the basic inode alone; the entry's bytes beyond it stay as they were.
errcode_t InodeCache::WriteHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
  InodeCache* cache = Of(fs);
  Entry* e = cache ? cache->Find(ino) : nullptr;
  if (e && reinterpret_cast<u8*>(inode) != e->bytes.data()) std::memcpy(e->bytes.data(), inode, sizeof *inode);
  // The library writes it on: the table's copy and the disk now agree.
  return EXT2_ET_CALLBACK_NOTHANDLED;
}

}  // namespace TORV::ExtFS
