// The images tools/apfs-fixtures/make-generated edits from mkapfs containers: several
// volumes, volume flags, a checkpoint map in several blocks, and damage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ApfsFixture.h"
#include "TreeListing.h"
#include "apfs/CApfsSpaceManager.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"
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

// Which volume is served when the caller names none, and what the others are listed as.
TEST(ApfsGeneratedImage, DefaultVolumeAndTheStatesOfTheOthers) {
  using S = VolumeState;
  struct Case {
    const char* image;
    Status status;  // of the mount without a named volume
    int served;     // slot
    std::vector<std::pair<S, std::string>> slots;  // state and name of each slot walked
  } cases[] = {
      {"gen-encrypted-first", kOk, 1, {{S::kLocked, "Locked"}, {S::kReadable, "Open"}}},
      {"gen-encrypted-second", kOk, 0, {{S::kReadable, "Open"}, {S::kLocked, "Locked"}}},
      // The first Data volume, though a System volume comes first.
      {"gen-mac", kOk, 1,
       {{S::kReadable, "Macintosh HD"}, {S::kReadable, "Macintosh HD - Data"}, {S::kReadable, "Preboot"},
        {S::kReadable, "Recovery"}, {S::kReadable, "VM"}}},
      // The Data volume is chosen even when locked: its refusal is what the caller hears.
      {"gen-mac-locked-data", kErrVolumeLocked, -1,
       {{S::kReadable, "Macintosh HD"}, {S::kLocked, "Macintosh HD - Data"}, {S::kReadable, "Preboot"},
        {S::kReadable, "Recovery"}, {S::kReadable, "VM"}}},
      // A deleted volume's empty slot: the one after it is still loaded.
      {"gen-hole", kOk, 0, {{S::kReadable, "First"}, {S::kAbsent, ""}, {S::kReadable, "Third"}}},
      {"gen-same-names", kOk, 0, {{S::kReadable, "First"}, {S::kReadable, "Same"}, {S::kReadable, "Same"}}},
      {"gen-bad-second-super", kOk, 0, {{S::kReadable, "First"}, {S::kDamaged, ""}, {S::kReadable, "Third"}}},
      {"gen-unknown-role", kOk, 0, {{S::kReadable, "First"}, {S::kReadable, "Odd"}}},
      // Room for three: the fourth is listed, never loaded.
      {"gen-past-limit", kOk, 0,
       {{S::kReadable, "First"}, {S::kReadable, "Second"}, {S::kReadable, "Third"}, {S::kDamaged, ""}}},
      // The first volume's root node lies past the end: the second is served instead.
      {"gen-block-out-of-range", kOk, 1, {{S::kDamaged, "First"}, {S::kReadable, "Second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Mount m(FixtureImage(c.image));
    ASSERT_EQ(m.Open(), c.status);
    CApfsSuperBlock* sb = m.Container();
    ASSERT_EQ(sb->VolumeCount(), c.slots.size());
    for (u32 i = 0; i < c.slots.size(); ++i) {
      SCOPED_TRACE(i);
      const VolumeEntry& e = sb->Entry(i);
      EXPECT_EQ(e.slot, i);
      EXPECT_EQ(e.state, c.slots[i].first);
      EXPECT_EQ(e.name, c.slots[i].second);
      // Every refused volume says why; a readable one says nothing.
      EXPECT_EQ(e.reason[0] == 0, e.state == S::kReadable || e.state == S::kAbsent) << e.reason;
    }
    if (c.status != kOk) {
      EXPECT_EQ(m.fs->Root(), nullptr);
      continue;
    }
    EXPECT_EQ(sb->ServedSlot(), static_cast<u32>(c.served));
    EXPECT_STREQ(m.fs->GetVolumeName(nullptr), c.slots[c.served].second.c_str());
    ASSERT_NE(m.fs->Root(), nullptr);
    // The root and everything under it carry the served slot in the top byte.
    EXPECT_EQ(m.fs->Root()->GetId(), (static_cast<u64>(c.served) << 56) | 2);
  }
  // The bad superblock's reason, the past-the-limit slot's, and the unknown role.
  {
    Mount m(FixtureImage("gen-bad-second-super"));
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_STREQ(m.Container()->Entry(1).reason, "superblock checksum does not match");
  }
  {
    Mount m(FixtureImage("gen-mac"));
    ASSERT_EQ(m.Open(), kOk);
    const u16 roles[] = {kRoleSystem, kRoleData, kRolePreboot, kRoleRecovery, kRoleVm};
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(m.Container()->Entry(i).role, roles[i]) << i;
  }
  {
    Mount m(FixtureImage("gen-unknown-role"));
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(m.Container()->Entry(1).role, 15u << 6);
  }
}

// Every readable volume of a container can be served by its slot, each through its own
// trees; a slot that cannot be served is refused alone, with its own status.
TEST(ApfsGeneratedImage, EachVolumeServedBySlot) {
  struct Case {
    const char* image;
    u32 slot;
    Status status;
    const char* name;
  } cases[] = {
      {"gen-mac", 2, kOk, "Preboot"},
      {"gen-mac", 4, kOk, "VM"},
      {"gen-mac", 5, kErrNotFound, nullptr},
      {"gen-mac", 99, kErrNotFound, nullptr},
      {"gen-hole", 1, kErrNotFound, nullptr},
      {"gen-hole", 2, kOk, "Third"},
      {"gen-bad-second-super", 1, kErrCorrupt, nullptr},
      {"gen-past-limit", 3, kErrCorrupt, nullptr},
      {"gen-encrypted-first", 0, kErrVolumeLocked, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " slot " + std::to_string(c.slot));
    Mount m(FixtureImage(c.image));
    m.options |= VolumeSlotOption(c.slot);
    ASSERT_EQ(m.Open(), c.status);
    // A locked volume is refused as a feature the caller cannot open.
    EXPECT_EQ((m.flags & kInitFlagUnsupportedFeatures) != 0, c.status == kErrNotSupported || c.status == kErrVolumeLocked);
    if (c.status != kOk) {
      EXPECT_EQ(m.fs->Root(), nullptr);
      continue;
    }
    EXPECT_STREQ(m.fs->GetVolumeName(nullptr), c.name);
    const u64 prefix = static_cast<u64>(c.slot) << 56;
    // Its root lists as any volume's does, each name under the served slot.
    const std::vector<std::string> lines = apfsls::ListTree(m.fs);
    EXPECT_FALSE(lines.empty());
    EXPECT_FALSE(apfsls::ListingIncomplete(lines));
    // A volume's UUID names the mount once another slot than the first is served.
    u32 length = 0;
    const u8* id = m.fs->GetVolumeId(&length);
    ASSERT_EQ(length, 16u);
    EXPECT_EQ(std::memcmp(id, m.Container()->Entry(c.slot).uuid, 16), 0);
    // Ids of the slot open; those of another volume of the container do not.
    CFSObject* object = nullptr;
    ASSERT_EQ(m.fs->OpenById(prefix | 2, &object, 0), kOk);
    object->Release();
    EXPECT_EQ(m.fs->OpenById(2, &object, 0), kErrNotFound);
  }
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

TEST(ApfsGeneratedImage, APopulatedSecondVolumeReadsThroughItsOwnMaps) {
  // Slot 1's object map names slot 0's tree nodes, its root node a copy: both list alike,
  // the second with every id under its own slot.
  std::vector<std::string> listings[2];
  for (u32 slot : {0u, 1u}) {
    SCOPED_TRACE(slot);
    Mount m(FixtureImage("gen-basic-clone"));
    m.options |= VolumeSlotOption(slot);
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_STREQ(m.fs->GetVolumeName(nullptr), slot ? "Clone" : "basic");
    listings[slot] = apfsls::ListTree(m.fs);
    EXPECT_FALSE(apfsls::ListingIncomplete(listings[slot]));
    u64 id = 0;
    ASSERT_EQ(m.fs->Root()->LookupId(kEncodingUtf8, "hello.txt", 9, &id, false), kOk);
    EXPECT_EQ(id >> 56, slot);
  }
  EXPECT_GT(listings[0].size(), 3000u);
  EXPECT_EQ(listings[0], listings[1]);
}
