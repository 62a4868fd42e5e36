// tessgui as a program (offscreen, no service): once per user, a second launch
// shows the first instance's window, "-close" ends that user's instance and no
// other user's, a killed instance does not pass for a running one, a guard
// that cannot be made does not keep the GUI from starting, and nothing another
// user plants keeps it (or the updater) from starting.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSharedMemory>
#include <QSystemSemaphore>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "common/Configuration.h"
#include "platform/NamedEvent.h"
#include "platform/UserRuntime.h"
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
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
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

// The names of the entries of a folder; none when it is missing.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test has its own root (registry, pipes, the per-user folders of users
// without a runtime folder), its own XDG_RUNTIME_DIR (root's per-user folder)
// and works in the root, where the GUI log lands. TMPDIR is unset, as pkexec
// leaves it.
class GuiStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "PKEXEC_UID", "SUDO_UID", "TESSORY_ROOT_HEADLESS"})
      if (const char* old = std::getenv(name)) m_oldEnv.emplace_back(name, old);
    // The tests run as root: the GUI draws its windows offscreen then, where
    // no display takes input, and only when told so.
    ::setenv("TESSORY_ROOT_HEADLESS", "1", 1);
    ::unsetenv("TMPDIR");
    ::unsetenv("PKEXEC_UID");
    ::unsetenv("SUDO_UID");
    const std::string xdg = root.path() + "/xdg";
    std::filesystem::create_directory(xdg);
    ::chmod(xdg.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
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
        waitExit(pid, 60s);
      }
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "PKEXEC_UID", "SUDO_UID", "TESSORY_ROOT_HEADLESS"})
      ::unsetenv(name);
    for (const auto& [name, value] : m_oldEnv) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::current_path(m_oldCwd);
  }

  pid_t start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kGui);
    pid_t pid = spawnProgram(args, root.path() + "/gui.out");
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  int run(std::vector<std::string> args = {}) { return waitExit(start(std::move(args)), 60s); }
  std::string log() { return readText(root.path() + "/DravikUI.log"); }
  // The first instance is in its event loop once its first list request
  // (which finds no service) is in the log.
  bool ready() {
    return eventually([&] { return occurrences(log(), "#####ERROR 14 (") >= 1; });
  }

  // tessgui as pkexec starts it for the user `uid`: root, with PKEXEC_UID, in
  // a folder of its own (its log lands there).
  std::string folderOf(unsigned uid) { return root.path() + "/as-" + std::to_string(uid); }
  pid_t startFor(unsigned uid, std::vector<std::string> args = {}) {
    std::filesystem::create_directories(folderOf(uid));
    // The user's runtime folder, as logind makes it; root's is XDG_RUNTIME_DIR.
    if (uid != 0) {
      const std::string runtime = root.path() + "/run/user/" + std::to_string(uid);
      std::filesystem::create_directories(runtime);
      if (::chown(runtime.c_str(), uid, uid) != 0 || ::chmod(runtime.c_str(), 0700) != 0) return -1;
    }
    std::filesystem::current_path(folderOf(uid));
    Env pkexec("PKEXEC_UID", std::to_string(uid));
    pid_t pid = start(std::move(args));
    std::filesystem::current_path(root.path());
    return pid;
  }
  int runFor(unsigned uid, std::vector<std::string> args) { return waitExit(startFor(uid, std::move(args)), 60s); }
  bool readyFor(unsigned uid) {
    return eventually([&] { return occurrences(readText(folderOf(uid) + "/DravikUI.log"), "#####ERROR 14 (") >= 1; });
  }
  // The per-user folder in the user's runtime folder.
  std::string userFolder(unsigned uid) { return root.path() + "/run/user/" + std::to_string(uid) + "/tessory"; }

  // A program run as the ordinary user `uid` (root for a test that runs as
  // root): in folderOf(uid), which is also its home, with a runtime folder of
  // its own as logind makes one; its standard error goes to `errors`.
  pid_t startAsUser(unsigned uid, const std::vector<std::string>& command, const std::string& errors) {
    const std::string home = folderOf(uid), runtime = root.path() + "/run/user/" + std::to_string(uid);
    for (const std::string& folder : {home, runtime}) {
      std::filesystem::create_directories(folder);
      if (::chown(folder.c_str(), uid, uid) != 0 || ::chmod(folder.c_str(), 0700) != 0) return -1;
    }
    std::string line = "cd '" + home + "' && exec env HOME='" + home + "' XDG_RUNTIME_DIR='" + runtime + "'";
    for (const std::string& word : command) line += " '" + word + "'";
    std::vector<std::string> argv;
    if (::geteuid() != uid)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
              "--clear-groups", "--"};
    argv.insert(argv.end(), {"/bin/sh", "-c", line + " 2>'" + errors + "'"});
    pid_t pid = spawnProgram(argv, root.path() + "/gui.out");
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  // A display of our own: Xvfb picks a free one and says its number.
  std::string startXServer() {
    const std::string xvfb = "/usr/bin/Xvfb", picked = root.path() + "/x.out";
    if (!std::filesystem::exists(xvfb)) return {};
    pid_t server = spawnProgram({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, picked);
    if (server <= 0) return {};
    m_started.push_back(server);
    m_xServer = server;
    if (!eventually([&] { return readText(picked).find('\n') != std::string::npos; })) return {};
    return ":" + readText(picked).substr(0, readText(picked).find('\n'));
  }
  pid_t m_xServer = -1;

  TempRoot root;
  std::filesystem::path m_oldCwd;
  std::vector<std::pair<std::string, std::string>> m_oldEnv;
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
  EXPECT_EQ(waitExit(first, 60s), 0) << "-close ends the running instance\n" << log();
  EXPECT_EQ(occurrences(log(), shown), 3u);
}

