// Container superblock, checkpoint walk and container object map.
#include <gtest/gtest.h>

#include "ApfsFixture.h"
#include "apfs/ApfsFormat.h"
#include "unixfs/Status.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// The macOS image keeps four checkpoints of two blocks (map, superblock) in an
// eight-block descriptor area at block 1: transaction id n at area indices
// 2n-2 and 2n-1. Block 0 is a copy of the newest one (id 4).
constexpr u64 kArea = 1;
// Index 0 of the area is block 1, so index 7, the superblock of transaction id 4, is block 8.
u64 AreaBlock(u32 index) { return kArea + index; }

}  // namespace

TEST(ApfsContainer, OpensEveryFixture) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Case {
    std::string path;
    u64 blocks;
    const char* name;
  } cases[] = {
      {MacosImage(), 1014, "apfs_test"},
      {MkapfsImage("mkapfs-ci"), 32768, "TestVol"},
      {MkapfsImage("mkapfs-cs"), 32768, "CaseSensitive"},
      {MkapfsImage("mkapfs-cs-nz"), 32768, "Plain Names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Container container(c.path);
    ASSERT_EQ(container.Open(), kOk);
    CApfsSuperBlock* sb = container.sb;
    EXPECT_TRUE(sb->IsInitialised());
    EXPECT_EQ(sb->BlockSize(), 4096u);
    EXPECT_EQ(sb->GetTotalBlocks(), c.blocks);
    ASSERT_EQ(sb->VolumeCount(), 1);
    ASSERT_NE(sb->ServedVolume(), nullptr);
    EXPECT_STREQ(sb->ServedVolume()->Name(), c.name);
    // With a single volume the free count is the container's total less what that volume has
    // allocated, so this equality would not hold as written for a fixture with two volumes.
    EXPECT_EQ(sb->GetFreeBlocks(), c.blocks - sb->ServedVolume()->AllocatedBlocks());
    EXPECT_TRUE(sb->IsReadOnly());
    EXPECT_TRUE(container.host.log.Contains("Apfs container has 1 volumes"));
  }
}

TEST(ApfsContainer, MacosImageUsesNewestCheckpoint) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Container c(MacosImage());
  ASSERT_EQ(c.Open(), kOk);
  EXPECT_EQ(c.sb->Container().header.xid, 4u);
  // Transaction id 4 sits at area indices 2*4-2 = 6 and 2*4-1 = 7, which are blocks 7 and 8.
  EXPECT_EQ(c.sb->CheckpointMapBlock(), AreaBlock(6));
  EXPECT_EQ(c.sb->CheckpointSuperBlock(), AreaBlock(7));
}

TEST(ApfsContainer, FollowsNewerCheckpointsFromAnOldBlockZero) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Block 0 names the first checkpoint; the three after it are followed.
  Container c(MacosImage());
  // The block is copied whole, checksum included, so nothing has to be recomputed.
  CopyBlock(c.device, AreaBlock(1), 0);
  ASSERT_EQ(c.Open(), kOk);
  EXPECT_EQ(c.sb->Container().header.xid, 4u);
  EXPECT_EQ(c.sb->CheckpointSuperBlock(), AreaBlock(7));
}

TEST(ApfsContainer, WalkStopsAtCandidateWithWrongTransactionId) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Container c(MacosImage());
  CopyBlock(c.device, AreaBlock(1), 0);
  // Index 5 is 2*3-1, the superblock of checkpoint 3. Its checksum is recomputed below, so the
  // transaction id is the only thing wrong with it.
  c.device.PatchLe64(AreaBlock(5) * kBlock + 0x10, 9);  // checkpoint 3 claims id 9
  FixChecksum(c.device, AreaBlock(5));
  ASSERT_EQ(c.Open(), kOk);
  // The walk goes from 1 to 2, finds 9 where 3 is due and stays at 2. Checkpoint 4 is intact but
  // lies behind the rejected one and is not reached.
  EXPECT_EQ(c.sb->Container().header.xid, 2u);
}

