#include "platform/VolumeLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/DriveTable.h"
#include "platform/System.h"

namespace platform {

namespace {

// One exclusive open per device for the whole process: the volumes of one
// APFS container share their partition, and the kernel must stay out of it
// until the last of them is unmounted. Closing under the same mutex as the
// opening keeps a sibling's lock from meeting the last holder's open
// descriptor on its way out.
struct Hold {
  int fd = -1;
  unsigned users = 0;
};
std::mutex g_holdsMutex;
std::map<dev_t, Hold> g_holds;

}  // namespace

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
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return WIN_SUCCESS;
  std::lock_guard<std::mutex> guard(g_holdsMutex);
  Hold& hold = g_holds[st.st_rdev];
  if (hold.users == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      g_holds.erase(st.st_rdev);
      return error == EBUSY ? WIN_BUSY : winErrorFromErrno(error);
    }
    hold.fd = fd;
  }
  ++hold.users;
  m_device = st.st_rdev;
  m_locked = true;
  return WIN_SUCCESS;
}

void VolumeLock::unlock() {
  if (!m_locked) return;
  m_locked = false;
  std::lock_guard<std::mutex> guard(g_holdsMutex);
  const auto hold = g_holds.find(m_device);
  if (hold == g_holds.end() || --hold->second.users != 0) return;
  ::close(hold->second.fd);
  g_holds.erase(hold);
}

}  // namespace platform
