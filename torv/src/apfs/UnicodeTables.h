#pragma once
// Unicode 6.3 tables of the APFS name hash (generated, see UnicodeTables.cpp).
#include "unixfs/Types.h"

namespace TORV::apfs::unicode {

// Code points below this limit may have a canonical decomposition.
inline constexpr u32 kDecompositionLimit = 0x2FA1E;
// Code points below this limit may have a simple lowercase mapping.
inline constexpr u32 kLowerLimit = 0x10428;

// One page index per 64 code points; a page entry of 0 means "no decomposition",
// else bits 15..14 hold the length - 1 and bits 13..0 the start in kDecompositionPoints.
extern const u8 kDecompositionIndex[(kDecompositionLimit + 63) / 64];
extern const u16 kDecompositionPages[][64];
extern const u32 kDecompositionPoints[];
// One page index per 64 code points; a page entry indexes kLowerDeltas.
extern const u8 kLowerIndex[(kLowerLimit + 63) / 64];
extern const u8 kLowerPages[][64];
extern const i32 kLowerDeltas[];

}  // namespace TORV::apfs::unicode
