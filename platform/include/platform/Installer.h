#pragma once
// The product's installer, its uninstall command, delete-at-restart and the
// machine restart. The product is a Debian package; an installer command line
// in the Windows form is carried out with dpkg, and its result is given as the
// Windows Installer exit codes the callers test for.
#include <string>
#include <vector>

#include "platform/CommandLine.h"

namespace platform {

enum InstallerResult : int {
  INSTALLER_SUCCESS = 0,
  INSTALLER_FAILURE = 1603,
  INSTALLER_RESTART_STARTED = 1641,
  INSTALLER_RESTART_REQUIRED = 3010,
};

// Carries out an installer command line in `folder` and waits for it:
//   msiexec /i "PKG" [options]  installs the package file with dpkg -i;
//   msiexec /x NAME [options]   removes the installed package NAME;
//   any other line              runs as a program with its arguments (the
//                               uninstall entry's command), without a shell.
// The options "/qr" and "/norestart" are accepted and dropped (the removal
// never restarts, and dpkg asks nothing). Under TESSORY_ROOT dpkg works on that
// root (--root, without root rights, maintainer scripts run outside a chroot
// and honour DPKG_ROOT). 0 on success, 3010 when the change left
// $TESSORY_ROOT/run/reboot-required behind where there was none, 1603 for any
// failure (a bad line, a program that does not start or exits non-zero).
int RunInstaller(const std::string& commandLine, const std::string& folder);

// Marks a file (or, with `folder`, a folder and everything in it) for deletion
// at the next boot: a line in $TESSORY_ROOT/etc/tmpfiles.d/tessory-updater.conf,
// which systemd-tmpfiles --remove carries out. The path is written relative to
// TESSORY_ROOT when it lies under it. False for a relative path, one holding a
// control character, or when the file cannot be written; a path marked
// already is not written twice.
bool DeleteAtRestart(const std::string& path, bool folder = false);

// Restarts the machine with TESSORY_RESTART_COMMAND (run by /bin/sh) or, when
// that is unset, `systemctl reboot`. With TESSORY_ROOT set and no command of
// its own it refuses, so that no test restarts the machine it runs on. True
// when the command ran and exited with 0.
bool RequestRestart();

}  // namespace platform
