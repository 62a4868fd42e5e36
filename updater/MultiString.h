#pragma once
// REG_MULTI_SZ values: NUL-ended UTF-16 strings, then one more NUL.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Registry.h"

// Result codes as regReadString's: 0, 1 sub key not found, 2 reading failed,
// 3 writing failed, 4 bad arguments, 6 opening the sub key failed otherwise.
// An empty sub key means the root key itself.
uint32_t readMultiString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                         std::vector<std::u16string>& strings);
// An empty list is refused (4): a multi-string needs at least one string.
uint32_t writeMultiString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                          const std::vector<std::u16string>& strings);

// The strings of multi-string data as stored: every character but the last is
// looked at, and each NUL ends one string (empty ones too). Data that lacks
// its final NUL loses its last string, as on Windows.
std::vector<std::u16string> splitMultiString(const std::vector<uint8_t>& data);
std::vector<uint8_t> joinMultiString(const std::vector<std::u16string>& strings);