// An instance runs, but its close event reaches nobody (its waiter's name is
// gone): "-close" has closed nothing and must not say it did.
TEST_F(GuiStartup, ACloseTheRunningInstanceNeverTookIsAFailure) {
  pid_t first = start({"-tray"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(ready()) << log();
  const std::string folder = root.path() + "/xdg/tessory";
  std::vector<std::string> waiters;
  ASSERT_TRUE(eventually([&] {
    waiters.clear();
    for (const std::string& entry : entriesOf(folder))
      if (entry.rfind("CORVANE_APFS_UI_CLOSE_EVENT.", 0) == 0) waiters.push_back(entry);
    return waiters.size() == 1;
  })) << folder;
  ASSERT_TRUE(std::filesystem::remove(folder + "/" + waiters.front()));
  EXPECT_EQ(run({"-close"}), 1);
  EXPECT_EQ(::kill(first, 0), 0) << "nothing closed it";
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
  EXPECT_EQ(waitExit(first, 60s), 128 + SIGKILL);

  // The segment outlives the killed process; the next launch runs all the same.
  std::filesystem::remove(root.path() + "/DravikUI.log");
  pid_t next = start({"-tray"});
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(::kill(next, 0), 0);
  EXPECT_EQ(occurrences(log(), "main window shown on request"), 0u) << "nobody asked the new instance: " << log();
  EXPECT_EQ(run({"-close"}), 0);
  EXPECT_EQ(waitExit(next, 60s), 0);
}

TEST_F(GuiStartup, AGuardThatCannotBeMadeStillStartsTheGuiAndSaysWhatIsMissing) {
  // No folder of the user's can be had: the runtime folder is a file, and
  // nothing of ours stands in for it. That is no sign of another instance.
  const std::string notAFolder = root.path() + "/not-a-folder";
  std::ofstream(notAFolder) << "x";
  ::setenv("XDG_RUNTIME_DIR", notAFolder.c_str(), 1);
  const std::string errors = root.path() + "/gui.err";
  auto startSaying = [&](const std::vector<std::string>& command) {
    std::string line = "exec";
    for (const std::string& word : command) line += " '" + word + "'";
    pid_t pid = spawnProgram({"/bin/sh", "-c", line + " 2>'" + errors + "'"}, root.path() + "/gui.out");
    if (pid > 0) m_started.push_back(pid);
    return pid;
  };
  pid_t gui = startSaying({kGui, "-tray"});
  ASSERT_TRUE(ready()) << log();
  EXPECT_EQ(occurrences(log(), "single-instance lock: "), 1u) << log();
  const std::string said = readText(errors);
  // One line of its own (Qt may add lines of its own).
  const size_t ours = said.find("tessgui: ");
  EXPECT_EQ(occurrences(said, "tessgui: "), 1u) << said;
  ASSERT_NE(ours, std::string::npos) << said;
  const std::string line = said.substr(ours, said.find('\n', ours) - ours);
  EXPECT_NE(line.find(notAFolder + " must be a folder"), std::string::npos) << "the folder it needs is named: " << said;
  for (const char* folder : {"/run/user", "/run/tessory-user"})
    EXPECT_FALSE(std::filesystem::exists(root.path() + folder)) << folder << ": nothing stands in on the run tmpfs";

  // Without a folder there is no close event either: "-close" cannot have
  // closed anything and says so; a logout's signal ends the GUI.
  struct Case {
    std::vector<std::string> command;
    std::string needed;
  } cases[] = {
      {{kGui, "-close"}, notAFolder},
      // A user with no runtime folder at all, running it as themselves.
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", kGui, "-close"},
       root.path() + "/run/user/65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front());
    if (c.command.front() != kGui) ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(waitExit(startSaying(c.command), 60s), 1);
    const std::string answer = readText(errors);
    EXPECT_EQ(answer.rfind("tessgui: cannot tell a running instance to close: ", 0), 0u) << answer;
    EXPECT_NE(answer.find(c.needed + " must be a folder"), std::string::npos) << answer;
  }
  EXPECT_EQ(::kill(gui, SIGTERM), 0);
  EXPECT_EQ(waitExit(gui, 60s), 128 + SIGTERM);
}

// Qt ends the process with exit() when its X server goes away; the GUI's own
// threads must not turn that into an abort. The GUI runs on the display as
// the desktop user, as its desktop entry starts it.
TEST_F(GuiStartup, LosingTheXServerEndsTheGuiWithoutAnAbort) {
  const std::string display = startXServer();
  if (display.empty()) GTEST_SKIP() << "no Xvfb";
  Env displayEnv("DISPLAY", display), platformEnv("QT_QPA_PLATFORM", "xcb");
  const unsigned user = 65534;
  const std::string errors = folderOf(user) + "/gui.err";
  pid_t gui = startAsUser(user, {kGui, "-tray"}, errors);
  ASSERT_GT(gui, 0);
  ASSERT_TRUE(readyFor(user)) << readText(errors);
  // The close event's waiter, which a logout must not leave behind either.
  const std::string folder = root.path() + "/run/user/" + std::to_string(user) + "/tessory";
  auto waiters = [&] {
    size_t n = 0;
    for (const std::string& entry : entriesOf(folder)) n += entry.rfind("CORVANE_APFS_UI_CLOSE_EVENT.", 0) == 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return waiters() == 1; })) << folder;

  ASSERT_EQ(::kill(m_xServer, SIGKILL), 0);
  waitExit(m_xServer, 60s);
  const int code = waitExit(gui, 60s);
  const std::string said = readText(errors);
  EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
  EXPECT_NE(code, -1) << "still running without its X server";
  EXPECT_LT(code, 128) << "ended by a signal\n" << said;
  EXPECT_EQ(waiters(), 0u) << "left behind by the ended GUI";
}

