// volforge [-f] [--type:N] [--nopercents] [-v:LABEL] DEVICE
// Makes a new APFS container with one volume on a partition with Debian's
// mkapfs; -v: names the volume. The other options of the format dialog ask
// for nothing mkapfs needs and are accepted as they are.
#include <string>
#include <vector>

#include "ToolRunner.h"

const char* const tooling::kToolName = "volforge";

int tooling::ToolMain(const std::vector<std::string>& args) {
  using tooling::Say;
  std::string label;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("-v:", 0) == 0) label = a.substr(3);
    else if (a.rfind("--type:", 0) == 0) {
      // Asks mkapfs for nothing, but a number the dialog never sends is no run of the dialog's.
      const std::string number = a.substr(7);
      if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(number) > 255) {
        Say("volforge: --type: takes a number from 0 to 255, not \"" + number + "\"");
        return tooling::kToolUnusable;
      }
    } else if (a != "-f" && a != "--nopercents") {
      Say("volforge: unknown option " + a);
      return tooling::kToolUnusable;
    }
  }
  if (args.empty() || args.back().empty() || args.back()[0] == '-') {
    Say("usage: volforge [-f] [--type:N] [--nopercents] [-v:LABEL] DEVICE");
    return tooling::kToolUnusable;
  }
  // An APFS volume's name holds at most 255 bytes of UTF-8.
  if (!tooling::LabelInRange("volforge", label, 255)) return tooling::kToolUnusable;
  const std::string maker = tooling::FindProgram({"mkapfs"});
  if (maker.empty()) {
    Say("volforge: mkapfs is not installed (Debian package apfsprogs).");
    return tooling::kToolUnusable;
  }
  platform::ToolDevice device;
  if (!tooling::GrantDevice(args.back(), platform::ToolAccess::ReadWrite, device)) return tooling::kToolUnusable;
  std::vector<std::string> command{maker};
  if (!label.empty()) command.insert(command.end(), {"-L", label});
  command.push_back(device.path());
  Say("Formatting " + args.back() + " as APFS (" + device.path() + ").");
  const int code = tooling::RunTool(command);
  if (code == 0) Say("The APFS container is made.");
  return code;
}
