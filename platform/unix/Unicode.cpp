/*
 * Converts text between UTF-8 and UTF-16 and tests whether either is well formed. The two general
 * pairs of converters share one decoder and one encoder: the lossy pair turns malformed input into
 * U+FFFD, while the byte-preserving pair carries each bad byte through UTF-16 as a lone low
 * surrogate and back. The UCS-2 pair runs its own strict loops and returns nullopt instead of
 * replacing anything.
 */
#include "platform/Unicode.h"

#include <cstdint>

namespace platform {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
// A byte b outside any well-formed sequence (always 0x80 or above) as one
// unit: kEscapedByte + b.
constexpr char16_t kEscapedByte = 0xDC00;

// Decodes one code point at text[i], advancing i; malformed input yields U+FFFD
// and consumes one byte.
char32_t decodeUtf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; a smaller result is an overlong form. C1 81
  // decodes to 0x41, below 0x80, so it is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return kReplacement; }
  if (i + len > text.size()) { ++i; return kReplacement; }
  for (size_t k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    // Only the lead is consumed, so a valid byte after it survives: E2 41 42 gives U+FFFD, then
    // "AB".
    if ((b & 0xC0) != 0x80) { ++i; return kReplacement; }
    cp = (cp << 6) | (b & 0x3F);
  }
  // An encoded surrogate such as ED A0 80 (0xD800) fails here, and its two continuation bytes then
  // fail as leads, giving three replacements.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return kReplacement; }
  i += len;
  return cp;
}

// The range is not checked here: the caller replaces lone surrogates first. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

namespace {

// UTF-8 to UTF-16; with escapedBytes, a byte outside any well-formed sequence
// becomes kEscapedByte + the byte instead of U+FFFD.
std::u16string toUtf16(std::string_view text, bool escapedBytes) {
  std::u16string out;
  // Enough for any input: one to three bytes yield at most one unit, and four bytes yield two.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    char32_t cp = decodeUtf8(text, i);
    // The length tells a bad byte from a genuine U+FFFD in the input, which is kept. Byte 0xFF
    // becomes 0xDCFF.
    if (escapedBytes && cp == kReplacement && i - start == 1) {
      out += static_cast<char16_t>(kEscapedByte + static_cast<uint8_t>(text[start]));
    } else if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// UTF-16 to UTF-8; with escapedBytes, a lone U+DC80..U+DCFF is its byte.
std::string fromUtf16(std::u16string_view text, bool escapedBytes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Pairs must be tested before escapes, since a pair's low half may lie in the escape range:
    // D83D DC80 is U+1F480, not byte 0x80.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (escapedBytes && cp >= kEscapedByte + 0x80u && cp <= kEscapedByte + 0xFFu) {
      // Written raw, because appendUtf8 would turn 0x80 into C2 80.
      out += static_cast<char>(cp - kEscapedByte);
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) { return toUtf16(text, false); }

std::string utf16ToUtf8(std::u16string_view text) { return fromUtf16(text, false); }

std::u16string bytesToUtf16(std::string_view bytes) { return toUtf16(bytes, true); }

// Restores exactly what bytesToUtf16 was given: that function emits high surrogates only in pairs,
// so an escape can't be mistaken for a low half.
std::string utf16ToBytes(std::u16string_view text) { return fromUtf16(text, true); }

bool isWellFormedUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    // A malformed sequence is replaced one byte at a time; U+FFFD itself takes three.
    if (decodeUtf8(text, i) == kReplacement && i - start == 1) return false;
  }
  return true;
}

bool isWellFormedUtf16(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A valid low half is skipped along with its high one, so one met here is unpaired.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

// One bad sequence fails the whole text; empty input gives an empty string, not nullopt.
std::optional<std::u16string> utf8ToUcs2(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    uint32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2, min = 0x800;
    } else {
      return std::nullopt;  // four-byte forms lie above U+FFFF; other leads are malformed
    }
    // The subtraction cannot wrap, as i is below the size.
    if (text.size() - i - 1 < extra) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // Three-byte forms reach at most 0xFFFF, so the cast loses nothing.
    out.push_back(static_cast<char16_t>(cp));
    i += extra + 1;
  }
  return out;
}

std::optional<std::string> ucs2ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) {
    uint32_t cp = unit;
    // Even a proper surrogate pair is refused, as each unit must be a character by itself.
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace platform
