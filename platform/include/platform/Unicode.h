#pragma once
// UTF-8 <-> UTF-16 conversion. Invalid sequences (bad bytes, lone surrogates)
// become U+FFFD, as Windows' converters do without MB_ERR_INVALID_CHARS.
#include <string>
#include <string_view>

namespace platform {

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace platform
