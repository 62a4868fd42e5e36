// Labels, PV headers, metadata-area headers and the metadata text read from disk images.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "LvmDiscovery.h"
#include "LvmLabel.h"
#include "LvmTestSupport.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace lvmtest;

namespace {

struct SetDeleter {
  void operator()(CLvmSet* s) const { FreeLvmSet(s); }
};
using SetPtr = std::unique_ptr<CLvmSet, SetDeleter>;

std::string OneLinearVg(const std::string& pvUuid, std::uint32_t peCount = 7) {
  return VgText("vg0", Uuid("vg0"), 2048, PvSection("pv0", pvUuid, peCount),
                LvSection("lv0", Uuid("lv0"), {StripedSegment(1, 0, 4, {{"pv0", 2}})}));
}

class LvmLabelTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLog(); }
  Status Discover(testhost::MemBlockDevice& disk, SetPtr* out, std::uint64_t offset = 0,
                  std::uint64_t length = 0) {
    LvmCandidate c;
    c.disk = &disk;
    c.offset = offset;
    c.length = length ? length : disk.GetSize();
    CLvmSet* set = nullptr;
    const Status s = DiscoverLvm(&c, 1, &memory, nullptr, &set);
    out->reset(set);
    return s;
  }
  testhost::HeapMemory memory;
};

TEST_F(LvmLabelTest, ChecksumAndUuidText) {
  EXPECT_EQ(LvmLabelCrc(nullptr, 0), 0xF597A6CFu);
  // Value from a label written by lvm2 is checked by the fixture test; here
  // the two nibble steps per byte must equal a bitwise reflected CRC step.
  const std::uint8_t data[] = {'L', 'V', 'M', 0, 0xFF, 0x80};
  std::uint32_t crc = 0xF597A6CF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  EXPECT_EQ(LvmLabelCrc(data, sizeof data), crc);

  char text[39];
  ASSERT_TRUE(FormatLvmUuid("0123456789abcdefghijklmnopqrstuv", text, sizeof text));
  EXPECT_STREQ(text, "012345-6789-abcd-efgh-ijkl-mnop-qrstuv");
  EXPECT_FALSE(FormatLvmUuid("0123456789abcdefghijklmnopqrstuv", text, 38));

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"012345-6789-abcd-efgh-ijkl-mnop-qrstuv", true},
      {"0123456789abcdefghijklmnopqrstuv", true},
      {"--0123456789ABCDEFGHIJKLMNOPQRST!#--", true},
      {"012345-6789-abcd-efgh-ijkl-mnop-qrstu", false},    // 31
      {"012345-6789-abcd-efgh-ijkl-mnop-qrstuvw", false},  // 33
      {"012345-6789-abcd-efgh-ijkl-mnop-qrst_v", false},   // bad character
  };
  for (const Case& c : cases) {
    char out[33];
    EXPECT_EQ(ParseLvmUuid(c.text, static_cast<u32>(std::strlen(c.text)), out), c.ok) << c.text;
  }
}

TEST_F(LvmLabelTest, LabelMustSitInTheSectorItNames) {
  std::vector<std::uint8_t> bytes(64 << 10);
  PvLayout pv{.uuid = Uuid("pv0"), .deviceSize = bytes.size()};
  WriteLabel(bytes, 0, pv);
  testhost::MemBlockDevice disk(bytes);
  std::uint8_t label[512];
  ASSERT_TRUE(FindLvmLabel(&disk, 0, &memory, label));
  EXPECT_EQ(std::memcmp(label, bytes.data() + 512, 512), 0);
  // The offset is rounded down to a whole sector.
  EXPECT_TRUE(FindLvmLabel(&disk, 100, &memory, nullptr));

  // The same label moved to sector 1 but claiming sector 0 is no label.
  std::vector<std::uint8_t> moved(64 << 10);
  pv.labelSector = 0;
  WriteLabel(moved, 0, pv);
  std::memmove(moved.data() + 512, moved.data(), 512);
  std::memset(moved.data(), 0, 512);
  testhost::MemBlockDevice movedDisk(moved);
  EXPECT_FALSE(FindLvmLabel(&movedDisk, 0, &memory, nullptr));

  // A damaged checksum, and a disk with 4096-byte sectors.
  bytes[512 + 100] ^= 1;
  testhost::MemBlockDevice damaged(bytes);
  EXPECT_FALSE(FindLvmLabel(&damaged, 0, &memory, nullptr));
  bytes[512 + 100] ^= 1;
  testhost::MemBlockDevice big(bytes, 4096);
  EXPECT_FALSE(FindLvmLabel(&big, 0, &memory, nullptr));
  EXPECT_EQ(memory.Live(), 0);
}

