#pragma once
// UTF-8 <-> UTF-16 conversion. Invalid sequences (bad bytes, lone surrogates)
// become U+FFFD, as Windows' converters do without MB_ERR_INVALID_CHARS.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Whether the text holds only complete, shortest-form sequences of scalar
// values: no stray or missing continuation bytes, no overlong forms, no
// encoded surrogates, nothing above U+10FFFF (lead bytes C0, C1, F5..FF), and
// in UTF-16 no surrogate without its partner. A U+FFFD written in the text is
// well formed.
bool isWellFormedUtf8(std::string_view text);

// Names that are bytes (Linux and ext names) in UTF-16 and back with nothing
// lost: what is well formed converts as above, and each byte that is part of
// no well-formed sequence crosses alone as U+DC80..U+DCFF (a low surrogate
// without its partner, which no well-formed text holds). Back, such a unit
// is that byte again; other units without their partner become U+FFFD.
std::u16string bytesToUtf16(std::string_view bytes);
std::string utf16ToBytes(std::u16string_view text);
bool isWellFormedUtf16(std::u16string_view text);

// One 16-bit unit per character (UCS-2): malformed text, code points above
// U+FFFF and surrogate code points are refused rather than replaced or paired.
std::optional<std::u16string> utf8ToUcs2(std::string_view text);
std::optional<std::string> ucs2ToUtf8(std::u16string_view text);

}  // namespace platform
