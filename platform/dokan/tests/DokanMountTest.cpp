// Real FUSE mounts of an in-memory volume, read by what Linux programs use.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../../tests/TempRoot.h"
#include "TestVolume.h"
#include "platform/Unicode.h"

namespace {

using namespace dokan_test;
namespace fs = std::filesystem;


std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}


size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// Engine names that Windows forbids, with the Linux names they must show as.
const std::array<std::u16string, 8> kOddNames = {u"a:b", u"back\\slash", u"what?", u"star*", u"pipe|<>\"",
                                                  u"trailing.", u"trailing ", u"ctl\x01x"};

class DokanMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Node* docs = volume.root.add(u"docs", true);
    docs->add(u"readme.txt", false, "hello, world\n");
    Node* deep = docs->add(u"deep", true);
    deep->add(u"big.bin", false, std::string(3000000, 'x') + "end");
    volume.root.add(u"empty", true);
    volume.root.add(u"zero", false);
    for (const auto& name : kOddNames) volume.root.add(name, false, platform::utf16ToUtf8(name));
  }
  TempRoot root;
  TestVolume volume;
};

TEST_F(DokanMountTest, ServesTheTreeToLinuxPrograms) {
  REQUIRE_FUSE();
  Mount mount(volume, u"T:\\");
  ASSERT_TRUE(mount.mounted());
  EXPECT_EQ(mount.directory(), root.path() + "/media/tessory/T");

  // find: every path and size.
  std::map<std::string, uintmax_t> found;
  for (auto& entry : fs::recursive_directory_iterator(mount.directory())) {
    std::string relative = entry.path().string().substr(mount.directory().size());
    found[relative] = entry.is_directory() ? 0 : entry.file_size();
  }
  std::map<std::string, uintmax_t> expected = {{"/docs", 0},       {"/docs/readme.txt", 13},
                                               {"/docs/deep", 0},  {"/docs/deep/big.bin", 3000003},
                                               {"/empty", 0},      {"/zero", 0}};
  for (const auto& name : kOddNames) {
    std::string linuxName = platform::utf16ToUtf8(name);
    expected["/" + linuxName] = linuxName.size();
  }
  EXPECT_EQ(found, expected);

  // cat: contents, and the odd names open under their Linux names.
  EXPECT_EQ(slurp(mount.path("docs/readme.txt")), "hello, world\n");
  std::string big = slurp(mount.path("docs/deep/big.bin"));
  EXPECT_EQ(big.size(), 3000003u);
  EXPECT_EQ(big.substr(big.size() - 3), "end");
  for (const auto& name : kOddNames) {
    std::string linuxName = platform::utf16ToUtf8(name);
    EXPECT_EQ(slurp(mount.path(linuxName)), linuxName) << linuxName;
  }

  // stat: types, owner and modes from the options.
  struct stat st {};
  ASSERT_EQ(::stat(mount.path("docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  ASSERT_EQ(::stat(mount.path("docs/readme.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1609459200);
  EXPECT_EQ(::stat(mount.path("missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // df: sizes from the volume.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mount.directory().c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_blocks * vfs.f_frsize, 1ULL << 30);
  EXPECT_EQ(vfs.f_bavail * vfs.f_frsize, 256ULL << 20);
  EXPECT_NE(vfs.f_flag & ST_RDONLY, 0u);

  // The mount table names it as ours.
  bool listed = false;
  for (const auto& entry : platform::readMountTable()) {
    if (entry.mountPoint == mount.directory()) {
      listed = true;
      EXPECT_EQ(entry.fsType, "fuse.apfs");
      EXPECT_EQ(entry.source, "tessory");
    }
  }
  EXPECT_TRUE(listed);

  // The programs themselves.
  EXPECT_NE(runCommand("ls -lR '" + mount.directory() + "'").find("readme.txt"), std::string::npos);
  EXPECT_EQ(runCommand("cat '" + mount.path("docs/readme.txt") + "'"), "hello, world\n");
  EXPECT_NE(runCommand("df -B1 '" + mount.directory() + "'").find("1073741824"), std::string::npos);

  EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
  EXPECT_TRUE(volume.unmounted);
  EXPECT_EQ(volume.opens.load(), volume.closes.load());
  EXPECT_FALSE(platform::isMountPoint(mount.directory()));
}

// A listing too long for one request: every name once, a position taken with
// telldir resumes where it was, and the attributes the listing primes are
// those a lookup gives (link counts come only from the lookup).
TEST_F(DokanMountTest, ALongListingResumesAtItsOffsetsAndAgreesWithStat) {
  REQUIRE_FUSE();
  Node* many = volume.root.add(u"many", true);
  std::set<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "entry-" + std::to_string(i);
    many->add(platform::utf8ToUtf16(name), false, std::string(static_cast<size_t>(i % 7), 'x'));
    expected.insert(name);
  }
  many->add(u"0-linked", false, "ab")->links = 3;
  many->add(u"0-sub", true)->links = 5;
  expected.insert({"0-linked", "0-sub"});
  Mount mount(volume, u"M:\\");
  ASSERT_TRUE(mount.mounted());
  const std::string dir = mount.path("many");

  DIR* listing = ::opendir(dir.c_str());
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  long middle = -1;
  size_t namesAtMiddle = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
    if (names.size() == 1700) {
      middle = ::telldir(listing);
      namesAtMiddle = names.size();
    }
  }
  ASSERT_GE(middle, 0);
  std::vector<std::string> rest;
  ::seekdir(listing, middle);
  while (dirent* entry = ::readdir(listing)) rest.emplace_back(entry->d_name);
  ::closedir(listing);
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(rest, std::vector<std::string>(names.begin() + static_cast<long>(namesAtMiddle), names.end()));

  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/0-linked").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
  EXPECT_EQ(st.st_size, 2);
  ASSERT_EQ(::lstat((dir + "/0-sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 5u);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (int i = 0; i < 3000; i += 499) {
    std::string path = dir + "/entry-" + std::to_string(i);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_size, i % 7) << path;
    EXPECT_EQ(st.st_nlink, 1u) << path;
  }
  // ls -l: a line per entry, the linked file with its count.
  std::string text = runCommand("ls -l '" + dir + "'");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3003);
  EXPECT_NE(text.find(" 3 1234 5678 2 "), std::string::npos) << text.substr(0, 400);

  EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
  EXPECT_EQ(volume.opens.load(), volume.closes.load());
}

// The kernel keeps a read-only volume's listings: a directory listed again on
// the same mount does not reach the volume, and gives the same names, kinds
// and, through ls -l, attributes, whether the volume lists full entries or
// names alone (the attributes then come from lookups of their own).
TEST(DokanMountListing, KeptListingsStayRight) {
  REQUIRE_FUSE();
  for (bool namesOnly : {false, true}) {
    SCOPED_TRACE(namesOnly ? "names-only listing" : "full listing");
    TempRoot root;
    TestVolume volume;
    volume.namesOnlyListing = namesOnly;
    Node* many = volume.root.add(u"many", true);
    std::map<std::string, unsigned char> expected;  // name -> d_type
    for (int i = 0; i < 2000; ++i) {
      const bool dir = i % 100 == 7;
      std::string name = (dir ? "dir-" : "file-") + std::to_string(i);
      many->add(platform::utf8ToUtf16(name), dir, std::string(static_cast<size_t>(i % 13), 'x'));
      expected[name] = dir ? DT_DIR : DT_REG;
    }
    many->add(u"linked", false, "abc")->links = 4;
    expected["linked"] = DT_REG;
    Mount mount(volume, u"L:\\");
    ASSERT_TRUE(mount.mounted());
    const std::string dir = mount.path("many");
    auto list = [&] {
      std::map<std::string, unsigned char> got;
      DIR* listing = ::opendir(dir.c_str());
      EXPECT_NE(listing, nullptr);
      if (!listing) return got;
      while (dirent* entry = ::readdir(listing)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") got[entry->d_name] = entry->d_type;
      }
      ::closedir(listing);
      return got;
    };
    EXPECT_EQ(list(), expected);
    // The kernel may drop a kept listing whenever it wants the memory (or
    // someone drops the caches), so one listing of a few that does not reach
    // the volume is enough.
    bool kept = false;
    for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
      const int before = volume.listings.load();
      EXPECT_EQ(list(), expected);
      kept = volume.listings.load() == before;
    }
    EXPECT_TRUE(kept) << "every listing reached the volume";
    const std::string longListing = runCommand("ls -l '" + dir + "'");
    EXPECT_EQ(std::count(longListing.begin(), longListing.end(), '\n'), 2002);
    // "-r--r--r-- 4 1234 5678  3 Jan  1  2021 linked": the link count and size of a lookup.
    const size_t end = longListing.find(" linked\n");
    ASSERT_NE(end, std::string::npos);
    std::istringstream line(longListing.substr(longListing.rfind('\n', end) + 1));
    std::string mode, links, owner, group, size;
    line >> mode >> links >> owner >> group >> size;
    EXPECT_EQ(links + " " + owner + " " + group + " " + size, "4 1234 5678 3");
    for (int i : {0, 12, 1234, 1999}) {
      struct stat st {};
      const std::string path = dir + "/file-" + std::to_string(i);
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_size, i % 13) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    }
    EXPECT_EQ(runCommand("ls -l '" + dir + "'"), longListing);
    EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
    EXPECT_EQ(volume.opens.load(), volume.closes.load());
  }
}

// The kernel keeps a listing in pages of its own, and drops them when it
// wants the memory. A reader that is part way through a kept listing when that
// happens goes on with requests from where it stands, on its own open, which
// never listed the folder: the rest of the listing must still come.
TEST(DokanMountListing, AListingDroppedMidReadGoesOnWhereTheReaderStands) {
  REQUIRE_FUSE();
  for (bool namesOnly : {false, true}) {
    SCOPED_TRACE(namesOnly ? "names-only listing" : "full listing");
    TempRoot root;
    TestVolume volume;
    volume.namesOnlyListing = namesOnly;
    Node* many = volume.root.add(u"many", true);
    std::multiset<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
      std::string name = "entry-with-a-longish-name-" + std::to_string(i);
      many->add(platform::utf8ToUtf16(name), i % 50 == 3, "x");
      expected.insert(name);
    }
    Mount mount(volume, u"K:\\");
    ASSERT_TRUE(mount.mounted());
    const std::string dir = mount.path("many");
    // A whole listing, which the kernel keeps.
    EXPECT_EQ(countEntries(dir.c_str()), expected.size());

    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::multiset<std::string> got;
    alignas(8) char buffer[4096];
    auto readSome = [&]() -> long {
      const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        const std::string name = entry->d_name;
        if (name != "." && name != "..") got.insert(name);
        at += entry->d_reclen;
      }
      return n;
    };
    for (int i = 0; i < 3; ++i) ASSERT_GT(readSome(), 0);
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), expected.size() / 2);
    // The kept pages go, as under memory pressure.
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    long n = 0;
    while ((n = readSome()) > 0) {
    }
    EXPECT_EQ(n, 0) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "names missing or repeated";
    EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
    EXPECT_EQ(volume.opens.load(), volume.closes.load());
  }
}

