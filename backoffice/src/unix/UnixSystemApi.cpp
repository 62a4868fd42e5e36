/*
 * Implements file, lock, clock and text operations on POSIX and Linux calls. Files are plain
 * descriptors: FileOpen or FileOpenStream returns one, the other file functions take it, and
 * FileClose ends it. Opening translates numeric access, sharing and disposition values into open
 * flags and a whole-file lock. Most failures go through Fail, which reports the code and returns
 * it; the text conversions and FillBytes return theirs unreported.
 */
#include "backoffice/src/unix/UnixSystemApi.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/LogCallbacks.h"

namespace backoffice::unix_api {

namespace {
namespace E = BackOfficeError;

// The default arguments are evaluated where Fail is called, so the report names the failing
// function's line and not this one.
int32_t Fail(int32_t code, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ReportError(code, ReportLayer::Core, file, line);
}

// Strict decoding: the first malformed sequence rejects the whole text. The bytes C3 A9 give 3
// from the lead, then (3 << 6) | 0x29 = 0xE9. FileOpen uses it just to validate a path.
std::optional<std::u16string> DecodeUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = bytes[i];
    uint32_t cp = 0;
    size_t extra = 0;
    uint32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2, min = 0x800;
    } else {
      return std::nullopt;  // four-byte forms lie above U+FFFF; other leads are malformed
    }
    // Checks that the continuation bytes exist before they are read. The subtraction cannot wrap,
    // since i is below the size.
    if (text.size() - i - 1 < extra) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, although a single byte
    // could hold it.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(static_cast<char16_t>(cp));
    i += extra + 1;
  }
  return out;
}

// Access is 1 for reading, 2 for writing and 3 for both. Disposition 1 demands a new file, 2
// creates or empties, 3 needs an existing file and 4 opens or creates. An unknown disposition
// clears ok, and the flags must then not be used.
int OpenFlags(int access, int disposition, bool& ok) {
  ok = true;
  int flags = O_CLOEXEC;
  switch (access) {
    case 1: flags |= O_RDONLY; break;
    case 2: flags |= O_WRONLY; break;
    case 3: flags |= O_RDWR; break;
    default: flags |= O_PATH; break;  // a handle with no access rights
  }
  switch (disposition) {
    case 1: flags |= O_CREAT | O_EXCL; break;
    case 2: flags |= O_CREAT | O_TRUNC; break;
    case 3: break;
    case 4: flags |= O_CREAT; break;
    case 5: flags |= O_TRUNC; break;  // truncate an existing file
    default: ok = false; break;
  }
  return flags;
}

// A file opened without sharing reading (or without sharing writing while it
// writes itself) keeps every other opener out; otherwise openers coexist.
bool NeedsExclusiveLock(int access, int sharing) {
  // Sharing is 1 for read, 2 for write, 3 for both. Opening for reading with sharing 1 takes a
  // shared lock; opening for reading and writing with sharing 1 takes an exclusive one.
  bool sharesRead = sharing == 1 || sharing == 3;
  bool sharesWrite = sharing == 2 || sharing == 3;
  bool writes = access == 2 || access == 3;
  return !sharesRead || (writes && !sharesWrite);
}
}  // namespace

// Returns a descriptor that the caller must pass to FileClose, or -1. An empty or malformed path
// gives -1 without a report; later failures are reported as well.
int FileOpen(const std::string& path, int access, int sharing, int disposition, int hidden) {
  (void)hidden;
  if (path.empty() || !DecodeUtf8(path)) return -1;
  bool ok = false;
  int flags = OpenFlags(access, disposition, ok);
  // Disposition 3 cannot create a file, so its failures are reported as opening errors and the
  // rest as creation errors.
  int32_t failure = disposition == 3 ? E::kCannotOpenFile : E::kCannotCreateFile;
  if (!ok) {
    Fail(failure);
    return -1;
  }
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    Fail(failure);
    return -1;
  }
  // flock does not work on an O_PATH descriptor, so such a handle is returned without a lock.
  if ((flags & O_PATH) == 0) {
    int lock = NeedsExclusiveLock(access, sharing) ? LOCK_EX : LOCK_SH;
    // LOCK_NB makes a sharing conflict fail at once instead of waiting. The lock is advisory, so
    // it holds back only programs that also use flock, and it goes away when the file is closed.
    if (::flock(fd, lock | LOCK_NB) != 0) {
      ::close(fd);
      Fail(failure);
      return -1;
    }
  }
  return fd;
}

// Path "a.txt" with stream "meta" opens the separate file "a.txt:meta". Deleting or renaming
// "a.txt" leaves that file as it is.
int FileOpenStream(const std::string& path, const std::string& stream, int access, int sharing, int disposition,
                   int hidden) {
  if (path.empty() || stream.empty()) return -1;
  // A named stream of a file is a file of its own here: ':' is an ordinary character.
  return FileOpen(path + ":" + stream, access, sharing, disposition, hidden);
}

void FileClose(int file) {
  // Negative values are ignored, so the -1 of a failed open may be passed here.
  if (file >= 0) ::close(file);
}

int32_t FileSize(int file, uint32_t& size) {
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0) return Fail(E::kCannotGetFileSize);
  size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
  return 0;
}

