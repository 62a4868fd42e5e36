/*
 * Turns an update record into the context the later steps share, with a work folder only if that
 * folder passes the checks made before and after its creation.
 */
#include "InstallContext.h"

#include "platform/PathFacts.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

bool ensureDirectory(const std::string& path) {
  if (path.empty()) return false;
  platform::PathFacts before = platform::inspectPath(path, false);
  // Writable by the group or by others (S_IWGRP | S_IWOTH) is someone else's to change.
  if (before.exists && (!before.isDirectory || !before.ownedByCaller || (before.mode & 022) != 0)) return false;
  if (platform::makeDirectories(path, 0700) != 0) return false;
  // The final state is checked afresh: an existing 0755 folder passes the first test (0755 & 022
  // is 0), but is accepted only if its mode is now exactly 0700.
  platform::PathFacts after = platform::inspectPath(path, false);
  return after.exists && after.isDirectory && after.ownedByCaller && (after.mode & 0777) == 0700;
}

InstallContext InstallContext::fromRecord(const UpdateRecord& record) {
  InstallContext context;
  context.record = record;
  if (record.workBase.empty()) return context;
  std::string folder = platform::utf16ToUtf8(record.workBase);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "/" + platform::utf16ToUtf8(record.title);
  // On refusal workFolder stays empty, which the download and the install both treat as failure.
  if (ensureDirectory(folder)) context.workFolder = folder;
  return context;
}
