// The logical-volume reader over PVs held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CLvmVolumeRW.h"
#include "LvmDiscovery.h"
#include "LvmTestSupport.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace lvmtest;

namespace {


class LvmVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLog(); }
  void TearDown() override {
    FreeLvmSet(set);
    EXPECT_EQ(memory.Live(), 0);
  }
  // PVs pv0..pv(n-1) on their own disks, one VG with the given LV sections.
  void Build(u32 pvCount, const std::string& lvs,
             const std::string& vgStatus = "[\"RESIZEABLE\", \"READ\", \"WRITE\"]") {
    std::string pvSections;
    for (u32 i = 0; i < pvCount; ++i) pvSections += PvSection("pv" + std::to_string(i), Uuid("pv" + std::to_string(i)), 15, kPvSize / 512);
    const std::string text = VgText("vg", Uuid("vg"), kExtent / 512, pvSections, lvs, vgStatus);
    std::vector<LvmCandidate> candidates;
    for (u32 i = 0; i < pvCount; ++i) {
      std::vector<std::uint8_t> bytes(kPvSize);
      PvLayout pv{.uuid = Uuid("pv" + std::to_string(i)), .deviceSize = kPvSize};
      WriteLabel(bytes, 0, pv);
      WriteMetadata(bytes, 0, pv, text);
      for (u64 off = 0; off < kPvSize - kData; off += 512) TORV::StoreLe64(bytes.data() + kData + off, Tag(i, off));
      disks.push_back(std::make_unique<testhost::MemBlockDevice>(std::move(bytes), 512, false));
      candidates.push_back({disks.back().get(), i, 0, 0, kPvSize});
    }
    ASSERT_EQ(DiscoverLvm(candidates.data(), pvCount, &memory, nullptr, &set), 0u);
    ASSERT_TRUE(set->groups);
  }
  CLvmVolumeRW* Open(const char* name, bool readOnly = true) {
    CLvmVolumeRW* v = nullptr;
    EXPECT_EQ(OpenLvmVolume(nullptr, set->groups->FindLv(name), &v, readOnly), 0u);
    return v;
  }
  // The tag of each 512-byte block read from an LV.
  std::vector<u64> ReadTags(CLvmVolumeRW* v, u64 offset, u32 bytes, Status* status = nullptr) {
    std::vector<std::uint8_t> buf(bytes);
    const Status s = v->Read(&offset, buf.data(), bytes, 0);
    if (status) *status = s;
    else EXPECT_EQ(s, 0u);
    std::vector<u64> tags;
    for (u32 i = 0; i + 512 <= bytes; i += 512) tags.push_back(TORV::LoadLe64(buf.data() + i));
    return tags;
  }
  testhost::HeapMemory memory;
  std::vector<std::unique_ptr<testhost::MemBlockDevice>> disks;
  CLvmSet* set = nullptr;
};

TEST_F(LvmVolumeTest, StripedChunksGoToTheirColumns) {
  // 2 stripes of 64 KiB, 4 extents each, starting at PE 2 of pv0 and PE 5 of pv1.
  Build(2, LvSection("s", Uuid("lvs"), {StripedSegment(1, 0, 8, {{"pv0", 2}, {"pv1", 5}}, 128)}));
  CLvmVolumeRW* v = Open("s");
  EXPECT_EQ(v->GetSize(), 8 * kExtent);
  EXPECT_EQ(v->GetSectorSize(), 512u);
  const u64 col0 = 2 * kExtent, col1 = 5 * kExtent;
  // 200 KiB: chunk 3, column 1, row 1, member offset 64 KiB + 8 KiB.
  auto tags = ReadTags(v, 200 << 10, 16 << 10);
  EXPECT_EQ(tags.front(), Tag(1, col1 + (72 << 10)));
  EXPECT_EQ(tags.back(), Tag(1, col1 + (88 << 10) - 512));
  // 128 KiB from 60 KiB: 4 KiB of column 0 row 0, 64 KiB of column 1 row 0, 60 KiB of column 0 row 1.
  tags = ReadTags(v, 60 << 10, 128 << 10);
  EXPECT_EQ(tags[0], Tag(0, col0 + (60 << 10)));
  EXPECT_EQ(tags[8], Tag(1, col1));
  EXPECT_EQ(tags[8 + 127], Tag(1, col1 + (64 << 10) - 512));
  EXPECT_EQ(tags[8 + 128], Tag(0, col0 + (64 << 10)));
  EXPECT_EQ(tags.back(), Tag(0, col0 + (124 << 10) - 512));
  // The whole LV, in pieces that straddle chunks.
  for (u64 off = 0; off < v->GetSize(); off += 96 << 10) {
    const u32 len = static_cast<u32>(std::min<u64>(96 << 10, v->GetSize() - off));
    tags = ReadTags(v, off, len);
    for (u32 i = 0; i < tags.size(); ++i) {
      const u64 at = off + i * 512ull, chunk = at / (64 << 10);
      const u64 member = chunk / 2 * (64 << 10) + at % (64 << 10);
      ASSERT_EQ(tags[i], chunk % 2 ? Tag(1, col1 + member) : Tag(0, col0 + member)) << at;
    }
  }
  v->Release();
}

