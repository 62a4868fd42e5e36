/*
 * Builds the program's directory names under an optional prefix from TESSORY_ROOT, and creates
 * directory chains. The prefix is read from the environment at each call, so changing the variable
 * moves later results. Asking for a name creates nothing, except that programLogFolder makes the
 * log directory for an installed program.
 */
#include "platform/Paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/System.h"

namespace platform {

std::string tessoryRoot() {
  const char* root = std::getenv("TESSORY_ROOT");
  // Callers append a part that begins with a slash, so trailing ones go; unset, empty and "/" all
  // give an empty prefix.
  std::string r = root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string runtimeDirectory() { return tessoryRoot() + "/run/tessory"; }
std::string stateDirectory() { return tessoryRoot() + "/var/lib/tessory"; }
std::string drivesDirectory() { return tessoryRoot() + "/media/tessory"; }
std::string logDirectory() { return tessoryRoot() + "/var/log/tessory"; }

bool isInstalledProgram(const std::string& programPath) {
  return programPath.starts_with(tessoryRoot() + "/usr/");
}

std::string programLogFolder(const std::string& buildTreeFolder) {
  if (!isInstalledProgram(programPath())) return buildTreeFolder;
  makeDirectories(logDirectory(), 0755);
  return logDirectory();
}

std::string ProgramDataFolder(const char* variable) {
  const char* value = std::getenv(variable);
  std::string folder = value ? value : "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder.empty() ? stateDirectory() + "/ProgramData" : folder;
}

int makeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return EINVAL;
  // The search starts at 1 to skip the root slash: /a/b/c makes /a and /a/b with 0755, and only
  // the last part gets mode.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return errno;
    struct stat st {};
    // stat follows links, so a link to a directory is accepted.
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  // mkdir applies the umask; the mode asked for is the one wanted.
  if (::chmod(path.c_str(), mode) != 0 && errno != EPERM) return errno;
  return 0;
}

}  // namespace platform
