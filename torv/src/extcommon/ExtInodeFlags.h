#pragma once
// The inode flags whose rules both ext drivers keep, as the engine shows them.
// Immutable and append-only bind every caller, root included: the kernel
// refuses what they forbid with EPERM. Other flags (nodump among them, which
// only asks backups to pass the file by) forbid nothing.
#include "unixfs/FileInfo.h"
#include "unixfs/Types.h"

namespace TORV {

inline constexpr u32 kExtInodeImmutable = 0x10;
inline constexpr u32 kExtInodeAppendOnly = 0x20;

// kAttrImmutable and kAttrAppendOnly for an inode's flags.
constexpr u32 ExtRuleAttributes(u32 flags) {
  return ((flags & kExtInodeImmutable) ? kAttrImmutable : 0u) | ((flags & kExtInodeAppendOnly) ? kAttrAppendOnly : 0u);
}

// What a new inode takes from its folder's flags, as the kernel's ext4 passes
// them on: secure deletion, undelete, compress, synchronous, nodump, noatime,
// no-compress, data journalling, notail, dirsync, DAX, project inheritance
// and casefold (immutable, append-only and the top-of-tree hint stay with
// the folder). A new folder takes them all; a regular file those that are
// not about a folder's names; a link, device, FIFO or socket only nodump and
// noatime. typeBits are the inode's mode & 0xF000.
constexpr u32 ExtInheritedFlags(u32 folderFlags, u32 typeBits) {
  constexpr u32 kInherited = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x400 | 0x4000 | 0x8000 | 0x10000 | 0x2000000 |
                             0x20000000 | 0x40000000;
  constexpr u32 kFolderOnly = 0x10000 | 0x20000 | 0x20000000 | 0x40000000;  // dirsync, top, project, casefold
  constexpr u32 kAnyKind = 0x40 | 0x80;                                      // nodump, noatime
  const u32 passed = folderFlags & kInherited;
  if (typeBits == 0x4000) return passed;
  if (typeBits == 0x8000) return passed & ~kFolderOnly;
  return passed & kAnyKind;
}

// True when the flags keep the inode's names: neither may be removed, nor
// (immutable) may it be changed at all.
constexpr bool ExtKeepsNames(u32 flags) { return (flags & (kExtInodeImmutable | kExtInodeAppendOnly)) != 0; }

}  // namespace TORV
