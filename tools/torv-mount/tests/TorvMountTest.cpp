// torv-mount over the shared APFS fixture: a real read-only mount that ends on
// SIGTERM and leaves the image as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"
#include "tools/torv-mount/tests/MountProcess.h"
#include "testhost/SharedFixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kImage = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
const std::string kExpected = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.expected.txt";
const std::string kListTree = std::string(TESSORY_SHARED_DIR) + "/tools/list-tree";


std::string sha256(const std::string& path) { return runCommand("sha256sum '" + path + "'").substr(0, 64); }

// The snapshots of the snapshots fixture and of the images made from it, in name order.
const std::vector<std::string> kSnapshotNames = {"before-edits", "com.apple.TimeMachine.2024-05-01-103000.backup",
                                                 "com.apple.TimeMachine.2024-05-02-103000.backup"};

// The names a folder lists, sorted.
std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "f"/"d"/"l" lines of a list-tree output as "type size sha256 path". The mount
// has no symbolic links (the Dokan-shaped layer has no link callback): a link
// is served as a file that holds its target, so an "l ... ->target" line of
// another reader is expected here as that file.
std::set<std::string> treeLines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool firstBlock = true;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0 && !lines.empty()) firstBlock = false;
    if (!firstBlock || line.size() < 2 || std::string("fdl").find(line[0]) == std::string::npos || line[1] != ' ') continue;
    std::istringstream fields(line);
    std::string type, mode, links, size, mtime, content, path;
    fields >> type >> mode >> links >> size >> mtime >> content >> path;
    if (path == ".") continue;
    if (type == "l" && content.rfind("->", 0) == 0) {
      const std::string target = content.substr(2);
      type = "f";
      size = std::to_string(target.size());
      content = runCommand("printf '%s' '" + target + "' | sha256sum").substr(0, 64);
    }
    lines.insert(type + " " + size + " " + content + " " + path);
  }
  return lines;
}

// A mount point for an image served read-only, and the check, after the
// mount has gone, that the image is as it was.
struct ServedImage {
  explicit ServedImage(std::string path) : image(std::move(path)), before(sha256(image)) {
    mountPoint = root.path() + "/mnt";
    fs::create_directory(mountPoint);
  }
  ~ServedImage() { EXPECT_EQ(sha256(image), before) << "the image changed"; }
  TempRoot root;
  std::string image, before, mountPoint;
};

class TorvMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SHARED_FIXTURE(kImage);
    mountPoint = root.path() + "/mnt";
    fs::create_directory(mountPoint);
    before = sha256(kImage);
  }
  void TearDown() override {
    if (!before.empty()) {
      EXPECT_EQ(sha256(kImage), before) << "the image changed";
    }
  }
  TempRoot root;
  std::string mountPoint;
  std::string before;
};

// Root's torv-mount serves its caller alone: another local user cannot enter
// the mount. With --allow-other they can, as far as the owners and modes the
// volume keeps allow, as on the kernel's mount of it.
TEST_F(TorvMountTest, AnotherUserGetsOnlyWhatTheStoredModesAllow) {
  REQUIRE_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto asNobody = [](const std::string& command) {
    return runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c \"" + command +
                      "\" >/dev/null 2>&1 && echo yes || echo no");
  };
  const std::string open = mountPoint + "/passwords.txt", closed = mountPoint + "/.fseventsd";
  struct Case {
    std::vector<std::string> options;
    const char* readsOpen;    // a file of mode 0644 on the volume
    const char* listsClosed;  // a folder of mode 0700, not nobody's
  } cases[] = {{{}, "no\n", "no\n"}, {{"--allow-other"}, "yes\n", "no\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options.front());
    MountProcess mount(kImage, mountPoint, c.options);
    ASSERT_TRUE(mount.mounted());
    EXPECT_EQ(asNobody("cat '" + open + "'"), c.readsOpen);
    EXPECT_EQ(asNobody("ls '" + closed + "'"), c.listsClosed);
    // The volume's own owners and modes, as the image keeps them.
    struct stat st {};
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 99u);
    ASSERT_EQ(::stat(closed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST_F(TorvMountTest, ServesTheFixtureReadOnlyUntilSigterm) {
  REQUIRE_FUSE();
  MountProcess mount(kImage, mountPoint);
  ASSERT_TRUE(mount.mounted());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mountPoint.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_blocks * vfs.f_frsize, 1014u * 4096u);  // the container's blocks
  EXPECT_EQ(vfs.f_bavail * vfs.f_frsize, 1002u * 4096u);
  EXPECT_NE(vfs.f_flag & ST_RDONLY, 0u);
  EXPECT_NE(runCommand("df -B1 '" + mountPoint + "'").find("4153344"), std::string::npos);
  // Every change fails as on read-only media, from programs and from calls.
  const std::string file = mountPoint + "/passwords.txt", dir = mountPoint + "/a_directory";
  const std::string content = sha256(file);
  ASSERT_EQ(content.size(), 64u);
  for (const std::string& command :
       {"touch '" + mountPoint + "/t'", "touch '" + file + "'", "mkdir '" + mountPoint + "/new-dir'", "rm '" + file + "'",
        "rm -r '" + dir + "'", "mv '" + file + "' '" + mountPoint + "/moved'", "chmod 600 '" + file + "'",
        "echo x >> '" + file + "'", "echo x > '" + file + "'"}) {
    EXPECT_NE(runCommand("{ " + command + "; } 2>&1").find("Read-only file system"), std::string::npos) << command;
  }
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"mkdir", [&] { return ::mkdir((mountPoint + "/new-dir").c_str(), 0755); }},
      {"open for writing", [&] { return ::open(file.c_str(), O_WRONLY); }},
      {"truncate", [&] { return ::truncate(file.c_str(), 0); }},
      {"unlink", [&] { return ::unlink(file.c_str()); }},
      {"rename", [&] { return ::rename(file.c_str(), (mountPoint + "/moved").c_str()); }},
      {"chmod", [&] { return ::chmod(file.c_str(), 0600); }},
      {"utimensat", [&] { return ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }},
  };
  for (const auto& [what, call] : calls) {
    errno = 0;
    EXPECT_EQ(call(), -1) << what;
    EXPECT_EQ(errno, EROFS) << what;
  }
  EXPECT_EQ(sha256(file), content);
  EXPECT_EQ(mount.stop(), 0);
  EXPECT_FALSE(mount.mounted());
}