// Makes one read, which may return fewer bytes than asked. The end of the file is a success with 0
// bytes, so callers need the read count to notice it. A signal that interrupts the call before any
// data arrives leads to a retry.
int32_t FileRead(int file, void* buffer, uint32_t count, uint32_t* read) {
  if (file < 0 || (buffer == nullptr && count > 0)) return Fail(E::kCannotReadFile);
  ssize_t got;
  do {
    got = ::read(file, buffer, count);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail(E::kCannotReadFile);
  if (read != nullptr) *read = static_cast<uint32_t>(got);
  return 0;
}

// Success may cover a part of the buffer: a caller that needs all of it written must compare
// written with count and continue from there.
int32_t FileWrite(int file, const void* buffer, uint32_t count, uint32_t* written) {
  if (file < 0 || (buffer == nullptr && count > 0)) return Fail(E::kCannotWriteFile);
  ssize_t put;
  do {
    put = ::write(file, buffer, count);
  } while (put < 0 && errno == EINTR);
  if (put < 0) return Fail(E::kCannotWriteFile);
  if (written != nullptr) *written = static_cast<uint32_t>(put);
  return 0;
}

int32_t FileSeek(int file, int64_t offset, int origin) {
  int whence;
  // These origin numbers are not the SEEK_ constants' own: 1 is the end and 2 the current
  // position, so they must be translated.
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_END; break;
    case 2: whence = SEEK_CUR; break;
    default: return Fail(E::kBadParameters);
  }
  if (file < 0 || ::lseek(file, offset, whence) < 0) return Fail(E::kCannotSeekFile);
  return 0;
}

// Also moves the file position to the new end. The seek comes first, so when ftruncate fails the
// position has already changed.
int32_t FileSetSize(int file, uint64_t size) {
  if (file < 0) return Fail(E::kCannotSetFileSize);
  // Sizes above INT64_MAX would turn negative in off_t.
  if (size > static_cast<uint64_t>(INT64_MAX) || ::lseek(file, static_cast<off_t>(size), SEEK_SET) < 0) {
    return Fail(E::kCannotSeekFile);
  }
  if (::ftruncate(file, static_cast<off_t>(size)) != 0) return Fail(E::kCannotSetFileSize);
  return 0;
}

int32_t FileFlush(int file) {
  if (file < 0 || ::fsync(file) != 0) return Fail(E::kCannotFlushFile);
  return 0;
}

// An empty path counts as nothing to delete and succeeds, while a file that does not exist is an
// error.
int32_t FileDelete(const std::string& path) {
  if (path.empty()) return 0;
  if (::unlink(path.c_str()) != 0) return Fail(E::kCannotDeleteFile);
  return 0;
}

namespace {
// Refuses values that would turn negative in off_t. A length of 0 means up to the end of the file,
// however far it grows.
bool ByteRange(uint64_t offset, uint64_t length, struct flock& range) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) return false;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  return true;
}
}  // namespace

// Waits until the range is free. The lock belongs to the open file, not to the process, so two
// separate opens within one process can block each other. The descriptor needs write access for an
// exclusive lock and read access for a shared one.
int32_t FileLock(int file, uint64_t offset, uint64_t length, bool exclusive) {
  // The zeroed structure matters: these lock commands require l_pid to be 0.
  struct flock range {};
  if (file < 0 || !ByteRange(offset, length, range)) return Fail(E::kCannotLockFile);
  range.l_type = exclusive ? F_WRLCK : F_RDLCK;
  int rc;
  do {
    rc = ::fcntl(file, F_OFD_SETLKW, &range);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(E::kCannotLockFile);
  return 0;
}

int32_t FileUnlock(int file, uint64_t offset, uint64_t length) {
  struct flock range {};
  if (file < 0 || !ByteRange(offset, length, range)) return Fail(E::kCannotUnlockFile);
  range.l_type = F_UNLCK;
  // Releasing a lock never has to wait, so the non-waiting command is enough.
  if (::fcntl(file, F_OFD_SETLK, &range) != 0) return Fail(E::kCannotUnlockFile);
  return 0;
}

int32_t CurrentTime(int64_t* seconds) {
  if (seconds == nullptr) return Fail(E::kBadParameters);
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return Fail(E::kCannotGetTime);
  *seconds = static_cast<int64_t>(now.tv_sec);
  return 0;
}

std::string FormatDate(std::time_t when) {
  struct tm parts {};
  ::gmtime_r(&when, &parts);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0. Time 0 has 70, 0 and day 1, which prints as
  // 1970-01-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

int32_t CurrentDate(std::string& date) {
  date = FormatDate(std::time(nullptr));
  return 0;
}

int32_t FillBytes(void* buffer, size_t length, uint8_t value) {
  // A null buffer is refused even when length is 0.
  if (buffer == nullptr) return E::kBadParameters;
  std::memset(buffer, value, length);
  return 0;
}

// On failure out keeps its old value, since the decoded text is moved in only after the whole
// input has passed.
int32_t Utf8ToUtf16(const std::string& text, std::u16string& out) {
  std::optional<std::u16string> decoded = DecodeUtf8(text);
  if (!decoded) return E::kInternal;
  out = std::move(*decoded);
  return 0;
}

// Builds the result apart, so out is unchanged when a surrogate is met. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
int32_t Utf16ToUtf8(const std::u16string& text, std::string& out) {
  std::string result;
  result.reserve(text.size());
  for (char16_t unit : text) {
    uint32_t cp = unit;
    // Either half of a surrogate pair is refused, so three bytes are the longest form needed.
    if (cp >= 0xD800 && cp <= 0xDFFF) return E::kInternal;
    if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  out = std::move(result);
  return 0;
}

}  // namespace backoffice::unix_api
