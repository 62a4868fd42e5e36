/*
 * Packs the variadic arguments into a va_list for the host's hook.
 */
#include "LvmLog.h"

namespace fdisk {

void LvmPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FDiskLogHook(format, args);
  va_end(args);
}

}  // namespace fdisk