// No window of ours runs as root: started as root with a display (sudo,
// pkexec, a root shell), the GUI and the updater say that they run as the
// desktop user and end before any window, lock or log. Only a headless run
// that asks for it (the tests') gets past, and asking alone is not enough.
TEST_F(GuiStartup, AsRootTheGuiAndTheUpdaterRefuseToShowAWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string display = startXServer();
  if (display.empty()) GTEST_SKIP() << "no Xvfb";
  Env displayEnv("DISPLAY", display);
  struct Case {
    const char* what;
    const char* platform;
    const char* headless;  // TESSORY_ROOT_HEADLESS, null: unset
    std::vector<std::string> command;
  } cases[] = {
      {"on the display", "xcb", nullptr, {kGui}},
      {"asking, on the display", "xcb", "1", {kGui, "-tray"}},
      {"offscreen without asking", "offscreen", nullptr, {kGui}},
      {"offscreen, asking otherwise", "offscreen", "yes", {kGui}},
      {"the platform as an argument", "offscreen", "1", {kGui, "-platform", "xcb"}},
      {"through pkexec for a user", "xcb", nullptr, {"/usr/bin/env", "PKEXEC_UID=65534", kGui}},
      {"the updater's check", "xcb", nullptr, {UPDATER_PROGRAM, "-ckup"}},
      {"the updater's download", "xcb", nullptr, {UPDATER_PROGRAM, "--download"}},
      {"the updater, asking, on the display", "xcb", "1", {UPDATER_PROGRAM}},
  };
  const std::string errors = root.path() + "/refused.err";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env platformEnv("QT_QPA_PLATFORM", c.platform), headless("TESSORY_ROOT_HEADLESS", c.headless ? c.headless : "");
    if (!c.headless) ::unsetenv("TESSORY_ROOT_HEADLESS");
    std::string line = "exec";
    for (const std::string& word : c.command) line += " '" + word + "'";
    pid_t pid = spawnProgram({"/bin/sh", "-c", line + " 2>'" + errors + "'"}, root.path() + "/gui.out");
    ASSERT_GT(pid, 0);
    m_started.push_back(pid);
    EXPECT_EQ(waitExit(pid, 60s), 1);
    const std::string said = readText(errors);
    EXPECT_NE(said.find(": runs as the desktop user, never as root"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/DravikUI.log")) << "nothing started";
    EXPECT_EQ(entriesOf(root.path() + "/xdg/tessory"), std::vector<std::string>{}) << "no lock, no event";
  }
  // As the user it starts as usual.
  const std::string userErrors = folderOf(65534) + "/gui.err";
  Env platformEnv("QT_QPA_PLATFORM", "xcb");
  pid_t gui = startAsUser(65534, {kGui, "-tray"}, userErrors);
  ASSERT_GT(gui, 0);
  EXPECT_TRUE(readyFor(65534)) << readText(userErrors);
  EXPECT_EQ(::kill(gui, SIGTERM), 0);
  EXPECT_EQ(waitExit(gui, 60s), 128 + SIGTERM);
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
    // As the desktop user, whom the GUI is for.
    const std::string errors = folderOf(65534) + "/gui.err";
    std::vector<std::string> command{kGui};
    command.insert(command.end(), c.args.begin(), c.args.end());
    pid_t gui = startAsUser(65534, command, errors);
    ASSERT_GT(gui, 0);
    EXPECT_EQ(waitExit(gui, 60s), c.code);
    EXPECT_EQ(readText(errors), c.says);
    EXPECT_FALSE(std::filesystem::exists(folderOf(65534) + "/DravikUI.log")) << "nothing started";
  }
}

