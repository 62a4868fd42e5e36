/*
 * Checks how disk GUIDs are obtained: parsed from text, generated from a drive number when the
 * disk has none, or read from a drive's layout, where a failed read must leave zeros.
 */
#include <gtest/gtest.h>

#include "mounter/items/DiskId.h"

TEST(DiskId, ParseGuidReadsCanonicalText) {
  const GUID guid = parseGuid("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(guid.Data1, 0x00112233u);
  EXPECT_EQ(guid.Data2, 0x4455);
  EXPECT_EQ(guid.Data3, 0x6677);
  const std::array<std::uint8_t, 8> data4 = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(guid.Data4, data4);
  // Too short: the zero GUID, never leftovers.
  EXPECT_TRUE(isZeroGuid(parseGuid("00112233-4455")));
  EXPECT_TRUE(isZeroGuid(parseGuid("")));
  // An LVM UUID is read position by position, the same every time.
  const std::string lvm = "Xq3Yz1-ab2C-dEf3-GhI4-jKl5-MnO6-pQr7St";
  EXPECT_EQ(parseGuid(lvm), parseGuid(lvm));
}

TEST(DiskId, GeneratedIdsAreStablePerDriveNumber) {
  EXPECT_EQ(generatedDiskId(3), generatedDiskId(3));
  EXPECT_FALSE(generatedDiskId(3) == generatedDiskId(4));
  const GUID first = generatedDiskId(0);
  // The zero tail leaves room for a partition number: the volumes of such a disk differ from it in
  // the last byte.
  EXPECT_EQ(first.Data4, (std::array<std::uint8_t, 8>{}));
  // Seed 0: the first draw is (0 * 214013 + 2531011) >> 16.
  EXPECT_EQ(first.Data1, 38u);
}

TEST(DiskId, UnreadableDriveGivesZeroNotLeftovers) {
  GUID guid;
  // The outputs start nonzero, so the zeros checked below can only come from the call.
  guid.Data1 = 7;
  std::uint32_t style = 9;
  std::uint64_t size = 5;
  EXPECT_TRUE(getDiskIdFromLayout(250, guid, style, size));
  EXPECT_TRUE(isZeroGuid(guid));
  EXPECT_EQ(style, 0u);
  EXPECT_EQ(size, 0u);
}