TEST_F(TorvMountTest, EndsWhenUnmountedFromOutside) {
  REQUIRE_FUSE();
  MountProcess mount(kImage, mountPoint);
  ASSERT_TRUE(mount.mounted());
  ASSERT_EQ(::umount2(mountPoint.c_str(), 0), 0);
  EXPECT_EQ(mount.waitForExit(), 0);
  EXPECT_FALSE(mount.mounted());
}

// Of a container with several volumes, the one asked for is mounted: its root
// carries its slot in the top byte of the inode number. One that cannot be
// served is refused with its reason, and a name that matches none lists them.
TEST_F(TorvMountTest, MountsTheVolumeItIsAskedFor) {
  REQUIRE_FUSE();
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/gen-mac.img";
  struct Case {
    std::vector<std::string> options;
    int slot;          // mounted; -1: refused
    int status;        // exit status when refused
    const char* says;  // on stderr when refused
  } cases[] = {
      {{}, 1, 0, nullptr},  // the Data volume, though the sealed System volume comes first
      {{"--volume", "0"}, 0, 0, nullptr},  // the sealed System volume, when asked for
      {{"--volume", "Preboot"}, 2, 0, nullptr},
      {{"--volume", "role:vm"}, 4, 0, nullptr},
      {{"--volume", "recovery"}, 3, 0, nullptr},
      {{"--volume", "Nothing"}, -1, 2, "no volume is named 'Nothing'"},
      {{"--volume", "7"}, -1, 2, "4\tVM\tVM\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? std::string("default") : c.options.back());
    if (c.slot < 0) {
      std::string command = std::string(TESSORY_BINARY_DIR) + "/bin/torv-mount '" + image + "' '" + mountPoint + "'";
      for (const std::string& o : c.options) command += " '" + o + "'";
      const std::string output = runCommand(command + " 2>&1; echo \"rc=$?\"");
      EXPECT_NE(output.find(c.says), std::string::npos) << output;
      EXPECT_NE(output.find("rc=" + std::to_string(c.status)), std::string::npos) << output;
      EXPECT_FALSE(platform::isMountPoint(mountPoint));
      continue;
    }
    MountProcess mount(image, mountPoint, c.options);
    ASSERT_TRUE(mount.mounted());
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), (static_cast<std::uint64_t>(c.slot) << 56) | 2);
    EXPECT_EQ(mount.stop(), 0);
  }
  // --volumes lists every slot and mounts nothing.
  const std::string listed =
      runCommand(std::string(TESSORY_BINARY_DIR) + "/bin/torv-mount '" + image + "' --volumes");
  for (const char* line : {"0\tSystem\tMacintosh HD\t", "1\tData\tMacintosh HD - Data\t", "4\tVM\tVM\t"})
    EXPECT_NE(listed.find(line), std::string::npos) << listed;
}

