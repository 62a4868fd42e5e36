// Where the programs write their files for people: logs out of the program
// folder once installed, and folders and files handed to the invoking user
// without root writing through anything that user planted; the per-user
// folder, events and locks no other user can make, set or hold.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/PrivateFile.h"
#include "platform/User.h"
#include "platform/UserRuntime.h"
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

TEST(UserFiles, RootsLogIsShownToTheInvokingUserAsACopyOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempRoot dir;
  ScopedEnv invoker("PKEXEC_UID", "65534");
  const std::string log = dir.path() + "/service.log", target = dir.path() + "/roots-file";
  std::ofstream(log) << "a line of root's log\n";
  ::chmod(log.c_str(), 0600);
  std::ofstream(target) << "root's";
  const std::string folder = dir.path() + "/user";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  ::chown(folder.c_str(), 65534, 65534);
  // What the user left under the name gives way; nothing is written through it.
  fs::create_symlink(target, folder + "/service.log");
  ::lchown((folder + "/service.log").c_str(), 65534, 65534);

  EXPECT_EQ(platform::copyForInvokingUser(log, folder, "service.log"), folder + "/service.log");
  const struct stat copy = statOf(folder + "/service.log");
  EXPECT_TRUE(S_ISREG(copy.st_mode));
  EXPECT_EQ(copy.st_uid, 65534u);
  EXPECT_EQ(copy.st_mode & 07777, 0600u);
  std::ifstream in(folder + "/service.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a line of root's log\n");
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "root's");
  EXPECT_EQ(statOf(log).st_mode & 07777, 0600u) << "root's log stays closed";
  // Again over the earlier copy.
  EXPECT_EQ(platform::copyForInvokingUser(log, folder, "service.log"), folder + "/service.log");

  // No link is followed on either side, and a folder not the user's is refused.
  fs::create_symlink(log, dir.path() + "/linked.log");
  EXPECT_EQ(platform::copyForInvokingUser(dir.path() + "/linked.log", folder, "other.log"), "");
  fs::create_directory_symlink(dir.path(), dir.path() + "/linked-folder");
  EXPECT_EQ(platform::copyForInvokingUser(log, dir.path() + "/linked-folder", "other.log"), "");
  EXPECT_EQ(platform::copyForInvokingUser(log, dir.path(), "other.log"), "") << "root's own folder";
  EXPECT_FALSE(fs::exists(dir.path() + "/other.log"));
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

