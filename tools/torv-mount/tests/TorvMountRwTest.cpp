// torv-mount --rw over ext4 images: a real FUSE mount that takes a copied-in
// tree and a sequence of changes, and a seeded random sequence of changes
// applied to the mount and to a host folder side by side. After each the
// image must pass e2fsck -fn and hold the host folder's tree (debugfs rdump).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(TESSORY_BINARY_DIR) + "/bin/torv-mount";

int quiet(const std::string& command) { return std::system(("{ " + command + "; } > /dev/null 2>&1").c_str()); }

// torv-mount --rw on an image; stopped (and its mount point freed) at the end.
class RwMount {
 public:
  RwMount(const std::string& image, const std::string& mountPoint) : m_mountPoint(mountPoint) {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl(kTool.c_str(), "torv-mount", image.c_str(), mountPoint.c_str(), "--fs", "ext", "--rw",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !platform::isMountPoint(mountPoint); ++i) ::usleep(10000);
  }
  ~RwMount() { stop(); }
  bool mounted() const { return platform::isMountPoint(m_mountPoint); }
  // SIGTERM: the volume is flushed and unmounted; the exit status.
  int stop() {
    if (m_pid <= 0) return m_status;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = 0;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      ::usleep(10000);
    }
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = 0;
      m_status = -1;
    }
    if (platform::isMountPoint(m_mountPoint)) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    return m_status;
  }

 private:
  std::string m_mountPoint;
  pid_t m_pid = -1;
  int m_status = 0;
};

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
  std::string diff;
  if (FILE* pipe = popen(("diff -r --no-dereference '" + host + "' '" + out + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) diff.append(buffer, n);
    pclose(pipe);
  }
  return diff.size() > 4000 ? diff.substr(0, 4000) + "..." : diff;
}

std::string Fsck(const std::string& image) {
  std::string out;
  if (FILE* pipe = popen(("e2fsck -fn '" + image + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (pclose(pipe) == 0) return "";
  }
  return out;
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
  EXPECT_EQ(Fsck(image), "");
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
  EXPECT_EQ(Fsck(image), "") << "seed " << seed;
  EXPECT_EQ(TreeDifference(image, host, root.path()), "") << "seed " << seed;
}
