#include "mounter/volumeManager/NameTranslation.h"

namespace {

constexpr char16_t kTrailingSpace = 0xF028;
constexpr char16_t kTrailingDot = 0xF029;

}  // namespace

char16_t toWindowsNameChar(char16_t c) {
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

void toWindowsName(char16_t* name, size_t length) {
  for (size_t i = 0; i < length; ++i) name[i] = toWindowsNameChar(name[i]);
  if (length == 0) return;
  char16_t& last = name[length - 1];
  if (last == u' ') last = kTrailingSpace;
  else if (last == u'.') last = kTrailingDot;
}

void toWindowsName(std::u16string& name) { toWindowsName(name.data(), name.size()); }

void toEngineName(std::u16string& name) {
  for (char16_t& c : name) c = toEngineNameChar(c);
  if (name.empty()) return;
  char16_t& last = name.back();
  if (last == kTrailingSpace) last = u' ';
  else if (last == kTrailingDot) last = u'.';
}

std::u16string normalizeDokanPath(std::u16string_view path) {
  if (path.size() > 1 && path.back() == u'\\') path.remove_suffix(1);
  std::u16string out(path);
  for (char16_t& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

namespace {

bool isStar(char16_t c) { return c == u'*' || c == u'<'; }

bool matchesOne(char16_t p, char16_t n) {
  if (p == u'?' || p == u'>') return true;
  if (p == u'"') return n == u'.';
  return p == n;
}

}  // namespace

bool wildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  size_t p = 0, n = 0;
  // Pattern position after the most recent star and the name position it was tried from.
  size_t starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && isStar(pattern[p])) {
      while (p < pattern.size() && isStar(pattern[p])) ++p;  // a run of stars is one star
      if (p == pattern.size()) return true;
      starP = p;
      starN = n;
    } else if (p < pattern.size() && matchesOne(pattern[p], name[n])) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      p = starP;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && isStar(pattern[p])) ++p;
  return p == pattern.size();
}
