// tessory-net start|stop CorvaneAPFSMounter: starts or stops the mount service
// the way the GUI's restart asks for it. Exit 0 when done, 2 when not.
// Under systemd (no TESSORY_ROOT, the unit installed) systemctl does the work;
// otherwise the service's status file and pid are used: stop is SIGTERM and a
// wait for STOPPED, start spawns corvane_service from beside this program,
// detached, and waits for RUNNING.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "platform/ServiceControl.h"

extern char** environ;

namespace {

constexpr std::u16string_view kServiceName = u"CorvaneAPFSMounter";
constexpr char kDisplayName[] = "Corvane Mounter";
constexpr char kUnit[] = "corvane-service.service";
constexpr auto kWait = std::chrono::seconds(30);

int usage() {
  std::fprintf(stderr, "usage: tessory-net start|stop CorvaneAPFSMounter\n");
  return 2;
}

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The pid of the running service, or 0.
int runningPid() {
  uint32_t state = 0;
  int pid = 0;
  if (!platform::readServiceStatusFile(kServiceName, state, pid)) return 0;
  if (state == platform::SERVICE_STOPPED || !alive(pid)) return 0;
  return pid;
}

bool underSystemd() {
  if (!platform::tessoryRoot().empty()) return false;
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0) return false;
  std::string probe = std::string("systemctl cat ") + kUnit + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

int viaSystemctl(const std::string& verb) {
  std::string command = "systemctl " + verb + " " + kUnit;
  int rc = std::system(command.c_str());
  bool ok = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  if (ok)
    std::printf("The %s service was %s successfully.\n", kDisplayName, verb == "start" ? "started" : "stopped");
  else
    std::printf("The %s service could not be %s.\n", kDisplayName, verb == "start" ? "started" : "stopped");
  return ok ? 0 : 2;
}

std::string programFolder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, static_cast<size_t>(n));
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

int stopService() {
  int pid = runningPid();
  if (pid == 0) {
    std::printf("The %s service is not started.\n", kDisplayName);
    return 2;
  }
  std::printf("The %s service is stopping.", kDisplayName);
  std::fflush(stdout);
  if (::kill(pid, SIGTERM) != 0) {
    std::printf("\nThe %s service could not be stopped.\n", kDisplayName);
    return 2;
  }
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t state = 0;
    int statusPid = 0;
    bool read = platform::readServiceStatusFile(kServiceName, state, statusPid);
    if (!alive(pid) || (read && state == platform::SERVICE_STOPPED && statusPid == pid)) {
      std::printf("\nThe %s service was stopped successfully.\n", kDisplayName);
      return 0;
    }
    std::printf(".");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("\nThe %s service could not be stopped.\n", kDisplayName);
  return 2;
}

int startService() {
  if (runningPid() != 0 || platform::isServiceInstanceRunning(kServiceName)) {
    std::printf("The requested service has already been started.\n");
    return 2;
  }
  std::string program = programFolder() + "/corvane_service";
  // The service starts as its systemd unit would start it, whoever asks: the
  // manager's PATH and the product's own TESSORY_ variables only, "/" as
  // working folder, umask 022, no signal blocked or ignored, no descriptor
  // of the caller's (a GUI's) but /dev/null as standard input and outputs,
  // in a session of its own. Everything is prepared before the fork.
  std::vector<std::string> environment{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (char** variable = environ; variable && *variable; ++variable)
    if (std::string_view(*variable).starts_with("TESSORY_")) environment.emplace_back(*variable);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  const int lastDescriptor = static_cast<int>(std::max(::sysconf(_SC_OPEN_MAX), 1024L));
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) {
    std::printf("The %s service could not be started.\n", kDisplayName);
    return 2;
  }
  if (child == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    for (int fd = 3; fd < lastDescriptor; ++fd) ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(127);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  std::printf("The %s service is starting.", kDisplayName);
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) break;  // ended before it ran
    uint32_t state = 0;
    int pid = 0;
    if (platform::readServiceStatusFile(kServiceName, state, pid) && pid == child &&
        state == platform::SERVICE_RUNNING) {
      std::printf("\nThe %s service was started successfully.\n", kDisplayName);
      return 0;
    }
    std::printf(".");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("\nThe %s service could not be started.\n", kDisplayName);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string verb = argv[1];
  std::string name = argv[2];
  if (verb != "start" && verb != "stop") return usage();
  if (name != "CorvaneAPFSMounter") {
    std::printf("The service name is invalid.\n");
    return 2;
  }
  if (underSystemd()) return viaSystemctl(verb);
  return verb == "start" ? startService() : stopService();
}