// Every snapshot of the mounted volume under <mount>/.snapshots/<name>/: a folder the root's
// listing does not show, that stat and a typed path reach; read-only; each object with an
// inode number of its own across the live tree and every snapshot; a file unchanged since a
// snapshot reads the same in both. The guest's driver wrote the image and read each view back
// (expected/snapshots.VIEW.truth). The same volume sealed with its snapshots (each view checked
// against its own seal) is browsed the same way; a leaf of one snapshot's seal that fails its
// hash is EIO for what it holds in that snapshot alone.
TEST_F(TorvMountTest, SnapshotsAreBrowsedUnderAFolderTheRootDoesNotList) {
  REQUIRE_FUSE();
  namespace fs = std::filesystem;
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/snapshots.img";
  const std::string expected = std::string(TESSORY_SOURCE_DIR) + "/tools/apfs-fixtures/expected/snapshots.";
  const std::vector<std::string>& names = kSnapshotNames;
  const std::string before = sha256(image);
  for (const std::string& served : {image, std::string(TESSORY_APFS_FIXTURES_DIR) + "/gen-snapshots-sealed.img"}) {
    SCOPED_TRACE(served);
    MountProcess mount(served, mountPoint);
    ASSERT_TRUE(mount.mounted());
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(mountPoint)) top.push_back(e.path().filename().string());
    EXPECT_EQ(std::count(top.begin(), top.end(), ".snapshots"), 0);
    EXPECT_EQ(std::count(top.begin(), top.end(), "z.txt"), 1);
    const std::string folder = mountPoint + "/.snapshots";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(sortedNames(folder), names);

    // Each view against the guest's reading of it; every inode number seen once.
    std::map<std::uint64_t, std::string> numbers;
    auto walk = [&](const std::string& root, const std::string& view) {
      std::vector<std::string> got;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = "./" + fs::relative(e.path(), root).string();
        struct stat es {};
        ASSERT_EQ(::lstat(e.path().c_str(), &es), 0) << rel;
        EXPECT_TRUE(numbers.emplace(es.st_ino, view + rel).second)
            << view << rel << " shares its number with " << numbers[es.st_ino];
        if (S_ISDIR(es.st_mode)) got.push_back("d " + rel);
        else if (S_ISREG(es.st_mode)) got.push_back("f " + std::to_string(es.st_size) + " " + sha256(e.path()) + " " + rel);
      }
      std::sort(got.begin(), got.end());
      std::ifstream in(expected + view + ".truth");
      std::vector<std::string> want;
      for (std::string line; std::getline(in, line);) want.push_back(line);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << view;
    };
    walk(mountPoint, "live");
    for (const std::string& name : names) walk(folder + "/" + name, name);
    // The live tree's walk did not enter the snapshots.
    EXPECT_EQ(numbers.size(), 8u + 5u + 6u + 7u);
    struct stat live {}, kept {};
    ASSERT_EQ(::stat((mountPoint + "/docs/report.bin").c_str(), &live), 0);
    ASSERT_EQ(::stat((folder + "/before-edits/docs/report.bin").c_str(), &kept), 0);
    EXPECT_NE(live.st_ino, kept.st_ino);
    EXPECT_EQ(sha256(mountPoint + "/docs/report.bin"), sha256(folder + "/before-edits/docs/report.bin"));
    ASSERT_EQ(::stat((folder + "/before-edits").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), (1ULL << 40) | 2);
    // Read-only, and what only a snapshot holds is reached through it alone.
    errno = 0;
    EXPECT_LT(::open((folder + "/before-edits/new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::access((folder + "/before-edits/photos/p1.txt").c_str(), R_OK), 0);
    EXPECT_NE(::access((mountPoint + "/photos/p1.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access((folder + "/nothing").c_str(), F_OK), 0);
    EXPECT_EQ(mount.stop(), 0);
  }
  // One leaf of one snapshot's seal fails its hash: what it holds is EIO in that snapshot alone.
  {
    const std::string damaged = std::string(TESSORY_APFS_FIXTURES_DIR) + "/gen-snapshots-sealed-bad-leaf.img";
    MountProcess mount(damaged, mountPoint);
    ASSERT_TRUE(mount.mounted());
    const std::string folder = mountPoint + "/.snapshots/";
    struct stat st {};
    errno = 0;
    EXPECT_NE(::stat((folder + names[1] + "/docs/after-first.bin").c_str(), &st), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sha256(folder + names[1] + "/docs/report.bin"), sha256(mountPoint + "/docs/report.bin"));
    for (const std::string& other : {mountPoint + "/docs/after-first.bin", folder + names[2] + "/docs/after-first.bin"}) {
      ASSERT_EQ(::stat(other.c_str(), &st), 0) << other;
      EXPECT_EQ(st.st_size, 20000);
    }
    EXPECT_EQ(mount.stop(), 0);
  }
  // --snapshot serves one as the root; --snapshots lists them and mounts nothing.
  {
    MountProcess mount(image, mountPoint, {"--snapshot", "before-edits"});
    ASSERT_TRUE(mount.mounted());
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), (1ULL << 40) | 2);
    EXPECT_EQ(::access((mountPoint + "/photos/p1.txt").c_str(), R_OK), 0);
    EXPECT_EQ(mount.stop(), 0);
  }
  const std::string torvMount = std::string(TESSORY_BINARY_DIR) + "/bin/torv-mount '" + image + "'";
  const std::string listed = runCommand(torvMount + " --snapshots");
  for (const std::string& name : names) EXPECT_NE(listed.find(name + "\txid "), std::string::npos) << listed;
  const std::string unknown = runCommand(torvMount + " '" + mountPoint + "' --snapshot nothing 2>&1; echo \"rc=$?\"");
  EXPECT_NE(unknown.find("has no snapshot 'nothing'"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("rc=1"), std::string::npos) << unknown;
  EXPECT_FALSE(platform::isMountPoint(mountPoint));
  EXPECT_EQ(sha256(image), before);
}

// A snapshot whose superblock copy is damaged (the second) keeps its name in the folder,
// which lists names without opening any snapshot; reaching it answers EIO, again and again,
// while the other snapshots are browsed.
TEST_F(TorvMountTest, ASnapshotWithADamagedCopyIsListedAndAnswersEio) {
  REQUIRE_FUSE();
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/gen-snap-bad-copy.img";
  const std::vector<std::string>& names = kSnapshotNames;
  const std::string before = sha256(image);
  MountProcess mount(image, mountPoint);
  ASSERT_TRUE(mount.mounted());
  const std::string folder = mountPoint + "/.snapshots";
  EXPECT_EQ(sortedNames(folder), names);
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    errno = 0;
    EXPECT_NE(::stat((folder + "/" + names[1]).c_str(), &st), 0) << attempt;
    EXPECT_EQ(errno, EIO) << attempt;
  }
  for (const std::string& name : {names[0], names[2]}) {
    struct stat st {};
    EXPECT_EQ(::stat((folder + "/" + name + "/docs").c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
  }
  EXPECT_EQ(sortedNames(folder), names);
  EXPECT_EQ(mount.stop(), 0);
  EXPECT_EQ(sha256(image), before);
}

TEST_F(TorvMountTest, ListTreeGivesTheExpectedSizesContentsAndPaths) {
  REQUIRE_FUSE();
  MountProcess mount(kImage, mountPoint);
  ASSERT_TRUE(mount.mounted());
  std::set<std::string> expected = treeLines(runCommand("cat '" + kExpected + "'"));
  ASSERT_FALSE(expected.empty());
  std::set<std::string> got = treeLines(runCommand("python3 '" + kListTree + "' '" + mountPoint + "'"));
  EXPECT_EQ(mount.stop(), 0);
  EXPECT_EQ(got, expected);
}

// The generated fixture's dir3000 through the mount: more entries than one
// listing request holds, each name exactly once.
TEST(TorvMountLongListing, Dir3000HoldsEveryNameOnce) {
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img";
  if (!fs::exists(image)) GTEST_SKIP() << "no fixture " << image;
  REQUIRE_FUSE();
  std::set<std::string> expected;
  std::ifstream listing(std::string(TESSORY_SOURCE_DIR) + "/tools/apfs-fixtures/expected/basic.fsapfsinfo.txt");
  const std::string marker = "/dir3000/";
  for (std::string line; std::getline(listing, line);) {
    size_t at = line.find(marker);
    if (at != std::string::npos) expected.insert(line.substr(at + marker.size()));
  }
  ASSERT_EQ(expected.size(), 3001u);
  ServedImage served(image);
  MountProcess mount(image, served.mountPoint);
  ASSERT_TRUE(mount.mounted());
  std::multiset<std::string> got;
  for (const auto& entry : fs::directory_iterator(served.mountPoint + "/dir3000")) got.insert(entry.path().filename());
  EXPECT_EQ(got, std::multiset<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(mount.stop(), 0);
}

// What a walk of the generated fixture may print for each path: "d" for a
// folder, "f SIZE" for a file (a link is served as a file holding its
// target), "" for a special file (any kind); and the sha256 of each file
// whose digest the expected tree gives.
struct BasicTree {
  std::map<std::string, std::string> kinds;
  std::map<std::string, std::string> digests;
};

BasicTree basicTree() {
  BasicTree tree;
  std::ifstream in(std::string(TESSORY_SOURCE_DIR) + "/tools/apfs-fixtures/expected/basic.tree");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Six fields, then the path up to its extended attributes.
    size_t at = 0;
    for (int field = 0; field < 6 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    const size_t end = line.rfind(" xattrs=");
    EXPECT_TRUE(at != std::string::npos && end != std::string::npos && end > at) << line;
    if (at == std::string::npos || end == std::string::npos || end <= at) continue;
    const std::string path = line.substr(at + 1, end - at - 1);
    if (path == ".") continue;
    std::istringstream fields(line);
    std::string type, mode, links, size, mtime, content;
    fields >> type >> mode >> links >> size >> mtime >> content;
    if (type == "d") {
      tree.kinds[path] = "d";
    } else if (type == "f" || type == "l") {
      tree.kinds[path] = "f " + size;
      if (type == "f" && content.size() == 64) tree.digests[path] = content;
    } else {
      tree.kinds[path] = "";
    }
  }
  return tree;
}

// Every path of the generated fixture below its root, from its expected tree.
std::multiset<std::string> basicFixturePaths() {
  std::multiset<std::string> expected;
  for (const auto& [path, kind] : basicTree().kinds) expected.insert(path);
  return expected;
}

std::multiset<std::string> walkedPaths(const std::string& top) {
  std::multiset<std::string> got;
  for (const auto& entry : fs::recursive_directory_iterator(top)) got.insert(fs::relative(entry.path(), top).generic_string());
  return got;
}

// Every path of the generated fixture through the mount, each exactly once:
// ASCII names, names in decomposed form, Hangul and a name outside the Basic
// Multilingual Plane, listed without their attributes (as find lists them).
TEST(TorvMountNames, EveryPathOfTheFixtureIsListedOnce) {
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img";
  if (!fs::exists(image)) GTEST_SKIP() << "no fixture " << image;
  REQUIRE_FUSE();
  const std::multiset<std::string> expected = basicFixturePaths();
  ASSERT_GT(expected.size(), 3000u);
  ServedImage served(image);
  MountProcess mount(image, served.mountPoint);
  ASSERT_TRUE(mount.mounted());
  EXPECT_EQ(walkedPaths(served.mountPoint), expected);
  EXPECT_EQ(mount.stop(), 0);
}

// Walks at once on a fresh mount: the engine serves the request loop and the
// thread that lists folders ahead of a walk together, and each walker, in
// its own order, sees the whole tree with the sizes of a lookup.
TEST(TorvMountNames, WalksAtOnceSeeTheSameTree) {
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img";
  if (!fs::exists(image)) GTEST_SKIP() << "no fixture " << image;
  REQUIRE_FUSE();
  const std::multiset<std::string> expected = basicFixturePaths();
  ServedImage served(image);
  std::string sizes[2];
  for (int round = 0; round < 2; ++round) {
    MountProcess mount(image, served.mountPoint);
    ASSERT_TRUE(mount.mounted());
    const std::string sizesCommand = "cd '" + served.mountPoint + "' && find . -printf '%y %s %p\\n' | sort";
    if (round == 0) {
      // One walker alone, for what the others must see.
      sizes[0] = runCommand(sizesCommand);
    } else {
      std::multiset<std::string> walked[2];
      std::string sorted;
      std::vector<std::thread> walkers;
      for (auto& set : walked) walkers.emplace_back([&set, &served] { set = walkedPaths(served.mountPoint); });
      walkers.emplace_back([&] { sizes[1] = runCommand(sizesCommand); });
      walkers.emplace_back([&] { sorted = runCommand("ls -lR '" + served.mountPoint + "' | wc -l"); });
      for (std::thread& walker : walkers) walker.join();
      EXPECT_EQ(walked[0], expected);
      EXPECT_EQ(walked[1], expected);
      EXPECT_GT(sorted.find_first_of("0123456789") == std::string::npos ? 0 : std::stoul(sorted), expected.size());
    }
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(std::count(sizes[0].begin(), sizes[0].end(), '\n'), static_cast<long>(expected.size()) + 1);
  EXPECT_EQ(sizes[1], sizes[0]);
}

// A shell command run as a child process whose output is read as it comes:
// started() once it has printed its first line (or ended), lines() when it is
// done. Its exit status is not asked for: a walk cut short by an unmount
// fails, and only what it printed counts.
class Walker {
 public:
  explicit Walker(std::string command)
      : m_thread([this, command = std::move(command)] {
          FILE* pipe = ::popen(command.c_str(), "r");
          char* line = nullptr;
          size_t capacity = 0;
          ssize_t n;
          while (pipe && (n = ::getline(&line, &capacity, pipe)) > 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.emplace_back(line, static_cast<size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
            m_changed.notify_all();
          }
          std::free(line);
          if (pipe) ::pclose(pipe);
          std::lock_guard<std::mutex> guard(m_lock);
          m_done = true;
          m_changed.notify_all();
        }) {}
  ~Walker() { m_thread.join(); }
  void started() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_done || !m_lines.empty(); });
  }
  std::vector<std::string> lines() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_done; });
    return m_lines;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  bool m_done = false;
  std::thread m_thread;  // last: it starts once the rest is ready
};

// "TYPE SIZE ./PATH" lines of find: what is wrong with them against the
// tree, and the paths they name.
std::vector<std::string> wrongWalkLines(const BasicTree& tree, const std::vector<std::string>& lines,
                                        std::multiset<std::string>* paths) {
  std::vector<std::string> wrong;
  for (const std::string& line : lines) {
    const size_t space = line.find(' '), start = line.find(" ./");
    if (space == std::string::npos || start == std::string::npos) {
      wrong.push_back("unreadable: " + line);
      continue;
    }
    const std::string path = line.substr(start + 3), type = line.substr(0, space);
    paths->insert(path);
    const auto it = tree.kinds.find(path);
    if (it == tree.kinds.end()) {
      wrong.push_back("not in the tree: " + line);
    } else if (!it->second.empty() && it->second != (type == "d" ? "d" : line.substr(0, start))) {
      wrong.push_back("expected " + it->second + ": " + line);
    }
  }
  return wrong;
}

// "DIGEST  ./PATH" lines of sha256sum: those that differ from the tree.
std::vector<std::string> wrongDigestLines(const BasicTree& tree, const std::vector<std::string>& lines,
                                          std::set<std::string>* paths) {
  std::vector<std::string> wrong;
  for (const std::string& line : lines) {
    const size_t start = line.find("  ./");
    if (start == std::string::npos) continue;  // an escaped name (none in this tree)
    const std::string path = line.substr(start + 4);
    paths->insert(path);
    const auto it = tree.digests.find(path);
    if (it != tree.digests.end() && it->second != line.substr(0, start)) wrong.push_back("expected " + it->second + ": " + line);
  }
  return wrong;
}

// Several walkers at once on one read-only mount (the request loop and the
// thread that lists folders ahead serve them together), while another
// process lists and reads every file: each sees the fixture's tree and
// bytes. Then, on a fresh mount, the same crowd with a folder and a file held
// open mid-way through, and the mount stopped under them: the unmount
// completes, torv-mount ends cleanly, the walkers end, what they printed
// before it is right, and nothing is left mounted or open.
TEST(TorvMountStress, WalkersReadersAndAnUnmountMidWalk) {
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img";
  if (!fs::exists(image)) GTEST_SKIP() << "no fixture " << image;
  REQUIRE_FUSE();
  const BasicTree tree = basicTree();
  ASSERT_GT(tree.kinds.size(), 3000u);
  ASSERT_GT(tree.digests.size(), 3000u);
  ServedImage served(image);
  const std::string& mountPoint = served.mountPoint;
  const std::string walk = "cd '" + mountPoint + "' && find . -mindepth 1 -printf '%y %s %p\\n' 2>/dev/null";
  const std::string read = "cd '" + mountPoint + "' && find . -type f -print0 | xargs -0 sha256sum 2>/dev/null";
  constexpr int kWalkers = 3;

  {
    SCOPED_TRACE("walkers and a reader at once");
    MountProcess mount(image, mountPoint);
    ASSERT_TRUE(mount.mounted());
    std::vector<std::unique_ptr<Walker>> walkers;
    for (int i = 0; i < kWalkers; ++i) walkers.push_back(std::make_unique<Walker>(walk));
    Walker reader(read);
    // ls -R opens each folder's subfolders in sorted order, not the listing's.
    Walker sorted("cd '" + mountPoint + "' && ls -R 2>/dev/null");
    std::multiset<std::string> walkedHere;
    std::thread inProcess([&] { walkedHere = walkedPaths(mountPoint); });
    std::multiset<std::string> expected;
    for (const auto& [path, kind] : tree.kinds) expected.insert(path);
    for (auto& walker : walkers) {
      std::multiset<std::string> paths;
      EXPECT_EQ(wrongWalkLines(tree, walker->lines(), &paths), std::vector<std::string>());
      EXPECT_EQ(paths, expected);
    }
    std::set<std::string> digested;
    EXPECT_EQ(wrongDigestLines(tree, reader.lines(), &digested), std::vector<std::string>());
    for (const auto& [path, digest] : tree.digests) EXPECT_EQ(digested.count(path), 1u) << path;
    inProcess.join();
    EXPECT_EQ(walkedHere, expected);
    // Every path once, as "./folder:" above the names in it.
    std::multiset<std::string> listed;
    std::string folder;
    for (const std::string& line : sorted.lines()) {
      if (line.empty()) continue;
      if (line.back() == ':' && line.rfind(".", 0) == 0) {
        folder = line == ".:" ? "" : line.substr(2, line.size() - 3) + "/";
      } else {
        listed.insert(folder + line);
      }
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(mount.stop(), 0);
  }

  {
    SCOPED_TRACE("an unmount mid-walk");
    auto mount = std::make_unique<MountProcess>(image, mountPoint);
    ASSERT_TRUE(mount->mounted());
    // A walk of our own stopped half-way, with its folder and a file open.
    DIR* folder = ::opendir((mountPoint + "/dir3000").c_str());
    ASSERT_NE(folder, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_NE(::readdir(folder), nullptr);
    const int file = ::open((mountPoint + "/frag8m.bin").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    char head[4096];
    ASSERT_EQ(::read(file, head, sizeof head), static_cast<ssize_t>(sizeof head));
    std::vector<std::unique_ptr<Walker>> walkers;
    for (int i = 0; i < kWalkers; ++i) walkers.push_back(std::make_unique<Walker>(walk));
    walkers.push_back(std::make_unique<Walker>(read));
    for (auto& walker : walkers) walker->started();
    EXPECT_EQ(mount->stop(), 0);
    EXPECT_FALSE(mount->mounted());
    // The held walk goes on into a mount that is gone: errors, or the
    // kernel's cached listing, but no hang.
    while (::readdir(folder) != nullptr) {
    }
    ::closedir(folder);
    while (::read(file, head, sizeof head) > 0) {
    }
    ::close(file);
    for (size_t i = 0; i < walkers.size(); ++i) {
      const std::vector<std::string> lines = walkers[i]->lines();
      std::multiset<std::string> walked;
      std::set<std::string> digested;
      EXPECT_EQ(i < kWalkers ? wrongWalkLines(tree, lines, &walked) : wrongDigestLines(tree, lines, &digested),
                std::vector<std::string>());
    }
    walkers.clear();
    mount.reset();
    EXPECT_FALSE(platform::isMountPoint(mountPoint));
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = fs::read_symlink(fd.path(), error).string();
      EXPECT_NE(target.rfind(mountPoint, 0), 0u) << fd.path() << " is open on the mount";
    }
    // Nothing holds the mount point: it can go.
    EXPECT_TRUE(fs::remove(mountPoint));
  }
}

// Files of the generated fixture read through the mount in large requests and
// in several orders: across extent ends (frag8m.bin has 16 extents), holes and
// the end of the file, every pattern gives the bytes the fixture holds. The
// mounted file's cached pages are dropped between patterns so that each one
// reaches torv-mount.
TEST(TorvMountLargeReads, EveryReadOrderGivesTheFixtureBytes) {
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img";
  if (!fs::exists(image)) GTEST_SKIP() << "no fixture " << image;
  REQUIRE_FUSE();
  std::map<std::string, std::string> expected;  // name -> sha256
  std::ifstream tree(std::string(TESSORY_SOURCE_DIR) + "/tools/apfs-fixtures/expected/basic.tree");
  for (std::string line; std::getline(tree, line);) {
    std::istringstream fields(line);
    std::string type, mode, links, size, mtime, content, path;
    fields >> type >> mode >> links >> size >> mtime >> content >> path;
    for (const char* name : {"frag8m.bin", "onemeg.bin", "sparse-head.bin", "sparse-mid.bin", "sparse-tail.bin",
                             "sparse-unaligned.bin"}) {
      if (type == "f" && path == name) expected[name] = content;
    }
  }
  ASSERT_EQ(expected.size(), 6u);
  ServedImage served(image);
  const std::string& mountPoint = served.mountPoint;
  {
    MountProcess mount(image, mountPoint);
    ASSERT_TRUE(mount.mounted());
    if (::geteuid() == 0) {
      // The mount asks the kernel for read-ahead, and so requests, of 1 MiB,
      // once it has answered the kernel's first request. The mount is in the
      // mount table before that; a statfs always reaches the mount, and the
      // kernel holds it until that first answer, so the window is set by the
      // time it returns.
      struct statvfs vfs {};
      ASSERT_EQ(::statvfs(mountPoint.c_str(), &vfs), 0);
      for (const auto& entry : platform::readMountTable()) {
        if (entry.mountPoint != mountPoint) continue;
        std::ifstream window("/sys/class/bdi/" + entry.device + "/read_ahead_kb");
        unsigned kib = 0;
        window >> kib;
        EXPECT_EQ(kib, 1024u);
      }
    }
    constexpr size_t kMiB = 1 << 20;
    for (const auto& [name, digest] : expected) {
      const std::string path = mountPoint + "/" + name;
      const size_t size = static_cast<size_t>(fs::file_size(path));
      struct Pattern {
        const char* what;
        size_t first;  // the first read starts here; the reads wrap round to it
        size_t step;
        bool backwards;
      };
      const Pattern patterns[] = {{"1 MiB in order", 0, kMiB, false},
                                  {"odd reads from an odd place", 4095, 1000003, false},
                                  {"1 MiB backwards", 0, kMiB, true}};
      for (const Pattern& p : patterns) {
        SCOPED_TRACE(name + " " + p.what);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        std::vector<std::pair<size_t, size_t>> reads;  // offset, length
        for (size_t done = 0; done < size; done += p.step) {
          const size_t length = std::min(p.step, size - done);
          const size_t at = (p.first + done) % size;
          // A read that would wrap past the end is split at the end.
          reads.push_back({at, std::min(length, size - at)});
          if (length > size - at) reads.push_back({0, length - (size - at)});
        }
        if (p.backwards) std::reverse(reads.begin(), reads.end());
        std::string content(size, '#');
        for (const auto& [at, length] : reads) {
          ASSERT_EQ(::pread(fd, content.data() + at, length, static_cast<off_t>(at)), static_cast<ssize_t>(length))
              << "at " << at;
        }
        ::close(fd);
        const std::string copy = served.root.path() + "/copy";
        std::ofstream(copy, std::ios::binary) << content;
        EXPECT_EQ(sha256(copy), digest);
      }
    }
    EXPECT_EQ(mount.stop(), 0);
  }
}

}  // namespace

// An ext volume whose journal needs replaying, mounted read-write: the replay
// happens, files read through the mount, and the volume is clean afterwards.
// Without --rw the same volume is served read-only and left as it was.
TEST(TorvMountExt, ReplaysTheJournalReadWriteAndLeavesItAloneReadOnly) {
  REQUIRE_FUSE();
  const std::string fixture = std::string(TESSORY_BINARY_DIR) + "/fixtures/ext/j-ext4-v3.img";
  if (!fs::exists(fixture)) GTEST_SKIP() << "no fixture " << fixture;
  TempRoot root;
  const std::string mountPoint = root.path() + "/mnt";
  fs::create_directory(mountPoint);
  const std::string before = sha256(fixture);
  {
    MountProcess mount(fixture, mountPoint, {"--fs", "ext"});
    ASSERT_TRUE(mount.mounted());
    EXPECT_EQ(runCommand("cat '" + mountPoint + "/hello.txt'"), "hello\n");
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(sha256(fixture), before);
  const std::string image = root.path() + "/rw.img";
  fs::copy_file(fixture, image);
  {
    MountProcess mount(image, mountPoint, {"--fs", "auto", "--rw"});
    ASSERT_TRUE(mount.mounted());
    EXPECT_EQ(runCommand("cat '" + mountPoint + "/docs/deep/small'"), "tiny\n");
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(runCommand("dumpe2fs -h '" + image + "' 2>/dev/null | grep -c needs_recovery"), "0\n");
  EXPECT_EQ(std::system(("e2fsck -fn '" + image + "' > /dev/null 2>&1").c_str()), 0);
  // A driver that cannot write refuses --rw.
  MountProcess apfs(std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img", mountPoint, {"--rw"});
  EXPECT_FALSE(apfs.mounted());
  EXPECT_EQ(apfs.waitForExit(), 2);
}

// Volumes whose journal cannot carry a change (a journal inode failing its
// checksum, a log said to start at block 0): --rw is refused, saying so,
// where writing around the journal would answer success for changes a replay
// undoes or that never reach the disk. Without --rw they are served, unchanged.
TEST(TorvMountExt, RefusesReadWriteAVolumeWhoseJournalCannotCarryAChange) {
  REQUIRE_FUSE();
  for (const char* name : {"j-inode-csum", "j-first-zero"}) {
    SCOPED_TRACE(name);
    const std::string fixture = std::string(TESSORY_BINARY_DIR) + "/fixtures/ext/" + name + ".img";
    if (!fs::exists(fixture)) GTEST_SKIP() << "no fixture " << fixture;
    TempRoot root;
    const std::string mountPoint = root.path() + "/mnt";
    fs::create_directory(mountPoint);
    const std::string image = root.path() + "/copy.img";
    fs::copy_file(fixture, image);
    const std::string before = sha256(image);
    {
      MountProcess mount(image, mountPoint, {"--fs", "ext", "--rw"});
      EXPECT_FALSE(mount.mounted());
      EXPECT_EQ(mount.waitForExit(), 2);
    }
    {
      MountProcess mount(image, mountPoint, {"--fs", "ext"});
      ASSERT_TRUE(mount.mounted());
      EXPECT_EQ(runCommand("cat '" + mountPoint + "/hello.txt'"), "hello\n");
      EXPECT_EQ(mount.stop(), 0);
    }
    EXPECT_EQ(sha256(image), before);
  }
}
