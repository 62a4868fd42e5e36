// The uninstall and install steps with the product's real package in a
// private dpkg root: the old version removed through its uninstall entry, the
// logon task registered and deleted, the new version installed with the
// registry's version updated, the clean-up carried out by systemd-tmpfiles,
// a restart requested when the installer asks for one, and every failure
// posted as one while the installed product stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "InstallSteps.h"
#include "LogonTask.h"
#include "UpdaterEventSink.h"
#include "common/Registry.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/TaskScheduler.h"
#include "platform/Unicode.h"
#include "platform/tests/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::u16string kTitle = u"Tessory by Corvane Software (Preview)";
const std::u16string kUpdateKey = u"SOFTWARE\\Corvane Software\\Tessory by Corvane Software (Preview)\\Update";
const std::u16string kUninstallKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tessory";

// The window as the workers see it: the events they post, in order.
class RecordingWindow : public UpdaterEventSink {
 public:
  RecordingWindow() { attach(this); }
  ~RecordingWindow() override { detach(this); }
  void deliver(int type, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_events.push_back(type);
    m_changed.notify_all();
  }
  // The first event, or 0 when none came in time.
  int waitForEvent(std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, limit, [this] { return !m_events.empty(); });
    return m_events.empty() ? 0 : m_events.front();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<int> m_events;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string packagesDir() {
  const char* dir = std::getenv("TESSORY_TEST_PACKAGES");
  return dir ? dir : "";
}

std::u16string registryString(const std::u16string& key, const std::u16string& name) {
  std::u16string value;
  if (regReadString(platform::HKEY_LOCAL_MACHINE, key, name, value) != REG_RESULT_OK) return u"<none>";
  return value;
}

class InstallStepsTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (packagesDir().empty() || !fs::exists(packagesDir() + "/tessory-old.deb"))
      GTEST_FAIL() << "TESSORY_TEST_PACKAGES names no folder of test packages (the UpdaterTestPackages test makes it)";
    // The private root's package database holds the machine's installed
    // packages, so that the product's dependencies count as met there.
    fs::create_directories(root.path() + "/var/lib/dpkg/info");
    fs::create_directories(root.path() + "/var/lib/dpkg/updates");
    std::ifstream status("/var/lib/dpkg/status");
    std::ofstream copy(root.path() + "/var/lib/dpkg/status");
    std::string stanza, line;
    auto flush = [&] {
      if (stanza.find("\nStatus: install ok installed\n") != std::string::npos &&
          stanza.rfind("Package: tessory\n", 0) != 0)
        copy << stanza << "\n";
      stanza.clear();
    };
    while (std::getline(status, line)) {
      if (line.empty()) flush();
      else stanza += line + "\n";
    }
    flush();
    copy.close();
    std::ofstream(root.path() + "/var/lib/dpkg/available").close();

    UpdateRecord record;
    record.title = kTitle;
    record.workBase = platform::utf8ToUtf16(platform::ProgramDataFolder("ProgramData"));
    context = InstallContext::fromRecord(record);
    ASSERT_FALSE(context.workFolder.empty());
  }

  int dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"dpkg", "--root=" + root.path(), "--force-not-root",
                                        "--force-script-chrootless"};
    command.insert(command.end(), args.begin(), args.end());
    return platform::runAndWait(command);
  }
  void installOld() {
    ASSERT_EQ(dpkg({"--install", packagesDir() + "/tessory-old.deb"}), 0);
    ASSERT_EQ(installedVersion(), "1.0.0");
    ASSERT_EQ(registryString(kUpdateKey, u"version"), u"1.0.0");
  }
  // The package's version in the private root, or "" when it is not installed.
  std::string installedVersion() {
    std::string out = root.path() + "/query";
    std::string command = "dpkg-query --root='" + root.path() +
                          "' -W -f='${Status} ${Version}' tessory >'" + out + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return "";
    std::string said = readFile(out);
    const std::string installed = "install ok installed ";
    return said.rfind(installed, 0) == 0 ? said.substr(installed.size()) : "";
  }
  void offer(const std::string& package) {
    fs::copy_file(packagesDir() + "/" + package, context.packagePath(), fs::copy_options::overwrite_existing);
  }
  bool taskRegistered() {
    platform::ScheduledTask task;
    if (platform::TaskScheduler::QueryTask("CorvaneInstaller", task) != platform::WIN_SUCCESS) return false;
    EXPECT_EQ(task.command, (std::vector<std::string>{context.updaterCopyPath(), "--install"}));
    EXPECT_TRUE(task.highestRunLevel);
    return true;
  }
  int uninstallEvent() {
    RecordingWindow window;
    startUninstallThread(context, &window);
    return window.waitForEvent();
  }
  int installEvent() {
    RecordingWindow window;
    startInstallThread(context, &window);
    return window.waitForEvent();
  }

  TempRoot root;
  InstallContext context;
};

