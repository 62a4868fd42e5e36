#pragma once
// Stamps of the legacy ext driver's inodes. A stamp writes the whole time:
// the 32-bit seconds and, where the inode has room for them, the extra
// field's epoch bits and nanoseconds, as the kernel does; 128-byte inodes
// keep whole seconds. Writing the seconds alone would leave an earlier
// extra field to move the new time by its epochs, or keep its stale
// nanoseconds.
#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <ctime>

#include "ext2fs/lib/ext2fs/InodeCache.h"
#include "extcommon/ExtTime.h"
#include "unixfs/FileInfo.h"

namespace TORV::ExtFS {

// Which times StampInodeTimes sets.
inline constexpr unsigned kStampChange = 0x1, kStampModify = 0x2, kStampAccess = 0x4, kStampCreation = 0x8;

// The time a change stamps, in engine units (100 ns since 1601): the time
// of the operation under way as the file system set it, else the clock.
inline u64 TvStampUnits(ext2_filsys fs) {
  constexpr u64 kUnitsPerSecond = 10000000ULL;
  if (const InodeCache* cache = InodeCache::Of(fs); cache && cache->nowUnits) return cache->nowUnits;
  if (fs->now) return (static_cast<u64>(fs->now) + static_cast<u64>(kSecondsFrom1601To1970)) * kUnitsPerSecond;
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  return (static_cast<u64>(clock.tv_sec) + static_cast<u64>(kSecondsFrom1601To1970)) * kUnitsPerSecond +
         static_cast<u64>(clock.tv_nsec) / 100;
}

// Seconds since 1970 of a stamp (for i_dtime).
inline u32 TvStampSeconds(u64 units) {
  return static_cast<u32>(units / 10000000ULL - static_cast<u64>(kSecondsFrom1601To1970));
}

// Sets the chosen times of an inode held in a buffer of at least
// sizeof(ext2_inode_large) bytes to now (engine units, see TvStampUnits);
// false when none moved (or now cannot be stored).
inline bool StampInodeTimes(ext2_filsys fs, ext2_inode* inode, u64 now, unsigned which) {
  auto* wide = reinterpret_cast<ext2_inode_large*>(inode);
  const bool large = EXT2_INODE_SIZE(fs->super) > EXT2_GOOD_OLD_INODE_SIZE;
  auto holds = [&](std::size_t fieldEnd) {
    return large && EXT2_GOOD_OLD_INODE_SIZE + static_cast<std::size_t>(wide->i_extra_isize) >= fieldEnd;
  };
  struct Field {
    unsigned bit;
    __u32* seconds;
    __u32* extra;
  } fields[] = {
      {kStampChange, &inode->i_ctime,
       holds(offsetof(ext2_inode_large, i_ctime_extra) + 4) ? &wide->i_ctime_extra : nullptr},
      {kStampModify, &inode->i_mtime,
       holds(offsetof(ext2_inode_large, i_mtime_extra) + 4) ? &wide->i_mtime_extra : nullptr},
      {kStampAccess, &inode->i_atime,
       holds(offsetof(ext2_inode_large, i_atime_extra) + 4) ? &wide->i_atime_extra : nullptr},
      // The creation time lives only in the extra fields.
      {kStampCreation, holds(offsetof(ext2_inode_large, i_crtime) + 4) ? &wide->i_crtime : nullptr,
       holds(offsetof(ext2_inode_large, i_crtime_extra) + 4) ? &wide->i_crtime_extra : nullptr},
  };
  bool moved = false;
  for (const Field& field : fields) {
    if (!(which & field.bit) || !field.seconds) continue;
    ExtTime stamp;
    if (!EncodeExtTime(now, field.extra != nullptr, &stamp)) return moved;
    if (*field.seconds == stamp.seconds && (!field.extra || *field.extra == stamp.extra)) continue;
    *field.seconds = stamp.seconds;
    if (field.extra) *field.extra = stamp.extra;
    moved = true;
  }
  return moved;
}

}  // namespace TORV::ExtFS
