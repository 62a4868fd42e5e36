// The Updater program as users start it: which window each mode shows, and
// that automatic and manual checks run once per machine. The program runs
// under a temporary root against the HTTPS test server, on Qt's offscreen
// platform, and prints the states its window enters (TESSORY_UPDATER_TRACE).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "UpdateKey.h"
#include "UpdateTestServer.h"
#include "UpdaterApp.h"
#include "common/Registry.h"
#include "platform/tests/TempRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::u16string kTitle = u"Tessory by Corvane Software (Preview)";

// One run of the program; killed when it is still running at the end.
class UpdaterRun {
 public:
  // `withErrors`: standard error comes through the same pipe.
  explicit UpdaterRun(const std::vector<std::string>& switches,
                      const std::string& program = TESSORY_BINARY_DIR "/bin/Updater", bool withErrors = false) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (withErrors)
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_out = out[0];
  }
  ~UpdaterRun() {
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }

  // The next line the window printed; empty when the program ended or the time
  // ran out. The limits only catch a hang: under a sanitizer on a loaded
  // machine the program may take many seconds to start.
  std::string nextLine(std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return {};
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  // The exit code once it ended by itself within the limit, else -1.
  int exitCode(std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_exited = false;
  std::string m_buffer;
};

class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt's single-instance keys are ftok() numbers of files in TMPDIR: once a
    // test's folder is gone its inodes come back under other names, and what a
    // killed instance left would meet later tests' keys. A fresh IPC namespace
    // per test (the programs it starts inherit it) keeps them apart and takes
    // them away afterwards.
    if (::unshare(CLONE_NEWIPC) != 0) std::fprintf(stderr, "no IPC namespace of our own: %s\n", std::strerror(errno));
    // Whole stacks under LeakSanitizer, so that the offscreen plugin's leaks
    // are told by its name (Qt is built without frame pointers).
    if (const char* lsan = std::getenv("LSAN_OPTIONS"); lsan && *lsan && !std::strstr(lsan, "fast_unwind"))
      ::setenv("LSAN_OPTIONS", (std::string(lsan) + ":fast_unwind_on_malloc=0").c_str(), 1);
    std::string why = server.start();
    ASSERT_TRUE(why.empty()) << why;
    std::string xdg = root.path() + "/xdg";
    fs::create_directories(xdg);
    ::chmod(xdg.c_str(), 0700);
    for (auto [name, value] : {std::pair<const char*, std::string>{"TMPDIR", root.path()},
                               {"XDG_RUNTIME_DIR", xdg},
                               {"QT_QPA_PLATFORM", "offscreen"},
                               // Root's runs draw offscreen, and only when asked.
                               {"TESSORY_ROOT_HEADLESS", "1"},
                               {"TESSORY_UPDATER_TRACE", "1"},
                               {"ProgramData", root.path() + "/ProgramData"}})
      ::setenv(name, value.c_str(), 1);
    ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"version", u"1.4"), 0u);
    offerNothing();
  }
  void TearDown() override {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "TESSORY_UPDATER_TRACE", "ProgramData", "TESSORY_ROOT_HEADLESS"})
      ::unsetenv(name);
  }
  void offerNothing() { server.behave(R"({"mode": "answer", "status": 200, "body": "[]"})"); }
  void offerNewer() {
    server.behave(
        R"({"mode": "answer", "status": 200, "body": "[{\"published\": true, \"availableForAllLanguages\": true, )"
        R"(\"versionNumber\": \"2.0\", \"links\": [{\"link\": \"https://127.0.0.1/tessory_2.0_amd64.deb\"}], )"
        R"(\"banners\": []}]"})");
  }

  TempRoot root;
  UpdateTestServer server{root.path()};
};

