#pragma once
// The name hash of APFS directory records: each character of the UTF-8 name is
// canonically decomposed and, unless the volume is case-sensitive, every code
// point of that is replaced by its full case folding (which may be several code
// points: U+00DF folds to "ss"), itself decomposed; the code points are fed to
// CRC-32C as little-endian u32.
#include "unixfs/Status.h"

namespace TORV::apfs {

// Decomposes one code point; returns the number of code points (1 to 4) in out.
u32 DecomposeCodePoint(u32 cp, u32 out[4]);
// Full case folding, canonically decomposed; returns the number of code points
// (1 to 4) in out, the code point itself when it has none.
u32 FoldCodePoint(u32 cp, u32 out[4]);

// Runs the hash over a name from *crc (start with 0xFFFFFFFF); the caller
// masks the result with 0x3FFFFF. A malformed UTF-8 sequence: kErrBadUtf8.
Status NameHash(const char* utf8, u32 bytes, bool caseSensitive, u32* crc);

// The 22-bit hash of a name as stored in directory keys, or kErrBadUtf8.
Status DirectoryNameHash(const char* utf8, u32 bytes, bool caseSensitive, u32* hash);

}  // namespace TORV::apfs
