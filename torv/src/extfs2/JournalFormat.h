#pragma once
// The JBD2 journal format (big-endian): journal superblock fields, log block
// headers, descriptor tags and revoke records.
#include "unixfs/Endian.h"
#include "unixfs/Types.h"

namespace TORV::ExtFS2 {

inline constexpr u32 kJournalMagic = 0xC03B3998;
inline constexpr u32 kJournalSuperBlockSize = 1024;
inline constexpr u32 kJournalMinBlocks = 1024;

// Block types.
inline constexpr u32 kJbdDescriptor = 1;
inline constexpr u32 kJbdCommit = 2;
inline constexpr u32 kJbdSuperBlockV1 = 3;
inline constexpr u32 kJbdSuperBlockV2 = 4;
inline constexpr u32 kJbdRevoke = 5;

// Journal superblock field offsets.
namespace jsf {
inline constexpr u32 kMagic = 0x00;
inline constexpr u32 kBlockType = 0x04;
inline constexpr u32 kBlockSize = 0x0C;
inline constexpr u32 kMaxLen = 0x10;
inline constexpr u32 kFirst = 0x14;
inline constexpr u32 kSequence = 0x18;
inline constexpr u32 kStart = 0x1C;
inline constexpr u32 kErrno = 0x20;
inline constexpr u32 kCompat = 0x24;
inline constexpr u32 kIncompat = 0x28;
inline constexpr u32 kUuid = 0x30;
inline constexpr u32 kChecksumType = 0x50;
inline constexpr u32 kChecksum = 0xFC;
}  // namespace jsf

// Features.
inline constexpr u32 kJbdCompatChecksum = 0x1;
inline constexpr u32 kJbdIncompatRevoke = 0x1;
inline constexpr u32 kJbdIncompat64Bit = 0x2;
inline constexpr u32 kJbdIncompatAsyncCommit = 0x4;
inline constexpr u32 kJbdIncompatCsumV2 = 0x8;
inline constexpr u32 kJbdIncompatCsumV3 = 0x10;
inline constexpr u32 kJbdIncompatKnown = 0x1F;
inline constexpr u8 kJbdChecksumCrc32c = 4;

// Tag flags (the tag's byte 7).
inline constexpr u8 kTagEscape = 0x1;
inline constexpr u8 kTagSameUuid = 0x2;
inline constexpr u8 kTagLast = 0x8;

// Bytes of one tag without the UUID that may follow it: v3 16; otherwise 8,
// plus 4 with 64-bit block numbers, plus 2 with checksum v2.
inline u32 JournalTagBytes(u32 incompat) {
  if (incompat & kJbdIncompatCsumV3) return 16;
  u32 size = 8;
  if (incompat & kJbdIncompat64Bit) size += 4;
  if (incompat & kJbdIncompatCsumV2) size += 2;
  return size;
}
// Checksum tail at the end of descriptor and revoke blocks with checksums v2/v3.
inline u32 JournalTailBytes(u32 incompat) { return (incompat & (kJbdIncompatCsumV2 | kJbdIncompatCsumV3)) ? 4 : 0; }

}  // namespace TORV::ExtFS2