TEST(ApfsContainer, TornNewestSuperblockFallsBackToNewestValid) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // A bad checksum on the newest superblock and on block 0 (its copy).
  Container c(MacosImage());
  // FixChecksum is left out so that the stored sums no longer match. Both blocks holding id 4 are
  // damaged, which leaves id 3 at index 5 as the newest sound superblock.
  c.device.Patch(AreaBlock(7) * kBlock + 0x200, {0xDE, 0xAD});
  c.device.Patch(0x200, {0xDE, 0xAD});
  ASSERT_EQ(c.Open(), kOk);
  EXPECT_EQ(c.sb->Container().header.xid, 3u);
  EXPECT_EQ(c.sb->CheckpointSuperBlock(), AreaBlock(5));
  EXPECT_TRUE(c.host.log.Contains("bad checksum"));
}

TEST(ApfsContainer, TornNewestSuperblockIsNotFollowed) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Container c(MacosImage());
  CopyBlock(c.device, AreaBlock(1), 0);
  // Here block 0 is sound and names checkpoint 1, so the walk itself meets the bad superblock: it
  // passes 2 and 3 and must not step on to 4.
  c.device.Patch(AreaBlock(7) * kBlock + 0x300, {0x01});
  ASSERT_EQ(c.Open(), kOk);
  EXPECT_EQ(c.sb->Container().header.xid, 3u);
}

TEST(ApfsContainer, LoopingCheckpointEnds) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // The newest checkpoint names itself as the next one, with its own id as the next id.
  Container c(MacosImage());
  // Both copies of checkpoint 4 get the same edit, so the loop is there whichever one is read.
  // Next index 6 is the checkpoint's own map block, followed by its own superblock at index 7.
  for (u64 block : {u64{0}, AreaBlock(7)}) {
    c.device.PatchLe32(block * kBlock + 0x80, 6);
    c.device.PatchLe64(block * kBlock + 0x60, 4);
    FixChecksum(c.device, block);
  }
  ASSERT_EQ(c.Open(), kOk);
  EXPECT_EQ(c.sb->Container().header.xid, 4u);
}

TEST(ApfsContainer, CheckpointWithTwoMapBlocksWrappingTheArea) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Checkpoint 4 rewritten as map blocks at indices 6 and 7 and its
  // superblock at index 0; block 0 names checkpoint 3.
  Container c(MacosImage());
  // This copy has to come first, because index 7 is overwritten with a map block further down.
  CopyBlock(c.device, AreaBlock(7), AreaBlock(0));
  c.device.PatchLe32(AreaBlock(0) * kBlock + 0x88, 6);  // first index
  // Three blocks from index 6 in an area of eight are 6, 7 and 8 mod 8 = 0, so the superblock
  // comes last, after the wrap.
  c.device.PatchLe32(AreaBlock(0) * kBlock + 0x8C, 3);  // length
  c.device.PatchLe32(AreaBlock(0) * kBlock + 0x80, 1);  // next index
  FixChecksum(c.device, AreaBlock(0));
  CopyBlock(c.device, AreaBlock(6), AreaBlock(7));
  // A map block carries its own block number as object id. The copy still holds 7, the number of
  // index 6, and needs 8.
  c.device.PatchLe64(AreaBlock(7) * kBlock + 0x08, AreaBlock(7));
  FixChecksum(c.device, AreaBlock(7));
  // Cleared only after the copy to index 7 was made, so the second map block keeps the mark of the
  // last one.
  c.device.PatchLe32(AreaBlock(6) * kBlock + 0x20, 0);  // not the last map block
  FixChecksum(c.device, AreaBlock(6));
  CopyBlock(c.device, AreaBlock(5), 0);
  ASSERT_EQ(c.Open(), kOk);
  EXPECT_EQ(c.sb->Container().header.xid, 4u);
  EXPECT_EQ(c.sb->CheckpointMapBlock(), AreaBlock(6));
  EXPECT_EQ(c.sb->CheckpointSuperBlock(), AreaBlock(0));
}

