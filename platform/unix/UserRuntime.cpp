#include "platform/UserRuntime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/DriveLetters.h"
#include "platform/Paths.h"
#include "platform/User.h"

namespace platform {

namespace {

// A directory of `uid`'s that no one else may enter or change.
bool isPrivateFolderOf(const std::string& path, uid_t uid) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
         (info.st_mode & 077) == 0;
}

// `path` as a private folder of `uid`'s, made when missing (by root for
// another user: then given to that user). Made and given through the
// descriptors makeUserFolder uses: logind's folder is the user's own, and
// between a mkdir and a chown by name the user could swap in anything of
// root's under that name.
std::string privateFolder(const std::string& path, uid_t uid, bool create) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (create)
    makeUserFolder(slash == 0 ? "/" : path.substr(0, slash), uid, static_cast<unsigned>(-1), path.substr(slash + 1));
  return isPrivateFolderOf(path, uid) ? path : std::string();
}

bool isDecimal(const char* text) { return *text && std::strspn(text, "0123456789") == std::strlen(text); }

// The slots of removeOnTermination: each name is written before its slot is
// marked used, and the handler reads only used slots. Names are removed
// through their folder's descriptor, never by path: the folder's owner may
// have swapped it for a link since it was checked.
constexpr size_t kSlots = 16;
struct CleanupSlot {
  std::atomic<bool> used{false};
  int dirFd = -1;
  char name[256];
};
std::array<CleanupSlot, kSlots> g_slots;
std::mutex g_slotLock;

void removeAndEnd(int signal) {
  for (CleanupSlot& slot : g_slots)
    if (slot.used.load()) ::unlinkat(slot.dirFd, slot.name, 0);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

std::vector<std::string> fuseMountPoints() {
  std::vector<std::string> points;
  for (const MountInfoEntry& entry : readMountTable())
    if (entry.fsType == "fuse" || entry.fsType == "fuseblk" || entry.fsType.rfind("fuse.", 0) == 0)
      points.push_back(entry.mountPoint);
  return points;
}

bool reachesFuse(const std::string& path, const std::vector<std::string>& fusePoints) {
  for (const std::string& point : fusePoints)
    if (path == point || (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                          (point == "/" || path[point.size()] == '/')))
      return true;
  return false;
}

std::string userRuntimeFolder(unsigned long uidNumber, bool create) {
  const uid_t uid = static_cast<uid_t>(uidNumber);
  if (::geteuid() == uid) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/' && isPrivateFolderOf(xdg, uid))
      return privateFolder(std::string(xdg) + "/tessory", uid, create);
  }
  const std::string logind = tessoryRoot() + "/run/user/" + std::to_string(uidNumber);
  if (isPrivateFolderOf(logind, uid)) return privateFolder(logind + "/tessory", uid, create);
  // Nothing of ours on the system's run tmpfs stands in for a missing one:
  // the caller names the folder that is needed (neededRuntimeFolder).
  return {};
}

std::string invokingUserRuntimeFolder(bool create) { return userRuntimeFolder(invokingUserId(), create); }

std::string neededRuntimeFolder(unsigned long uid) {
  if (::geteuid() == static_cast<uid_t>(uid)) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') return xdg;
  }
  return tessoryRoot() + "/run/user/" + std::to_string(uid);
}

std::vector<UserFolder> everyUserRuntimeFolder() {
  std::vector<UserFolder> folders;
  // Users may mount FUSE file systems on their own folders; one whose server
  // is stopped would hold whoever looks in (the package's removal) for good.
  const std::vector<std::string> fuse = fuseMountPoints();
  auto add = [&](const std::string& path, unsigned long uid) {
    for (const UserFolder& known : folders)
      if (known.path == path) return;
    folders.push_back({path, uid});
  };
  const std::string parent = tessoryRoot() + "/run/user";
  DIR* dir = reachesFuse(parent, fuse) ? nullptr : ::opendir(parent.c_str());
  if (dir) {
    while (dirent* entry = ::readdir(dir)) {
      if (!isDecimal(entry->d_name)) continue;
      const unsigned long uid = std::strtoul(entry->d_name, nullptr, 10);
      const std::string userFolder = parent + "/" + entry->d_name, path = userFolder + "/tessory";
      if (reachesFuse(userFolder, fuse) || reachesFuse(path, fuse)) continue;
      add(path, uid);
    }
    ::closedir(dir);
  }
  const unsigned long self = invokingUserId();
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && reachesFuse(xdg, fuse)) return folders;
  if (std::string own = userRuntimeFolder(self, false); !own.empty() && !reachesFuse(own, fuse)) add(own, self);
  return folders;
}

int openUserFolder(const std::string& path, unsigned long uid) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_uid == static_cast<uid_t>(uid) && (info.st_mode & 077) == 0) return fd;
  ::close(fd);
  return -1;
}

UserLock::~UserLock() { release(); }

