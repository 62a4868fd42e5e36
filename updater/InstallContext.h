#pragma once
// What the download, the hand-over, the uninstall and the install share: the
// work folder (ProgramData + "/" + the product title), the names of the files
// kept there and a copy of the update record.
#include <string>

#include "UpdateCheck.h"

struct InstallContext {
  // The work folder; empty when the record has no ProgramData folder or the
  // folder cannot be made safe (then every step that needs it fails).
  std::string workFolder;
  std::string updaterCopyName = "tUpdater";
  std::string packageName = "Installer.deb";
  UpdateRecord record;

  // Builds the context; with a ProgramData folder in the record it also
  // creates the work folder (ensureDirectory).
  static InstallContext fromRecord(const UpdateRecord& record);

  std::string updaterCopyPath() const { return workFolder + "/" + updaterCopyName; }
  std::string packagePath() const { return workFolder + "/" + packageName; }
};

// Creates the folder and its missing parents. The folder itself ends up owned
// by this process's user with mode 0700 (the updater runs as root, and the
// folder holds a program that later runs as root); an existing one that is a
// link, not a folder, another user's or writable by others is refused. True
// when the folder exists and is safe to use.
bool ensureDirectory(const std::string& path);
