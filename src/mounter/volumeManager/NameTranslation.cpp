#include "mounter/volumeManager/NameTranslation.h"

#include <algorithm>

#include "platform/NameTranslation.h"

// The character tables live in the platform layer, which the FUSE side of the
// Dokan interface shares.
char16_t toWindowsNameChar(char16_t c) { return platform::toWindowsNameChar(c); }

char16_t toEngineNameChar(char16_t c) { return platform::toEngineNameChar(c); }

void toWindowsName(char16_t* name, size_t length) {
  std::u16string translated = platform::toWindowsName(std::u16string_view(name, length));
  std::copy(translated.begin(), translated.end(), name);
}

void toWindowsName(std::u16string& name) { name = platform::toWindowsName(name); }

void toEngineName(std::u16string& name) { name = platform::toEngineName(name); }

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
