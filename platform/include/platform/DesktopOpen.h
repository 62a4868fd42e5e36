#pragma once
// Opening a link or a folder with the desktop's handler (xdg-open), started
// detached and as the invoking user: the GUI runs as root, a browser or file
// manager never should.
#include <string>

namespace platform {

// Starts `xdg-open target` (found on PATH) in a process of its own, as the
// user of invokingUserId() with that user's groups, HOME, USER and LOGNAME.
// Does not wait for it. False when xdg-open is not found or cannot be started.
bool openWithDesktop(const std::string& target);

}  // namespace platform
