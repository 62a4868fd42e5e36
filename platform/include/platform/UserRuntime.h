#pragma once
// The invoking user's runtime folder, where the per-user names of the GUI and
// the updater live (their close and show events, their single-instance
// locks). Both programs run as the desktop user; root (the package's removal)
// reaches the same names through logind's folder of that user. Nothing of
// one user's sits under a fixed name in a folder every user can write: only
// that user and root can make anything in this folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The folder of the user `uid`, in this order:
//  - "$XDG_RUNTIME_DIR/tessory" when this process runs as that user (sudo
//    keeps a variable of someone else's);
//  - "$TESSORY_ROOT/run/user/UID/tessory" when that user's runtime folder
//    exists and is private to the user (logind's).
// The runtime folder itself must be a directory of that user's, closed to
// everyone else; "tessory" in it is made when missing (with `create`), mode
// 0700 and that user as owner. Empty when the user has no such runtime folder
// (no folder of ours stands in for it: neededRuntimeFolder names what is
// missing), or when "tessory" cannot be made or something else is in its place.
std::string userRuntimeFolder(unsigned long uid, bool create = true);
// The folder of the invoking user (PKEXEC_UID, SUDO_UID, the real uid).
std::string invokingUserRuntimeFolder(bool create = true);
// The runtime folder to name to a user who has none that is safe:
// XDG_RUNTIME_DIR when this process runs as that user and has one, else the
// one logind makes.
std::string neededRuntimeFolder(unsigned long uid);

struct UserFolder {
  std::string path;
  unsigned long uid;
};
// Every user's folder that exists now (the runtime folders under
// $TESSORY_ROOT/run/user), and this process's own: what the package's
// removal goes through. Each must still be opened with openUserFolder, which
// checks its owner. A folder on a FUSE file system, or under one, is left out:
// its server is a process of the user's, which may never answer.
std::vector<UserFolder> everyUserRuntimeFolder();
// The mount points of FUSE file systems now.
std::vector<std::string> fuseMountPoints();
// True when `path` is one of `fusePoints` or lies below one.
bool reachesFuse(const std::string& path, const std::vector<std::string>& fusePoints);
// Opens `path` as a directory (never through a link) when it belongs to `uid`
// and nobody else may enter it: a descriptor for the *at calls, or -1.
int openUserFolder(const std::string& path, unsigned long uid);
// The regular file `name` of one link in the folder `dirFd`, at most `limit`
// bytes, when it belongs to this process's real user; nullopt otherwise.
std::optional<std::vector<uint8_t>> readOwnFileIn(int dirFd, const char* name, size_t limit);
// Removes the name `name` in the folder `dirFd`.
void removeFileIn(int dirFd, const char* name);

// A lock of the invoking user: flock(LOCK_EX | LOCK_NB) on "NAME.lock" in the
// user's folder, held while this object lives. The kernel drops the lock of a
// process that dies, so a file a killed holder left is simply taken again.
// The holder removes the file when it lets go; a taker that locked a file
// removed under it tries again with the new one.
class UserLock {
 public:
  enum class State { Taken, HeldElsewhere, Failed };

  UserLock() = default;
  ~UserLock();
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;

  // Taken: this process holds it now (the file holds its pid); HeldElsewhere:
  // a live process of this user holds it; Failed: no folder or file could be
  // had (error() says why).
  State take(const std::string& name);
  bool isTaken() const { return m_fd >= 0; }
  // Removes the file and lets go.
  void release();
  const std::string& error() const { return m_error; }
  const std::string& path() const { return m_path; }

 private:
  State takeIn(int dirFd, const std::string& path, const std::string& file, unsigned long uid);

  int m_fd = -1;
  int m_dirFd = -1;  // the folder the lock's file is in, checked when taken
  int m_cleanupSlot = -1;
  std::string m_path;
  std::string m_file;
  std::string m_error;
};

// Files to remove when SIGTERM or SIGHUP ends the process (a logout sends
// both): the handler unlinks `name` in the folder `dirFd` (which must stay
// open until keepOnTermination), then the signal ends the process as it would
// have. A slot, or -1 when all 16 are taken; the handlers are set on the
// first call.
int removeOnTermination(int dirFd, const std::string& name);
void keepOnTermination(int slot);

}  // namespace platform
