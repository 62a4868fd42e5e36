// Where the programs write their files for people: logs out of the program
// folder once installed, and folders and files handed to the invoking user
// without root writing through anything that user planted.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Paths.h"
#include "platform/User.h"
#include "platform/tests/TempRoot.h"

namespace {

namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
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

}  // namespace