TEST_F(LvmLabelTest, PvHeaderAreas) {
  std::vector<std::uint8_t> bytes(4096);
  PvLayout pv{.uuid = Uuid("pv0"), .deviceSize = 1 << 30};
  WriteLabel(bytes, 0, pv);
  LvmPvHeader h;
  ASSERT_EQ(DecodeLvmPvHeader(bytes.data() + 512, &h), 0u);
  EXPECT_EQ(std::string(h.uuid), pv.uuid);
  EXPECT_EQ(h.deviceSize, 1u << 30);
  EXPECT_EQ(h.dataOffset, 1u << 20);
  EXPECT_EQ(h.dataSize, 0u);
  ASSERT_EQ(h.mdaCount, 1u);
  EXPECT_EQ(h.mdaOffset[0], 4096u);

  // No metadata area (pvcreate --metadatacopies 0) and two of them are both valid.
  pv.withMda = false;
  WriteLabel(bytes, 0, pv);
  ASSERT_EQ(DecodeLvmPvHeader(bytes.data() + 512, &h), 0u);
  EXPECT_EQ(h.mdaCount, 0u);
  pv.withMda = true;
  WriteLabel(bytes, 0, pv);
  TORV::StoreLe64(bytes.data() + 512 + 32 + 88, 0x3FF000);
  TORV::StoreLe64(bytes.data() + 512 + 32 + 96, 0x1000);
  ASSERT_EQ(DecodeLvmPvHeader(bytes.data() + 512, &h), 0u);
  EXPECT_EQ(h.mdaCount, 2u);

  // Two data areas are refused, as is a header pushed to the sector's end.
  TORV::StoreLe64(bytes.data() + 512 + 32 + 56, 0x200000);
  EXPECT_EQ(DecodeLvmPvHeader(bytes.data() + 512, &h), 0xA0001001u);
  WriteLabel(bytes, 0, pv);
  TORV::StoreLe32(bytes.data() + 512 + 20, 480);
  EXPECT_EQ(DecodeLvmPvHeader(bytes.data() + 512, &h), 0xA0001001u);
}

TEST_F(LvmLabelTest, WholeDiskPvWithDataAreaToTheEnd) {
  std::vector<std::uint8_t> bytes(8 << 20);
  PvLayout pv{.uuid = Uuid("pv0"), .deviceSize = bytes.size()};
  WriteLabel(bytes, 0, pv);
  WriteMetadata(bytes, 0, pv, OneLinearVg(pv.uuid));
  testhost::MemBlockDevice disk(bytes);
  SetPtr set;
  ASSERT_EQ(Discover(disk, &set), 0u);
  ASSERT_TRUE(set->devices);
  // Data size 0 in the PV header: the data area runs to the PV's end.
  EXPECT_EQ(set->devices->dataOffset, 1u << 20);
  EXPECT_EQ(set->devices->dataSize, (8u << 20) - (1u << 20));
  EXPECT_EQ(set->devices->devSize, (8u << 20) / 512);
  ASSERT_TRUE(set->groups);
  EXPECT_STREQ(set->groups->name, "vg0");
  EXPECT_TRUE(Logged("LvmDevice: " + Dashed(pv.uuid) + ", disk 0, off 0x0 (0x0), size 0x800000 (0x4000)"));
  EXPECT_TRUE(Logged("--- Volume group ---"));
}

