// DokanMain and DokanRemoveMountPoint: the registry of running mounts.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "FuseVolume.h"
#include "platform/DriveLetters.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace platform::dokan {

namespace {

constexpr auto kRemoveWait = std::chrono::seconds(5);

// Guards the table below. It is held just for a lookup, an insert or an erase, not while a mount
// is served or waited for.
std::mutex g_mountsLock;
std::map<std::string, std::shared_ptr<MountControl>>& mounts() {
  static std::map<std::string, std::shared_ptr<MountControl>> table;
  return table;
}

// Compares whole components, so "/a/../b" is caught while "/a/..b" passes.
bool hasParentComponent(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

// Tests the shape alone: "M", "M:" and "M:\x" pass, and so does "1:". Whether the character has a
// directory is left to driveLetterDirectory, which answers with an empty string if not.
bool isDriveLetterForm(std::u16string_view point) {
  if (point.empty() || point[0] == u'/') return false;
  return point.size() == 1 || point[1] == u':';
}

bool fuseDeviceUsable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// Gives the one spelling that serves as registry key for both mounting and removal; empty means
// the mount point is refused. "M:\a\b" becomes the letter's directory plus "/a/b", and "/x//"
// becomes "/x".
std::string mountPointDirectory(const char16_t* mountPoint) {
  if (!mountPoint) return {};
  std::u16string_view point(mountPoint);
  std::string directory;
  if (!point.empty() && point[0] == u'/') {
    directory = utf16ToUtf8(point);
  } else if (isDriveLetterForm(point) && (point.size() <= 2 || point[2] == u'\\')) {
    directory = driveLetterDirectory(point[0]);
    if (directory.empty()) return {};
    std::string rest = point.size() > 3 ? utf16ToUtf8(point.substr(3)) : std::string();
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    if (!rest.empty()) directory += "/" + rest;
  } else {
    return {};
  }
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (directory == "/" || hasParentComponent(directory)) return {};
  return directory;
}

int DokanMain(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations) {
  if (!options || !operations) return DOKAN_ERROR;
  if (options->Version < 800) return DOKAN_VERSION_ERROR;
  std::string directory = mountPointDirectory(options->MountPoint);
  if (directory.empty()) {
    bool badLetter = options->MountPoint && isDriveLetterForm(options->MountPoint) &&
                     driveLetterDirectory(options->MountPoint[0]).empty();
    return badLetter ? DOKAN_DRIVE_LETTER_ERROR : DOKAN_MOUNT_POINT_ERROR;
  }
  if (!fuseDeviceUsable()) return DOKAN_DRIVER_INSTALL_ERROR;
  // Only a drive letter's directory is created on demand; a path given with a leading slash is
  // not.
  if (isDriveLetterForm(options->MountPoint) && makeDirectories(directory, 0755) != 0) return DOKAN_MOUNT_POINT_ERROR;
  // Opened once, each name without following a link, and only where no one
  // but root can change the way to it; the mount lands on this descriptor.
  const int folderFd = openMountFolder(directory);
  if (folderFd < 0) return DOKAN_MOUNT_POINT_ERROR;
  if (isMountPoint(directory)) {
    ::close(folderFd);
    return DOKAN_MOUNT_POINT_ERROR;
  }

  auto control = std::make_shared<MountControl>();
  control->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control->eventFd < 0) {
    ::close(folderFd);
    return DOKAN_START_ERROR;
  }
  // Set before the control is published in the table, because DokanRemoveMountPoint reads it
  // without a lock.
  control->loopThread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(g_mountsLock);
    // Two calls for one directory can both pass the isMountPoint check; the second insert fails
    // here.
    if (!mounts().emplace(directory, control).second) {
      ::close(folderFd);
      return DOKAN_MOUNT_POINT_ERROR;
    }
  }
  int result;
  {
    // From here the volume owns folderFd and closes it in its destructor, so no path below may
    // close it.
    FuseVolume volume(options, operations, directory, folderFd, control);
    result = volume.serve();
  }
  {
    std::lock_guard<std::mutex> guard(g_mountsLock);
    mounts().erase(directory);
  }
  {
    // A mount that failed never served: nobody waits for more.
    std::lock_guard<std::mutex> guard(control->lock);
    control->unmounted = true;
  }
  control->changed.notify_all();
  return result;
}

bool DokanRemoveMountPoint(const char16_t* mountPoint) {
  std::string directory = mountPointDirectory(mountPoint);
  std::shared_ptr<MountControl> control;
  {
    std::lock_guard<std::mutex> guard(g_mountsLock);
    auto it = mounts().find(directory);
    if (it == mounts().end()) return false;
    // The shared copy keeps eventFd open after the lock is dropped, even if DokanMain returns
    // meanwhile.
    control = it->second;
  }
  uint64_t one = 1;
  // Wakes the poll in FuseVolume::loop, which then leaves its loop.
  if (::write(control->eventFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return false;
  // A callback running on the loop's own thread must not wait: unmounted is set only after that
  // loop ends.
  if (control->loopThread == std::this_thread::get_id()) return true;
  std::unique_lock<std::mutex> lock(control->lock);
  // The wait's outcome is ignored, so true means the unmount was requested, not that it finished
  // within kRemoveWait.
  control->changed.wait_for(lock, kRemoveWait, [&] { return control->unmounted; });
  return true;
}

}  // namespace platform::dokan
