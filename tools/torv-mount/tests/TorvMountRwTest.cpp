// torv-mount --rw over ext4 images: a real FUSE mount that takes a copied-in
// tree and a sequence of changes, and a seeded random sequence of changes
// applied to the mount and to a host folder side by side. After each the
// image must pass e2fsck -fn and hold the host folder's tree (debugfs rdump).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"
#include "tools/torv-mount/tests/RwMount.h"

namespace {

namespace fs = std::filesystem;

// A fresh ext4 image of `megabytes`, made by mke2fs.
std::string MakeImage(const std::string& dir, int megabytes, const std::string& options) {
  const std::string image = dir + "/volume.img";
  EXPECT_EQ(quiet("mke2fs -q -F -t ext4 " + options + " '" + image + "' " + std::to_string(megabytes) + "M"), 0);
  return image;
}

// The image's tree (debugfs rdump) against a host folder: empty when equal.
std::string TreeDifference(const std::string& image, const std::string& host, const std::string& scratch) {
  const std::string out = scratch + "/rdump";
  fs::remove_all(out);
  fs::create_directories(out);
  quiet("debugfs -R 'rdump / " + out + "' '" + image + "'");
  fs::remove_all(out + "/lost+found");
  const std::string diff = Output("diff -r --no-dereference '" + host + "' '" + out + "'");
  return diff.size() > 4000 ? diff.substr(0, 4000) + "..." : diff;
}

// Writes `size` pseudo-random bytes.
void WriteFile(const std::string& path, size_t size, std::mt19937& random) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>('a' + random() % 26);
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

// A copied-in tree of 2,000 files (one folder large enough for a hashed
// index), then mv, rm -r, truncate, overwrites, mkdir and rmdir, each done
// to the mount and to the host copy: after the unmount e2fsck -fn is clean
// and the image holds the host's tree.
TEST(TorvMountRw, CopiedTreeAndChangesMatchTheHost) {
  REQUIRE_FUSE();
  TempRoot root;
  const std::string host = root.path() + "/host", mnt = root.path() + "/mnt";
  fs::create_directories(host);
  fs::create_directories(mnt);
  std::mt19937 random(20261212);
  for (int d = 0; d < 20; ++d) {
    const std::string dir = host + "/dir-" + std::to_string(d);
    fs::create_directories(dir + "/sub");
    for (int f = 0; f < 50; ++f) WriteFile(dir + "/file-" + std::to_string(f), random() % 20000, random);
    WriteFile(dir + "/sub/inner", random() % 5000, random);
  }
  fs::create_directories(host + "/wide");
  for (int f = 0; f < 1000; ++f) WriteFile(host + "/wide/a-file-in-a-wide-folder-" + std::to_string(f), f % 7, random);
  const std::string image = MakeImage(root.path(), 96, "-N 8192");
  {
    RwMount mount(image, mnt);
    ASSERT_TRUE(mount.mounted());
    ASSERT_EQ(quiet("cp -r '" + host + "/.' '" + mnt + "/'"), 0);
    // The same changes on both sides.
    for (const std::string& base : {host, mnt}) {
      const std::string b = "'" + base + "'";
      ASSERT_EQ(quiet("cd " + b + " && mv dir-1/file-1 dir-2/moved && mv dir-3 dir-4/ && mv dir-5/sub dir-6/sub2"), 0) << base;
      ASSERT_EQ(quiet("cd " + b + " && rm -r dir-7 && rm wide/a-file-in-a-wide-folder-1"), 0) << base;
      ASSERT_EQ(quiet("cd " + b + " && rm dir-9/sub/inner && rmdir dir-9/sub && mkdir -p new/deeper/deepest"), 0) << base;
      ASSERT_EQ(quiet("cd " + b + " && truncate -s 100 dir-10/file-1 && truncate -s 70000 dir-10/file-2 && truncate -s 0 dir-10/file-3"), 0);
      ASSERT_EQ(quiet("cd " + b + " && printf overwritten | dd of=dir-11/file-1 bs=1 seek=5 conv=notrunc"), 0) << base;
      ASSERT_EQ(quiet("cd " + b + " && echo appended >> dir-11/file-2 && mv wide new/deeper/"), 0) << base;
    }
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(FsckProblems(image), "");
  EXPECT_EQ(TreeDifference(image, host, root.path()), "");
}

// Seeded random creates, writes at random offsets, truncates, renames,
// unlinks, mkdirs and rmdirs through the mount and on a host folder: each
// call must succeed or fail alike, and the trees must match at the end.
// Bounded in count and time; the seed is printed (TORV_RW_SEED repeats one).
TEST(TorvMountRw, RandomChangesMatchAHostFolder) {
  REQUIRE_FUSE();
  const char* given = std::getenv("TORV_RW_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (TORV_RW_SEED=%u repeats it)\n", seed, seed);
  RecordProperty("seed", std::to_string(seed));
  TempRoot root;
  const std::string host = root.path() + "/host", mnt = root.path() + "/mnt";
  fs::create_directories(host);
  fs::create_directories(mnt);
  const std::string image = MakeImage(root.path(), 32, "-b 1024 -N 4096");
  std::mt19937 random(seed);
  std::vector<std::string> files, dirs = {""};
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  int operations = 0;
  {
    RwMount mount(image, mnt);
    ASSERT_TRUE(mount.mounted());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (; operations < 1500 && std::chrono::steady_clock::now() < deadline; ++operations) {
      const unsigned op = random() % 100;
      std::string what;
      int hostResult = 0, mountResult = 0;
      auto both = [&](auto call) {
        errno = 0;
        hostResult = call(host) == 0 ? 0 : errno;
        errno = 0;
        mountResult = call(mnt) == 0 ? 0 : errno;
      };
      if (op < 30 || files.empty()) {
        const std::string path = pick(dirs) + "/f" + std::to_string(random() % 100000);
        const std::string data(random() % 9000, static_cast<char>('a' + random() % 26));
        what = "create " + path;
        both([&](const std::string& base) {
          const int fd = ::open((base + path).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
          if (fd < 0) return -1;
          const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
          return ::close(fd) == 0 && ok ? 0 : -1;
        });
        if (hostResult == 0) files.push_back(path);
      } else if (op < 50) {
        const std::string path = pick(files);
        const off_t offset = random() % 70000;
        const std::string data(1 + random() % 6000, static_cast<char>('A' + random() % 26));
        what = "write " + path + " at " + std::to_string(offset);
        both([&](const std::string& base) {
          const int fd = ::open((base + path).c_str(), O_WRONLY);
          if (fd < 0) return -1;
          const bool ok = ::pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
          return ::close(fd) == 0 && ok ? 0 : -1;
        });
      } else if (op < 60) {
        const std::string path = pick(files);
        const off_t size = random() % 60000;
        what = "truncate " + path + " to " + std::to_string(size);
        both([&](const std::string& base) { return ::truncate((base + path).c_str(), size); });
      } else if (op < 70) {
        const size_t index = random() % files.size();
        const std::string to = pick(dirs) + "/r" + std::to_string(random() % 100000);
        what = "rename " + files[index] + " to " + to;
        both([&](const std::string& base) { return ::rename((base + files[index]).c_str(), (base + to).c_str()); });
        if (hostResult == 0) files[index] = to;
      } else if (op < 80) {
        const size_t index = random() % files.size();
        what = "unlink " + files[index];
        both([&](const std::string& base) { return ::unlink((base + files[index]).c_str()); });
        if (hostResult == 0) files.erase(files.begin() + static_cast<long>(index));
      } else if (op < 92) {
        const std::string path = pick(dirs) + "/d" + std::to_string(random() % 1000);
        what = "mkdir " + path;
        both([&](const std::string& base) { return ::mkdir((base + path).c_str(), 0755); });
        if (hostResult == 0) dirs.push_back(path);
      } else {
        const size_t index = random() % dirs.size();
        if (index == 0) continue;
        what = "rmdir " + dirs[index];
        both([&](const std::string& base) { return ::rmdir((base + dirs[index]).c_str()); });
        if (hostResult == 0) dirs.erase(dirs.begin() + static_cast<long>(index));
      }
      ASSERT_EQ(mountResult == 0, hostResult == 0)
          << "seed " << seed << ", operation " << operations << ": " << what << " (host " << hostResult << ", mount "
          << mountResult << ")";
    }
    EXPECT_EQ(mount.stop(), 0);
  }
  std::printf("%d operations\n", operations);
  EXPECT_EQ(FsckProblems(image), "") << "seed " << seed;
  EXPECT_EQ(TreeDifference(image, host, root.path()), "") << "seed " << seed;
}

namespace {

// The four layouts of scripts/ext-crash-loop, by both drivers. The legacy
// driver serves no metadata_csum volume and writes no volume with a journal:
// those pairs must be refused.
struct ExtCase {
  const char* layout;
  const char* options;
  const char* driver;
  bool mounts;
};
const ExtCase kExtCases[] = {
    {"ext2", "-t ext2", "ext", true},
    {"ext2", "-t ext2", "legacy", true},
    {"ext3-1k", "-t ext3 -b 1024", "ext", true},
    {"ext3-1k", "-t ext3 -b 1024", "legacy", false},
    {"ext4-csum", "-t ext4 -O metadata_csum", "ext", true},
    {"ext4-csum", "-t ext4 -O metadata_csum", "legacy", false},
    {"ext4-uninit", "-t ext4 -O ^metadata_csum,^64bit,uninit_bg", "ext", true},
    {"ext4-uninit", "-t ext4 -O ^metadata_csum,^64bit,uninit_bg", "legacy", false},
};

std::string Label(const ExtCase& c) { return std::string(c.layout) + " by the " + c.driver + " driver"; }

// A fresh image of the case's layout in dir, with an empty dir/mnt beside it.
std::string MakeLayoutImage(const std::string& dir, const ExtCase& c, const std::string& size) {
  fs::create_directories(dir + "/mnt");
  const std::string image = dir + "/volume.img";
  EXPECT_EQ(quiet("mke2fs -q -F " + std::string(c.options) + " '" + image + "' " + size), 0);
  return image;
}

// `body` once for each case, its failures traced by the case's label, on a
// fresh image of `size` in a scratch folder of its own (`root`, with an empty
// `mnt`); a fatal failure ends the run as it ends a test.
template <typename Body>
void ForEachCase(const std::string& size, Body body, bool mountingOnly = false) {
  for (const ExtCase& c : kExtCases) {
    if (mountingOnly && !c.mounts) continue;
    SCOPED_TRACE(Label(c));
    TempRoot root;
    const std::string mnt = root.path() + "/mnt", image = MakeLayoutImage(root.path(), c, size);
    body(c, root, mnt, image);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The same for the cases whose driver serves the layout.
template <typename Body>
void ForEachMountingCase(const std::string& size, Body body) {
  ForEachCase(size, body, true);
}

// The image mounted by the kernel (read-only unless told) for the life of the object.
class KernelMount {
 public:
  KernelMount(const std::string& image, const std::string& point, const std::string& options = "ro,loop")
      : m_point(point) {
    fs::create_directories(point);
    m_mounted = quiet("mount -o " + options + " '" + image + "' '" + point + "'") == 0;
  }
  ~KernelMount() {
    if (m_mounted) quiet("umount '" + m_point + "'");
  }
  bool mounted() const { return m_mounted; }

 private:
  std::string m_point;
  bool m_mounted = false;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

int SetTimes(const std::string& path, time_t access, time_t modification) {
  const timespec times[2] = {{access, 0}, {modification, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool KernelMountsLoops() {
  TempRoot root;
  const std::string image = root.path() + "/probe.img";
  if (quiet("mke2fs -q -F -t ext2 '" + image + "' 1M") != 0) return false;
  KernelMount probe(image, root.path() + "/probe");
  return probe.mounted();
}

// What `make` shows when it runs on the kernel's own read-write mount of a
// copy of `image` (the answer our mount of `image` is held to).
template <typename Make>
std::map<std::string, std::string> OnTheKernelsTwin(const std::string& image, const TempRoot& root, Make make) {
  const std::string twin = root.path() + "/twin.img";
  fs::copy_file(image, twin);
  KernelMount kernel(twin, root.path() + "/twin", "loop");
  if (!kernel.mounted()) {
    ADD_FAILURE() << "the kernel did not mount " << twin;
    return {};
  }
  return make(root.path() + "/twin");
}

}  // namespace

// Writes, appends and truncates move a file's modification and change times
// to now; set times are stored (and move the change time); a time the inode
// cannot hold fails; chmod either keeps what the mount shows or is refused.
// All of it is read back through the kernel's read-only mount once the
// torv-mount process has ended, and e2fsck -fn stays clean. While mounted the
// superblock says "not clean".
TEST(TorvMountRw, TimesAndModesTellTheTruth) {
  REQUIRE_FUSE();
  if (!KernelMountsLoops()) GTEST_SKIP() << "the kernel cannot mount ext images from loop devices here";
  constexpr time_t kOld = 1000000000;      // 2001-09-09
  constexpr time_t kSet = 1234567890;      // 2009-02-13
  constexpr time_t kLate = 4102444800;     // 2100-01-01: needs the extra time fields of a large inode
  constexpr time_t kTooEarly = -(time_t{1} << 31) - 10;
  ForEachCase("16M", [&](const ExtCase& c, const TempRoot& root, const std::string& mnt,
                         const std::string& image) {
    const std::string header = Output("dumpe2fs -h '" + image + "'");
    const size_t sizeAt = header.find("Inode size:");
    ASSERT_NE(sizeAt, std::string::npos);
    const bool largeInodes = std::strtol(header.c_str() + sizeAt + 11, nullptr, 10) > 128;
    time_t before = 0;
    {
      RwMount mount(image, mnt, c.driver);
      if (!c.mounts) {
        EXPECT_FALSE(mount.mounted()) << "the legacy driver must refuse metadata_csum and --rw with a journal";
        return;
      }
      ASSERT_TRUE(mount.mounted());
      for (const char* name : {"written", "appended", "truncated", "grown", "set", "late", "early", "modes"}) {
        std::ofstream(mnt + "/" + name) << "one\n";
        ASSERT_EQ(SetTimes(mnt + "/" + name, kOld, kOld), 0) << name;
        EXPECT_EQ(StatOf(mnt + "/" + name).st_mtime, kOld) << name;
      }
      // A crash from here on must force a check; with a journal the disk
      // holds only committed changes, which its replay makes whole.
      if (header.find("has_journal") == std::string::npos || std::string(c.driver) != "ext") {
        EXPECT_NE(Output("dumpe2fs -h '" + image + "'").find("not clean"), std::string::npos);
      }
      before = ::time(nullptr);
      {
        const int fd = ::open((mnt + "/written").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "X", 1, 1), 1);
        ::close(fd);
      }
      ASSERT_EQ(quiet("echo two >> '" + mnt + "/appended'"), 0);
      ASSERT_EQ(::truncate((mnt + "/truncated").c_str(), 2), 0);
      ASSERT_EQ(::truncate((mnt + "/grown").c_str(), 5000), 0);
      for (const char* name : {"written", "appended", "truncated", "grown"})
        EXPECT_GE(StatOf(mnt + "/" + name).st_mtime, before) << name;
      ASSERT_EQ(quiet("touch -d '2009-02-13 23:31:30 UTC' '" + mnt + "/set'"), 0);
      EXPECT_EQ(StatOf(mnt + "/set").st_mtime, kSet);
      // Only what the inode can hold succeeds; a refused time changes nothing.
      errno = 0;
      EXPECT_EQ(SetTimes(mnt + "/late", kLate, kLate), largeInodes ? 0 : -1);
      if (!largeInodes) {
        EXPECT_EQ(errno, EINVAL);
      }
      EXPECT_EQ(SetTimes(mnt + "/early", kTooEarly, kTooEarly), -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(StatOf(mnt + "/early").st_mtime, kOld);
      // Only the write bits can change, all together: the same mode again
      // succeeds, a mode the file cannot take is refused.
      const mode_t made = StatOf(mnt + "/modes").st_mode & 07777;
      ASSERT_EQ(made & 0311, 0200u) << "made writable by its owner, executable by no one";
      EXPECT_EQ(::chmod((mnt + "/modes").c_str(), made), 0);
      EXPECT_EQ(::chmod((mnt + "/modes").c_str(), made | 0111), -1);
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(::chmod((mnt + "/modes").c_str(), made & ~0222), 0);
      EXPECT_EQ(StatOf(mnt + "/modes").st_mode & 07777, made & ~0222);
      EXPECT_EQ(::chown((mnt + "/modes").c_str(), ::getuid(), ::getgid()), 0);
      EXPECT_EQ(::chown((mnt + "/modes").c_str(), 4321, 4321), -1);
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(mount.stop(), 0);
    }
    EXPECT_EQ(FsckProblems(image), "");
    KernelMount kernel(image, root.path() + "/kernel");
    ASSERT_TRUE(kernel.mounted());
    const std::string k = root.path() + "/kernel/";
    for (const char* name : {"written", "appended", "truncated", "grown"}) {
      const struct stat st = StatOf(k + name);
      EXPECT_GE(st.st_mtime, before) << name;
      EXPECT_GE(st.st_ctime, before) << name;
      EXPECT_EQ(st.st_atime, kOld) << name;
    }
    EXPECT_EQ(StatOf(k + "truncated").st_size, 2);
    EXPECT_EQ(StatOf(k + "grown").st_size, 5000);
    const struct stat set = StatOf(k + "set");
    EXPECT_EQ(set.st_mtime, kSet);
    EXPECT_GE(set.st_ctime, before) << "setting times is a change of the inode";
    EXPECT_EQ(StatOf(k + "late").st_mtime, largeInodes ? kLate : kOld);
    EXPECT_EQ(StatOf(k + "early").st_mtime, kOld);
    EXPECT_EQ(StatOf(k + "modes").st_mode & 0222, 0u);
  });
}

// Filling a small volume: the program is told ENOSPC, the file holds exactly
// the bytes it was told were written (compared through debugfs), a truncate
// that would need blocks and a folder that cannot grow fail the same way, and
// e2fsck -fn stays clean. Writes that need no new block still succeed once
// full (an append inside a file's last block, an overwrite in its middle), as
// through the kernel; one into a hole is refused and changes nothing.
TEST(TorvMountRw, AFullVolumeKeepsWhatItAccepted) {
  REQUIRE_FUSE();
  std::mt19937 random(46);
  std::string data(16 << 20, '\0');
  for (char& byte : data) byte = static_cast<char>(random());
  ForEachMountingCase("8M", [&](const ExtCase& c, const TempRoot& root, const std::string& mnt,
                                const std::string& image) {
    size_t accepted = 0;
    std::vector<std::string> created;
    {
      RwMount mount(image, mnt, c.driver);
      ASSERT_TRUE(mount.mounted());
      std::ofstream(mnt + "/small", std::ios::binary) << "abc";
      std::ofstream(mnt + "/middle", std::ios::binary) << std::string(10000, 'm');
      const int fd = ::open((mnt + "/filled").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      int error = 0;
      while (accepted < data.size()) {
        const ssize_t n = ::write(fd, data.data() + accepted, std::min<size_t>(65536, data.size() - accepted));
        if (n <= 0) {
          error = n < 0 ? errno : 0;
          break;
        }
        accepted += static_cast<size_t>(n);
      }
      EXPECT_EQ(error, ENOSPC) << "after " << accepted << " bytes";
      EXPECT_GT(accepted, 4u << 20);
      {
        const int small = ::open((mnt + "/small").c_str(), O_WRONLY | O_APPEND);
        EXPECT_EQ(::write(small, "X", 1), 1) << std::strerror(errno);
        EXPECT_EQ(::fsync(small), 0);
        ::close(small);
        const int middle = ::open((mnt + "/middle").c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(middle, "OVER", 4, 4000), 4) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(::pwrite(middle, "HOLE", 4, 20000), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(::fsync(middle), 0);
        ::close(middle);
      }
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), accepted);
      // A growth that needs blocks either fails as full and keeps the size,
      // or succeeds with zeros.
      errno = 0;
      const int grown = ::ftruncate(fd, static_cast<off_t>(accepted + 200000));
      if (grown != 0) {
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(accepted)), 0);
      } else {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(accepted)), 0);
      }
      ::close(fd);
      // New names until the root folder needs a block it cannot get.
      errno = 0;
      for (int i = 0; i < 4000; ++i) {
        const std::string name = std::string(200, 'n') + std::to_string(i);
        const int made = ::open((mnt + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (made < 0) break;
        ::close(made);
        created.push_back(name);
      }
      EXPECT_EQ(errno, ENOSPC) << "after " << created.size() << " names";
      EXPECT_EQ(mount.stop(), 0);
    }
    EXPECT_EQ(FsckProblems(image), "");
    const std::string dumped = root.path() + "/dumped";
    quiet("debugfs -R 'dump /filled " + dumped + "' '" + image + "'");
    std::ifstream in(dumped, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.size(), accepted);
    EXPECT_TRUE(content == data.substr(0, accepted)) << "the file's bytes differ from those written";
    const std::string listing = Output("debugfs -R 'ls -l /' '" + image + "'");
    for (const std::string& name : created) EXPECT_NE(listing.find(name), std::string::npos) << name;
    EXPECT_EQ(Output("debugfs -R 'cat /small' '" + image + "' 2>/dev/null"), "abcX");
    std::string middle(10000, 'm');
    middle.replace(4000, 4, "OVER");
    EXPECT_TRUE(Output("debugfs -R 'cat /middle' '" + image + "' 2>/dev/null") == middle)
        << "the middle file is not its bytes with the overwrite";
  });
}

namespace {

// Names Linux allows and Windows does not: each must be stored as it is and
// found again by the same name.
const std::vector<std::string> kAwkwardNames = {
    "12:00.log", "star*", "what?",     "back\\slash", "<angle>",     "pipe|",  "\"quoted\"",
    "dot.",      "...",   "space ",    "tab\tname",   "new\nline",   "\x01" "ctrl", "caf\xC3\xA9:",
    // Bytes outside UTF-8, and characters the Windows side reads as others
    // (U+F02B as ':', a last U+F029 as '.'): names are bytes on Linux.
    "bad\xFF", "half\xC3", "pua\xEF\x80\xAB", "trail\xEF\x80\xA9",
};

// Names the mount must refuse, with why; none of them may be created.
struct RefusedName {
  std::string name;
  int error;
};
const RefusedName kRefusedNames[] = {
    {std::string(256, 'x'), ENAMETOOLONG},  // one byte past NAME_MAX
};

// A folder's names, byte for byte, without lost+found.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename() != "lost+found") names.insert(entry.path().filename().string());
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// 0, or the errno of a failed call.
int ErrorOf(int result) { return result < 0 ? errno : 0; }

std::string Shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out.size() > 40 ? out.substr(0, 40) + "..." : out;
}

// The image after a session: e2fsck -fn finds it clean, and the kernel's
// mount of it lists `expected`, each awkward name's file "r<name>" holding
// the name and then `appended`.
void ExpectTheKernelFinds(const TempRoot& root, const std::string& image, const std::set<std::string>& expected,
                          const std::string& appended) {
  EXPECT_EQ(FsckProblems(image), "");
  KernelMount kernel(image, root.path() + "/kernel");
  ASSERT_TRUE(kernel.mounted());
  EXPECT_EQ(NamesIn(root.path() + "/kernel"), expected);
  for (const std::string& name : kAwkwardNames)
    EXPECT_EQ(Slurp(root.path() + "/kernel/r" + name), name + appended) << Shown(name);
}

}  // namespace

// Names with : * ? \ < > | ", a last dot or space, or control characters,
// made through the mount by either driver: each is created, opened, renamed
// and removed by its own name, and the kernel's own mount of the image shows
// them byte for byte. Names the volume cannot take fail with their errno and
// leave nothing behind. e2fsck -fn stays clean.
TEST(TorvMountRw, AwkwardNamesAreStoredAsGivenAndFoundAgain) {
  REQUIRE_FUSE();
  if (!KernelMountsLoops()) GTEST_SKIP() << "the kernel cannot mount ext images from loop devices here";
  ForEachMountingCase("16M", [&](const ExtCase& c, const TempRoot& root, const std::string& mnt,
                                 const std::string& image) {
    std::set<std::string> expected;
    {
      RwMount mount(image, mnt, c.driver);
      ASSERT_TRUE(mount.mounted());
      for (const std::string& name : kAwkwardNames) {
        SCOPED_TRACE(Shown(name));
        const std::string path = mnt + "/" + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(Slurp(path), name);
        EXPECT_EQ(ErrorOf(::rename(path.c_str(), (mnt + "/r" + name).c_str())), 0);
        EXPECT_EQ(ErrorOf(::access(path.c_str(), F_OK)), ENOENT);
        EXPECT_EQ(Slurp(mnt + "/r" + name), name);
        EXPECT_EQ(ErrorOf(::mkdir((mnt + "/d" + name).c_str(), 0755)), 0);
        EXPECT_TRUE(S_ISDIR(StatOf(mnt + "/d" + name).st_mode));
        const int gone = ::open((mnt + "/u" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        EXPECT_GE(gone, 0) << std::strerror(errno);
        ::close(gone);
        EXPECT_EQ(ErrorOf(::unlink((mnt + "/u" + name).c_str())), 0);
        EXPECT_EQ(ErrorOf(::access((mnt + "/u" + name).c_str(), F_OK)), ENOENT);
        expected.insert({"r" + name, "d" + name});
      }
      for (const RefusedName& refused : kRefusedNames) {
        SCOPED_TRACE(Shown(refused.name));
        const std::string path = mnt + "/" + refused.name;
        EXPECT_EQ(ErrorOf(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)), refused.error);
        EXPECT_EQ(ErrorOf(::mkdir(path.c_str(), 0755)), refused.error);
        EXPECT_EQ(ErrorOf(::rename((mnt + "/r12:00.log").c_str(), path.c_str())), refused.error);
      }
      EXPECT_EQ(NamesIn(mnt), expected);
      EXPECT_EQ(mount.stop(), 0);
    }
    ExpectTheKernelFinds(root, image, expected, "");
  });
}

// The same names written by the kernel: through the mount of either driver
// they are listed, read, appended to, renamed and removed by their names.
TEST(TorvMountRw, NamesTheKernelWroteAreOpenedRenamedAndRemoved) {
  REQUIRE_FUSE();
  if (!KernelMountsLoops()) GTEST_SKIP() << "the kernel cannot mount ext images from loop devices here";
  ForEachMountingCase("16M", [&](const ExtCase& c, const TempRoot& root, const std::string& mnt,
                                 const std::string& image) {
    {
      KernelMount writer(image, root.path() + "/writer", "loop");
      ASSERT_TRUE(writer.mounted());
      for (const std::string& name : kAwkwardNames) {
        std::ofstream(root.path() + "/writer/" + name, std::ios::binary) << name;
        std::ofstream(root.path() + "/writer/x" + name, std::ios::binary) << name;
      }
    }
    ASSERT_EQ(FsckProblems(image), "");
    std::set<std::string> expected;
    {
      RwMount mount(image, mnt, c.driver);
      ASSERT_TRUE(mount.mounted());
      const std::set<std::string> listed = NamesIn(mnt);
      for (const std::string& name : kAwkwardNames) {
        SCOPED_TRACE(Shown(name));
        const std::string path = mnt + "/" + name;
        EXPECT_EQ(listed.count(name), 1u);
        EXPECT_EQ(Slurp(path), name);
        {
          std::ofstream(path, std::ios::binary | std::ios::app) << "+";
        }
        EXPECT_EQ(Slurp(path), name + "+");
        EXPECT_EQ(ErrorOf(::rename(path.c_str(), (mnt + "/r" + name).c_str())), 0);
        EXPECT_EQ(ErrorOf(::unlink((mnt + "/x" + name).c_str())), 0);
        EXPECT_EQ(ErrorOf(::access((mnt + "/x" + name).c_str(), F_OK)), ENOENT);
        expected.insert("r" + name);
      }
      EXPECT_EQ(mount.stop(), 0);
    }
    ExpectTheKernelFinds(root, image, expected, "+");
  });
}

// A new file or folder stores the mode it was created with, after the
// creator's umask, by either driver, and shows at once what the kernel's own
// mount of an identical image shows right after the same create: mode, owner,
// links and a file's size (and after the unmount the kernel reads the same back).
TEST(TorvMountRw, NewFilesAndFoldersKeepTheirCreateMode) {
  REQUIRE_FUSE();
  if (!KernelMountsLoops()) GTEST_SKIP() << "the kernel cannot mount ext images from loop devices here";
  struct ModeCase {
    const char* name;
    bool folder;
    mode_t umask;
    mode_t asked;
    mode_t stored;
  };
  const ModeCase cases[] = {
      {"f600", false, 022, 0600, 0600}, {"f755", false, 022, 0755, 0755}, {"f666", false, 022, 0666, 0644},
      {"f777", false, 022, 0777, 0755}, {"f4755", false, 022, 04755, 04755}, {"f444", false, 022, 0444, 0444},
      {"f666-open", false, 0, 0666, 0666}, {"d700", true, 022, 0700, 0700}, {"d777", true, 022, 0777, 0755},
      {"d1777", true, 022, 01777, 01755}, {"d750-open", true, 0, 0750, 0750},
      // Writable, though not by the owner: no owner's write bit is added.
      {"f460", false, 0, 0460, 0460},   {"d570", true, 0, 0570, 0570},
  };
  // Each case made under `base`, with what stat shows right after it.
  auto makeAll = [&](const std::string& base) {
    std::map<std::string, std::string> shown;
    const mode_t saved = ::umask(0);
    for (const ModeCase& m : cases) {
      ::umask(m.umask);
      const std::string path = base + "/" + m.name;
      struct stat st {};
      if (m.folder) {
        EXPECT_EQ(ErrorOf(::mkdir(path.c_str(), m.asked)), 0) << m.name;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << m.name;
      } else {
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, m.asked);
        EXPECT_GE(fd, 0) << m.name << ": " << std::strerror(errno);
        EXPECT_EQ(::fstat(fd, &st), 0) << m.name;
        ::close(fd);
      }
      std::ostringstream text;
      text << std::oct << "mode 0" << st.st_mode << std::dec << " owner " << st.st_uid << ":" << st.st_gid
           << " links " << st.st_nlink;
      // A folder shows no size through the mount, whatever its blocks.
      if (!m.folder) text << " size " << st.st_size;
      shown[m.name] = text.str();
    }
    ::umask(saved);
    return shown;
  };
  ForEachMountingCase("16M", [&](const ExtCase& c, const TempRoot& root, const std::string& mnt,
                                 const std::string& image) {
    const std::map<std::string, std::string> expected = OnTheKernelsTwin(image, root, makeAll);
    ASSERT_FALSE(expected.empty());
    {
      RwMount mount(image, mnt, c.driver);
      ASSERT_TRUE(mount.mounted());
      EXPECT_EQ(makeAll(mnt), expected) << "right after the create";
      for (const ModeCase& m : cases) EXPECT_EQ(StatOf(mnt + "/" + m.name).st_mode & 07777, m.stored) << m.name;
      EXPECT_EQ(mount.stop(), 0);
    }
    EXPECT_EQ(FsckProblems(image), "");
    KernelMount kernel(image, root.path() + "/kernel");
    ASSERT_TRUE(kernel.mounted());
    for (const ModeCase& m : cases) {
      const struct stat st = StatOf(root.path() + "/kernel/" + m.name);
      EXPECT_EQ(S_ISDIR(st.st_mode), m.folder) << m.name;
      EXPECT_EQ(st.st_mode & 07777, m.stored) << m.name;
    }
  });
}

// What another user makes through --allow-other is that user's, and a folder
// with the set-group-ID bit passes on its group (and the bit, to folders), as
// on the kernel's mount of an identical image.
TEST(TorvMountRw, WhatAnotherUserMakesIsTheirs) {
  REQUIRE_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!KernelMountsLoops()) GTEST_SKIP() << "the kernel cannot mount ext images from loop devices here";
  const char* const made[] = {"pub/f", "pub/d", "grp/f", "grp/d"};
  auto makeAsNobody = [&](const std::string& base) {
    EXPECT_EQ(quiet("setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c \"umask 022 && cd '" + base +
                    "' && touch pub/f grp/f && mkdir pub/d grp/d\""),
              0)
        << base;
    std::map<std::string, std::string> shown;
    for (const char* name : made) {
      const struct stat st = StatOf(base + "/" + name);
      std::ostringstream text;
      text << std::oct << "mode 0" << st.st_mode << std::dec << " owner " << st.st_uid << ":" << st.st_gid;
      shown[name] = text.str();
    }
    return shown;
  };
  ForEachMountingCase("16M", [&](const ExtCase& c, const TempRoot& root, const std::string& mnt,
                                 const std::string& image) {
    {
      // A folder every user may write in, and one that passes on its group.
      const std::string setup = root.path() + "/setup";
      KernelMount kernel(image, setup, "loop");
      ASSERT_TRUE(kernel.mounted());
      ASSERT_EQ(::mkdir((setup + "/pub").c_str(), 0700), 0);
      ASSERT_EQ(::chmod((setup + "/pub").c_str(), 01777), 0);
      ASSERT_EQ(::mkdir((setup + "/grp").c_str(), 0700), 0);
      ASSERT_EQ(::chown((setup + "/grp").c_str(), 0, 4242), 0);
      ASSERT_EQ(::chmod((setup + "/grp").c_str(), 02777), 0);
    }
    std::map<std::string, std::string> expected = OnTheKernelsTwin(image, root, makeAsNobody);
    ASSERT_EQ(expected["grp/d"], "mode 042755 owner 65534:4242") << "the kernel's own answer";
    {
      RwMount mount(image, mnt, c.driver, true, "ext", "", true);
      ASSERT_TRUE(mount.mounted());
      EXPECT_EQ(makeAsNobody(mnt), expected);
      EXPECT_EQ(mount.stop(), 0);
    }
    EXPECT_EQ(FsckProblems(image), "");
  });
}

// A mount that cannot be what was asked is refused in one line that names the
// feature in the way, with a failing exit status, and leaves the image as it
// was: --rw on a volume the ext driver can only read, and the legacy driver on
// a volume with a feature it does not serve (or, for --rw, with a journal).
TEST(TorvMountRw, AMountThatCannotBeWhatWasAskedSaysWhy) {
  REQUIRE_FUSE();
  struct RefusalCase {
    const char* options;
    const char* driver;
    bool writable;
    const char* feature;
  };
  const RefusalCase cases[] = {
      {"-t ext4 -O quota", "ext", true, "quota"},
      {"-t ext4 -O project", "ext", true, "project"},
      {"-t ext4 -O verity", "ext", true, "verity"},
      {"-t ext4 -O metadata_csum", "legacy", false, "metadata_csum"},
      {"-t ext4 -O ^metadata_csum,64bit", "legacy", true, "64bit"},
      {"-t ext4 -O ^metadata_csum,^64bit,quota", "legacy", true, "quota"},
      // libext2fs writes around the journal: a kill would leave what the journal is there to prevent.
      {"-t ext3 -b 1024", "legacy", true, "journal (has_journal)"},
      {"-t ext4 -O ^metadata_csum,^64bit,uninit_bg", "legacy", true, "journal (has_journal)"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " by the " + c.driver + " driver" + (c.writable ? ", --rw" : ""));
    TempRoot root;
    const std::string mnt = root.path() + "/mnt", image = root.path() + "/volume.img";
    fs::create_directories(mnt);
    ASSERT_EQ(quiet("mke2fs -q -F " + std::string(c.options) + " '" + image + "' 16M"), 0);
    const std::string before = Output("sha256sum < '" + image + "'");
    int status = -1;
    // An old mount that goes read-only serves until the timeout stops it.
    const std::string said = Output("timeout 10 '" + kTool + "' '" + image + "' '" + mnt + "' --fs ext --ext-driver " +
                                        c.driver + (c.writable ? " --rw" : ""),
                                    &status);
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(status, 124) << "it mounted: " << said;
    EXPECT_NE(said.find(c.feature), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(platform::isMountPoint(mnt));
    EXPECT_EQ(Output("sha256sum < '" + image + "'"), before);
  }
}

// Read-only mounts (ext, Btrfs, XFS, and APFS where the fixture is built)
// list the names the kernel wrote as their bytes and open each by them, and
// refuse a lookup of a name no volume can hold with its errno instead of EIO
// or ENOENT.
TEST(TorvMountRw, ReadOnlyMountsAnswerForEveryName) {
  REQUIRE_FUSE();
  struct Volume {
    std::string label;
    std::string image;
    std::string fsName;
    bool awkward;  // holds kAwkwardNames, as the kernel wrote them
  };
  TempRoot root;
  std::vector<Volume> volumes;
  // Each driver whose volumes the kernel can write: the names as bytes.
  const struct {
    const char* fsName;
    const char* make;
  } kinds[] = {
      {"ext", "mke2fs -q -F -t ext4 '%s' 16M"},
      {"btrfs", "truncate -s 120M '%s' && mkfs.btrfs -q -f '%s'"},
      {"xfs", "truncate -s 300M '%s' && mkfs.xfs -q -f -m crc=1,bigtime=0,inobtcount=0,finobt=1 -i nrext64=0 '%s'"},
  };
  for (const auto& kind : kinds) {
    const std::string image = root.path() + "/" + kind.fsName + ".img";
    std::string make = kind.make;
    for (size_t at; (at = make.find("%s")) != std::string::npos;) make.replace(at, 2, image);
    if (quiet(make) != 0) {
      EXPECT_STREQ(kind.fsName, "btrfs") << "no " << kind.fsName << " volume made";  // an old mkfs.btrfs may be missing
      continue;
    }
    KernelMount writer(image, root.path() + "/writer", "loop");
    if (writer.mounted()) {
      for (const std::string& name : kAwkwardNames) std::ofstream(root.path() + "/writer/" + name) << name;
    }
    volumes.push_back({kind.fsName, image, kind.fsName, writer.mounted()});
  }
  const std::string apfsImage = std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img";
  if (fs::exists(apfsImage)) volumes.push_back({"apfs", apfsImage, "apfs", false});
  for (const Volume& v : volumes) {
    SCOPED_TRACE(v.label);
    const std::string mnt = root.path() + "/mnt-" + v.label;
    fs::create_directories(mnt);
    const std::string before = Output("sha256sum < '" + v.image + "'");
    {
      RwMount mount(v.image, mnt, "ext", false, v.fsName);
      ASSERT_TRUE(mount.mounted());
      if (v.awkward) {
        const std::set<std::string> listed = NamesIn(mnt);
        for (const std::string& name : kAwkwardNames) {
          EXPECT_EQ(listed.count(name), 1u) << Shown(name);
          EXPECT_EQ(Slurp(mnt + "/" + name), name) << Shown(name);
        }
      }
      for (const RefusedName& refused : kRefusedNames) {
        struct stat st {};
        EXPECT_EQ(ErrorOf(::stat((mnt + "/" + refused.name).c_str(), &st)), refused.error) << Shown(refused.name);
      }
      EXPECT_EQ(mount.stop(), 0);
    }
    EXPECT_EQ(Output("sha256sum < '" + v.image + "'"), before) << "a read-only mount changed the image";
  }
}

// Renames inside a folder big enough for a hashed index, where each rename
// finds its names through the index: to a free name, onto a taken one with
// RENAME_NOREPLACE (refused, both files kept) and without it (replaced), and
// out to another folder and back. The folder stays sound for e2fsck, a new
// mount lists what was expected, and a replaced name holds its new file.
TEST(TorvMountRw, RenamesInAHashedFolderFindTakenAndFreeNames) {
  REQUIRE_FUSE();
  TempRoot root;
  const std::string mnt = root.path() + "/mnt";
  fs::create_directories(mnt);
  const std::string image = MakeImage(root.path(), 32, "-N 4096");
  auto name = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "entry-%05d", i);
    return std::string(text);
  };
  constexpr int kNames = 1200;
  std::set<std::string> expected, other;
  {
    RwMount mount(image, mnt);
    ASSERT_TRUE(mount.mounted());
    const std::string wide = mnt + "/wide", away = mnt + "/away";
    ASSERT_EQ(ErrorOf(::mkdir(wide.c_str(), 0755)), 0);
    ASSERT_EQ(ErrorOf(::mkdir(away.c_str(), 0755)), 0);
    for (int i = 0; i < kNames; ++i) {
      std::ofstream(wide + "/" + name(i), std::ios::binary) << name(i);
      expected.insert(name(i));
    }
    for (int i = 0; i + 1 < kNames; i += 10) {
      const std::string from = wide + "/" + name(i), next = wide + "/" + name(i + 1);
      SCOPED_TRACE(name(i));
      switch (i / 10 % 3) {
        case 0:
          ASSERT_EQ(ErrorOf(::rename(from.c_str(), (wide + "/renamed-" + name(i)).c_str())), 0);
          expected.erase(name(i));
          expected.insert("renamed-" + name(i));
          break;
        case 1:
          EXPECT_EQ(ErrorOf(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, next.c_str(), RENAME_NOREPLACE)), EEXIST);
          ASSERT_EQ(ErrorOf(::rename(from.c_str(), next.c_str())), 0);
          expected.erase(name(i));
          break;
        default:
          ASSERT_EQ(ErrorOf(::rename(from.c_str(), (away + "/" + name(i)).c_str())), 0);
          ASSERT_EQ(ErrorOf(::rename((away + "/" + name(i)).c_str(), (wide + "/back-" + name(i)).c_str())), 0);
          expected.erase(name(i));
          expected.insert("back-" + name(i));
          break;
      }
    }
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(FsckProblems(image), "");
  EXPECT_NE(Output("debugfs -R 'htree /wide' '" + image + "' 2>&1").find("Root node dump"), std::string::npos)
      << "the folder has no hashed index";
  RwMount again(image, mnt);
  ASSERT_TRUE(again.mounted());
  EXPECT_EQ(NamesIn(mnt + "/wide"), expected);
  EXPECT_EQ(NamesIn(mnt + "/away"), other);
  EXPECT_EQ(Slurp(mnt + "/wide/" + name(11)), name(10)) << "the replaced name holds the file renamed over it";
  EXPECT_EQ(again.stop(), 0);
}

bool KernelAtLeast(int major, int minor) {
  struct utsname name {};
  int haveMajor = 0, haveMinor = 0;
  if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &haveMajor, &haveMinor) != 2) return false;
  return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}

// A handle opened only for writing sends its data to the volume without
// keeping it in the kernel's page cache; readers that hold the file open
// (by read() and by a shared mapping) still see every write at once, also
// one over a page they dirtied themselves, and the kernel's mount of the
// image shows the same bytes afterwards.
TEST(TorvMountRw, WritesThroughAWriteOnlyHandleReachOpenReaders) {
  REQUIRE_FUSE();
  if (!KernelMountsLoops()) GTEST_SKIP() << "the kernel cannot mount ext images from loop devices here";
  TempRoot root;
  const std::string mnt = root.path() + "/mnt";
  fs::create_directories(mnt);
  const std::string image = MakeImage(root.path(), 16, "-b 4096");
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = 4 * page;
  std::string expected(size, 'a');
  {
    RwMount mount(image, mnt);
    ASSERT_TRUE(mount.mounted());
    const std::string path = mnt + "/shared";
    std::ofstream(path, std::ios::binary) << expected;
    const int reader = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(reader, 0);
    auto* map = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, reader, 0));
    ASSERT_NE(map, MAP_FAILED);
    std::string seen(size, '\0');
    ASSERT_EQ(::pread(reader, seen.data(), size, 0), static_cast<ssize_t>(size));
    EXPECT_EQ(std::string(map, size), expected);
    const int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // A mapping needs a handle that can read.
    EXPECT_EQ(::mmap(nullptr, page, PROT_WRITE, MAP_SHARED, writer, 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    const std::string whole(2 * page, 'b');
    ASSERT_EQ(::pwrite(writer, whole.data(), whole.size(), static_cast<off_t>(page)),
              static_cast<ssize_t>(whole.size()));
    expected.replace(page, whole.size(), whole);
    // Whole pages written are not left in the page cache for the writer's
    // sake (on kernels from 6.6, which drop a reader's pages before such a
    // write; older ones keep the handle cached).
    if (KernelAtLeast(6, 6)) {
      std::vector<unsigned char> resident(size / page);
      ASSERT_EQ(::mincore(map, size, resident.data()), 0);
      EXPECT_EQ(resident[1] & 1, 0) << "a write-only handle's write filled the page cache";
      EXPECT_EQ(resident[2] & 1, 0) << "a write-only handle's write filled the page cache";
    }
    ASSERT_EQ(::pwrite(writer, "BBBB", 4, 10), 4);
    expected.replace(10, 4, "BBBB");
    ASSERT_EQ(::pread(reader, seen.data(), size, 0), static_cast<ssize_t>(size));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::string(map, size), expected);
    // The reader dirties a page through its mapping; the writer then writes
    // into the same page, and neither change is lost.
    std::memset(map + 3 * page, 'c', 8);
    expected.replace(3 * page, 8, "cccccccc");
    ASSERT_EQ(::pwrite(writer, "dddd", 4, static_cast<off_t>(3 * page + 8)), 4);
    expected.replace(3 * page + 8, 4, "dddd");
    EXPECT_EQ(std::string(map, size), expected);
    // Past the end: the reader sees the new size and the bytes.
    ASSERT_EQ(::pwrite(writer, "eeee", 4, static_cast<off_t>(size)), 4);
    expected += "eeee";
    struct stat st {};
    ASSERT_EQ(::fstat(reader, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
    seen.assign(expected.size(), '\0');
    ASSERT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(::msync(map, size, MS_SYNC), 0);
    ::munmap(map, size);
    ::close(writer);
    ::close(reader);
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(FsckProblems(image), "");
  KernelMount kernel(image, root.path() + "/kernel");
  ASSERT_TRUE(kernel.mounted());
  std::ifstream in(root.path() + "/kernel/shared", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), expected);
}
