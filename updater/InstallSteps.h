#pragma once
// The steps that move a release onto the machine: the desktop user's updater
// downloads the package into the user's own work folder, then hands it, open,
// to the install helper that pkexec starts as root (polkit's auth_admin);
// the helper checks it again and installs it. Nothing else runs as root.
// The worker threads report to the window only through UpdaterEventSink.
#include <string>
#include <vector>

#include "InstallContext.h"
#include "UpdaterEventSink.h"

// The window's event for a result: done for 0 and 1641, restart for 3010,
// failed for anything else.
int installResultEvent(int result);

// Worker threads, never joined; each holds its own copy of the context and
// posts its result (and the download its progress) to `window`.
void startDownloadThread(const InstallContext& context, UpdaterEventSink* window);

// The user's own run (the updater draws its window as the desktop user):
// hands the downloaded package, open, as standard input to the install
// helper, which `command` starts with root's rights (pkexec with the
// helper's absolute path and "--install"), waits, and removes the package.
// The result in the installer's codes: 0, 3010 (a restart is needed), 1603
// for a failure; kInstallNotAuthorised when the elevation was refused (the
// password was not given, or polkit said no).
inline constexpr int kInstallNotAuthorised = 1625;
int installThroughHelper(const InstallContext& context, const std::vector<std::string>& command,
                         std::string* why = nullptr);
void startHelperInstallThread(const InstallContext& context, const std::vector<std::string>& command,
                              UpdaterEventSink* window);

// After a successful install: the copy, the package and the translation are
// deleted at the next restart. Failures are ignored; the folder stays.
void scheduleCleanupAtReboot(const InstallContext& context);

// The restart the installer asked for; false when it could not be requested.
bool rebootComputer();
