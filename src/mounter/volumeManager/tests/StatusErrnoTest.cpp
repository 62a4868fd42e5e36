// What a program on the mount is told for each engine status: the engine's
// status, through the service's NTSTATUS table and the FUSE layer's errno
// table. A status added to the engine fails this test until someone decides
// what programs see for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "mounter/volumeManager/NtStatus.h"
#include "platform/dokan/NtStatus.h"
#include "unixfs/Status.h"

namespace {

TEST(StatusErrno, EveryEngineStatusHasADeliberateErrno) {
  using namespace TORV;
  // EIO stands for "the volume or the engine failed"; every other answer
  // names what the program did wrong or what it ran into.
  const std::map<Status, int> expected = {
      {kOk, 0},
      {kErrNoSpace, ENOSPC},
      {kErrReadOnly, EROFS},
      {kErrReplayNeeded, EIO},
      {kErrHandleNotOpen, EACCES},
      {kErrNotMounted, EACCES},
      {kErrAccessDenied, EACCES},
      {kErrAccessDeniedWrite, EACCES},
      {kErrAccessDeniedShare, EACCES},
      {kErrLinkNotFollowed, EACCES},
      {kErrNoRoot, EACCES},
      {kErrNoCurrentDir, EACCES},
      {kErrInvalidArgument, EINVAL},
      {kErrBadUtf8, EINVAL},
      {kErrBadEncoding, EINVAL},
      {kErrNoMemory, ENOMEM},
      {kErrNotFound, ENOENT},
      {kErrEntryNeedsInode, EEXIST},
      {kErrNotDirectory, ENOTDIR},
      {kErrDirNotEmpty, ENOTEMPTY},
      {kErrWrongFileSystem, EIO},
      {kErrDeviceRead, EIO},
      {kErrDeviceWrite, EIO},
      {kErrNameTooLong, EIO},
      {kErrBrokenParentChain, EIO},
      {kErrCannotDelete, EIO},
      {kErrCorrupt, EIO},
      {kErrWrongType, EIO},
      {kErrShortRead, EIO},
      {kErrNotSupported, EIO},
      {kErrBufferTooSmall, EIO},
      {kErrMoreData, EIO},
      {kErrDecompress, EIO},
      {kErrNamesDiffer, EIO},
      {kErrKeyNotFound, EIO},
      {kErrNotPermitted, EPERM},
      {kErrFileTooLarge, EFBIG},
      {kErrVolumeLocked, EACCES},
      {kErrWrongPassword, EACCES},
      {kErrKeyInSecurityChip, EACCES},
      {kErrKeybagDamaged, EIO},
  };
  std::set<Status> listed;
  for (Status status : kAllStatuses) {
    listed.insert(status);
    const auto decided = expected.find(status);
    ASSERT_NE(decided, expected.end()) << StatusName(status) << " has no decided errno";
    EXPECT_EQ(platform::dokan::ntStatusToErrno(torvStatusToNtStatus(status)), decided->second) << StatusName(status);
  }
  EXPECT_EQ(listed.size(), expected.size()) << "the table names a status the engine no longer has";
}

}  // namespace
