#pragma once
// A depth-first search of a registry subtree for key names, value names and
// text data that contain a text (ASCII case-insensitive), and the look-up of
// the installed product's uninstall entry built on it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Registry.h"

struct RegistryMatch {
  enum Kind { kKeyName = 1, kValueName = 2, kValueData = 4 };
  std::u16string keyPath;    // relative to the key the search started at
  std::u16string valueName;  // empty for a key-name hit
  std::u16string data;       // the matching string of the data (kind 4 only)
  int kind = 0;
};

// Flags: RegistryMatch kinds, or-ed. A key's values are looked at before its
// subkeys; subkeys in the registry's enumeration order. Keys and values that
// cannot be read are skipped.
void searchRegistryKeys(HKEY key, const std::u16string& prefix, const std::u16string& text,
                        std::vector<RegistryMatch>& matches, int flags);
void searchRegistryValues(HKEY key, const std::u16string& path, const std::u16string& text,
                          std::vector<RegistryMatch>& matches, int flags);

// Where `pattern` first occurs in `text`, with A-Z and a-z taken as equal; an
// empty pattern matches at 0.
std::optional<size_t> containsNoCase(std::u16string_view text, std::u16string_view pattern);

// The key below `path` (searched at any depth) whose value `valueName` holds
// the product title as its whole text, ASCII letters compared without case;
// opened for reading, or null. The first such key in enumeration order wins.
HKEY findUninstallEntry(HKEY root, const std::u16string& path, const std::u16string& valueName,
                        const std::u16string& productTitle);
