#pragma once
// How writable disk devices on this system answer the library's device codes
// 512 (new GUID) and 519 (table on disk changed).
#include "FDiskDefs.h"

namespace fdisk {

// A version-4 GUID from the kernel's random source (getrandom), in on-disk byte order.
Status RandomGuidV4(Guid* out);
// Asks the kernel to read the partition table of a whole block device again
// (BLKRRPART); an image file or any other kind of file needs nothing.
Status RereadPartitionTable(int fd);

}  // namespace fdisk
