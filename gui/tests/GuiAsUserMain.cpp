// The main of the GUI's end-to-end programs on a real X server. Started as
// root (as CI starts every test), it runs the tests as an ordinary user made
// for the run, in an active local session that a real polkitd on a private
// bus knows, as the desktop runs the GUI; it stays root itself only to start,
// stop and clear away the services the tests ask for (see rootAgent()).
// TESSORY_GUI_TESTS_AS_ROOT=1 runs them as root, for a test that needs it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/ServiceHarness.h"
#include "service/tests/PolkitHarness.h"

namespace {

using namespace service_test;

bool isServiceFolder(const std::string& path) {
  return path.rfind("/tmp/tessory-service-", 0) == 0 && path.find("/..") == std::string::npos &&
         path.find('\'') == std::string::npos && path.find('/', 5) == std::string::npos;
}

// Answers the tests' requests until they end. Only the service is started,
// only services it started are stopped, only service roots are cleared.
void serveTests(int fd, pid_t tests, uid_t runner, gid_t runnerGroup) {
  std::set<pid_t> services;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) == 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(tests), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == tests)
        break;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::vector<std::string> words;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const size_t end = std::find(buffer + at, buffer + n, '\0') - buffer;
      words.emplace_back(buffer + at, end - at);
      at = end + 1;
    }
    long answer = -1;
    const pid_t pid = words.size() >= 2 ? static_cast<pid_t>(std::atol(words[1].c_str())) : -1;
    const bool ours = services.count(pid) != 0;
    if (words.size() == 4 && words[0] == "start" && words[1] == kService && isServiceFolder(words[2])) {
      ::setenv("TESSORY_ROOT", words[2].c_str(), 1);
      ::setenv("TESSORY_DRIVES", words[3].c_str(), 1);
      const pid_t started = spawnProgram({kService});
      if (started > 0) services.insert(started);
      answer = started;
    } else if (words.size() == 2 && words[0] == "ended" && ours) {
      answer = ::waitpid(pid, nullptr, WNOHANG) == pid ? 1 : 0;
      if (answer == 1) services.erase(pid);
    } else if (words.size() == 3 && words[0] == "stop" && ours) {
      ::kill(pid, SIGTERM);
      answer = waitExit(pid, std::chrono::milliseconds(std::atol(words[2].c_str())));
      if (answer == -1) {
        ::kill(pid, SIGKILL);
        waitExit(pid);
      }
      services.erase(pid);
    } else if (words.size() == 2 && words[0] == "kill" && ours) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
      services.erase(pid);
      answer = 0;
    } else if (words.size() == 2 && words[0] == "own" && isServiceFolder(words[1])) {
      // The root becomes root's; the user gets its runtime folder there.
      const std::string user = std::to_string(runner);
      const std::string own = words[1] + "/run/user/" + user;
      answer = std::system(("chown 0:0 '" + words[1] + "' && mkdir -p -m 0700 '" + own + "' && chown " + user + ":" +
                            std::to_string(runnerGroup) + " '" + own + "'")
                               .c_str());
    } else if (words.size() == 2 && words[0] == "clear" && isServiceFolder(words[1])) {
      answer = std::system(("umount -l '" + words[1] + "'/media/tessory/* 2>/dev/null; rm -rf '" + words[1] + "'")
                               .c_str());
    }
    const std::string reply = std::to_string(answer);
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  for (pid_t pid : services) {
    ::kill(pid, SIGTERM);
    if (waitExit(pid) == -1) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
    }
  }
}

int runAsDesktopUser(char** argv) {
  TestUser user("gui");
  if (!user.valid()) {
    std::fprintf(stderr, "useradd failed: the tests need an ordinary user\n");
    return 1;
  }
  PrivatePolkit polkit;
  // Beyond what an active session may do on its own, the administrator lets
  // this user rescan a disk and change settings without a password.
  for (const char* action : {"com.corvane.tessory.service-refresh", "com.corvane.tessory.service-settings",
                             "com.corvane.tessory.volume-settings"})
    polkit.allow(user, action);
  if (!polkit.start() || !polkit.addActiveSession(user)) {
    std::fprintf(stderr, "no polkitd or no session for the tests' user\n");
    return 1;
  }
  char tmpl[] = "/tmp/tessory-gui-user-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  for (const char* sub : {"/config", "/data", "/cache"}) std::filesystem::create_directories(home + sub);
  // The X server's key, for the user's GUI to reach the display.
  if (const char* key = std::getenv("XAUTHORITY"); key && *key)
    std::filesystem::copy_file(key, home + "/.Xauthority", std::filesystem::copy_options::overwrite_existing);
  const std::string own = "chown -R " + std::to_string(user.uid()) + ":" + std::to_string(user.gid()) + " '" + home +
                          "' && chmod -R go-rwx '" + home + "'";
  if (std::system(own.c_str()) != 0) return 1;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  const pid_t tests = ::fork();
  if (tests < 0) return 1;
  if (tests == 0) {
    std::ofstream(polkit.sessionGroup() + "/cgroup.procs") << ::getpid() << std::flush;
    ::fcntl(pair[1], F_SETFD, 0);
    ::setenv("TESSORY_TEST_ROOT_AGENT", std::to_string(pair[1]).c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    if (std::getenv("XAUTHORITY")) ::setenv("XAUTHORITY", (home + "/.Xauthority").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
        ::setresuid(user.uid(), user.uid(), user.uid()) != 0)
      std::_Exit(126);
    ::execv("/proc/self/exe", argv);
    std::_Exit(127);
  }
  ::close(pair[1]);
  serveTests(pair[0], tests, user.uid(), user.gid());
  ::close(pair[0]);
  int status = 0;
  ::waitpid(tests, &status, 0);
  std::filesystem::remove_all(home);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  const char* asRoot = std::getenv("TESSORY_GUI_TESTS_AS_ROOT");
  if (::geteuid() == 0 && rootAgent() < 0 && !listing && !(asRoot && std::strcmp(asRoot, "1") == 0))
    return runAsDesktopUser(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
