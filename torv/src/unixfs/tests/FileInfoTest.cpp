/*
 * Checks the conversion between FileInfo and its fixed-size little-endian byte form, and two
 * helpers that turn Unix times and mode bits into file times and attribute flags. The layout test
 * fills a record, encodes it and reads the bytes back by absolute offset, so moving a field breaks
 * it. The helper tests run tables of input and expected result.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "unixfs/Endian.h"
#include "unixfs/FileInfo.h"

using namespace TORV;

TEST(FileInfo, EncodedLayoutIs654BytesWithFieldsInOrder) {
  FileInfo info{};
  info.id = 0x0102030405060708ULL;
  info.creationTime = 11;
  info.accessTime = 12;
  info.modificationTime = 13;
  info.changeTime = 14;
  info.allocatedSize = 4096;
  info.size = 100;
  info.validSize = 100;
  info.attributes = 0x9000010;
  info.internalFlags = 0xAABBCCDD;
  info.childCount = 3;
  info.owner = 501;
  info.group = 20;
  info.mode = 0x41ED;
  info.linkCount = 2;
  info.nameLength = 4;
  std::memcpy(info.name, "name", 4);
  // The last byte of the 540-byte name field, far past nameLength. It must land at 110 + 539 =
  // 649, right before the encoding byte at 650, so the encoder has to copy the whole field and not
  // just the four counted bytes.
  info.name[539] = 0x5A;
  info.nameEncoding = 1;

  std::array<u8, kFileInfoSize> bytes{};
  EncodeFileInfo(info, bytes);
  EXPECT_EQ(LoadLe64(&bytes[0]), info.id);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(LoadLe64(&bytes[8]), 11u);
  EXPECT_EQ(LoadLe64(&bytes[32]), 14u);
  EXPECT_EQ(LoadLe64(&bytes[40]), 4096u);
  EXPECT_EQ(LoadLe64(&bytes[48]), 100u);
  EXPECT_EQ(LoadLe32(&bytes[72]), 0x9000010u);
  EXPECT_EQ(LoadLe32(&bytes[76]), 0xAABBCCDDu);
  EXPECT_EQ(LoadLe32(&bytes[84]), 3u);
  EXPECT_EQ(LoadLe32(&bytes[88]), 501u);
  EXPECT_EQ(LoadLe32(&bytes[92]), 20u);
  EXPECT_EQ(LoadLe16(&bytes[100]), 0x41ED);
  EXPECT_EQ(LoadLe16(&bytes[102]), 2);
  EXPECT_EQ(LoadLe16(&bytes[106]), 4);
  EXPECT_EQ(std::memcmp(&bytes[110], "name", 4), 0);
  EXPECT_EQ(bytes[110 + 539], 0x5A);
  EXPECT_EQ(bytes[650], 1);
  EXPECT_EQ(bytes[651] | bytes[652] | bytes[653], 0);

  // Comparing encoded bytes avoids listing the fields again: a nonzero field that decoding dropped
  // would come out as zero here.
  const FileInfo back = DecodeFileInfo(bytes);
  std::array<u8, kFileInfoSize> again{};
  EncodeFileInfo(back, again);
  EXPECT_EQ(bytes, again);
}

TEST(FileInfo, TimeConversion) {
  struct Case {
    i64 nanos;
    u64 expected;
  };
  // The Unix epoch in 100 ns ticks since 1601: 11644473600 seconds times 10000000.
  constexpr u64 k1970 = 116444736000000000ULL;
  const Case cases[] = {
      {0, k1970},
      {999999999, k1970},                         // sub-second dropped
      {1000000000, k1970 + 10000000},
      {-1, k1970},                                // truncation toward zero
      {-1500000000, k1970 - 10000000},            // 1969-12-31 23:59:58.5 -> :59
      {1700000000LL * 1000000000LL, (1700000000ULL + 11644473600ULL) * 10000000ULL},
      {std::numeric_limits<i64>::max(), (9223372036ULL + 11644473600ULL) * 10000000ULL},
      {std::numeric_limits<i64>::min(), (11644473600ULL - 9223372036ULL) * 10000000ULL},  // 1677
  };
  for (const Case& c : cases) EXPECT_EQ(UnixNanosToFileTime(c.nanos), c.expected) << c.nanos;
}

TEST(FileInfo, AttributesFromMode) {
  struct Case {
    u16 mode;
    u32 attributes;
  };
  // The top four bits of the mode give the file type and the low nine the permissions. 0x2124 is
  // type 0x2000 with 0444, so it gets the device flag and the read-only bit together.
  const Case cases[] = {
      {0x8124, 0x1},          // regular, no write bits
      {0x81A4, 0x0},          // regular 0644
      {0x41ED, 0x10},         // directory 0755
      {0xA1FF, 0x400},        // symlink
      {0xC1ED, 0x4},          // socket
      {0x11A4, 0x80000000},   // FIFO
      {0x2124, 0x80000001},   // character device, read-only
      {0x61A4, 0x80000000},   // block device
  };
  for (const Case& c : cases) EXPECT_EQ(AttributesFromMode(c.mode), c.attributes) << std::hex << c.mode;
}
