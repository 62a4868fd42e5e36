// The work folder, the posts from worker threads to a window that may go
// away at any time, and the hand-over of the package to the install helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InstallSteps.h"
#include "UpdaterEventSink.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/tests/TempRoot.h"
#include "common/tests/ServiceHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A work folder in root's ProgramData, as a headless root run of the tests has.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpdateRecord record;
    record.title = u"Tessory by Corvane Software (Preview)";
    record.workBase = platform::utf8ToUtf16(platform::ProgramDataFolder("ProgramData"));
    context = InstallContext::fromRecord(record);
    ASSERT_FALSE(context.workFolder.empty());
  }

  TempRoot root;
  InstallContext context;
};

TEST(WorkFolderTest, OnlyASafeFolderIsUsed) {
  TempRoot root;
  std::string base = root.path() + "/ProgramData";
  std::string folder = base + "/Tessory by Corvane Software (Preview)";
  EXPECT_TRUE(ensureDirectory(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(base), 0755u);

  ::chmod(folder.c_str(), 0757);
  EXPECT_FALSE(ensureDirectory(folder));
  fs::remove(folder);
  fs::create_symlink(root.path(), folder);
  EXPECT_FALSE(ensureDirectory(folder));
  fs::remove(folder);
  std::ofstream(folder) << "a file";
  EXPECT_FALSE(ensureDirectory(folder));

  // A record without a ProgramData folder gives no work folder, and every step needs one.
  UpdateRecord record;
  record.title = u"Tessory by Corvane Software (Preview)";
  InstallContext context = InstallContext::fromRecord(record);
  EXPECT_EQ(context.workFolder, "");
  std::string why;
  EXPECT_EQ(installThroughHelper(context, {"/bin/true"}, &why), 1603);
  EXPECT_EQ(why, "no helper or no work folder");
}

class CountingWindow : public UpdaterEventSink {
 public:
  CountingWindow() { attach(this); }
  ~CountingWindow() override {
    detach(this);
    alive = false;
  }
  void deliver(int, uint32_t, uint32_t) override {
    // A delivery after the window went away would be a use after free; ASan sees it.
    if (!alive) ++lateDeliveries;
    ++deliveries;
  }
  bool alive = true;
  std::atomic<int> deliveries{0};
  static inline std::atomic<int> lateDeliveries{0};
};

TEST(UpdaterEventSinkTest, PostsReachOnlyAWindowThatIsAttached) {
  auto* window = new CountingWindow;
  EXPECT_TRUE(UpdaterEventSink::post(window, kEventDownloadProgress, 1, 2));
  EXPECT_EQ(window->deliveries, 1);
  UpdaterEventSink::detach(window);
  EXPECT_FALSE(UpdaterEventSink::post(window, kEventReadyToInstall));
  EXPECT_EQ(window->deliveries, 1);
  delete window;

  // Workers that outlive the window: they keep posting while it is destroyed.
  for (int round = 0; round < 20; ++round) {
    auto* target = new CountingWindow;
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
      workers.emplace_back([&] {
        while (!stop)
          if (!UpdaterEventSink::post(target, kEventDownloadProgress)) ++refused;
      });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (target->deliveries < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    delete target;
    int refusedBefore = refused;
    while (refused < refusedBefore + 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop = true;
    for (std::thread& t : workers) t.join();
    EXPECT_GT(refused, 0);
  }
  EXPECT_EQ(CountingWindow::lateDeliveries, 0);
}

// The user's own updater hands the downloaded package to the install helper
// that pkexec starts as root, as its standard input. The helper takes only a
// regular file of this product's package and installs it with dpkg; a
// refused elevation installs nothing and keeps the package for another try.
class HelperInstallTest : public HandOverTest {
 protected:
  // A Debian package of `name` (no files) at `path`.
  static void makePackage(const std::string& name, const std::string& version, const std::string& path) {
    const std::string tree = path + ".tree";
    fs::create_directories(tree + "/DEBIAN");
    std::ofstream(tree + "/DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                            << "\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                               "Description: test\n";
    ASSERT_EQ(std::system(("dpkg-deb --root-owner-group --build '" + tree + "' '" + path + "' >/dev/null").c_str()), 0);
    fs::remove_all(tree);
  }
  void SetUp() override {
    HandOverTest::SetUp();
    for (const char* folder : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates"}) fs::create_directories(root.path() + folder);
    for (const char* file : {"/var/lib/dpkg/status", "/var/lib/dpkg/available"}) std::ofstream(root.path() + file);
    // The elevation: runs the helper as it is, or refuses with pkexec's code.
    elevation = root.path() + "/elevate";
    std::ofstream(elevation) << "#!/bin/sh\ncode=$(cat '" << root.path() << "/refuse' 2>/dev/null) && exit $code\n"
                             << "exec \"$@\"\n";
    ::chmod(elevation.c_str(), 0755);
  }
  std::string installed() {
    const std::string query = "dpkg-query --root='" + root.path() + "' -W -f='${Package} ${Version}' tessory 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(query.c_str(), "r")) {
      char buffer[256];
      while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }
  std::vector<std::string> command() const { return {elevation, UPDATE_HELPER, "--install"}; }
  std::string elevation;
};

TEST_F(HelperInstallTest, TheHelperInstallsOnlyThisProductsPackageHandedToIt) {
  // Refused: nothing runs, the package stays for another try.
  makePackage("tessory", "9.1", context.packagePath());
  for (const char* code : {"126", "127"}) {
    std::ofstream(root.path() + "/refuse") << code;
    std::string why;
    EXPECT_EQ(installThroughHelper(context, command(), &why), kInstallNotAuthorised) << code;
    EXPECT_EQ(why, "not authorised");
    EXPECT_TRUE(fs::exists(context.packagePath()));
  }
  fs::remove(root.path() + "/refuse");
  EXPECT_EQ(installed(), "");

  // Another package under the product's name is refused by the helper.
  makePackage("other", "1.0", context.packagePath());
  EXPECT_EQ(installThroughHelper(context, command()), 1603);
  EXPECT_EQ(installed(), "");

  makePackage("tessory", "9.1", context.packagePath());
  std::string why;
  EXPECT_EQ(installThroughHelper(context, command(), &why), 0) << why;
  EXPECT_EQ(installed(), "tessory 9.1");
  EXPECT_FALSE(fs::exists(context.packagePath())) << "the installed package is removed";
  EXPECT_FALSE(fs::exists(root.path() + "/var/lib/tessory/updates/update.deb")) << "root's copy is removed";
  // Nothing to hand over is no install.
  EXPECT_EQ(installThroughHelper(context, command()), 2);

  // What the helper did is in its log, with the user it did it for.
  const std::string log = readFile(root.path() + "/var/log/tessory/helpers.log");
  EXPECT_NE(log.find(": tessory-update '--install': exit code 0\n"), std::string::npos) << log;
}

// The helper checks what it is handed and its arguments before anything.
TEST_F(HelperInstallTest, TheHelperRefusesWhatIsNoPackageFileAndOtherArguments) {
  makePackage("tessory", "9.2", context.packagePath());
  const std::string helper = UPDATE_HELPER, package = context.packagePath(), empty = root.path() + "/empty";
  std::ofstream{empty};
  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      {"no arguments", "'" + helper + "' <'" + package + "'"},
      {"another argument", "'" + helper + "' --install --force <'" + package + "'"},
      {"a path instead of the file", "'" + helper + "' --install '" + package + "' </dev/null"},
      {"a device", "'" + helper + "' --install </dev/null"},
      {"a pipe", "cat '" + package + "' | '" + helper + "' --install"},
      {"a folder", "'" + helper + "' --install <'" + root.path() + "'"},
      {"an empty file", "'" + helper + "' --install <'" + empty + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = std::system(("exec >/dev/null 2>&1; " + c.command).c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 8);
  }
  EXPECT_EQ(installed(), "");
  EXPECT_FALSE(fs::exists(root.path() + "/var/lib/tessory/updates/update.deb"));
}

}  // namespace
