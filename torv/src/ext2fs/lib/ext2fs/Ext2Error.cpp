#include "ext2fs/lib/ext2fs/Ext2Error.h"

#include <cerrno>

namespace TORV::ExtFS {

Status Ext2ToStatus(errcode_t code) {
  if (code == 0) return kOk;
  if (code > 0 && code <= 0xFFFFFFFFL && (static_cast<u32>(code) & 0x80000000u)) {
    // An engine status the library passed back: cancellation survives, the rest
    // means the structure could not be read or written as the library wanted.
    return static_cast<u32>(code) == 0xA0001028u ? 0xA0001028u : kErrCorrupt;
  }
  switch (code) {
    case EXT2_ET_RO_FILSYS:
    case EXT2_ET_FILE_RO:
      return kErrReadOnly;
    case EXT2_ET_DIR_NO_SPACE:
    case EXT2_ET_EXPAND_DIR_ERR:
    case EXT2_ET_BLOCK_ALLOC_FAIL:
    case EXT2_ET_INODE_ALLOC_FAIL:
    case EXT2_ET_TOO_MANY_INODES:
      return kErrNoSpace;
    case EXT2_ET_UNSUPP_FEATURE:
    case EXT2_ET_RO_UNSUPP_FEATURE:
      return kErrUnsupportedFeature;
    case EXT2_ET_NO_MEMORY:
      return kErrNoMemory;
    case EXT2_ET_INVALID_ARGUMENT:
      return kErrInvalidArgument;
    case EXT2_ET_NO_DIRECTORY:
    case EXT2_ET_FILE_NOT_FOUND:
      return kErrNotFound;
    case EXT2_ET_DIR_EXISTS:
      return kErrEntryNeedsInode;  // 0xA000100F: the name exists
    case EXT2_ET_UNIMPLEMENTED:
      return kErrNotSupported;
    default:
      break;
  }
  if (code > 0 && code < EXT2_ET_BASE) {
    switch (code) {
      case ENOSPC: return kErrNoSpace;
      case ENOMEM: return kErrNoMemory;
      case EROFS: return kErrReadOnly;
      case EINVAL: return kErrInvalidArgument;
      default: return kErrCorrupt;  // a bare host number is no engine status
    }
  }
  return kErrCorrupt;
}

}  // namespace TORV::ExtFS