TEST_F(LvmVolumeTest, LinearSegmentsAndTheLvEnd) {
  // Extents 0-2 on pv0 from PE 6, extents 3-4 on pv1 from PE 1.
  Build(2, LvSection("l", Uuid("lvl"), {StripedSegment(1, 0, 3, {{"pv0", 6}}), StripedSegment(2, 3, 2, {{"pv1", 1}})}));
  CLvmVolumeRW* v = Open("l");
  ASSERT_EQ(v->GetSize(), 5 * kExtent);
  // A read across the segment border.
  auto tags = ReadTags(v, 3 * kExtent - 1024, 2048);
  EXPECT_EQ(tags[0], Tag(0, 9 * kExtent - 1024));
  EXPECT_EQ(tags[1], Tag(0, 9 * kExtent - 512));
  EXPECT_EQ(tags[2], Tag(1, 1 * kExtent));
  EXPECT_EQ(tags[3], Tag(1, 1 * kExtent + 512));
  // Past the last segment: a read error; the hint flag moves nothing.
  u64 off = 5 * kExtent - 512;
  std::vector<std::uint8_t> buf(1024);
  EXPECT_EQ(v->Read(&off, buf.data(), 1024, 0), 0xA000100Cu);
  EXPECT_EQ(v->Read(&off, nullptr, 1024, api::IDeviceRWBlock::kReadHint), 0u);
  EXPECT_EQ(v->Verify(0, 5 * kExtent), 0u);
  EXPECT_EQ(v->Verify(off, 1024), 0xA0001001u);
  v->Release();
}

TEST_F(LvmVolumeTest, AccessRightsAndReadOnlyFlag) {
  Build(1, LvSection("ro", Uuid("lvr"), {StripedSegment(1, 0, 1, {{"pv0", 0}})}, "[\"READ\", \"VISIBLE\"]") +
               LvSection("rw", Uuid("lvw"), {StripedSegment(1, 0, 1, {{"pv0", 1}})}));
  std::vector<std::uint8_t> buf(512, 0xAB);
  u64 off = 0;
  CLvmVolumeRW* ro = Open("ro", false);
  EXPECT_EQ(ro->Read(&off, buf.data(), 512, 0), 0u);
  EXPECT_EQ(ro->Write(&off, buf.data(), 512, 0), 0xA000100Du);  // LV without WRITE
  ro->Release();

  CLvmVolumeRW* rw = Open("rw", true);
  EXPECT_EQ(rw->Write(&off, buf.data(), 512, 0), 0xA0001020u);
  const std::uint8_t two[2] = {0, 0};
  EXPECT_EQ(rw->IoControl(290, two, 2, nullptr, 0, nullptr), 0xA0001001u);
  EXPECT_TRUE(rw->IsReadOnly());
  EXPECT_EQ(rw->IoControl(513, nullptr, 0, nullptr, 0, nullptr), 0xA0001024u);
  EXPECT_EQ(rw->IoControl(290, two, 1, nullptr, 0, nullptr), 0u);
  EXPECT_FALSE(rw->IsReadOnly());
  std::fill(buf.begin(), buf.end(), 0xAB);
  EXPECT_EQ(rw->Write(&off, buf.data(), 512, 0), 0u);
  EXPECT_EQ(disks[0]->Bytes()[kData + kExtent], 0xAB);
  rw->Release();
  FreeLvmSet(set);
  set = nullptr;
  disks.clear();

  // A VG without READ cannot be read.
  Build(1, LvSection("lv", Uuid("lv"), {StripedSegment(1, 0, 1, {{"pv0", 0}})}), "[\"WRITE\"]");
  CLvmVolumeRW* v = Open("lv");
  EXPECT_EQ(v->Read(&off, buf.data(), 512, 0), 0xA000100Cu);
  v->Release();
}

