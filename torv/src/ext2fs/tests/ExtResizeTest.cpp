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
  }
  void SetText(u32, const char* text) override { texts.push_back(text); }
  u32 Ask(u32, const char*) override { return 6; }
  bool IsCancelRequested(u32) override { return cancel; }

  std::vector<std::string> titles, texts;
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

// The feature sets the legacy driver serves, on small volumes.
const char* const kExt2 = "-t ext2 -b 1024";
const char* const kExt4 = "-t ext4 -b 1024 -O ^64bit,^metadata_csum";

// A device whose Nth write and every later one fail; a device that is gone
// also fails every read once a write has failed.
class FailingDevice : public api::IDeviceRWBlock {
 public:
  FailingDevice(const std::string& path, long failAt, bool gone = false)
      : inner(path, 0, true), failAt(failAt), gone(gone) {}
  bool IsReadOnly() override { return false; }
  u32 GetSectorSize() override { return inner.GetSectorSize(); }
  u64 GetSize() override { return inner.GetSize(); }
  u32 Read(const u64* offset, void* buffer, u32 bytes, u32 flags) override {
    if (gone && writes >= failAt) return kErrDeviceRead;
    return inner.Read(offset, buffer, bytes, flags);
  }
  u32 Write(const u64* offset, const void* buffer, u32 bytes, u32 flags) override {
    if (++writes >= failAt) return kErrDeviceWrite;
    return inner.Write(offset, buffer, bytes, flags);
  }
  u32 Flush(u32 flags) override { return inner.Flush(flags); }
  u32 IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override {
    return inner.IoControl(code, in, inSize, out, outSize, returned);
  }
  void Release() override {}
  testhost::FileBlockDevice inner;
  long failAt;
  bool gone;
  long writes = 0;
};

}  // namespace

// The smallest size: a shrink to it succeeds and e2fsck accepts the result;
// code 33 without input or with bit 0 set answers the end of the used blocks.
TEST(ExtResize, MinimumSizeAgainstResize2fs) {
  for (const char* mkfs : {kExt2, kExt4}) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v("refuse", "-t ext3 -b 1024 -N 256", "16M");
    v.Write("data", 3u << 20);
    if (std::string(c.what) == "more inodes than the kept groups hold") {
      std::vector<std::string> requests;
      for (int n = 0; n < 140; ++n) requests.push_back("mkdir d" + std::to_string(n));
      v.Script(requests);
    }
    if (*c.debugfs) v.Debugfs(c.debugfs);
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
    testhost::Host host;
    FailingDevice device(v.image, failAt);
    CFileSystem* fs = CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
    const std::vector<u8> in = ShrinkInput(12u << 20, nullptr);
    u32 returned = 0;
    EXPECT_NE(fs->IoControl(kIoShrink, in.data(), 16, nullptr, 0, &returned), kOk);
    fs->Release();
    int status = 0;
    const std::string repair = Shell("e2fsck -fy " + v.image, &status);
    EXPECT_LE(status, 1) << repair;
    EXPECT_TRUE(v.Clean());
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
