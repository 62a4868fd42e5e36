// The partition library's host hooks for the GUI and the disk tools: a layout
// that cannot be read is simply left out, so nothing is logged.
#include "FDiskHooks.h"

void FDiskLogHook(const char*, va_list) {}
void FDiskErrorHook(std::uint32_t, const char*, std::uint32_t) {}
