/*
 * Translates file names between the engine's form and the one Windows accepts. Characters Windows
 * forbids in names are moved to private-use code points from U+F001 to U+F02B and moved back on
 * return. The two character functions hold the tables, and the string functions add the rule for a
 * last space or dot, which depends on position.
 */
#include "platform/NameTranslation.h"

#include "platform/Unicode.h"

namespace platform {

namespace {
// Kept out of the character tables, since a space or dot is a problem for Windows only at the end
// of a name.
constexpr char16_t kTrailingSpace = 0xF028;
constexpr char16_t kTrailingDot = 0xF029;
}  // namespace

char16_t toWindowsNameChar(char16_t c) {
  // A tab, 0x09, becomes 0xF009; NUL is left as it is.
  if (c >= 0x01 && c <= 0x1F) return static_cast<char16_t>(c + 0xF000);
  switch (c) {
    case u'"': return 0xF020;
    case u'*': return 0xF021;
    case u'/': return 0xF022;
    case u'<': return 0xF023;
    case u'>': return 0xF024;
    case u'?': return 0xF025;
    case u'\\': return 0xF026;
    case u'|': return 0xF027;
    case u':': return 0xF02B;
    default: return c;
  }
}

char16_t toEngineNameChar(char16_t c) {
  if (c >= 0xF001 && c <= 0xF01F) return static_cast<char16_t>(c - 0xF000);
  switch (c) {
    case 0xF020: return u'"';
    case 0xF021: return u'*';
    case 0xF022: return u'/';
    // A real colon travels as 0xF02B, so a plain one in a Windows name stands for a slash.
    case u':': return u'/';
    case 0xF023: return u'<';
    case 0xF024: return u'>';
    case 0xF025: return u'?';
    case 0xF026: return u'\\';
    case 0xF027: return u'|';
    case 0xF02B: return u':';
    default: return c;
  }
}

std::u16string toWindowsName(std::u16string_view engineName) {
  std::u16string out;
  out.reserve(engineName.size());
  for (char16_t c : engineName) out += toWindowsNameChar(c);
  // Replacing the last character is enough: "a.." then ends in 0xF029, no longer in a dot.
  if (!out.empty() && out.back() == u' ') out.back() = kTrailingSpace;
  else if (!out.empty() && out.back() == u'.') out.back() = kTrailingDot;
  return out;
}

std::u16string toEngineName(std::u16string_view windowsName) {
  std::u16string out;
  out.reserve(windowsName.size());
  for (char16_t c : windowsName) out += toEngineNameChar(c);
  if (!out.empty() && out.back() == kTrailingSpace) out.back() = u' ';
  else if (!out.empty() && out.back() == kTrailingDot) out.back() = u'.';
  return out;
}

std::u16string toWindowsNameBytes(std::string_view name) {
  const std::u16string wide = bytesToUtf16(name);
  std::u16string out;
  out.reserve(wide.size());
  for (char16_t c : wide) {
    // U+F022, for example, would come back as a slash; its UTF-8 bytes EF 80 A2 go as 0xDCEF,
    // 0xDC80 and 0xDCA2 instead.
    if (c >= 0xF001 && c <= 0xF02B) {
      // Read back on the Windows side as the character it carries: its bytes go instead.
      for (char byte : utf16ToUtf8(std::u16string_view(&c, 1)))
        out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(byte));
    } else {
      out += toWindowsNameChar(c);
    }
  }
  if (!out.empty() && out.back() == u' ') out.back() = kTrailingSpace;
  else if (!out.empty() && out.back() == u'.') out.back() = kTrailingDot;
  return out;
}

std::string fromWindowsName(std::u16string_view windowsName) { return utf16ToBytes(toEngineName(windowsName)); }

}  // namespace platform
