/*
 * Exercises ResizeMoveLdmVolume on generated disk sets held by a LoadedSet. Each test builds
 * images with ldmgen, loads them, calls the resize and checks the returned status, the values in
 * out, the log or the write counters. With the fourth argument true the tests expect an answer
 * about limits and no writes; with false they expect changes that are still there after Load() has
 * read the disks again. Volumes are looked up anew with s.Volume() after such a reload.
 */
#include <gtest/gtest.h>

#include <limits>

#include "LdmFixture.h"
#include "LdmResize.h"

namespace ldmtest {
namespace {

using namespace fdisk;

// Partition starts in plex order, so a mirror gives one entry per copy: Volume3 yields {8192,
// 4096} before any move.
std::vector<std::uint64_t> Starts(CLdmVolume* v) {
  std::vector<std::uint64_t> starts;
  for (CLdmPlex* plex : v->m_plexes)
    for (CLdmPartition* part : plex->m_partitions) starts.push_back(part->m_start);
  return starts;
}

TEST(LdmResize, LimitsComeFromTheNeighbours) {
  const ldmgen::GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  const std::uint64_t logicalUnits = gen.LogicalSize();
  struct Case {
    const char* volume;
    // False passes a null request, which asks for the largest size at the present start; otherwise
    // the request is cut down to the room that is there.
    bool hasRequest;
    LdmResizeRequest request;
    LdmResizeRequest expected;
  } cases[] = {
      // Volume1 [0, 2048) on Disk1, next partition at 4096.
      {"Volume1", false, {}, {0, 4096 * 512}},
      {"Volume1", true, {0, 3000 * 512}, {0, 3000 * 512}},
      {"Volume1", true, {0, 9000 * 512}, {0, 4096 * 512}},
      // Volume3 is mirrored: Disk1 at 8192 (previous partition ends at 6144),
      // Disk2 at 4096 (previous ends at 1536); the smaller room wins.
      {"Volume3", true, {-1024 * 512, 1024 * 512}, {-1024 * 512, 1024 * 512}},
      {"Volume3", true, {-4096 * 512, 1024 * 512}, {-2048 * 512, 1024 * 512}},
      {"Volume3", false, {}, {0, (logicalUnits - 8192) * 512}},
      // Volume2 spans Disk1 [4096, 6144) and Disk2 [0, 1536): only the last grows.
      {"Volume2", true, {0, 5000 * 512}, {0, 5000 * 512}},
      {"Volume2", true, {0, 9000 * 512}, {0, (2048 + 4096) * 512}},
  };
  for (const Case& c : cases) {
    // Starts with nonzero values, so an expected startDelta of 0 shows that the call wrote it.
    LdmResizeRequest out{1, 1};
    EXPECT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume(c.volume), c.hasRequest ? &c.request : nullptr, true, &out), 0u)
        << c.volume;
    EXPECT_EQ(out.startDelta, c.expected.startDelta) << c.volume << " " << c.request.size;
    EXPECT_EQ(out.size, c.expected.size) << c.volume << " " << c.request.size;
  }
  // Asking for limits must leave the disk untouched.
  EXPECT_EQ(s.devices[0]->Writes(), 0);
}

TEST(LdmResize, ExtentsNoDiskCanHoldAreRefusedWhenTheDatabaseIsRead) {
  // "Small" [8, 16) lies inside "Big", as only a damaged database has it: a move
  // of Small starts at Big's end. Extents are turned into byte offsets and signed
  // moves, so the largest one that loads still gives defined results.
  constexpr std::uint64_t kMax = ldm::kMaxUnits;
  struct Case {
    const char* what;
    // In the wrapping case 8 + (2^64 - 5) gives 3, so a check of the end alone would let Big
    // through. A smallVolumeOffset of 0 leaves Small with a single part.
    std::uint64_t bigStart, bigSize, smallVolumeOffset;
    bool loads;
  } cases[] = {
      {"Big ends at the largest extent", 0, kMax, 0, true},
      {"Big ends one unit beyond", 0, kMax + 1, 0, false},
      {"Big starts far beyond", 1ull << 57, 8, 0, false},
      {"Big's size wraps its end around", 8, ~0ull - 4, 0, false},
      {"Small's second part lies far beyond in its volume", 0, 8, 1ull << 60, false},
  };
  for (const Case& c : cases) {
    ldmgen::GenSet gen;
    gen.disks = {{"Disk1", u""}};
    // Volume sizes of 0 keep the generator from writing patterns into the extents.
    gen.volumes.push_back({"Big", 0, {{"Big-01", ldmgen::GenLayout::Concat, 0, {{"Disk1-01", 0, c.bigStart, 0, c.bigSize, 0}}}}, "", 7});
    ldmgen::GenPlex small{"Small-01", ldmgen::GenLayout::Concat, 0, {{"Disk1-02", 0, 8, 0, 8, 0}}};
    if (c.smallVolumeOffset) small.parts.push_back({"Disk1-03", 0, 64, c.smallVolumeOffset, 8, 0});
    gen.volumes.push_back({"Small", 0, {small}, "", 7});
    LoadedSet s;
    s.Build(gen);
    // Drops what Build logged, so the text looked for below comes from Load.
    ClearLog();
    const Status loaded = s.Load();
    if (!c.loads) {
      // A failed status or a missing database both count as refusal, but the log must name the
      // extent as the reason.
      EXPECT_TRUE(loaded != 0 || !s.Db()) << c.what;
      EXPECT_TRUE(LogContains("lies beyond any disk")) << c.what;
      continue;
    }
    ASSERT_EQ(loaded, 0u) << c.what;
    ASSERT_NE(s.Db(), nullptr) << c.what;
    LdmResizeRequest out{1, 1};
    EXPECT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Small"), nullptr, true, &out), ldm::kInvalid) << c.what;
    // The lowest signed delta has no positive counterpart and the size is the largest unsigned
    // value, so plain negation or addition would overflow.
    const LdmResizeRequest far{std::numeric_limits<std::int64_t>::min(), ~0ull};
    EXPECT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Small"), &far, true, &out), ldm::kInvalid) << c.what;
    EXPECT_EQ(s.devices[0]->Writes(), 0) << c.what;
  }
}

