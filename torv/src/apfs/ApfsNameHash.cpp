/*
 * Folds a UTF-8 name into a running CRC-32C, one character at a time. NameHash decodes a code
 * point, splits it with DecomposeCodePoint, passes the pieces through FoldCodePoint when case is
 * ignored, and hands the result to Feed, so the CRC is the only state carried along.
 * DirectoryNameHash seeds that state and keeps its low 22 bits.
 */
#include "apfs/ApfsNameHash.h"

#include "apfs/UnicodeTables.h"
#include "unixfs/Crc.h"
#include "unixfs/Text.h"

namespace TORV::apfs {

namespace {

constexpr u32 kHangulFirst = 0xAC00;
constexpr u32 kHangulLast = 0xD7A3;

void Feed(u32* crc, const u32* points, u32 count) {
  // Room for 16 points, the most NameHash passes at once: 4 decomposed, each folding to at most 4.
  u8 bytes[64];
  for (u32 i = 0; i < count; ++i) {
    bytes[4 * i] = static_cast<u8>(points[i]);
    bytes[4 * i + 1] = static_cast<u8>(points[i] >> 8);
    bytes[4 * i + 2] = static_cast<u8>(points[i] >> 16);
    bytes[4 * i + 3] = static_cast<u8>(points[i] >> 24);
  }
  *crc = Crc32c(*crc, bytes, 4 * count);
}

}  // namespace

u32 DecomposeCodePoint(u32 cp, u32 out[4]) {
  if (cp >= kHangulFirst && cp <= kHangulLast) {
    // Hangul needs no table: 588 is 21 vowels times 28 finals. U+D55C gives s = 10588, hence
    // 0x1112, 0x1161 and, with final 4, 0x11AB.
    const u32 s = cp - kHangulFirst;
    out[0] = 0x1100 + s / 588;
    out[1] = 0x1161 + (s % 588) / 28;
    if (s % 28 == 0) return 2;
    out[2] = 0x11A7 + s % 28;
    return 3;
  }
  if (cp < unicode::kDecompositionLimit) {
    const u16 entry = unicode::kDecompositionPages[unicode::kDecompositionIndex[cp >> 6]][cp & 63];
    if (entry) {
      // The top two bits hold the count less one, the rest the start: 0x4005 means two points from
      // index 5.
      const u32 count = (entry >> 14) + 1u;
      const u32 start = entry & 0x3FFF;
      for (u32 i = 0; i < count; ++i) out[i] = unicode::kDecompositionPoints[start + i];
      return count;
    }
  }
  out[0] = cp;
  return 1;
}

u32 FoldCodePoint(u32 cp, u32 out[4]) {
  const u16 entry = cp < unicode::kFoldLimit ? unicode::kFoldPages[unicode::kFoldIndex[cp >> 6]][cp & 63] : 0;
  if (entry & 0x8000) {
    const u32* sequence = unicode::kFoldSequences[entry & 0x7FFF];
    u32 count = 0;
    // A zero ends a shorter sequence; four points fill out, so the bound stops there.
    while (count < 4 && sequence[count]) {
      out[count] = sequence[count];
      ++count;
    }
    return count;
  }
  out[0] = static_cast<u32>(static_cast<i32>(cp) + unicode::kFoldDeltas[entry]);
  return 1;
}

Status NameHash(const char* utf8, u32 bytes, bool caseSensitive, u32* crc) {
  if (!crc || (!utf8 && bytes)) return kErrInvalidArgument;
  const u8* p = reinterpret_cast<const u8*>(utf8);
  u32 i = 0;
  while (i < bytes) {
    // ASCII never decomposes and only A to Z fold, so the tables can be skipped.
    if (p[i] < 0x80) {
      u32 c = p[i++];
      if (!caseSensitive && c >= 'A' && c <= 'Z') c += 'a' - 'A';
      Feed(crc, &c, 1);
      continue;
    }
    u32 cp = 0;
    const u32 used = DecodeUtf8(p + i, bytes - i, &cp);
    if (!used) return kErrBadUtf8;
    i += used;
    u32 points[4];
    const u32 count = DecomposeCodePoint(cp, points);
    if (caseSensitive) {
      Feed(crc, points, count);
      continue;
    }
    // Every code point of the decomposition folds, not only the first: a
    // combining U+0345 folds to U+03B9.
    u32 folded[16];
    u32 total = 0;
    for (u32 k = 0; k < count; ++k) total += FoldCodePoint(points[k], folded + total);
    Feed(crc, folded, total);
  }
  return kOk;
}

Status DirectoryNameHash(const char* utf8, u32 bytes, bool caseSensitive, u32* hash) {
  u32 crc = 0xFFFFFFFF;
  if (Status s = NameHash(utf8, bytes, caseSensitive, &crc); s != kOk) return s;
  *hash = crc & 0x3FFFFF;
  return kOk;
}

}  // namespace TORV::apfs
