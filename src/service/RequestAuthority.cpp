#include "service/RequestAuthority.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CLogger.h"
#include "common/Configuration.h"
#include "common/Guid.h"
#include "common/LogLevels.h"
#include "common/MounterError.h"
#include "mounter/diskManager/CDiskManager.h"
#include "platform/Authority.h"

namespace {

using Clock = std::chrono::steady_clock;

// A password prompt may take as long as a person needs to type; the pipe
// serves one client at a time, so it is bounded all the same.
constexpr std::chrono::milliseconds kPromptLimit{30000};
// A check that asks nobody is answered by polkit at once.
constexpr std::chrono::milliseconds kQuickLimit{3000};
// A user who left a prompt unanswered is not prompted again for this long:
// otherwise one user's requests could hold everyone else's for the prompt
// limit, one after another.
constexpr std::chrono::seconds kPromptPause{60};

// A zero GUID in an unmount request stands for every disk, or every volume of one.
const GUID kWholeGuid{};

std::mutex g_promptLock;
std::map<uint32_t, Clock::time_point> g_unansweredPrompts;  // under g_promptLock

bool mayPrompt(uint32_t uid) {
  std::lock_guard<std::mutex> guard(g_promptLock);
  auto found = g_unansweredPrompts.find(uid);
  if (found == g_unansweredPrompts.end()) return true;
  if (Clock::now() - found->second < kPromptPause) return false;
  g_unansweredPrompts.erase(found);
  return true;
}

void notePromptUnanswered(uint32_t uid) {
  std::lock_guard<std::mutex> guard(g_promptLock);
  g_unansweredPrompts[uid] = Clock::now();
}

// A volume mounted on the request of a user other than the caller (the
// service's own mounts belong to nobody).
bool mountedByAnother(const CVolume& volume, uint32_t uid) {
  const int64_t owner = volume.mountedBy();
  return owner >= 0 && owner != static_cast<int64_t>(uid);
}

std::string_view unmountAction(const platform::PipeCaller& caller, const PipeRequest& request) {
  std::vector<std::shared_ptr<CVolume>> volumes;
  CDiskManager& manager = CDiskManager::instance();
  if (request.diskGuid() == kWholeGuid || request.volumeGuid() == kWholeGuid) {
    if (request.diskGuid() == kWholeGuid) {
      for (const auto& group : manager.getGroups())
        for (const auto& volume : group->getVolumes()) volumes.push_back(volume);
    } else if (auto group = manager.findGroup(request.diskGuid())) {
      volumes = group->getVolumes();
    }
  } else if (auto group = manager.findGroup(request.diskGuid())) {
    if (auto volume = group->findVolume(request.volumeGuid())) volumes.push_back(volume);
  }
  for (const auto& volume : volumes)
    if (mountedByAnother(*volume, caller.uid)) return kActionUnmountOthers;
  return kActionMount;
}

}  // namespace

bool isDriveLetter(const std::u16string& point) {
  if (point.size() < 2 || point.size() > 3 || point[1] != u':') return false;
  const char16_t letter = point[0] | 0x20;
  return letter >= u'a' && letter <= u'z' && (point.size() == 2 || point[2] == u'\\');
}

std::string_view requiredAction(const platform::PipeCaller& caller, const PipeRequest& request) {
  if (caller.known && caller.uid == 0) return {};
  switch (request.code()) {
    case REQUEST_LIST:
    case REQUEST_SNAPSHOTS: return {};
    case REQUEST_MOUNT: {
      // A folder mount point puts a volume over any folder of the system.
      const std::u16string point = request.mountPoint();
      return point.empty() || isDriveLetter(point) ? kActionMount : kActionVolumeSettings;
    }
    case REQUEST_MOUNT_ALL: return kActionMount;
    // Unlocking mounts: the same action, asked before anything is read.
    case REQUEST_UNLOCK: return kActionMount;
    case REQUEST_UNMOUNT: return unmountAction(caller, request);
    case REQUEST_UGM:
      if (request.uid() == -1 && request.gid() == -1 && request.mode() == -1) return {};
      return kActionVolumeSettings;
    case REQUEST_LOGGING: return kActionServiceSettings;
    case REQUEST_SETTINGS:
      return request.diskGuid() == kWholeGuid && request.volumeGuid() == kWholeGuid ? kActionServiceSettings
                                                                                    : kActionVolumeSettings;
    case REQUEST_REPROBE:
    case REQUEST_REFRESH: return kActionServiceRefresh;
    default: return kActionServiceSettings;  // nothing unknown goes unchecked
  }
}

uint32_t authoriseRequest(const platform::PipeCaller& caller, const PipeRequest& request) {
  const std::string_view action = requiredAction(caller, request);
  if (action.empty()) return MOUNTER_OK;
  const std::string name(action);
  if (!caller.known) {
    CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Request %u refused: the caller is not known (%s)\n",
                               request.code(), name.c_str());
    return MOUNTER_NOT_AUTHORISED;
  }
  platform::AuthorityCheck check;
  check.allowInteraction = mayPrompt(caller.uid);
  check.timeout = check.allowInteraction ? kPromptLimit : kQuickLimit;
  const auto started = Clock::now();
  const platform::Authorisation answer = platform::checkAuthorisation(caller, action, check);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  switch (answer) {
    case platform::Authorisation::Allowed: return MOUNTER_OK;
    case platform::Authorisation::Refused:
      if (check.allowInteraction && took >= kPromptLimit) notePromptUnanswered(caller.uid);
      CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Request %u of uid %u (pid %u) refused by polkit: %s\n",
                                 request.code(), caller.uid, caller.pid, name.c_str());
      return MOUNTER_NOT_AUTHORISED;
    case platform::Authorisation::CallerGone:
      CLogger::instance().report(0, 0, LOG_LEVEL_ERROR,
                                 "Request %u of uid %u refused: its process %u ended before it was authorised\n",
                                 request.code(), caller.uid, caller.pid);
      return MOUNTER_NOT_AUTHORISED;
    case platform::Authorisation::Unreachable:
      CLogger::instance().report(0, 0, LOG_LEVEL_ERROR,
                                 "Request %u of uid %u refused: polkit cannot be reached to authorise %s\n",
                                 request.code(), caller.uid, name.c_str());
      return MOUNTER_AUTHORITY_UNREACHABLE;
  }
  return MOUNTER_NOT_AUTHORISED;
}

namespace {

bool storedUgmIsDefault(const UgmRecord& stored) {
  return stored.uid == static_cast<int32_t>(kDefaultUid) && stored.gid == static_cast<int32_t>(kDefaultGid) &&
         stored.mode == static_cast<int32_t>(kDefaultMode);
}

}  // namespace

MountRequester requesterOf(const platform::PipeCaller& caller) {
  MountRequester requester;
  requester.uid = caller.uid;
  const UgmRecord stored = CDiskManager::instance().getUgm();
  if (caller.uid == 0 || !storedUgmIsDefault(stored)) {
    requester.ugm = stored;
    return requester;
  }
  requester.ugm = UgmRecord{static_cast<int32_t>(caller.uid), static_cast<int32_t>(caller.gid), 0600};
  return requester;
}

MountRequester unlockRequesterOf(const platform::PipeCaller& caller) {
  MountRequester requester = requesterOf(caller);
  if (caller.uid == 0 && storedUgmIsDefault(requester.ugm)) requester.ugm = UgmRecord{0, 0, 0600};
  return requester;
}