// find looks at no entry's attributes: listing a large directory must not
// open its entries one by one (only the first few go out with attributes).
TEST(DokanMountListing, FindOpensNoEntries) {
  REQUIRE_FUSE();
  TempRoot root;
  TestVolume volume;
  volume.namesOnlyListing = true;
  Node* many = volume.root.add(u"many", true);
  for (int i = 0; i < 2000; ++i) many->add(platform::utf8ToUtf16("file-" + std::to_string(i)), false, "x");
  Mount mount(volume, u"F:\\");
  ASSERT_TRUE(mount.mounted());
  const int opensBefore = volume.opens.load();
  const std::string found = runCommand("find '" + mount.path("many") + "'");
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 2001);
  EXPECT_LT(volume.opens.load() - opensBefore, 50);
  EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
  EXPECT_EQ(volume.opens.load(), volume.closes.load());
}

// A tree of `folders` folders under "top", each with `files` files, every
// fifth with a subfolder of three files and an empty folder; the sizes of
// every path below "top" (-1 for a folder).
std::map<std::string, long> addWalkTree(TestVolume& volume, int folders, int files) {
  std::map<std::string, long> sizes;
  Node* top = volume.root.add(u"top", true);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = "d" + std::to_string(d);
    Node* node = top->add(platform::utf8ToUtf16(folder), true);
    sizes[folder] = -1;
    for (int f = 0; f < files; ++f) {
      const std::string name = "f-" + std::to_string(f);
      node->add(platform::utf8ToUtf16(name), false, std::string(static_cast<size_t>((d + f) % 17), 'x'));
      sizes[folder + "/" + name] = (d + f) % 17;
    }
    if (d % 5 == 0) {
      Node* sub = node->add(u"sub", true);
      sizes[folder + "/sub"] = -1;
      for (int f = 0; f < 3; ++f) {
        sub->add(platform::utf8ToUtf16("s" + std::to_string(f)), false, std::string(static_cast<size_t>(f), 'y'));
        sizes[folder + "/sub/s" + std::to_string(f)] = f;
      }
      node->add(u"empty", true);
      sizes[folder + "/empty"] = -1;
    }
  }
  return sizes;
}

