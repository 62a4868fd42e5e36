/*
 * Opens, validates and closes ext volumes on top of libext2fs. TvOpenVolume reads the raw
 * superblock through a short-lived channel, has TvCheckSuperblock judge it, and decides between
 * read-only and writable before the library opens the volume through a second channel. The
 * InodeCache is attached last, and TvCloseVolume releases it first, while the library handle it
 * hangs on still exists.
 */
#include "ext2fs/lib/ext2fs/TvVolume.h"

#include <et/com_err.h>

#include <cstdarg>
#include <string>

#include "ext2fs/lib/ext2fs/InodeCache.h"
#include "ext2fs/lib/ext2fs/TvIoManager.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS {

namespace {

namespace sb {
// Byte offsets into the raw superblock, whose fields are little-endian.
constexpr u32 kInodesCount = 0, kBlocksCount = 4, kFirstDataBlock = 20, kLogBlockSize = 24, kBlocksPerGroup = 32,
              kInodesPerGroup = 40, kMagic = 56, kRevLevel = 76, kInodeSize = 88, kBlockGroupNr = 90,
              kIncompat = 96, kRoCompat = 100;
}  // namespace sb

constexpr u32 kIncompatJournalDev = 0x8;
constexpr u32 kIncompatRecover = 0x4;

// The library's warnings (bitmap range messages) go to stderr through
// com_err; a driver inside a service has no terminal for them.
void DiscardWarning(const char*, errcode_t, const char*, va_list) {}

errcode_t ReadSuperblock(api::IDeviceRWBlock* device, u8* out) {
  io_channel channel = nullptr;
  if (errcode_t rc = TvIoManager()->open("", IO_FLAG_RW, &channel); rc) return rc;
  errcode_t rc = io_channel_set_options(channel, TvIoOptionFor(device).c_str());
  // A negative count means bytes, and block 1 of a fresh channel's 1024-byte blocks is byte 1024,
  // where the primary superblock lies whatever the volume's block size.
  if (!rc) rc = io_channel_read_blk(channel, 1, -SUPERBLOCK_SIZE, out);
  io_channel_close(channel);
  return rc;
}

}  // namespace

errcode_t TvCheckSuperblock(const u8* s) {
  // Backup superblocks carry their own group's number here, so a nonzero value is not the primary
  // one.
  if (LoadLe16(s + sb::kBlockGroupNr) != 0) return EXT2_ET_BAD_MAGIC;
  if (LoadLe16(s + sb::kMagic) != EXT2_SUPER_MAGIC) return EXT2_ET_BAD_MAGIC;
  const u32 rev = LoadLe32(s + sb::kRevLevel);
  if (rev > EXT2_DYNAMIC_REV) return EXT2_ET_REV_TOO_HIGH;
  // Revision 0 has no feature or inode-size fields; whatever those bytes hold is ignored.
  const u32 incompat = rev ? LoadLe32(s + sb::kIncompat) : 0;
  const u32 roCompat = rev ? LoadLe32(s + sb::kRoCompat) : 0;
  if (incompat & ~kServedIncompat) return EXT2_ET_UNSUPP_FEATURE;
  if (roCompat & ~kServedRoCompat) return EXT2_ET_RO_UNSUPP_FEATURE;
  if (incompat & kIncompatJournalDev) return EXT2_ET_UNSUPP_FEATURE;
  const u32 logBlock = LoadLe32(s + sb::kLogBlockSize);
  // The limit gives at most 1024 << 6 = 65536 bytes, also the largest size the channel's
  // SetBlockSize takes.
  if (logBlock > 6) return EXT2_ET_CORRUPT_SUPERBLOCK;
  const u32 blockSize = 1024u << logBlock;
  const u32 inodeSize = rev ? LoadLe16(s + sb::kInodeSize) : 128;
  // Beyond the checks the library's 1.41 series made: an inode size that does
  // not divide the block would make the inode table's arithmetic meaningless.
  if (inodeSize < 128 || inodeSize > blockSize || (inodeSize & (inodeSize - 1))) return EXT2_ET_CORRUPT_SUPERBLOCK;
  const u32 inodesPerGroup = LoadLe32(s + sb::kInodesPerGroup);
  if (inodesPerGroup == 0) return EXT2_ET_CORRUPT_SUPERBLOCK;
  const u32 blocksPerGroup = LoadLe32(s + sb::kBlocksPerGroup);
  if (blocksPerGroup == 0 || blocksPerGroup > 0xFFF8) return EXT2_ET_CORRUPT_SUPERBLOCK;
  const u32 inodesPerBlock = blockSize / inodeSize;
  // Rounded up to whole blocks: 8192 inodes of 256 bytes in 4096-byte blocks are 16 per block, so
  // 512 table blocks.
  const u64 tableBlocks = (static_cast<u64>(inodesPerGroup) + inodesPerBlock - 1) / inodesPerBlock;
  if (tableBlocks > 65536u - inodesPerBlock) return EXT2_ET_CORRUPT_SUPERBLOCK;
  const u32 blocks = LoadLe32(s + sb::kBlocksCount);
  const u32 firstData = LoadLe32(s + sb::kFirstDataBlock);
  // Also keeps the subtraction below from wrapping.
  if (firstData >= blocks) return EXT2_ET_CORRUPT_SUPERBLOCK;
  // A short last group counts in full: 100000 blocks from block 0 at 32768 per group make 4
  // groups, so with 8192 inodes each the superblock must state 32768 inodes.
  const u64 groups = (static_cast<u64>(blocks) - firstData + blocksPerGroup - 1) / blocksPerGroup;
  if (groups * inodesPerGroup != LoadLe32(s + sb::kInodesCount)) return EXT2_ET_CORRUPT_SUPERBLOCK;
  return 0;
}

