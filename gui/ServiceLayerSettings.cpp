// Program settings and per-volume values in the registry the service also reads.
// Only root writes that registry: the desktop user's GUI hands each change to
// the service (which asks polkit first), and keeps what is its user's alone
// (sending statistics, the last check of a volume) in the user's own settings.
#include <QSettings>
#include <QString>

#include <cstdlib>
#include <optional>
#include <vector>

#include "GuiHelpers.h"
#include "ServiceLayer.h"
#include "common/CLogger.h"
#include "common/Configuration.h"
#include "common/MounterError.h"
#include "common/PipeRequest.h"
#include "common/Registry.h"
#include "common/ServiceUtils.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/User.h"

namespace {

// The same text as kSource in ServiceLayer.cpp, so errors logged here carry that file's name
// together with the fixed numbers given at each call.
constexpr char kSettingsSource[] = "src\\ServiceLayer.cpp";
// Equal to kTraceError in ServiceLayer.cpp, under which LogError reports. Keep the two equal, or
// errors may be masked out once logging is off.
constexpr uint32_t kSettingsTraceError = 2;

// A key handle closed when it leaves.
class OpenKey {
 public:
  // Keep an OpenKey a local and do not copy it: each copy would close the same handle. Open it
  // once only, since a second open would overwrite the first handle without closing it.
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

// A value that cannot be read leaves `flag` as it was, so the caller's default stands. Any nonzero
// number reads as true.
void readFlag(HKEY key, std::u16string_view name, bool& flag) {
  uint32_t value = 0;
  if (regReadDword(key, u"", name, value) == REG_RESULT_OK) flag = value != 0;
}

// Relative to the service's key: the disk's key with the volume's key below it. The disk's level
// must exist first, which is why SetVolumeSetting makes it separately.
std::u16string volumeKeyPath(const DisksControlItemData& row) {
  return guidToString(row.diskGuid) + u"\\" + guidToString(row.volumeGuid);
}

void applyGuiLogMasks(bool logging) {
  CLogger::instance().setMasks(logging ? 0xFFFFFFFF : kSettingsTraceError, logging ? 0xFFFFFFFF : 0);
}

// Root writes the registry itself; anyone else asks the service.
bool writesRegistry() { return platform::isUserAnAdmin(); }

constexpr char kStatisticsKey[] = "CollectAnonymStatistics";

// The user's own settings file, made private on first use.
class OwnSettings {
 public:
  // When the folder is unknown or cannot be made, m_settings stays empty and usable() is false.
  // Callers must check that before get(), which dereferences the optional unchecked.
  OwnSettings() {
    const std::string folder = platform::ownConfigFolder();
    if (!folder.empty() && platform::makeDirectories(folder, 0700) == 0)
      m_settings.emplace(QString::fromStdString(folder + "/tessgui.conf"), QSettings::IniFormat);
  }
  bool usable() const { return m_settings.has_value(); }
  QSettings& get() { return *m_settings; }
  // QSettings takes the slashes as group separators, so the two GUIDs are joined by a dash to give
  // each volume a single group holding its values.
  static QString volumeKey(const DisksControlItemData& row, std::u16string_view name) {
    return QString::fromStdU16String(u"Volumes/" + guidToString(row.diskGuid) + u"-" + guidToString(row.volumeGuid) +
                                     u"/" + std::u16string(name));
  }