// Sets a variable for the life of the object; nullptr unsets it.
struct Env {
  std::string name, old;
  bool had;
  Env(const char* n, const char* value) : name(n), had(std::getenv(n) != nullptr) {
    if (had) old = std::getenv(n);
    value ? ::setenv(n, value, 1) : ::unsetenv(n);
  }
  ~Env() { had ? ::setenv(name.c_str(), old.c_str(), 1) : ::unsetenv(name.c_str()); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};

// Runs `body` in a child process as the unprivileged user `uid`; its result
// (true for a pass) is the child's exit code.
bool asUser(uid_t uid, const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The runtime folder logind makes for `uid` under the root: private to the user.
std::string logindFolder(const TempRoot& root, uid_t uid) {
  const std::string folder = root.path() + "/run/user/" + std::to_string(uid);
  fs::create_directories(folder);
  if (::chown(folder.c_str(), uid, uid) != 0 || ::chmod(folder.c_str(), 0700) != 0) return {};
  return folder;
}

// Where a user's names live: the user's own runtime folder when it is private
// to the user, and nowhere else. A user without one gets no folder of ours on
// the system's run tmpfs, whoever asks, and is told which folder is missing.
TEST(UserRuntime, TheFolderIsTheUsersOwnAndNothingStandsInForAMissingOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
  TempRoot root;
  Env pkexec("PKEXEC_UID", nullptr), sudo("SUDO_UID", nullptr);
  const std::string xdg = root.path() + "/xdg";
  fs::create_directory(xdg);
  ::chmod(xdg.c_str(), 0700);
  Env runtime("XDG_RUNTIME_DIR", xdg.c_str());
  // root's own variable counts for root only.
  EXPECT_EQ(platform::invokingUserRuntimeFolder(), xdg + "/tessory");
  EXPECT_EQ(platform::userRuntimeFolder(65534u), "") << "XDG_RUNTIME_DIR is root's, not nobody's";
  EXPECT_EQ(platform::neededRuntimeFolder(65534u), root.path() + "/run/user/65534");
  // The user's own run without a runtime folder makes nothing either.
  EXPECT_TRUE(asUser(65534, [] {
    ::unsetenv("XDG_RUNTIME_DIR");
    return platform::userRuntimeFolder(65534u).empty();
  }));
  EXPECT_FALSE(fs::exists(root.path() + "/run")) << "a folder of ours was made on the run tmpfs";

  // logind's folder, when it is the user's and private.
  const std::string logind = root.path() + "/run/user/1000";
  fs::create_directories(logind);
  ::chown(logind.c_str(), 1000, 1000);
  ::chmod(logind.c_str(), 0755);
  EXPECT_EQ(platform::userRuntimeFolder(1000u), "") << "open to others";
  ::chmod(logind.c_str(), 0700);
  EXPECT_EQ(platform::userRuntimeFolder(1000u, false), "") << "not made when asked not to";
  EXPECT_EQ(platform::userRuntimeFolder(1000u), logind + "/tessory");
  EXPECT_EQ(statOf(logind + "/tessory").st_uid, 1000u);
  EXPECT_EQ(statOf(logind + "/tessory").st_mode & 07777, 0700u);

  // What another user planted is never taken for the user's: a runtime
  // folder of someone else's, nor a folder where ours once stood.
  const std::string planted = root.path() + "/run/user/1001";
  fs::create_directories(planted);
  ::chown(planted.c_str(), 65534, 65534);
  ::chmod(planted.c_str(), 0700);
  const std::string formerlyOurs = root.path() + "/run/tessory-user/65534";
  fs::create_directories(formerlyOurs);
  ::chown(formerlyOurs.c_str(), 65534, 65534);
  ::chmod(formerlyOurs.c_str(), 0700);
  EXPECT_EQ(platform::userRuntimeFolder(1001u), "");
  EXPECT_EQ(platform::userRuntimeFolder(65534u), "");

  std::vector<std::string> every;
  for (const platform::UserFolder& f : platform::everyUserRuntimeFolder()) every.push_back(f.path);
  std::sort(every.begin(), every.end());
  EXPECT_EQ(every, (std::vector<std::string>{logind + "/tessory", planted + "/tessory", xdg + "/tessory"}));
  EXPECT_LT(platform::openUserFolder(planted + "/tessory", 1001), 0);
}

// Root makes the user's folder inside logind's folder, which is the user's to
// change at any moment: whatever the user swaps in under the name between the
// make and the hand-over (here a file of root's, over and over) stays root's.
TEST(UserRuntime, RootGivesTheUserOnlyTheFolderItMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
  TempRoot root;
  Env pkexec("PKEXEC_UID", nullptr), sudo("SUDO_UID", nullptr), runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string logind = root.path() + "/run/user/65534";
  fs::create_directories(logind);
  ASSERT_EQ(::chown(logind.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(logind.c_str(), 0700), 0);
  const std::string folder = logind + "/tessory", roots = logind + "/roots";
  const pid_t test = ::getpid(), swapper = ::fork();
  if (swapper == 0) {
    // Never left spinning by a test that ended early.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(2);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    const int dir = ::open(logind.c_str(), O_RDONLY | O_DIRECTORY);
    // Yielding costs nothing on a core of its own and leaves root a shared one.
    for (;;) {
      ::renameat2(dir, "roots", dir, "tessory", RENAME_EXCHANGE);
      ::sched_yield();
    }
  }
  ASSERT_GT(swapper, 0);
  bool given = false;
  // On two free cores root loses the race within a few hundred rounds.
  for (int round = 0; round < 5000 && !given; ++round) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::remove_all(roots, ignored);
    const int made = ::open(roots.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (made >= 0) ::close(made);
    platform::userRuntimeFolder(65534u);
    for (const std::string& name : {folder, roots}) {
      const struct stat info = statOf(name);
      given = given || (S_ISREG(info.st_mode) && info.st_uid != 0);
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_FALSE(given) << "root gave the user a file of root's";
}

TEST(UserRuntime, AnEventWakesEveryWaiterOfItsUserAndNoOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
  TempRoot root;
  Env sudo("SUDO_UID", nullptr), runtime("XDG_RUNTIME_DIR", nullptr);
  const std::u16string name = u"Global\\TEST_CLOSE_EVENT";
  const std::string folder = logindFolder(root, 65534) + "/tessory";
  logindFolder(root, 0);
  platform::NamedEvent rootsWaiter;
  ASSERT_TRUE(rootsWaiter.create(name));
  Env pkexec("PKEXEC_UID", "65534");
  platform::NamedEvent first, second;
  ASSERT_TRUE(first.create(name));
  ASSERT_TRUE(second.create(name));
  EXPECT_EQ(first.path().rfind(folder + "/TEST_CLOSE_EVENT.", 0), 0u) << first.path();
  EXPECT_EQ(statOf(first.path()).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(first.path()).st_uid, 65534u) << "the user's own runs may set it";

  // One set wakes every waiter of the user once; sets are counted.
  EXPECT_TRUE(platform::NamedEvent::set(name));
  EXPECT_TRUE(platform::NamedEvent::set(name));
  for (platform::NamedEvent* waiter : {&first, &second}) {
    EXPECT_TRUE(waiter->waitFor(0));
    EXPECT_TRUE(waiter->wait());
    EXPECT_FALSE(waiter->waitFor(10));
  }
  EXPECT_FALSE(rootsWaiter.waitFor(10)) << "another user's set reached root's waiter";

  // Another user cannot set it, even naming the user as the one it acts for.
  EXPECT_TRUE(asUser(1000, [&] { return !platform::NamedEvent::set(name); }));
  EXPECT_FALSE(first.waitFor(10));
  // The user's own unprivileged run can.
  EXPECT_TRUE(asUser(65534, [&] { return platform::NamedEvent::set(name); }));
  EXPECT_TRUE(first.waitFor(0));
  EXPECT_TRUE(second.waitFor(0));

  // The package's removal sets every user's.
  EXPECT_TRUE(platform::NamedEvent::setEveryUser(name));
  EXPECT_TRUE(first.waitFor(0));
  EXPECT_TRUE(rootsWaiter.waitFor(0));

  // A waiter that ends takes its name along; one that was killed leaves it,
  // and the next setter removes it.
  const std::string closed = second.path();
  second.close();
  EXPECT_FALSE(fs::exists(closed));
  first.removeName();
  EXPECT_FALSE(platform::NamedEvent::set(name)) << "no waiter is left under a name";
  EXPECT_TRUE(first.setThis());
  EXPECT_TRUE(first.waitFor(0)) << "the waiter itself still works";
  pid_t killed = ::fork();
  if (killed == 0) {
    platform::NamedEvent doomed;
    ::_exit(doomed.create(name) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(fs::directory_iterator(folder) == fs::directory_iterator(), false);
  EXPECT_FALSE(platform::NamedEvent::set(name));
  EXPECT_EQ(fs::directory_iterator(folder), fs::directory_iterator()) << "the dead waiter's name stayed";

  for (const char16_t* bad : {u"Global\\", u"Global\\a/b", u"..", u""}) {
    platform::NamedEvent event;
    EXPECT_FALSE(event.create(bad));
    EXPECT_FALSE(platform::NamedEvent::set(bad));
  }
}

TEST(UserRuntime, ALockIsHeldOncePerUserAndALeftOneIsTakenAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
  TempRoot root;
  Env sudo("SUDO_UID", nullptr), runtime("XDG_RUNTIME_DIR", nullptr), pkexec("PKEXEC_UID", "65534");
  using State = platform::UserLock::State;
  const std::string folder = logindFolder(root, 65534) + "/tessory", file = folder + "/tessgui.lock";
  logindFolder(root, 1000);
  {
    platform::UserLock held, again;
    ASSERT_EQ(held.take("tessgui"), State::Taken) << held.error();
    EXPECT_EQ(held.path(), file);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(file).st_uid, 65534u) << "the user's own runs take the same lock";
    EXPECT_EQ(again.take("tessgui"), State::HeldElsewhere);
    EXPECT_TRUE(asUser(65534, [] { return platform::UserLock().take("tessgui") == State::HeldElsewhere; }));
    // Another user can neither hold nor take it, whoever it says it acts for.
    EXPECT_TRUE(asUser(1000, [] { return platform::UserLock().take("tessgui") == State::Failed; }));
    {
      Env otherUser("PKEXEC_UID", "1000");
      platform::UserLock theirs;
      EXPECT_EQ(theirs.take("tessgui"), State::Taken) << "each user has a lock of its own";
    }
    held.release();
    EXPECT_FALSE(fs::exists(file)) << "the holder removes it";
    EXPECT_EQ(again.take("tessgui"), State::Taken);
  }
  EXPECT_FALSE(fs::exists(file));

  // A holder that is killed leaves the file; the lock itself went with it.
  pid_t holder = ::fork();
  if (holder == 0) {
    static platform::UserLock lock;
    if (lock.take("tessgui") != State::Taken) ::_exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(file));
  platform::UserLock next;
  EXPECT_EQ(next.take("tessgui"), State::Taken);
  EXPECT_EQ(platform::readSmallFile(file, 64).value_or(""), std::to_string(::getpid()) + "\n");

  next.release();

  // A lock name the user linked to a file of root's is refused: the file is
  // neither handed to the user nor written.
  const std::string rootsFile = root.path() + "/roots-file";
  std::ofstream(rootsFile) << "root's";
  ASSERT_EQ(::link(rootsFile.c_str(), file.c_str()), 0);
  platform::UserLock linked;
  EXPECT_EQ(linked.take("tessgui"), State::Failed);
  EXPECT_EQ(statOf(rootsFile).st_uid, 0u);
  EXPECT_EQ(platform::readSmallFile(rootsFile, 64).value_or(""), "root's");
  ::unlink(file.c_str());

  // Nor is a file of root's that the user moved in under the name (from the
  // user's own folder, where root had left it): a new lock file takes the name.
  const std::string left = folder + "/roots-file";
  std::ofstream(left) << "root's";
  const int leftFd = ::open(left.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leftFd, 0);
  ASSERT_TRUE(asUser(65534, [&] { return ::rename(left.c_str(), file.c_str()) == 0; }));
  platform::UserLock moved;
  EXPECT_EQ(moved.take("tessgui"), State::Taken) << moved.error();
  struct stat leftInfo {};
  ASSERT_EQ(::fstat(leftFd, &leftInfo), 0);
  EXPECT_EQ(leftInfo.st_uid, 0u);
  EXPECT_EQ(platform::readSmallOpenFile(leftFd, 64).value_or(""), "root's");
  EXPECT_EQ(statOf(file).st_uid, 65534u);
  EXPECT_NE(statOf(file).st_ino, leftInfo.st_ino);
  ::close(leftFd);
  moved.release();

  // No folder to be had is a failure, never a lock held by someone.
  fs::remove_all(root.path() + "/run");
  platform::UserLock none;
  EXPECT_EQ(none.take("tessgui"), State::Failed);
  EXPECT_NE(none.error().find("no runtime folder"), std::string::npos) << none.error();
  EXPECT_EQ(none.take("a/b"), State::Failed);
}

}  // namespace

namespace {

// A FUSE file system of fuse2fs's on `point`, whose server is stopped: every
// call that reaches it waits until the server goes on.
class StoppedFuseMount {
 public:
  StoppedFuseMount(const std::string& image, const std::string& point) : m_point(point) {
    if (std::system(("mke2fs -q -F -t ext2 " + image + " 1M >/dev/null 2>&1").c_str()) != 0) return;
    m_server = ::fork();
    if (m_server == 0) {
      ::execl("/usr/bin/fuse2fs", "fuse2fs", "-f", "-o", "ro,fakeroot", image.c_str(), point.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !mounted(); ++i) ::usleep(10000);
    if (mounted()) ::kill(m_server, SIGSTOP);
  }
  ~StoppedFuseMount() {
    if (m_server <= 0) return;
    ::kill(m_server, SIGCONT);
    [[maybe_unused]] int rc = std::system(("umount -l " + m_point + " 2>/dev/null").c_str());
    ::kill(m_server, SIGTERM);
    ::waitpid(m_server, nullptr, 0);
  }
  bool mounted() const {
    const std::vector<std::string> points = platform::fuseMountPoints();
    return std::find(points.begin(), points.end(), m_point) != points.end();
  }

 private:
  std::string m_point;
  pid_t m_server = -1;
};

// Runs `work` in a child and reports whether it ended within `seconds`; a
// child that hangs is killed (a wait on FUSE gives way to SIGKILL).
bool endsWithin(int seconds, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work() ? 0 : 1);
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

}  // namespace

// The package's removal sets and removes every user's close events; a user's
// runtime folder (or one of its names) on a FUSE file system whose server is
// stopped is passed over, and every other user's waiters are still reached.
TEST(UserRuntime, EveryUsersEventsPassOverAStoppedFuseMountInAUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to act for other users";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  TempRoot root;
  ScopedEnv pkexec("PKEXEC_UID", nullptr), sudo("SUDO_UID", nullptr), runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string base = platform::namedEventBaseName(u"Global\\TEST_CLOSE_EVENT");
  auto userFolder = [&](unsigned uid) {
    const std::string logind = root.path() + "/run/user/" + std::to_string(uid);
    fs::create_directories(logind + "/tessory");
    for (const std::string& folder : {logind, logind + "/tessory"}) {
      ::chown(folder.c_str(), uid, uid);
      ::chmod(folder.c_str(), 0700);
    }
    return logind + "/tessory";
  };
  const std::string reached = userFolder(4243);
  const std::string fifo = reached + "/" + base + ".1.0";
  struct Case {
    const char* what;
    std::string point;
  } cases[] = {
      {"the user's runtime folder", root.path() + "/run/user/4242"},
      {"our folder in it", userFolder(4244)},
      {"a waiter's name", userFolder(4245) + "/" + base + ".7.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.point.find(base) != std::string::npos)
      std::ofstream(c.point) << "";
    else
      fs::create_directories(c.point);
    StoppedFuseMount fuse(root.path() + "/fuse.img", c.point);
    ASSERT_TRUE(fuse.mounted());
    // A waiter of user 4243's that this test reads for it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(endsWithin(20, [&] { return platform::NamedEvent::setEveryUser(u"Global\\TEST_CLOSE_EVENT"); }));
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 1) << "user 4243's waiter was not set";
    ::close(reader);
    EXPECT_TRUE(endsWithin(20, [&] {
      platform::NamedEvent::removeEveryUser(u"Global\\TEST_CLOSE_EVENT");
      return true;
    }));
    EXPECT_FALSE(fs::exists(fifo)) << "the waiters of a user without FUSE are removed";
  }
}