// Block 0 is edited without recomputing its checksum, and the case with 256 volumes still opens,
// so each refusal comes from the edited field. Sizes 512 and 131072 are powers of two yet are
// refused with the same message: the size has a range as well. The volume limit is inclusive, 256
// passing and 257 failing.
TEST(ApfsContainer, BlockZeroChecks) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Case {
    const char* what;
    u32 offset;
    u32 value;
    Status status;
    // Null where no log line is checked.
    const char* line;
  } cases[] = {
      {"magic", 0x20, 0x12345678, kErrWrongFileSystem, nullptr},
      {"type 2", 0x18, 0x80000002, kErrCorrupt, "block type of superblock is 2, should be 1"},
      {"block size 0", 0x24, 0, kErrCorrupt, "block size should be power of 2 an not zero"},
      {"block size 1", 0x24, 1, kErrCorrupt, "block size should be power of 2 an not zero"},
      {"block size 512", 0x24, 512, kErrCorrupt, "block size should be power of 2 an not zero"},
      {"block size 3000", 0x24, 3000, kErrCorrupt, "block size should be power of 2 an not zero"},
      {"block size 128 KiB", 0x24, 131072, kErrCorrupt, "block size should be power of 2 an not zero"},
      {"no blocks", 0x28, 0, kErrCorrupt, "Invalid total blocks 0"},
      {"max volumes 0", 0xB4, 0, kErrWrongFileSystem, "Max number of subvolumes must be between 1 to 256"},
      {"max volumes 257", 0xB4, 257, kErrWrongFileSystem, "Max number of subvolumes must be between 1 to 256"},
      {"max volumes 256", 0xB4, 256, kOk, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Container c(MacosImage());
    // The block count is a 64-bit field, so all eight bytes are written; a four-byte patch would
    // leave the upper half as it was.
    if (k.offset == 0x28) {
      c.device.PatchLe64(k.offset, k.value);
    } else {
      c.device.PatchLe32(k.offset, k.value);
    }
    EXPECT_EQ(c.Open(), k.status);
    if (k.line) {
      EXPECT_TRUE(c.host.log.Contains(k.line));
    }
  }
}

TEST(ApfsContainer, DescriptorAreaOutsideTheContainerIsCorrupt) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // 0x88 and 0x8C are the first index and length of the checkpoint, as in the wrapping test. The
  // value written, 2147483632, is far above the image's 1014 blocks.
  for (u32 offset : {0x68u, 0x70u, 0x88u, 0x8Cu}) {
    SCOPED_TRACE(offset);
    Container c(MacosImage());
    c.device.PatchLe32(0 * kBlock + offset, 0x7FFFFFF0);
    EXPECT_EQ(c.Open(), kErrCorrupt);
    EXPECT_FALSE(c.host.log.Lines().empty());
  }
}

TEST(ApfsContainer, WrongCheckpointMapHeader) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Container c(MacosImage());
  // The object id should be 7, the map's own block number. With the checksum recomputed it is the
  // header comparison that fails, and the open is refused although checkpoint 3 is still intact.
  c.device.PatchLe64(AreaBlock(6) * kBlock + 0x08, 99);
  FixChecksum(c.device, AreaBlock(6));
  EXPECT_EQ(c.Open(), kErrCorrupt);
  EXPECT_TRUE(c.host.log.Contains("Wrong block header in checkpoint superblock description"));
}

TEST(ApfsContainer, TruncatedImageFailsWithStatus) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // The sizes keep block 0 alone, then the whole descriptor area (blocks 1 to 8), then blocks 0 to
  // 104, which ends short of the volume superblock in block 107. The reads fail at different
  // depths, so only some failure and a log line are required.
  for (u64 size : {u64{4096}, u64{64 * 4096}, u64{105 * 4096}}) {
    SCOPED_TRACE(size);
    Container c(MacosImage());
    c.device.Truncate(size);
    const Status s = c.Open();
    EXPECT_NE(s, kOk);
    EXPECT_FALSE(c.host.log.Lines().empty());
  }
}

TEST(ApfsContainer, ObjectMapOutOfRangeOrWrongType) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Block 5000 is past the 1014 blocks, and ~0ULL / 2 would overflow 64 bits if multiplied by the
  // block size. Blocks 0 and 3 can be read but hold other objects: a superblock and, at area index
  // 2, the map of checkpoint 2.
  for (u64 omap : {u64{0}, u64{5000}, u64{~0ULL / 2}, u64{3}}) {
    SCOPED_TRACE(omap);
    Container c(MacosImage());
    // Both superblocks with id 4 are changed and given valid checksums, so the object map address
    // is what gets refused.
    for (u64 block : {u64{0}, AreaBlock(7)}) {
      c.device.PatchLe64(block * kBlock + 0xA0, omap);
      FixChecksum(c.device, block);
    }
    EXPECT_EQ(c.Open(), kErrCorrupt);
    EXPECT_FALSE(c.host.log.Lines().empty());
  }
}
