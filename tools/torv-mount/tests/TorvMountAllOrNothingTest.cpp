// torv-mount --rw, by either ext driver, where a change cannot be made in
// full: a volume too full to move inline content into a block, a volume
// with multiple-mount protection, a group whose bitmap fails its checksum.
// The change is refused and the volume stays as it was: e2fsck -fn says
// what it said before. Where the kernel's ext4 has an answer (a full
// volume), its rw mount of an identical image answers the same calls alike.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"
#include "tools/torv-mount/tests/RwMount.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Sha256(const std::string& path) { return Output("sha256sum '" + path + "'").substr(0, 64); }

// e2fsck -fn's report without its last line (the counts of files and
// blocks, which a refused change leaves alone but an accepted one moves),
// the image's name put as IMAGE.
std::string FsckReport(const std::string& image, int* status) {
  std::string out = Output("e2fsck -fn '" + image + "'", status);
  const size_t counts = out.rfind("files (");
  if (counts != std::string::npos) out.erase(out.rfind('\n', counts) + 1);
  for (size_t at; (at = out.find(image)) != std::string::npos;) out.replace(at, image.size(), "IMAGE");
  return out;
}

// How a call ended, as a transcript shows it.
std::string Outcome(bool ok) {
  if (ok) return "ok";
  switch (errno) {
    case ENOSPC: return "ENOSPC";
    case EIO: return "EIO";
    case EROFS: return "EROFS";
    default: return "errno " + std::to_string(errno);
  }
}

// Writes data (at `at`, or where the flags say) in one call: "ok", "short N" or the error.
std::string WriteAt(const std::string& path, const std::string& data, int flags, off_t at = -1) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return Outcome(false);
  const ssize_t n = at < 0 ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), at);
  const std::string written = n < 0 ? Outcome(false) : n < static_cast<ssize_t>(data.size()) ? "short " + std::to_string(n) : "ok";
  return ::close(fd) == 0 ? written : "close " + Outcome(false);
}

std::string SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "none";
}

std::string Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += " " + n;
  return out;
}