TEST(UpdaterSwitches, ParsedExactlyAndCombined) {
  struct Case {
    QStringList args;
    bool manual, automatic;
  } cases[] = {
      {{}, false, true},
      {{"-ckup"}, true, false},
      {{"--download"}, true, false},
      {{"--bogus"}, false, true},
      {{"-CKUP", "--Download"}, false, true},  // exact and case-sensitive
      {{"x", "-ckup", "y"}, true, false},
  };
  for (const Case& c : cases) {
    UpdaterSwitches s = UpdaterApp::parseSwitches(c.args);
    EXPECT_EQ(s.manualCheck, c.manual) << c.args.join(' ').toStdString();
    EXPECT_EQ(s.automaticCheck, c.automatic) << c.args.join(' ').toStdString();
  }
}

TEST(UpdaterSwitches, WindowChoice) {
  using C = UpdaterWindowChoice;
  using O = CheckOutcome;
  auto sw = [](const QStringList& args) { return UpdaterApp::parseSwitches(args); };
  struct Case {
    QStringList args;
    bool another;
    O outcome;
    C choice;
  } cases[] = {
      {{}, false, O::NothingNewer, C::None},
      {{}, false, O::Offered, C::NewVersion},
      {{}, true, O::Offered, C::None},             // a second instance stays quiet
      {{}, false, O::Failed, C::None},             // an automatic check is quiet about failures
      {{}, false, O::NotConfigured, C::None},
      {{"-ckup"}, false, O::NothingNewer, C::UpToDate},
      {{"-ckup"}, false, O::Failed, C::UpdateError},  // never "up to date" without an answer
      {{"-ckup"}, false, O::NotConfigured, C::NotConfigured},
      {{"-ckup"}, false, O::Offered, C::NewVersion},
      {{"-ckup"}, true, O::Offered, C::None},
      {{"--download"}, true, O::Offered, C::NewVersion},  // the check that asked for it may still run
      {{"--download"}, false, O::Failed, C::UpdateError},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chooseUpdaterWindow(sw(c.args), c.another, c.outcome), c.choice)
        << c.args.join(' ').toStdString() << " another=" << c.another << " outcome=" << static_cast<int>(c.outcome);
}

TEST(UpdaterSwitches, CheckOutcome) {
  auto rec = [](bool read, const char* installed, const char* offered) {
    UpdateRecord r;
    r.answerRead = read;
    r.installedVersion = installed;
    r.newVersion = offered;
    return r;
  };
  struct Case {
    int transport, status;
    UpdateRecord record;
    CheckOutcome outcome;
  } cases[] = {
      {0, 200, rec(true, "1.4", ""), CheckOutcome::NothingNewer},
      {0, 200, rec(true, "1.4", "2.0"), CheckOutcome::Offered},
      {1, 0, rec(false, "1.4", ""), CheckOutcome::Failed},    // no connection, a stall
      {-1, 0, rec(false, "1.4", ""), CheckOutcome::Failed},   // nothing sent
      {0, 500, rec(false, "1.4", ""), CheckOutcome::Failed},
      {0, 200, rec(false, "1.4", ""), CheckOutcome::Failed},  // garbage from a 200
      {0, 200, rec(true, "", ""), CheckOutcome::NotConfigured},
      {1, 0, rec(false, "", ""), CheckOutcome::Failed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkOutcome(c.transport, c.status, c.record), c.outcome)
        << c.transport << " " << c.status << " read=" << c.record.answerRead << " installed=" << c.record.installedVersion;
}

TEST_F(UpdaterProgramTest, EachModeShowsItsWindow) {
  struct Case {
    std::vector<std::string> args;
    bool newer;
    bool reachable;
    const char* line;  // nullptr: no window, exit code 0
  } cases[] = {
      {{}, false, true, nullptr},
      {{"--bogus"}, false, true, nullptr},
      {{}, false, false, nullptr},
      {{}, true, true, "state showNewVersion"},
      {{"-ckup"}, false, false, "state showUpdateError"},
      {{"-ckup"}, true, true, "state showNewVersion"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what + (c.newer ? "newer" : "nothing newer") + (c.reachable ? "" : ", server unreachable"));
    c.newer ? offerNewer() : offerNothing();
    if (!c.reachable) ::setenv("TESSORY_UPDATE_URL", "https://127.0.0.1:1", 1);
    UpdaterRun run(c.args);
    if (c.line) {
      EXPECT_EQ(run.nextLine(), c.line);
    } else {
      EXPECT_EQ(run.exitCode(), 0);
      EXPECT_EQ(run.nextLine(1s), "");
    }
    if (!c.reachable) ::setenv("TESSORY_UPDATE_URL", server.origin().c_str(), 1);
  }
}

TEST_F(UpdaterProgramTest, ChecksRunOncePerMachine) {
  UpdaterRun first({"-ckup"});
  ASSERT_EQ(first.nextLine(), "state showUpToDate");
  offerNewer();
  {
    UpdaterRun second({});
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.nextLine(1s), "") << "a second check showed a window";
  }
  {
    UpdaterRun manual({"-ckup"});
    EXPECT_EQ(manual.exitCode(), 0);
    EXPECT_EQ(manual.nextLine(1s), "");
  }
}

