#pragma once
// A plain file opened for reading and writing, for log sinks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // CreateFileW with CREATE_ALWAYS: creates or truncates, mode 0600 (an older
  // file's mode is set to it). A link, a file with a second name or one of
  // another user's is refused with WIN_ACCESS_DENIED and left as it is.
  // 0 or a Windows error.
  uint32_t createAlways(const std::string& path);
  bool isOpen() const { return m_fd >= 0; }
  std::optional<uint64_t> position() const;
  bool seekTo(uint64_t offset);
  bool write(std::string_view bytes);
  void close();

 private:
  int m_fd = -1;
};

// CreateFileW with CREATE_NEW, then WriteFile and FlushFileBuffers: creates
// `path` with mode 0644 (an existing file or a link in its place refuses),
// writes all of `bytes` and flushes them to the disk.
enum class NewFileResult { Written, CannotCreate, CannotWrite };
NewFileResult writeNewFile(const std::string& path, std::string_view bytes, std::string* createError = nullptr);

// WriteFile and FlushFileBuffers on a file another process opened and handed
// over: writes all of `bytes` into descriptor `fd`, flushes them when it is a
// file, and closes it. False with `error` saying why.
bool writeOpenFile(int fd, std::string_view bytes, std::string* error = nullptr);

// A handed-over file is kept from the programs this one starts (SetHandleInformation
// clearing HANDLE_FLAG_INHERIT). False when `fd` is no open descriptor.
bool keepOpenFileFromChildren(int fd);
// True when `fd` is an empty regular file open for writing: what a program
// that runs as root for a user accepts as the file that user made for it. A
// pipe, a device, a socket or a folder could make the program block or read
// what it must not. False with the reason in `why` ("not a regular file",
// "not open for writing", "not empty").
bool isEmptyWritableFile(int fd, std::string* why);

// CopyFileW with replacing: copies `from` to a new file beside `to` with
// `mode`, then renames it over `to`, so that a reader never sees half a copy
// and a link planted at `to` is replaced, not followed. False on any failure,
// with nothing left behind.
bool copyFileReplacing(const std::string& from, const std::string& to, unsigned mode);

// The descriptor of this process's standard input.
inline constexpr int kStandardInput = 0;
// Opens `path` for reading only, never through a link and never inherited by
// a child unless handed over: a descriptor, or -1.
int openForReading(const std::string& path);
// The size of the regular file open as `fd`; nullopt when `fd` is not open
// or is anything but a regular file.
std::optional<int64_t> openRegularFileSize(int fd);
// Copies all of the open file `from`, from its start, into `to`, made anew
// (any old name removed first, never through a link) with mode 0600.
bool copyOpenFileToNew(int from, const std::string& to);
// Appends `bytes` in one write to `path`, made with mode 0600 when missing,
// never through a link. False when it could not be opened.
bool appendToPrivateFile(const std::string& path, std::string_view bytes);

}  // namespace platform
