#pragma once
// The I/O channel manager that lets libext2fs read and write an engine block
// device. A channel is bound to its device by the option "rw_block=0x<handle>"
// and keeps one block cached: repeated single-block reads and writes of that
// block reach the device only when another request, a block-size change, a
// flush or the close comes.
#include <ext2fs/ext2fs.h>

#include <string>

#include "unixfs/Types.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace TORV::ExtFS {

// The manager record handed to ext2fs_open2.
io_manager TvIoManager();

// The option text that binds a channel of this manager to a device.
std::string TvIoOptionFor(const api::IDeviceRWBlock* device);

// With ordered set, each write the channel passes to its device is flushed
// before the next one goes: the disk then holds the writes in the order the
// library issued them, whatever a power cut leaves. A channel of another
// manager is left as it is.
void TvIoSetOrdered(io_channel channel, bool ordered);

}  // namespace TORV::ExtFS
