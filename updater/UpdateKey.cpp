#include "UpdateKey.h"

#include <algorithm>

#include "MultiString.h"

namespace {
constexpr std::u16string_view kVersion = u"version";
constexpr std::u16string_view kSkipThisVersion = u"SkipThisVersion";
constexpr std::u16string_view kTestMode = u"TestMode";
}  // namespace

std::u16string UpdateKey::keyPath(const std::u16string& productTitle) {
  return u"SOFTWARE\\Corvane Software\\" + productTitle + u"\\Update";
}

UpdateKey::UpdateKey(const std::u16string& productTitle) {
  const std::u16string path = keyPath(productTitle);
  if (!RegKeyExists(platform::HKEY_LOCAL_MACHINE, path)) regCreateKey(platform::HKEY_LOCAL_MACHINE, path);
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

void addSkippedVersion(UpdateKey& key, const std::u16string& version) {
  if (!key.isOpen()) return;
  std::vector<std::u16string> versions = key.readSkippedVersions();
  if (std::find(versions.begin(), versions.end(), version) != versions.end()) return;
  versions.push_back(version);
  writeMultiString(key.handle(), u"", kSkipThisVersion, versions);
}
