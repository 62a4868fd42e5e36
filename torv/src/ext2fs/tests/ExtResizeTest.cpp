// Growing and shrinking ext volumes through the legacy driver's resize codes,
// with e2fsprogs as the oracle: resize2fs -P for the smallest size, e2fsck
// for the result, debugfs rdump for the tree before and after.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "ext2fs/lib/ext2fs/Ext2Error.h"
#include "ext2fs/resize/CExtResizer.h"
#include "ext2fs/resize/ExtResizeGeometry.h"
#include "ext2fs/resize/IResizeProgress.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "ext2fs/tests/ResizeTestSupport.h"

using namespace TORV;
using namespace TORV::ExtFS;
using namespace resize_test;

namespace {

// The legacy driver on a writable device over the image.
struct Driver {
  explicit Driver(const std::string& image, bool writable = true) : device(image, 0, writable) {
    if (std::getenv("RESIZE_TEST_ECHO")) host.log.SetEcho(true);
    fs = CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    status = fs->Init(devices, 1, 0, &flags);
  }
  ~Driver() {
    if (fs) fs->Release();
  }
  Status Io(u32 code, const void* in, u32 inSize, u64* answer = nullptr) {
    u8 out[8] = {};
    u32 returned = 0;
    const Status s = fs->IoControl(code, in, inSize, answer ? out : nullptr, answer ? 8 : 0, &returned);
    if (answer) *answer = LoadLe64(out);
    return s;
  }
  testhost::Host host;
  testhost::FileBlockDevice device;
  CFileSystem* fs = nullptr;
  u32 flags = 0;
  Status status = kOk;
};

// Records what a resize reports and may ask to stop.
class Progress : public IResizeProgress {
 public:
  void Begin(const char* title) override { titles.push_back(title); }
  void End() override { ++ends; }
  void SetRange(u32, u64 maximum, const char*) override {
    range = maximum;
    last = 0;
  }
  void SetPosition(u64 position) override {
    if (position < last) wentBack = true;
    if (position > range) pastEnd = true;
    last = position;
    reachedEnd = reachedEnd || (position == range && range);
    if (position == range && range && !texts.empty()) finished.push_back(texts.back());
  }
  void SetText(u32, const char* text) override { texts.push_back(text); }
  bool Finished(const std::string& text) const {
    return std::find(finished.begin(), finished.end(), text) != finished.end();
  }
  u32 Ask(u32, const char*) override { return 6; }
  bool IsCancelRequested(u32) override { return cancel; }

  std::vector<std::string> titles, texts;
  std::vector<std::string> finished;  // the texts of the passes that reached their end
  int ends = 0;
  u64 range = 0, last = 0;
  bool wentBack = false, pastEnd = false, reachedEnd = false, cancel = false;
};

// Code 30's input: the new size, then the progress handle.
std::vector<u8> GrowInput(u64 bytes, IResizeProgress* progress) {
  std::vector<u8> in(16, 0);
  StoreLe64(in.data(), bytes);
  std::memcpy(in.data() + 8, &progress, sizeof progress);
  return in;
}

// Code 34's input: the progress handle, then the new size.
std::vector<u8> ShrinkInput(u64 bytes, IResizeProgress* progress) {
  std::vector<u8> in(16, 0);
  std::memcpy(in.data(), &progress, sizeof progress);
  StoreLe64(in.data() + 8, bytes);
  return in;
}

// One resize code through a legacy driver on the device; its status.
Status ResizeOn(api::IDeviceRWBlock* device, u32 code, const std::vector<u8>& in) {
  testhost::Host host;
  CFileSystem* fs = CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {device};
  u32 flags = 0;
  Status status = fs->Init(devices, 1, 0, &flags);
  EXPECT_EQ(status, kOk);
  u32 returned = 0;
  if (status == kOk) status = fs->IoControl(code, in.data(), static_cast<u32>(in.size()), nullptr, 0, &returned);
  fs->Release();
  return status;
}

// The feature sets the legacy driver serves, on small volumes.
const char* const kExt2 = "-t ext2 -b 1024";
const char* const kExt4 = "-t ext4 -b 1024 -O ^64bit,^metadata_csum";


}  // namespace

// The smallest size: a shrink to it succeeds and e2fsck accepts the result;
// code 33 without input or with bit 0 set answers the end of the used blocks.
TEST(ExtResize, MinimumSizeAgainstResize2fs) {
  for (const char* mkfs : {kExt2, kExt4, "-t ext2 -b 1024 -O meta_bg,^resize_inode"}) {
    SCOPED_TRACE(mkfs);
    Volume v("minimum", mkfs, "16M");
    v.Write("one", 300000);
    v.Debugfs("mkdir folder");
    v.Write("folder/two", 1200000);
    const u64 oracle = std::stoull(Shell("resize2fs -P " + v.image + " | sed -n 's/.*filesystem: //p'"));
    const std::string before = v.Dump("before");
    u64 minimum = 0, lastUsed = 0, answer = 0;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const u8 clear[4] = {0, 0, 0, 0}, set[4] = {1, 0, 0, 0}, shortSet[3] = {1, 0, 0};
      ASSERT_EQ(d.Io(kIoQueryShrinkLimit, clear, 4, &minimum), kOk);
      EXPECT_EQ(d.Io(kIoQueryShrinkLimit, shortSet, 3, &answer), kOk);
      EXPECT_EQ(answer, minimum) << "fewer than 4 bytes ask for the minimum";
      ASSERT_EQ(d.Io(kIoQueryShrinkLimit, nullptr, 0, &lastUsed), kOk);
      EXPECT_EQ(d.Io(kIoQueryShrinkLimit, set, 4, &answer), kOk);
      EXPECT_EQ(answer, lastUsed);
      minimum /= 1024;
      lastUsed /= 1024;
      std::printf("minimum %llu blocks, resize2fs -P %llu, last used %llu of %llu\n",
                  static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(oracle),
                  static_cast<unsigned long long>(lastUsed), static_cast<unsigned long long>(v.Blocks()));
      EXPECT_LT(minimum, v.Blocks());
      EXPECT_LE(lastUsed, v.Blocks());
      // Without flexible groups (whose tables the estimate pads) the figures
      // agree, whether the descriptors follow each superblock or sit in meta groups.
      if (std::string(mkfs).find("ext2") != std::string::npos) {
        EXPECT_EQ(minimum, oracle);
      }
      const std::vector<u8> in = ShrinkInput(minimum * 1024, nullptr);
      ASSERT_EQ(d.Io(kIoShrink, in.data(), 16), kOk);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_LE(v.Blocks(), minimum);
    EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
  }
}

