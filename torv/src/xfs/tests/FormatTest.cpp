// Decoding of the on-disk structures: the name hash, extent records, the
// file-type rule of directory entries and the superblock checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "XfsFixture.h"
#include "xfs/XfsFormat.h"

using namespace TORV;
using namespace TORV::Xfs;

namespace {

u32 Hash(const char* s) { return NameHash(reinterpret_cast<const u8*>(s), static_cast<u32>(std::strlen(s))); }

TEST(XfsFormat, NameHashFollowsTheGroupAndTailRules) {
  EXPECT_EQ(Hash(""), 0u);
  EXPECT_EQ(Hash("a"), 0x61u);
  EXPECT_EQ(Hash("ab"), (0x61u << 7) ^ 0x62u);
  EXPECT_EQ(Hash("abc"), 0x187163u);
  EXPECT_EQ(Hash("abcd"), (0x61u << 21) ^ (0x62u << 14) ^ (0x63u << 7) ^ 0x64u);
  const u32 first = (0x61u << 21) ^ (0x62u << 14) ^ (0x63u << 7) ^ 0x64u;
  const u32 rotated = (first << 7) | (first >> 25);
  EXPECT_EQ(Hash("abcde"), 0x65u ^ rotated);
  // Bytes count as unsigned.
  const u8 high[] = {0xC3, 0xA9};
  EXPECT_EQ(NameHash(high, 2), (0xC3u << 7) ^ 0xA9u);
}

TEST(XfsFormat, ExtentRecordsSplitIntoTheirFields) {
  struct Case {
    u64 startOff, startBlock;
    u32 count;
    bool unwritten;
  } cases[] = {
      {0, 0, 1, false},
      {5, 0x1234, 0x1FFFFF, false},
      {(1ULL << 54) - 1, (1ULL << 52) - 1, 7, true},
      {1000, 0x200000000ULL, 16, true},
  };
  for (const Case& c : cases) {
    const u64 l0 = (c.unwritten ? 1ULL << 63 : 0) | (c.startOff << 9) | (c.startBlock >> 43);
    const u64 l1 = (c.startBlock << 21) | c.count;
    u8 record[16];
    for (int i = 0; i < 8; ++i) {
      record[i] = static_cast<u8>(l0 >> (56 - 8 * i));
      record[8 + i] = static_cast<u8>(l1 >> (56 - 8 * i));
    }
    const Extent e = DecodeExtent(record);
    EXPECT_EQ(e.startOff, c.startOff);
    EXPECT_EQ(e.startBlock, c.startBlock);
    EXPECT_EQ(e.count, c.count);
    EXPECT_EQ(e.unwritten, c.unwritten);
  }
}

// v4 volumes made with -m crc=0 keep the file-type byte too (features2 0x200).
TEST(XfsFormat, DirectoryEntriesCarryAFileTypeOnV5WithIncompat1OrV4WithFeatures2) {
  struct Case {
    u16 versionNum;
    u32 features2, incompat;
    bool expected;
  } cases[] = {
      {0xB4A5, 0x18A, 0x3, true},    // v5, incompat file type
      {0xB4A5, 0x18A, 0x2, false},   // v5 without it
      {0xB4B4, 0x28A, 0x0, true},    // v4 with features2 file type
      {0xB4B4, 0x08A, 0x0, false},   // v4 without
      {0x34B4, 0x28A, 0x0, false},   // v4 whose features2 is not valid
      {0xB4B4, 0x08A, 0x1, false},   // incompat means nothing on v4
  };
  for (const Case& c : cases) {
    SuperBlockInfo sb{};
    sb.versionNum = c.versionNum;
    sb.features2 = c.features2;
    sb.incompat = c.incompat;
    EXPECT_EQ(sb.HasFileType(), c.expected) << std::hex << c.versionNum << " " << c.features2 << " " << c.incompat;
  }
}

TEST(XfsFormat, SuperBlockChecksumMatchesWhatMkfsStored) {
  std::ifstream in(xfstest::ProtoImage("p5"), std::ios::binary);
  u8 raw[kSuperBytes] = {};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(raw), sizeof raw));
  const std::span<const u8, kSuperBytes> bytes(raw, kSuperBytes);
  const SuperBlockInfo sb = DecodeSuperBlock(bytes);
  EXPECT_EQ(sb.magic, kSuperMagic);
  EXPECT_TRUE(sb.IsV5());
  EXPECT_EQ(SuperBlockChecksum(bytes), sb.crc);
  raw[0x90] ^= 1;
  EXPECT_NE(SuperBlockChecksum(bytes), sb.crc);
}

}  // namespace
