// tessgui as a program (offscreen, no service): once per user, a second launch
// shows the first instance's window, "-close" ends it, a killed instance does
// not pass for a running one, and a guard that cannot be made does not keep
// the GUI from starting.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "GuiTestSupport.h"
#include "common/Configuration.h"
#include "platform/NamedEvent.h"
#include "platform/tests/TempRoot.h"
#include "common/tests/ServiceHarness.h"

namespace {

using namespace service_test;
const std::string kGui = TESSGUI_PROGRAM;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Polls `done` every 20 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sets a variable for the life of the object.
struct Env {
  std::string name, old;
  bool had;
  Env(const char* n, const std::string& value) : name(n), had(std::getenv(n) != nullptr) {
    if (had) old = std::getenv(n);
    ::setenv(n, value.c_str(), 1);
  }
  ~Env() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};

// Each test has its own root (close event, registry, pipes), its own folder for
// Qt's key files (so its single-instance keys are its own) and works in the
// root, where the GUI log lands.
class GuiStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt's keys are ftok() numbers of files in TMPDIR: after a folder is gone
    // its inode comes back under other names, and the semaphores and segments
    // a killed instance leaves would meet later tests' keys. A fresh IPC
    // namespace per test (the programs it starts inherit it) keeps them apart
    // and takes them away afterwards.
    if (::unshare(CLONE_NEWIPC) != 0) std::fprintf(stderr, "no IPC namespace of our own: %s\n", std::strerror(errno));
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    const char* old = std::getenv("TMPDIR");
    if (old) m_oldTmp = old;
    ::setenv("TMPDIR", root.path().c_str(), 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // Under LeakSanitizer: whole stacks, so that the leaks of the offscreen
    // plugin can be told by its name (Qt is built without frame pointers).
    if (const char* lsan = std::getenv("LSAN_OPTIONS"); lsan && !std::string(lsan).empty())
      ::setenv("LSAN_OPTIONS", (std::string(lsan) + ":fast_unwind_on_malloc=0").c_str(), 1);
  }
  void TearDown() override {
    for (pid_t pid : m_started)
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 10s);
      }
    if (m_oldTmp.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
    std::filesystem::current_path(m_oldCwd);
  }

  pid_t start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kGui);
    pid_t pid = spawnProgram(args, root.path() + "/gui.out");
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  int run(std::vector<std::string> args = {}) { return waitExit(start(std::move(args)), 30s); }
  std::string log() { return readText(root.path() + "/DravikUI.log"); }
  // The first instance is in its event loop once its first list request
  // (which finds no service) is in the log.
  bool ready() {
    return eventually([&] { return occurrences(log(), "#####ERROR 14 (") >= 1; });
  }

  TempRoot root;
  std::filesystem::path m_oldCwd;
  std::string m_oldTmp;
  std::vector<pid_t> m_started;
};

TEST_F(GuiStartup, SecondLaunchShowsTheFirstAndCloseEndsIt) {
  pid_t first = start({"-tray"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(ready()) << log();
  const std::string shown = "main window shown on request";
  EXPECT_EQ(occurrences(log(), shown), 0u) << "-tray starts hidden";
  EXPECT_EQ(occurrences(log(), "no system tray yet"), 1u) << "offscreen there is no tray: said once";
  EXPECT_EQ(occurrences(log(), "locale codec UTF-8\n"), 1u) << "names keep the system's encoding";

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(eventually([&] { return occurrences(log(), shown) == 1; })) << log();
  // "-tray" on a second launch does nothing; words in another case or in second
  // place are no options. Each of the plain launches shows the window once.
  EXPECT_EQ(run({"-tray"}), 0);
  EXPECT_EQ(run({"-TRAY"}), 0);
  EXPECT_EQ(run({"x", "-close"}), 0);
  EXPECT_TRUE(eventually([&] { return occurrences(log(), shown) == 3; })) << log();
  EXPECT_EQ(::kill(first, 0), 0) << "the first instance still runs";

  EXPECT_EQ(run({"-close"}), 0);
  EXPECT_EQ(waitExit(first, 5s), 0) << "-close ends the running instance within 5 s\n" << log();
  EXPECT_EQ(occurrences(log(), shown), 3u);
}

TEST_F(GuiStartup, CloseWithoutARunningInstanceStartsNothing) {
  EXPECT_EQ(run({"-close"}), 0);
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/DravikUI.log"));
}

TEST_F(GuiStartup, AKilledInstanceDoesNotPassForARunningOne) {
  pid_t first = start({"-tray"});
  ASSERT_TRUE(ready());
  // A second launch the killed instance took: the kernel gives the take back
  // to the listener lock when the instance dies.
  EXPECT_EQ(run(), 0);
  ASSERT_TRUE(eventually([&] { return occurrences(log(), "main window shown on request") == 1; }));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first, 10s), 128 + SIGKILL);

  // The segment outlives the killed process; the next launch runs all the same.
  std::filesystem::remove(root.path() + "/DravikUI.log");
  pid_t next = start({"-tray"});
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(::kill(next, 0), 0);
  EXPECT_EQ(occurrences(log(), "main window shown on request"), 0u) << "nobody asked the new instance: " << log();
  EXPECT_EQ(run({"-close"}), 0);
  EXPECT_EQ(waitExit(next, 5s), 0);
}

