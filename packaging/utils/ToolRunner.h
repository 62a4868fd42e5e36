#pragma once
// What the disk-tool wrappers share: finding a Debian tool, granting it the
// partition the GUI names, running it with its output relayed in the form the
// GUI's output pane understands, and their exit codes.
#include <string>
#include <string_view>
#include <vector>

#include "platform/ToolDevice.h"

namespace tooling {

// Exit code of a wrapper that could not run its tool at all (bad arguments,
// a device that does not resolve, a missing program): the checkers' own
// "operational error".
inline constexpr int kToolUnusable = 8;

// One line on standard output, flushed at once (the GUI shows standard
// output only, as it comes).
void Say(const std::string& line);

// The first of the names found in PATH or in the system's sbin folders;
// empty when none is installed.
std::string FindProgram(std::initializer_list<const char*> names);

// Grants the partition named the GUI's way; false after saying why.
bool GrantDevice(std::string_view name, platform::ToolAccess access, platform::ToolDevice& device);

// Runs the program with the arguments, standard input empty, standard error
// merged into standard output, and waits. Carriage returns that redraw a
// progress line are relayed as backspaces over what the line showed, since
// the output pane erases with backspaces. SIGTERM, SIGINT and SIGHUP are
// passed on; the tool dies with the wrapper. The tool's exit code, 128 + the
// signal when it was killed, kToolUnusable when it could not be started.
int RunTool(const std::vector<std::string>& argv);

// Rewrites relayed output: "\r" becomes one backspace per character shown
// since the line began, other control bytes but line feed, tab and backspace
// are dropped. `column` carries the count across calls.
std::string CarriageReturnsToBackspaces(std::string_view chunk, size_t& column);

}  // namespace tooling
