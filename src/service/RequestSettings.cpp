// Code 16: the service's and each volume's settings, stored in the machine's
// registry on behalf of a desktop user who cannot write it. The gate has
// already asked polkit (service-settings or volume-settings); this side checks
// every field before it stores any, so a bad record changes nothing.
#include <array>
#include <memory>
#include <string>

#include "common/CLogger.h"
#include "common/Configuration.h"
#include "common/Guid.h"
#include "common/LogLevels.h"
#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "common/Registry.h"
#include "mounter/diskManager/CDiskManager.h"
#include "platform/System.h"
#include "platform/TaskScheduler.h"
#include "platform/Unicode.h"
#include "service/RequestAuthority.h"
#include "service/RequestHandlers.h"

namespace {

// Compared with both ids of a request: only when both equal it are the service's own settings
// meant. With just one of them set the request takes the volume path, where the lookups decide.
const GUID kNoGuid{};

// A mount point the service can serve: none, a drive letter or an absolute
// folder, with no control characters.
bool storableMountPoint(const std::u16string& point) {
  // An empty point and a drive letter pass here, because neither would get through the
  // leading-slash test that follows.
  if (point.empty() || isDriveLetter(point)) return true;
  if (point[0] != u'/') return false;
  // Space (0x20) is the lowest code let through, so "/mnt/my disk" passes and "/mnt/disk" followed
  // by a newline does not.
  for (char16_t c : point)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Runs the conversion only for its verdict and drops the resulting span. An empty period is valid:
// it leaves the updater without a scheduled check.
bool validPeriod(const std::u16string& period) {
  std::string span;
  return period.empty() || platform::TaskScheduler::ToSystemdTimeSpan(platform::utf16ToUtf8(period), span);
}

// The scheduled check follows the stored "AutoUpdate" and period: removed,
// then made again when both say so. The updater sits beside the service.
bool applyUpdaterTask(platform::HKEY service, uint32_t uid) {
  uint32_t autoUpdate = 0;
  std::u16string period;
  // Both values are read back from the registry, not taken from the request, which may carry only
  // one of them. A request with just a new period thus still follows the stored "AutoUpdate".
  regReadDword(service, u"", kValueAutoUpdate, autoUpdate);
  regReadString(service, u"", kValueCheckUpdatePeriod, period);
  const std::string name = platform::utf16ToUtf8(kUpdaterTaskName);
  // The old task goes first, so turning the check off needs no further step. If it can't be
  // removed, no new one is made.
  if (platform::TaskScheduler::DeleteTask(name) != 0) return false;
  if (autoUpdate == 0 || period.empty()) return true;
  const std::string self = platform::programPath();
  // For "/opt/app/service" this gives "/opt/app", and the command becomes "/opt/app/Updater". A
  // program directly under the root gives an empty folder and is refused, by which time the old
  // task is already gone.
  const std::string folder = self.substr(0, self.rfind('/'));
  if (folder.empty()) return false;
  platform::ScheduledTask task;
  task.name = name;
  task.author = "uid " + std::to_string(uid);
  task.command = {folder + "/Updater"};
  task.workingDirectory = folder;
  task.delay = "PT1M";
  task.interval = platform::utf16ToUtf8(period);
  return platform::TaskScheduler::CreateTask(task) == 0;
}

// Stores the fields named in the request's mask and leaves the others as they are. After the
// checks a failed write doesn't stop the rest: the failure is remembered and reported once at the
// end, so an error status can mean that some values were stored.
uint32_t storeServiceSettings(const PipeRequest& request, uint32_t uid) {
  const uint8_t fields = request.settingsFields();
  const std::u16string period = request.settingsText();
  if ((fields & SETTING_TEXT) && !validPeriod(period)) return MOUNTER_INVALID_PARAMETERS;
  platform::HKEY service = CDiskManager::instance().serviceKey();
  if (!service) return MOUNTER_UNKNOWN_ERROR;
  struct Flag {
    SettingsField field;
    std::u16string_view name;
  };
  // Pairs each flag bit with the registry value it is written to, as a DWORD of 0 or 1. The text
  // field is not a flag and is handled separately.
  static constexpr std::array<Flag, 4> kFlags{{{SETTING_READ_ONLY, kValueReadOnly},
                                               {SETTING_AUTOMOUNT, kValueAutoMount},
                                               {SETTING_LOGGING, kValueLogging},
                                               {SETTING_AUTO_UPDATE, kValueAutoUpdate}}};
  bool failed = false;
  for (const Flag& flag : kFlags)
    if (fields & flag.field)
      failed |= regWriteDword(service, u"", flag.name, request.settingsFlag(flag.field) ? 1 : 0) != REG_RESULT_OK;
  if (fields & SETTING_TEXT)
    failed |= regWriteString(service, u"", kValueCheckUpdatePeriod, period) != REG_RESULT_OK;
  // The running logger follows the request at once, without a restart.
  if (fields & SETTING_LOGGING) {
    if (request.settingsFlag(SETTING_LOGGING))
      CLogger::instance().setMasks(LOG_SERVICE_FULL_TRACE, LOG_SERVICE_FULL_LEVEL);
    else
      CLogger::instance().setMasks(0, 0);
  }
  // Must come after the writes above, since applyUpdaterTask works from the stored values. Either
  // field can change the schedule, so either one triggers it.
  if ((fields & (SETTING_AUTO_UPDATE | SETTING_TEXT)) && !applyUpdaterTask(service, uid)) failed = true;
  return failed ? MOUNTER_UNKNOWN_ERROR : MOUNTER_OK;
}

// The mount point, group, volume and service key are checked in turn before the registry is
// touched, each with its own status, so a refused request leaves no empty key behind.
uint32_t storeVolumeSettings(const PipeRequest& request) {
  const uint8_t fields = request.settingsFields();
  const std::u16string point = request.settingsText();
  if ((fields & SETTING_TEXT) && !storableMountPoint(point)) return MOUNTER_BAD_MOUNT_POINT;
  std::shared_ptr<CGroup> group = CDiskManager::instance().findGroup(request.diskGuid());
  if (!group) return MOUNTER_BAD_GROUP;
  std::shared_ptr<CVolume> volume = group->findVolume(request.volumeGuid());
  if (!volume) return MOUNTER_BAD_VOLUME;
  platform::HKEY service = CDiskManager::instance().serviceKey();
  if (!service) return MOUNTER_UNKNOWN_ERROR;
  // A volume's values live under the service key in a subkey made of the disk's GUID, a backslash
  // and the volume's GUID. It is created when the first setting is stored.
  const std::u16string key = guidToString(request.diskGuid()) + u"\\" + guidToString(request.volumeGuid());
  if (!RegKeyExists(service, key) && regCreateKey(service, key) != REG_RESULT_OK) return MOUNTER_UNKNOWN_ERROR;
  // Volume flags are stored as the text "1" or "0", unlike the service's flags, which are DWORDs.
  auto flagText = [&](SettingsField field) { return request.settingsFlag(field) ? u"1" : u"0"; };
  bool failed = false;
  if (fields & SETTING_READ_ONLY)
    failed |= regWriteString(service, key, kValueVolumeReadOnly, flagText(SETTING_READ_ONLY)) != REG_RESULT_OK;
  if (fields & SETTING_AUTOMOUNT)
    failed |= regWriteString(service, key, kValueNoAutomount, flagText(SETTING_AUTOMOUNT)) != REG_RESULT_OK;
  if (fields & SETTING_TEXT) failed |= regWriteString(service, key, kValueMountPoint, point) != REG_RESULT_OK;
  // Done even after a failed write, so that the volume object picks up whatever did get stored.
  volume->reloadSettings();
  return failed ? MOUNTER_UNKNOWN_ERROR : MOUNTER_OK;
}

}  // namespace

void handleSettings(platform::IPipeConnection& pipe, const PipeRequest& request) {
  const bool ofService = request.diskGuid() == kNoGuid && request.volumeGuid() == kNoGuid;
  const uint8_t allowed = ofService ? kServiceSettingFields : kVolumeSettingFields;
  const uint8_t fields = request.settingsFields();
  uint32_t status = MOUNTER_INVALID_PARAMETERS;
  // A value without its field, or a field this kind has not, is a client's
  // mistake: nothing is stored.
  const uint8_t values = request.settingsValues();
  // Bits outside the allowed set, or value bits without their field bit, refuse the whole request.
  // With fields 0101 and values 0010, the value bit has no field and nothing is stored. An empty
  // field mask is refused too.
  if (fields != 0 && (fields & ~allowed) == 0 && (values & ~fields) == 0)
    status = ofService ? storeServiceSettings(request, pipe.caller().uid) : storeVolumeSettings(request);
  CLogger::instance().report(0, 0, status == MOUNTER_OK ? LOG_LEVEL_SERVICE : LOG_LEVEL_ERROR,
                             "Settings of %s (fields %u) asked by uid %u: status %u\n",
                             ofService ? "the service" : "a volume", fields, pipe.caller().uid, status);
  std::array<uint8_t, StatusReply::kSize> bytes;
  StatusReply{REPLY_SETTINGS, status}.encode(bytes);
  pipe.write(bytes);
}
