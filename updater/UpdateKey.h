#pragma once
// The updater's "Update" key under the product's registry key: the installed
// version, the versions the user skipped and the test-mode switch.
#include <string>
#include <vector>

#include "common/Registry.h"

class UpdateKey {
 public:
  // Creates the key when it is missing and opens it for reading and writing;
  // when that fails the holder stays empty: reads give empty values and
  // nothing is written. Never throws.
  explicit UpdateKey(const std::u16string& productTitle);
  ~UpdateKey();
  UpdateKey(const UpdateKey&) = delete;
  UpdateKey& operator=(const UpdateKey&) = delete;

  bool isOpen() const { return m_key != nullptr; }
  HKEY handle() const { return m_key; }
  static std::u16string keyPath(const std::u16string& productTitle);

  std::u16string readInstalledVersion() const;
  std::vector<std::u16string> readSkippedVersions() const;
  // Only the one character "1" is test mode.
  bool readTestMode() const;

 private:
  HKEY m_key = nullptr;
};

// Appends the version to "SkipThisVersion" unless it is there already (exact
// comparison); the whole list is written back as one multi-string.
void addSkippedVersion(UpdateKey& key, const std::u16string& version);
