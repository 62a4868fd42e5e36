#pragma once
// Splitting a Windows-style command line into its arguments, the way a
// Windows program's start-up code does it, so that a line built for Windows
// ("-L \"My Vol\" /dev/sdb2") reaches a Linux program as the same words.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Blanks and tabs separate words outside double quotes; a double quote opens
// or closes a quoted stretch and is dropped; inside a quoted stretch a doubled
// quote ("") stands for one quote. Backslashes are literal except before a
// double quote: 2n backslashes and a quote give n backslashes and the quote
// acts as above; 2n+1 backslashes and a quote give n backslashes and a
// literal quote. A quote left open runs to the end of the line; "" alone is
// an empty word. "\\?\Harddisk1Partition2" stays as it is.
std::vector<std::string> splitCommandLine(std::string_view line);

}  // namespace platform
