// Where the programs write their files for people: logs out of the program
// folder once installed, and folders and files handed to the invoking user
// without root writing through anything that user planted.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Paths.h"
#include "platform/PrivateFile.h"
#include "platform/User.h"
#include "platform/tests/TempRoot.h"

namespace {

namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// Sets (or, given null, removes) a variable for the scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { m_had ? ::setenv(m_name, m_old.c_str(), 1) : ::unsetenv(m_name); }

 private:
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

std::string passwdHome(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(UserFiles, OnlyProgramsUnderTheRootsUsrAreInstalled) {
  TempRoot root;
  struct Case {
    std::string program;
    bool installed;
  } cases[] = {
      {root.path() + "/usr/lib/tessory/corvane_service", true},
      {root.path() + "/usr/lib/tessory/corvane_service (deleted)", true},  // after a purge
      {"/usr/lib/tessory/corvane_service", false},                          // another root's
      {root.path() + "/usrx/corvane_service", false},
      {"/work/build/bin/corvane_service", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::isInstalledProgram(c.program), c.installed) << c.program;
  ::unsetenv("TESSORY_ROOT");
  EXPECT_TRUE(platform::isInstalledProgram("/usr/lib/tessory/tessgui"));
  // This test program runs from the build tree: its logs stay where it says.
  EXPECT_EQ(platform::programLogFolder("/beside/the/program"), "/beside/the/program");
  ::setenv("TESSORY_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(platform::logDirectory(), root.path() + "/var/log/tessory");
}

TEST(UserFiles, TheUsersFolderIsMadeForThemAndNothingPlantedIsUsed) {
  TempRoot home;
  const unsigned uid = 65534, gid = 65534;
  const std::string folder = home.path() + "/Tessory";
  EXPECT_EQ(platform::makeUserFolder(home.path() + "/", uid, gid, "Tessory"), folder);
  const struct stat made = statOf(folder);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_uid, uid);
  EXPECT_EQ(made.st_gid, gid);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_EQ(platform::makeUserFolder(home.path(), uid, gid, "Tessory"), folder) << "an existing folder of theirs";

  // Root must not write where the user's own folder would lead elsewhere.
  EXPECT_EQ(platform::makeUserFolder(home.path(), 1234, 1234, "Tessory"), "") << "another user's folder";
  fs::create_directory(home.path() + "/elsewhere");
  fs::create_directory_symlink(home.path() + "/elsewhere", home.path() + "/Linked");
  ::lchown((home.path() + "/Linked").c_str(), uid, gid);
  EXPECT_EQ(platform::makeUserFolder(home.path(), uid, gid, "Linked"), "");
  std::ofstream(home.path() + "/Plain") << "x";
  EXPECT_EQ(platform::makeUserFolder(home.path(), uid, gid, "Plain"), "");
  for (const char* bad : {"", "a/b"}) EXPECT_EQ(platform::makeUserFolder(home.path(), uid, gid, bad), "") << bad;
  EXPECT_EQ(platform::makeUserFolder("relative", uid, gid, "Tessory"), "");
  EXPECT_EQ(platform::makeUserFolder(home.path() + "/missing", uid, gid, "Tessory"), "");
}

TEST(UserFiles, ADumpGoesToTheInvokingUserButNeverThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempRoot dir;
  ::setenv("PKEXEC_UID", "65534", 1);
  const std::string dump = dir.path() + "/Disk0Volume1.dmp";
  std::ofstream(dump) << "dump";
  EXPECT_TRUE(platform::giveToInvokingUser(dump));
  EXPECT_EQ(statOf(dump).st_uid, 65534u);

  const std::string target = dir.path() + "/target", link = dir.path() + "/link", hard = dir.path() + "/hard";
  std::ofstream(target) << "root's";
  fs::create_symlink(target, link);
  EXPECT_FALSE(platform::giveToInvokingUser(link));
  fs::create_hard_link(target, hard);
  EXPECT_FALSE(platform::giveToInvokingUser(hard));
  EXPECT_EQ(statOf(target).st_uid, 0u);
  EXPECT_FALSE(platform::giveToInvokingUser(dir.path() + "/missing"));
  ::unsetenv("PKEXEC_UID");
}

// A program run by its own user finds that user's folders under $HOME, as any
// program does; one run through pkexec or sudo for someone else asks the
// password database, since HOME is then root's or nobody's in particular.
TEST(UserFiles, TheInvokingUsersHomeIsHomeOnlyWhenTheyRunTheProgramThemselves) {
  TempRoot home;
  ScopedEnv homeVariable("HOME", home.path().c_str()), state("XDG_STATE_HOME", nullptr),
      pkexec("PKEXEC_UID", nullptr), sudo("SUDO_UID", nullptr);
  EXPECT_EQ(platform::invokingUserFolder("Tessory"), home.path() + "/Tessory");
  EXPECT_TRUE(S_ISDIR(statOf(home.path() + "/Tessory").st_mode));
  EXPECT_EQ(platform::invokingUserStateFolder("tessory"), home.path() + "/.local/state/tessory");

  const std::string own = passwdHome(::getuid());
  ::setenv("HOME", "relative", 1);
  EXPECT_EQ(platform::invokingUserStateFolder("tessory"), own + "/.local/state/tessory");

  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
    SCOPED_TRACE(variable);
    ScopedEnv other(variable, "65534");
    EXPECT_EQ(platform::invokingUserStateFolder("tessory"), passwdHome(65534) + "/.local/state/tessory");
    EXPECT_EQ(platform::invokingUserFolder("Tessory").rfind(home.path(), 0), std::string::npos);
  }
}

// Every test program runs in a home and XDG folders of its own (PrivateHome.cpp):
// none reads or writes the files of the user who runs the tests.
TEST(UserFiles, TestProgramsRunInAHomeOfTheirOwn) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_NE(std::string(home), passwdHome(::getuid()));
  EXPECT_EQ(statOf(home).st_mode & 0777, 0700u);
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(variable);
    EXPECT_TRUE(value && std::string(value).rfind(std::string(home) + "/", 0) == 0) << variable;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(statOf(runtime).st_mode & 0777, 0700u);
}

// A run as root reads a list the user keeps in the user's own state folder:
// nothing planted there may make it read elsewhere, block or eat memory.
TEST(UserFiles, TheUsersStateFileIsReadAndReplacedWithoutFollowingLinks) {
  TempRoot dir;
  {
    ScopedEnv state("XDG_STATE_HOME", (dir.path() + "/state/").c_str());
    EXPECT_EQ(platform::invokingUserStateFolder("tessory"), dir.path() + "/state/tessory");
    EXPECT_EQ(platform::invokingUserStateFolder("a/b"), "");
    ::setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: the home's default
    const std::string fallback = platform::invokingUserStateFolder("tessory");
    EXPECT_TRUE(fallback.empty() || fallback.ends_with("/.local/state/tessory")) << fallback;
  }

  const std::string file = dir.path() + "/list", target = dir.path() + "/target", link = dir.path() + "/link",
                    fifo = dir.path() + "/fifo";
  std::ofstream(file) << "2.0\n";
  std::ofstream(target) << "not the list";
  fs::create_symlink(target, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::readSmallFile(file, 4).value_or("<none>"), "2.0\n") << "exactly the limit";
  struct Refused {
    std::string path;
    size_t limit;
    int error;
  } refused[] = {{file, 3, EFBIG}, {dir.path() + "/missing", 64, ENOENT}, {link, 64, ELOOP}, {fifo, 64, EINVAL}};
  for (const Refused& r : refused) {
    errno = 0;
    EXPECT_FALSE(platform::readSmallFile(r.path, r.limit).has_value()) << r.path;
    EXPECT_EQ(errno, r.error) << r.path;
  }

  // The link is replaced by the new file, its target left as it was.
  std::string why;
  ASSERT_TRUE(platform::replacePrivateFile(link, "1.9\n", &why)) << why;
  EXPECT_TRUE(S_ISREG(statOf(link).st_mode));
  EXPECT_EQ(statOf(link).st_mode & 0777, 0600u);
  EXPECT_EQ(platform::readSmallFile(link, 64).value_or("<none>"), "1.9\n");
  EXPECT_EQ(platform::readSmallFile(target, 64).value_or("<none>"), "not the list");
  EXPECT_FALSE(platform::replacePrivateFile(dir.path() + "/no-folder/list", "x", &why));
  EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) entries += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0u) << "a temporary file was left behind";
}

}  // namespace