// The block count a request reaches, on the geometry of a 1 KiB-block volume
// with 8192 blocks and 256 table blocks per group and 64 descriptor blocks
// with the reserve.
TEST(ExtResize, RequestsReachGroupBoundaries) {
  ExtResizeGeometry g;
  g.blockSize = 1024;
  g.blocksCount = 16384;
  g.firstDataBlock = 1;
  g.blocksPerGroup = 8192;
  g.inodesPerGroup = 2048;
  g.inodeBlocksPerGroup = 256;
  g.descBlocks = 1;
  g.reservedGdtBlocks = 63;
  g.descPerBlock = 32;
  g.groupCount = 2;
  g.sparseSuper = true;
  const u64 group1Overhead = 2 + 256 + 1 + 64;  // group 1 has a superblock copy
  const u64 group2Overhead = 2 + 256;           // group 2 has none
  struct Case {
    u64 requested;
    Status status;
    u64 reached;
    u32 groups;
  };
  const Case cases[] = {
      {1 + 8192 * 2, kOk, 1 + 8192 * 2, 2},                                      // whole groups
      {1 + 8192 + group1Overhead + 49, kOk, 1 + 8192, 1},                        // thin last group dropped
      {1 + 8192 + group1Overhead + 50, kOk, 1 + 8192 + group1Overhead + 50, 2},  // 50 spare blocks kept
      {1 + 8192 * 2 + group2Overhead + 10, kOk, 1 + 8192 * 2, 2},
      {1 + group1Overhead - 1, kErrNoSpace, 0, 0},  // not even the first group's metadata
      {1, kErrNoSpace, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    u64 reached = 0;
    u32 groups = 0;
    ASSERT_EQ(ExtFitBlockCount(g, c.requested, &reached, &groups), c.status);
    if (c.status != kOk) continue;
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(groups, c.groups);
  }
  // More than 2^32 inodes cannot be numbered.
  g.inodesPerGroup = 8192;
  u64 reached = 0;
  u32 groups = 0;
  EXPECT_EQ(ExtFitBlockCount(g, 1 + 8192ull * 600000, &reached, &groups), kErrInvalidArgument);
  // The smallest size is never above the current one, and with extents it
  // leaves a 500th of what it frees.
  g.inodesPerGroup = 2048;
  g.inodesCount = 4096;
  g.freeInodes = 4000;
  g.freeBlocks = 16384 - 2 * 323 - 1000;
  const u64 plain = ExtMinimumBlocks(g);
  EXPECT_LT(plain, g.blocksCount);
  g.extents = true;
  EXPECT_EQ(ExtMinimumBlocks(g), plain + (g.blocksCount - plain) / 500);
  g.freeBlocks = 0;
  EXPECT_EQ(ExtMinimumBlocks(g), g.blocksCount);
  // A flex size far past the volume's (a damaged superblock) asks for more
  // groups than there are: the answer is the current size, at once.
  g.freeBlocks = 16384 - 2 * 323 - 1000;
  g.flexBg = true;
  g.logGroupsPerFlex = 31;
  EXPECT_EQ(ExtMinimumBlocks(g), g.blocksCount);
}

// The extend limit keeps to 32-bit block numbers and inode numbers, also
// where the reserved descriptor area would reach further.
TEST(ExtResize, ExtendLimitStaysInThirtyTwoBits) {
  struct Case {
    u32 inodesPerGroup;
    u32 reservedGdtBlocks;
    u64 limit;
  };
  const Case cases[] = {
      {8192, 1024, 0xFFFFFFFFull},            // the area reaches past 2^32 blocks
      {65536, 1024, 65535ull * 32768},        // the inode count binds first
      {8192, 15, 16ull * 128 * 32768},        // the area binds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reservedGdtBlocks);
    ExtResizeGeometry g;
    g.blockSize = 4096;
    g.blocksPerGroup = 32768;
    g.inodesPerGroup = c.inodesPerGroup;
    g.descBlocks = 1;
    g.reservedGdtBlocks = c.reservedGdtBlocks;
    g.descPerBlock = 128;
    g.flexBg = true;
    g.logGroupsPerFlex = 4;
    EXPECT_EQ(ExtExtendLimit(g), c.limit);
  }
}

// Inode tables that fill most of each group leave the estimate nothing to
// gain from more groups: the query answers (the current size at most) instead
// of searching on.
TEST(ExtResize, MinimumWithLargeInodeTables) {
  Volume v("tables-large", "-t ext4 -b 1024 -O ^64bit,^metadata_csum -I 1024 -N 56000", "64M");
  v.Write("one", 300000);
  Driver d(v.image);
  ASSERT_EQ(d.status, kOk);
  const u8 clear[4] = {0, 0, 0, 0};
  u64 minimum = 0;
  ASSERT_EQ(d.Io(kIoQueryShrinkLimit, clear, 4, &minimum), kOk);
  EXPECT_GT(minimum, 0u);
  EXPECT_LE(minimum, v.Blocks() * 1024);
}

// The extend limit: unlimited without flexible groups, the reserved
// descriptor area with them.
TEST(ExtResize, ExtendLimit) {
  Volume plain("limit-plain", kExt2, "8M");
  Volume flex("limit-flex", kExt4, "8M");
  u64 answer = 0;
  {
    Driver d(plain.image, false);
    ASSERT_EQ(d.Io(kIoQueryGrowLimit, nullptr, 0, &answer), kOk);
    EXPECT_EQ(answer, 0xFFFFFFFFull * 1024);
  }
  Driver d(flex.image, false);
  ASSERT_EQ(d.Io(kIoQueryGrowLimit, nullptr, 0, &answer), kOk);
  const u64 reserved = DumpeField(flex.image, "Reserved GDT blocks");
  EXPECT_EQ(answer, (reserved + 1) * (1024 / 32) * 8192 * 1024 + 1024);
}

// Growing: the new groups hold nothing, e2fsck is clean, the tree is the
// same, and progress runs to its end without going back.
TEST(ExtResize, GrowKeepsTheTree) {
  struct Case {
    const char* mkfs;
    const char* size;
    u64 bytes;  // the new size
  };
  const Case cases[] = {
      {kExt2, "8M", 20u << 20},
      {kExt4, "8M", 24u << 20},
      {"-t ext3 -b 4096", "16M", 160u << 20},
      {"-t ext3 -b 4096", "16M", 40u << 20},  // within the last group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    Volume v("grow", c.mkfs, c.size);
    v.Write("data", 500000);
    v.Debugfs("mkdir d");
    v.Debugfs("symlink d/link /data");
    const std::string before = v.Dump("before");
    const u64 freeInodes = DumpeField(v.image, "Free inodes");
    const u64 inodesPerGroup = DumpeField(v.image, "Inodes per group");
    const u64 groupsBefore = DumpeField(v.image, "Inode count") / inodesPerGroup;
    std::filesystem::resize_file(v.image, c.bytes);
    Progress progress;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> in = GrowInput(c.bytes, &progress);
      ASSERT_EQ(d.Io(kIoGrow, in.data(), 16), kOk);
      u64 size = 0;
      ASSERT_EQ(d.Io(kIoVolumeSize, nullptr, 0, &size), kOk);
      EXPECT_EQ(size, c.bytes);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
    const u64 blockSize = DumpeField(v.image, "Block size");
    EXPECT_EQ(v.Blocks() * blockSize, c.bytes);
    const u64 groupsAfter = DumpeField(v.image, "Inode count") / inodesPerGroup;
    // Group 1's superblock and descriptor copies describe the new volume too.
    const std::string backup = blockSize == 1024 ? " -b 8193 -B 1024 " : " -b 32768 -B 4096 ";
    if (groupsAfter > 1) {
      EXPECT_EQ(ExitStatus("e2fsck -fn" + backup + v.image), 0) << Shell("e2fsck -fn" + backup + v.image);
    }
    EXPECT_EQ(DumpeField(v.image, "Free inodes"), freeInodes + (groupsAfter - groupsBefore) * inodesPerGroup);
    EXPECT_EQ(progress.titles, std::vector<std::string>{"Extending extfs volume..."});
    EXPECT_EQ(progress.ends, 1);
    // The inode-table pass runs only when groups are added.
    EXPECT_EQ(progress.reachedEnd, groupsAfter > groupsBefore);
    EXPECT_FALSE(progress.wentBack || progress.pastEnd);
  }
}

// A request that leaves the last group with fewer than 50 blocks beyond its
// metadata stops at the group boundary before it.
TEST(ExtResize, GrowRoundsAwayAThinLastGroup) {
  Volume v("thin", kExt2, "8M");
  const u64 bytes = (8192ull * 2 + 1 + 20) * 1024;  // two groups and 20 blocks
  std::filesystem::resize_file(v.image, bytes);
  {
    Driver d(v.image);
    const std::vector<u8> in = GrowInput(bytes, nullptr);
    ASSERT_EQ(d.Io(kIoGrow, in.data(), 16), kOk);
  }
  EXPECT_EQ(v.Blocks(), 8192u * 2 + 1);
  EXPECT_TRUE(v.Clean());
}

// Shrinking moves the blocks of a file that lies beyond the new end, and the
// tree reads the same afterwards; so does a shrink without input (to the end
// of the used blocks).
TEST(ExtResize, ShrinkMovesBlocks) {
  for (const char* mkfs : {kExt2, kExt4, "-t ext3 -b 1024"}) {
    SCOPED_TRACE(mkfs);
    Volume v("shrink", mkfs, "24M");
    v.Write("filler", 12u << 20);
    v.Debugfs("mkdir high");
    v.Write("high/a", 700000);  // lands after the filler
    v.Write("high/b", 20000);
    // Unwritten blocks past the end of a file (only extents keep them apart
    // from data), and a sparse file.
    if (mkfs == kExt4) v.Debugfs("fallocate high/b 30 90");
    ASSERT_EQ(ExitStatus("head -c 9000 /dev/urandom > " + v.dir + "/sparse && truncate -s 900000 " + v.dir +
                         "/sparse && head -c 7000 /dev/urandom >> " + v.dir + "/sparse"),
              0);
    v.Debugfs("write " + v.dir + "/sparse high/sparse");
    v.Debugfs("rm filler");
    const std::string before = v.Dump("before");
    Progress progress;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> in = ShrinkInput(12u << 20, &progress);
      ASSERT_EQ(d.Io(kIoShrink, in.data(), 16), kOk);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_EQ(ExitStatus("e2fsck -fn -b 8193 -B 1024 " + v.image), 0) << Shell("e2fsck -fn -b 8193 -B 1024 " + v.image);
    EXPECT_EQ(v.Blocks(), 12288u);
    EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
    EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(), "Relocating blocks..."), progress.texts.end());
    EXPECT_TRUE(progress.reachedEnd);
    EXPECT_FALSE(progress.wentBack || progress.pastEnd);
    EXPECT_EQ(progress.ends, 1);
    {
      Driver d(v.image);
      ASSERT_EQ(d.Io(kIoShrink, nullptr, 0), kOk);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_LT(v.Blocks(), 12288u);
    EXPECT_TRUE(v.SameTree(before, v.Dump("last")));
  }
}

