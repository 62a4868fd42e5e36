// tessory-net start|stop CorvaneAPFSMounter: starts or stops the mount service
// the way the GUI's restart asks for it. Exit 0 when done, 2 when not.
// Under systemd (no TESSORY_ROOT, the unit installed) systemctl does the work;
// otherwise the service's status file and pid are used: stop is SIGTERM and a
// wait for STOPPED, start spawns corvane_service from beside this program,
// detached, and waits for RUNNING.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/PathFacts.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "platform/System.h"

namespace {

constexpr std::u16string_view kServiceName = u"CorvaneAPFSMounter";
constexpr char kDisplayName[] = "Corvane Mounter";
constexpr char kUnit[] = "corvane-service.service";
constexpr auto kWait = std::chrono::seconds(30);

int usage() {
  std::fprintf(stderr, "usage: tessory-net start|stop CorvaneAPFSMounter\n");
  return 2;
}

bool alive(int pid) { return platform::processExists(pid); }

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
  if (!platform::inspectPath("/run/systemd/system", true).exists) return false;
  return platform::runAndWait({"systemctl", "cat", kUnit}) == 0;
}

int viaSystemctl(const std::string& verb) {
  std::fflush(stdout);
  bool ok = platform::runAndWait({"systemctl", verb, kUnit}, {}, false) == 0;
  if (ok)
    std::printf("The %s service was %s successfully.\n", kDisplayName, verb == "start" ? "started" : "stopped");
  else
    std::printf("The %s service could not be %s.\n", kDisplayName, verb == "start" ? "started" : "stopped");
  return ok ? 0 : 2;
}

std::string programFolder() {
  std::string s = platform::programPath();
  if (s.empty()) return ".";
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
  if (!platform::askProcessToEnd(pid)) {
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
  // manager's PATH and the product's own TESSORY_ variables only, and none of
  // the caller's (a GUI's) descriptors, signal settings or working folder.
  std::vector<std::string> environment{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (std::string& entry : platform::environmentEntries("TESSORY_")) environment.push_back(std::move(entry));
  std::fflush(stdout);
  int child = platform::startLikeServiceManager(program, environment);
  if (child < 0) {
    std::printf("The %s service could not be started.\n", kDisplayName);
    return 2;
  }
  std::printf("The %s service is starting.", kDisplayName);
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::childHasEnded(child)) break;  // ended before it ran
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
