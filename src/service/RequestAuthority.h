#pragma once
// Who may have which request handled. Every local user reaches the request
// pipe; listing and reading the state are open to all, and every request that
// changes something is first put to polkit as one of the package's actions,
// for the calling process. Root's requests need no check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/PipeRequest.h"
#include "mounter/volumeManager/UgmRecord.h"
#include "platform/NamedPipe.h"

// The package's polkit actions (packaging/desktop/com.corvane.tessory.policy).
constexpr std::string_view kActionMount = "com.corvane.tessory.mount";
constexpr std::string_view kActionUnmountOthers = "com.corvane.tessory.unmount-others";
constexpr std::string_view kActionVolumeSettings = "com.corvane.tessory.volume-settings";
constexpr std::string_view kActionServiceSettings = "com.corvane.tessory.service-settings";
constexpr std::string_view kActionServiceRefresh = "com.corvane.tessory.service-refresh";

// "X:" or "X:\": a drive letter, whose folder the service makes itself.
bool isDriveLetter(const std::u16string& point);

// The action a request needs from this caller; empty for one that needs none
// (listing volumes or snapshots, reading the owner and mode, any request of
// root's).
std::string_view requiredAction(const platform::PipeCaller& caller, const PipeRequest& request);

// The pipe server's gate: 0, MOUNTER_NOT_AUTHORISED or
// MOUNTER_AUTHORITY_UNREACHABLE. One polkit check per request at most.
uint32_t authoriseRequest(const platform::PipeCaller& caller, const PipeRequest& request);

// The user a mount request of this caller is made for: the caller's uid and
// gid with folders 0700 and files 0600, unless the stored owner and mode were
// changed from the defaults (then those). Root's requests mount as the
// service's own do, with the stored owner and mode, but are still root's.
MountRequester requesterOf(const platform::PipeCaller& caller);
// The same for the mount an unlock makes: an unlocked volume is its user's
// alone (root's too), so root unlocking with the stored owner and mode left
// at their defaults gets root's 0700/0600 rather than the defaults'
// everybody-may-read.
MountRequester unlockRequesterOf(const platform::PipeCaller& caller);
