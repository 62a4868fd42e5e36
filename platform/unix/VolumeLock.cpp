#include "platform/VolumeLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/DriveTable.h"
#include "platform/System.h"

namespace platform {

std::string partitionDevicePath(uint32_t driveNumber, uint64_t startOffset) {
  const std::string drive = DriveTable::instance().path(driveNumber);
  struct stat st {};
  if (drive.empty() || ::stat(drive.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  if (startOffset % 512 != 0) return {};
  // The whole disk's directory lists its partitions, each with its start in
  // 512-byte sectors.
  const std::string sysDisk = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sysDisk, ec)) {
    std::ifstream startFile(entry.path() / "start");
    uint64_t start = 0;
    if (startFile >> start && start == startOffset / 512) return "/dev/" + entry.path().filename().string();
  }
  return {};
}

uint32_t VolumeLock::lock(uint32_t driveNumber, uint64_t startOffset) {
  unlock();
  const std::string path = partitionDevicePath(driveNumber, startOffset);
  if (path.empty()) return WIN_SUCCESS;
  const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? WIN_BUSY : winErrorFromErrno(errno);
  m_fd = fd;
  m_locked = true;
  return WIN_SUCCESS;
}

void VolumeLock::unlock() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_locked = false;
}

}  // namespace platform
