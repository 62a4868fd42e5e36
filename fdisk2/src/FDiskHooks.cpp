/*
 * Hands a printf-style argument list on to the host's log hook.
 */
#include "FDiskHooks.h"

namespace fdisk {

void FDiskPrintf(void* /*log*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FDiskLogHook(format, args);
  va_end(args);
}

}  // namespace fdisk
