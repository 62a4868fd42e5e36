/*
 * Searches, compares and converts text held as one-byte or two-byte units. The encoding code is
 * first reduced to a unit size; the scanning functions then read through one unit loader and stop
 * at a zero unit, so their input must be terminated. Conversion instead takes explicit unit counts
 * and treats zero as an ordinary character. It copies when unit sizes match and otherwise goes
 * through code points, one character at a time. No state is kept between calls.
 */
#include "unixfs/Text.h"

#include <cstring>

#include "unixfs/Endian.h"

namespace TORV {

namespace {

// Two-byte units are assembled from bytes, so the text needs no alignment and reads as
// little-endian on any host.
u32 UnitAt(u32 unitSize, const void* s, u32 i) {
  const u8* p = static_cast<const u8*>(s) + static_cast<std::size_t>(i) * unitSize;
  return unitSize == 1 ? *p : LoadLe16(p);
}

// Folds only A to Z; other units, including non-ASCII letters, compare by their exact value.
u32 Lower(u32 c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

Status Utf8ToUtf16(const u8* src, u32 srcUnits, u8* dst, u32 dstUnits, u32* outUnits) {
  u32 out = 0;
  for (u32 i = 0; i < srcUnits;) {
    u32 cp = 0;
    const u32 used = DecodeUtf8(src + i, srcUnits - i, &cp);
    if (!used) return kErrBadEncoding;
    const u32 need = cp >= 0x10000 ? 2 : 1;
    // A surrogate pair is written whole or not at all. Stopping here still returns kOk, and input
    // after the cut is not checked for validity.
    if (out + need > dstUnits) break;
    if (need == 2) {
      // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
      // 0x200, give 0xDE00.
      cp -= 0x10000;
      StoreLe16(dst + 2 * out, static_cast<u16>(0xD800 + (cp >> 10)));
      StoreLe16(dst + 2 * out + 2, static_cast<u16>(0xDC00 + (cp & 0x3FF)));
    } else {
      StoreLe16(dst + 2 * out, static_cast<u16>(cp));
    }
    out += need;
    i += used;
  }
  if (outUnits) *outUnits = out;
  return kOk;
}

Status Utf16ToUtf8(const u8* src, u32 srcUnits, u8* dst, u32 dstUnits, u32* outUnits) {
  u32 out = 0;
  for (u32 i = 0; i < srcUnits;) {
    u32 cp = LoadLe16(src + 2 * i);
    u32 used = 1;
    // A high surrogate must be followed by a low one within srcUnits; a pair split by the end of
    // the input is an error, not a cut.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= srcUnits) return kErrBadEncoding;
      const u32 low = LoadLe16(src + 2 * i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return kErrBadEncoding;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      used = 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return kErrBadEncoding;
    }
    // The character is built aside first, so its full length is known before any byte reaches dst.
    u8 bytes[4];
    u32 n;
    if (cp < 0x80) {
      bytes[0] = static_cast<u8>(cp);
      n = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<u8>(0xC0 | (cp >> 6));
      bytes[1] = static_cast<u8>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<u8>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<u8>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<u8>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<u8>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<u8>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<u8>(0x80 | (cp & 0x3F));
      n = 4;
    }
    if (out + n > dstUnits) break;
    std::memcpy(dst + out, bytes, n);
    out += n;
    i += used;
  }
  if (outUnits) *outUnits = out;
  return kOk;
}

}  // namespace

u32 DecodeUtf8(const u8* s, u32 available, u32* codePoint) {
  if (available == 0) return 0;
  const u8 b0 = s[0];
  if (b0 < 0x80) {
    *codePoint = b0;
    return 1;
  }
  u32 n;
  u32 cp;
  // Smallest code point that needs this length; anything below it is an overlong form. C0 80
  // decodes to 0, which is under 0x80, and is refused.
  u32 min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a truncated sequence never reads past
  // available. codePoint is written only on success.
  if (available < n) return 0;
  for (u32 i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return n;
}

u32 TextLength(u32 encoding, const void* s) {
  const u32 unit = EncodingUnitSize(encoding);
  if (!unit || !s) return 0;
  u32 n = 0;
  while (UnitAt(unit, s, n) != 0) ++n;
  return n;
}

const void* TextFindChar(u32 encoding, const void* s, i32 character) {
  const u32 unit = EncodingUnitSize(encoding);
  if (!unit || !s) return nullptr;
  for (u32 i = 0;; ++i) {
    const u32 c = UnitAt(unit, s, i);
    // The match is tested before the end, so searching for 0 returns the terminator itself.
    if (c == static_cast<u32>(character)) return static_cast<const u8*>(s) + i * unit;
    if (c == 0) return nullptr;
  }
}

const void* TextFindLastChar(u32 encoding, const void* s, i32 character) {
  const u32 unit = EncodingUnitSize(encoding);
  if (!unit || !s) return nullptr;
  const void* last = nullptr;
  for (u32 i = 0;; ++i) {
    const u32 c = UnitAt(unit, s, i);
    if (c == static_cast<u32>(character)) last = static_cast<const u8*>(s) + i * unit;
    if (c == 0) return last;
  }
}

i32 TextCompareNoCase(u32 encoding, const void* a, const void* b) {
  const u32 unit = EncodingUnitSize(encoding);
  // As an i32 this status is negative, so a caller looking only at the sign would take it for
  // "less".
  if (!unit || !a || !b) return static_cast<i32>(kErrInvalidArgument);
  for (u32 i = 0;; ++i) {
    const u32 ca = Lower(UnitAt(unit, a, i));
    const u32 cb = Lower(UnitAt(unit, b, i));
    // A shorter text ends in 0, which sorts below any other unit, so the loop returns before
    // reading past either terminator.
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

Status ConvertText(u32 srcEncoding, const void* src, u32 srcUnits, u32 dstEncoding, void* dst,
                   u32 dstUnits, u32* outUnits) {
  const u32 srcUnit = EncodingUnitSize(srcEncoding);
  const u32 dstUnit = EncodingUnitSize(dstEncoding);
  if (!srcUnit || !dstUnit) return kErrBadEncoding;
  if ((!src && srcUnits) || (!dst && dstUnits)) return kErrInvalidArgument;
  const u8* s = static_cast<const u8*>(src);
  u8* d = static_cast<u8*>(dst);
  if (srcUnit == dstUnit) {
    const u32 n = srcUnits < dstUnits ? srcUnits : dstUnits;
    // Same-size units are copied without validation, even between different encodings, and source
    // and destination may overlap.
    if (n) std::memmove(d, s, static_cast<std::size_t>(n) * srcUnit);
    if (outUnits) *outUnits = n;
    return kOk;
  }
  // The sizes differ here, so one side is 1 and the other 2; each one-byte encoding is handled as
  // UTF-8.
  return srcUnit == 1 ? Utf8ToUtf16(s, srcUnits, d, dstUnits, outUnits)
                      : Utf16ToUtf8(s, srcUnits, d, dstUnits, outUnits);
}

}  // namespace TORV
