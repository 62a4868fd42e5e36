#pragma once
// Files only their owner may read: report files and the credentials store.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Creates or truncates `path` with mode 0600 (an existing file gets 0600 too);
// a symbolic link at `path` is refused. The descriptor, or -1 with errno.
int createPrivateFile(const std::string& path);

// Replaces `path` by a private file (mode 0600) holding `bytes`: written to a
// new file beside it, flushed, then renamed over it, so that a reader sees the
// old text or the new one, never half of it, and a link at `path` is replaced
// rather than followed. The folder must exist. False with `error` saying why.
bool replacePrivateFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);
// The contents of the regular file `path` (a link is not followed) when it
// holds at most `limit` bytes; nullopt when it is missing, something else,
// larger or unreadable, with errno set (ENOENT for a missing file, EFBIG for
// one too large).
std::optional<std::string> readSmallFile(const std::string& path, size_t limit);
// The same for a file already open as descriptor `fd`, read from where it stands.
std::optional<std::string> readSmallOpenFile(int fd, size_t limit);

// A private file written front to back: created as createPrivateFile creates
// it, every write whole or failed (a full disk included), and its closing
// reported, since a failed close may lose the last bytes.
class PrivateFileWriter {
 public:
  PrivateFileWriter() = default;
  ~PrivateFileWriter();
  PrivateFileWriter(const PrivateFileWriter&) = delete;
  PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;

  bool create(const std::string& path);
  bool writeAll(std::span<const uint8_t> bytes);
  bool close();

 private:
  int m_fd = -1;
};

// A file opened without sharing: the handle holds flock(LOCK_EX | LOCK_NB) on
// it, so a second open of the same file fails while the first is held.
class ExclusiveFile {
 public:
  ExclusiveFile() = default;
  ~ExclusiveFile();
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Opens for writing, creating the file with mode 0600 when missing, and
  // empties it once the lock is held. False (errno set) when it cannot be
  // opened or another holder has it.
  bool createAlways(const std::string& path);
  // Opens an existing file for reading. False (errno set) when it is missing,
  // cannot be opened or another holder has it.
  bool openExisting(const std::string& path);
  bool isOpen() const { return m_fd >= 0; }
  // One write of all bytes; false on a short or failed write.
  bool write(const std::vector<uint8_t>& bytes);
  // One read of at most `limit` bytes; empty on failure or at the end.
  std::vector<uint8_t> read(size_t limit);
  void close();

 private:
  int m_fd = -1;
};

}  // namespace platform
