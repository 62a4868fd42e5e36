#include "platform/NamedEvent.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/Unicode.h"
#include "platform/User.h"
#include "platform/UserRuntime.h"

namespace platform {

namespace {

// "PID.N" after "NAME.": the names of waiters, never the ones being made.
bool isWaiterName(const char* entry, const std::string& base) {
  if (std::strncmp(entry, base.c_str(), base.size()) != 0 || entry[base.size()] != '.') return false;
  const char* rest = entry + base.size() + 1;
  const size_t pid = std::strspn(rest, "0123456789");
  if (pid == 0 || rest[pid] != '.') return false;
  const char* number = rest + pid + 1;
  const size_t digits = std::strspn(number, "0123456789");
  return digits > 0 && number[digits] == '\0';
}

// Calls `each` with every waiter's name in the folder `dirFd` (at `folder`),
// leaving out a name something is mounted on through FUSE: opening it would
// wait for that file system's server.
void forEachWaiter(int dirFd, const std::string& folder, const std::string& base,
                   const std::function<void(const char*)>& each) {
  const std::vector<std::string> fuse = fuseMountPoints();
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return;
  }
  while (dirent* entry = ::readdir(dir))
    if (isWaiterName(entry->d_name, base) && !reachesFuse(folder + "/" + entry->d_name, fuse)) each(entry->d_name);
  ::closedir(dir);
}

// Sets every waiter in one user's folder; removes the ones nobody reads.
size_t setWaitersIn(int dirFd, const std::string& folder, const std::string& base) {
  size_t woken = 0;
  forEachWaiter(dirFd, folder, base, [&](const char* name) {
    const int fd = ::openat(dirFd, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // No reader: its process ended without removing it.
      if (errno == ENXIO) ::unlinkat(dirFd, name, 0);
      return;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
      const char byte = 1;
      // A full pipe is an event set many times over already.
      if (::write(fd, &byte, 1) == 1 || errno == EAGAIN) ++woken;
    }
    ::close(fd);
  });
  return woken;
}

// Takes one set from the FIFO; true when there was one. Each set wakes one
// wait of each waiter, as a semaphore's post would.
bool takeOne(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool waitReadable(int fd, int milliseconds) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, milliseconds);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
    // A signal's interruption: an infinite wait goes on; a timed one ends
    // early rather than keep a clock for a rare case.
    if (milliseconds >= 0) return false;
  }
}

}  // namespace

std::string namedEventBaseName(std::u16string_view name) {
  for (std::u16string_view prefix : {u"Global\\", u"Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string text = utf16ToUtf8(name);
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
      text.find('\0') != std::string::npos)
    return {};
  return text;
}

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::create(std::u16string_view name) {
  close();
  const std::string base = namedEventBaseName(name);
  if (base.empty()) return false;
  const unsigned long uid = invokingUserId();
  const std::string folder = userRuntimeFolder(uid);
  if (folder.empty()) return false;
  static std::atomic<unsigned> counter{0};
  const std::string suffix = std::to_string(::getpid()) + "." + std::to_string(counter++);
  const std::string path = folder + "/" + base + "." + suffix;
  // Every step goes through the folder's descriptor, checked once: its owner
  // could otherwise swap the folder for a link between the check and a call.
  const int dirFd = openUserFolder(folder, uid);
  if (dirFd < 0) return false;
  // Made and opened under a name no setter looks at, then renamed into place:
  // a setter never takes a FIFO being made for one nobody reads.
  const std::string entry = base + "." + suffix, making = ".making." + entry;
  ::unlinkat(dirFd, making.c_str(), 0);
  if (::mkfifoat(dirFd, making.c_str(), 0600) != 0) {
    ::close(dirFd);
    return false;
  }
  // Read and write: the FIFO always has a reader while the waiter lives, and
  // setThis can write to it.
  const int fd = ::openat(dirFd, making.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  const bool ok = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) &&
                  (info.st_uid == static_cast<uid_t>(uid) ||
                   ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0) &&
                  ::renameat(dirFd, making.c_str(), dirFd, entry.c_str()) == 0;
  if (!ok) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirFd, making.c_str(), 0);
    ::close(dirFd);
    return false;
  }
  m_fd = fd;
  m_dirFd = dirFd;
  m_name = entry;
  m_path = path;
  m_cleanupSlot = removeOnTermination(dirFd, entry);
  return true;
}

bool NamedEvent::wait() {
  if (m_fd < 0) return false;
  for (;;) {
    if (takeOne(m_fd)) return true;
    if (!waitReadable(m_fd, -1)) return false;
  }
}

bool NamedEvent::waitFor(int milliseconds) {
  if (m_fd < 0) return false;
  if (takeOne(m_fd)) return true;
  return waitReadable(m_fd, milliseconds < 0 ? 0 : milliseconds) && takeOne(m_fd);
}

bool NamedEvent::setThis() {
  if (m_fd < 0) return false;
  const char byte = 1;
  return ::write(m_fd, &byte, 1) == 1 || errno == EAGAIN;
}

void NamedEvent::removeName() {
  if (m_path.empty()) return;
  keepOnTermination(m_cleanupSlot);
  m_cleanupSlot = -1;
  ::unlinkat(m_dirFd, m_name.c_str(), 0);
  ::close(m_dirFd);
  m_dirFd = -1;
  m_path.clear();
}

void NamedEvent::close() {
  removeName();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool NamedEvent::set(std::u16string_view name) {
  const std::string base = namedEventBaseName(name);
  if (base.empty()) return false;
  const unsigned long uid = invokingUserId();
  const std::string folder = userRuntimeFolder(uid, false);
  const int dirFd = openUserFolder(folder, uid);
  if (dirFd < 0) return false;
  const size_t woken = setWaitersIn(dirFd, folder, base);
  ::close(dirFd);
  return woken > 0;
}

bool NamedEvent::setEveryUser(std::u16string_view name) {
  const std::string base = namedEventBaseName(name);
  if (base.empty()) return false;
  size_t woken = 0;
  for (const UserFolder& folder : everyUserRuntimeFolder()) {
    const int dirFd = openUserFolder(folder.path, folder.uid);
    if (dirFd < 0) continue;
    woken += setWaitersIn(dirFd, folder.path, base);
    ::close(dirFd);
  }
  return woken > 0;
}

bool NamedEvent::removeEveryUser(std::u16string_view name) {
  const std::string base = namedEventBaseName(name);
  if (base.empty()) return false;
  bool gone = true;
  for (const UserFolder& folder : everyUserRuntimeFolder()) {
    const int dirFd = openUserFolder(folder.path, folder.uid);
    if (dirFd < 0) continue;
    forEachWaiter(dirFd, folder.path, base, [&](const char* entry) {
      if (::unlinkat(dirFd, entry, 0) != 0 && errno != ENOENT) gone = false;
    });
    ::close(dirFd);
  }
  return gone;
}

}  // namespace platform