// Writes until the volume is full: large pieces, then single blocks.
void Fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string piece(65536, 'f');
  for (size_t size : {piece.size(), size_t{1024}})
    while (::write(fd, piece.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

// A file and a folder kept in their inodes grow on a full volume.
std::string GrowInlineOnFullVolume(const std::string& m) {
  std::string t;
  if (WriteAt(m + "/small", std::string(50, '0'), O_CREAT | O_TRUNC) != "ok" || ::mkdir((m + "/d").c_str(), 0755) != 0 ||
      WriteAt(m + "/d/a", "a\n", O_CREAT | O_TRUNC) != "ok")
    return "setup failed";
  Fill(m + "/fill");
  t += "append " + WriteAt(m + "/small", std::string(5000, '\0'), O_APPEND) + ", size " + SizeOf(m + "/small");
  t += ReadFile(m + "/small") == std::string(50, '0') ? ", content kept;" : ", content changed;";
  for (int i = 1; i <= 6; ++i) {
    const std::string name = m + "/d/long_entry_name_" + std::to_string(i);
    t += " create " + std::to_string(i) + " " + WriteAt(name, "", O_CREAT | O_EXCL);
  }
  return t + "; d:" + Names(m + "/d") + "; a: " + ReadFile(m + "/d/a");
}

// Deletes, a truncation, a growth and an overwrite in group 0, whose block bitmap fails its checksum.
std::string ChangeGroupWithDamagedBlockBitmap(const std::string& m) {
  std::string t = "rm " + Outcome(::unlink((m + "/f1").c_str()) == 0);
  t += ", rmdir " + Outcome(::rmdir((m + "/folder").c_str()) == 0);
  t += ", truncate " + Outcome(::truncate((m + "/f2").c_str(), 100) == 0);
  // Its last block is full: the growth needs a new block at once.
  t += ", append " + WriteAt(m + "/f2", std::string(5000, 'a'), O_APPEND);
  t += ", overwrite " + WriteAt(m + "/f2", "over", 0, 0);
  return t + "; root:" + Names(m) + "; f2 size " + SizeOf(m + "/f2");
}

// New names and new blocks while group 0's bitmap fails its checksum: the
// other group serves them, as if group 0 were full.
std::string GrowBesideDamagedBitmap(const std::string& m) {
  std::string t = "mkdir " + Outcome(::mkdir((m + "/new").c_str(), 0755) == 0);
  t += ", create " + WriteAt(m + "/new/file", std::string(20000, 'n'), O_CREAT | O_TRUNC);
  t += ", append " + WriteAt(m + "/f2", std::string(5000, 'a'), O_APPEND);
  return t + "; root:" + Names(m) + "; new:" + Names(m + "/new") + "; f2 size " + SizeOf(m + "/f2") +
         (ReadFile(m + "/new/file") == std::string(20000, 'n') ? ", file reads back" : ", file differs");
}

// Deletes of inodes of group 0, whose inode bitmap fails its checksum.
std::string DeleteInGroupWithDamagedInodeBitmap(const std::string& m) {
  std::string t = "rm " + Outcome(::unlink((m + "/f1").c_str()) == 0);
  t += ", rmdir " + Outcome(::rmdir((m + "/folder").c_str()) == 0);
  return t + "; root:" + Names(m);
}

// The damaged volume: two files (the second of five whole 1 KiB blocks)
// and an empty folder in group 0, then the checksum group 0's descriptor
// keeps of its block or inode bitmap changed (the descriptor sealed again,
// so only the bitmap is found damaged: debugfs -n opens it unchecked; 2048: the descriptor table after
// the superblock's 1 KiB block).
std::string DamagedBitmap(const char* kind) {
  const std::string field = std::strcmp(kind, "block") ? "26" : "24";
  return "head -c 20000 /dev/urandom > \"$DIR/f1\" && head -c 5120 /dev/urandom > \"$DIR/f2\" && "
         "printf \"write $DIR/f1 f1\\nwrite $DIR/f2 f2\\nmkdir folder\\n\" | debugfs -w -f - \"$IMAGE\" && "
         "printf '\\064\\022' | dd of=\"$IMAGE\" bs=1 seek=$((2048 + " + field + ")) conv=notrunc && "
         "debugfs -w -n -R 'set_bg 0 checksum calc' \"$IMAGE\"";
}

struct Row {
  const char* what;
  const char* mkfs;         // mke2fs options (16 MiB)
  std::string prepare;      // shell, with $IMAGE and $DIR, run on the image first
  const char* damageShows;  // what e2fsck -fn reports once prepare has run (null: nothing asked)
  bool served[2];           // --rw mounts by the ext driver, the legacy driver
  std::function<std::string(const std::string&)> act;  // on the mount: the transcript of its answers
  const char* expected;     // the transcript; null: as the kernel's rw mount answers
  // What torv-mount's message names when it refuses --rw, by each driver;
  // where set, the same volume is then served read-only by that driver.
  const char* refusalNames[2];
};

const char* const kDrivers[] = {"ext", "legacy"};

// The append takes its block from group 1.
const char kDamagedBlockBitmapAnswers[] =
    "rm EIO, rmdir EIO, truncate EIO, append ok, overwrite ok; root: f1 f2 folder lost+found; f2 size 10120";
const char kGrowBesideDamagedBitmapAnswers[] =
    "mkdir ok, create ok, append ok; root: f1 f2 folder lost+found new; new: file; f2 size 10120, file reads back";

bool KernelMountsLoops(const std::string& dir) {
  const std::string image = dir + "/probe.img", point = dir + "/probe";
  fs::create_directories(point);
  int status = 0;
  Output("mke2fs -q -F -t ext2 '" + image + "' 1M && mount -o ro,loop '" + image + "' '" + point + "'", &status);
  if (status != 0) return false;
  Output("umount '" + point + "'", &status);
  return status == 0;
}

}  // namespace

// The superblock's state as e2fsck and the kernel leave it after a crash
// (not clean) or after finding damage (errors too).
std::string MarkState(int state) { return "debugfs -w -R 'ssv state " + std::to_string(state) + "' \"$IMAGE\""; }

// A row per fault, by both drivers (the legacy driver serves none of the
// journalled or checksummed layouts and must refuse them without writing a
// byte). A volume written in place that was not unmounted cleanly, or holds
// errors, is written again only after e2fsck; a journalled one is made whole
// by its journal, as the kernel takes it.
TEST(TorvMountAllOrNothing, RefusedChangesLeaveTheVolumeAsItWas) {
  REQUIRE_FUSE();
  const Row rows[] = {
      {"inline content that must move to a block on a full volume", "-t ext4 -O inline_data", "", nullptr,
       {true, false}, GrowInlineOnFullVolume, nullptr, {}},
      {"the same with block maps", "-t ext4 -O inline_data,^extent,^64bit", "", nullptr, {true, false},
       GrowInlineOnFullVolume, nullptr, {}},
      {"multiple-mount protection", "-t ext4 -O mmp", "", nullptr, {false, false}, nullptr, nullptr, {"MMP", nullptr}},
      {"block bitmap failing its checksum", "-t ext4 -O metadata_csum", DamagedBitmap("block"),
       "does not match checksum", {true, false}, ChangeGroupWithDamagedBlockBitmap, kDamagedBlockBitmapAnswers, {}},
      {"the same with block maps", "-t ext4 -O metadata_csum,^extent,^64bit", DamagedBitmap("block"),
       "does not match checksum", {true, false}, ChangeGroupWithDamagedBlockBitmap, kDamagedBlockBitmapAnswers, {}},
      {"new folder, file and blocks beside a block bitmap failing its checksum", "-t ext4 -O metadata_csum",
       DamagedBitmap("block"), "does not match checksum", {true, false}, GrowBesideDamagedBitmap,
       kGrowBesideDamagedBitmapAnswers, {}},
      {"the same beside an inode bitmap failing its checksum", "-t ext4 -O metadata_csum", DamagedBitmap("inode"),
       "does not match checksum", {true, false}, GrowBesideDamagedBitmap, kGrowBesideDamagedBitmapAnswers, {}},
      {"inode bitmap failing its checksum", "-t ext4 -O metadata_csum", DamagedBitmap("inode"),
       "does not match checksum", {true, false}, DeleteInGroupWithDamagedInodeBitmap,
       "rm EIO, rmdir EIO; root: f1 f2 folder lost+found", {}},
      {"ext2 not unmounted cleanly", "-t ext2", MarkState(0), nullptr, {false, false}, nullptr, nullptr,
       {"e2fsck", "e2fsck"}},
      {"ext2 with errors", "-t ext2", MarkState(3), nullptr, {false, false}, nullptr, nullptr,
       {"has errors", "has errors"}},
      {"ext4 without a journal, not unmounted cleanly", "-t ext4 -O ^has_journal", MarkState(0), nullptr,
       {false, false}, nullptr, nullptr, {"e2fsck", nullptr}},
      {"ext4 with its journal, marked in use", "-t ext4", MarkState(0), nullptr, {true, false},
       [](const std::string& m) { return "create " + WriteAt(m + "/new", "x", O_CREAT | O_TRUNC); }, "create ok",
       {}},
  };
  TempRoot root;
  const bool kernel = KernelMountsLoops(root.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = root.path() + "/" + std::to_string(&row - rows), base = dir + "/base.img";
    fs::create_directories(dir + "/mnt");
    int status = 0;
    Output("mke2fs -q -F " + std::string(row.mkfs) + " '" + base + "' 16M", &status);
    ASSERT_EQ(status, 0);
    if (!row.prepare.empty()) {
      Output("DIR='" + dir + "' IMAGE='" + base + "'; " + row.prepare, &status);
      ASSERT_EQ(status, 0);
    }
    const std::string reportBefore = FsckReport(base, &status);
    const int fsckBefore = status;
    if (row.damageShows) {
      ASSERT_NE(reportBefore.find(row.damageShows), std::string::npos) << "the damage did not take";
    }
    std::string expected = row.expected ? row.expected : "";
    if (!row.expected && row.act) {
      if (!kernel) {
        ADD_FAILURE() << "the kernel cannot mount loop images here: no answer to compare with";
        continue;
      }
      const std::string image = dir + "/kernel.img", point = dir + "/kernel";
      fs::copy_file(base, image);
      fs::create_directories(point);
      ASSERT_EQ(Output("mount -o loop '" + image + "' '" + point + "'", &status), "");
      expected = row.act(point);
      Output("umount '" + point + "'");
      EXPECT_EQ(Output("e2fsck -fn '" + image + "'", &status).find("WARNING"), std::string::npos);
      EXPECT_EQ(status, 0) << "the kernel's answer left a damaged volume";
    }
    for (int d = 0; d < 2; ++d) {
      SCOPED_TRACE(std::string("the ") + kDrivers[d] + " driver");
      const std::string image = dir + "/" + kDrivers[d] + ".img";
      fs::copy_file(base, image);
      const std::string sha = Sha256(image);
      RwMount mount(image, dir + "/mnt", kDrivers[d], true, "ext", dir + "/mnt.stderr");
      if (!row.served[d]) {
        EXPECT_FALSE(mount.mounted()) << "--rw must be refused";
        EXPECT_NE(mount.stop(), 0) << "a refusal must end torv-mount with a failure";
        if (row.refusalNames[d]) {
          EXPECT_NE(mount.errors().find(row.refusalNames[d]), std::string::npos) << mount.errors();
          // Read-only stays allowed, and writes nothing.
          RwMount readOnly(image, dir + "/mnt", kDrivers[d], false, "ext", dir + "/mnt.stderr");
          EXPECT_TRUE(readOnly.mounted()) << readOnly.errors();
          EXPECT_NE(Names(dir + "/mnt").find("lost+found"), std::string::npos);
          EXPECT_EQ(readOnly.stop(), 0) << readOnly.errors();
        }
        EXPECT_EQ(Sha256(image), sha) << "a refused mount changed the image";
        continue;
      }
      ASSERT_TRUE(mount.mounted()) << mount.errors();
      const std::string answers = row.act(dir + "/mnt");
      std::printf("%s, %s driver: %s\n", row.what, kDrivers[d], answers.c_str());
      EXPECT_EQ(answers, expected);
      EXPECT_EQ(mount.stop(), 0);
      const std::string report = FsckReport(image, &status);
      EXPECT_EQ(status, fsckBefore);
      EXPECT_EQ(report, reportBefore) << "e2fsck finds what it did not find before";
    }
  }
}

// A volume whose block count needs more than 32 bits (its superblock says so;
// the image stays small) is refused with that reason, read-only and
// read-write alike, and nothing is written.
TEST(TorvMountAllOrNothing, AVolumeOfMoreThan2To32BlocksIsRefusedWithItsReason) {
  REQUIRE_FUSE();
  TempRoot root;
  const std::string image = root.path() + "/big.img", point = root.path() + "/mnt";
  fs::create_directories(point);
  int status = 0;
  Output("mke2fs -q -F -t ext4 -O 64bit '" + image + "' 16M && debugfs -w -R 'ssv blocks_count 4294971392' '" + image +
             "'",
         &status);
  ASSERT_EQ(status, 0);
  const std::string sha = Sha256(image);
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "--rw" : "read-only");
    RwMount mount(image, point, "ext", writable, "ext", root.path() + "/mnt.stderr");
    EXPECT_FALSE(mount.mounted());
    EXPECT_NE(mount.stop(), 0);
    EXPECT_NE(mount.errors().find("more than 2^32 blocks (this one has 4294971392)"), std::string::npos)
        << mount.errors();
  }
  EXPECT_EQ(Sha256(image), sha);
}
