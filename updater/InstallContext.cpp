#include "InstallContext.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/Unicode.h"

bool ensureDirectory(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  }
  if (platform::makeDirectories(path, 0700) != 0) return false;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0777) == 0700;
}

InstallContext InstallContext::fromRecord(const UpdateRecord& record) {
  InstallContext context;
  context.record = record;
  if (record.workBase.empty()) return context;
  std::string folder = platform::utf16ToUtf8(record.workBase);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "/" + platform::utf16ToUtf8(record.title);
  if (ensureDirectory(folder)) context.workFolder = folder;
  return context;
}