// What a recursive walk (depth first, in the listing's order, as find walks)
// finds below a folder: sizes as addWalkTree gives them.
std::map<std::string, long> walkSizes(const std::string& top) {
  std::map<std::string, long> found;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string relative = fs::relative(entry.path(), top).generic_string();
    found[relative] = entry.is_directory() ? -1 : static_cast<long>(entry.file_size());
  }
  return found;
}

// A read-only mount served by two threads lists the folders a walk opens next
// on the second one. Walks in the listing's order (find, a recursive
// iterator) and in another (ls -R sorts the names) see the same tree, with
// the attributes of a lookup, as a mount served by one thread; and every open
// is closed when the mount ends.
TEST(DokanMountWalkAhead, WalksSeeTheWholeTreeWithOneThreadOrTwo) {
  REQUIRE_FUSE();
  std::map<uint16_t, std::string> findOutput, longListing;
  for (uint16_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    for (bool namesOnly : {true, false}) {
      SCOPED_TRACE(namesOnly ? "names-only listing" : "full listing");
      TempRoot root;
      TestVolume volume;
      volume.namesOnlyListing = namesOnly;
      const std::map<std::string, long> expected = addWalkTree(volume, 40, 30);
      {
        Mount mount(volume, u"W:\\", 0, threads);
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(walkSizes(mount.path("top")), expected);
        // Folders went out with the listing of theirs parents: what they say
        // is what a lookup says.
        for (const std::string folder : {"d0", "d17", "d39", "d5/sub", "d5/empty"}) {
          struct stat st {};
          ASSERT_EQ(::stat(mount.path("top/" + folder).c_str(), &st), 0) << folder;
          EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
          EXPECT_EQ(st.st_mode & 07777, 0555u) << folder;
          EXPECT_EQ(st.st_uid, 1234u) << folder;
          EXPECT_EQ(st.st_mtim.tv_sec, 1609459200) << folder;
          // glibc reads a folder in pieces of this size.
          EXPECT_EQ(st.st_blksize, 256 * 1024) << folder;
        }
        // Only a mount served by two threads may list on a second one. That
        // thread runs at idle priority: on a busy machine every walk may end
        // before it has a turn, so whether it listed is a matter of load (the
        // mount benchmark measures it), and only the bound is checked. Walk
        // again a few times, each walk seeing the same tree.
        for (int again = 0; threads == 2 && volume.listingThreadCount() < 2 && again < 5; ++again)
          ASSERT_EQ(walkSizes(mount.path("top")), expected);
        EXPECT_GE(volume.listingThreadCount(), 1u);
        EXPECT_LE(volume.listingThreadCount(), static_cast<size_t>(threads));
        if (threads == 2 && volume.listingThreadCount() < 2)
          std::cout << "the walk-ahead thread had no turn: the machine is busy\n";
        EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
      }
      EXPECT_EQ(volume.opens.load(), volume.closes.load());
      // Fresh mounts for programs that walk in their own orders.
      const auto remount = [&volume] {
        std::lock_guard<std::mutex> guard(volume.lock);
        volume.mounted = false;
      };
      remount();
      {
        Mount mount(volume, u"W:\\", 0, threads);
        ASSERT_TRUE(mount.mounted());
        const std::string found = runCommand("cd '" + mount.directory() + "' && find top | sort");
        EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), static_cast<long>(expected.size()) + 1);
        if (findOutput.count(threads)) {
          EXPECT_EQ(found, findOutput[threads]);
        }
        findOutput[threads] = found;
        EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
      }
      remount();
      {
        Mount mount(volume, u"W:\\", 0, threads);
        ASSERT_TRUE(mount.mounted());
        const std::string listing = runCommand("cd '" + mount.directory() + "' && ls -lR top");
        EXPECT_NE(listing.find("top/d35/sub:\n"), std::string::npos);
        EXPECT_NE(listing.find("-r--r--r-- 1 1234 5678 2 Jan  1  2021 s2\n"), std::string::npos);
        if (longListing.count(threads)) {
          EXPECT_EQ(listing, longListing[threads]);
        }
        longListing[threads] = listing;
        EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
      }
      EXPECT_EQ(volume.opens.load(), volume.closes.load());
    }
  }
  EXPECT_EQ(findOutput[1], findOutput[2]);
  EXPECT_EQ(longListing[1], longListing[2]);
}

