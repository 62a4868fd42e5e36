/*
 * Supplies random GUIDs and partition table rereads through Linux system calls, turning their
 * failures into the library's status codes.
 */
#include "DiskPlatform.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/DiskPlatform r1";
}  // namespace

Status RandomGuidV4(Guid* out) {
  if (!out) return FDISK_FAIL(kErrInvalid);
  Guid g{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 16 are filled.
  while (got < sizeof g.bytes) {
    const ssize_t n = getrandom(g.bytes + got, sizeof g.bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FDISK_FAIL(TORV::kErrDeviceRead);
    }
    got += static_cast<std::size_t>(n);
  }
  // The third field is stored low byte first, which puts its high nibble in byte 7, not byte 6.
  g.bytes[7] = static_cast<u8>((g.bytes[7] & 0x0F) | 0x40);  // version 4 (high nibble of the third field)
  g.bytes[8] = static_cast<u8>((g.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  *out = g;
  return kOk;
}

Status RereadPartitionTable(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return FDISK_FAIL(TORV::kErrDeviceRead);
  if (!S_ISBLK(st.st_mode)) return kOk;
  if (ioctl(fd, BLKRRPART) != 0) return FDISK_FAIL(TORV::kErrDeviceWrite);
  return kOk;
}

}  // namespace fdisk
