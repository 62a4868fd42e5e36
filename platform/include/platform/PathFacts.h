#pragma once
// What the callers ask of a path or an open file, without a system header:
// whether it exists, its kind, owner, mode, times and length.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace platform {

struct PathFacts {
  bool exists = false;
  bool isDirectory = false;
  bool isRegularFile = false;
  bool ownedByCaller = false;  // owned by this process's effective user
  unsigned mode = 0;           // the permission bits (07777)
  int64_t modified = 0;        // seconds since 1970-01-01 UTC
  uint64_t size = 0;
};

// lstat when `followLinks` is false, so that a link is reported as itself
// (neither a directory nor a regular file); stat otherwise.
PathFacts inspectPath(const std::string& path, bool followLinks);
// Something, even a dangling link's target aside, answers to the name.
bool pathExists(const std::string& path);
// The open stream is a regular file (a folder opens with fopen too).
bool isRegularFile(std::FILE* file);
// The stream's length, found by seeking to its end; nullopt when it cannot seek.
std::optional<uint64_t> streamLength(std::FILE* file);
// A time in seconds since 1970-01-01 UTC as this machine's local time.
std::optional<std::tm> localTime(int64_t seconds);
// Closes a descriptor another platform call handed out; false when closing failed.
bool closeDescriptor(int fd);
// This process may execute the file (access X_OK).
bool isExecutable(const std::string& path);
// True when this process may read `path` (by its real user and group).
bool isReadable(const std::string& path);
// Removes the name `path` (never a folder); false when nothing was removed.
bool removeFile(const std::string& path);
// Makes `path` the working folder of the process.
bool changeDirectory(const std::string& path);
// Makes the folder of this process's program its working folder, so that the
// names the program gives relatively are its own files, wherever it was
// started (pkexec starts it in the user's home).
bool enterProgramFolder();

}  // namespace platform