// The grow code given a smaller size shrinks, moving what lies beyond the new
// end, under the grow code's title.
TEST(ExtResize, GrowCodeWithASmallerSizeShrinks) {
  Volume v("grow-smaller", "-t ext3 -b 1024", "24M");
  v.Write("filler", 12u << 20);
  v.Write("high", 700000);  // lands after the filler
  v.Debugfs("rm filler");
  const std::string before = v.Dump("before");
  Progress progress;
  {
    Driver d(v.image);
    ASSERT_EQ(d.status, kOk);
    const std::vector<u8> in = GrowInput(12u << 20, &progress);
    ASSERT_EQ(d.Io(kIoGrow, in.data(), 16), kOk);
    u64 size = 0;
    ASSERT_EQ(d.Io(kIoVolumeSize, nullptr, 0, &size), kOk);
    EXPECT_EQ(size, 12u << 20);
  }
  EXPECT_TRUE(v.Clean());
  EXPECT_EQ(v.Blocks(), 12288u);
  EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
  EXPECT_EQ(progress.titles, std::vector<std::string>{"Extending extfs volume..."});
  EXPECT_EQ(progress.ends, 1);
  EXPECT_FALSE(progress.wentBack || progress.pastEnd);
}

// An object open besides the root refuses either resize code before anything
// is written: a moved inode or moved blocks would leave it with stale state.
// Once it is closed the same request succeeds.
TEST(ExtResize, OpenObjectsRefuseAResize) {
  Volume v("open", "-t ext3 -b 1024", "16M");
  v.Write("data", 300000);
  v.Debugfs("mkdir folder");
  std::filesystem::resize_file(v.image, 20u << 20);
  const u64 data = 12;  // after lost+found, the first inode debugfs hands out
  struct Request {
    const char* what;
    u32 code;
    u64 bytes;
  };
  const Request requests[] = {
      {"grow", kIoGrow, 20u << 20},
      {"smaller size through the grow code", kIoGrow, 12u << 20},
      {"shrink", kIoShrink, 12u << 20},
      {"shrink without input", kIoShrink, 0},
  };
  const std::string sha = Sha(v.image);
  {
    Driver d(v.image);
    ASSERT_EQ(d.status, kOk);
    for (u64 ino : {data, data + 1}) {  // the file, then the folder
      CFSObject* object = nullptr;
      ASSERT_EQ(d.fs->OpenById(ino, &object, 0), kOk) << ino;
      for (const Request& r : requests) {
        SCOPED_TRACE(r.what);
        const std::vector<u8> in = r.code == kIoGrow ? GrowInput(r.bytes, nullptr) : ShrinkInput(r.bytes, nullptr);
        EXPECT_EQ(d.Io(r.code, r.bytes ? in.data() : nullptr, r.bytes ? 16 : 0), kErrDirNotEmpty);
      }
      object->Flush(true);
    }
  }
  EXPECT_EQ(Sha(v.image), sha);
  {
    Driver d(v.image);
    const std::vector<u8> in = GrowInput(20u << 20, nullptr);
    EXPECT_EQ(d.Io(kIoGrow, in.data(), 16), kOk);
  }
  EXPECT_EQ(v.Blocks(), 20480u);
  EXPECT_TRUE(v.Clean());
}

// Bad blocks in the removed area leave the list; those kept stay on it.
TEST(ExtResize, ShrinkDropsRemovedBadBlocks) {
  Volume v("badblocks", "-t ext2 -b 1024", "24M");
  const std::string list = v.dir + "/bad.txt";
  { std::ofstream(list) << "700\n20000\n20001\n23000\n"; }
  ASSERT_EQ(ExitStatus("mke2fs -q -F -t ext2 -b 1024 -l " + list + " " + v.image + " 24M"), 0);
  v.Write("data", 300000);
  const std::string before = v.Dump("before");
  {
    Driver d(v.image);
    ASSERT_EQ(d.status, kOk);
    const std::vector<u8> in = ShrinkInput(12u << 20, nullptr);
    ASSERT_EQ(d.Io(kIoShrink, in.data(), 16), kOk);
  }
  EXPECT_TRUE(v.Clean());
  EXPECT_EQ(v.Blocks(), 12288u);
  EXPECT_EQ(Shell("dumpe2fs -b " + v.image + " 2>/dev/null | cat"), "700\n");
  EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
}

// Inodes of the removed groups move into the kept ones, and every entry that
// named them (hard links, "..", folders inside moved folders) follows.
TEST(ExtResize, ShrinkMovesInodes) {
  for (const char* mkfs : {"-t ext3 -b 1024 -N 256", "-t ext4 -b 1024 -N 256 -O ^64bit,^metadata_csum"}) {
    SCOPED_TRACE(mkfs);
    Volume v("inodes", mkfs, "16M");
    // Folders past the first group's 128 inodes, then room made in it.
    std::vector<std::string> requests;
    for (int n = 0; n < 140; ++n) requests.push_back("mkdir d" + std::to_string(n));
    for (int n = 0; n < 60; ++n) requests.push_back("rmdir d" + std::to_string(n));
    requests.push_back("mkdir d139/inner");
    requests.push_back("symlink d139/inner/up ../..");
    v.Script(requests);
    v.Write("d139/inner/file", 5000);
    v.Debugfs("ln d139/inner/file d70/hard");
    v.Debugfs("sif d139/inner/file links_count 2");
    ASSERT_GT(std::stoul(Shell("debugfs -R 'stat d139' " + v.image + " 2>/dev/null | sed -n 's/^Inode: \\([0-9]*\\).*/\\1/p'")), 128u);
    const std::string before = v.Dump("before");
    Progress progress;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> in = ShrinkInput(8u << 20, &progress);
      ASSERT_EQ(d.Io(kIoShrink, in.data(), 16), kOk);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_EQ(DumpeField(v.image, "Inode count"), 128u);
    EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
    EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(), "Updating inode references..."),
              progress.texts.end());
    EXPECT_FALSE(progress.wentBack || progress.pastEnd);
  }
}

