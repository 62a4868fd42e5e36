// What a stat through torv-mount says of an object's identity and space: the
// volume's own inode number (one for every name of a hard-linked file, the
// same after the kernel drops its caches), the blocks the volume allocated
// (a sparse file's holes take none), and the volume's inode counts and the
// blocks free to ordinary users. Ext, Btrfs and XFS images are made by the
// kernel, whose own mount of them is the oracle; a folder that contains
// itself is reported by find and torv-ls instead of being walked.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"
#include "testhost/SharedFixture.h"
#include "tools/torv-mount/tests/MountProcess.h"

namespace {

namespace fs = std::filesystem;

int quiet(const std::string& command) { return std::system(("{ " + command + "; } > /dev/null 2>&1").c_str()); }

std::string sha256(const std::string& path) { return runCommand("sha256sum '" + path + "'").substr(0, 64); }

void dropCaches() { std::ofstream("/proc/sys/vm/drop_caches") << "2\n"; }

unsigned long long numberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + key.size()));
}

// The paths every image holds: a file with two more names (one in a
// subfolder), a 200 GiB file with no data, a file of data, two folders.
const std::vector<std::string> kPaths = {".", "a", "b", "d", "d/c", "d/e", "sparse", "data"};
const std::set<std::string> kLinked = {"a", "b", "d/c"};

struct Kind {
  const char* name;  // torv-mount's --fs
  const char* mkfs;
};

// An image the kernel made and filled, and what its own mount said of it.
struct KernelImage {
  std::string path;
  std::map<std::string, struct stat> stats;
  struct statvfs vfs {};
  std::string du;  // du -sk of the whole tree
};

KernelImage makeImage(const Kind& kind, const std::string& dir) {
  KernelImage image;
  image.path = dir + "/" + kind.name + ".img";
  const std::string mnt = dir + "/kernel";
  fs::create_directories(mnt);
  EXPECT_EQ(quiet("truncate -s 320M '" + image.path + "' && " + kind.mkfs + " '" + image.path + "'"), 0) << kind.name;
  EXPECT_EQ(quiet("mount -o loop '" + image.path + "' '" + mnt + "'"), 0) << kind.name;
  EXPECT_EQ(quiet("cd '" + mnt + "' && echo hello > a && ln a b && mkdir -p d/e && ln a d/c && "
                  "truncate -s 200G sparse && head -c 196608 /dev/urandom > data && sync"),
            0);
  for (const std::string& path : kPaths) EXPECT_EQ(::lstat((mnt + "/" + path).c_str(), &image.stats[path]), 0) << path;
  EXPECT_EQ(::statvfs(mnt.c_str(), &image.vfs), 0);
  image.du = runCommand("du -sk '" + mnt + "' | cut -f1");
  EXPECT_EQ(::umount(mnt.c_str()), 0);
  return image;
}

// The kernel's handle of the object at a path, which on a FUSE mount is
// made of the node id: the same for two names only when the kernel holds one
// object for both. Empty when it cannot be had.
std::string kernelHandle(const std::string& path) {
  struct {
    file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } handle{};
  handle.head.handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), &handle.head, &mountId, 0) != 0) return {};
  return std::to_string(handle.head.handle_type) + ":" +
         std::string(reinterpret_cast<const char*>(handle.head.f_handle), handle.head.handle_bytes);
}

// The number each name of a folder has in its listing (d_ino).
std::map<std::string, ino_t> listedNumbers(const std::string& folder) {
  std::map<std::string, ino_t> numbers;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return numbers;
  while (dirent* entry = ::readdir(dir)) numbers[entry->d_name] = entry->d_ino;
  ::closedir(dir);
  return numbers;
}

