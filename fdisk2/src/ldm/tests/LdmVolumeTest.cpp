/*
 * Checks the LDM volume readers against generated disk images whose bytes follow a known pattern.
 * A test takes a GenSet, builds and loads it into a LoadedSet, opens a volume by name with
 * OpenLdmVolume, and then reads, writes or maps it. The braces passed to Load or BuildAndLoad list
 * the disk indexes left out, which is how absent members are produced. A reader is released before
 * its set is loaded again or freed, and extent lists from MapLdmVolume go back through
 * FreeLdmExtents.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CPlexStripeParityRW.h"
#include "LdmFixture.h"

namespace ldmtest {
namespace {

using namespace fdisk;
using ldmgen::GenSet;

// Reads the whole volume in pieces of `chunk` bytes and checks the pattern;
// returns the first bad offset or ~0.
std::uint64_t ReadAndCheck(CLdmVolumeRW* rw, std::uint32_t chunk) {
  std::vector<std::uint8_t> buffer(chunk);
  const std::uint64_t size = rw->GetSize();
  for (std::uint64_t o = 0; o < size; o += chunk) {
    // The last piece is cut to what is left, since a read running past the volume's end is
    // refused. Read takes the offset through a const pointer, so only the loop moves it.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, size - o));
    // A failing read reports the start of its piece, so callers see it as a bad offset too.
    if (rw->Read(&o, buffer.data(), n, 0) != 0) return o;
    std::uint64_t bad = ldmgen::CheckPattern(buffer.data(), o, n);
    if (bad != ~0ULL) return bad;
  }
  return ~0ULL;
}

struct VolumeCase {
  const char* set;
  std::uint32_t sectorSize;
};

// Any name other than "simple" and "striped" falls through to the RAID-5 set, so a new set needs
// its own branch here.
GenSet MakeSet(const VolumeCase& c) {
  std::string name = c.set;
  if (name == "simple") return ldmgen::SimpleSpannedMirrorSet(c.sectorSize);
  if (name == "striped") return ldmgen::StripedSet(c.sectorSize);
  return ldmgen::Raid5Set(c.sectorSize);
}

class LdmVolumeRead : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(LdmVolumeRead, EveryVolumeReadsBackItsPattern) {
  const GenSet gen = MakeSet(GetParam());
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  // On the 4096-byte sets the 512-byte and 5632-byte pieces are not whole sectors, so this also
  // covers Read on partial sectors.
  for (const ldmgen::GenVolume& v : gen.volumes) {
    CLdmVolumeRW* rw = nullptr;
    ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume(v.name.c_str()), &rw, true), 0u) << v.name;
    // Generated sizes count 512-byte units, even in the sets with 4096-byte sectors.
    EXPECT_EQ(rw->GetSize(), v.size * 512);
    EXPECT_EQ(rw->GetSectorSize(), gen.sectorSize);
    EXPECT_TRUE(rw->IsReadOnly());
    // Whole stripes, odd pieces that cross chunk and partition ends, single sectors.
    for (std::uint32_t chunk : {65536u, 3u * 512 + 4096, 512u})
      EXPECT_EQ(ReadAndCheck(rw, chunk), ~0ULL) << v.name << " in pieces of " << chunk;
    rw->Release();
  }
  s.Free();
  // Checked after Release and Free, when anything still held from s.memory shows up as a non-zero
  // count.
  EXPECT_EQ(s.memory.Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, LdmVolumeRead,
                         ::testing::Values(VolumeCase{"simple", 512}, VolumeCase{"simple", 4096},
                                           VolumeCase{"striped", 512}, VolumeCase{"striped", 4096},
                                           VolumeCase{"raid5", 512}, VolumeCase{"raid5", 4096}),
                         [](const ::testing::TestParamInfo<VolumeCase>& p) {
                           // Gives names such as simple4096. GoogleTest needs them unique and made
                           // of letters, digits and underscores, which limits what `set` may
                           // contain.
                           return std::string(p.param.set) + std::to_string(p.param.sectorSize);
                         });

class LdmRaid5Degraded : public ::testing::TestWithParam<std::uint32_t> {};

// The images are built once and loaded again for each absent member. "Raid1" is the parity-striped
// volume of this set, not a mirror.
TEST_P(LdmRaid5Degraded, ReadsWithAnyOneMemberMissingAndFailsWithTwo) {
  const GenSet gen = ldmgen::Raid5Set(GetParam());
  LoadedSet s;
  s.Build(gen);
  for (int missing = 0; missing < 3; ++missing) {
    ASSERT_EQ(s.Load({missing}), 0u);
    CLdmVolumeRW* rw = nullptr;
    ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Raid1"), &rw, false), 0u) << missing;
    // The cast holds only because the volume is RAID-5, whose reader is a CPlexStripeParityRW.
    EXPECT_EQ(static_cast<CPlexStripeParityRW*>(rw->m_readers)->MissingColumn(), missing);
    EXPECT_EQ(ReadAndCheck(rw, 65536), ~0ULL) << "member " << missing << " missing";
    std::uint8_t block[512] = {};
    std::uint64_t at = 0;
    // The volume was opened writable, so the refusal comes from the absent member and not from
    // write protection.
    EXPECT_EQ(rw->Write(&at, block, 512, 0), ldm::kMemberMissing);
    rw->Release();
  }
  ASSERT_EQ(s.Load({0, 2}), 0u);
  // Starts as a non-null junk value, so the null check below proves that a failed open clears the
  // pointer itself.
  CLdmVolumeRW* rw = reinterpret_cast<CLdmVolumeRW*>(1);
  EXPECT_EQ(OpenLdmVolume(nullptr, s.Volume("Raid1"), &rw, true), ldm::kRaidMembersMissing);
  EXPECT_EQ(rw, nullptr);
  s.Free();
  EXPECT_EQ(s.memory.Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sectors, LdmRaid5Degraded, ::testing::Values(512u, 4096u));

TEST(LdmVolume, Raid5WriteKeepsParity) {
  const GenSet gen = ldmgen::Raid5Set(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  CLdmVolumeRW* rw = nullptr;
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Raid1"), &rw, false), 0u);
  // Chunk 1 lies in column 1 (row 0, parity in column 2).
  std::vector<std::uint8_t> data(8192);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // 69632, which is 4 KiB into the second 64 KiB chunk. The 8 KiB written end at 77824, before the
  // chunk ends at 131072, so one data column changes.
  const std::uint64_t at = 128 * 512 + 4096;
  ASSERT_EQ(rw->Write(&at, data.data(), 8192, 0), 0u);
  rw->Release();
  // With the written column gone, the data is rebuilt from the parity.
  ASSERT_EQ(s.Load({1}), 0u);
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Raid1"), &rw, true), 0u);
  std::vector<std::uint8_t> back(8192);
  ASSERT_EQ(rw->Read(&at, back.data(), 8192, 0), 0u);
  EXPECT_EQ(back, data);
  rw->Release();
}

TEST(LdmVolume, Raid5ChunkOneRebuildsFromColumnsZeroAndTwo) {
  const GenSet gen = ldmgen::Raid5Set(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen, {1}));
  CLdmVolumeRW* rw = nullptr;
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Raid1"), &rw, true), 0u);
  std::vector<std::uint8_t> chunk(65536);
  std::uint64_t at = 65536;
  ASSERT_EQ(rw->Read(&at, chunk.data(), 65536, 0), 0u);
  // Row 0 of columns 0 and 2, straight from the disks, XORed.
  const std::uint64_t base = gen.LogicalStart() * 512 + 2048 * 512;
  // Samples one byte in each 4 KiB, 16 in all; the pattern check after the loop covers the whole
  // chunk.
  for (std::size_t i = 0; i < 65536; i += 4096)
    ASSERT_EQ(chunk[i], s.Bytes(0)[base + i] ^ s.Bytes(2)[base + i]) << i;
  EXPECT_EQ(ldmgen::CheckPattern(chunk.data(), at, 65536), ~0ULL);
  rw->Release();
}

TEST(LdmVolume, StripedGeometryAndExtents) {
  const GenSet gen = ldmgen::StripedSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  CLdmVolumeRW* rw = nullptr;
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Stripe1"), &rw, true), 0u);
  // Byte 200 KiB: chunk 3, column 0, row 1, member offset 64 KiB + 8 KiB.
  LdmExtent* extents = nullptr;
  ASSERT_EQ(MapLdmVolume(rw, 200 << 10, 4096, &s.memory, nullptr, &extents), 0u);
  ASSERT_NE(extents, nullptr);
  EXPECT_EQ(extents->diskIndex, 0u);
  // 72 KiB into the member is 144 sectors of 512 bytes, counted from the partition start at 2048.
  EXPECT_EQ(extents->diskSector, gen.LogicalStart() + 2048 + (72 << 10) / 512);
  EXPECT_EQ(extents->sectorCount, 8u);
  // The 4 KiB stay inside one chunk, so a single extent describes them.
  EXPECT_EQ(extents->next, nullptr);
  FreeLdmExtents(&s.memory, extents);
  // 128 KiB from 60 KiB touch columns 0, 1 and 2.
  ASSERT_EQ(MapLdmVolume(rw, 60 << 10, 128 << 10, &s.memory, nullptr, &extents), 0u);
  // The range runs from 60 to 188 KiB: 4 KiB of chunk 0, all 64 KiB of chunk 1 and 60 KiB of chunk
  // 2, listed in volume order.
  std::vector<std::uint32_t> disks;
  for (LdmExtent* e = extents; e; e = e->next) disks.push_back(e->diskIndex);
  EXPECT_EQ(disks, (std::vector<std::uint32_t>{0, 1, 2}));
  FreeLdmExtents(&s.memory, extents);
  rw->Release();
}

TEST(LdmVolume, ExtentsOfFourKiBDisksAreInTheirOwnSectors) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(4096);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  CLdmVolumeRW* rw = nullptr;
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Volume2"), &rw, true), 0u);
  LdmExtent* extents = nullptr;
  ASSERT_EQ(MapLdmVolume(rw, 0, rw->GetSize(), &s.memory, nullptr, &extents), 0u);
  ASSERT_NE(extents, nullptr);
  ASSERT_NE(extents->next, nullptr);
  // Partition start 4096 units = 512 sectors of 4096 bytes past the logical start (256).
  EXPECT_EQ(extents->diskSector, 256u + 512u);
  // 256 sectors of 4096 bytes are 1 MiB, or 2048 units of 512 bytes. The spanned volume goes on at
  // the logical start of disk 1.
  EXPECT_EQ(extents->sectorCount, 256u);
  EXPECT_EQ(extents->next->diskIndex, 1u);
  EXPECT_EQ(extents->next->diskSector, 256u);
  EXPECT_EQ(extents->next->sectorCount, 192u);
  FreeLdmExtents(&s.memory, extents);
  // A request that does not start on a 4096-byte sector is refused.
  ClearLog();
  // `extents` still holds the address of the freed list, so the null check below shows that a
  // refused request resets it. In the log text, 200 is 512 in hexadecimal and 8 is 4096 / 512.
  EXPECT_EQ(MapLdmVolume(rw, 512, 4096, &s.memory, nullptr, &extents), ldm::kInvalid);
  EXPECT_EQ(extents, nullptr);
  EXPECT_TRUE(LogContains("Notaligned rw request 200,8"));
  rw->Release();
  s.Free();
  EXPECT_EQ(s.memory.Live(), 0);
}

TEST(LdmVolume, MirrorReadsFromTheOtherPlexAndSpannedFailsOnTheMissingDisk) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  s.Build(gen);
  // Either disk alone must be enough to read the whole mirror.
  for (int missing : {0, 1}) {
    ASSERT_EQ(s.Load({missing}), 0u);
    CLdmVolumeRW* rw = nullptr;
    ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Volume3"), &rw, true), 0u);
    EXPECT_EQ(ReadAndCheck(rw, 65536), ~0ULL) << missing;
    rw->Release();
  }
  ASSERT_EQ(s.Load({1}), 0u);
  CLdmVolumeRW* rw = nullptr;
  // Unlike a striped volume, a spanned one opens with a member absent; only reads that touch the
  // absent part fail.
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Volume2"), &rw, true), 0u);
  std::vector<std::uint8_t> buffer(4096);
  std::uint64_t at = 0;
  EXPECT_EQ(rw->Read(&at, buffer.data(), 4096, 0), 0u);
  // The first partition holds 2048 units, so half of the 4 KiB lies on disk 0 and half on disk 1.
  // The read fails as a whole.
  at = 2048 * 512 - 2048;  // crosses onto the absent disk
  EXPECT_EQ(rw->Read(&at, buffer.data(), 4096, 0), ldm::kMemberMissing);
  rw->Release();
}

TEST(LdmVolume, RangeChecksAndWriteProtection) {
  const GenSet gen = ldmgen::SimpleSpannedMirrorSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen));
  CLdmVolumeRW* rw = nullptr;
  EXPECT_EQ(OpenLdmVolume(nullptr, nullptr, &rw, true), ldm::kInvalid);
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Volume1"), &rw, true), 0u);
  std::vector<std::uint8_t> buffer(4096);
  // The last 4 KiB, ending exactly at the volume's end; adding 1 below pushes the range one byte
  // past it.
  std::uint64_t at = rw->GetSize() - 4096;
  EXPECT_EQ(rw->Read(&at, buffer.data(), 4096, 0), 0u);
  // A read hint names a range and no buffer: it is taken, inside the volume only.
  EXPECT_EQ(rw->Read(&at, nullptr, 4096, api::IDeviceRWBlock::kReadHint), 0u);
  at += 1;
  EXPECT_EQ(rw->Read(&at, buffer.data(), 4096, 0), ldm::kInvalid);
  EXPECT_EQ(rw->Read(&at, nullptr, 4096, api::IDeviceRWBlock::kReadHint), ldm::kInvalid);
  at = 0;
  // Without the hint flag a null buffer is refused, even for a range inside the volume.
  EXPECT_EQ(rw->Read(&at, nullptr, 4096, 0), ldm::kInvalid);
  EXPECT_EQ(rw->Write(&at, buffer.data(), 512, 0), ldm::kReadOnly);
  EXPECT_EQ(rw->IoControl(1, nullptr, 0, nullptr, 0, nullptr), ldm::kNotSupported);
  rw->Release();
  // A writable reader writes every plex of a mirror.
  ASSERT_EQ(OpenLdmVolume(nullptr, s.Volume("Volume3"), &rw, false), 0u);
  std::memset(buffer.data(), 0x5A, 512);
  ASSERT_EQ(rw->Write(&at, buffer.data(), 512, 0), 0u);
  // `at` is still 0, so the write lands on the first byte of each plex: 8192 units past the
  // logical start on disk 0, 4096 units on disk 1.
  const std::uint64_t base = gen.LogicalStart() * 512;
  EXPECT_EQ(s.Bytes(0)[base + 8192 * 512], 0x5A);
  EXPECT_EQ(s.Bytes(1)[base + 4096 * 512], 0x5A);
  rw->Release();
}

TEST(LdmVolume, StripedMemberMissingOrMixedSectorSizesFailToOpen) {
  const GenSet gen = ldmgen::StripedSet(512);
  LoadedSet s;
  ASSERT_TRUE(s.BuildAndLoad(gen, {2}));
  CLdmVolumeRW* rw = nullptr;
  EXPECT_EQ(OpenLdmVolume(nullptr, s.Volume("Stripe1"), &rw, true), ldm::kNotConnected);
  EXPECT_TRUE(LogContains("\"Disk3-01\", index 2 of STRIPE is not connected"));
  // All disks are present this time, so only the sector size can make the open fail.
  ASSERT_EQ(s.Load(), 0u);
  // Changed straight in the loaded database: a shift of 12 means 4096-byte sectors, while the
  // other members keep 512.
  s.Db()->m_disks[1]->m_shift = 12;
  EXPECT_EQ(OpenLdmVolume(nullptr, s.Volume("Stripe1"), &rw, true), ldm::kSectorSizeMismatch);
  EXPECT_EQ(rw, nullptr);
}

}  // namespace
}  // namespace ldmtest
