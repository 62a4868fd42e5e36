#pragma once
// The updater's "Update" key under the product's registry key: the installed
// version, the versions the user skipped and the test-mode switch. The
// periodic check runs as the logged-on user, who may read the registry but not
// write it: the versions that user skips are kept in a file in the user's own
// state folder, and the check reads both lists.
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

// The user's own list: "tessory/updater-skipped-versions" in the invoking
// user's state folder, one version a line in UTF-8. Empty when no folder is known.
std::string userSkippedVersionsPath();
// The versions in the user's list; none when it is missing or unreadable, or
// when its folder or file is a link or not the user's own.
std::vector<std::u16string> readUserSkippedVersions();

// What a check leaves out: "SkipThisVersion" followed by the user's own list
// (each version once).
std::vector<std::u16string> skippedVersions(const UpdateKey& key);

// Appends the version to "SkipThisVersion" unless it is skipped already (exact
// comparison); the whole list is written back as one multi-string. A run that
// may not write the registry appends it to the user's own list instead; root
// never does, since the list lies in a folder the user can change. False
// when it could be stored in neither, with `error` saying why.
bool addSkippedVersion(UpdateKey& key, const std::u16string& version, std::string* error = nullptr);