UserLock::State UserLock::take(const std::string& name) {
  release();
  m_error.clear();
  if (name.empty() || name.find('/') != std::string::npos) {
    m_error = "no name for a lock: \"" + name + "\"";
    return State::Failed;
  }
  const unsigned long uid = invokingUserId();
  const std::string folder = userRuntimeFolder(uid);
  if (folder.empty()) {
    m_error = "no runtime folder of user " + std::to_string(uid) + " to lock in: " + neededRuntimeFolder(uid) +
              " must be a folder of the user's that nobody else may enter";
    return State::Failed;
  }
  const std::string path = folder + "/" + name + ".lock", file = name + ".lock";
  // Every step goes through the folder's descriptor, checked once: its owner
  // could otherwise swap the folder for a link between the check and a call.
  const int dirFd = openUserFolder(folder, uid);
  if (dirFd < 0) {
    m_error = folder + ": not a private folder of user " + std::to_string(uid);
    return State::Failed;
  }
  const State state = takeIn(dirFd, path, file, uid);
  if (state == State::Taken)
    m_dirFd = dirFd;
  else
    ::close(dirFd);
  return state;
}

UserLock::State UserLock::takeIn(int dirFd, const std::string& path, const std::string& file, unsigned long uid) {
  // A holder that ends removes the file between our open and our lock; the
  // next round opens the file that is there then.
  for (int round = 0; round < 20; ++round) {
    int fd = ::openat(dirFd, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) fd = ::openat(dirFd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed between the two opens
      m_error = path + ": " + std::strerror(errno);
      return State::Failed;
    }
    struct stat held {};
    // A second link could be a file of someone else's, which the fchown below would hand over.
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1) {
      ::close(fd);
      m_error = path + ": not a regular file of one link";
      return State::Failed;
    }
    if (!made && held.st_uid != static_cast<uid_t>(uid)) {
      // Not the user's and not made here: a run killed before it gave the
      // file away left it, or the user moved a file of someone else's in
      // under the name. Nobody holds it, so the name is freed for a new file.
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      const int error = errno;
      if (free) ::unlinkat(dirFd, file.c_str(), 0);
      ::close(fd);
      if (free) continue;
      if (error == EWOULDBLOCK) return State::HeldElsewhere;
      m_error = path + ": " + std::strerror(error);
      return State::Failed;
    }
    // The user's own unprivileged runs take the same lock.
    if (made && held.st_uid != static_cast<uid_t>(uid) && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0) {
      ::close(fd);
      m_error = path + ": cannot give it to user " + std::to_string(uid);
      return State::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return State::HeldElsewhere;
      m_error = path + ": " + std::strerror(error);
      return State::Failed;
    }
    struct stat named {};
    if (::fstatat(dirFd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // Only a note for people: the lock is what counts.
    }
    m_fd = fd;
    m_path = path;
    m_file = file;
    m_cleanupSlot = removeOnTermination(dirFd, file);
    return State::Taken;
  }
  m_error = path + ": removed under every attempt to lock it";
  return State::Failed;
}

void UserLock::release() {
  if (m_fd < 0) return;
  keepOnTermination(m_cleanupSlot);
  m_cleanupSlot = -1;
  // Removed while still held, so no one can lock this file and think it the one.
  ::unlinkat(m_dirFd, m_file.c_str(), 0);
  ::close(m_fd);
  m_fd = -1;
  ::close(m_dirFd);
  m_dirFd = -1;
}

int removeOnTermination(int dirFd, const std::string& name) {
  if (dirFd < 0 || name.empty() || name.find('/') != std::string::npos || name.size() >= sizeof(CleanupSlot::name))
    return -1;
  std::lock_guard<std::mutex> guard(g_slotLock);
  static const bool handlersSet = [] {
    struct sigaction action {};
    action.sa_handler = removeAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGTERM, SIGHUP}) {
      // A signal the process was told to ignore (nohup) stays ignored.
      struct sigaction before {};
      if (::sigaction(signal, nullptr, &before) != 0) return false;
      if (before.sa_handler != SIG_IGN && ::sigaction(signal, &action, nullptr) != 0) return false;
    }
    return true;
  }();
  if (!handlersSet) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    if (g_slots[i].used.load()) continue;
    g_slots[i].dirFd = dirFd;
    std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
    g_slots[i].used.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

void keepOnTermination(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= kSlots) return;
  std::lock_guard<std::mutex> guard(g_slotLock);
  g_slots[static_cast<size_t>(slot)].used.store(false);
}

std::optional<std::vector<uint8_t>> readOwnFileIn(int dirFd, const char* name, size_t limit) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::vector<uint8_t>> bytes;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::getuid() &&
      info.st_size >= 0 && static_cast<size_t>(info.st_size) <= limit) {
    std::vector<uint8_t> data(static_cast<size_t>(info.st_size));
    if (::read(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())) bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

void removeFileIn(int dirFd, const char* name) { ::unlinkat(dirFd, name, 0); }

}  // namespace platform
