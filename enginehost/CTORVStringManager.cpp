/*
 * Measures, compares, searches and converts the engine's strings in one-byte or two-byte units.
 * The public methods look up the unit size of the given encoding and pick the matching instance of
 * a template helper; an encoding of any other size gets a neutral or error result. Convert alone
 * works with explicit lengths, while the other string calls rely on a terminating zero unit.
 */
#include "enginehost/CTORVStringManager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/ServiceUtils.h"
#include "platform/Unicode.h"
#include "unixfs/Encoding.h"
#include "unixfs/Status.h"

namespace {

using TORV::EncodingUnitSize;

// Counts units, not characters: a UTF-16 surrogate pair adds 2, and a two-byte UTF-8 letter also
// adds 2. The terminator is not counted.
template <typename Unit>
std::uint32_t unitLength(const Unit* s) {
  std::uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

int lowerAscii(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// _stricmp / _wcsicmp in the C locale: the difference of the first pair of
// units that differ after folding ASCII letters.
template <typename Unit>
std::int32_t compareFolded(const Unit* a, const Unit* b) {
  for (;; ++a, ++b) {
    int ca = lowerAscii(static_cast<int>(*a));
    int cb = lowerAscii(static_cast<int>(*b));
    // Testing ca alone for the end is enough, since both are equal when the second test is
    // reached. For "ab" and "AC" the first pair folds to equal, and the second returns 98 - 99 =
    // -1.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// strchr / wcschr: the terminator itself can be found.
template <typename Unit>
const Unit* findFirst(const Unit* s, Unit c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

// Walks the whole string once and remembers the latest match. The match is tested before the end,
// so searching for 0 returns the terminator.
template <typename Unit>
const Unit* findLast(const Unit* s, Unit c) {
  const Unit* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}

}  // namespace

CTORVStringManager& CTORVStringManager::instance() {
  static CTORVStringManager* manager = new CTORVStringManager;
  return *manager;
}

std::uint32_t CTORVStringManager::Length(std::uint32_t encoding, const void* s) {
  if (!s) return 0;
  switch (EncodingUnitSize(encoding)) {
    case 1: return unitLength(static_cast<const unsigned char*>(s));
    case 2: return unitLength(static_cast<const char16_t*>(s));
    default: return 0;
  }
}

std::int32_t CTORVStringManager::UpperCase(std::int32_t c) {
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

std::int32_t CTORVStringManager::CompareNoCase(std::uint32_t encoding, const void* a, const void* b) {
  switch (EncodingUnitSize(encoding)) {
    // Read as unsigned char so that bytes from 0x80 up sort after ASCII, whatever the sign of
    // plain char.
    case 1: return compareFolded(static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b));
    case 2: return compareFolded(static_cast<const char16_t*>(a), static_cast<const char16_t*>(b));
    default: return static_cast<std::int32_t>(TORV::kErrInvalidArgument);
  }
}

const void* CTORVStringManager::FindChar(std::uint32_t encoding, const void* s, std::int32_t c) {
  switch (EncodingUnitSize(encoding)) {
    // Both sides are plain char, so c = 0xE9 narrows to the same value as a stored byte 0xE9 and
    // matches it.
    case 1: return findFirst(static_cast<const char*>(s), static_cast<char>(c));
    case 2: return findFirst(static_cast<const char16_t*>(s), static_cast<char16_t>(c));
    default: return nullptr;
  }
}

const void* CTORVStringManager::FindLastChar(std::uint32_t encoding, const void* s, std::int32_t c) {
  switch (EncodingUnitSize(encoding)) {
    case 1: return findLast(static_cast<const char*>(s), static_cast<char>(c));
    case 2: return findLast(static_cast<const char16_t*>(s), static_cast<char16_t>(c));
    default: return nullptr;
  }
}

// Returns kOk even when the text is cut to dstUnits; the caller learns the number of units stored
// from *outUnits. No terminator is added unless the source range holds one. On kErrBadEncoding
// neither dst nor *outUnits is touched.
std::uint32_t CTORVStringManager::Convert(std::uint32_t srcEncoding, const void* src, std::uint32_t srcUnits,
                                          std::uint32_t dstEncoding, void* dst, std::uint32_t dstUnits,
                                          std::uint32_t* outUnits) {
  std::uint32_t srcSize = EncodingUnitSize(srcEncoding);
  std::uint32_t dstSize = EncodingUnitSize(dstEncoding);
  if (srcSize == 0 || dstSize == 0) return TORV::kErrBadEncoding;
  std::uint32_t written = 0;
  if (srcUnits == 0) {
    // Nothing to convert is not a failure.
  } else if (srcSize == dstSize) {
    // Units of equal size are copied as they are, without a check of the text. With 10 two-byte
    // units and room for 4, written is 4 and 8 bytes are copied.
    written = std::min(srcUnits, dstUnits);
    if (written) std::memcpy(dst, src, static_cast<size_t>(written) * srcSize);
  } else if (srcSize == 1) {
    std::u16string wide;
    size_t count = 0;
    const std::string_view text(static_cast<const char*>(src), srcUnits);
    // Names and labels on a disk are bytes that need not be UTF-8: such a name
    // is shown with U+FFFD rather than lost with its whole folder or volume.
    if (!utf8ToWide(text, wide, count)) {
      wide = platform::utf8ToUtf16(text);
      count = wide.size();
    }
    // The limit is in destination units, so the byte count for memcpy is twice this number.
    written = static_cast<std::uint32_t>(std::min<size_t>(count, dstUnits));
    if (written) std::memcpy(dst, wide.data(), written * sizeof(char16_t));
  } else {
    std::u16string wide(srcUnits, u'\0');  // the source need not be aligned
    std::memcpy(wide.data(), src, static_cast<size_t>(srcUnits) * sizeof(char16_t));
    std::string narrow;
    size_t count = 0;
    // When this conversion reports failure, the platform converter supplies the text instead, and
    // count is taken again from its result.
    if (!wideToUtf8(wide, narrow, count)) {
      narrow = platform::utf16ToUtf8(wide);
      count = narrow.size();
    }
    written = static_cast<std::uint32_t>(std::min<size_t>(count, dstUnits));
    if (written) std::memcpy(dst, narrow.data(), written);
  }
  if (outUnits) *outUnits = written;
  return TORV::kOk;
}
