// tessory-update --install
// Installs the update of this package that the user's updater downloaded as
// the user, handed over as this program's standard input (pkexec keeps no
// other descriptor): no window, no path from the user. The file must be a
// regular file of at most 1 GiB; it is copied into a folder only root may
// enter, checked to be a Debian package named "tessory", and installed with
// dpkg. Exit codes: 0 installed, 10 installed and the machine needs a
// restart, 1 dpkg failed, 8 the input or the arguments were refused.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "platform/File.h"
#include "platform/Installer.h"
#include "platform/PathFacts.h"
#include "platform/Paths.h"
#include "platform/Process.h"

const char* const tooling::kToolName = "tessory-update";

namespace {

using tooling::Say;

constexpr int64_t kLargestPackage = int64_t{1} << 30;
constexpr int kInstalled = 0, kInstalledNeedsRestart = 10, kInstallFailed = 1;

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
  const std::optional<int64_t> size = platform::openRegularFileSize(platform::kStandardInput);
  if (!size) {
    Say("tessory-update: the package must be handed over as a regular file on standard input");
    return kToolUnusable;
  }
  if (*size <= 0 || *size > kLargestPackage) {
    Say("tessory-update: a package of " + std::to_string(*size) + " bytes is out of range");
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
  if (!platform::copyOpenFileToNew(platform::kStandardInput, copy)) {
    Say("tessory-update: cannot copy the package into " + folder);
    platform::removeFile(copy);
    return kInstallFailed;
  }
  const std::string name = packageName(copy);
  if (name != "tessory") {
    Say("tessory-update: the file is no package of this product" + (name.empty() ? "" : " (it is \"" + name + "\")"));
    platform::removeFile(copy);
    return kToolUnusable;
  }
  Say("Installing the update.");
  const int result = platform::RunInstaller("msiexec /i \"" + copy + "\"", folder);
  platform::removeFile(copy);
  if (result == platform::INSTALLER_SUCCESS) return kInstalled;
  if (result == platform::INSTALLER_RESTART_REQUIRED) return kInstalledNeedsRestart;
  Say("tessory-update: dpkg could not install the update");
  return kInstallFailed;
}
