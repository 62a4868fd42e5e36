#include "ToolRunner.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "enginehost/LocalDriveLayout.h"

namespace tooling {

namespace {

volatile sig_atomic_t g_child = 0;

void forwardSignal(int signal) {
  if (g_child > 0) ::kill(g_child, signal);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void closeBoth(const int (&fds)[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// In the child before exec: makes `fd` the descriptor `target` and keeps it
// open across exec (dup2 alone leaves the close-on-exec flag set when the two
// are already the same descriptor).
void placeAt(int fd, int target) {
  if (fd == target) ::fcntl(target, F_SETFD, 0);
  else ::dup2(fd, target);
}

}  // namespace

void Say(const std::string& line) { writeAll(STDOUT_FILENO, line + "\n"); }

std::string FindProgram(std::initializer_list<const char*> names) {
  std::string folders = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH"); path && *path) folders = std::string(path) + ":" + folders;
  for (const char* name : names) {
    size_t start = 0;
    while (start <= folders.size()) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      const std::string folder = folders.substr(start, end - start);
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

std::string CarriageReturnsToBackspaces(std::string_view chunk, size_t& column) {
  std::string out;
  out.reserve(chunk.size());
  for (char c : chunk) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out.append(column, '\b');
      column = 0;
    } else if (c == '\n') {
      out += c;
      column = 0;
    } else if (c == '\b') {
      out += c;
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
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    Say(std::string("Cannot run ") + argv[0] + ": " + std::strerror(errno));
    return kToolUnusable;
  }
  // A pipe that tells the parent exec failed (it closes on a successful exec).
  int execReport[2];
  if (::pipe2(execReport, O_CLOEXEC) != 0) {
    closeBoth(output);
    return kToolUnusable;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    Say(std::string("Cannot run ") + argv[0] + ": " + std::strerror(errno));
    closeBoth(output);
    closeBoth(execReport);
    return kToolUnusable;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kToolUnusable);
    // Every descriptor of ours is close-on-exec: the tool gets only its
    // standard three, never the loop device we hold or our own pipes.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) placeAt(null, STDIN_FILENO);
    placeAt(output[1], STDOUT_FILENO);
    placeAt(output[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    const int error = errno;
    (void)!::write(execReport[1], &error, sizeof error);
    ::_exit(kToolUnusable);
  }
  g_child = child;
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::close(output[1]);
  ::close(execReport[1]);
  int execError = 0;
  ssize_t got;
  do got = ::read(execReport[0], &execError, sizeof execError);
  while (got < 0 && errno == EINTR);
  ::close(execReport[0]);
  if (got == sizeof execError) Say("Cannot run " + argv[0] + ": " + std::strerror(execError));

  char buffer[4096];
  size_t column = 0;
  for (;;) {
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writeAll(STDOUT_FILENO, CarriageReturnsToBackspaces(std::string_view(buffer, static_cast<size_t>(n)), column));
  }
  ::close(output[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  if (got == sizeof execError) return kToolUnusable;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kToolUnusable;
}

}  // namespace tooling
