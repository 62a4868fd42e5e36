/*
 * Gives file access with Windows-style access, sharing and disposition on top of POSIX
 * descriptors. Opening translates the request into open flags, then takes a whole-file flock that
 * stands for the sharing mode and lasts as long as the open file. Byte ranges are locked
 * separately with fcntl locks, which do not interact with that flock on a local file system.
 * Failures come back as kNoFile, an empty optional or false, without an error code.
 */
#include "platform/SharedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

std::optional<int> openFlags(FileAccess access, FileDisposition disposition) {
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::Read: flags |= O_RDONLY; break;
    case FileAccess::Write: flags |= O_WRONLY; break;
    case FileAccess::ReadWrite: flags |= O_RDWR; break;
    // An O_PATH descriptor names the file but cannot read, write or be given to flock, which is
    // why openSharedFile skips the lock for it.
    case FileAccess::None: flags |= O_PATH; break;
    default: return std::nullopt;
  }
  switch (disposition) {
    case FileDisposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case FileDisposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case FileDisposition::OpenExisting: break;
    case FileDisposition::OpenAlways: flags |= O_CREAT; break;
    case FileDisposition::TruncateExisting: flags |= O_TRUNC; break;
    default: return std::nullopt;
  }
  return flags;
}

// A file opened without sharing reading (or without sharing writing while it
// writes itself) keeps every other opener out; otherwise openers coexist.
bool needsExclusiveLock(FileAccess access, FileShare sharing) {
  bool sharesRead = sharing == FileShare::Read || sharing == FileShare::ReadWrite;
  bool sharesWrite = sharing == FileShare::Write || sharing == FileShare::ReadWrite;
  bool writes = access == FileAccess::Write || access == FileAccess::ReadWrite;
  // Reading with reading shared gives a shared lock. Writing with only reading shared gives an
  // exclusive one, while reading with only writing shared is also exclusive, because other readers
  // are shut out.
  return !sharesRead || (writes && !sharesWrite);
}

bool byteRange(uint64_t offset, uint64_t length, struct flock& range) {
  // off_t is signed, so larger values would turn negative in the casts below. A length of 0 is
  // passed on, and fcntl takes it as up to the end of the file, however far it grows.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) return false;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  return true;
}

}  // namespace

FileHandle openSharedFile(const std::string& path, FileAccess access, FileShare sharing,
                          FileDisposition disposition) {
  std::optional<int> flags = openFlags(access, disposition);
  if (path.empty() || !flags) return kNoFile;
  int fd = ::open(path.c_str(), *flags, 0644);
  if (fd < 0) return kNoFile;
  if ((*flags & O_PATH) == 0) {
    int lock = needsExclusiveLock(access, sharing) ? LOCK_EX : LOCK_SH;
    // LOCK_NB makes a sharing conflict fail at once instead of waiting. The lock belongs to this
    // open, so a second open in the same process conflicts too; it is advisory and binds only
    // those who also use flock.
    if (::flock(fd, lock | LOCK_NB) != 0) {
      ::close(fd);
      return kNoFile;
    }
  }
  return fd;
}

void closeSharedFile(FileHandle file) {
  if (file >= 0) ::close(file);
}

std::optional<uint64_t> sharedFileSize(FileHandle file) {
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint32_t> readSharedFile(FileHandle file, void* buffer, uint32_t count) {
  if (file < 0 || (buffer == nullptr && count > 0)) return std::nullopt;
  ssize_t got;
  do {
    // Retried only when a signal interrupts it. The count returned may be less than asked for, and
    // 0 means end of file, so callers wanting the full amount must loop.
    got = ::read(file, buffer, count);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  return static_cast<uint32_t>(got);
}

std::optional<uint32_t> writeSharedFile(FileHandle file, const void* buffer, uint32_t count) {
  if (file < 0 || (buffer == nullptr && count > 0)) return std::nullopt;
  ssize_t put;
  do {
    put = ::write(file, buffer, count);
  } while (put < 0 && errno == EINTR);
  if (put < 0) return std::nullopt;
  return static_cast<uint32_t>(put);
}

bool seekSharedFile(FileHandle file, int64_t offset, FileOrigin origin) {
  int whence = SEEK_SET;
  switch (origin) {
    case FileOrigin::Begin: whence = SEEK_SET; break;
    case FileOrigin::End: whence = SEEK_END; break;
    case FileOrigin::Current: whence = SEEK_CUR; break;
    default: return false;
  }
  return file >= 0 && ::lseek(file, offset, whence) >= 0;
}

bool setSharedFileSize(FileHandle file, uint64_t size) {
  if (file < 0 || size > static_cast<uint64_t>(INT64_MAX)) return false;
  return ::ftruncate(file, static_cast<off_t>(size)) == 0;
}

bool flushSharedFile(FileHandle file) { return file >= 0 && ::fsync(file) == 0; }

bool deleteFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

bool lockFileRange(FileHandle file, uint64_t offset, uint64_t length, bool exclusive) {
  struct flock range {};
  if (file < 0 || !byteRange(offset, length, range)) return false;
  range.l_type = exclusive ? F_WRLCK : F_RDLCK;
  int rc;
  do {
    // Waits until the range is free. Open file description locks are used because ordinary fcntl
    // locks belong to the process and vanish when it closes any descriptor of the file. They need
    // l_pid to be 0, which the `{}` above ensures.
    rc = ::fcntl(file, F_OFD_SETLKW, &range);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool unlockFileRange(FileHandle file, uint64_t offset, uint64_t length) {
  struct flock range {};
  if (file < 0 || !byteRange(offset, length, range)) return false;
  range.l_type = F_UNLCK;
  return ::fcntl(file, F_OFD_SETLK, &range) == 0;
}

}  // namespace platform
