// Decoding of the on-disk items: every length is checked against its item.
#include <cstring>

#include "BtrfsFixture.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::Btrfs;

namespace {

// Feeds hand-built on-disk items to the decoders and checks which ones they accept, without
// mounting a volume. DirEntryBytes writes the two length fields as given, independent of the
// item's real size, so a test can build an entry that claims more than it holds; the name is
// copied only as far as there is room, and an item shorter than the header stays all zero. The
// tests place fields at their little-endian byte offsets, then pass a size that is exact, one byte
// short or at odds with a count.
std::vector<u8> DirEntryBytes(u16 nameLength, u16 dataLength, const std::string& name, u32 itemSize) {
  std::vector<u8> item(itemSize, 0);
  if (itemSize >= kDirEntryHeader) {
    StoreLe64(item.data(), 257);
    item[8] = kInodeItem;
    StoreLe16(item.data() + 25, dataLength);
    StoreLe16(item.data() + 27, nameLength);
    item[29] = 1;
    std::memcpy(item.data() + kDirEntryHeader, name.data(), std::min<std::size_t>(name.size(), itemSize - kDirEntryHeader));
  }
  return item;
}

}  // namespace

TEST(BtrfsFormat, NameHashIsTheKeyOffsetOfDirItems) {
  // Key offsets of DIR_ITEMs as btrfs-progs wrote them.
  const struct {
    const char* name;
    u32 hash;
  } cases[] = {{"default", 0x8DBFC2D2u}, {"docs", 3511643928u}, {"empty", 4109068191u}, {"collide-a.txt", 3426982813u},
               {"collide-b-62-UWeY", 3426982813u}};
  // The two collide names share one hash, so a matching hash alone does not identify a directory
  // entry; the names have to be compared too.
  for (const auto& c : cases)
    EXPECT_EQ(BtrNameHash(reinterpret_cast<const u8*>(c.name), static_cast<u32>(std::strlen(c.name))), c.hash) << c.name;
}

TEST(BtrfsFormat, DirEntriesThatLeaveTheirItemAreCorrupt) {
  const struct {
    const char* what;
    u16 nameLength;
    u16 dataLength;
    u32 itemSize;
    Status expected;
  } cases[] = {
      {"whole entry", 5, 3, kDirEntryHeader + 8, kOk},
      {"header cut short", 5, 0, kDirEntryHeader - 1, kErrCorrupt},
      {"name past the item", 6, 0, kDirEntryHeader + 5, kErrCorrupt},
      {"data past the item", 5, 4, kDirEntryHeader + 8, kErrCorrupt},
      {"empty name", 0, 0, kDirEntryHeader, kErrCorrupt},
      {"name of 256 bytes", 256, 0, kDirEntryHeader + 256, kErrCorrupt},
      {"name of 255 bytes", 255, 0, kDirEntryHeader + 255, kOk},
  };
  for (const auto& c : cases) {
    const std::vector<u8> item = DirEntryBytes(c.nameLength, c.dataLength, std::string(c.nameLength, 'a'), c.itemSize);
    DirEntry e;
    // The rows sit on both sides of the limits: name 5 and data 3 fill the 8 bytes after the
    // header, while name 5 and data 4 would need 9. A name of 256 bytes is refused even though its
    // item has room for it.
    EXPECT_EQ(DecodeDirEntry(item.data(), static_cast<u32>(item.size()), 0, &e), c.expected) << c.what;
  }
  // A second entry is read from its own offset and bounded the same way.
  std::vector<u8> two = DirEntryBytes(3, 0, "abc", kDirEntryHeader + 3);
  const std::vector<u8> second = DirEntryBytes(4, 0, "defg", kDirEntryHeader + 4);
  two.insert(two.end(), second.begin(), second.end());
  DirEntry e;
  ASSERT_EQ(DecodeDirEntry(two.data(), static_cast<u32>(two.size()), kDirEntryHeader + 3, &e), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.name), e.nameLength), "defg");
  // Only one byte remains from this offset, less than a header, so the decoder has to check that
  // the header fits before it reads the lengths.
  EXPECT_EQ(DecodeDirEntry(two.data(), static_cast<u32>(two.size()), static_cast<u32>(two.size()) - 1, &e), kErrCorrupt);
}

TEST(BtrfsFormat, ChunkItemsHoldTheStripesTheyCount) {
  // The stripes begin at byte 48 and are 32 bytes apart, which puts the two device offsets at 56
  // and 88.
  std::vector<u8> item(kChunkItemFixed + 2 * kChunkStripeSize, 0);
  StoreLe64(item.data(), 8 << 20);           // length
  StoreLe64(item.data() + 24, kChunkDup);    // type
  StoreLe16(item.data() + 44, 2);            // stripes
  StoreLe64(item.data() + 48, 1);            // device id
  StoreLe64(item.data() + 56, 0x100000);     // offset
  StoreLe64(item.data() + 80, 1);
  StoreLe64(item.data() + 88, 0x900000);
  ChunkItem c;
  ASSERT_EQ(DecodeChunkItem(item.data(), static_cast<u32>(item.size()), &c), kOk);
  EXPECT_EQ(c.stripeCount, 2);
  EXPECT_EQ(c.deviceOffsets[1], 0x900000u);
  EXPECT_EQ(DecodeChunkItem(item.data(), static_cast<u32>(item.size()) - 1, &c), kErrCorrupt);
  StoreLe16(item.data() + 44, 0);
  EXPECT_EQ(DecodeChunkItem(item.data(), static_cast<u32>(item.size()), &c), kErrCorrupt);
  // A count of 65535 would need about 2 MiB of stripes where 64 bytes are present, so the count
  // has to be checked before a stripe is read.
  StoreLe16(item.data() + 44, 0xFFFF);
  EXPECT_EQ(DecodeChunkItem(item.data(), static_cast<u32>(item.size()), &c), kErrCorrupt);
}

TEST(BtrfsFormat, FileExtentItemsAreCheckedByType) {
  std::vector<u8> regular(kExtentRegularSize, 0);
  regular[20] = kExtentRegular;
  FileExtent e;
  EXPECT_EQ(DecodeFileExtent(regular.data(), kExtentRegularSize, &e), kOk);
  EXPECT_EQ(DecodeFileExtent(regular.data(), kExtentRegularSize - 1, &e), kErrCorrupt);
  StoreLe64(regular.data() + 37, ~0ULL);  // offset
  StoreLe64(regular.data() + 45, 2);      // num_bytes: the range wraps
  // The sum of ~0 and 2 wraps around to 1, which would pass for a small, harmless end if only the
  // result were compared with a limit.
  EXPECT_EQ(DecodeFileExtent(regular.data(), kExtentRegularSize, &e), kErrCorrupt);
  regular[20] = 3;
  EXPECT_EQ(DecodeFileExtent(regular.data(), kExtentRegularSize, &e), kErrCorrupt);
  std::vector<u8> inlined(kExtentInlineHeader + 5, 'x');
  inlined[16] = inlined[17] = inlined[18] = inlined[19] = inlined[20] = 0;
  ASSERT_EQ(DecodeFileExtent(inlined.data(), static_cast<u32>(inlined.size()), &e), kOk);
  // The header bytes before 16 still hold the 'x' filler, so the 5 can come only from the item's
  // size less the header, not from a length stored in it.
  EXPECT_EQ(e.inlineSize, 5u);
  EXPECT_EQ(DecodeFileExtent(inlined.data(), kExtentInlineHeader - 1, &e), kErrCorrupt);
}
