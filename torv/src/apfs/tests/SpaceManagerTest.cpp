// The space-manager bitmap: mount-time scan, the volume-bitmap control
// request and the checks of the space-manager block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "apfs/CApfsSpaceManager.h"
#include "unixfs/Endian.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// Index of the space manager's mapping in the checkpoint map, and its block.
void SpaceManagerMapping(Mount& m, u64* mappingAt, u64* block) {
  const u64 map = m.Container()->CheckpointMapBlock() * kBlock;
  const u32 count = ReadLe32(m.device, map + 0x24);
  for (u32 i = 0; i < count; ++i) {
    // Entries start at 0x28 and are 40 bytes apart, so entry 2 is at 0x78. The object type is the
    // low 16 bits of an entry's first word; without the mask, flags in the high half would defeat
    // the comparison.
    if ((ReadLe32(m.device, map + 0x28 + 40 * i) & 0xFFFF) == kObjSpaceManager) {
      *mappingAt = map + 0x28 + 40 * i;
      *block = ReadLe64(m.device, *mappingAt + 32);
      return;
    }
  }
  // FAIL returns from this helper alone: the calling test goes on, with both outputs as it set
  // them.
  FAIL() << "no space manager";
}

// Bits run from the least significant up, so block 13 is bit 5 of byte 1. The vector must hold at
// least bits / 8 bytes, rounded up.
u32 CountSet(const std::vector<u8>& bytes, u64 bits) {
  u32 n = 0;
  for (u64 i = 0; i < bits; ++i) n += (bytes[i / 8] >> (i % 8)) & 1;
  return n;
}

}  // namespace

TEST(ApfsSpaceManager, FreeCountAgreesWithTheContainer) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  for (const std::string& image : {MacosImage(), MkapfsImage("mkapfs-ci"), MkapfsImage("mkapfs-cs-nz")}) {
    SCOPED_TRACE(image);
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    CApfsSpaceManager* sm = m.Container()->SpaceManager();
    ASSERT_NE(sm, nullptr);
    const u64 total = m.Container()->GetTotalBlocks();
    EXPECT_EQ(sm->TotalBits(), total);
    // The bitmap's free bits are those the space manager records, and fewer
    // than the volume information's (which leaves the container's own
    // metadata out).
    EXPECT_EQ(sm->FreeBits(), sm->RecordedFreeBlocks());
    u64 freeBlocks = 0, totalBlocks = 0;
    ASSERT_EQ(m.fs->GetVolumeInfo(&freeBlocks, &totalBlocks, nullptr, nullptr, 0, nullptr, 1, nullptr, 0, nullptr, nullptr),
              kOk);
    EXPECT_EQ(totalBlocks, total);
    EXPECT_LE(sm->FreeBits(), freeBlocks);
    EXPECT_GT(sm->FreeBits(), 0u);
    // Block 0 (the container superblock) is in use.
    std::vector<u8> bitmap((total + 7) / 8);
    ASSERT_EQ(m.Container()->ReadBitmap(bitmap.data(), 0, static_cast<u32>(bitmap.size())), kOk);
    EXPECT_EQ(bitmap[0] & 1, 1);
    // A set bit is a block in use, so the clear ones must add up to the free count. Counting stops
    // at total, which keeps the padding bits of the last byte out.
    EXPECT_EQ(total - CountSet(bitmap, total), sm->FreeBits());
  }
}

TEST(ApfsSpaceManager, VolumeBitmapControlRequest) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Mount m(MacosImage());
  ASSERT_EQ(m.Open(), kOk);
  const u64 total = m.Container()->GetTotalBlocks();
  std::vector<u8> whole((total + 7) / 8);
  ASSERT_EQ(m.Container()->ReadBitmap(whole.data(), 0, static_cast<u32>(whole.size())), kOk);
  std::vector<u8> out(8 + whole.size() + 16, 0xEE);
  // Block 13 is not on a byte boundary: the reply starts at block 8, the first bit of the byte
  // holding it, so its bitmap is compared from byte 1 of the whole.
  u32 start = 13, returned = 0;
  ASSERT_EQ(m.fs->IoControl(10, &start, 4, out.data(), static_cast<u32>(out.size()), &returned), kOk);
  EXPECT_EQ(LoadLe32(out.data()), 8u);
  EXPECT_EQ(LoadLe32(out.data() + 4), total - 8);
  EXPECT_EQ(returned, 8 + (total - 8 + 7) / 8);
  EXPECT_TRUE(std::equal(out.begin() + 8, out.begin() + returned, whole.begin() + 1));
  // Eight bytes hold the reply's header and no bitmap. Twenty hold the header and 12 bitmap bytes,
  // 96 blocks, so that call fills the buffer and reports more data.
  EXPECT_EQ(m.fs->IoControl(10, &start, 4, out.data(), 8, &returned), kErrBufferTooSmall);
  EXPECT_EQ(m.fs->IoControl(10, &start, 4, out.data(), 20, &returned), kErrMoreData);
  EXPECT_EQ(returned, 20u);
}

TEST(ApfsSpaceManager, DamagedSpaceManagerFailsTheMount) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  u64 mappingAt = 0, block = 0;
  {
    Mount m(MacosImage());
    ASSERT_EQ(m.Open(), kOk);
    SpaceManagerMapping(m, &mappingAt, &block);
  }
  // Offsets are absolute bytes in the image, taken from the undamaged mount above. The last case
  // leaves four bytes between the array's start and the block's end.
  struct Case {
    const char* what;
    u64 offset;
    u32 value;
    Status status;
    const char* line;
  } cases[] = {
      {"no space-manager mapping", mappingAt, 6, kErrCorrupt, "Bitmap descriptor not found"},
      {"16384 blocks per chunk", block * kBlock + 0x24, 16384, kErrWrongFileSystem, "Unsupported blocksize"},
      {"other block size", block * kBlock + 0x20, 8192, kErrWrongFileSystem, "Unsupported blocksize"},
      {"no chunk", block * kBlock + 0x38, 0, kErrCorrupt, "do not fit"},
      {"no CIB", block * kBlock + 0x40, 0, kErrCorrupt, "do not fit"},
      {"address array outside the block", block * kBlock + 0x50, kBlock - 4, kErrCorrupt, "do not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(MacosImage());
    m.device.PatchLe32(c.offset, c.value);
    // The checksum is renewed so that the mount reaches the check of the patched field instead of
    // stopping at a mismatch. The division gives the block holding the field, be it the checkpoint
    // map or the space manager.
    FixChecksum(m.device, c.offset / kBlock);
    EXPECT_EQ(m.Open(), c.status);
    EXPECT_TRUE(m.host.log.Contains(c.line));
  }
}
