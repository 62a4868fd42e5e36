// The Updater program as users start it: which window each mode shows, and
// that automatic and manual checks run once per machine. The program runs
// under a temporary root against the HTTPS test server, on Qt's offscreen
// platform, and prints the states its window enters (TESSORY_UPDATER_TRACE).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
  explicit UpdaterRun(const std::vector<std::string>& switches,
                      const std::string& program = TESSORY_BINARY_DIR "/bin/Updater") {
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

  // The next line the window printed; empty when the program ended or the time ran out.
  std::string nextLine(std::chrono::milliseconds limit = 20s) {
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
  int exitCode(std::chrono::milliseconds limit = 20s) {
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
                               {"TESSORY_UPDATER_TRACE", "1"},
                               {"ProgramData", root.path() + "/ProgramData"}})
      ::setenv(name, value.c_str(), 1);
    ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"version", u"1.4"), 0u);
    offerNothing();
  }
  void TearDown() override {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "TESSORY_UPDATER_TRACE", "ProgramData"}) ::unsetenv(name);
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
    bool install, uninstall, manual, automatic;
  } cases[] = {
      {{}, false, false, false, true},
      {{"-i"}, true, false, false, false},
      {{"--install"}, true, false, false, false},
      {{"-u"}, false, true, false, false},
      {{"--uninstall"}, false, true, false, false},
      {{"-ckup"}, false, false, true, false},
      {{"-u", "-i"}, true, true, false, false},
      {{"--bogus"}, false, false, false, true},
      {{"-CKUP", "--Install", "-i "}, false, false, false, true},  // exact and case-sensitive
      {{"x", "-ckup", "y"}, false, false, true, false},
  };
  for (const Case& c : cases) {
    UpdaterSwitches s = UpdaterApp::parseSwitches(c.args);
    EXPECT_EQ(s.installMode, c.install) << c.args.join(' ').toStdString();
    EXPECT_EQ(s.uninstallMode, c.uninstall) << c.args.join(' ').toStdString();
    EXPECT_EQ(s.manualCheck, c.manual) << c.args.join(' ').toStdString();
    EXPECT_EQ(s.automaticCheck, c.automatic) << c.args.join(' ').toStdString();
  }
}

TEST(UpdaterSwitches, WindowChoice) {
  using C = UpdaterWindowChoice;
  auto sw = [](const QStringList& args) { return UpdaterApp::parseSwitches(args); };
  struct Case {
    QStringList args;
    bool another, answerEmpty, newVersionEmpty;
    C choice;
  } cases[] = {
      {{}, false, false, true, C::None},            // nothing newer
      {{}, false, false, false, C::NewVersion},
      {{}, true, false, false, C::None},            // a second instance stays quiet
      {{}, false, true, true, C::None},             // server unreachable
      {{"-ckup"}, false, true, true, C::UpToDate},
      {{"-ckup"}, false, false, false, C::NewVersion},
      {{"-ckup"}, true, false, false, C::None},
      {{"-i"}, true, true, true, C::Installing},    // install ignores the instance test
      {{"-u"}, true, false, false, C::Uninstalling},
      {{"-u", "-i"}, false, false, false, C::Installing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chooseUpdaterWindow(sw(c.args), c.another, c.answerEmpty, c.newVersionEmpty), c.choice)
        << c.args.join(' ').toStdString() << " another=" << c.another;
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
      {{"-ckup"}, false, false, "state showUpToDate"},
      {{"-ckup"}, true, true, "state showNewVersion"},
      {{"-u", "-i"}, false, true, "state showBusy Installing..."},
      {{"--uninstall"}, false, true, "state showBusy Uninstalling..."},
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

TEST_F(UpdaterProgramTest, ChecksRunOncePerMachineButInstallAlwaysShows) {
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
  UpdaterRun install({"--install"});
  EXPECT_EQ(install.nextLine(), "state showBusy Installing...");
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

}  // namespace
