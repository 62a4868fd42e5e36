#pragma once
// Unicode 6.3 tables of the APFS name hash (generated, see UnicodeTables.cpp).
#include "unixfs/Types.h"

namespace TORV::apfs::unicode {

// Code points below this limit may have a canonical decomposition.
inline constexpr u32 kDecompositionLimit = 0x2FA1E;
// Code points below this limit may have a case folding.
inline constexpr u32 kFoldLimit = 0x10428;

// One page index per 64 code points; a page entry of 0 means "no decomposition",
// else bits 15..14 hold the length - 1 and bits 13..0 the start in kDecompositionPoints.
extern const u8 kDecompositionIndex[(kDecompositionLimit + 63) / 64];
extern const u16 kDecompositionPages[][64];
extern const u32 kDecompositionPoints[];
// One page index per 64 code points; a page entry of 0 means "folds to itself",
// with bit 15 set the low bits index kFoldSequences (2 to 4 code points, zero
// padded), else it indexes kFoldDeltas. Foldings are full (C and F) and stored
// canonically decomposed.
extern const u8 kFoldIndex[(kFoldLimit + 63) / 64];
extern const u16 kFoldPages[][64];
extern const i32 kFoldDeltas[];
extern const u32 kFoldSequences[][4];

}  // namespace TORV::apfs::unicode
