#pragma once
// Names that Windows forbids (control characters, " * / : < > ? \ |, and a
// trailing space or dot) are carried through private-use code points U+F001 to
// U+F02B. Engine (and Linux) names on one side, Windows names on the other.
#include <string>
#include <string_view>

namespace platform {

char16_t toWindowsNameChar(char16_t c);
char16_t toEngineNameChar(char16_t c);

// One whole name component: the character table, then the trailing rule (a
// last ' ' is U+F028 and a last '.' is U+F029 on the Windows side).
std::u16string toWindowsName(std::u16string_view engineName);
std::u16string toEngineName(std::u16string_view windowsName);

// A name as bytes (a Linux name, or an engine name as stored) in the Windows
// form, with nothing lost: fromWindowsName gives back exactly these bytes,
// and no two names share a form. Characters the Windows side would read as
// something else (U+F001..U+F02B, and bytes outside well-formed UTF-8) cross
// byte by byte as the escapes of bytesToUtf16 (see Unicode.h).
std::u16string toWindowsNameBytes(std::string_view name);
// The bytes a Windows name stands for: the table and trailing rule of
// toEngineName, then escaped bytes back as they were.
std::string fromWindowsName(std::u16string_view windowsName);

}  // namespace platform
