#pragma once
// Names between the engine and Windows. Engine names may hold characters that
// Windows forbids in file names (control characters, " * / : < > ? \ |) and may
// end in a space or a dot, which Windows strips; such characters are carried
// through private-use code points U+F001 to U+F02B. All functions work on UTF-16
// code units and keep no state.
#include <string>
#include <string_view>

// One engine character as Windows shows it.
char16_t toWindowsNameChar(char16_t c);
// One Windows character as the engine stores it (a Windows ':' becomes '/').
char16_t toEngineNameChar(char16_t c);

// A whole name: every character translated, then a last ' ' or '.' shown as
// U+F028 or U+F029. "." and ".." are not special here; callers skip them.
void toWindowsName(std::u16string& name);
void toWindowsName(char16_t* name, size_t length);
// A whole name: every character translated, then a last U+F028 or U+F029 back
// to ' ' or '.'.
void toEngineName(std::u16string& name);

// Drops one trailing '\' of a path longer than one character, then turns every
// '\' into '/'. Nothing else changes.
std::u16string normalizeDokanPath(std::u16string_view path);

// Exact, case-sensitive match. '*' and '<' match any run (also none), '?' and
// '>' exactly one character, '"' only '.'. Backtracks to the most recent star
// only, so the cost is at most pattern length x name length.
bool wildcardMatch(std::u16string_view pattern, std::u16string_view name);