// Refusals come before anything is written: the image is byte for byte the
// same and the status names the reason.
TEST(ExtResize, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    const char* debugfs;  // prepares the volume (empty: nothing)
    u32 code;
    u64 bytes;
    Status status;
  };
  const Case cases[] = {
      {"below the minimum", "", kIoShrink, 1u << 20, kErrNoSpace},
      {"below the minimum through the grow code", "", kIoGrow, 1u << 20, kErrNoSpace},
      {"more inodes than the kept groups hold", "", kIoShrink, 5u << 20, kErrNoSpace},
      {"a journal to replay", "feature needs_recovery", kIoShrink, 6u << 20, kErrReplayNeeded},
      {"the error state", "ssv state 3", kIoShrink, 6u << 20, kErrCorrupt},
      {"a used block no inode claims", "setb 15000", kIoShrink, 6u << 20, kErrCorrupt},
      {"the error state on a grow", "ssv state 3", kIoGrow, 20u << 20, kErrCorrupt},
      {"past the device's end", "", kIoGrow, 40u << 20, kErrInvalidArgument},
      {"a compatible feature the resize does not know", "ssv feature_compat 0x7c", kIoGrow, 20u << 20,
       kErrUnsupportedFeature},
      {"meta groups with a resize inode", "feature meta_bg;ssv first_meta_bg 1", kIoGrow, 20u << 20,
       kErrUnsupportedFeature},
      // The counter says the inodes fit; the bitmap says they do not.
      {"more inodes than the kept groups hold, counter stale", "ssv free_inodes_count 250", kIoShrink, 5u << 20,
       kErrNoSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v("refuse", "-t ext3 -b 1024 -N 256", "16M");
    v.Write("data", 3u << 20);
    if (std::string(c.what).find("more inodes than the kept groups hold") == 0) {
      std::vector<std::string> requests;
      for (int n = 0; n < 140; ++n) requests.push_back("mkdir d" + std::to_string(n));
      v.Script(requests);
    }
    if (*c.debugfs) {
      std::vector<std::string> requests;
      std::string rest = c.debugfs;
      for (size_t at; (at = rest.find(';')) != std::string::npos; rest.erase(0, at + 1)) requests.push_back(rest.substr(0, at));
      requests.push_back(rest);
      v.Script(requests);
    }
    std::filesystem::resize_file(v.image, 20u << 20);
    const std::string sha = Sha(v.image);
    Progress progress;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> in =
          c.code == kIoGrow ? GrowInput(c.bytes, &progress) : ShrinkInput(c.bytes, &progress);
      EXPECT_EQ(d.Io(c.code, in.data(), 16), c.status);
    }
    EXPECT_EQ(Sha(v.image), sha);
    // A resize that began also ends; a volume served read-only (its journal
    // to replay) refuses before one begins.
    EXPECT_EQ(progress.ends, static_cast<int>(progress.titles.size()));
  }
}

// A device that fails its Nth write: the resize reports failure, and the
// volume is one e2fsck repairs (and then finds clean).
TEST(ExtResize, FailedWriteIsReportedAndCheckable) {
  for (long failAt : {1L, 3L, 10L, 40L, 200L}) {
    SCOPED_TRACE(failAt);
    Volume v("failing", kExt4, "24M");
    v.Write("filler", 12u << 20);
    v.Write("a", 800000);
    v.Debugfs("rm filler");
    FailingDevice device(v.image, failAt);
    EXPECT_NE(ResizeOn(&device, kIoShrink, ShrinkInput(12u << 20, nullptr)), kOk);
    ExpectRepaired(v);
  }
}

// A resize that stopped half-way leaves the volume in the error state; the
// driver then serves it read-only, so no later write builds on half-moved
// blocks and inodes. One that failed before writing anything stays writable.
TEST(ExtResize, HalfDoneResizeLeavesTheVolumeReadOnly) {
  int readOnly = 0;
  for (long failAt : {1L, 3L, 10L, 40L}) {
    SCOPED_TRACE(failAt);
    Volume v("half", kExt4, "24M");
    v.Write("filler", 12u << 20);
    v.Write("a", 800000);
    v.Debugfs("rm filler");
    testhost::Host host;
    FailingDevice device(v.image, failAt);
    CFileSystem* fs = CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
    const std::vector<u8> in = ShrinkInput(12u << 20, nullptr);
    u32 returned = 0;
    EXPECT_NE(fs->IoControl(kIoShrink, in.data(), 16, nullptr, 0, &returned), kOk);
    device.failAt = 1L << 40;  // the device answers again
    readOnly += WriteAfterFailedResize(v, [&] {
      CFSObject* object = nullptr;
      const Status created = fs->GetRoot()->CreateFile(kEncodingUtf8, "new", 3, &object);
      if (object) object->Release();
      EXPECT_EQ(fs->Flush(true), kOk);
      fs->Release();
      return created;
    });
    ExpectRepaired(v);
  }
  EXPECT_GT(readOnly, 0);
}