 private:
  std::optional<QSettings> m_settings;
};

// The value names a volume's settings record carries.
bool volumeField(std::u16string_view name, SettingsField& field) {
  // On false `field` is left unset and must not be read. For a volume SETTING_AUTOMOUNT carries
  // the "No Automount" value, while SetSettings puts Automount in the same field.
  if (name == kValueVolumeReadOnly) field = SETTING_READ_ONLY;
  else if (name == kValueNoAutomount) field = SETTING_AUTOMOUNT;
  else if (name == kValueMountPoint) field = SETTING_TEXT;
  else return false;
  return true;
}

}  // namespace

namespace ServiceLayer {

// Builds the result in layers, later ones winning: defaults, registry, the desktop user's own
// statistics switch, then the updater task.
void GetSettings(ProgramSettings& settings, bool skipTaskQuery) {
  settings = ProgramSettings{};
  OpenKey key;
  // A failed open is logged but does not end the read: the layers below still apply over the
  // defaults.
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
  if (!writesRegistry()) {
    OwnSettings own;
    // contains() keeps the registry's value in force until this user has stored a choice.
    if (own.usable() && own.get().contains(kStatisticsKey))
      settings.CollectAnonymStatistics = own.get().value(kStatisticsKey).toBool();
  }
  if (skipTaskQuery) return;
  std::u16string interval;
  if (QueryUpdaterTask(GetUpdaterTaskName(), interval)) {
    // With "PT12H" in the registry and a task interval of "P1D", the result is "PT24H" with
    // AutoUpdate on. A task without an interval empties the period but leaves AutoUpdate as read.
    settings.CheckUpdatePeriod = interval == u"P1D" ? u"PT24H" : interval;
    if (!interval.empty()) settings.AutoUpdate = true;
  }
}

uint32_t SetSettings(const ProgramSettings& settings) {
  if (!writesRegistry()) {
    uint32_t status = MOUNTER_OK;
    OwnSettings own;
    if (own.usable()) {
      // Saved before the service is asked, so this switch stays stored even when the service
      // refuses the rest.
      own.get().setValue(kStatisticsKey, settings.CollectAnonymStatistics);
      own.get().sync();
    }
    // Remembered rather than returned, so that the service still gets its part. If the request
    // fails as well, the service's status is the one returned.
    if (!own.usable() || own.get().status() != QSettings::NoError) status = MOUNTER_UNKNOWN_ERROR;
    // Empty GUIDs stand for the program's own settings; SetVolumeSetting passes a row's GUIDs in
    // the same kind of request.
    PipeRequest request = PipeRequest::settings(GUID{}, GUID{});
    request.setSettingsFlag(SETTING_READ_ONLY, settings.ReadOnly);
    request.setSettingsFlag(SETTING_AUTOMOUNT, settings.Automount);
    request.setSettingsFlag(SETTING_LOGGING, settings.Logging);
    request.setSettingsFlag(SETTING_AUTO_UPDATE, settings.AutoUpdate);
    if (!request.setSettingsText(settings.CheckUpdatePeriod)) return MOUNTER_INVALID_PARAMETERS;
    if (uint32_t sent = SendRequest(request)) {
      LogError(static_cast<int>(sent), "the service did not store the settings", kSettingsSource, 712);
      return sent;
    }
    // Reached only once the service has accepted, so a refused change leaves the GUI's log as it
    // was.
    applyGuiLogMasks(settings.Logging);
    return status;
  }
  bool failed = false;
  std::u16string path = serviceKeyPath();
  // The creation's result is not needed: if the key is still missing, the open below fails and
  // sets `failed`.
  if (!RegKeyExists(platform::HKEY_LOCAL_MACHINE, path)) regCreateKey(platform::HKEY_LOCAL_MACHINE, path);
  {
    // The inner scope closes the key before the task is rebuilt and the service is contacted.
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
  // Deleting first means an old interval cannot survive. With AutoUpdate off or no period, the
  // deletion is all that happens. Its result is ignored because false also means there was no
  // task.
  DeleteUpdaterTask(GetUpdaterTaskName());
  if (settings.AutoUpdate && !settings.CheckUpdatePeriod.empty()) {
    const char* user = std::getenv("USERNAME");
    std::u16string author = user ? platform::utf8ToUtf16(user) : GetUserName();
    std::u16string folder = ProgramFolder();
    CreateUpdaterTask(GetUpdaterTaskName(), author, folder, folder + u"/Updater", u"", u"PT1M",
                      settings.CheckUpdatePeriod);
  }
  // Done even when the key could not be opened: the running logs follow the choice, while the
  // result still reports the failure.
  applyGuiLogMasks(settings.Logging);
  SetServiceLogging(settings.Logging);
  return failed ? MOUNTER_UNKNOWN_ERROR : MOUNTER_OK;
}

std::u16string GetVolumeValue(const DisksControlItemData& row, std::u16string_view name) {
  if (row.isDisk) return {};
  SettingsField field;
  // Here volumeField only sorts the name; `field` itself is not used. Names it does not know may
  // have a copy of the user's own, which wins over the registry, even when it is empty.
  if (!writesRegistry() && !volumeField(name, field)) {
    OwnSettings own;
    const QString key = OwnSettings::volumeKey(row, name);
    if (own.usable() && own.get().contains(key)) return own.get().value(key).toString().toStdU16String();
  }
  // Root makes the volume's key as it reads; the desktop user reads the copy
  // of the registry it may see, where nothing can be made.
  OpenKey key;
  const uint32_t access = writesRegistry() ? platform::KEY_ALL_ACCESS : platform::KEY_QUERY_VALUE;
  if (uint32_t err = key.open(serviceKeyPath(), access)) {
    LogError(static_cast<int>(err), "", kSettingsSource, 754);
    return {};
  }
  std::u16string text;
  // A read may add the volume's key but not the disk's: without the disk's key the answer is empty
  // text.
  if (RegKeyExists(key.get(), guidToString(row.diskGuid))) {
    std::u16string volumeKey = volumeKeyPath(row);
    // The order matters: writesRegistry() is tested before regCreateKey, so the desktop user's
    // read does not attempt a creation.
    if (RegKeyExists(key.get(), volumeKey) ||
        (writesRegistry() && regCreateKey(key.get(), volumeKey) == REG_RESULT_OK))
      regReadString(key.get(), volumeKey, name, text);
  }
  return text;
}

uint32_t SetVolumeSetting(const DisksControlItemData& row, std::u16string_view name, std::u16string_view text) {
  if (row.isDisk) return MOUNTER_INVALID_PARAMETERS;
  if (!writesRegistry()) {
    SettingsField field;
    if (!volumeField(name, field)) {
      // Not the machine's: what this user's checks found.
      OwnSettings own;
      if (!own.usable()) return MOUNTER_UNKNOWN_ERROR;
      own.get().setValue(OwnSettings::volumeKey(row, name), QString::fromStdU16String(std::u16string(text)));
      // setValue only changes the copy in memory; sync() writes the file, so that status() can
      // show a failed write.
      own.get().sync();
      return own.get().status() == QSettings::NoError ? MOUNTER_OK : MOUNTER_UNKNOWN_ERROR;
    }
    PipeRequest request = PipeRequest::settings(row.diskGuid, row.volumeGuid);
    if (field == SETTING_TEXT) {
      // The mount point is the only text among the volume fields, so a refused text is reported as
      // a bad mount point.
      if (!request.setSettingsText(text)) return MOUNTER_BAD_MOUNT_POINT;
    } else {
      // Only the exact text "1" sets the flag; anything else, empty text included, clears it.
      request.setSettingsFlag(field, text == u"1");
    }
    const uint32_t status = SendRequest(request);
    if (status != MOUNTER_OK)
      LogError(static_cast<int>(status), "the service did not store a volume's value", kSettingsSource, 811);
    return status;
  }
  std::u16string path = serviceKeyPath();
  if (!RegKeyExists(platform::HKEY_LOCAL_MACHINE, path)) regCreateKey(platform::HKEY_LOCAL_MACHINE, path);
  OpenKey key;
  if (uint32_t err = key.open(path, platform::KEY_ALL_ACCESS)) {
    LogError(static_cast<int>(err), "", kSettingsSource, 811);
    return MOUNTER_UNKNOWN_ERROR;
  }
  std::u16string diskKey = guidToString(row.diskGuid);
  if (!RegKeyExists(key.get(), diskKey)) regCreateKey(key.get(), diskKey);
  // Looks again instead of relying on the creation's result, so nothing is attempted below a disk
  // key that is not there.
  if (!RegKeyExists(key.get(), diskKey)) return MOUNTER_UNKNOWN_ERROR;
  std::u16string volumeKey = volumeKeyPath(row);
  if (!RegKeyExists(key.get(), volumeKey)) regCreateKey(key.get(), volumeKey);
  return regWriteString(key.get(), volumeKey, name, text) == REG_RESULT_OK ? MOUNTER_OK : MOUNTER_UNKNOWN_ERROR;
}

bool SetVolumeValue(const DisksControlItemData& row, std::u16string_view name, std::u16string_view text) {
  return SetVolumeSetting(row, name, text) == MOUNTER_OK;
}

std::u16string GetProductVersion() { return getProductVersion(); }

std::u16string GetUserName() {
  std::u16string name = platform::utf8ToUtf16(platform::invokingUserName());
  // Counts UTF-16 units: a name of 300 units keeps its first 259.
  if (name.size() > 259) name.resize(259);
  return name;
}

bool IsDriveLetterFree(char16_t letter) { return isDriveLetterFree(letter); }

}  // namespace ServiceLayer
