#pragma once
// A file handle shaped like CreateFileW's: an access mode, a sharing mode that
// keeps conflicting openers out, and a creation disposition; with ReadFile,
// WriteFile, SetFilePointerEx, SetEndOfFile, FlushFileBuffers, LockFileEx and
// UnlockFileEx beside it. Sharing is an advisory whole-file lock (flock): it
// keeps out other openers that use these calls, not programs that ignore the
// lock. Byte-range locks belong to the handle (open file description), as
// Windows' do, not to the process.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

enum class FileAccess { None, Read, Write, ReadWrite };  // None: a handle with no access rights
enum class FileShare { None, Read, Write, ReadWrite };
enum class FileDisposition { CreateNew, CreateAlways, OpenExisting, OpenAlways, TruncateExisting };
enum class FileOrigin { Begin, End, Current };

// kNoFile when the file cannot be opened or created as asked, or when an
// opener already holds it in a way the sharing modes exclude.
FileHandle openSharedFile(const std::string& path, FileAccess access, FileShare sharing,
                          FileDisposition disposition);
void closeSharedFile(FileHandle file);
std::optional<uint64_t> sharedFileSize(FileHandle file);
// The count read or written (a short count is not a failure); nullopt on failure.
std::optional<uint32_t> readSharedFile(FileHandle file, void* buffer, uint32_t count);
std::optional<uint32_t> writeSharedFile(FileHandle file, const void* buffer, uint32_t count);
bool seekSharedFile(FileHandle file, int64_t offset, FileOrigin origin);
// Ends the file at `size` (the position is the caller's to move).
bool setSharedFileSize(FileHandle file, uint64_t size);
bool flushSharedFile(FileHandle file);
bool deleteFile(const std::string& path);
// Waits until the range can be locked (LockFileEx without LOCKFILE_FAIL_IMMEDIATELY).
bool lockFileRange(FileHandle file, uint64_t offset, uint64_t length, bool exclusive);
bool unlockFileRange(FileHandle file, uint64_t offset, uint64_t length);

}  // namespace platform