// A removed group whose descriptor names blocks that are not its own (a file's
// blocks, or outside its group without flexible groups): the shrink refuses
// before writing, and the file keeps its blocks.
TEST(ExtResize, DamagedRemovedGroupTablesRefuse) {
  struct Case {
    const char* mkfs;
    const char* field;
  };
  const Case cases[] = {
      {"-t ext3 -b 1024 -N 768", "inode_table"},
      {"-t ext4 -b 1024 -O ^64bit,^metadata_csum -N 768", "inode_table"},
      {"-t ext4 -b 1024 -O ^64bit,^metadata_csum -N 768", "block_bitmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mkfs) + " " + c.field);
    Volume v("tables", c.mkfs, "24M");
    v.Write("keep", 300000);
    const std::string bmap = Shell("debugfs -R 'bmap /keep 20' " + v.image + " | tail -1");
    const u64 block = std::stoull(bmap);
    ASSERT_GT(block, 0u);
    ASSERT_LT(block, 8192u);
    v.Debugfs("set_bg 2 " + std::string(c.field) + " " + std::to_string(block));
    const std::string sha = Sha(v.image);
    testhost::FileBlockDevice device(v.image, 0, true);
    EXPECT_EQ(ResizeOn(&device, kIoShrink, ShrinkInput(16u << 20, nullptr)), kErrCorrupt);
    EXPECT_EQ(Sha(v.image), sha);
  }
}

// A resize that fails on a device that is then gone leaves no volume to read
// again: the root and the driver stay, and every call that needs the volume
// answers kErrCorrupt (none touches the volume that is no more) until the
// driver is released.
TEST(ExtResize, VolumeLostToAFailedResizeAnswersEveryCall) {
  Volume v("lost", kExt4, "24M");
  v.Write("filler", 12u << 20);
  v.Write("a", 800000);
  v.Debugfs("mkdir d");
  v.Debugfs("rm filler");
  testhost::Host host;
  FailingDevice device(v.image, 1, true);
  CFileSystem* fs = CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
  CDir* root = fs->GetRoot();
  ASSERT_NE(root, nullptr);
  CEntryNumerator* early = nullptr;
  ASSERT_EQ(root->StartFind(&early, 0), kOk);
  const std::vector<u8> in = ShrinkInput(12u << 20, nullptr);
  u32 returned = 0;
  EXPECT_NE(fs->IoControl(kIoShrink, in.data(), 16, nullptr, 0, &returned), kOk);
  ASSERT_EQ(fs->GetRoot(), root);
  FileInfo info{};
  u8 buffer[256] = {};
  u32 length = 0;
  u64 id = 0;
  bool empty = false;
  CFSObject* object = nullptr;
  CEntryNumerator* late = nullptr;
  const std::vector<u8> grow = GrowInput(20u << 20, nullptr);
  const struct {
    const char* call;
    std::function<Status()> run;
  } calls[] = {
      {"GetObjectInfo", [&] { return root->GetObjectInfo(&info); }},
      {"SetObjectInfo", [&] { return root->SetObjectInfo(&info, 0x20); }},
      {"EnumXattr", [&] { return root->EnumXattr(buffer, sizeof buffer, &length); }},
      {"GetXattr", [&] { return root->GetXattr("user.x", 6, buffer, sizeof buffer, &length); }},
      {"OpenFile", [&] { return root->OpenFile(kEncodingUtf8, "a", 1, &object, nullptr); }},
      {"OpenDir", [&] { return root->OpenDir(kEncodingUtf8, "d", 1, &object, nullptr); }},
      {"Lookup", [&] { return root->Lookup(kEncodingUtf8, "a", 1, &info); }},
      {"LookupId", [&] { return root->LookupId(kEncodingUtf8, "a", 1, &id, true); }},
      {"ResolveLink", [&] { return root->ResolveLink(kEncodingUtf8, "a", 1, &info); }},
      {"ReadLinkByName", [&] { return root->ReadLinkByName(kEncodingUtf8, "a", 1, buffer, sizeof buffer, &length); }},
      {"CreateFile", [&] { return root->CreateFile(kEncodingUtf8, "new", 3, &object); }},
      {"CreateDir", [&] { return root->CreateDir(kEncodingUtf8, "new", 3, &object); }},
      {"CreateSymlink", [&] { return root->CreateSymlink(kEncodingUtf8, "new", 3, "a", &object); }},
      {"CreateHardLink", [&] { return root->CreateHardLink(kEncodingUtf8, "new", 3, 12, &object); }},
      {"SetInfoByName", [&] { return root->SetInfoByName(kEncodingUtf8, "a", 1, &info, 0x20); }},
      {"Unlink", [&] { return root->Unlink(kEncodingUtf8, "a", 1); }},
      {"Rename", [&] { return root->Rename(kEncodingUtf8, "a", 1, nullptr, kEncodingUtf8, "b", 1); }},
      {"StartFind", [&] { return root->StartFind(&late, 0); }},
      {"FindNext", [&] { return root->FindNext(early, &info); }},
      {"GetDirInfo", [&] { return root->GetDirInfo(&empty, nullptr, nullptr); }},
      {"OpenById", [&] { return fs->OpenById(2, &object, 0); }},
      {"GetVolumeInfo",
       [&] { return fs->GetVolumeInfo(&id, nullptr, nullptr, nullptr, 0, nullptr, kEncodingUtf8, nullptr, 0, nullptr, nullptr); }},
      {"SetVolumeInfo", [&] { return fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "label", 0); }},
      {"IoControl", [&] { return fs->IoControl(kIoVolumeSize, nullptr, 0, buffer, 8, &returned); }},
      {"IoControl grow", [&] { return fs->IoControl(kIoGrow, grow.data(), 16, nullptr, 0, &returned); }},
      {"Flush", [&] { return fs->Flush(true); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    object = nullptr;
    EXPECT_EQ(c.run(), kErrCorrupt);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(late, nullptr);
  }
  EXPECT_STREQ(fs->GetFsName(), "ext???");
  EXPECT_FALSE(fs->IsDirty());
  fs->SetDirty(true);
  early->Release();
  // Init again, on a device that answers, serves the volume as the disk has it.
  testhost::FileBlockDevice again(v.image, 0, true);
  api::IDeviceRWBlock* others[] = {&again};
  ASSERT_EQ(fs->Init(others, 1, 0, &flags), kOk);
  ASSERT_NE(fs->GetRoot(), nullptr);
  EXPECT_EQ(fs->GetRoot()->Lookup(kEncodingUtf8, "a", 1, &info), kOk);
  EXPECT_EQ(info.size, 800000u);
  fs->Release();
}

// Answering yes to the cancel question stops the resize with its status.
TEST(ExtResize, CancelStops) {
  Volume v("cancel", kExt2, "8M");
  std::filesystem::resize_file(v.image, 40u << 20);
  Progress progress;
  progress.cancel = true;
  {
    Driver d(v.image);
    const std::vector<u8> in = GrowInput(40u << 20, &progress);
    EXPECT_EQ(d.Io(kIoGrow, in.data(), 16), kErrResizeCancelled);
  }
  int status = 0;
  Shell("e2fsck -fy " + v.image, &status);
  EXPECT_LE(status, 1);
  EXPECT_TRUE(v.Clean());
}

namespace {

// The groups dumpe2fs shows flagged BLOCK_UNINIT.
std::vector<u64> UninitGroups(const std::string& image) {
  std::vector<u64> groups;
  const std::string out = Shell("dumpe2fs " + image + " 2>/dev/null | sed -n 's/^Group \\([0-9]*\\):.*BLOCK_UNINIT.*/\\1/p'");
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    if (end > at) groups.push_back(std::stoull(out.substr(at, end - at)));
    at = end + 1;
  }
  return groups;
}

// Where dumpe2fs finds every superblock copy and descriptor block.
std::string SuperAndDescriptors(const std::string& image) {
  return Shell("dumpe2fs " + image + " 2>/dev/null | grep -E 'superblock at|Group descriptor at'");
}

// Grows or shrinks the image through the legacy driver to bytes.
Status ResizeTo(const std::string& image, u32 code, u64 bytes) {
  Driver d(image);
  if (d.status != kOk) return d.status;
  const std::vector<u8> in = code == kIoGrow ? GrowInput(bytes, nullptr) : ShrinkInput(bytes, nullptr);
  return d.Io(code, in.data(), 16);
}

bool Contains(const std::vector<u64>& list, u64 value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Volumes whose descriptors sit in meta groups (32 descriptors a block here,
// so 40 groups span two meta groups): a grow across two more meta groups and
// shrinks that drop whole meta groups and move blocks keep the tree and a
// clean check, with the superblock and descriptor copies where resize2fs puts
// them for the same size.
TEST(ExtResize, MetaBgGrowAndShrink) {
  const char* const variants[] = {
      "-t ext2 -b 1024 -g 1024 -N 1024 -O meta_bg,^resize_inode",
      "-t ext4 -b 1024 -g 1024 -N 1024 -O ^64bit,^metadata_csum,^flex_bg,meta_bg,^resize_inode",
      "-t ext4 -b 1024 -g 1024 -N 1024 -O ^64bit,^metadata_csum,^flex_bg,uninit_bg,meta_bg,^resize_inode",
  };
  for (const char* mkfs : variants) {
    SCOPED_TRACE(mkfs);
    Volume v("metabg", mkfs, "40M");
    // Data up to the second meta group, with room below it once the filler goes.
    v.Write("filler", 18u << 20);
    v.Debugfs("mkdir d");
    v.Write("d/data", 10u << 20);
    v.Write("small", 3000);
    v.Debugfs("rm filler");
    const std::string before = v.Dump("before");

    auto resizeAndCompare = [&](u32 code, u64 bytes) {
      const std::string oracle = v.dir + "/oracle.img";
      std::filesystem::copy_file(v.image, oracle, std::filesystem::copy_options::overwrite_existing);
      if (code == kIoGrow) std::filesystem::resize_file(v.image, bytes);
      ASSERT_EQ(ResizeTo(v.image, code, bytes), kOk);
      EXPECT_TRUE(v.Clean());
      EXPECT_TRUE(v.SameTree(before, v.Dump("after-" + std::to_string(bytes))));
      EXPECT_EQ(v.Blocks() * 1024, bytes);
      ASSERT_EQ(ExitStatus("resize2fs -f " + oracle + " " + std::to_string(bytes / 1024)), 0);
      ASSERT_EQ(DumpeField(oracle, "Block count"), v.Blocks());
      EXPECT_EQ(SuperAndDescriptors(v.image), SuperAndDescriptors(oracle));
      std::filesystem::remove(oracle);
    };
    resizeAndCompare(kIoGrow, 100u << 20);  // 100 groups: meta groups 0 to 3
    resizeAndCompare(kIoShrink, 60u << 20);  // meta groups 2 and 3 go, 0 and 1 keep theirs
    resizeAndCompare(kIoShrink, 24u << 20);  // one meta group left; the data above it moves
    // And down to the smallest size the driver offers.
    u64 minimum = 0;
    {
      Driver d(v.image);
      const u8 clear[4] = {0, 0, 0, 0};
      ASSERT_EQ(d.Io(kIoQueryShrinkLimit, clear, 4, &minimum), kOk);
    }
    ASSERT_EQ(ResizeTo(v.image, kIoShrink, minimum), kOk);
    EXPECT_TRUE(v.Clean());
    EXPECT_TRUE(v.SameTree(before, v.Dump("after-minimum")));
  }
}

// With META_BG and flexible groups no descriptor area bounds a grow: the
// limit is where 32-bit block numbers or the 32-bit inode count end, and the
// request at the limit fits while one group more does not.
TEST(ExtResize, MetaBgExtendLimit) {
  Volume v("limit-metabg", "-t ext4 -b 1024 -g 1024 -i 1024 -O ^64bit,^metadata_csum,meta_bg,^resize_inode", "8M");
  Driver d(v.image, false);
  u64 answer = 0;
  ASSERT_EQ(d.Io(kIoQueryGrowLimit, nullptr, 0, &answer), kOk);
  const u64 inodesPerGroup = DumpeField(v.image, "Inodes per group");
  ASSERT_EQ(inodesPerGroup, 1024u);
  const u64 limit = 0xFFFFFFFFull / inodesPerGroup * 1024 + 1;  // the inode count binds first here
  EXPECT_EQ(answer, limit * 1024);

  ExtResizeGeometry g;
  g.blockSize = 1024;
  g.firstDataBlock = 1;
  g.blocksPerGroup = 1024;
  g.inodesPerGroup = 1024;
  g.inodeBlocksPerGroup = 256;
  g.descPerBlock = 32;
  g.descBlocks = 1;
  g.sparseSuper = g.flexBg = g.metaBg = true;
  g.logGroupsPerFlex = 4;
  EXPECT_EQ(ExtExtendLimit(g), limit);
  u64 reached = 0;
  u32 groups = 0;
  EXPECT_EQ(ExtFitBlockCount(g, limit, &reached, &groups), kOk);
  EXPECT_EQ(reached, limit);
  EXPECT_EQ(ExtFitBlockCount(g, limit + 1024, &reached, &groups), kErrInvalidArgument);
  // Fewer inodes a group: 32-bit block numbers bind.
  g.inodesPerGroup = 256;
  EXPECT_EQ(ExtExtendLimit(g), 0xFFFFFFFFull);
  EXPECT_EQ(ExtFitBlockCount(g, 0xFFFFFFFFull, &reached, &groups), kOk);
  // Without flexible groups nothing changes.
  g.logGroupsPerFlex = 0;
  g.flexBg = false;
  g.inodesPerGroup = 1024;
  EXPECT_EQ(ExtExtendLimit(g), 0xFFFFFFFFull);
}

// Groups whose bitmap was never written keep their BLOCK_UNINIT flag through
// a grow and a shrink when nothing landed in them; new groups get it unless
// they hold tables or end the volume.
TEST(ExtResize, UninitGroupsKeepTheirFlag) {
  Volume v("uninit", "-t ext4 -b 1024 -g 1024 -N 1024 -O ^64bit,^metadata_csum,uninit_bg", "40M");
  v.Write("data", 200000);
  v.Debugfs("mkdir d");
  const std::string before = v.Dump("before");
  const std::vector<u64> first = UninitGroups(v.image);
  ASSERT_GT(first.size(), 20u);

  std::filesystem::resize_file(v.image, 64u << 20);
  ASSERT_EQ(ResizeTo(v.image, kIoGrow, 64u << 20), kOk);
  EXPECT_TRUE(v.Clean());
  EXPECT_TRUE(v.SameTree(before, v.Dump("grown")));
  const std::vector<u64> grown = UninitGroups(v.image);
  for (u64 g : first) EXPECT_TRUE(Contains(grown, g)) << "group " << g << " lost BLOCK_UNINIT in the grow";
  // New groups hold only their superblock copies: all but the one holding
  // the new flex group's tables (48) and the last are flagged.
  for (u64 g = 40; g < 64; ++g) EXPECT_EQ(Contains(grown, g), g != 48 && g != 63) << "group " << g;

  ASSERT_EQ(ResizeTo(v.image, kIoShrink, 30u << 20), kOk);
  EXPECT_TRUE(v.Clean());
  EXPECT_TRUE(v.SameTree(before, v.Dump("shrunk")));
  const std::vector<u64> shrunk = UninitGroups(v.image);
  for (u64 g : first) {
    if (g >= 29) continue;
    EXPECT_TRUE(Contains(shrunk, g)) << "group " << g << " lost BLOCK_UNINIT in the shrink";
  }
  EXPECT_FALSE(Contains(shrunk, 29)) << "the last group's bitmap carries its padding";
}

// A shrink that moves blocks into BLOCK_UNINIT groups writes those groups'
// bitmaps (the flag goes); groups it leaves alone keep it.
TEST(ExtResize, ShrinkIntoUninitGroupsWritesTheirBitmaps) {
  Volume v("uninit-move", "-t ext4 -b 1024 -g 1024 -N 1024 -O ^64bit,^metadata_csum,uninit_bg,^flex_bg,^has_journal",
           "40M");
  v.Write("filler", 20u << 20);
  v.Write("data", 6u << 20);
  v.Debugfs("rm filler");
  // Groups 2 to 19 hold nothing but their own metadata again: flag them as
  // never written, as a fresh volume would have them.
  std::vector<std::string> requests;
  for (int g = 2; g < 20; ++g) {
    requests.push_back("set_bg " + std::to_string(g) + " flags 3");
    requests.push_back("set_bg " + std::to_string(g) + " checksum calc");
  }
  v.Script(requests);
  ASSERT_TRUE(v.Clean());
  const std::vector<u64> first = UninitGroups(v.image);
  ASSERT_TRUE(Contains(first, 2) && Contains(first, 19));
  const std::string before = v.Dump("before");

  ASSERT_EQ(ResizeTo(v.image, kIoShrink, 22u << 20), kOk);
  EXPECT_TRUE(v.Clean());
  EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
  const std::vector<u64> after = UninitGroups(v.image);
  EXPECT_FALSE(Contains(after, 2)) << "blocks moved into group 2";
  EXPECT_TRUE(Contains(after, 19)) << "nothing moved into group 19";
}

// Flexible groups without a reserved descriptor area are refused, with their
// text, before anything is written, with or without META_BG; without
// flexible groups META_BG alone makes the same volume resizable.
TEST(ExtResize, FlexGroupsNeedAReserve) {
  struct Case {
    const char* mkfs;
    Status status;
  };
  const Case cases[] = {
      {"-t ext4 -b 1024 -O ^64bit,^metadata_csum,^resize_inode", kErrUnsupportedFeature},
      {"-t ext4 -b 1024 -O ^64bit,^metadata_csum,^resize_inode,meta_bg", kErrUnsupportedFeature},
      {"-t ext4 -b 1024 -O ^64bit,^metadata_csum,^flex_bg,^resize_inode,meta_bg", kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    Volume v("flex-reserve", c.mkfs, "16M");
    v.Write("data", 100000);
    std::filesystem::resize_file(v.image, 40u << 20);
    const std::string sha = Sha(v.image);
    Progress progress;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> in = GrowInput(40u << 20, &progress);
      EXPECT_EQ(d.Io(kIoGrow, in.data(), 16), c.status);
    }
    if (c.status == kOk) {
      EXPECT_TRUE(v.Clean());
      EXPECT_EQ(v.Blocks(), 40960u);
      continue;
    }
    EXPECT_EQ(Sha(v.image), sha);
    EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(),
                        "ERROR init resize for unsupported combination FLEX_BG and RESIZE_INODE"),
              progress.texts.end());
  }
}

// A grow and then a shrink through one driver: the second resize works on
// the bitmaps the first one left in memory (the sanitizer build catches a
// copy that reads past them).
TEST(ExtResize, GrowThenShrinkInOneSession) {
  for (const char* mkfs : {kExt2, "-t ext4 -b 1024 -g 1024 -N 1024 -O ^64bit,^metadata_csum,^flex_bg,meta_bg,^resize_inode"}) {
    SCOPED_TRACE(mkfs);
    Volume v("session", mkfs, "8M");
    v.Write("data", 3u << 20);
    v.Debugfs("mkdir d");
    const std::string before = v.Dump("before");
    std::filesystem::resize_file(v.image, 20u << 20);
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> grow = GrowInput(20u << 20, nullptr);
      ASSERT_EQ(d.Io(kIoGrow, grow.data(), 16), kOk);
      const std::vector<u8> shrink = ShrinkInput(10u << 20, nullptr);
      ASSERT_EQ(d.Io(kIoShrink, shrink.data(), 16), kOk);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_EQ(v.Blocks(), 10240u);
    EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
  }
}

// ---- growing past the descriptor blocks a volume set aside ----

namespace {

// Groups of 256 blocks of 1 KiB: 32 descriptors fill a block, so every 8 MiB
// of growth needs one more descriptor block; the first three take the place of
// the block bitmap, the inode bitmap and the inode table's first block.
const std::string kSmallGroups = "-b 1024 -g 256";

// What a grow must agree on with resize2fs: the counts, the reserve, and where
// every superblock copy, its descriptors and its reserved blocks lie.
std::string Layout(const std::string& image) {
  return Shell("dumpe2fs " + image +
               " 2>/dev/null | grep -E '^(Block count|Inode count|Blocks per group|Reserved GDT blocks):|"
               "superblock at|Reserved GDT blocks at'");
}

// A file spanning most groups, right after their tables, and a small tree.
void Fill(Volume& v, u64 bytes) {
  v.Write("big", bytes);
  v.Debugfs("mkdir d");
  v.Write("d/small", 3000);
  v.Debugfs("symlink d/link /big");
}

}  // namespace

// The descriptors outgrow their area: the blocks after each superblock copy
// are taken over, bitmaps and tables there move within their group and the
// file blocks on their new places move elsewhere. The result checks clean,
// reads the same, and has the layout resize2fs gives the same volume.
TEST(ExtResize, GrowPastTheDescriptorArea) {
  struct Case {
    const char* what;
    std::string mkfs;
    u64 fill;
    u64 bytes;
    bool tablesMove;
    const char* size = "4M";
    const char* backup = "-b 257 -B 1024";  // group 1's superblock
  };
  const std::string ext2 = "-t ext2 -O ^resize_inode " + kSmallGroups;
  const Case cases[] = {
      {"one more descriptor block", ext2, 2500000, 9u << 20, false},
      {"two more", ext2, 2500000, 17u << 20, false},
      {"three more: the inode tables move", ext2, 2500000, 25u << 20, true},
      {"ext3 past a small reserve", "-t ext3 -E resize=16384 " + kSmallGroups, 1800000, 34u << 20, true},
      {"ext4 without flexible groups",
       "-t ext4 -O ^64bit,^metadata_csum,^flex_bg,^resize_inode " + kSmallGroups, 1800000, 26u << 20, true},
      // 128 descriptors a block, the superblock in block 0.
      {"4 KiB blocks", "-t ext2 -O ^resize_inode -b 4096 -g 256", 6000000, 130u << 20, false, "16M",
       "-b 256 -B 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v("desc", c.mkfs, c.size);
    Fill(v, c.fill);
    const std::string before = v.Dump("before");
    const std::string oracle = v.dir + "/oracle.img";
    ASSERT_EQ(ExitStatus("cp --sparse=always " + v.image + " " + oracle), 0);
    std::filesystem::resize_file(v.image, c.bytes);
    std::filesystem::resize_file(oracle, c.bytes);
    ASSERT_EQ(ExitStatus("resize2fs -f " + oracle), 0);
    Progress progress;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> in = GrowInput(c.bytes, &progress);
      ASSERT_EQ(d.Io(kIoGrow, in.data(), 16), kOk);
    }
    EXPECT_TRUE(v.Clean());
    const std::string backupCheck = std::string("e2fsck -fn ") + c.backup + " " + v.image;
    EXPECT_EQ(ExitStatus(backupCheck), 0) << Shell(backupCheck);
    EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
    EXPECT_EQ(v.Blocks() * DumpeField(v.image, "Block size"), c.bytes);
    EXPECT_EQ(Layout(v.image), Layout(oracle));
    // Blocks of the big file lay where the tables and descriptors now are.
    EXPECT_TRUE(progress.Finished("Relocating blocks..."));
    EXPECT_EQ(progress.Finished("Moving inode table..."), c.tablesMove);
    EXPECT_TRUE(progress.Finished("Extending the inode table..."));
    EXPECT_FALSE(progress.wentBack || progress.pastEnd);
    EXPECT_EQ(progress.ends, 1);
  }
}

// Refused before anything is written: no room for the blocks in the way, and
// a last group too short to take its inode table a second time.
TEST(ExtResize, GrowPastTheDescriptorAreaRefusals) {
  struct Case {
    const char* what;
    std::string mkfs;
    const char* size;
    bool full;  // filled to the last few blocks
    u64 bytes;
  };
  const std::string ext2 = "-t ext2 -O ^resize_inode " + kSmallGroups;
  const Case cases[] = {
      {"a full volume", ext2, "4M", true, 25u << 20},
      // Group 9 (a superblock copy) ends 57 blocks after its 64-block table.
      {"a short last group", ext2 + " -N 2560", "2430", false, 26u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v("desc-refuse", c.mkfs, c.size);
    if (c.full) {
      const u64 free = DumpeField(v.image, "Free blocks");
      v.Write("all", (free - free / 250 - 12) * 1024);
      ASSERT_LT(DumpeField(v.image, "Free blocks"), 40u);
    }
    std::filesystem::resize_file(v.image, c.bytes);
    const std::string sha = Sha(v.image);
    Progress progress;
    {
      Driver d(v.image);
      ASSERT_EQ(d.status, kOk);
      const std::vector<u8> in = GrowInput(c.bytes, &progress);
      EXPECT_EQ(d.Io(kIoGrow, in.data(), 16), kErrNoSpace);
    }
    EXPECT_EQ(Sha(v.image), sha);
    EXPECT_TRUE(v.Clean());
  }
}

// A device that fails its Nth write while the descriptors outgrow their
// area: the grow reports failure, e2fsck repairs the volume, and no file is
// lost (the old tables stay whole until the new ones are named on disk).
TEST(ExtResize, FailedGrowPastTheDescriptorAreaLosesNothing) {
  struct Case {
    std::string mkfs;
    u64 bytes;
  };
  const Case cases[] = {
      {"-t ext4 -O ^64bit,^metadata_csum,^flex_bg,^resize_inode " + kSmallGroups, 26u << 20},
      // The resize inode's blocks lie where a table goes.
      {"-t ext3 -E resize=16384 " + kSmallGroups, 34u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    auto run = [&](long failAt, long* writes) {
      Volume v("desc-failing", c.mkfs, "4M");
      Fill(v, 1800000);
      const std::string before = v.Dump("before");
      std::filesystem::resize_file(v.image, c.bytes);
      FailingDevice device(v.image, failAt);
      const Status status = ResizeOn(&device, kIoGrow, GrowInput(c.bytes, nullptr));
      *writes = device.writes;
      if (status == kOk) {
        EXPECT_TRUE(v.Clean());
      } else {
        int fsck = 0;
        const std::string repair = Shell("e2fsck -fy " + v.image, &fsck);
        EXPECT_LE(fsck, 1) << repair;
        EXPECT_TRUE(v.Clean());
      }
      EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
      return status;
    };
    long total = 0;
    ASSERT_EQ(run(1L << 40, &total), kOk);
    std::printf("a whole grow writes %ld times\n", total);
    std::vector<long> points = {1, 2, 4, total - 1, total};
    if (const char* every = std::getenv("RESIZE_TEST_EVERY_WRITE"); every && *every == '1') {
      points.clear();
      for (long n = 1; n <= total; ++n) points.push_back(n);
    } else {
      for (long eighth = 1; eighth < 8; ++eighth) points.push_back(total * eighth / 8);
    }
    for (long failAt : points) {
      SCOPED_TRACE(failAt);
      long writes = 0;
      EXPECT_NE(run(failAt, &writes), kOk);
    }
  }
}

// The same driver shrinks, grows past the descriptor area and shrinks again:
// each resize plans on bitmaps the one before resized.
TEST(ExtResize, GrowPastTheDescriptorAreaBetweenShrinks) {
  Volume v("desc-again", "-t ext2 -O ^resize_inode " + kSmallGroups, "6M");
  Fill(v, 2500000);
  const std::string before = v.Dump("before");
  const u64 bytes = 25u << 20;
  std::filesystem::resize_file(v.image, bytes);
  {
    Driver d(v.image);
    ASSERT_EQ(d.status, kOk);
    ASSERT_EQ(d.Io(kIoShrink, nullptr, 0), kOk);
    const std::vector<u8> in = GrowInput(bytes, nullptr);
    ASSERT_EQ(d.Io(kIoGrow, in.data(), 16), kOk);
    const std::vector<u8> back = ShrinkInput(9u << 20, nullptr);
    ASSERT_EQ(d.Io(kIoShrink, back.data(), 16), kOk);
  }
  EXPECT_TRUE(v.Clean());
  EXPECT_EQ(v.Blocks(), 9u * 1024);
  EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
}

// A soak for developers, skipped unless RESIZE_SOAK names a number of rounds
// (RESIZE_SOAK_SEED repeats a run): random volumes, trees and resizes in a
// row. Every resize either succeeds, with the tree unchanged and e2fsck clean,
// or refuses with the image unchanged.
TEST(ExtResize, RandomSoak) {
  const char* rounds = std::getenv("RESIZE_SOAK");
  if (!rounds) GTEST_SKIP() << "set RESIZE_SOAK=<rounds> to run";
  const char* seedText = std::getenv("RESIZE_SOAK_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::stoul(seedText)) : std::random_device{}();
  std::printf("RESIZE_SOAK_SEED=%u\n", seed);
  std::mt19937 random(seed);
  auto pick = [&](u64 low, u64 high) { return std::uniform_int_distribution<u64>(low, high)(random); };
  const char* const layouts[] = {
      "-t ext2 -b 1024",
      "-t ext3 -b 1024 -N 512",
      "-t ext4 -b 1024 -O ^64bit,^metadata_csum",
      "-t ext4 -b 1024 -O ^64bit,^metadata_csum,^flex_bg",
      "-t ext4 -b 1024 -g 1024 -N 1024 -O ^64bit,^metadata_csum,^flex_bg,meta_bg,^resize_inode",
      "-t ext2 -b 1024 -g 256",
      "-t ext4 -b 4096 -O ^64bit,^metadata_csum",
      "-t ext3 -b 2048 -I 128",
  };
  const u64 device = 48u << 20;
  u64 done = 0, refused = 0;
  for (unsigned long round = 0; round < std::stoul(rounds); ++round) {
    const std::string mkfs = layouts[pick(0, std::size(layouts) - 1)];
    const u64 start = pick(8, 24) << 20;
    SCOPED_TRACE(mkfs + " from " + std::to_string(start >> 20) + "M, round " + std::to_string(round));
    Volume v("soak", mkfs, std::to_string(start >> 10) + "K");
    std::vector<std::string> folders = {""}, requests;
    const u64 files = pick(1, 40);
    for (u64 n = 0; n < files; ++n)
      if (pick(0, 4) == 0) {
        folders.push_back("d" + std::to_string(n) + "/");
        requests.push_back("mkdir d" + std::to_string(n));
      }
    if (!requests.empty()) v.Script(requests);
    for (u64 n = 0; n < files; ++n) {
      const u64 size = pick(0, 3) == 0 ? pick(0, start / 8) : pick(0, 20000);
      v.Write(folders[pick(0, folders.size() - 1)] + "f" + std::to_string(n), size);
    }
    for (u64 n = 0; n < files; ++n)
      if (pick(0, 3) == 0) Shell("debugfs -w -R 'rm /f" + std::to_string(n) + "' " + v.image);
    std::filesystem::resize_file(v.image, device);
    const std::string before = v.Dump("before");
    for (int step = 0; step < 4; ++step) {
      const std::string sha = Sha(v.image);
      const u64 blockSize = DumpeField(v.image, "Block size");
      const u64 current = v.Blocks() * blockSize;
      Status status = kOk;
      u64 target = 0;
      {
        Driver d(v.image);
        ASSERT_EQ(d.status, kOk);
        const u8 clear[4] = {0, 0, 0, 0};
        u64 minimum = 0;
        ASSERT_EQ(d.Io(kIoQueryShrinkLimit, clear, 4, &minimum), kOk);
        switch (pick(0, 3)) {
          case 0: target = pick(current, device); break;
          case 1: target = minimum; break;
          case 2: target = pick(minimum, current); break;
          default: target = pick(minimum > (1u << 20) ? minimum - (1u << 20) : 0, minimum); break;
        }
        target -= target % blockSize;
        const std::vector<u8> in = GrowInput(target, nullptr);
        status = d.Io(kIoGrow, in.data(), 16);
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(current) + " -> " + std::to_string(target));
      if (status != kOk) {
        EXPECT_TRUE(status == kErrNoSpace || status == kErrInvalidArgument) << std::hex << status;
        EXPECT_EQ(Sha(v.image), sha);
        ++refused;
        continue;
      }
      ++done;
      ASSERT_TRUE(v.Clean());
      ASSERT_TRUE(v.SameTree(before, v.Dump("step" + std::to_string(step))));
    }
  }
  std::printf("%llu resizes done, %llu refused\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(refused));
}
