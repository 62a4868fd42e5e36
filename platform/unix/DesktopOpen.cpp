/*
 * Hands a target to the desktop's xdg-open in a detached process, and as root does so under the
 * invoking user's identity. The program path, group list, environment and arguments are all built
 * first; then a child forks a grandchild that drops privileges and executes the program. The child
 * exits at once and is reaped here. A true result means the grandchild was started, not that
 * xdg-open ran or succeeded.
 */
#include "platform/DesktopOpen.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/User.h"

extern char** environ;

namespace platform {

namespace {

std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets an empty last entry count: "/bin:" has size 5, and start 5 still yields ".", the
  // usual meaning of an empty PATH entry.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = (end > start ? folders.substr(start, end - start) : ".") + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

bool openWithDesktop(const std::string& target) {
  const std::string program = findOnPath("xdg-open");
  if (program.empty()) return false;

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  const uid_t uid = invokingUserId();
  const bool switchUser = ::geteuid() == 0 && uid != 0;
  gid_t gid = ::getgid();
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
  const char* replaced[] = {"HOME=", "USER=", "LOGNAME="};
  if (switchUser) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // The strings in the entry point into buffer, so they are used or copied before this block
    // ends.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    gid = found->pw_gid;
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    // When the array is too small the call returns -1 and sets count to the number needed, so one
    // retry at that size follows.
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<size_t>(count));
    environment = {std::string("HOME=") + found->pw_dir, std::string("USER=") + found->pw_name,
                   std::string("LOGNAME=") + found->pw_name};
  }
  for (char** variable = environ; variable && *variable; ++variable) {
    std::string entry = *variable;
    bool keep = true;
    if (switchUser) {
      // A prefix test with the equals sign included: "HOME=/root" is dropped, "HOMEPAGE=x" stays.
      for (const char* name : replaced) keep = keep && entry.rfind(name, 0) != 0;
    }
    if (keep) environment.push_back(entry);
  }
  std::vector<char*> envp;
  // envp points into the strings of environment, which must not change from here on.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argument = target;
  std::string name = "xdg-open";
  char* argv[] = {name.data(), argument.data(), nullptr};

  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // The grandchild is adopted by init, so nothing waits for the handler.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // The uid goes last, because setgroups and setgid need the root rights that setuid gives up.
    if (switchUser && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(127);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t waited = -1;
  // Waits for the short-lived child alone, so this does not block while the handler runs; a signal
  // merely restarts the wait.
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