TEST_F(InstallStepsTest, UninstallThenInstallAtTheNextLogon) {
  installOld();
  offer("tessory-new.deb");
  std::ofstream(context.updaterCopyPath()) << "the updater's copy";

  EXPECT_EQ(uninstallEvent(), kEventUninstallDone);
  EXPECT_EQ(installedVersion(), "");
  EXPECT_EQ(registryString(kUpdateKey, u"version"), u"<none>");
  EXPECT_EQ(registryString(kUninstallKey, u"DisplayName"), u"<none>");
  EXPECT_TRUE(taskRegistered());

  EXPECT_EQ(installEvent(), kEventInstallDone);
  EXPECT_FALSE(taskRegistered());
  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_EQ(registryString(kUpdateKey, u"version"), u"2.0.0");
  EXPECT_EQ(registryString(kUninstallKey, u"DisplayName"), kTitle);

  // What the window does after the install: the copy and the package go at the next boot.
  scheduleCleanupAtReboot(context);
  ASSERT_TRUE(fs::exists(context.updaterCopyPath()));
  ASSERT_EQ(platform::runAndWait({"systemd-tmpfiles", "--root=" + root.path(), "--remove", "tessory-updater.conf"}), 0);
  EXPECT_FALSE(fs::exists(context.updaterCopyPath()));
  EXPECT_FALSE(fs::exists(context.packagePath()));
  EXPECT_TRUE(fs::is_directory(context.workFolder));
}

TEST_F(InstallStepsTest, InstallerThatNeedsARestartAsksForIt) {
  installOld();
  offer("tessory-new-restart.deb");
  EXPECT_EQ(uninstallEvent(), kEventUninstallDone);
  EXPECT_EQ(installEvent(), kEventInstallRestart);
  EXPECT_EQ(installedVersion(), "2.0.0");

  // "Restart now": the restart command runs (a recorder here, never the machine's).
  std::string record = root.path() + "/restart-requests";
  std::string command = "echo restart >> '" + record + "'";
  ::setenv("TESSORY_RESTART_COMMAND", command.c_str(), 1);
  EXPECT_TRUE(rebootComputer());
  ::unsetenv("TESSORY_RESTART_COMMAND");
  EXPECT_EQ(readFile(record), "restart\n");
  // Without a command of its own a test root never restarts anything.
  EXPECT_FALSE(rebootComputer());
}

// Each way the removal can fail is posted as the uninstall error, and the
// installed version stays: installed, in the registry, with its entry.
TEST_F(InstallStepsTest, UninstallFailuresLeaveTheProductInstalled) {
  struct Case {
    const char* name;
    void (*spoil)(InstallStepsTest&);
    bool taskExpected;  // registered before the removal, so the install still follows
  };
  const Case cases[] = {
      {"the logon task cannot be registered",
       [](InstallStepsTest& t) {
         fs::create_directories(t.root.path() + "/etc/systemd");
         std::ofstream(t.root.path() + "/etc/systemd/user") << "not a folder";
       },
       false},
      {"the uninstall command is missing",
       [](InstallStepsTest&) {
         HKEY key = nullptr;
         ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kUninstallKey, platform::KEY_SET_VALUE, &key), 0u);
         platform::RegDeleteValue(key, u"UninstallString");
         platform::RegCloseKey(key);
       },
       true},
      {"the uninstall command fails",
       [](InstallStepsTest&) {
         ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, kUninstallKey, u"UninstallString", u"/bin/false"), 0u);
       },
       true},
      {"the uninstall command does not exist",
       [](InstallStepsTest&) {
         ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, kUninstallKey, u"UninstallString",
                                  u"\"/nonexistent/tessory uninstall\""),
                   0u);
       },
       true},
  };
  installOld();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uninstall = platform::utf16ToUtf8(registryString(kUninstallKey, u"UninstallString"));
    c.spoil(*this);
    EXPECT_EQ(uninstallEvent(), kEventUninstallFailed);
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_EQ(registryString(kUpdateKey, u"version"), u"1.0.0");
    EXPECT_EQ(registryString(kUninstallKey, u"DisplayName"), kTitle);
    EXPECT_EQ(taskRegistered(), c.taskExpected);
    // Put things back for the next case.
    deleteResumeTask(kResumeTaskName);
    fs::remove(root.path() + "/etc/systemd/user");
    regWriteString(platform::HKEY_LOCAL_MACHINE, kUninstallKey, u"UninstallString", platform::utf8ToUtf16(uninstall));
  }
}

