// extprobe [-y | -n] [-f] DEVICE
// Checks an ext2/3/4 file system with e2fsck. -y repairs what it finds and is
// the one mode that opens the partition for writing; -n (also the mode when
// neither is given) checks on a read-only loop device. -f checks a file system
// that is marked clean. e2fsck's exit code is passed on (0 clean, 1 errors
// corrected, 4 errors left, 8 operational error).
#include <string>
#include <vector>

#include "ToolRunner.h"

const char* const tooling::kToolName = "extprobe";

int tooling::ToolMain(const std::vector<std::string>& args) {
  using tooling::Say;
  bool repair = false, force = false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-y") repair = true;
    else if (args[i] == "-n") repair = false;
    else if (args[i] == "-f") force = true;
    else {
      Say("extprobe: unknown option " + args[i]);
      return tooling::kToolUnusable;
    }
  }
  if (args.empty() || args.back().empty() || args.back()[0] == '-') {
    Say("usage: extprobe [-y | -n] [-f] DEVICE");
    return tooling::kToolUnusable;
  }
  const std::string checker = tooling::FindProgram({"e2fsck"});
  if (checker.empty()) {
    Say("extprobe: e2fsck is not installed (Debian package e2fsprogs).");
    return tooling::kToolUnusable;
  }
  platform::ToolDevice device;
  const auto access = repair ? platform::ToolAccess::ReadWrite : platform::ToolAccess::ReadOnly;
  if (!tooling::GrantDevice(args.back(), access, device)) return tooling::kToolUnusable;
  std::vector<std::string> command{checker, repair ? "-y" : "-n", "-C", "0"};
  if (force) command.push_back("-f");
  command.push_back(device.path());
  Say("Checking " + args.back() + (repair ? " with automatic repair" : " without changes") + " (" + device.path() +
      ").");
  const int code = tooling::RunTool(command);
  return code;
}
