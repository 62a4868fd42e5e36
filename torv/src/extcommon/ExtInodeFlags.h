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

// True when the flags keep the inode's names: neither may be removed, nor
// (immutable) may it be changed at all.
constexpr bool ExtKeepsNames(u32 flags) { return (flags & (kExtInodeImmutable | kExtInodeAppendOnly)) != 0; }

}  // namespace TORV
