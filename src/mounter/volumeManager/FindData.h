#pragma once
// One directory entry as Windows' find functions return it (the 592-byte
// find-data record), and the small records the volume wrapper hands out.
#include <cstdint>

// 100-nanosecond units since 1 January 1601 UTC, split as Windows keeps it.
struct FileTime {
  std::uint32_t dwLowDateTime = 0;
  std::uint32_t dwHighDateTime = 0;

  static FileTime from(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
  }
  std::uint64_t value() const { return (static_cast<std::uint64_t>(dwHighDateTime) << 32) | dwLowDateTime; }
};

constexpr std::uint32_t kMaxPath = 260;

struct FindData {
  std::uint32_t dwFileAttributes = 0;
  FileTime ftCreationTime;
  FileTime ftLastAccessTime;
  FileTime ftLastWriteTime;
  std::uint32_t nFileSizeHigh = 0;
  std::uint32_t nFileSizeLow = 0;
  std::uint32_t dwReserved0 = 0;
  std::uint32_t dwReserved1 = 0;
  char16_t cFileName[kMaxPath] = {};  // zero-terminated
  char16_t cAlternateFileName[14] = {};

  std::uint64_t fileSize() const { return (static_cast<std::uint64_t>(nFileSizeHigh) << 32) | nFileSizeLow; }
};
static_assert(sizeof(FindData) == 592);

// Windows file attributes used by the wrapper.
constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// Times of one object, all in FileTime units. lastWrite is the modification
// time; change is the last metadata change (a field Windows' records lack).
// The owner and permission bits a volume keeps for an object; mode 0 when its
// driver keeps none.
struct UnixOwnership {
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct FileTimes {
  std::uint64_t creation = 0;
  std::uint64_t lastAccess = 0;
  std::uint64_t lastWrite = 0;
  std::uint64_t change = 0;
};