// A user whose name cannot be read: nothing is registered, nothing removed,
// and the result is a failure, not "Uninstallation successfully completed".
TEST_F(InstallStepsTest, UnknownUserIsAFailure) {
  installOld();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("SUDO_USER");
    ::unsetenv("USER");
    ::setenv("PKEXEC_UID", "3999999", 1);
    if (::setgid(3999999) != 0 || ::setuid(3999999) != 0) ::_exit(3);
    std::string why;
    int result = uninstallOldVersion(context, &why);
    ::_exit(uninstallResultEvent(result) == kEventUninstallFailed && why == "the user name cannot be read" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(taskRegistered());
  EXPECT_EQ(installedVersion(), "1.0.0");
}

TEST_F(InstallStepsTest, NoInstalledVersionIsNothingToRemove) {
  EXPECT_EQ(uninstallEvent(), kEventUninstallDone);
  EXPECT_TRUE(taskRegistered());
}

TEST_F(InstallStepsTest, InstallFailuresArePosted) {
  installOld();
  // No package in the work folder: 2, the install error, and the task is gone all the same.
  std::string why;
  EXPECT_EQ(installPackage(context, &why), 2);
  EXPECT_EQ(installResultEvent(2), kEventInstallFailed);
  EXPECT_FALSE(taskRegistered());

  // A package dpkg cannot read: the install error, and the installed version stays.
  std::ofstream(context.packagePath()) << "not a Debian package";
  EXPECT_EQ(installEvent(), kEventInstallFailed);
  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_EQ(registryString(kUpdateKey, u"version"), u"1.0.0");
}

// The processes running `program`, by their /proc/PID/exe.
std::vector<pid_t> processesOf(const std::string& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// True while a dpkg works on `root` (its command line names the root).
bool dpkgWorksOn(const std::string& root) {
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string cmdline = readFile(it->path().string() + "/cmdline");
    if (cmdline.find("--root=" + root + std::string(1, '\0')) != std::string::npos) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The whole way with the real Updater: "Run installer" hands over to its copy
// in the work folder, which removes the installed version and registers the
// logon task; the task's command then installs the new version.
TEST_F(InstallStepsTest, TheUpdaterProgramRemovesTheOldVersionAndTheTaskInstallsTheNew) {
  installOld();
  offer("tessory-new.deb");
  std::string xdg = root.path() + "/xdg";
  fs::create_directories(xdg);
  ::chmod(xdg.c_str(), 0700);
  for (auto [name, value] : {std::pair<const char*, std::string>{"TMPDIR", root.path()},
                             {"XDG_RUNTIME_DIR", xdg},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"ProgramData", platform::ProgramDataFolder("ProgramData")},
                             {"TESSORY_UPDATE_URL", "https://127.0.0.1:1"}})
    ::setenv(name, value.c_str(), 1);
  std::string copy = context.updaterCopyPath();
  auto stopCopies = [&] {
    for (pid_t pid : processesOf(copy)) ::kill(pid, SIGTERM);
    return eventually([&] { return processesOf(copy).empty(); });
  };

  std::string why;
  ASSERT_TRUE(runInstallerHandOver(context, UPDATER_PROGRAM, &why)) << why;
  EXPECT_TRUE(eventually([&] { return installedVersion().empty() && taskRegistered() && !dpkgWorksOn(root.path()); }))
      << "the copy did not remove the old version";
  EXPECT_EQ(registryString(kUpdateKey, u"version"), u"<none>");
  // The copy shows its result until the user closes it.
  EXPECT_TRUE(stopCopies());

  // The next logon: the task's command, as the user manager would start it (without pkexec).
  platform::ScheduledTask task;
  ASSERT_EQ(platform::TaskScheduler::QueryTask("CorvaneInstaller", task), platform::WIN_SUCCESS);
  std::vector<std::string> traced = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + root.path() + "/install.trace' 2>&1"};
  traced.insert(traced.end(), task.command.begin(), task.command.end());
  ::setenv("TESSORY_UPDATER_TRACE", "1", 1);
  ASSERT_TRUE(platform::startDetached(traced, context.workFolder));
  ::unsetenv("TESSORY_UPDATER_TRACE");
  EXPECT_TRUE(eventually([&] { return installedVersion() == "2.0.0" && !taskRegistered() && !dpkgWorksOn(root.path()); }))
      << "the task's command did not install the new version:\n" << readFile(root.path() + "/install.trace");
  EXPECT_TRUE(eventually([&] { return readFile(root.path() + "/etc/tmpfiles.d/tessory-updater.conf").find("tUpdater") !=
                                      std::string::npos; }))
      << "no clean-up at the next restart";
  EXPECT_EQ(registryString(kUpdateKey, u"version"), u"2.0.0");
  EXPECT_TRUE(stopCopies());
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "ProgramData", "TESSORY_UPDATE_URL"}) ::unsetenv(name);
}

}  // namespace