TEST(LdmResize, AppliedChangesSurviveReload) {
  const ldmgen::GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  LdmResizeRequest grow{0, 3072 * 512}, out{};
  ASSERT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Volume1"), &grow, false, &out), 0u);
  // On Disk2 the copy goes from 4096 to 3072, which is free because Disk2-01 still ends at 1536 at
  // this point.
  LdmResizeRequest move{-1024 * 512, 1024 * 512};
  ASSERT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Volume3"), &move, false, &out), 0u);
  // 1024 units fit into the first part of 2048, so the second part, Disk2-01, is dropped
  // altogether.
  LdmResizeRequest shrink{0, 1024 * 512};
  ASSERT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Volume2"), &shrink, false, &out), 0u);
  // 0xe00 is the old size, 2048 + 1536 = 3584 units; 0x400 is the 1024 asked for.
  EXPECT_TRUE(LogContains("ResizeAndMove ldm volume \"Volume2\": 0xe00 => 0 0x400 (512 byte blocks)"));

  ASSERT_EQ(s.Load(), 0u);
  CLdmVolume* v1 = s.Volume("Volume1");
  EXPECT_EQ(v1->m_size, 3072);
  EXPECT_EQ(v1->m_plexes[0]->m_partitions[0]->m_size, 3072u);
  EXPECT_EQ(Starts(s.Volume("Volume3")), (std::vector<std::uint64_t>{7168, 3072}));
  CLdmVolume* v2 = s.Volume("Volume2");
  EXPECT_EQ(v2->m_size, 1024);
  ASSERT_EQ(v2->m_plexes[0]->m_partitions.Count(), 1u);
  EXPECT_EQ(v2->m_plexes[0]->m_childCount, 1u);
  // The set starts with five partitions, and the shrink removed one.
  EXPECT_EQ(s.Db()->m_partitions.Count(), 4u);
  // Disk2 now has free space where Disk2-01 was.
  CLdmDisk* d2 = s.Db()->m_diskRecords[1];
  ASSERT_GE(d2->m_partitions.Count(), 2u);
  EXPECT_TRUE(d2->m_partitions[0]->IsFree());
  // The gap reaches from 0 up to the moved copy of Volume3 at 3072, not just over the 1536 units
  // of Disk2-01.
  EXPECT_EQ(d2->m_partitions[0]->m_size, 3072u);
}

TEST(LdmResize, StripedVolumeGrowsByWholeRows) {
  const ldmgen::GenSet gen = ldmgen::StripedSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  // Three columns with a stripe of 128 units make rows of 384. 6144 units are 16 rows, so each
  // column grows from 1152 to 16 * 128 = 2048.
  LdmResizeRequest request{0, 3 * 2048 * 512}, out{};
  ASSERT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Stripe1"), &request, false, &out), 0u);
  EXPECT_EQ(out.size, 3u * 2048 * 512);
  ASSERT_EQ(s.Load(), 0u);
  for (CLdmPartition* part : s.Volume("Stripe1")->m_plexes[0]->m_partitions) EXPECT_EQ(part->m_size, 2048u);
}

TEST(LdmResize, RefusedWithoutAllDisksOrWhenTheDatabaseChanged) {
  const ldmgen::GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  // The group is loaded incomplete, so even a query for limits is refused.
  ASSERT_TRUE(s.BuildAndLoad(gen, {1}));
  LdmResizeRequest request{0, 3000 * 512};
  EXPECT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Volume1"), &request, true, nullptr), ldm::kNotConnected);
  EXPECT_TRUE(LogContains("Group state (3) does not allow to modify it"));

  ASSERT_EQ(s.Load(), 0u);
  // Another writer changed the database since it was loaded.
  const std::size_t vmdb = (gen.ConfigStart() + gen.VmdbStart()) * 512;
  // Byte 7 is the low byte of the last slot number in the VMDB header. It changes on disk 0 after
  // loading, and the call must notice this before it writes to the other disk.
  s.Bytes(0)[vmdb + 7] ^= 1;
  EXPECT_EQ(ResizeMoveLdmVolume(nullptr, s.Volume("Volume1"), &request, false, nullptr), ldm::kInvalid);
  EXPECT_TRUE(LogContains("Ldm changed suddenly"));
  EXPECT_EQ(s.devices[1]->Writes(), 0);
}

}  // namespace
}  // namespace ldmtest
