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

// True when a user had this program started with root's rights for them
// (pkexec or sudo say who): it then takes no file name from that user, only
// what they handed over already open.
bool StartedForAUser();

// A label a tool passes on to a format program: at most `limit` bytes of
// UTF-8 and no control characters. False after saying why.
bool LabelInRange(const char* tool, std::string_view label, size_t limit);

// Appends one line to $LOG/helpers.log (made 0600, never through a link):
// the time, the user the run is for, the tool, its arguments and `what`.
// Nothing is said when the log cannot be written.
void LogRun(const char* tool, const std::vector<std::string>& args, const std::string& what);

// Rewrites relayed output: "\r" becomes one backspace per character shown
// since the line began, other control bytes but line feed, tab and backspace
// are dropped. `column` carries the count across calls.
std::string CarriageReturnsToBackspaces(std::string_view chunk, size_t& column);

// Each tool's own work, called by the shared main (ToolMain.cpp), which logs
// the start and the exit code of every run. kToolName is the tool's name.
int ToolMain(const std::vector<std::string>& args);
extern const char* const kToolName;

}  // namespace tooling
