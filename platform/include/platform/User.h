#pragma once
// The user a program acts for. tessgui and the updater run as root through
// pkexec or sudo; the user the product means is the one who invoked them.
#include <string>

namespace platform {

// The invoking user's name: PKEXEC_UID's user, else SUDO_USER, else USER,
// else the password database's name for the real uid; empty when none is known.
std::string invokingUserName();
// The invoking user's uid: PKEXEC_UID, else SUDO_UID (when they are decimal
// numbers), else the real uid.
unsigned long invokingUserId();

}  // namespace platform
