#include "platform/dokan/NtStatus.h"

#include <cerrno>

namespace platform::dokan {

int ntStatusToErrno(uint32_t status) {
  if (status < 0x80000000u) return 0;  // success and information severities
  switch (status) {
    case STATUS_MEDIA_WRITE_PROTECTED: return EROFS;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_NO_SUCH_FILE: return ENOENT;
    case STATUS_NOT_A_DIRECTORY: return ENOTDIR;
    case STATUS_FILE_IS_A_DIRECTORY: return EISDIR;
    case STATUS_ACCESS_DENIED: return EACCES;
    case STATUS_CANNOT_DELETE:
    case STATUS_PRIVILEGE_NOT_HELD: return EPERM;
    case STATUS_NAME_TOO_LONG: return ENAMETOOLONG;
    case STATUS_DIRECTORY_NOT_EMPTY: return ENOTEMPTY;
    case STATUS_SHARING_VIOLATION:
    case STATUS_DEVICE_BUSY: return EBUSY;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES: return ENOMEM;
    case STATUS_OBJECT_NAME_COLLISION: return EEXIST;
    case STATUS_DISK_FULL: return ENOSPC;
    case STATUS_FILE_TOO_LARGE: return EFBIG;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_INVALID_PARAMETER: return EINVAL;
    // Never ENOSYS: the kernel takes it as "this file system has no such
    // request" for the whole mount (an open answered so counts as done
    // without us, and every later open skips us).
    default: return EIO;
  }
}

}  // namespace platform::dokan