TEST_F(GuiStartup, AGuardThatCannotBeMadeStillStartsTheGui) {
  // Qt keeps its key files in TMPDIR; a file in its place makes every key
  // fail, which is no sign of another instance.
  std::ofstream(root.path() + "/not-a-folder") << "x";
  ::setenv("TMPDIR", (root.path() + "/not-a-folder").c_str(), 1);
  pid_t gui = start({"-tray"});
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(occurrences(log(), "single-instance segment: "), 1u) << log();
  EXPECT_EQ(run({"-close"}), 0);
  EXPECT_EQ(waitExit(gui, 5s), 0);
}

// Qt ends the process with exit() when its X server goes away; the GUI's own
// threads must not turn that into an abort.
TEST_F(GuiStartup, LosingTheXServerEndsTheGuiWithoutAnAbort) {
  const std::string xvfb = "/usr/bin/Xvfb";
  if (!std::filesystem::exists(xvfb)) GTEST_SKIP() << "no Xvfb";
  // Xvfb picks a free display itself and writes its number to standard output.
  const std::string picked = root.path() + "/x.out";
  pid_t server = spawnProgram({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, picked);
  ASSERT_GT(server, 0);
  m_started.push_back(server);
  ASSERT_TRUE(eventually([&] { return readText(picked).find('\n') != std::string::npos; })) << readText(picked);
  const std::string name = ":" + readText(picked).substr(0, readText(picked).find('\n'));

  Env displayEnv("DISPLAY", name), platformEnv("QT_QPA_PLATFORM", "xcb");
  const std::string errors = root.path() + "/gui.err";
  pid_t gui = spawnProgram({"/bin/sh", "-c", "exec '" + kGui + "' -tray 2>'" + errors + "'"}, root.path() + "/gui.out");
  ASSERT_GT(gui, 0);
  m_started.push_back(gui);
  ASSERT_TRUE(ready()) << log();
  // The close event's semaphore, which a logout must not leave behind either.
  const std::string semaphore = "/dev/shm/sem." + platform::namedEventPath(kUiCloseEventName).substr(1);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(semaphore); })) << semaphore;

  ASSERT_EQ(::kill(server, SIGKILL), 0);
  waitExit(server, 10s);
  const int code = waitExit(gui, 20s);
  const std::string said = readText(errors);
  EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
  EXPECT_NE(code, -1) << "still running without its X server";
  EXPECT_LT(code, 128) << "ended by a signal\n" << said;
  EXPECT_FALSE(std::filesystem::exists(semaphore)) << "left behind by the ended GUI";
  platform::NamedEvent::remove(kUiCloseEventName);  // when it failed, not for the next run either
}

// Qt's xcb platform aborts when it finds no display; the GUI says why in one
// line and ends with 1. "-close" needs no display: prerm runs it from no session.
TEST_F(GuiStartup, WithoutADisplayItSaysSoAndEnds) {
  Env platformEnv("QT_QPA_PLATFORM", "xcb"), noWayland("WAYLAND_DISPLAY", "");
  struct Case {
    const char* display;
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {nullptr, {}, 1, "tessgui: no display to show a window on (DISPLAY is not set)\n"},
      {":97531", {"-tray"}, 1, "tessgui: cannot open the display \":97531\"\n"},
      {nullptr, {"-close"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "DISPLAY unset");
    Env displayEnv("DISPLAY", c.display ? c.display : "");
    if (!c.display) ::unsetenv("DISPLAY");
    const std::string errors = root.path() + "/gui.err";
    std::string command = "exec '" + kGui + "'";
    for (const std::string& arg : c.args) command += " " + arg;
    pid_t gui = spawnProgram({"/bin/sh", "-c", command + " 2>'" + errors + "'"}, root.path() + "/gui.out");
    ASSERT_GT(gui, 0);
    m_started.push_back(gui);
    EXPECT_EQ(waitExit(gui, 30s), c.code);
    EXPECT_EQ(readText(errors), c.says);
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/DravikUI.log")) << "nothing started";
  }
}

}  // namespace
