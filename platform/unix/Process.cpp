/*
 * Starts programs, waits for them and asks about processes by id. The simpler starts share spawn,
 * whose child is then reaped by a background thread or by the caller's own wait. The two functions
 * that need their own steps between fork and exec do the fork themselves and prepare their
 * argument arrays beforehand. Output forwarding also shares g_forwardTo with a signal handler, and
 * that variable has room for one child at a time.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// posix_spawnp with standard input from `input`, else /dev/null; -1 when it
// did not start.
pid_t spawn(const std::vector<std::string>& args, const std::string& folder, bool quiet, bool ownSession,
            int input = -1) {
  if (args.empty() || args[0].empty()) return -1;
  // argv needs writable, null-terminated strings; the copy owns them and must live until
  // posix_spawnp returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0)
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own separates the child from our controlling terminal and process group.
  if (ownSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of -1, so success is rc == 0.
  return rc == 0 ? pid : -1;
}

}  // namespace

bool startDetached(const std::vector<std::string>& args, const std::string& folder) {
  pid_t pid = spawn(args, folder, false, true);
  if (pid < 0) return false;
  // The thread exists only to reap the child, which would otherwise stay a zombie after ending.
  // True therefore means started, not finished.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

int runAndWait(const std::vector<std::string>& args, const std::string& folder, bool quiet) {
  return runWithInput(args, -1, folder, quiet);
}

int runWithInput(const std::vector<std::string>& args, int input, const std::string& folder, bool quiet) {
  pid_t pid = spawn(args, folder, quiet, false, input);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit code is 0 to 255, so a program calling exit(-1) yields 255 and cannot be mistaken for
  // -1, which covers a failed start, a failed wait or death by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the child exactly the environment passed in, none of ours. A failed chdir or exec still
// returns a pid here and shows only as exit code 127. The caller has to reap the child, for
// instance through childHasEnded.
int startLikeServiceManager(const std::string& program, const std::vector<std::string>& environment) {
  if (program.empty()) return -1;
  std::vector<std::string> entries = environment;
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  // sysconf gives -1 when there is no fixed limit; the floor of 1024 still leaves the loop below a
  // range to close.
  const int lastDescriptor = static_cast<int>(std::max(::sysconf(_SC_OPEN_MAX), 1024L));
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Descriptors without close-on-exec would pass into the program. This also closes null itself
    // when it was opened as 3 or higher.
    for (int fd = 3; fd < lastDescriptor; ++fd) ::close(fd);
    // Blocked signals and ignored ones survive exec, so both are reset. The attempts on SIGKILL
    // and SIGSTOP fail harmlessly.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(127);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return child;
}

// WNOHANG returns at once. The call that reports true also reaps the child, so asking again for
// the same pid gives false.
bool childHasEnded(int pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid;
}

int ownProcessId() { return static_cast<int>(::getpid()); }

bool makeStandardInput(int fd) { return ::dup2(fd, STDIN_FILENO) >= 0; }

// Signal 0 checks without sending anything, and EPERM means the process exists but is not ours to
// signal. The pid > 0 test matters because kill treats 0 and negative numbers as groups of
// processes.
bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool askProcessToEnd(int pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

std::vector<std::string> environmentEntries(std::string_view prefix) {
  std::vector<std::string> entries;
  for (char** variable = environ; variable && *variable; ++variable)
    if (std::string_view(*variable).starts_with(prefix)) entries.emplace_back(*variable);
  return entries;
}

namespace {

volatile sig_atomic_t g_forwardTo = 0;

void forwardSignal(int signal) {
  // Zero means no child; without the test, kill would signal our whole process group.
  if (g_forwardTo > 0) ::kill(g_forwardTo, signal);
}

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

// Runs args[0], a path since execv does not search PATH, and passes its mixed standard output and
// error to onOutput in pieces that may split a line or a character.
int runForwardingOutput(const std::vector<std::string>& args,
                        const std::function<void(std::string_view piece)>& onOutput, std::string& startError,
                        int unrunnableCode) {
  startError.clear();
  if (args.empty()) return -1;
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    startError = std::strerror(errno);
    return -1;
  }
  // A pipe that tells the parent exec failed (it closes on a successful exec).
  int execReport[2];
  if (::pipe2(execReport, O_CLOEXEC) != 0) {
    closeBoth(output);
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    startError = std::strerror(errno);
    closeBoth(output);
    closeBoth(execReport);
    return -1;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is armed only from prctl on. If the parent ended before that, the child
    // already has another parent and must leave by itself.
    if (::getppid() != parent) ::_exit(unrunnableCode);
    // Every descriptor of ours is close-on-exec: the program gets only its
    // standard three, never a device we hold or our own pipes.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) placeAt(null, STDIN_FILENO);
    placeAt(output[1], STDOUT_FILENO);
    placeAt(output[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    const int error = errno;
    (void)!::write(execReport[1], &error, sizeof error);
    ::_exit(unrunnableCode);
  }
  g_forwardTo = child;
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::close(output[1]);
  ::close(execReport[1]);
  // Our copies of the write ends are closed by now; while one stayed open, the reads below would
  // never see the end. A successful exec gives 0 bytes here, a failed one a whole int holding its
  // errno.
  int execError = 0;
  ssize_t got;
  do got = ::read(execReport[0], &execError, sizeof execError);
  while (got < 0 && errno == EINTR);
  ::close(execReport[0]);
  const bool execFailed = got == sizeof execError;
  if (execFailed) startError = std::strerror(execError);

  char buffer[4096];
  // Drains the pipe before waiting, since a child blocked on a full pipe would never exit. The
  // loop ends once every holder of the write end has closed it, including the child's own
  // children.
  for (;;) {
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    onOutput(std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(output[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_forwardTo = 0;
  if (execFailed) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child ended by SIGTERM, number 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace platform
