#pragma once
// Host hooks of the partition library. Every program or test that links the
// library defines these two functions.
#include <cstdarg>
#include <cstdint>

// One log line per call, printf-style format and its arguments.
void FDiskLogHook(const char* format, va_list args);
// Called at every failure point before the status is returned.
void FDiskErrorHook(std::uint32_t status, const char* source, std::uint32_t line);

namespace fdisk {

// The library's printf: the log object is ignored, the line goes to FDiskLogHook.
void FDiskPrintf(void* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports a failure through the error hook and gives it back.
inline std::uint32_t Fail(std::uint32_t status, const char* source, std::uint32_t line) {
  FDiskErrorHook(status, source, line);
  return status;
}

}  // namespace fdisk

// Each source file defines FDISK_SOURCE ("fdisk2/<file> r1") after its
// includes, undefining first the one of the file built before it in a batch.
#define FDISK_FAIL(status) ::fdisk::Fail((status), FDISK_SOURCE, __LINE__)
