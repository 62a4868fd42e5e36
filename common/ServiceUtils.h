#pragma once
// Small helpers of the service: GUID order, free drive letters, UTF-8/UTF-16
// conversion, the program's directory.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/Guid.h"

// Data1, then Data2, then Data3 as unsigned numbers, then Data4 byte by byte.
bool guidLess(const GUID& a, const GUID& b);

// Comparator for GUID-keyed maps.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return guidLess(a, b); }
};

// A letter D..Z (either case) whose directory $DRIVES/X is not a mount point
// (and, when it exists, is a directory).
bool isDriveLetterFree(char16_t letter);
// The first free letter from D to Z; u' ' when there is none.
char16_t findFreeDriveLetter();

// Conversions that replace the output and give its length in code units
// (bytes). Empty or malformed input (platform::isWellFormedUtf8/Utf16) is
// refused: false, count 0 and an empty output, never a text with U+FFFD in
// place of what could not be read.
bool utf8ToWide(std::string_view text, std::u16string& out, size_t& count);
bool wideToUtf8(std::u16string_view text, std::string& out, size_t& count);

// The running program's directory, with its trailing '/'.
std::u16string getModuleDirectory();
