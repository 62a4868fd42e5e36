// The installer commands carried out with dpkg on a private root, with a real
// package the test builds; delete-at-restart carried out by systemd-tmpfiles;
// the restart through its recorder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Installer.h"
#include "platform/tests/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using platform::RunInstaller;

// A file that can't be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The executable form has mode 0755, which dpkg-deb accepts for a
// maintainer script; it refuses one that can't be executed.
void writeText(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
}

// A private dpkg database under the root, as an empty system has it.
void makeDpkgDatabase(const fs::path& root) {
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  // dpkg expects its status file to exist, even when no package is installed.
  writeText(root / "var/lib/dpkg/status", "");
  writeText(root / "var/lib/dpkg/available", "");
}

// Builds tessory-probe_VERSION_all.deb in `dir`: one file, and a postinst that
// honours DPKG_ROOT and, when asked, leaves the reboot marker behind.
fs::path buildPackage(const fs::path& dir, const std::string& version, bool wantsRestart, bool failingScript = false) {
  // The version is part of the folder name, so trees of different versions in one test stay apart.
  fs::path tree = dir / ("tree-" + version);
  writeText(tree / "DEBIAN/control", "Package: tessory-probe\nVersion: " + version +
                                         "\nArchitecture: all\nMaintainer: Tests <tests@example.invalid>\n"
                                         "Description: test package\n");
  writeText(tree / "usr/share/tessory-probe/version", version + "\n");
  std::string postinst = "#!/bin/sh\nset -e\n";
  // The escaped quotes and the dollar sign reach the script as they are, so DPKG_ROOT is filled in
  // when dpkg runs it and the marker lands under the private root.
  if (wantsRestart) postinst += "mkdir -p \"$DPKG_ROOT/run\"\ntouch \"$DPKG_ROOT/run/reboot-required\"\n";
  if (failingScript) postinst += "exit 1\n";
  writeText(tree / "DEBIAN/postinst", postinst, true);
  fs::path deb = dir / ("tessory-probe_" + version + "_all.deb");
  // With --root-owner-group the packed files belong to root whoever runs the test.
  std::string command = "dpkg-deb --root-owner-group --build '" + tree.string() + "' '" + deb.string() + "' >/dev/null";
  // An ASSERT can't be used in a function that returns a value, so after a failed build the path
  // is still returned and the caller's checks fail too.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return deb;
}

std::string installedVersion(const fs::path& root) {
  return readText(root / "usr/share/tessory-probe/version");
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDpkgDatabase(m_root.path());
    // The spaces and parentheses in the folder name make each command line below depend on its
    // quotes.
    m_work = fs::path(m_root.path()) / "var/lib/tessory/ProgramData/Tessory by Corvane (Preview)";
    fs::create_directories(m_work);
  }
  TempRoot m_root;
  fs::path m_work;
};

TEST_F(InstallerTest, InstallsUpgradesAndRemovesARealPackage) {
  fs::path root = m_root.path();
  fs::copy_file(buildPackage(m_work, "1.0", false), m_work / "Installer.deb");
  EXPECT_EQ(RunInstaller("msiexec /i \"" + (m_work / "Installer.deb").string() + "\" /qr /norestart", m_work), 0);
  EXPECT_EQ(installedVersion(root), "1.0\n");

  // The new version arrives under the same file name as the old one; without overwrite_existing,
  // copy_file would throw.
  fs::copy_file(buildPackage(m_work, "2.0", false), m_work / "Installer.deb", fs::copy_options::overwrite_existing);
  EXPECT_EQ(RunInstaller("msiexec /i \"" + (m_work / "Installer.deb").string() + "\"", m_work), 0);
  EXPECT_EQ(installedVersion(root), "2.0\n");

  // Removal takes the package's name, where installing takes the path of a file.
  EXPECT_EQ(RunInstaller("msiexec /x tessory-probe /qr /norestart", m_work), 0);
  EXPECT_FALSE(fs::exists(root / "usr/share/tessory-probe/version"));
  EXPECT_FALSE(fs::exists(root / "run/reboot-required"));
}

TEST_F(InstallerTest, ARebootMarkerLeftByTheChangeAsksForARestart) {
  fs::path root = m_root.path();
  fs::path deb = buildPackage(m_work, "1.0", true);
  // 3010 is the Windows Installer code for success with a restart still needed; it comes from the
  // marker that the postinst creates during this call.
  EXPECT_EQ(RunInstaller("msiexec /i \"" + deb.string() + "\" /qr /norestart", m_work), 3010);
  EXPECT_TRUE(fs::exists(root / "run/reboot-required"));
  // A marker that was there before is not this change's doing.
  EXPECT_EQ(RunInstaller("msiexec /x tessory-probe", m_work), 0);
}

TEST_F(InstallerTest, AnUninstallCommandRunsWithoutAShellAndWithoutTheOptions) {
  fs::path script = m_work / "remove tessory.sh";
  fs::path record = m_work / "arguments";
  // The script records each argument in brackets on a line of its own, then its working folder, so
  // the record shows where every argument begins and ends.
  writeText(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" + record.string() + "\"\npwd >> \"" +
                        record.string() + "\"\n",
            true);
  EXPECT_EQ(RunInstaller("\"" + script.string() + "\" --purge \"a b\" /qr /norestart", m_work), 0);
  // "a b" arrived as one argument, /qr and /norestart were taken off before the start, and the
  // program ran in the work folder.
  EXPECT_EQ(readText(record), "[--purge]\n[a b]\n" + m_work.string() + "\n");
}

