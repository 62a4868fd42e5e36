#pragma once
// libext2fs error codes and host error numbers turned into engine statuses.
#include <ext2fs/ext2fs.h>

#include "unixfs/Status.h"

namespace TORV::ExtFS {

// A feature set the driver does not serve (the same code as kErrDecompress).
inline constexpr Status kErrUnsupportedFeature = 0xA0001029;

// Never success for a non-zero code: library codes, host error numbers and
// engine statuses that came back through the library all become engine statuses.
Status Ext2ToStatus(errcode_t code);

// An engine status carried through the library (the I/O manager's failures).
inline errcode_t StatusToExt2(Status s) { return static_cast<errcode_t>(s); }

}  // namespace TORV::ExtFS
