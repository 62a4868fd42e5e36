// The partition library's host hooks for the GUI and the disk tools: a layout
// that cannot be read is simply left out, so nothing is logged. Every program
// that reads local layouts gets them through LocalDriveLayout.
#include "FDiskHooks.h"

void FDiskLogHook(const char*, va_list) {}
void FDiskErrorHook(std::uint32_t, const char*, std::uint32_t) {}

// Referenced by LocalDriveLayout.cpp so that the linker takes this file along
// whenever it takes that one (the library's archive comes before the
// partition library's on the link line).
void LinkSilentFDiskHooks() {}