TEST_F(GuiStartup, EachUsersCloseEndsThatUsersGuiAndNoOther) {
  // Two GUIs as pkexec runs them, both root: one for "nobody", one for root.
  pid_t nobody = startFor(65534, {"-tray"});
  pid_t admin = startFor(0, {"-tray"});
  ASSERT_TRUE(readyFor(65534));
  ASSERT_TRUE(readyFor(0));
  const std::string shown = "main window shown on request";
  auto shownTo = [&](unsigned uid) { return occurrences(readText(folderOf(uid) + "/DravikUI.log"), shown); };
  // A second launch finds its own user's instance.
  EXPECT_EQ(runFor(65534, {}), 0);
  EXPECT_TRUE(eventually([&] { return shownTo(65534) == 1; }));
  EXPECT_EQ(shownTo(0), 0u);

  EXPECT_EQ(runFor(65534, {"-close"}), 0);
  EXPECT_EQ(waitExit(nobody, 60s), 0) << "-close did not end its own user's GUI";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::kill(admin, 0), 0) << "another user's -close ended root's GUI";
  EXPECT_EQ(entriesOf(userFolder(65534)), std::vector<std::string>{}) << "the quit left names behind";
  EXPECT_EQ(runFor(0, {"-close"}), 0);
  EXPECT_EQ(waitExit(admin, 60s), 0) << "root's -close did not end root's GUI";
}

