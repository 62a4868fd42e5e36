/*
 * Carries a disk tool from its checks to the finished run. A tool looks its program up with
 * FindProgram, fills a device through GrantDevice, builds the command from that device's path and
 * hands it to RunTool, which sends each piece of output through CarriageReturnsToBackspaces.
 * GrantDevice, LabelInRange and RunTool report trouble through Say, while FindProgram and LogRun
 * stay silent, so a caller has to report an empty path itself. No state outlives a call; the
 * column count belongs to one run.
 */
#include "ToolRunner.h"

#include <ctime>
#include <cstdlib>

#include "enginehost/LocalDriveLayout.h"
#include "platform/File.h"
#include "platform/PathFacts.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/User.h"

namespace tooling {

namespace {

bool executable(const std::string& path) { return platform::isExecutable(path); }

}  // namespace

void Say(const std::string& line) { platform::writeStandardOutput(line + "\n"); }

std::string FindProgram(std::initializer_list<const char*> names) {
  std::string folders = "/usr/sbin:/sbin:/usr/bin:/bin";
  // PATH goes in front, so its folders win over the system ones; unset or empty, it adds nothing.
  if (const char* path = std::getenv("PATH"); path && *path) folders = std::string(path) + ":" + folders;
  // Names are the outer loop: an earlier name found in the last folder still beats a later name in
  // the first.
  for (const char* name : names) {
    size_t start = 0;
    while (start <= folders.size()) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      const std::string folder = folders.substr(start, end - start);
      // Empty and relative entries are skipped, so the result never depends on the current folder.
      if (!folder.empty() && folder[0] == '/' && executable(folder + "/" + name)) return folder + "/" + name;
      start = end + 1;
    }
  }
  return {};
}

bool GrantDevice(std::string_view name, platform::ToolAccess access, platform::ToolDevice& device) {
  std::string error;
  if (platform::ResolveToolDevice(name, access, LocateDrivePartition, device, &error)) return true;
  Say("Cannot use the device " + std::string(name) + ": " + error + ".");
  return false;
}

bool StartedForAUser() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

bool LabelInRange(const char* tool, std::string_view label, size_t limit) {
  if (label.size() > limit) {
    Say(std::string(tool) + ": the label is longer than " + std::to_string(limit) + " bytes");
    return false;
  }
  // The cast keeps UTF-8 bytes from 0x80 up from turning negative where char is signed, which
  // would reject them as control characters.
  for (char c : label)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      Say(std::string(tool) + ": the label holds a control character");
      return false;
    }
  return true;
}

void LogRun(const char* tool, const std::vector<std::string>& args, const std::string& what) {
  if (platform::makeDirectories(platform::logDirectory(), 0755) != 0) return;
  const std::string path = platform::logDirectory() + "/helpers.log";
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const char* user = std::getenv("PKEXEC_UID");
  // An empty variable counts as unset; with neither set, the process's own invoking user is
  // logged.
  if (!user || !*user) user = std::getenv("SUDO_UID");
  std::string line = std::string(stamp) + " pid " + std::to_string(platform::ownProcessId()) + " for uid " +
                     (user && *user ? user : std::to_string(platform::invokingUserId())) + ": " + tool;
  // One line each: a control character in an argument cannot start a false one.
  for (const std::string& arg : args) {
    line += " '";
    // Quotes are replaced too, so an argument cannot appear to end early: a'b is logged as 'a?b'.
    for (char c : arg) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\'' ? '?' : c;
    line += "'";
  }
  line += ": " + what + "\n";
  platform::appendToPrivateFile(path, line);
}

std::string CarriageReturnsToBackspaces(std::string_view chunk, size_t& column) {
  std::string out;
  out.reserve(chunk.size());
  for (char c : chunk) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      // With column at 0, "50%\r60%" gives "50%", three backspaces and "60%", leaving column at 3
      // for the next chunk.
      out.append(column, '\b');
      column = 0;
    } else if (c == '\n') {
      out += c;
      column = 0;
    } else if (c == '\b') {
      out += c;
      // The count is unsigned, so going below 0 would wrap to a huge number of backspaces at the
      // next carriage return.
      if (column > 0) --column;
    } else if (byte < 0x20 && c != '\t') {
      // Other control bytes (e2fsck brackets its progress bar with ^A and ^B)
      // would show as boxes in the pane.
    } else {
      out += c;
      if ((byte & 0xC0) != 0x80) ++column;  // one per character, not per UTF-8 byte
    }
  }
  return out;
}

int RunTool(const std::vector<std::string>& argv) {
  if (argv.empty()) return kToolUnusable;
  // Kept outside the callback because a progress line may arrive split over several pieces.
  size_t column = 0;
  std::string why;
  const int result = platform::runForwardingOutput(
      argv,
      [&](std::string_view piece) { platform::writeStandardOutput(CarriageReturnsToBackspaces(piece, column)); },
      why, kToolUnusable);
  // A negative result means there is no exit code to pass on; it becomes kToolUnusable.
  if (result >= 0) return result;
  if (!why.empty()) Say("Cannot run " + argv[0] + ": " + why);
  return kToolUnusable;
}

}  // namespace tooling
