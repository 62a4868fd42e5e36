#include "platform/User.h"

#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

struct Account {
  std::string name, home;
  gid_t gid = 0;
};

bool accountOfUid(uid_t uid, Account& account) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return false;
  account.name = found->pw_name;
  account.home = found->pw_dir ? found->pw_dir : "";
  account.gid = found->pw_gid;
  return true;
}

std::string nameOfUid(uid_t uid) {
  Account account;
  return accountOfUid(uid, account) ? account.name : std::string();
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A uid given in a variable; false when it is missing or not a decimal number.
bool uidVariable(const char* name, unsigned long& uid) {
  std::string text = variable(name);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  uid = std::strtoul(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// The invoking user's home. A program that runs for its own user (neither
// pkexec nor sudo started it) takes $HOME, as any program does; for another
// user, and when HOME is not an absolute path, the password database says.
bool invokingUserHome(Account& account) {
  const uid_t uid = static_cast<uid_t>(invokingUserId());
  if (!accountOfUid(uid, account)) return false;
  unsigned long ignored = 0;
  const std::string home = variable("HOME");
  if (!uidVariable("PKEXEC_UID", ignored) && !uidVariable("SUDO_UID", ignored) && !home.empty() && home[0] == '/')
    account.home = home;
  return true;
}

}  // namespace

std::string invokingUserName() {
  unsigned long uid = 0;
  if (uidVariable("PKEXEC_UID", uid)) {
    std::string name = nameOfUid(static_cast<uid_t>(uid));
    if (!name.empty()) return name;
  }
  for (const char* name : {"SUDO_USER", "USER"}) {
    std::string value = variable(name);
    if (!value.empty()) return value;
  }
  return nameOfUid(::getuid());
}

unsigned long invokingUserId() {
  unsigned long uid = 0;
  if (uidVariable("PKEXEC_UID", uid) || uidVariable("SUDO_UID", uid)) return uid;
  return ::getuid();
}

namespace {

// "tessory" in the XDG base folder `variable`, else in HOME/`fallback`.
std::string ownXdgFolder(const char* name, const char* fallback) {
  std::string base = variable(name);
  if (base.empty() || base[0] != '/') {
    std::string home = variable("HOME");
    Account account;
    if ((home.empty() || home[0] != '/') && accountOfUid(::getuid(), account)) home = account.home;
    if (home.empty() || home[0] != '/') return {};
    base = home + "/" + fallback;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/tessory";
}

}  // namespace

std::string ownDataFolder() { return ownXdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string ownConfigFolder() { return ownXdgFolder("XDG_CONFIG_HOME", ".config"); }

std::string invokingUserFolder(const std::string& name) {
  Account account;
  if (!invokingUserHome(account)) return {};
  return makeUserFolder(account.home, static_cast<uid_t>(invokingUserId()), account.gid, name);
}

std::string invokingUserStateFolder(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string base = variable("XDG_STATE_HOME");
  if (base.empty() || base[0] != '/') {
    Account account;
    if (!invokingUserHome(account) || account.home.empty() || account.home[0] != '/')
      return {};
    base = account.home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

namespace {

// The folder `path` when it is a directory of `uid`'s and not a link to one,
// opened; -1 otherwise. What a user owns they could write themselves, so a
// file root makes there for them gives them nothing more, wherever the folder
// has been moved to.
int openUsersOwnFolder(int at, const char* path, uid_t uid) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

struct UserFd {
  int fd;
  ~UserFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string makeUserFolder(const std::string& home, unsigned uid, unsigned gid, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || home.empty() || home[0] != '/') return {};
  std::string folder = home;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Made and handed over through descriptors: between a mkdir and a chown by
  // name the user could put a link or another file of that name in its place.
  const UserFd homeFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (homeFd.fd < 0) return {};
  folder += "/" + name;
  if (::mkdirat(homeFd.fd, name.c_str(), 0700) == 0) {
    const UserFd made{::openat(homeFd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat info {};
    // Still root's: the one just made (a folder swapped in under the name is
    // someone's and is checked as an existing one below).
    if (made.fd >= 0 && ::fstat(made.fd, &info) == 0 && info.st_uid == ::geteuid()) {
      if (::fchown(made.fd, uid, gid) != 0) {
        ::unlinkat(homeFd.fd, name.c_str(), AT_REMOVEDIR);
        return {};
      }
      return folder;
    }
  } else if (errno != EEXIST) {
    return {};
  }
  const UserFd existing{openUsersOwnFolder(homeFd.fd, name.c_str(), static_cast<uid_t>(uid))};
  return existing.fd >= 0 ? folder : std::string();
}

int createInvokingUserFile(const std::string& folder, const std::string& name, int* folderFd) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  const uid_t uid = static_cast<uid_t>(invokingUserId());
  Account account;
  if (!accountOfUid(uid, account)) {
    errno = ESRCH;
    return -1;
  }
  UserFd dir{openUsersOwnFolder(AT_FDCWD, folder.c_str(), uid)};
  if (dir.fd < 0) return -1;
  const int fd = ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fchown(fd, uid, account.gid) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir.fd, name.c_str(), 0);
    errno = err;
    return -1;
  }
  if (folderFd) {
    *folderFd = dir.fd;
    dir.fd = -1;
  }
  return fd;
}

std::optional<std::string> readInvokingUserFile(const std::string& folder, const std::string& name, size_t limit) {
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  const uid_t uid = static_cast<uid_t>(invokingUserId());
  const UserFd dir{openUsersOwnFolder(AT_FDCWD, folder.c_str(), uid)};
  if (dir.fd < 0) return std::nullopt;
  const UserFd file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0) return std::nullopt;
  // A second link could be a file of someone else's that the user linked in.
  if (info.st_uid != uid || info.st_nlink != 1) {
    errno = EPERM;
    return std::nullopt;
  }
  return readSmallOpenFile(file.fd, limit);
}

bool giveToInvokingUser(const std::string& path) {
  const uid_t uid = static_cast<uid_t>(invokingUserId());
  Account account;
  if (!accountOfUid(uid, account)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool done = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                    ::fchown(fd, uid, account.gid) == 0;
  ::close(fd);
  return done;
}

std::string copyForInvokingUser(const std::string& source, const std::string& folder, const std::string& name) {
  const UserFd from{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  if (from.fd < 0 || ::fstat(from.fd, &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return {};
  }
  UserFd to{createInvokingUserFile(folder, name)};
  if (to.fd < 0 && errno == EEXIST) {
    // The folder is the user's own: removing a name there gives the user
    // nothing the user could not do.
    const UserFd dir{openUsersOwnFolder(AT_FDCWD, folder.c_str(), static_cast<uid_t>(invokingUserId()))};
    if (dir.fd >= 0 && ::unlinkat(dir.fd, name.c_str(), 0) == 0) to.fd = createInvokingUserFile(folder, name);
  }
  if (to.fd < 0) return {};
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(from.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to.fd, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return {};
      done += put;
    }
  }
  return folder + "/" + name;
}

bool isUserAnAdmin() { return ::geteuid() == 0; }

}  // namespace platform
