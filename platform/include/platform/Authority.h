#pragma once
// The system's authority (polkit) asked whether a caller of the service may
// take an action: CheckAuthorization on the system bus for the caller's
// process, named by pid, start time and uid, so that a process that took the
// pid of an ended caller is never judged in its place.
#include <chrono>
#include <string_view>

#include "platform/NamedPipe.h"

namespace platform {

enum class Authorisation {
  Allowed,
  Refused,      // polkit said no, or asked for a password no one gave in time
  CallerGone,   // the caller's process ended (or its pid was reused) before the answer
  Unreachable,  // no system bus, no polkit on it, or no answer within the time limit
};

struct AuthorityCheck {
  // Lets polkit ask the caller's authentication agent for a password where
  // the action's rules say so; the answer may then take as long as the user.
  bool allowInteraction = false;
  // The whole of the check, connecting to the bus included.
  std::chrono::milliseconds timeout{5000};
};

// Asks polkit about `actionId` for `caller`. A caller that is not known or no
// longer runs is CallerGone without asking. One connection to the bus is kept
// between calls (and opened again after a failure); calls are serialised.
Authorisation checkAuthorisation(const PipeCaller& caller, std::string_view actionId, const AuthorityCheck& check);

}  // namespace platform
