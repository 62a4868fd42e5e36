/*
 * Wraps POSIX file descriptors: File owns one descriptor for writing and reports creation errors
 * as Windows codes, while the free functions copy, create, check and append to files by path or by
 * open descriptor. Those given a descriptor leave it open, except writeOpenFile, which closes it.
 * Results come back as return values, with a reason in an optional string where one is offered.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/System.h"

namespace platform {

File::~File() { close(); }

// The previous file is closed first, so after a failure the object holds no file.
uint32_t File::createAlways(const std::string& path) {
  close();
  if (path.empty()) return WIN_INVALID_PARAMETER;
  // Logs are written by root into folders others may have prepared (a
  // working folder, an old log): never through a link, and emptied only once
  // the descriptor shows a file of ours with no second name.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // With O_CREAT a missing file is no error, so ENOENT points to a missing folder. ELOOP is how
    // O_NOFOLLOW reports a link.
    if (errno == ENOENT) return WIN_PATH_NOT_FOUND;
    return errno == ELOOP ? WIN_ACCESS_DENIED : winErrorFromErrno(errno);
  }
  struct stat info {};
  const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                    info.st_uid == ::geteuid();
  // What others could read of an older file is closed before anything is written.
  if (!ours || ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return WIN_ACCESS_DENIED;
  }
  m_fd = fd;
  return WIN_SUCCESS;
}

// Moving by 0 from the current place reports the offset without changing it. A closed file or a
// pipe gives no value.
std::optional<uint64_t> File::position() const {
  if (m_fd < 0) return std::nullopt;
  off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return static_cast<uint64_t>(pos);
}

bool File::seekTo(uint64_t offset) {
  return m_fd >= 0 && ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// One write may take fewer bytes than asked, so the loop goes on with the rest. After false, part
// of the bytes may already be in the file.
bool File::write(std::string_view bytes) {
  if (m_fd < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(m_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The reset to -1 makes a second close harmless, which createAlways and the destructor rely on.
void File::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// The copy is built under a temporary name and renamed over the target, so the target holds either
// its old content or the complete new one.
bool copyFileReplacing(const std::string& from, const std::string& to, unsigned mode) {
  if (from.empty() || to.empty()) return false;
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return false;
  }
  std::string temporary = to + ".tmp-XXXXXX";
  int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode regardless of the umask.
  bool ok = ::fchmod(out, static_cast<mode_t>(mode)) == 0;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // If 65536 bytes were read and a write takes 40000, the next starts at 40000 with 25536 left.
    for (ssize_t at = 0; ok && at < n;) {
      ssize_t w = ::write(out, buffer.data() + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      at += w > 0 ? w : 0;
    }
  }
  ::close(in);
  // ok stands last so that fsync and close run even after a failure. Syncing before the rename
  // keeps the new name from pointing at data not yet on disk.
  ok = ::fsync(out) == 0 && ok;
  ok = ::close(out) == 0 && ok;
  ok = ok && std::rename(temporary.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool keepOpenFileFromChildren(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The first failed test gives the reason; why may be null and is left alone on success.
bool isEmptyWritableFile(int fd, std::string* why) {
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  const char* reason = nullptr;
  if (flags < 0 || ::fstat(fd, &info) != 0) reason = "no open file";
  else if (!S_ISREG(info.st_mode)) reason = "not a regular file";
  else if ((flags & O_ACCMODE) == O_RDONLY) reason = "not open for writing";
  else if (info.st_size != 0) reason = "not empty";
  if (reason && why) *why = reason;
  return reason == nullptr;
}

// Takes over the descriptor and closes it on success and failure alike, so the caller must not use
// it afterwards.
bool writeOpenFile(int fd, std::string_view bytes, std::string* error) {
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  for (std::string_view rest = bytes; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied for the message.
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Only regular files are synced, since fsync fails on pipes and terminals.
  ok = ok && (!S_ISREG(info.st_mode) || ::fsync(fd) == 0);
  const int err = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (!ok && error) *error = std::strerror(err);
  return ok;
}

// O_EXCL makes an existing path a CannotCreate, the only result that fills createError. After
// CannotWrite the new file remains, perhaps partly filled.
NewFileResult writeNewFile(const std::string& path, std::string_view bytes, std::string* createError) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (createError) *createError = std::strerror(errno);
    return NewFileResult::CannotCreate;
  }
  return writeOpenFile(fd, bytes) ? NewFileResult::Written : NewFileResult::CannotWrite;
}

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

std::optional<int64_t> openRegularFileSize(int fd) {
  struct stat info {};
  if (::fcntl(fd, F_GETFL) < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<int64_t>(info.st_size);
}

bool copyOpenFileToNew(int from, const std::string& to) {
  ::unlink(to.c_str());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  std::vector<char> buffer(1 << 16);
  // Copies from the first byte wherever the descriptor stood, and leaves its offset moved.
  bool ok = ::lseek(from, 0, SEEK_SET) == 0;
  for (ssize_t got = 0; ok && (got = ::read(from, buffer.data(), buffer.size())) != 0;) {
    if (got < 0) {
      // An interrupted read is tried again; any other error ends the loop with false.
      ok = errno == EINTR;
      continue;
    }
    ok = ::write(out, buffer.data(), static_cast<size_t>(got)) == got;
  }
  return ::close(out) == 0 && ok;
}

// True means the file could be opened, not that the bytes arrived. O_APPEND places them at the
// current end even when several processes write.
bool appendToPrivateFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return true;
}

}  // namespace platform