TEST_F(InstallerTest, FailuresAre1603) {
  fs::path broken = m_work / "broken.deb";
  writeText(broken, "not an archive");
  // A sound archive whose postinst ends in "exit 1", so installing it fails in the script and not
  // in reading the package.
  fs::path failing = buildPackage(m_work, "3.0", false, true);
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"missing package", "msiexec /i \"" + (m_work / "Installer.deb").string() + "\""},
      {"not a package", "msiexec /i \"" + broken.string() + "\" /qr /norestart"},
      {"failing postinst", "msiexec /i \"" + failing.string() + "\""},
      {"unknown msiexec verb", "msiexec /fa \"" + failing.string() + "\""},
      {"no package named", "msiexec /i"},
      {"open quote", "\"/bin/true /qr"},
      {"empty line", "  /qr /norestart"},
      {"program missing", "/nonexistent/uninstall /qr /norestart"},
      {"program fails", "/bin/false /qr /norestart"},
  };
  // 1603 is the Windows Installer code for a fatal error. Installer.deb is never created in this
  // test, and the "empty line" case has nothing to run once its two options are gone.
  for (const auto& c : cases) EXPECT_EQ(RunInstaller(c.line, m_work), 1603) << c.what;
}

TEST(DeleteAtRestart, SystemdTmpfilesRemovesWhatWasMarked) {
  TempRoot root;
  // The percent sign matters: tmpfiles.d treats it as the start of a specifier, so a path holding
  // one has to be written with it doubled.
  fs::path work = fs::path(root.path()) / "var/lib/tessory/ProgramData/Tessory by Corvane 100% (Preview)";
  writeText(work / "tUpdater", "x");
  writeText(work / "Installer.deb", "x");
  writeText(work / "keep.txt", "x");
  writeText(work / "platforms/libqxcb.so", "x");
  ASSERT_TRUE(platform::DeleteAtRestart((work / "tUpdater").string()));
  ASSERT_TRUE(platform::DeleteAtRestart((work / "Installer.deb").string()));
  // The same file a second time: it succeeds again but must not add a second entry, which the text
  // search below checks.
  ASSERT_TRUE(platform::DeleteAtRestart((work / "Installer.deb").string()));
  // The flag marks a folder along with what is in it; here it still holds a library.
  ASSERT_TRUE(platform::DeleteAtRestart((work / "platforms").string(), true));
  ASSERT_TRUE(platform::DeleteAtRestart((work / "never-there").string()));
  EXPECT_FALSE(platform::DeleteAtRestart("relative/path"));
  // The configuration has one entry per line, so a path with a line break would spill into a
  // second entry.
  EXPECT_FALSE(platform::DeleteAtRestart((work / "line\nbreak").string()));

  fs::path conf = fs::path(root.path()) / "etc/tmpfiles.d/tessory-updater.conf";
  std::string text = readText(conf);
  // systemd-tmpfiles puts the --root folder in front of each path itself, so a path that already
  // had it would point to the wrong place.
  EXPECT_EQ(text.find(root.path()), std::string::npos) << "paths are relative to the root:\n" << text;
  EXPECT_EQ(text.find("Installer.deb"), text.rfind("Installer.deb")) << "marked twice:\n" << text;

  // Naming the file limits the run to these entries, and --remove carries out their removals. The
  // marked path that never existed must not make it fail.
  std::string command = "systemd-tmpfiles --root='" + root.path() + "' --remove tessory-updater.conf 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_FALSE(fs::exists(work / "tUpdater"));
  EXPECT_FALSE(fs::exists(work / "Installer.deb"));
  EXPECT_FALSE(fs::exists(work / "platforms"));
  EXPECT_TRUE(fs::exists(work / "keep.txt"));
}

TEST(RequestRestart, RunsTheRecorderAndRefusesUnderAPrivateRootWithoutOne) {
  TempRoot root;
  ::unsetenv("TESSORY_RESTART_COMMAND");
  // With no command set, a private root means refusal, so running the tests can't restart the
  // machine.
  EXPECT_FALSE(platform::RequestRestart());

  fs::path record = fs::path(root.path()) / "restarted";
  ::setenv("TESSORY_RESTART_COMMAND", ("echo yes >> '" + record.string() + "'").c_str(), 1);
  // The command appends, so running it twice would leave two lines, and it must have finished by
  // the time the call returns, as the record is read right after.
  EXPECT_TRUE(platform::RequestRestart());
  EXPECT_EQ(readText(record), "yes\n");

  ::setenv("TESSORY_RESTART_COMMAND", "exit 4", 1);
  // A command that ends with a status other than 0 counts as a restart that was not granted.
  EXPECT_FALSE(platform::RequestRestart());
  ::unsetenv("TESSORY_RESTART_COMMAND");
}

}  // namespace
