#include "RegistryCopy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/Paths.h"
#include "platform/Registry.h"

namespace platform {

namespace {

struct RegistryFd {
  int fd;
  ~RegistryFd() {
    if (fd >= 0) ::close(fd);
  }
};

// `db` as it is now, in a new file beside `path` that is then renamed over it
// with `mode`. The new file is made private and empty first: VACUUM INTO opens
// its target as a database, with locks, and nobody else may hold one on it.
int copyInto(sqlite3* db, const std::string& path, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const RegistryFd made{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (made.fd < 0) return SQLITE_CANTOPEN;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 1, temporary.c_str(), -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_OK && ::fchmod(made.fd, mode) != 0) rc = SQLITE_IOERR;
  // VACUUM INTO does not sync what it wrote: the copy must be whole on the
  // disk before its name replaces the last good one.
  if (rc == SQLITE_OK && ::fsync(made.fd) != 0) rc = SQLITE_IOERR;
  if (rc == SQLITE_OK && ::rename(temporary.c_str(), path.c_str()) != 0) rc = SQLITE_IOERR;
  if (rc != SQLITE_OK) ::unlink(temporary.c_str());
  return rc;
}

// Percent-escapes what a URI filename gives a meaning to.
std::string uriPath(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri;
}

}  // namespace

void createPrivateRegistryFile(const std::string& path) {
  const RegistryFd made{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
}

bool registryFileIsShared(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0;
}

int rebuildPrivateRegistry(sqlite3* db, const std::string& path) { return copyInto(db, path, 0600); }

int publishRegistryCopy(sqlite3* db, const std::function<bool()>& stillCurrent) {
  // One publisher at a time, each copying the database as it is once it holds
  // the turn: the copy left last holds every write published before it.
  const std::string turn = stateDirectory() + "/registry.publish.lock";
  const RegistryFd lock{::open(turn.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return SQLITE_CANTOPEN;
  // Asked under the turn: a rebuild renames its file into place before it
  // publishes, so a copy of the file it replaced can no longer follow its own.
  if (stillCurrent && !stillCurrent()) return SQLITE_ABORT;
  return copyInto(db, registryPublicCopyPath(), 0644);
}

int openPublishedRegistry(sqlite3** db) {
  const std::string path = registryPublicCopyPath();
  if (::access(path.c_str(), F_OK) != 0) return SQLITE_CANTOPEN;
  return sqlite3_open_v2((uriPath(path) + "?immutable=1").c_str(), db,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
}

}  // namespace platform