errcode_t TvOpenVolume(api::IDeviceRWBlock* device, api::ILog* log, ext2_filsys* out) {
  *out = nullptr;
  // *out is already null here and is set only at the end, so each failure leaves the caller
  // without a handle.
  if (!device) return EXT2_ET_INVALID_ARGUMENT;
  u8 super[SUPERBLOCK_SIZE];
  if (errcode_t rc = ReadSuperblock(device, super); rc) return rc;
  if (errcode_t rc = TvCheckSuperblock(super); rc) return rc;
  // The hook is process-wide, and it is set before the open so that the open's own warnings are
  // dropped too.
  set_com_err_hook(&DiscardWarning);
  // Makes the library's flushes leave the backup superblocks alone.
  int flags = EXT2_FLAG_MASTER_SB_ONLY;
  // A journal that still holds transactions would, once replayed, write its
  // old blocks over whatever the driver changed: such a volume is only read.
  const bool recover = LoadLe32(super + sb::kRevLevel) && (LoadLe32(super + sb::kIncompat) & kIncompatRecover);
  if (recover) TORV_TRACE(log, kLogStep, "TvOpenVolume: the journal needs recovery, the volume is opened read-only");
  if (!device->IsReadOnly() && !recover) flags |= EXT2_FLAG_RW;
  ext2_filsys fs = nullptr;
  const std::string options = TvIoOptionFor(device);
  if (errcode_t rc = ext2fs_open2("", options.c_str(), flags, 0, 0, TvIoManager(), &fs); rc) {
    TORV_TRACE(log, kLogError, "TvOpenVolume: the library refused the volume (%ld)", static_cast<long>(rc));
    return rc;
  }
  fs->umask = 022;
  if (errcode_t rc = InodeCache::Alloc(fs, log); rc) {
    ext2fs_free(fs);
    return rc;
  }
  *out = fs;
  return 0;
}

dgrp_t TvFirstDamagedDescriptor(ext2_filsys fs) {
  // The group count stands for "none damaged", also when the volume has no descriptor checksums; 0
  // would be a real group.
  if (!ext2fs_has_group_desc_csum(fs)) return fs->group_desc_count;
  for (dgrp_t group = 0; group < fs->group_desc_count; ++group)
    if (!ext2fs_group_desc_csum_verify(fs, group)) return group;
  return fs->group_desc_count;
}

errcode_t TvCloseVolume(ext2_filsys fs) {
  if (!fs) return 0;
  if (!(fs->flags & EXT2_FLAG_RW)) {
    // Nothing of a read-only volume may reach the device.
    InodeCache::Free(fs);
    // Freeing, unlike closing, does not flush the library's metadata.
    ext2fs_free(fs);
    return 0;
  }
  errcode_t rc = InodeCache::Free(fs);
  // A successful close frees the handle itself; a failed one leaves it, so it is freed here. The
  // cache's error, being earlier, takes precedence.
  if (errcode_t closed = ext2fs_close2(fs, 0); closed) {
    ext2fs_free(fs);
    if (!rc) rc = closed;
  }
  return rc;
}

u64 TvUnixSeconds(u64 engineTime) {
  const u64 seconds = engineTime / 10000000ULL;
  constexpr u64 kEpochDelta = 11644473600ULL;
  // Times before 1970 become 0 instead of wrapping; 11644473601 seconds since 1601 become 1.
  return seconds > kEpochDelta ? seconds - kEpochDelta : 0;
}

}  // namespace TORV::ExtFS
