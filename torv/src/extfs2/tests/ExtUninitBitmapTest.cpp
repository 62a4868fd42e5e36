// The volume bitmap (control code 10) of groups whose block bitmap was never
// initialised: their superblock and descriptor copies (and, without flexible
// groups, their own bitmaps and inode table) are in use although no bitmap
// block says so. debugfs' testb is the oracle, for both ext drivers.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "ext2fs/tests/ResizeTestSupport.h"
#include "extfs2/tests/ExtTestSupport.h"
#include "unixfs/Endian.h"

using namespace TORV;
using resize_test::DumpeField;
using resize_test::Sha;
using resize_test::Volume;

namespace {

// Bit b set when debugfs says block b is in use (blocks before the first data
// block are, and block 0, which debugfs does not test, holds the superblock).
std::vector<bool> InUseByDebugfs(const std::string& image, u64 blocks, u64 firstData) {
  std::vector<bool> used(blocks, true);
  const u64 from = firstData ? firstData : 1;
  std::istringstream in(exttest::Stdout("debugfs -R 'testb " + std::to_string(from) + " " +
                                        std::to_string(blocks - from) + "' '" + image + "'"));
  std::string line;
  u64 seen = 0;
  while (std::getline(in, line)) {
    u64 block = 0;
    if (std::sscanf(line.c_str(), "Block %llu", reinterpret_cast<unsigned long long*>(&block)) != 1 || block >= blocks)
      continue;
    used[block] = line.find("not in use") == std::string::npos;
    ++seen;
  }
  EXPECT_EQ(seen, blocks - from);
  return used;
}

// Code 10 from start to the end: the first block it answers for and the bits.
std::vector<bool> InUseByDriver(CFileSystem* fs, u64 blocks, u32 start, u32* first) {
  std::vector<u8> out(8 + blocks / 8 + 8);
  u8 in[4];
  StoreLe32(in, start);
  u32 returned = 0;
  EXPECT_EQ(fs->IoControl(kIoVolumeBitmap, in, 4, out.data(), static_cast<u32>(out.size()), &returned), kOk);
  *first = LoadLe32(out.data());
  EXPECT_EQ(LoadLe32(out.data() + 4), blocks - *first);
  std::vector<bool> used;
  for (u64 n = 0; *first + n < blocks && 8 + n / 8 < returned; ++n) used.push_back(out[8 + n / 8] >> (n % 8) & 1);
  return used;
}

// The groups flagged BLOCK_UNINIT that hold a superblock copy.
int UninitGroupsWithCopies(const std::string& image) {
  std::istringstream in(exttest::Stdout("dumpe2fs '" + image + "'"));
  std::string line;
  int count = 0;
  bool uninit = false;
  while (std::getline(in, line)) {
    if (line.rfind("Group ", 0) == 0) uninit = line.find("BLOCK_UNINIT") != std::string::npos;
    if (uninit && line.find("Backup superblock") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace

TEST(ExtUninitBitmap, CopiesInUninitialisedGroupsAreInUse) {
  struct Case {
    const char* mkfs;
    const char* size;
    bool legacy;  // within the legacy driver's feature level
  };
  const Case cases[] = {
      {"-t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg", "40M", true},
      {"-t ext4 -b 1024 -O ^64bit,^metadata_csum,^flex_bg,uninit_bg", "40M", true},
      {"-t ext4 -b 1024 -O ^flex_bg", "40M", false},
      {"-t ext4 -b 4096 -g 4096 -O metadata_csum", "80M", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    Volume v("uninit", c.mkfs, c.size);
    v.Write("data", 200000);
    ASSERT_GT(UninitGroupsWithCopies(v.image), 0);
    const u64 blocks = DumpeField(v.image, "Block count");
    const u64 perGroup = DumpeField(v.image, "Blocks per group");
    const u64 firstData = DumpeField(v.image, "First block");
    const std::vector<bool> truth = InUseByDebugfs(v.image, blocks, firstData);
    const std::string sha = Sha(v.image);
    for (bool legacy : {false, true}) {
      if (legacy && !c.legacy) continue;
      SCOPED_TRACE(legacy ? "legacy driver" : "ext driver");
      testhost::Host host;
      testhost::FileBlockDevice device(v.image, 0, false);
      CFileSystem* fs = legacy ? ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log)
                               : ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
      api::IDeviceRWBlock* devices[] = {&device};
      u32 flags = 0;
      ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
      std::unique_ptr<CFileSystem, void (*)(CFileSystem*)> owner(fs, [](CFileSystem* f) { f->Release(); });
      // From the start, from inside group 1 (rounded down) and from the last group.
      for (u64 start : {u64{0}, perGroup + firstData + 3, (blocks - 1) / perGroup * perGroup + firstData}) {
        SCOPED_TRACE(start);
        u32 first = 0;
        const std::vector<bool> got = InUseByDriver(fs, blocks, static_cast<u32>(start), &first);
        ASSERT_EQ(first, start & ~u64{7});
        ASSERT_EQ(got.size(), blocks - first);
        for (u64 b = first; b < blocks; ++b) ASSERT_EQ(got[b - first], truth[b]) << "block " << b;
      }
    }
    EXPECT_EQ(Sha(v.image), sha);
  }
}

// On a writable volume the ext driver builds the bitmap of such a group in
// its cache; whatever it writes back, e2fsck still finds the volume clean.
TEST(ExtUninitBitmap, WritableMountStaysClean) {
  for (const char* mkfs : {"-t ext4 -b 1024 -O ^flex_bg", "-t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg"}) {
    SCOPED_TRACE(mkfs);
    Volume v("uninit-rw", mkfs, "40M");
    {
      exttest::Mounted m(v.image, true);
      ASSERT_EQ(m.status, kOk);
      u32 first = 0;
      InUseByDriver(m.fs, DumpeField(v.image, "Block count"), 0, &first);
    }
    EXPECT_TRUE(v.Clean());
  }
}
