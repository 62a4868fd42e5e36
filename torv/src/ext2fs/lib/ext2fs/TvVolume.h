#pragma once
// Opening an ext volume through libext2fs on an engine block device, with the
// feature level this driver serves: the superblock is checked first (bounded
// and decoded from its bytes), so the library never starts on a volume the
// driver would refuse.
#include <ext2fs/ext2fs.h>

#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/Types.h"
#include "unixfs/api/ILog.h"

namespace TORV::ExtFS {

// Incompatible features served: FILETYPE, RECOVER, JOURNAL_DEV (refused on
// its own below), META_BG, EXTENTS, FLEX_BG.
inline constexpr u32 kServedIncompat = 0x25E;
// Read-only-compatible features served: SPARSE_SUPER, LARGE_FILE, HUGE_FILE,
// GDT_CSUM, DIR_NLINK, EXTRA_ISIZE.
inline constexpr u32 kServedRoCompat = 0x7B;

// Checks the 1024 superblock bytes; 0 or a libext2fs code (bad magic,
// revision too high, unsupported feature, corrupt superblock).
errcode_t TvCheckSuperblock(const u8* sb);

// Opens the volume on the device (read-write unless the device is read-only
// or the journal needs recovery; only the primary superblock and
// descriptors are ever written).
errcode_t TvOpenVolume(api::IDeviceRWBlock* device, api::ILog* log, ext2_filsys* out);

// The first group whose descriptor fails its checksum; the group count when
// every one passes or the volume keeps no descriptor checksums.
dgrp_t TvFirstDamagedDescriptor(ext2_filsys fs);

// Writes the InodeCache's dirty entries and the volume (unless opened
// read-only), drops the InodeCache and closes the volume.
errcode_t TvCloseVolume(ext2_filsys fs);

// Seconds since 1970 of an engine time (100-ns units since 1601); 0 at or before 1970.
u64 TvUnixSeconds(u64 engineTime);

}  // namespace TORV::ExtFS
