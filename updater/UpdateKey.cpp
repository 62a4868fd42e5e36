/*
 * Keeps the skipped versions in two places, the product's registry key and a file of the invoking
 * user, and reads the installed version and the test-mode switch from the same key. An UpdateKey
 * holds the registry handle for its lifetime, and its readers answer with empty values when no
 * handle could be had. skippedVersions merges both lists for a check, while addSkippedVersion
 * tries the registry first and turns to the file only when that fails and the run is not root.
 */
#include "UpdateKey.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "MultiString.h"
#include "platform/Paths.h"
#include "platform/PrivateFile.h"
#include "platform/Unicode.h"
#include "platform/User.h"

namespace {
constexpr std::u16string_view kVersion = u"version";
constexpr std::u16string_view kSkipThisVersion = u"SkipThisVersion";
constexpr std::u16string_view kTestMode = u"TestMode";
constexpr const char* kUserFolder = "tessory";
constexpr const char* kUserFile = "updater-skipped-versions";
// Far more than a lifetime of skipped releases; a larger file is not ours.
constexpr size_t kUserListLimit = 64 * 1024;

// Searches the growing list itself, so repeats inside `more` are dropped too: {1.0} with {1.1,
// 1.1, 1.0} gives {1.0, 1.1}, in order of first appearance.
void appendNew(std::vector<std::u16string>& list, const std::vector<std::u16string>& more) {
  for (const auto& version : more)
    if (std::find(list.begin(), list.end(), version) == list.end()) list.push_back(version);
}

}  // namespace

std::u16string UpdateKey::keyPath(const std::u16string& productTitle) {
  return u"SOFTWARE\\Corvane Software\\" + productTitle + u"\\Update";
}

UpdateKey::UpdateKey(const std::u16string& productTitle) {
  const std::u16string path = keyPath(productTitle);
  if (!RegKeyExists(platform::HKEY_LOCAL_MACHINE, path)) regCreateKey(platform::HKEY_LOCAL_MACHINE, path);
  // The second, read-only attempt means that an open key does not prove write access:
  // addSkippedVersion still has to look at the result of its write.
  HKEY key = nullptr;
  // The periodic check runs as the logged-on user, who may only read the
  // registry: reading the values is what the check needs.
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, platform::KEY_SET_VALUE | platform::KEY_QUERY_VALUE,
                             &key) == platform::WIN_SUCCESS ||
      platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, platform::KEY_QUERY_VALUE, &key) ==
          platform::WIN_SUCCESS)
    m_key = key;
}

UpdateKey::~UpdateKey() {
  if (m_key) platform::RegCloseKey(m_key);
}

std::u16string UpdateKey::readInstalledVersion() const {
  std::u16string version;
  if (!m_key || regReadString(m_key, u"", kVersion, version) != REG_RESULT_OK) return {};
  return version;
}

std::vector<std::u16string> UpdateKey::readSkippedVersions() const {
  std::vector<std::u16string> versions;
  if (!m_key || readMultiString(m_key, u"", kSkipThisVersion, versions) != REG_RESULT_OK) return {};
  return versions;
}

bool UpdateKey::readTestMode() const {
  std::u16string mode;
  return m_key && regReadString(m_key, u"", kTestMode, mode) == REG_RESULT_OK && mode == u"1";
}

std::string userSkippedVersionsPath() {
  const std::string folder = platform::invokingUserStateFolder(kUserFolder);
  return folder.empty() ? std::string() : folder + "/" + kUserFile;
}

std::vector<std::u16string> readUserSkippedVersions() {
  const std::string folder = platform::invokingUserStateFolder(kUserFolder);
  if (folder.empty()) return {};
  std::optional<std::string> text = platform::readInvokingUserFile(folder, kUserFile, kUserListLimit);
  if (!text) return {};
  std::vector<std::u16string> versions;
  size_t start = 0;
  // Takes one line a round, with or without a final newline. For "1.2\r\n\n1.3" the rounds start
  // at 0, 5 and 6: the first loses its '\r', the second is empty and skipped, the third runs to
  // the end of the text, and start becomes 10, past the size of 9.
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) appendNew(versions, {platform::utf8ToUtf16(line)});
    start = end + 1;
  }
  return versions;
}

std::vector<std::u16string> skippedVersions(const UpdateKey& key) {
  std::vector<std::u16string> versions = key.readSkippedVersions();
  appendNew(versions, readUserSkippedVersions());
  return versions;
}

bool addSkippedVersion(UpdateKey& key, const std::u16string& version, std::string* error) {
  if (key.isOpen()) {
    std::vector<std::u16string> versions = key.readSkippedVersions();
    if (std::find(versions.begin(), versions.end(), version) != versions.end()) return true;
    versions.push_back(version);
    // A failed write does not return here: it falls through to the user's file, as a key that
    // could not be opened does.
    if (writeMultiString(key.handle(), u"", kSkipThisVersion, versions) == REG_RESULT_OK) return true;
  }
  // Root writes the registry or nothing: a folder in the user's home is the
  // user's to swap for a link to anywhere between any two steps.
  if (platform::isUserAnAdmin()) {
    if (error) *error = "the registry cannot be written";
    return false;
  }
  std::vector<std::u16string> own = readUserSkippedVersions();
  if (std::find(own.begin(), own.end(), version) != own.end()) return true;
  const std::string path = userSkippedVersionsPath();
  if (path.empty()) {
    if (error) *error = "the registry is not writable and the user's state folder is unknown";
    return false;
  }
  // The file is replaced whole, so the list just read goes back with the new version last. Each
  // version ends in the newline that readUserSkippedVersions splits on.
  own.push_back(version);
  std::string text;
  for (const auto& v : own) text += platform::utf16ToUtf8(v) + "\n";
  const std::string folder = path.substr(0, path.rfind('/'));
  std::string why;
  // A result other than 0 is an error number, which strerror turns into words; 0700 keeps a new
  // folder to its owner.
  if (int failed = platform::makeDirectories(folder, 0700)) {
    why = "cannot make " + folder + ": " + std::strerror(failed);
  } else if (platform::replacePrivateFile(path, text, &why)) {
    return true;
  } else {
    why = path + ": " + why;
  }
  if (error) *error = "the registry is not writable and " + why;
  return false;
}
