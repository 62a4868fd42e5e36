#include "unixfs/Status.h"

namespace TORV {

const char* StatusName(Status s) {
  switch (s) {
#define TORV_STATUS_CASE(name) \
  case name:                   \
    return #name;
    TORV_STATUS_CASE(kOk)
    TORV_STATUS_CASE(kErrNoSpace)
    TORV_STATUS_CASE(kErrReplayNeeded)
    TORV_STATUS_CASE(kErrHandleNotOpen)
    TORV_STATUS_CASE(kErrNotMounted)
    TORV_STATUS_CASE(kErrInvalidArgument)
    TORV_STATUS_CASE(kErrAccessDenied)
    TORV_STATUS_CASE(kErrAccessDeniedWrite)
    TORV_STATUS_CASE(kErrAccessDeniedShare)
    TORV_STATUS_CASE(kErrWrongFileSystem)
    TORV_STATUS_CASE(kErrNoMemory)
    TORV_STATUS_CASE(kErrLinkNotFollowed)
    TORV_STATUS_CASE(kErrDeviceRead)
    TORV_STATUS_CASE(kErrDeviceWrite)
    TORV_STATUS_CASE(kErrNotFound)
    TORV_STATUS_CASE(kErrEntryNeedsInode)
    TORV_STATUS_CASE(kErrNoRoot)
    TORV_STATUS_CASE(kErrNoCurrentDir)
    TORV_STATUS_CASE(kErrBadUtf8)
    TORV_STATUS_CASE(kErrBadEncoding)
    TORV_STATUS_CASE(kErrNameTooLong)
    TORV_STATUS_CASE(kErrBrokenParentChain)
    TORV_STATUS_CASE(kErrNotDirectory)
    TORV_STATUS_CASE(kErrCannotDelete)
    TORV_STATUS_CASE(kErrCorrupt)
    TORV_STATUS_CASE(kErrWrongType)
    TORV_STATUS_CASE(kErrReadOnly)
    TORV_STATUS_CASE(kErrDirNotEmpty)
    TORV_STATUS_CASE(kErrShortRead)
    TORV_STATUS_CASE(kErrNotSupported)
    TORV_STATUS_CASE(kErrBufferTooSmall)
    TORV_STATUS_CASE(kErrMoreData)
    TORV_STATUS_CASE(kErrDecompress)
    TORV_STATUS_CASE(kErrNamesDiffer)
    TORV_STATUS_CASE(kErrKeyNotFound)
#undef TORV_STATUS_CASE
  }
  return "unknown";
}

}  // namespace TORV