// A logout ends the GUI with SIGHUP or SIGTERM: its lock and its events go
// with it, as they do on a quit.
TEST_F(GuiStartup, TheSignalsOfALogoutLeaveNothingBehind) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(folderOf(65534) + "/DravikUI.log");
    pid_t gui = startFor(65534, {"-tray"});
    ASSERT_TRUE(readyFor(65534));
    const std::vector<std::string> names = entriesOf(userFolder(65534));
    ASSERT_EQ(names.size(), 3u) << "the lock, the show and the close event";
    EXPECT_NE(std::find(names.begin(), names.end(), "tessgui.lock"), names.end());
    for (const std::string& name : names) {
      struct stat info {};
      ASSERT_EQ(::lstat((userFolder(65534) + "/" + name).c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, 65534u) << name << ": the user's own runs reach it too";
      EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    struct stat folder {};
    ASSERT_EQ(::lstat(userFolder(65534).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, 65534u);

    ASSERT_EQ(::kill(gui, signal), 0);
    EXPECT_EQ(waitExit(gui, 60s), 128 + signal);
    EXPECT_EQ(entriesOf(userFolder(65534)), std::vector<std::string>{});
  }
}

// The user whose GUI it is may swap their runtime folder for a link before a
// logout's signal: the handler removes the names in the folder it checked,
// never files of those names wherever the link leads.
TEST_F(GuiStartup, ALogoutsSignalRemovesNothingThroughALinkedRuntimeFolder) {
  const std::string logind = root.path() + "/run/user/65534";
  std::filesystem::create_directories(logind);
  ::chown(logind.c_str(), 65534, 65534);
  ::chmod(logind.c_str(), 0700);
  const std::string folder = logind + "/tessory";
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove_all(logind + "/moved");
    std::filesystem::remove(folderOf(65534) + "/DravikUI.log");
    pid_t gui = startFor(65534, {"-tray"});
    ASSERT_TRUE(readyFor(65534));
    const std::vector<std::string> names = entriesOf(folder);
    ASSERT_EQ(names.size(), 3u) << "the lock, the show and the close event";
    // Root's files under the same names, in a folder of root's.
    const std::string roots = root.path() + "/roots";
    std::filesystem::create_directories(roots);
    for (const std::string& name : names) std::ofstream(roots + "/" + name) << "root's";

    const std::string swap = "mv '" + folder + "' '" + logind + "/moved' && ln -s '" + roots + "' '" + folder + "'";
    ASSERT_EQ(waitExit(spawnProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     "/bin/sh", "-c", swap}),
                       60s),
              0);
    ASSERT_EQ(::kill(gui, signal), 0);
    EXPECT_EQ(waitExit(gui, 60s), 128 + signal);
    EXPECT_EQ(entriesOf(roots), names) << "root's files were removed through the link";
    EXPECT_EQ(entriesOf(logind + "/moved"), std::vector<std::string>{}) << "the GUI's own names stayed";
    std::filesystem::remove(folder);
    std::filesystem::remove_all(roots);
  }
}

