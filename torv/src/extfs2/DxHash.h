#pragma once
// Name hashes of ext hashed directories: legacy, half-MD4 and TEA, each with
// signed or unsigned characters.
#include "unixfs/Types.h"

namespace TORV::ExtFS2 {

inline constexpr u32 kDxHashLegacy = 0;
inline constexpr u32 kDxHashHalfMd4 = 1;
inline constexpr u32 kDxHashTea = 2;
inline constexpr u32 kDxHashUnsignedDelta = 3;  // versions 3..5: the same with unsigned characters

// Hashes `length` bytes of `name` with hash `version` (0..5) and the
// volume's 16-byte seed (all zero: the default seed). Returns kErrNotSupported
// for another version.
Status DxHash(u32 version, const u8* name, u32 length, const u8* seed, u32* hash, u32* minorHash);

}  // namespace TORV::ExtFS2
