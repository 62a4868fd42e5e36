/*
 * Runs installer command lines with a Debian system's own tools, and arranges deletions and
 * restarts. A command line is split into words and an msiexec call is rewritten into a dpkg one,
 * while other programs run as given, less the ignored options; the exit status and a marker file
 * then decide the result. Paths to delete at the next start become lines of a tmpfiles.d file. A
 * non-empty tessoryRoot() moves the dpkg run, the marker and that file below it, and rules out apt
 * and systemctl.
 */
#include "platform/Installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"
#include "platform/Process.h"

namespace platform {

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool isIgnoredOption(const std::string& word) { return word == "/qr" || word == "/norestart"; }

std::vector<std::string> dpkgCommand() {
  std::vector<std::string> args = {"dpkg"};
  std::string root = tessoryRoot();
  if (!root.empty()) {
    args.push_back("--root=" + root);
    args.push_back("--force-not-root");
    args.push_back("--force-script-chrootless");
  }
  return args;
}

// The program to run for a line, or empty when the line is not understood.
std::vector<std::string> programFor(std::vector<std::string> words, bool& installs) {
  installs = false;
  // The search starts after the first word, so the program itself is never dropped; the empty case
  // keeps the start from passing the end.
  words.erase(std::remove_if(words.begin() + (words.empty() ? 0 : 1), words.end(), isIgnoredOption), words.end());
  if (words.empty()) return {};
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole word is the
  // name.
  std::string name = words[0].substr(words[0].find_last_of('/') + 1);
  if (name != "msiexec") return words;
  if (words.size() != 3 || words[2].empty()) return {};
  std::vector<std::string> args = dpkgCommand();
  if (words[1] == "/i") {
    installs = true;
    // The "--" ends dpkg's options: a package path starting with a dash is not read as one.
    args.insert(args.end(), {"--install", "--", words[2]});
  } else if (words[1] == "/x") {
    args.insert(args.end(), {"--remove", "--", words[2]});
  } else {
    return {};
  }
  return args;
}

// Missing dependencies of a package dpkg could not configure are fetched the
// way apt does it for a local package; never under a private root. apt may
// settle things by removing the package instead, so only a second dpkg run
// that succeeds counts.
bool completeDependencies(const std::vector<std::string>& install, const std::string& folder) {
  if (!tessoryRoot().empty()) return false;
  return runAndWait({"apt-get", "-y", "-f", "install"}, folder) == 0 && runAndWait(install, folder) == 0;
}

}  // namespace

int RunInstaller(const std::string& commandLine, const std::string& folder) {
  if (std::count(commandLine.begin(), commandLine.end(), '"') % 2 != 0) return INSTALLER_FAILURE;
  bool installs = false;
  std::vector<std::string> args = programFor(splitCommandLine(commandLine), installs);
  if (args.empty()) return INSTALLER_FAILURE;
  std::string marker = tessoryRoot() + "/run/reboot-required";
  // Looked up before the run, so that a marker left by an earlier installation does not make this
  // one report a restart.
  bool markedBefore = exists(marker);
  int status = runAndWait(args, folder);
  if (status != 0 && !(installs && completeDependencies(args, folder))) return INSTALLER_FAILURE;
  return !markedBefore && exists(marker) ? INSTALLER_RESTART_REQUIRED : INSTALLER_SUCCESS;
}

bool DeleteAtRestart(const std::string& path, bool folder) {
  if (path.empty() || path[0] != '/') return false;
  // Entries are one to a line, so a line break in the path would split this one in two.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  std::string root = tessoryRoot();
  std::string target = path;
  // The slash after the root has to match too: with root /r, /r/var/x becomes /var/x, but /rx/y
  // stays whole.
  if (!root.empty() && target.compare(0, root.size(), root) == 0 && target.size() > root.size() &&
      target[root.size()] == '/')
    target.erase(0, root.size());
  // Quoted, so that blanks stay in the path; '%' would start a specifier.
  std::string field = "\"";
  for (char c : target) {
    if (c == '"' || c == '\\') field += '\\';
    field += c;
    if (c == '%') field += '%';
  }
  field += '"';
  // "R" removes a folder with its contents, "r" a file or an empty folder.
  std::string line = std::string(folder ? "R " : "r ") + field;

  std::string directory = root + "/etc/tmpfiles.d";
  if (makeDirectories(directory, 0755) != 0) return false;
  std::string file = directory + "/tessory-updater.conf";
  {
    std::ifstream in(file);
    for (std::string existing; std::getline(in, existing);)
      if (existing == line) return true;
  }
  std::ofstream out(file, std::ios::app);
  // Flushed before the answer, so that a full disk is reported as a failure.
  return out && (out << line << '\n') && out.flush();
}

bool RequestRestart() {
  const char* command = std::getenv("TESSORY_RESTART_COMMAND");
  if (command && *command) return runAndWait({"/bin/sh", "-c", command}, {}, false) == 0;
  if (!tessoryRoot().empty()) return false;
  return runAndWait({"systemctl", "reboot"}) == 0;
}

}  // namespace platform
