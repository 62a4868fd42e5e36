// Program settings and per-volume values in the registry the service also reads.
#include <QString>

#include <cstdlib>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "common/CLogger.h"
#include "common/Configuration.h"
#include "common/Registry.h"
#include "common/ServiceUtils.h"
#include "platform/Unicode.h"
#include "platform/User.h"

namespace {

constexpr char kSettingsSource[] = "src\\ServiceLayer.cpp";
constexpr uint32_t kSettingsTraceError = 2;

// A key handle closed when it leaves.
class OpenKey {
 public:
  ~OpenKey() {
    if (m_key) platform::RegCloseKey(m_key);
  }
  uint32_t open(std::u16string_view path, uint32_t access) {
    return platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, access, &m_key);
  }
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

std::u16string serviceKeyPath() { return productSubkey(kServiceSubkey); }

void readFlag(HKEY key, std::u16string_view name, bool& flag) {
  uint32_t value = 0;
  if (regReadDword(key, u"", name, value) == REG_RESULT_OK) flag = value != 0;
}

std::u16string volumeKeyPath(const DisksControlItemData& row) {
  return guidToString(row.diskGuid) + u"\\" + guidToString(row.volumeGuid);
}

}  // namespace

namespace ServiceLayer {

void GetSettings(ProgramSettings& settings, bool skipTaskQuery) {
  settings = ProgramSettings{};
  OpenKey key;
  if (uint32_t err = key.open(serviceKeyPath(), platform::KEY_QUERY_VALUE)) {
    LogError(static_cast<int>(err), "", kSettingsSource, 665);
  } else {
    readFlag(key.get(), u"Automount", settings.Automount);
    readFlag(key.get(), u"ReadOnly", settings.ReadOnly);
    readFlag(key.get(), u"Logging", settings.Logging);
    readFlag(key.get(), u"CollectAnonymStatistics", settings.CollectAnonymStatistics);
    readFlag(key.get(), u"AutoUpdate", settings.AutoUpdate);
    std::u16string period;
    if (regReadString(key.get(), u"", u"CheckUpdatePeriod", period) == REG_RESULT_OK)
      settings.CheckUpdatePeriod = period;
  }
  if (skipTaskQuery) return;
  std::u16string interval;
  if (QueryUpdaterTask(GetUpdaterTaskName(), interval)) {
    settings.CheckUpdatePeriod = interval == u"P1D" ? u"PT24H" : interval;
    if (!interval.empty()) settings.AutoUpdate = true;
  }
}

bool SetSettings(const ProgramSettings& settings) {
  bool failed = false;
  std::u16string path = serviceKeyPath();
  if (!RegKeyExists(platform::HKEY_LOCAL_MACHINE, path)) regCreateKey(platform::HKEY_LOCAL_MACHINE, path);
  {
    OpenKey key;
    if (uint32_t err = key.open(path, platform::KEY_SET_VALUE)) {
      LogError(static_cast<int>(err), "", kSettingsSource, 712);
      failed = true;
    } else {
      regWriteDword(key.get(), u"", u"Automount", settings.Automount ? 1 : 0);
      regWriteDword(key.get(), u"", u"ReadOnly", settings.ReadOnly ? 1 : 0);
      regWriteDword(key.get(), u"", u"Logging", settings.Logging ? 1 : 0);
      regWriteDword(key.get(), u"", u"CollectAnonymStatistics", settings.CollectAnonymStatistics ? 1 : 0);
      regWriteDword(key.get(), u"", u"AutoUpdate", settings.AutoUpdate ? 1 : 0);
      regWriteString(key.get(), u"", u"CheckUpdatePeriod", settings.CheckUpdatePeriod);
    }
  }
  DeleteUpdaterTask(GetUpdaterTaskName());
  if (settings.AutoUpdate && !settings.CheckUpdatePeriod.empty()) {
    const char* user = std::getenv("USERNAME");
    std::u16string author = user ? platform::utf8ToUtf16(user) : GetUserName();
    std::u16string folder = ProgramFolder();
    CreateUpdaterTask(GetUpdaterTaskName(), author, folder, folder + u"/Updater", u"", u"PT1M",
                      settings.CheckUpdatePeriod);
  }
  CLogger::instance().setMasks(settings.Logging ? 0xFFFFFFFF : kSettingsTraceError, settings.Logging ? 0xFFFFFFFF : 0);
  SetServiceLogging(settings.Logging);
  return failed;
}

std::u16string GetVolumeValue(const DisksControlItemData& row, std::u16string_view name) {
  if (row.isDisk) return {};
  OpenKey key;
  if (uint32_t err = key.open(serviceKeyPath(), platform::KEY_ALL_ACCESS)) {
    LogError(static_cast<int>(err), "", kSettingsSource, 754);
    return {};
  }
  std::u16string text;
  if (RegKeyExists(key.get(), guidToString(row.diskGuid))) {
    std::u16string volumeKey = volumeKeyPath(row);
    if (RegKeyExists(key.get(), volumeKey) || regCreateKey(key.get(), volumeKey) == REG_RESULT_OK)
      regReadString(key.get(), volumeKey, name, text);
  }
  return text;
}

bool SetVolumeValue(const DisksControlItemData& row, std::u16string_view name, std::u16string_view text) {
  if (row.isDisk) return false;
  std::u16string path = serviceKeyPath();
  if (!RegKeyExists(platform::HKEY_LOCAL_MACHINE, path)) regCreateKey(platform::HKEY_LOCAL_MACHINE, path);
  OpenKey key;
  if (uint32_t err = key.open(path, platform::KEY_ALL_ACCESS)) {
    LogError(static_cast<int>(err), "", kSettingsSource, 811);
    return false;
  }
  std::u16string diskKey = guidToString(row.diskGuid);
  if (!RegKeyExists(key.get(), diskKey)) regCreateKey(key.get(), diskKey);
  if (!RegKeyExists(key.get(), diskKey)) return false;
  std::u16string volumeKey = volumeKeyPath(row);
  if (!RegKeyExists(key.get(), volumeKey)) regCreateKey(key.get(), volumeKey);
  return regWriteString(key.get(), volumeKey, name, text) == REG_RESULT_OK;
}

std::u16string GetProductVersion() { return getProductVersion(); }

std::u16string GetUserName() {
  std::u16string name = platform::utf8ToUtf16(platform::invokingUserName());
  if (name.size() > 259) name.resize(259);
  return name;
}

bool IsDriveLetterFree(char16_t letter) { return isDriveLetterFree(letter); }

}  // namespace ServiceLayer
