// The images tools/apfs-fixtures/make-generated edits from mkapfs containers: several
// volumes, volume flags, a checkpoint map in several blocks, and damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "TreeListing.h"
#include "apfs/CApfsSpaceManager.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/Status.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// Descriptor area of an mkapfs container: base block 1. The first checkpoint is map + superblock
// at indices 0-1; a checkpoint added by the generator starts at index 2.
constexpr u64 kMkapfsArea = 1;

}  // namespace

TEST(ApfsGeneratedImage, VolumesAreCountedAndNamed) {
  struct Case {
    const char* image;
    std::vector<const char*> names;
  } cases[] = {
      {"gen-two-volumes", {"First", "Second"}},
      {"gen-three-volumes", {"First", "Second", "Third"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Mount m(FixtureImage(c.image));
    ASSERT_EQ(m.Open(), kOk);
    CApfsSuperBlock* sb = m.Container();
    ASSERT_EQ(sb->VolumeCount(), c.names.size());
    for (u32 i = 0; i < c.names.size(); ++i) {
      ASSERT_NE(sb->Volume(i), nullptr) << i;
      EXPECT_STREQ(sb->Volume(i)->Name(), c.names[i]);
    }
    EXPECT_STREQ(m.fs->GetVolumeName(nullptr), "First");
    EXPECT_TRUE(m.host.log.Contains("Apfs container has " + std::to_string(c.names.size()) + " volumes"));
  }
}

TEST(ApfsGeneratedImage, EncryptedOrSealedFirstVolumeIsRefused) {
  // Without a secret (or the means to read keys) an encrypted volume is
  // locked; a sealed one is not supported.
  struct Case {
    const char* image;
    Status status;
    const char* line;
  } cases[] = {
      {"gen-encrypted-first", kErrVolumeLocked, "is encrypted and locked"},
      {"gen-sealed-first", kErrNotSupported, "is sealed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Mount m(FixtureImage(c.image));
    EXPECT_EQ(m.Open(), c.status);
    EXPECT_EQ(m.flags & kInitFlagUnsupportedFeatures, kInitFlagUnsupportedFeatures);
    EXPECT_TRUE(m.host.log.Contains(c.line));
  }
}

TEST(ApfsGeneratedImage, EncryptedSecondVolumeLeavesTheFirstServed) {
  Mount m(FixtureImage("gen-encrypted-second"));
  ASSERT_EQ(m.Open(), kOk);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_STREQ(m.fs->GetVolumeName(nullptr), "Open");
  EXPECT_EQ(m.Container()->VolumeCount(), 2);
  ASSERT_NE(m.fs->Root(), nullptr);
}

TEST(ApfsGeneratedImage, CheckpointWhoseMapSpansFourBlocks) {
  // Checkpoint 2: map blocks at indices 2-5 (one entry each, the space manager in the second),
  // superblock at index 6; block 0 is its copy.
  Container c(FixtureImage("gen-checkpoint-map-blocks"));
  ASSERT_EQ(c.Open(), kOk);
  EXPECT_EQ(c.sb->Container().header.xid, 2u);
  EXPECT_EQ(c.sb->CheckpointMapBlock(), kMkapfsArea + 2);
  EXPECT_EQ(c.sb->CheckpointSuperBlock(), kMkapfsArea + 6);
  ASSERT_NE(c.sb->SpaceManager(), nullptr);
  // mkapfs leaves 387,184 of 393,216 blocks free; the second volume takes 6.
  EXPECT_EQ(c.sb->SpaceManager()->RecordedFreeBlocks(), 387184u - 6u);
}

TEST(ApfsGeneratedImage, DamagedCheckpoints) {
  struct Case {
    const char* image;
    u64 xid;  // of the checkpoint used
    u64 superBlock;
  } cases[] = {
      // Checkpoint 2's superblock has a bad checksum: checkpoint 1 is used.
      {"gen-bad-newest-checksum", 1, kMkapfsArea + 1},
      // Checkpoint 2 names itself as the next one: the walk ends at it.
      {"gen-looping-checkpoint", 2, kMkapfsArea + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Container container(FixtureImage(c.image));
    ASSERT_EQ(container.Open(), kOk);
    EXPECT_EQ(container.sb->Container().header.xid, c.xid);
    EXPECT_EQ(container.sb->CheckpointSuperBlock(), c.superBlock);
    EXPECT_EQ(container.sb->VolumeCount(), 2);
  }
}

TEST(ApfsGeneratedImage, DamagedImagesEndWithAStatus) {
  struct Case {
    const char* image;
    Status status;
    const char* line;
  } cases[] = {
      // The root index node's only child is the root itself.
      {"gen-tree-loop", kErrCorrupt, "B-tree node"},
      // The first volume's root node is mapped past the end of the container.
      {"gen-block-out-of-range", kErrCorrupt, "is outside the container"},
      // The image ends inside the first volume's objects.
      {"gen-truncated", kErrInvalidArgument, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Mount m(FixtureImage(c.image));
    EXPECT_EQ(m.Open(), c.status);
    EXPECT_EQ(m.flags & kInitFlagUnsupportedFeatures, 0u);
    if (c.line) {
      EXPECT_TRUE(m.host.log.Contains(c.line));
    }
  }
}

TEST(ApfsGeneratedImage, DamageInAPopulatedVolume) {
  {
    // hello.txt's only extent lies past the end of the container: reading it fails, the rest lists.
    Mount m(FixtureImage("gen-basic-extent-out-of-range"));
    ASSERT_EQ(m.Open(), kOk);
    const std::vector<std::string> lines = apfsls::ListTree(m.fs);
    u32 hello = 0;
    for (const std::string& line : lines)
      if (line.ends_with(" hello.txt xattrs=")) {
        ++hello;
        EXPECT_NE(line.find(" read-error:a000101c "), std::string::npos) << line;
      }
    EXPECT_EQ(hello, 1u);
    EXPECT_GT(lines.size(), 3000u);
  }
  {
    // The root's last child points back at the root: the records under it cannot be reached, the
    // inodes named from the reachable part are reported and skipped, and the walk ends.
    Mount m(FixtureImage("gen-basic-child-at-parent"));
    ASSERT_EQ(m.Open(), kOk);
    const std::vector<std::string> lines = apfsls::ListTree(m.fs);
    EXPECT_GT(lines.size(), 3000u);
    for (const std::string& line : lines) EXPECT_EQ(line.find("/level10"), std::string::npos) << line;
    EXPECT_TRUE(m.host.log.Contains("B-tree node"));
    EXPECT_TRUE(m.host.log.Contains("cannot be loaded: entry skipped"));
  }
}