// The install and uninstall steps an older version's hand-over and logon task
// started as root are gone: asked for one, root's updater (and a user's)
// refuses at once, shows no window and leaves the downloaded package alone;
// installing is the install helper's alone.
TEST_F(UpdaterProgramTest, TheOldRootInstallStepsAreGone) {
  const std::string work = root.path() + "/ProgramData/Tessory by Corvane Software (Preview)";
  fs::create_directories(work);
  const std::string package = work + "/tessory_2.0_amd64.deb";
  std::ofstream(package) << "the package an older hand-over would have installed";
  offerNewer();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--install"}, {"-i"}, {"--uninstall"}, {"-u"}, {"-ckup", "--install"}}) {
    SCOPED_TRACE(args.back());
    UpdaterRun run(args, TESSORY_BINARY_DIR "/bin/Updater", true);
    EXPECT_NE(run.nextLine().find("there is no install or uninstall step any more"), std::string::npos);
    EXPECT_EQ(run.exitCode(), 2);
    EXPECT_EQ(run.nextLine(1s), "") << "a window of root's";
    EXPECT_TRUE(fs::exists(package));
  }
}

TEST_F(UpdaterProgramTest, ATranslationBesideTheProgramNamesTheLanguage) {
  // A copy of the program with a German translation beside it, made by lrelease.
  std::string folder = root.path() + "/program";
  fs::create_directories(folder);
  fs::copy_file(TESSORY_BINARY_DIR "/bin/Updater", folder + "/Updater");
  std::ofstream(folder + "/updater_lang.ts")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE TS><TS version=\"2.1\" language=\"de\">"
         "<context><name>QObject</name><message><source>LANG</source><translation>DE</translation></message>"
         "</context></TS>";
  ASSERT_EQ(std::system(("lrelease -silent '" + folder + "/updater_lang.ts' -qm '" + folder + "/updater_lang.qm'").c_str()),
            0);
  // A release for German only: offered when, and only when, the language is DE.
  server.behave(
      R"({"mode": "answer", "status": 200, "body": "[{\"published\": true, \"availableForAllLanguages\": false, )"
      R"(\"languages\": [{\"code\": \"DE\"}], \"versionNumber\": \"2.0\", )"
      R"(\"links\": [{\"link\": \"https://127.0.0.1/tessory_2.0_amd64.deb\"}], \"banners\": []}]"})");
  {
    UpdaterRun english({});
    EXPECT_EQ(english.exitCode(), 0);
    EXPECT_EQ(english.nextLine(1s), "") << "offered to English";
  }
  UpdaterRun german({}, folder + "/Updater");
  EXPECT_EQ(german.nextLine(), "state showNewVersion");
}

TEST_F(UpdaterProgramTest, AKilledInstanceDoesNotSilenceTheNext) {
  {
    UpdaterRun first({"-ckup"});
    ASSERT_EQ(first.nextLine(), "state showUpToDate");
  }  // killed: its segment stays behind
  UpdaterRun next({"-ckup"});
  EXPECT_EQ(next.nextLine(), "state showUpToDate");
}

// What users saw as "You're up to date!" while nothing had been checked: every
// way the check can fail ends in the error window, and within the time-out.
TEST_F(UpdaterProgramTest, AFailedManualCheckShowsTheErrorWindow) {
  ::setenv("TESSORY_UPDATER_TIMEOUT_SECONDS", "2", 1);
  // A server that takes the connection and never says a word.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    const char* what;
    std::string url;  // empty: the test server
    const char* behaviour;
  } cases[] = {
      {"connection refused", "https://127.0.0.1:1", nullptr},
      {"silent server", silentUrl, nullptr},
      {"answer stalls", "", R"({"mode": "stall", "seconds": 300})"},
      {"status 500", "", R"({"mode": "answer", "status": 500, "body": "[]"})"},
      {"garbage", "", R"({"mode": "answer", "status": 200, "body": "<html>proxy login</html>"})"},
      {"empty answer", "", R"({"mode": "answer", "status": 200, "body": ""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.behaviour) server.behave(c.behaviour);
    if (!c.url.empty()) ::setenv("TESSORY_UPDATE_URL", c.url.c_str(), 1);
    UpdaterRun manual({"-ckup"});
    if (c.url == silentUrl) {
      // How long the updater holds the silent connection is its own limit,
      // whatever its start-up cost on a loaded machine: the product's 60 s
      // to connect, or the 2 s asked for.
      pollfd waiting{silent, POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, 120'000), 1) << "the updater never connected";
      const int connection = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(connection, 0);
      const auto accepted = std::chrono::steady_clock::now();
      char hello[4096];
      pollfd reading{connection, POLLIN, 0};
      while (::poll(&reading, 1, 120'000) == 1 && ::recv(connection, hello, sizeof hello, 0) > 0) {
      }
      EXPECT_LT(std::chrono::steady_clock::now() - accepted, 30s) << "the time-out was not shortened";
      ::close(connection);
    }
    EXPECT_EQ(manual.nextLine(120s), "state showUpdateError");
    ::setenv("TESSORY_UPDATE_URL", server.origin().c_str(), 1);
  }
  ::close(silent);
  ::unsetenv("TESSORY_UPDATER_TIMEOUT_SECONDS");

  // No installed version: nothing could be compared.
  ASSERT_EQ(platform::RegDeleteKey(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle)), 0u);
  offerNewer();
  UpdaterRun unconfigured({"-ckup"});
  EXPECT_EQ(unconfigured.nextLine(), "state showNotConfigured");
}

TEST_F(UpdaterProgramTest, WithoutADisplayItSaysSoAndEnds) {
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  struct Case {
    const char* display;
    const char* says;
  } cases[] = {{nullptr, "Updater: no display"}, {":97531", "Updater: cannot open the display \":97531\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "DISPLAY unset");
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    UpdaterRun run({"-ckup"}, TESSORY_BINARY_DIR "/bin/Updater", true);
    EXPECT_EQ(run.exitCode(), 1) << "killed by a signal, or ended well";
    std::string line = run.nextLine(1s);
    EXPECT_EQ(line.rfind(c.says, 0), 0u) << line;
    EXPECT_EQ(run.nextLine(1s), "") << "one line";
  }
  display.empty() ? ::unsetenv("DISPLAY") : ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The periodic check runs as the logged-on user, who can read the registry
// but not write it; "Install" then continues as root in "--download".
TEST_F(UpdaterProgramTest, TheCheckRunsAsAnOrdinaryUserAndTheElevatedOneDownloads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  offerNewer();
  // A temporary folder of that user's own for Qt's single-instance keys.
  std::string tmp = root.path() + "/user-tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  {
    UpdaterRun user({"--reuid=65534", "--regid=65534", "--clear-groups", TESSORY_BINARY_DIR "/bin/Updater"},
                    "/usr/bin/setpriv");
    EXPECT_EQ(user.nextLine(), "state showNewVersion") << "the user's check could not read the installed version";
  }
  ::setenv("TMPDIR", root.path().c_str(), 1);
  UpdaterRun elevated({"--download"});
  EXPECT_EQ(elevated.nextLine(), "state showNewVersion");
  EXPECT_EQ(elevated.nextLine(), "state showDownloading");
}

}  // namespace