TEST_F(LvmVolumeTest, MirrorImagesAreAddressedWithinTheirAreas) {
  // "m": extent 0-1 linear on pv0; extents 2-3 a mirror of two image LVs, used from their extent 1.
  const std::string rw = "[\"READ\", \"WRITE\"]";
  Build(2,
        LvSection("m", Uuid("lvm"),
                  {StripedSegment(1, 0, 2, {{"pv0", 10}}),
                   MirrorSegment(2, 2, 2, {{"m_mimage_0", 1}, {"m_mimage_1", 1}})}) +
            LvSection("m_mimage_0", Uuid("li0"), {StripedSegment(1, 0, 3, {{"pv0", 0}})}, rw) +
            LvSection("m_mimage_1", Uuid("li1"), {StripedSegment(1, 0, 3, {{"pv1", 4}})}, rw));
  CLvmVolumeRW* v = Open("m", false);
  ASSERT_EQ(v->GetSize(), 4 * kExtent);
  auto tags = ReadTags(v, 2 * kExtent - 512, 1024);
  EXPECT_EQ(tags[0], Tag(0, 11 * kExtent + kExtent - 512));
  EXPECT_EQ(tags[1], Tag(0, 1 * kExtent));  // image 0, its extent 1
  tags = ReadTags(v, 4 * kExtent - 512, 512);
  EXPECT_EQ(tags[0], Tag(0, 3 * kExtent - 512));

  // Image 0 unreadable: the read is served by image 1.
  disks[0]->FailReadsAt(kData + kExtent, 2 * kExtent);
  tags = ReadTags(v, 2 * kExtent, 1024);
  EXPECT_EQ(tags[0], Tag(1, 5 * kExtent));
  disks[0]->FailReadsAt(0, 0);

  // A write reaches both images; with one image read-only it fails.
  std::vector<std::uint8_t> buf(512, 0x5A);
  u64 off = 3 * kExtent;
  ASSERT_EQ(v->Write(&off, buf.data(), 512, 0), 0u);
  EXPECT_EQ(disks[0]->Bytes()[kData + 2 * kExtent], 0x5A);
  EXPECT_EQ(disks[1]->Bytes()[kData + 6 * kExtent], 0x5A);
  disks[1]->SetReadOnly(true);
  EXPECT_EQ(v->Write(&off, buf.data(), 512, 0), 0xA0001020u);
  v->Release();
}

TEST_F(LvmVolumeTest, StripedLvAreasAndMissingPvs) {
  // "top" stripes over two LVs, each used from its extent 1; "lost" sits on a PV without a disk.
  const std::string rw = "[\"READ\", \"WRITE\"]";
  const std::string text =
      LvSection("top", Uuid("lvt"), {StripedSegment(1, 0, 2, {{"a", 1}, {"b", 1}}, 128)}) +
      LvSection("a", Uuid("lva"), {StripedSegment(1, 0, 2, {{"pv0", 3}})}, rw) +
      LvSection("b", Uuid("lvb"), {StripedSegment(1, 0, 2, {{"pv1", 7}})}, rw) +
      LvSection("lost", Uuid("lvx"), {StripedSegment(1, 0, 1, {{"pv2", 0}})});
  // pv2 is in the metadata but on no disk.
  std::string pvs;
  for (int i = 0; i < 3; ++i) pvs += PvSection("pv" + std::to_string(i), Uuid("pv" + std::to_string(i)), 15, kPvSize / 512);
  std::vector<std::uint8_t> bytes0(kPvSize), bytes1(kPvSize);
  std::vector<LvmCandidate> c;
  const std::string vg = VgText("vg", Uuid("vg"), kExtent / 512, pvs, text);
  int i = 0;
  for (auto* bytes : {&bytes0, &bytes1}) {
    PvLayout pv{.uuid = Uuid("pv" + std::to_string(i)), .deviceSize = kPvSize};
    WriteLabel(*bytes, 0, pv);
    WriteMetadata(*bytes, 0, pv, vg);
    for (u64 off = 0; off < kPvSize - kData; off += 512) TORV::StoreLe64(bytes->data() + kData + off, Tag(i, off));
    disks.push_back(std::make_unique<testhost::MemBlockDevice>(*bytes));
    c.push_back({disks.back().get(), static_cast<u32>(i), 0, 0, kPvSize});
    ++i;
  }
  ASSERT_EQ(DiscoverLvm(c.data(), 2, &memory, nullptr, &set), 0u);
  EXPECT_TRUE(set->groups->status & kVgPartial);
  CLvmVolumeRW* v = Open("top");
  auto tags = ReadTags(v, 0, 256 << 10);
  EXPECT_EQ(tags[0], Tag(0, 4 * kExtent));                // a, extent 1
  EXPECT_EQ(tags[128], Tag(1, 8 * kExtent));              // b, extent 1
  EXPECT_EQ(tags[256], Tag(0, 4 * kExtent + (64 << 10)));  // a, row 1
  v->Release();
  v = Open("lost");
  Status s = 0;
  ReadTags(v, 0, 512, &s);
  EXPECT_EQ(s, 0x8004041Eu);
  v->Release();
}

TEST_F(LvmVolumeTest, LvAreasThatLoopEndInAnError) {
  Build(1, LvSection("x", Uuid("lvx"), {StripedSegment(1, 0, 1, {{"y", 0}})}) +
               LvSection("y", Uuid("lvy"), {StripedSegment(1, 0, 1, {{"x", 0}})}));
  CLvmVolumeRW* v = Open("x");
  Status s = 0;
  ReadTags(v, 0, 512, &s);
  EXPECT_EQ(s, 0xA0001001u);
  v->Release();
  CLvmVolumeRW* none = nullptr;
  EXPECT_EQ(OpenLvmVolume(nullptr, nullptr, &none, true), 0xA0001001u);
}

}  // namespace
