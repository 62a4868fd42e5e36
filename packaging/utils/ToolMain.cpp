// The one main of every disk tool: each run is logged as it starts and as it
// ends, whoever started it, so that what a helper did as root for a user can
// be read afterwards.
#include <string>
#include <vector>

#include "ToolRunner.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  tooling::LogRun(tooling::kToolName, args, "started");
  const int code = tooling::ToolMain(args);
  tooling::LogRun(tooling::kToolName, args, "exit code " + std::to_string(code));
  return code;
}