TEST_F(LvmLabelTest, TextWrappingAroundTheAreaEndIsJoined) {
  // A small metadata area whose text, of a size that is no multiple of 512,
  // starts near the area's end and continues right after the header.
  std::vector<std::uint8_t> bytes(8 << 20);
  PvLayout pv{.uuid = Uuid("pv0"), .deviceSize = bytes.size(), .mdaSize = 8192};
  std::string text = OneLinearVg(pv.uuid);
  text.resize(0x8b5, ' ');
  text.back() = '\0';
  WriteLabel(bytes, 0, pv);
  WriteMetadata(bytes, 0, pv, text, 8192 - 1024);
  testhost::MemBlockDevice disk(bytes);
  SetPtr set;
  ASSERT_EQ(Discover(disk, &set), 0u);
  ASSERT_TRUE(set->groups);
  EXPECT_STREQ(set->groups->lvs->name, "lv0");

  // The same area with a broken text checksum fails the whole discovery.
  bytes[4096 + 512 + 10] ^= 0x20;
  testhost::MemBlockDevice broken(bytes);
  EXPECT_EQ(Discover(broken, &set), 0xA0001001u);
  EXPECT_FALSE(set);
  EXPECT_TRUE(Logged("checksum"));
  EXPECT_EQ(memory.Live(), 0);
}

TEST_F(LvmLabelTest, PvsWithoutUsableMetadataAddNoGroup) {
  std::vector<std::uint8_t> bytes(4 << 20);
  PvLayout pv{.uuid = Uuid("pv0"), .deviceSize = bytes.size()};
  WriteLabel(bytes, 0, pv);
  // A PV in no VG: a valid header with no text.
  WriteMetadata(bytes, 0, pv, "");
  {
    testhost::MemBlockDevice disk(bytes);
    SetPtr set;
    ASSERT_EQ(Discover(disk, &set), 0u);
    EXPECT_TRUE(set->devices);
    EXPECT_FALSE(set->groups);
  }
  // A damaged area header is passed over.
  WriteMetadata(bytes, 0, pv, OneLinearVg(pv.uuid));
  bytes[4096 + 30] ^= 1;
  {
    testhost::MemBlockDevice disk(bytes);
    SetPtr set;
    ASSERT_EQ(Discover(disk, &set), 0u);
    EXPECT_FALSE(set->groups);
  }
  // A text that does not fit the area fails.
  bytes[4096 + 30] ^= 1;
  TORV::StoreLe64(bytes.data() + 4096 + 48, 0x200000);
  TORV::StoreLe32(bytes.data() + 4096, LvmLabelCrc(bytes.data() + 4096 + 4, 508));
  {
    testhost::MemBlockDevice disk(bytes);
    SetPtr set;
    EXPECT_EQ(Discover(disk, &set), 0xA0001001u);
  }
}

TEST_F(LvmLabelTest, PvInsideAPartitionAndMetadataOnTwoPvs) {
  // Two partitions of one disk, each a PV of the same VG carrying the metadata.
  std::vector<std::uint8_t> bytes(20 << 20);
  const std::uint64_t p0 = 1 << 20, p1 = 10 << 20, plen = 8 << 20;
  PvLayout a{.uuid = Uuid("pva"), .deviceSize = plen};
  PvLayout b{.uuid = Uuid("pvb"), .deviceSize = plen};
  const std::string text = VgText("vg0", Uuid("vg0"), 2048,
                                  PvSection("pv0", a.uuid, 3) + PvSection("pv1", b.uuid, 3),
                                  LvSection("lv0", Uuid("lv0"), {StripedSegment(1, 0, 6, {{"pv0", 0}, {"pv1", 0}})}));
  for (auto [pv, base] : {std::pair{a, p0}, std::pair{b, p1}}) {
    WriteLabel(bytes, base, pv);
    WriteMetadata(bytes, base, pv, text);
  }
  testhost::MemBlockDevice disk(bytes);
  LvmCandidate c[2];
  c[0] = {&disk, 3, 1, p0, plen};
  c[1] = {&disk, 3, 1, p1, plen};
  CLvmSet* raw = nullptr;
  ASSERT_EQ(DiscoverLvm(c, 2, &memory, nullptr, &raw), 0u);
  SetPtr set(raw);
  ASSERT_TRUE(set->groups);
  EXPECT_FALSE(set->groups->next);  // the second copy is dropped
  EXPECT_EQ(set->groups->status & kVgPartial, 0u);
  const CLvmDevice* d1 = set->devices->next;
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->diskIndex, 3u);
  EXPECT_EQ(d1->partitionStyle, 1u);
  EXPECT_EQ(d1->dataOffset, p1 + (1 << 20));
  EXPECT_EQ(d1->dataSize, plen - (1 << 20));
  EXPECT_EQ(set->groups->pvs->next->device, d1);
}

}  // namespace