// Each image through torv-mount (ext read-only and read-write with either
// ext driver, Btrfs and XFS read-only) against the kernel's mount of it: every object's number, link
// count and allocated blocks, the numbers of its folder's listing, the same
// numbers after a cache drop, and du's total. Ext and XFS also show their
// inode counts, and ext a free-space total without the superuser's reserve.
TEST(TorvMountNumbers, ObjectsShowTheVolumesNumbersAndAllocation) {
  REQUIRE_FUSE();
  struct Row {
    Kind kind;
    bool rw;
    bool legacy;  // the ext driver over libext2fs
  };
  const Kind ext4 = {"ext", "mke2fs -q -F -t ext4 -b 4096"}, ext3 = {"ext", "mke2fs -q -F -t ext3 -b 4096"},
             ext2 = {"ext", "mke2fs -q -F -t ext2 -b 4096"};
  // The legacy driver writes no volume with a journal.
  const Row rows[] = {
      {ext4, false, false},
      {ext4, true, false},
      {ext3, false, true},
      {ext2, true, true},
      {{"btrfs", "mkfs.btrfs -q -f"}, false, false},
      {{"xfs", "mkfs.xfs -q -f -m crc=1,bigtime=0,inobtcount=0,finobt=1 -i nrext64=0"}, false, false},
  };
  for (const Row& row : rows) {
    const std::string what =
        std::string(row.legacy ? "legacy " : "") + row.kind.name + (row.rw ? " rw" : " ro");
    SCOPED_TRACE(what);
    TempRoot root;
    const KernelImage image = makeImage(row.kind, root.path());
    const std::string before = sha256(image.path);
    const std::string mnt = root.path() + "/mnt";
    fs::create_directories(mnt);
    std::vector<std::string> options = {"--fs", row.kind.name};
    if (row.rw) options.push_back("--rw");
    if (row.legacy) options.insert(options.end(), {"--ext-driver", "legacy"});
    ino_t created = 0;
    {
      MountProcess mount(image.path, mnt, options);
      ASSERT_TRUE(mount.mounted());
      std::map<std::string, ino_t> seen;
      for (const std::string& path : kPaths) {
        struct stat st {};
        ASSERT_EQ(::lstat((mnt + "/" + path).c_str(), &st), 0) << path << ": " << std::strerror(errno);
        const struct stat& kernel = image.stats.at(path);
        EXPECT_EQ(st.st_ino, kernel.st_ino) << path;
        EXPECT_EQ(st.st_blocks, kernel.st_blocks) << path;
        if (!S_ISDIR(st.st_mode)) {
          EXPECT_EQ(st.st_nlink, kernel.st_nlink) << path;
        }
        seen[path] = st.st_ino;
      }
      for (const std::string& path : kLinked) EXPECT_EQ(seen[path], seen["a"]) << path;
      // One object to the kernel: what is written through one name is read
      // through another at once. Folders keep one for each name.
      const std::string linked = kernelHandle(mnt + "/a");
      EXPECT_FALSE(linked.empty());
      for (const std::string& path : kLinked) EXPECT_EQ(kernelHandle(mnt + "/" + path), linked) << path;
      EXPECT_NE(kernelHandle(mnt + "/d"), kernelHandle(mnt + "/d/e"));
      std::map<std::string, ino_t> listed = listedNumbers(mnt);
      for (const char* name : {"a", "b", "d", "sparse", "data"}) EXPECT_EQ(listed[name], seen[name]) << name;
      listed = listedNumbers(mnt + "/d");
      EXPECT_EQ(listed["c"], seen["d/c"]);
      EXPECT_EQ(listed["e"], seen["d/e"]);
      // The kernel forgets the names and asks again: the same numbers come back.
      dropCaches();
      for (const std::string& path : kPaths) {
        struct stat st {};
        ASSERT_EQ(::lstat((mnt + "/" + path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_ino, seen[path]) << path << " after the cache drop";
      }
      for (const std::string& path : kLinked) {
        EXPECT_EQ(kernelHandle(mnt + "/" + path), kernelHandle(mnt + "/a")) << path << " after the cache drop";
      }
      EXPECT_EQ(runCommand("du -sk '" + mnt + "' | cut -f1"), image.du) << "du counts links once and holes not at all";
      struct statvfs vfs {};
      ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
      if (std::string(row.kind.name) != "btrfs") {
        EXPECT_EQ(vfs.f_files, image.vfs.f_files);
        EXPECT_EQ(vfs.f_ffree, image.vfs.f_ffree);
      }
      if (std::string(row.kind.name) == "ext") {
        const unsigned long long reserved =
            numberAfter(runCommand("dumpe2fs -h '" + image.path + "' 2>/dev/null"), "Reserved block count:");
        EXPECT_EQ(vfs.f_bavail, vfs.f_bfree - reserved);
      } else if (std::string(row.kind.name) == "btrfs") {
        EXPECT_EQ(vfs.f_files, 0u);  // no fixed number of inodes, as the kernel says
      }
      if (row.rw) {
        const std::string made = mnt + "/made";
        std::ofstream(made) << "new";
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        created = st.st_ino;
      }
      EXPECT_EQ(mount.stop(), 0);
    }
    if (row.rw) {
      EXPECT_EQ(numberAfter(runCommand("debugfs -R 'stat /made' '" + image.path + "' 2>/dev/null"), "Inode: "), created);
      EXPECT_EQ(quiet("e2fsck -fn '" + image.path + "'"), 0) << runCommand("e2fsck -fn '" + image.path + "' 2>&1");
    } else {
      EXPECT_EQ(sha256(image.path), before) << "the image changed";
    }
  }
}

// A Btrfs subvolume's objects keep numbers of their own: its root and file
// never show a number of the top subvolume's objects, whose inode numbers
// start again at 256 inside it.
TEST(TorvMountNumbers, ABtrfsSubvolumesNumbersNeverMeetTheTopOnes) {
  REQUIRE_FUSE();
  TempRoot root;
  const std::string image = root.path() + "/btrfs.img", kernel = root.path() + "/kernel", mnt = root.path() + "/mnt";
  fs::create_directories(kernel);
  fs::create_directories(mnt);
  ASSERT_EQ(quiet("truncate -s 320M '" + image + "' && mkfs.btrfs -q -f '" + image + "' && mount -o loop '" + image +
                  "' '" + kernel + "' && echo top > '" + kernel + "/top' && btrfs subvolume create '" + kernel +
                  "/sub' && echo x > '" + kernel + "/sub/f' && umount '" + kernel + "'"),
            0);
  MountProcess mount(image, mnt, {"--fs", "btrfs"});
  ASSERT_TRUE(mount.mounted());
  std::set<ino_t> top, sub;
  for (const char* path : {".", "top"}) {
    struct stat st {};
    ASSERT_EQ(::stat((mnt + "/" + path).c_str(), &st), 0) << path;
    top.insert(st.st_ino);
  }
  for (const char* path : {"sub", "sub/f"}) {
    struct stat st {};
    ASSERT_EQ(::stat((mnt + "/" + path).c_str(), &st), 0);
    sub.insert(st.st_ino);
  }
  EXPECT_EQ(top, (std::set<ino_t>{256, 257}));
  EXPECT_EQ(sub.size(), 2u);
  for (ino_t number : sub) EXPECT_EQ(top.count(number), 0u) << number;
  EXPECT_EQ(mount.stop(), 0);
}

// The APFS fixture: the root is the volume's folder 2, each object keeps its
// number across a cache drop, and a listing gives the numbers a stat gives.
TEST(TorvMountNumbers, ApfsObjectsShowTheirFileIds) {
  const std::string fixture = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
  SKIP_WITHOUT_SHARED_FIXTURE(fixture);
  REQUIRE_FUSE();
  TempRoot root;
  const std::string mnt = root.path() + "/mnt";
  fs::create_directories(mnt);
  const std::string before = sha256(fixture);
  {
    MountProcess mount(fixture, mnt);
    ASSERT_TRUE(mount.mounted());
    struct stat st {};
    ASSERT_EQ(::stat(mnt.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, 2u);
    std::map<std::string, ino_t> seen;
    for (const auto& [name, number] : listedNumbers(mnt)) {
      if (name == "." || name == "..") continue;
      ASSERT_EQ(::lstat((mnt + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_ino, number) << name;
      seen[name] = st.st_ino;
    }
    ASSERT_FALSE(seen.empty());
    dropCaches();
    for (const auto& [name, number] : seen) {
      ASSERT_EQ(::lstat((mnt + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_ino, number) << name << " after the cache drop";
    }
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(sha256(fixture), before) << "the image changed";
}

// An ext volume whose folder d holds an entry back to the root: find through
// the mount reports the loop and ends at once, and torv-ls lists the entry,
// says it is a cycle and exits non-zero.
TEST(TorvMountNumbers, AFolderThatContainsItselfIsReportedNotWalked) {
  REQUIRE_FUSE();
  TempRoot root;
  const std::string image = root.path() + "/loop.img", mnt = root.path() + "/mnt";
  fs::create_directories(mnt);
  ASSERT_EQ(quiet("mke2fs -q -F -t ext4 '" + image + "' 16M && debugfs -w -R 'mkdir d' '" + image +
                  "' && debugfs -w -R 'ln <2> d/loop' '" + image + "'"),
            0);
  const std::string before = sha256(image);
  {
    MountProcess mount(image, mnt, {"--fs", "ext"});
    ASSERT_TRUE(mount.mounted());
    const auto start = std::chrono::steady_clock::now();
    // A hang guard, far below the two minutes a walk into the loop would run.
    const std::string out = runCommand("cd '" + mnt + "' && timeout 120 find . 2>&1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_NE(out.find("File system loop detected"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(out.find("./d/loop/d"), std::string::npos) << "find walked into the loop";
    EXPECT_EQ(mount.stop(), 0);
  }
  EXPECT_EQ(sha256(image), before) << "the image changed";
  const std::string tool = std::string(TESSORY_BINARY_DIR) + "/bin/torv-ls";
  const std::string out = runCommand("timeout 20 '" + tool + "' '" + image + "' --fs ext 2>&1; echo status=$?");
  EXPECT_NE(out.find("? cycle - - - - d/loop "), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.find("d/loop/d"), std::string::npos) << "torv-ls walked into the loop";
  EXPECT_NE(out.find("status=1"), std::string::npos) << out.substr(0, 2000);
}

// A file whose size has the sign bit set (damage; the kernel refuses such an
// inode): each driver refuses it when it loads the inode, so torv-ls ends at
// once and lists the rest without it, where it used to read the "file" for
// minutes. Through the mount it is an I/O error, its
// neighbour reads as it was.
TEST(TorvMountNumbers, ANegativeSizeIsRefusedNotRead) {
  REQUIRE_FUSE();
  struct Row {
    const char* what;
    const char* mkfs;
    std::vector<std::string> options;  // torv-ls's and torv-mount's
  };
  const Row rows[] = {
      {"ext", "mke2fs -q -F -t ext3 -b 1024", {"--fs", "ext"}},
      {"legacy ext", "mke2fs -q -F -t ext3 -b 1024", {"--fs", "ext", "--ext-driver", "legacy"}},
      {"xfs", "mkfs.xfs -q -f -m crc=1,bigtime=0,inobtcount=0,finobt=1 -i nrext64=0", {"--fs", "xfs"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempRoot root;
    const std::string image = root.path() + "/volume.img", kernel = root.path() + "/kernel", mnt = root.path() + "/mnt";
    fs::create_directories(kernel);
    fs::create_directories(mnt);
    ASSERT_EQ(quiet("truncate -s 320M '" + image + "' && " + row.mkfs + " '" + image + "' && mount -o loop '" + image +
                    "' '" + kernel + "' && mkdir '" + kernel + "/d' && echo good > '" + kernel + "/d/good' && echo bad > '" +
                    kernel + "/d/bad' && umount '" + kernel + "'"),
              0);
    // The size's top byte is its first on XFS (big-endian), its last on ext.
    if (std::string(row.what) == "xfs") {
      const unsigned long long ino = numberAfter(runCommand("xfs_db -r -c 'path /d/bad' -c 'inode' '" + image + "'"),
                                                 "current inode number is ");
      const unsigned long long at = std::stoull(
          runCommand("xfs_db -r -c 'convert inode " + std::to_string(ino) + " byte' '" + image + "'"), nullptr, 0);
      ASSERT_EQ(quiet("printf '\\200' | dd of='" + image + "' bs=1 seek=" + std::to_string(at + 56) +
                      " conv=notrunc && xfs_db -x -c 'inode " + std::to_string(ino) + "' -c 'crc -r' '" + image + "'"),
                0);
    } else {
      ASSERT_EQ(quiet("debugfs -w -R 'sif /d/bad size 0x8000000000000004' '" + image + "'"), 0);
    }
    std::string options;
    for (const std::string& option : row.options) options += " " + option;
    const std::string tool = std::string(TESSORY_BINARY_DIR) + "/bin/torv-ls";
    const std::string out = runCommand("timeout 20 '" + tool + "' '" + image + "'" + options + " 2>&1; echo status=$?");
    EXPECT_EQ(out.find("status=124"), std::string::npos) << "torv-ls read the file for ever";
    // A listed and hashed file: "f MODE LINKS SIZE MTIME SHA256 PATH xattrs=".
    auto hashed = [&](const std::string& path) {
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("f ", 0) == 0 && line.find(" " + path + " xattrs=") != std::string::npos) return true;
      return false;
    };
    EXPECT_FALSE(hashed("d/bad")) << out.substr(0, 2000);
    EXPECT_TRUE(hashed("d/good")) << out.substr(0, 2000);
    MountProcess mount(image, mnt, row.options);
    ASSERT_TRUE(mount.mounted());
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(::open((mnt + "/d/bad").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // a hang guard
    EXPECT_EQ(runCommand("cat '" + mnt + "/d/good'"), "good\n");
    EXPECT_EQ(mount.stop(), 0);
  }
}

}  // namespace

