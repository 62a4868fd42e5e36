/*
 * Serves an image file or block device as a read-only disk through one input stream. Open has to
 * succeed first, as it finds the size that bounds each Read and settles the sector size that
 * IoControl reports. Reads share the stream's position and state, so each one resets both.
 */
#include "FileDisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "MemDisk.h"

FileDisk::FileDisk(std::string path, std::uint32_t sectorSize, std::uint32_t diskNumber)
    : m_path(std::move(path)), m_sectorSize(sectorSize), m_diskNumber(diskNumber) {}

bool FileDisk::Open(std::string* error) {
  m_file.open(m_path, std::ios::binary);
  if (!m_file) {
    *error = "cannot open";
    return false;
  }
  // Seeking to the end gives the size of image files and block devices alike.
  m_file.seekg(0, std::ios::end);
  const std::streamoff end = m_file.tellg();
  // tellg gives -1 when the seek or the stream has failed.
  if (end < 0) {
    *error = "cannot tell the size";
    return false;
  }
  m_size = static_cast<std::uint64_t>(end);
  if (m_sectorSize == 0) {
    m_sectorSize = 512;
    struct stat st{};
    if (stat(m_path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      // The ioctl needs a descriptor, which the stream does not offer, so the device is opened a
      // second time. If that fails, 512 stays.
      const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
      int logical = 0;
      if (fd >= 0 && ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0) m_sectorSize = static_cast<std::uint32_t>(logical);
      if (fd >= 0) close(fd);
    }
  }
  return true;
}

std::uint32_t FileDisk::Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) {
  // Subtracting after the first test cannot wrap, as offset + bytes could. With size 1000 and
  // offset 900, 200 bytes are refused because only 100 remain.
  if (!offset || *offset > m_size || bytes > m_size - *offset) return fdisk::kErrInvalid;
  // These requests succeed once the range is checked, and leave the buffer untouched.
  if (flags & (kReadHint | kReadVerify)) return 0;
  // A short read leaves the fail bit set, and seekg would then do nothing.
  m_file.clear();
  m_file.seekg(static_cast<std::streamoff>(*offset));
  m_file.read(static_cast<char*>(buffer), bytes);
  return m_file.gcount() == static_cast<std::streamsize>(bytes) ? 0 : 0xA000100C;
}

std::uint32_t FileDisk::Write(const std::uint64_t*, const void*, std::uint32_t, std::uint32_t) {
  return fdisk::kErrReadOnly;
}

std::uint32_t FileDisk::IoControl(std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outSize,
                                  std::uint32_t* returned) {
  if (returned) *returned = 0;
  if (code != fdisk::FDISK_DEV_GET_DRIVE_INFO) return fdisk::kErrNotImplemented;
  if (!out || outSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return fdisk::kErrBufferTooSmall;
  fdisk::FDISK_DRIVE_INFO info = fdisktest::DriveInfoFor(m_size, m_sectorSize, fdisk::kMediaFixed, m_diskNumber);
  std::memset(info.model, 0, sizeof info.model);
  std::strncpy(info.model, "Image file", sizeof info.model - 1);
  std::memcpy(out, &info, sizeof info);
  if (returned) *returned = sizeof info;
  return 0;
}
