// tessory-update --install
// Installs the update of this package that the user's updater downloaded as
// the user, handed over as this program's standard input (pkexec keeps no
// other descriptor): no window, no path from the user. The file must be a
// regular file of at most 1 GiB; it is copied into a folder only root may
// enter, checked to be a Debian package named "tessory", and installed with
// dpkg. Exit codes: 0 installed, 10 installed and the machine needs a
// restart, 1 dpkg failed, 8 the input or the arguments were refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "platform/Installer.h"
#include "platform/Paths.h"
#include "platform/Process.h"

const char* const tooling::kToolName = "tessory-update";

namespace {

using tooling::Say;

constexpr off_t kLargestPackage = off_t{1} << 30;
constexpr int kInstalled = 0, kInstalledNeedsRestart = 10, kInstallFailed = 1;

// Copies the handed file into `path`, made new (0600) in root's folder.
bool copyHanded(int from, const std::string& path) {
  ::unlink(path.c_str());
  const int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) return false;
  std::vector<char> buffer(1 << 16);
  bool ok = ::lseek(from, 0, SEEK_SET) == 0;
  for (ssize_t got = 0; ok && (got = ::read(from, buffer.data(), buffer.size())) != 0;) {
    if (got < 0) {
      ok = errno == EINTR;
      continue;
    }
    ok = ::write(to, buffer.data(), static_cast<size_t>(got)) == got;
  }
  return ::close(to) == 0 && ok;
}

// The package's name as dpkg-deb reads it; empty when it is no package.
std::string packageName(const std::string& path) {
  const std::string dpkgDeb = tooling::FindProgram({"dpkg-deb"});
  if (dpkgDeb.empty()) return {};
  std::string output, why;
  const int code = platform::runForwardingOutput({dpkgDeb, "--field", path, "Package"},
                                                 [&](std::string_view piece) {
                                                   if (output.size() < 4096) output += piece;
                                                 },
                                                 why, 127);
  if (code != 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

}  // namespace

int tooling::ToolMain(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"--install"}) {
    Say("usage: tessory-update --install <PACKAGE");
    return kToolUnusable;
  }
  struct stat info {};
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || ::fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) {
    Say("tessory-update: the package must be handed over as a regular file on standard input");
    return kToolUnusable;
  }
  if (info.st_size <= 0 || info.st_size > kLargestPackage) {
    Say("tessory-update: a package of " + std::to_string(info.st_size) + " bytes is out of range");
    return kToolUnusable;
  }
  // The user could change the file while it is read: what is checked and
  // installed is root's own copy.
  const std::string folder = platform::stateDirectory() + "/updates";
  if (platform::makeDirectories(folder, 0700) != 0) {
    Say("tessory-update: cannot make " + folder);
    return kInstallFailed;
  }
  const std::string copy = folder + "/update.deb";
  if (!copyHanded(STDIN_FILENO, copy)) {
    Say("tessory-update: cannot copy the package into " + folder);
    ::unlink(copy.c_str());
    return kInstallFailed;
  }
  const std::string name = packageName(copy);
  if (name != "tessory") {
    Say("tessory-update: the file is no package of this product" + (name.empty() ? "" : " (it is \"" + name + "\")"));
    ::unlink(copy.c_str());
    return kToolUnusable;
  }
  Say("Installing the update.");
  const int result = platform::RunInstaller("msiexec /i \"" + copy + "\"", folder);
  ::unlink(copy.c_str());
  if (result == platform::INSTALLER_SUCCESS) return kInstalled;
  if (result == platform::INSTALLER_RESTART_REQUIRED) return kInstalledNeedsRestart;
  Say("tessory-update: dpkg could not install the update");
  return kInstallFailed;
}
