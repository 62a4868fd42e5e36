#pragma once
// The steps that move a release onto the machine, in three processes:
//   1. the checking instance downloads the package into the work folder and
//      hands over to a copy of the updater there (runInstallerHandOver);
//   2. the copy, started with "--uninstall", registers the logon task and
//      removes the installed version (uninstallOldVersion);
//   3. at the next logon the task starts the copy with "--install", which
//      deletes the task and installs the package (installPackage).
// The worker threads report to the window only through UpdaterEventSink.
#include <string>
#include <vector>

#include "InstallContext.h"
#include "common/Configuration.h"
#include "UpdaterEventSink.h"

// The name of the event that makes a running tessgui quit.
inline constexpr const char16_t* kGuiCloseEventName = kUiCloseEventName.data();
// Options added to the installer and uninstaller command lines.
inline constexpr const char* kInstallerOptions = "/qr /norestart";
// The longest command line that is started.
inline constexpr size_t kMaxCommandLine = 2048;

// Removes the installed version: registers the logon task that starts the
// copy with "--install" (so the install follows even when the removal fails),
// then runs the uninstall entry's command with kInstallerOptions in the work
// folder. 0 also when no entry names the product (nothing to remove); the
// registry reader's code (1, 2, 4, 6) when the command cannot be read; else
// the installer result (0, 3010, 1603). An unknown user or a task that cannot
// be registered is a failure (1603) and nothing is removed. `why`, when
// given, says what failed, for the log.
int uninstallOldVersion(const InstallContext& context, std::string* why = nullptr);

// Deletes the logon task, then installs the work folder's package:
// 2 when it is missing, else the installer result (0, 3010, 1603).
int installPackage(const InstallContext& context, std::string* why = nullptr);

// The window's event for a result: done for 0 and 1641, restart for 3010,
// failed for anything else.
int uninstallResultEvent(int result);
int installResultEvent(int result);

// Worker threads, never joined; each holds its own copy of the context and
// posts its result (and the download its progress) to `window`.
void startDownloadThread(const InstallContext& context, UpdaterEventSink* window);
void startUninstallThread(const InstallContext& context, UpdaterEventSink* window);
void startInstallThread(const InstallContext& context, UpdaterEventSink* window);

// "Run installer": sets the GUI's close event (a running tessgui quits),
// copies this program (`program`, default the running one) and its
// translation into the work folder and starts the copy there with
// "--uninstall", the program and its argument as a list. False when a copy or
// the start failed; the window then shows the error and closes.
bool runInstallerHandOver(const InstallContext& context, const std::string& program = {}, std::string* why = nullptr);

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
