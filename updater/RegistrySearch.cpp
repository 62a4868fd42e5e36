/*
 * Walks a registry subtree and adds what it finds to the caller's list, with the recursion
 * carrying the path so far and the depth. Paths grow from the given prefix, so with an empty
 * prefix a hit can be opened again from the start key. The uninstall look-up relies on that: it
 * searches value data only, narrows the hits by value name and whole text, then opens the first
 * that fits. Keys opened on the way are closed here, while the handle the look-up returns is the
 * caller's to close.
 */
#include "RegistrySearch.h"

#include "MultiString.h"

namespace {

// Windows allows at most 512 levels of keys; a deeper store is not walked
// further, so the recursion's depth stays bounded.
constexpr int kMaxDepth = 512;

char16_t lowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// With equal lengths the search can only try position 0, so a hit there means the whole texts
// agree.
bool equalNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && containsNoCase(a, b) == size_t{0};
}

void searchKeys(HKEY key, const std::u16string& prefix, const std::u16string& text,
                std::vector<RegistryMatch>& matches, int flags, int depth) {
  platform::RegKeyInfo info;
  if (platform::RegQueryInfoKey(key, info) != platform::WIN_SUCCESS) return;
  if (info.values > 0) searchRegistryValues(key, prefix, text, matches, flags);
  // The start key has depth 0. A key at the limit still has its values searched; only its subkeys
  // are left out.
  if (depth >= kMaxDepth) return;
  for (uint32_t index = 0; index < info.subKeys; ++index) {
    std::u16string name;
    if (platform::RegEnumKeyEx(key, index, name) != platform::WIN_SUCCESS) continue;
    // Without the empty case, paths below an empty prefix would begin with a backslash.
    std::u16string path = prefix.empty() ? name : prefix + u"\\" + name;
    if ((flags & RegistryMatch::kKeyName) && containsNoCase(name, text))
      matches.push_back({path, u"", u"", RegistryMatch::kKeyName});
    HKEY sub = nullptr;
    // The name was tested before this, so a key that cannot be opened is still reported by name.
    if (platform::RegOpenKeyEx(key, name, platform::KEY_READ, &sub) != platform::WIN_SUCCESS) continue;
    searchKeys(sub, path, text, matches, flags, depth + 1);
    platform::RegCloseKey(sub);
  }
}

}  // namespace

std::optional<size_t> containsNoCase(std::u16string_view text, std::u16string_view pattern) {
  if (pattern.size() > text.size()) return std::nullopt;
  // A text of 5 and a pattern of 3 give the starts 0, 1 and 2.
  for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < pattern.size() && lowerAscii(text[at + i]) == lowerAscii(pattern[i])) ++i;
    if (i == pattern.size()) return at;
  }
  return std::nullopt;
}

void searchRegistryKeys(HKEY key, const std::u16string& prefix, const std::u16string& text,
                        std::vector<RegistryMatch>& matches, int flags) {
  searchKeys(key, prefix, text, matches, flags, 0);
}

void searchRegistryValues(HKEY key, const std::u16string& path, const std::u16string& text,
                          std::vector<RegistryMatch>& matches, int flags) {
  if (!(flags & (RegistryMatch::kValueName | RegistryMatch::kValueData))) return;
  platform::RegKeyInfo info;
  if (platform::RegQueryInfoKey(key, info) != platform::WIN_SUCCESS) return;
  for (uint32_t index = 0; index < info.values; ++index) {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (platform::RegEnumValue(key, index, name, &type, &data) != platform::WIN_SUCCESS) continue;
    if ((flags & RegistryMatch::kValueName) && containsNoCase(name, text))
      matches.push_back({path, name, u"", RegistryMatch::kValueName});
    // Fewer than two bytes cannot hold one UTF-16 character.
    if (!(flags & RegistryMatch::kValueData) || data.size() < 2) continue;
    if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ && type != platform::REG_MULTI_SZ) continue;
    // Every NUL-ended string of the data; a last one without its NUL counts too.
    data.push_back(0);
    // The four zero bytes make two NULs: one ends an unterminated string, the other is the last
    // character, which the split does not look at. "AB" stored without a NUL thus still yields
    // "AB".
    data.push_back(0);
    data.push_back(0);
    data.push_back(0);
    for (const std::u16string& s : splitMultiString(data)) {
      if (containsNoCase(s, text)) {
        matches.push_back({path, name, s, RegistryMatch::kValueData});
        // One value gives at most one data match, its first string that contains the text.
        break;
      }
    }
  }
}

HKEY findUninstallEntry(HKEY root, const std::u16string& path, const std::u16string& valueName,
                        const std::u16string& productTitle) {
  HKEY uninstall = nullptr;
  if (platform::RegOpenKeyEx(root, path, platform::KEY_READ, &uninstall) != platform::WIN_SUCCESS) return nullptr;
  std::vector<RegistryMatch> matches;
  searchRegistryKeys(uninstall, u"", productTitle, matches, RegistryMatch::kValueData);
  HKEY result = nullptr;
  for (const RegistryMatch& m : matches) {
    // The whole name must be the title: an entry whose name merely contains
    // it belongs to another product, whose uninstaller must never run.
    if (m.valueName != valueName || !equalNoCase(m.data, productTitle)) continue;
    if (platform::RegOpenKeyEx(uninstall, m.keyPath, platform::KEY_READ, &result) != platform::WIN_SUCCESS)
      result = nullptr;
    // The first fitting hit decides: if its key cannot be opened, the result is null and no later
    // hit is tried.
    break;
  }
  platform::RegCloseKey(uninstall);
  return result;
}
