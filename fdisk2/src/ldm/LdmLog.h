#pragma once
// Logging and failure reporting of the LDM reader through the library's host hooks.
#include <cstdarg>
#include <cstdint>

#include "LdmDefs.h"

void FDiskLogHook(const char* format, va_list args);
void FDiskErrorHook(std::uint32_t status, const char* source, std::uint32_t line);

namespace fdisk {

void LdmPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline Status LdmFail(Status status, const char* source, u32 line) {
  FDiskErrorHook(status, source, line);
  return status;
}

}  // namespace fdisk

// Each source file defines LDM_SOURCE as FDiskHooks.h says of FDISK_SOURCE.
#define LDM_FAIL(status) ::fdisk::LdmFail((status), LDM_SOURCE, __LINE__)
