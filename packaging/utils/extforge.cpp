// extforge -t ext2|ext3|ext4 [-L LABEL] DEVICE
// Makes a new ext file system on a partition with mke2fs. The GUI has asked
// the user to confirm that the partition's data goes.
#include <string>
#include <vector>

#include "ToolRunner.h"

const char* const tooling::kToolName = "extforge";

int tooling::ToolMain(const std::vector<std::string>& args) {
  using tooling::Say;
  std::string type, label;
  bool haveLabel = false;
  const size_t options = args.empty() ? 0 : args.size() - 1;
  for (size_t i = 0; i < options; ++i) {
    if (args[i] == "-t" && i + 1 < options) type = args[++i];
    else if (args[i] == "-L" && i + 1 < options) {
      label = args[++i];
      haveLabel = true;
    } else {
      Say("extforge: unknown option " + args[i]);
      return tooling::kToolUnusable;
    }
  }
  if (args.empty() || args.back().empty() || args.back()[0] == '-' ||
      (type != "ext2" && type != "ext3" && type != "ext4")) {
    Say("usage: extforge -t ext2|ext3|ext4 [-L LABEL] DEVICE");
    return tooling::kToolUnusable;
  }
  // The dialog allows 16 characters; mke2fs keeps the first 16 bytes of them.
  if (!tooling::LabelInRange("extforge", label, 64)) return tooling::kToolUnusable;
  const std::string maker = tooling::FindProgram({"mke2fs"});
  if (maker.empty()) {
    Say("extforge: mke2fs is not installed (Debian package e2fsprogs).");
    return tooling::kToolUnusable;
  }
  platform::ToolDevice device;
  if (!tooling::GrantDevice(args.back(), platform::ToolAccess::ReadWrite, device)) return tooling::kToolUnusable;
  // -F: the partition need not look like one to mke2fs (a loop device); it
  // still refuses one that is mounted.
  std::vector<std::string> command{maker, "-F", "-t", type};
  if (haveLabel) command.insert(command.end(), {"-L", label});
  command.push_back(device.path());
  Say("Formatting " + args.back() + " as " + type + " (" + device.path() + ").");
  return tooling::RunTool(command);
}
