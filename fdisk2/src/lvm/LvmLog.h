#pragma once
// Logging and failure reporting of the LVM2 code through the partition
// library's host hooks (defined by the program or test that links it).
#include <cstdarg>
#include <cstdint>

void FDiskLogHook(const char* format, va_list args);
void FDiskErrorHook(std::uint32_t status, const char* source, std::uint32_t line);

namespace fdisk {

// One log line through FDiskLogHook.
void LvmPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline std::uint32_t LvmFail(std::uint32_t status, const char* source, std::uint32_t line) {
  FDiskErrorHook(status, source, line);
  return status;
}

}  // namespace fdisk

// return LVM_FAIL(status);  reports the status with this source and line.
#define LVM_FAIL(status) ::fdisk::LvmFail((status), "fdisk2/lvm/" __FILE_NAME__ " r1", __LINE__)
