#pragma once
// Moving the start and changing the size of an LDM volume.
#include "CLdmVolume.h"

namespace fdisk {

// Start change and size, in bytes.
struct LdmResizeRequest {
  i64 startDelta;
  u64 size;
};

// Computes what the neighbouring partitions and free space allow for the
// request (none: the largest size in place) and returns it through out; unless
// checkOnly, applies it and writes the group's database.
Status ResizeMoveLdmVolume(void* log, CLdmVolume* volume, const LdmResizeRequest* request,
                           bool checkOnly, LdmResizeRequest* out);

}  // namespace fdisk