// pkexec starts the GUI in the user's home: it works in its own folder, and a
// log name the user linked to a file of root's is not followed.
TEST_F(GuiStartup, TheGuiWorksInItsOwnFolderAndFollowsNoLinkedLog) {
  const std::string roots = root.path() + "/roots-file";
  std::ofstream(roots) << "root's";
  std::filesystem::create_directories(folderOf(65534));
  std::filesystem::create_symlink(roots, folderOf(65534) + "/DravikUI.log");
  pid_t gui = startFor(65534, {"-tray"});
  ASSERT_GT(gui, 0);
  // The close event is made once the log is open.
  ASSERT_TRUE(eventually([&] { return entriesOf(userFolder(65534)).size() == 3; }))
      << readText(root.path() + "/gui.out");
  EXPECT_EQ(readText(roots), "root's");
  EXPECT_TRUE(std::filesystem::is_symlink(folderOf(65534) + "/DravikUI.log"));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(gui) + "/cwd"),
            std::filesystem::canonical(kGui).parent_path());
  EXPECT_EQ(::kill(gui, 0), 0) << "the GUI runs on without its log";
  EXPECT_EQ(runFor(65534, {"-close"}), 0);
  EXPECT_EQ(waitExit(gui, 60s), 0);
}

// The keys the GUI and the updater once used: Qt's system semaphores and shared
// segments, whose key files have fixed names in TMPDIR. Another user who makes
// them first (a taken semaphore, an existing segment) must not keep the GUI of
// user 1000 or the updater from starting.
TEST_F(GuiStartup, NothingAnotherUserPlantsKeepsTheGuiOrTheUpdaterFromStarting) {
  // The System V objects go with the namespace when the test ends.
  ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << std::strerror(errno);
  // A folder every user may write, as /tmp.
  const std::string tmp = root.path() + "/tmp";
  std::filesystem::create_directory(tmp);
  ::chmod(tmp.c_str(), 01777);
  Env tmpdir("TMPDIR", tmp);
  const QString gui = QStringLiteral("Tessory by Corvane Software (Preview)");
  const QString updater = QStringLiteral("CorvaneUpdaterKWT-305-DMR-QA");
  const QStringList semaphores = {gui + "_LOCK_1000", gui + "_LISTENER_LOCK_1000", updater + "_LOCK"};
  const QStringList segments = {gui + "_SMEM_1000", updater + "_SMEM"};
  pid_t planter = ::fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    bool made = true;
    // Left as made: the child ends without destructors, so they stay.
    for (const QString& key : semaphores)
      made = (new QSystemSemaphore(key, 0, QSystemSemaphore::Create))->error() == QSystemSemaphore::NoError && made;
    for (const QString& key : segments) made = (new QSharedMemory(key))->create(8) && made;
    ::_exit(made ? 0 : 1);
  }
  ASSERT_EQ(waitExit(planter, 60s), 0);
  size_t planted = 0;
  for (const std::string& name : entriesOf(tmp)) planted += name.rfind("qipc_", 0) == 0;
  ASSERT_EQ(planted, 7u) << "Qt's key files: five keys, and a semaphore of each segment's own";

  pid_t first = startFor(1000, {"-tray"});
  ASSERT_GT(first, 0);
  EXPECT_TRUE(readyFor(1000)) << readText(root.path() + "/gui.out");
  EXPECT_EQ(::kill(first, 0), 0) << "the GUI of user 1000 did not stay";

  Env url("TESSORY_UPDATE_URL", "https://127.0.0.1:1"), trace("TESSORY_UPDATER_TRACE", "1");
  Env pkexec("PKEXEC_UID", "1000");
  const std::string said = root.path() + "/updater.out";
  pid_t check = spawnProgram({UPDATER_PROGRAM, "-ckup"}, said);
  ASSERT_GT(check, 0);
  m_started.push_back(check);
  EXPECT_TRUE(eventually([&] { return readText(said).find("state showUpdateError\n") != std::string::npos; }))
      << "the manual check showed no window: " << readText(said);

  EXPECT_EQ(runFor(1000, {"-close"}), 0);
  EXPECT_EQ(waitExit(first, 60s), 0);
}

}  // namespace
