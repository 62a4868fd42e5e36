// volprobe [-y | -n] [-f] DEVICE
// Checks the APFS container of a partition with Debian's checker (apfsck, or
// fsck.apfs where it is installed under that name) on a read-only loop device
// over the partition. The checker never repairs, so -y checks without changes
// too; -f is what it always does.
#include <string>
#include <vector>

#include "ToolRunner.h"

const char* const tooling::kToolName = "volprobe";

int tooling::ToolMain(const std::vector<std::string>& args) {
  using tooling::Say;
  bool repair = false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-y") repair = true;
    else if (args[i] != "-n" && args[i] != "-f") {
      Say("volprobe: unknown option " + args[i]);
      return tooling::kToolUnusable;
    }
  }
  if (args.empty() || args.back().empty() || args.back()[0] == '-') {
    Say("usage: volprobe [-y | -n] [-f] DEVICE");
    return tooling::kToolUnusable;
  }
  const std::string checker = tooling::FindProgram({"fsck.apfs", "apfsck"});
  if (checker.empty()) {
    Say("volprobe: the APFS checker is not installed (Debian package apfsprogs).");
    return tooling::kToolUnusable;
  }
  platform::ToolDevice device;
  if (!tooling::GrantDevice(args.back(), platform::ToolAccess::ReadOnly, device)) return tooling::kToolUnusable;
  Say("Checking the APFS container of " + args.back() + " (read-only, " + device.path() + ").");
  if (repair) Say("Repair is not available for APFS: the container is checked without changes.");
  const int code = tooling::RunTool({checker, device.path()});
  device.release();
  if (code == 0) Say("The container and its volumes are consistent.");
  else Say("The check found problems (exit code " + std::to_string(code) + ").");
  return code;
}
