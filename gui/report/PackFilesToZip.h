#pragma once
// Packs files into one ZIP archive (deflate level 9, ZIP64 for files of 4 GiB
// and more) through minizip. No Qt: the send-report dialog calls it with UTF-8
// paths.
#include <string>
#include <vector>

// True when the archive was opened, every file that could be opened was packed
// without error and the archive was closed without error. Files that cannot be
// opened, and anything that is not a regular file, are skipped. A new archive
// (createNew) replaces any file at the path and is made with mode 0600;
// otherwise the files are added to the existing archive.
bool PackFilesToZip(const std::string& archivePath, const std::vector<std::string>& files,
                    const std::string& basePath, bool createNew);

// Entry name: the path without the base path when it starts with it, then
// without leading '\' and '/'.
std::string ZipEntryName(const std::string& path, const std::string& basePath);
// True when the file is 0xFFFFFFFF bytes or larger; false when it cannot be opened.
bool IsLargeFile(const std::string& path);