// A mount that ends in the middle of walks leaves no open behind, whatever
// the second thread had listed ahead; a writable mount lists nothing ahead,
// since its folders may change under a listing kept for later.
TEST(DokanMountWalkAhead, AnEndMidWalkLeavesNothingOpenAndWritableMountsWalkAlone) {
  REQUIRE_FUSE();
  for (int stopAfterMs : {0, 5, 30}) {
    SCOPED_TRACE(stopAfterMs);
    TempRoot root;
    TestVolume volume;
    volume.namesOnlyListing = true;
    addWalkTree(volume, 300, 100);
    Mount mount(volume, u"W:\\", 0, 2);
    ASSERT_TRUE(mount.mounted());
    std::vector<std::thread> walkers;
    for (int i = 0; i < 2; ++i) {
      walkers.emplace_back([&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(mount.path("top"), ec), end; !ec && it != end; it.increment(ec)) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
    EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
    for (std::thread& walker : walkers) walker.join();
    EXPECT_EQ(volume.opens.load(), volume.closes.load());
    EXPECT_TRUE(volume.unmounted.load());
  }
  TempRoot root;
  TestVolume volume;
  volume.namesOnlyListing = true;
  const std::map<std::string, long> expected = addWalkTree(volume, 40, 10);
  Mount mount(volume, u"W:\\", DOKAN_OPTION_WRITABLE_MOUNT_FOR_TESTS, 2);
  ASSERT_TRUE(mount.mounted());
  EXPECT_EQ(walkSizes(mount.path("top")), expected);
  EXPECT_EQ(volume.listingThreadCount(), 1u);
  EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
  EXPECT_EQ(volume.opens.load(), volume.closes.load());
}

TEST_F(DokanMountTest, ModificationsFailWithReadOnlyFileSystem) {
  REQUIRE_FUSE();
  Mount mount(volume, u"T:");
  ASSERT_TRUE(mount.mounted());
  std::string file = mount.path("docs/readme.txt");
  std::string dir = mount.path("docs");
  const std::vector<std::pair<const char*, std::function<int()>>> attempts = {
      {"open for writing", [&] { return ::open(file.c_str(), O_WRONLY); }},
      {"create", [&] { return ::open(mount.path("new").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"truncate", [&] { return ::truncate(file.c_str(), 0); }},
      {"mkdir", [&] { return ::mkdir(mount.path("newdir").c_str(), 0755); }},
      {"unlink", [&] { return ::unlink(file.c_str()); }},
      {"rmdir", [&] { return ::rmdir(mount.path("empty").c_str()); }},
      {"rename", [&] { return ::rename(file.c_str(), mount.path("moved").c_str()); }},
      {"chmod", [&] { return ::chmod(file.c_str(), 0600); }},
      {"touch", [&] { return ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }},
      {"symlink", [&] { return ::symlink("x", mount.path("link").c_str()); }},
  };
  for (const auto& [what, attempt] : attempts) {
    errno = 0;
    EXPECT_EQ(attempt(), -1) << what;
    EXPECT_EQ(errno, EROFS) << what;
  }
  EXPECT_EQ(slurp(file), "hello, world\n");
  EXPECT_NE(runCommand("touch '" + mount.path("t") + "' 2>&1").find("Read-only file system"), std::string::npos);
}

// On a writable mount every modifying request reaches its callback, and the
// callback's status decides the errno.
TEST_F(DokanMountTest, ModifyingRequestsReachTheirCallbacks) {
  REQUIRE_FUSE();
  Mount mount(volume, u"W:\\", DOKAN_OPTION_WRITABLE_MOUNT_FOR_TESTS);
  ASSERT_TRUE(mount.mounted());
  std::string file = mount.path("docs/readme.txt");
  int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A folder's fsync is a flush of its handle too (an fsync of the folder
  // that holds a new name must reach the volume).
  int folder = ::open(mount.path("docs").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const std::vector<std::tuple<const char*, std::function<int()>>> requests = {
      {"WriteFile", [&] { return static_cast<int>(::pwrite(fd, "x", 1, 0)); }},
      {"FlushFileBuffers", [&] { return ::fsync(fd); }},
      {"FlushFileBuffers", [&] { return ::fsync(folder); }},
      {"SetEndOfFile", [&] { return ::truncate(file.c_str(), 1); }},
      {"DeleteFile", [&] { return ::unlink(file.c_str()); }},
      {"DeleteDirectory", [&] { return ::rmdir(mount.path("empty").c_str()); }},
      {"MoveFile", [&] { return ::rename(file.c_str(), mount.path("moved").c_str()); }},
      {"SetFileAttributes", [&] { return ::chmod(file.c_str(), 0444); }},
      {"SetFileTime", [&] { return ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }},
      {"ZwCreateFile(create)", [&] { return ::mkdir(mount.path("newdir").c_str(), 0755); }},
  };
  const std::vector<std::pair<NTSTATUS, int>> statuses = {
      {STATUS_MEDIA_WRITE_PROTECTED, EROFS}, {STATUS_ACCESS_DENIED, EACCES}, {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
      {STATUS_SHARING_VIOLATION, EBUSY},     {0xC0000185, EIO},
  };
  for (const auto& [status, error] : statuses) {
    volume.modifyStatus = status;
    for (const auto& [callback, request] : requests) {
      {
        std::lock_guard<std::mutex> guard(volume.lock);
        volume.calls.clear();
      }
      errno = 0;
      EXPECT_EQ(request(), -1) << callback;
      EXPECT_EQ(errno, error) << callback << " status " << std::hex << status;
      EXPECT_TRUE(volume.wasCalled(callback)) << callback;
    }
  }
  // Modes and owners the mount cannot show are refused before the volume
  // hears of them; what it already shows is no change at all.
  volume.modifyStatus = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(volume.lock);
    volume.calls.clear();
  }
  for (mode_t mode : {0600, 0644, 0400, 04444}) {
    errno = 0;
    EXPECT_EQ(::chmod(file.c_str(), mode), -1) << std::oct << mode;
    EXPECT_EQ(errno, EPERM) << std::oct << mode;
  }
  EXPECT_FALSE(volume.wasCalled("SetFileAttributes"));
  EXPECT_EQ(::chown(file.c_str(), 0, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  EXPECT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), 5678), 0);
  ::close(fd);
  ::close(folder);
  // Names the volume does not know are refused before any callback changes anything.
  EXPECT_EQ(::open(mount.path("nodir/x").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DokanMountTest, ForcedUnmountWithOpenFilesAndAShellInside) {
  REQUIRE_FUSE();
  auto mount = std::make_unique<Mount>(volume, u"T:\\");
  ASSERT_TRUE(mount->mounted());
  std::string directory = mount->directory();
  int fd = ::open(mount->path("docs/deep/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, 0), 1);
  DIR* dir = ::opendir(mount->path("docs").c_str());
  ASSERT_NE(dir, nullptr);
  // A shell (and its sleep) in a process group of its own, away from our output.
  pid_t shell = ::fork();
  if (shell == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    for (int standard : {0, 1, 2}) ::dup2(null, standard);
    if (::chdir((directory + "/docs/deep").c_str()) == 0) ::execl("/bin/sh", "sh", "-c", "sleep 300; true", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(shell, 0);
  ::setpgid(shell, shell);
  // Wait until the shell sits inside the mount.
  std::string cwdLink = "/proc/" + std::to_string(shell) + "/cwd";
  for (int i = 0; i < 6000 && fs::read_symlink(cwdLink).string() != directory + "/docs/deep"; ++i) ::usleep(10000);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mount->unmount(), DOKAN_SUCCESS);
  // A hang guard, not a speed test: the unmount must not wait for the last
  // close, the shell's five minutes away.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(platform::isMountPoint(directory));
  EXPECT_TRUE(volume.unmounted);
  EXPECT_EQ(volume.opens.load(), volume.closes.load());  // the open ones were closed for the kernel
  EXPECT_EQ(::pread(fd, &byte, 1, 2990000), -1);  // far from what read-ahead may have cached

  ::close(fd);
  ::closedir(dir);
  ::kill(-shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);

  // The mount point can be used again at once.
  TestVolume again;
  again.root.add(u"second", false, "2");
  Mount remount(again, u"T:\\");
  ASSERT_TRUE(remount.mounted());
  EXPECT_EQ(slurp(remount.path("second")), "2");
}

TEST_F(DokanMountTest, RepeatedMountsLeaveNoDescriptorsOrThreads) {
  REQUIRE_FUSE();
  auto cycle = [&] {
    TestVolume fresh;
    fresh.root.add(u"f", false, "data");
    Mount mount(fresh, u"T:\\");
    ASSERT_TRUE(mount.mounted());
    int fd = ::open(mount.path("f").c_str(), O_RDONLY);  // left open on purpose
    EXPECT_GE(fd, 0);
    EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
    ::close(fd);
  };
  cycle();
  size_t descriptors = countEntries("/proc/self/fd");
  size_t threads = countEntries("/proc/self/task");
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
}

TEST_F(DokanMountTest, ACallbackThatThrowsFailsOnlyItsRequest) {
  REQUIRE_FUSE();
  volume.root.add(u"throws", false, "THROW");
  Mount mount(volume, u"T:\\");
  ASSERT_TRUE(mount.mounted());
  int fd = ::open(mount.path("throws").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[8];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ENOMEM);
  ::close(fd);
  EXPECT_EQ(slurp(mount.path("docs/readme.txt")), "hello, world\n");
  EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
}

// An open that a volume does not implement fails alone: it must not reach the
// kernel as ENOSYS, which would count the open as done without us and send no
// later opens, so every other file would stop reading.
TEST_F(DokanMountTest, AnOpenThatIsNotImplementedFailsOnlyItself) {
  REQUIRE_FUSE();
  volume.root.add(u"refused", false, "refused")->dataOpenStatus = STATUS_NOT_IMPLEMENTED;
  volume.root.add(u"closed", true)->dataOpenStatus = STATUS_NOT_IMPLEMENTED;
  Mount mount(volume, u"T:\\");
  ASSERT_TRUE(mount.mounted());
  struct stat st {};
  ASSERT_EQ(::stat(mount.path("refused").c_str(), &st), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = 0;
    EXPECT_EQ(::open(mount.path("refused").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(::opendir(mount.path("closed").c_str()), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(slurp(mount.path("docs/readme.txt")), "hello, world\n");
    EXPECT_EQ(countEntries(mount.path("docs").c_str()), 2u);
  }
  EXPECT_EQ(mount.unmount(), DOKAN_SUCCESS);
  EXPECT_EQ(volume.opens.load(), volume.closes.load());
}

TEST_F(DokanMountTest, ParallelReadersOfOneFileGetTheirBytes) {
  REQUIRE_FUSE();
  std::string pattern(5 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);
  volume.root.add(u"large.bin", false, pattern);
  Mount mount(volume, u"T:\\");
  ASSERT_TRUE(mount.mounted());
  std::vector<std::thread> readers;
  std::vector<int> mismatches(8, -1);
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      int fd = ::open(mount.path("large.bin").c_str(), O_RDONLY);
      if (fd < 0) return;
      // Each reader walks the file in its own order and block size.
      const size_t block = 4096u * static_cast<size_t>(r + 1) + 123;
      std::vector<char> buffer(block);
      int bad = 0;
      for (size_t k = 0; k * block < pattern.size(); ++k) {
        size_t index = (r % 2) ? (pattern.size() / block - k) : k;
        off_t offset = static_cast<off_t>(index * block);
        ssize_t n = ::pread(fd, buffer.data(), block, offset);
        size_t want = std::min(block, pattern.size() - std::min(pattern.size(), static_cast<size_t>(offset)));
        if (n != static_cast<ssize_t>(want) || std::memcmp(buffer.data(), pattern.data() + offset, want) != 0) ++bad;
      }
      ::close(fd);
      mismatches[static_cast<size_t>(r)] = bad;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST_F(DokanMountTest, TwoVolumesAtOnce) {
  REQUIRE_FUSE();
  TestVolume other;
  other.root.add(u"other.txt", false, "other");
  Mount first(volume, u"T:\\");
  Mount second(other, u"U:\\");
  ASSERT_TRUE(first.mounted());
  ASSERT_TRUE(second.mounted());
  EXPECT_EQ(slurp(first.path("docs/readme.txt")), "hello, world\n");
  EXPECT_EQ(slurp(second.path("other.txt")), "other");
  EXPECT_FALSE(fs::exists(second.path("docs")));
  EXPECT_EQ(second.unmount(), DOKAN_SUCCESS);
  EXPECT_EQ(slurp(first.path("docs/readme.txt")), "hello, world\n");
}

TEST_F(DokanMountTest, BadMountPointsAreRefused) {
  DOKAN_OPERATIONS ops = volume.operations();
  EXPECT_EQ(DokanMain(nullptr, &ops), DOKAN_ERROR);
  const std::vector<std::pair<std::u16string, int>> cases = {
      {u"1:\\", DOKAN_DRIVE_LETTER_ERROR},
      {u"relative/dir", DOKAN_MOUNT_POINT_ERROR},
      {u"/", DOKAN_MOUNT_POINT_ERROR},
      {platform::utf8ToUtf16(root.path() + "/missing"), DOKAN_MOUNT_POINT_ERROR},
      {platform::utf8ToUtf16(root.path() + "/../x"), DOKAN_MOUNT_POINT_ERROR},
      {u"T:\\..\\x", DOKAN_MOUNT_POINT_ERROR},
  };
  for (const auto& [point, result] : cases) {
    DOKAN_OPTIONS options;
    options.MountPoint = point.c_str();
    options.GlobalContext = reinterpret_cast<uintptr_t>(&volume);
    int got = DokanMain(&options, &ops);
    if (got == DOKAN_DRIVER_INSTALL_ERROR) continue;  // no /dev/fuse: checked before the folder
    EXPECT_EQ(got, result) << platform::utf16ToUtf8(point);
  }
  DOKAN_OPTIONS old;
  old.Version = 700;
  old.MountPoint = u"T:";
  EXPECT_EQ(DokanMain(&old, &ops), DOKAN_VERSION_ERROR);
  EXPECT_FALSE(DokanRemoveMountPoint(u"T:\\"));

  REQUIRE_FUSE();
  Mount mount(volume, u"T:\\");
  ASSERT_TRUE(mount.mounted());
  TestVolume second;
  DOKAN_OPERATIONS secondOps = second.operations();
  DOKAN_OPTIONS busy;
  busy.MountPoint = u"T:\\";
  busy.GlobalContext = reinterpret_cast<uintptr_t>(&second);
  EXPECT_EQ(DokanMain(&busy, &secondOps), DOKAN_MOUNT_POINT_ERROR);
  std::string folder = root.path() + "/folder";
  fs::create_directory(folder);
  std::u16string folderPoint = platform::utf8ToUtf16(folder + "/");
  Mount inFolder(second, folderPoint);
  EXPECT_TRUE(inFolder.mounted());
  EXPECT_EQ(inFolder.directory(), folder);
}

// A folder mount point is reached one name at a time without links, through
// folders of root's alone, and the mount leaves from the folder it landed on,
// wherever its path leads by then.
TEST_F(DokanMountTest, AFolderMountPointIsOpenedOnceThroughRootsFoldersOnly) {
  REQUIRE_FUSE();
  const std::string real = root.path() + "/real";
  fs::create_directories(real + "/sub");
  fs::create_directory_symlink(real, root.path() + "/link");
  fs::create_directories(root.path() + "/users/sub");
  ::chown((root.path() + "/users").c_str(), 65534, 65534);
  fs::create_directories(root.path() + "/open");
  ::chmod((root.path() + "/open").c_str(), 0777);
  for (const std::string& refused : {root.path() + "/link/sub", root.path() + "/users/sub", root.path() + "/open",
                                     root.path() + "/./real/sub"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(platform::isFreeMountDirectory(refused));
    Mount mount(volume, platform::utf8ToUtf16(refused));
    EXPECT_FALSE(mount.mounted());
    EXPECT_EQ(mount.unmount(), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_FALSE(platform::isMountPoint(real + "/sub"));
  }

  // Mounted on a/mnt; then a is moved and a link put in its place, leading to
  // another mount. The unmount takes its own mount and leaves the other.
  fs::create_directories(root.path() + "/a/mnt");
  fs::create_directories(root.path() + "/other/mnt");
  TestVolume other;
  other.root.add(u"other.txt", false, "other");
  Mount elsewhere(other, platform::utf8ToUtf16(root.path() + "/other/mnt"));
  ASSERT_TRUE(elsewhere.mounted());
  Mount mount(volume, platform::utf8ToUtf16(root.path() + "/a/mnt"));
  ASSERT_TRUE(mount.mounted());
  EXPECT_TRUE(platform::isFreeMountDirectory(root.path() + "/real/sub"));
  fs::rename(root.path() + "/a", root.path() + "/moved");
  fs::create_directory_symlink(root.path() + "/other", root.path() + "/a");
  ASSERT_TRUE(DokanRemoveMountPoint(platform::utf8ToUtf16(root.path() + "/a/mnt").c_str()));
  for (int i = 0; i < 6000 && platform::isMountPoint(root.path() + "/moved/mnt"); ++i) ::usleep(10000);
  EXPECT_FALSE(platform::isMountPoint(root.path() + "/moved/mnt")) << "its own mount stayed";
  EXPECT_TRUE(platform::isMountPoint(root.path() + "/other/mnt")) << "another mount was taken through the link";
  EXPECT_EQ(slurp(root.path() + "/other/mnt/other.txt"), "other");
  fs::remove(root.path() + "/a");
}

TEST_F(DokanMountTest, DeadMountsOfOurOwnAreDetached) {
  REQUIRE_FUSE();
  std::string directory = mountPointDirectory(u"V:\\");
  pid_t server = ::fork();
  if (server == 0) {
    DOKAN_OPERATIONS ops = volume.operations();
    ops.Mounted = nullptr;  // the child's TestVolume locks are copies; keep away from them
    DOKAN_OPTIONS options;
    options.MountPoint = u"V:\\";
    options.GlobalContext = reinterpret_cast<uintptr_t>(&volume);
    ::_exit(DokanMain(&options, &ops) == 0 ? 0 : 1);
  }
  ASSERT_GT(server, 0);
  for (int i = 0; i < 6000 && !platform::isMountPoint(directory); ++i) ::usleep(10000);
  ASSERT_TRUE(platform::isMountPoint(directory));
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  struct stat st {};
  EXPECT_EQ(::stat(directory.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(cleanupDeadMounts(), 1);
  EXPECT_FALSE(platform::isMountPoint(directory));
  EXPECT_EQ(cleanupDeadMounts(), 0);
}

}  // namespace
