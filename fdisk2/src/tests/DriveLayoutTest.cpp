// MBR/EBR walk, Apple map reading, sorting and the small helpers.
#include <cstring>
#include <sstream>

#include "DlUtil.h"
#include "TestSupport.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

// The allocator is static because the returned layout outlives this call. The disk is destroyed on
// return, so a test can look only at what was parsed.
std::unique_ptr<LayoutEx> Read(Bytes bytes, std::uint32_t media = kMediaFixed) {
  static TrackingMemory memory;
  MemDisk disk(std::move(bytes), 512, media);
  return ReadEx(disk, memory);
}

// Legacy layout of an image.
struct Legacy {
  testhost::HeapMemory memory;
  DRIVE_LAYOUT_INFORMATION* layout = nullptr;
  std::uint32_t size = 0;
  Status status = 0;
  // The status is stored instead of asserted, so a test can check it itself. The disk lives only
  // inside this constructor, while the layout stays allocated from `memory`.
  explicit Legacy(Bytes bytes, std::uint32_t media = kMediaFixed) {
    MemDisk disk(std::move(bytes), 512, media);
    status = ReadDriveLayout(&disk, &memory, nullptr, nullptr, &layout, &size);
  }
  // The layout goes back to the allocator that supplied it. The destructor body runs before the
  // members are destroyed, so `memory` still exists here.
  ~Legacy() { memory.Free(layout); }
};

// An image of zeros has no boot signature. That counts as an MBR disk without entries, not as a
// read error.
TEST(MbrLayout, NoSignatureReadsAsEmptyMbr) {
  auto l = Read(Bytes(kMiB));
  ASSERT_EQ(l->status, 0u);
  EXPECT_EQ(l->layout->partitionStyle, kStyleMbr);
  EXPECT_EQ(l->layout->partitionCount, 0u);
  EXPECT_EQ(l->layout->mbrSignature, 0u);
}

// The image is 1 MiB, or 2048 sectors, and the second slot varies. An end at 100 + 2100 = 2200
// passes because it is below twice the disk (4096), while 100 + 4096 = 4196 does not. Type 0xEE
// may run past that limit, but only when it starts at LBA 1.
TEST(MbrLayout, FirstSectorEntriesOutsideTheDiskEmptyTheLayout) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint32_t lba, count;
    std::uint32_t expectedCount;
  } cases[] = {
      {"inside", 0x83, 1000, 100, 4},
      {"starts beyond the disk", 0x83, 4096, 10, 0},
      {"ends beyond twice the disk", 0x83, 100, 4096, 0},
      {"ends beyond the disk but within twice", 0x83, 100, 2100, 4},
      {"protective at LBA 1 beyond the disk", 0xEE, 1, 0xFFFFFFFF, 4},
      {"protective elsewhere beyond the disk", 0xEE, 2, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    Bytes d(kMiB);
    // Slot 0 holds a valid entry in each case, so a count of 0 shows that one bad entry discards
    // the whole table and not just its own slot.
    PutMbrEntry(d, 0, 0, 0x07, 64, 64);
    PutMbrEntry(d, 0, 1, c.type, c.lba, c.count);
    TORV::StoreLe32(d.data() + 440, 0xCAFE);
    Legacy l(d);
    ASSERT_EQ(l.status, 0u) << c.what;
    EXPECT_EQ(l.layout->partitionCount, c.expectedCount) << c.what;
    // The disk signature is dropped together with the entries, even though sector 0 still contains
    // it.
    EXPECT_EQ(l.layout->signature, c.expectedCount ? 0xCAFEu : 0u) << c.what;
  }
}

// Both the entries and the signature must come from sector 1. The start of 63 * 512 shows that
// LBAs there still count from the beginning of the disk, not from the moved table.
TEST(MbrLayout, TypeFiftyFiveMovesTheTableToSectorOne) {
  Bytes d(kMiB);
  PutMbrEntry(d, 0, 0, 0x55, 1, 100);
  PutMbrEntry(d, 512, 0, 0x06, 63, 500);
  TORV::StoreLe32(d.data() + 512 + 440, 0x1234);
  Legacy l(d);
  ASSERT_EQ(l.layout->partitionCount, 4u);
  EXPECT_EQ(l.layout->signature, 0x1234u);
  EXPECT_EQ(l.layout->partitionEntry[0].partitionType, 0x06);
  EXPECT_EQ(l.layout->partitionEntry[0].startingOffset, 63 * 512);
}

TEST(MbrLayout, EbrChainGivesLogicalsWithRunningNumbers) {
  Bytes d(4 * kMiB);
  PutMbrEntry(d, 0, 0, 0x83, 64, 100, true);
  PutMbrEntry(d, 0, 1, 0x0F, 1000, 6000);
  // EBR 1 at 1000: logical at +63, link to the next EBR at ext + 2000.
  PutMbrEntry(d, 1000 * 512, 0, 0x07, 63, 500);
  // Link starts count from the extended partition: 1000 + 2000 = 3000, which is where the next EBR
  // is placed below.
  PutMbrEntry(d, 1000 * 512, 1, 0x05, 2000, 800);
  PutMbrEntry(d, 3000 * 512, 0, 0xAF, 63, 700);
  Legacy l(d);
  ASSERT_EQ(l.status, 0u);
  // Three tables of four slots each. Empty slots are kept, so table t starts at index 4 * t.
  ASSERT_EQ(l.layout->partitionCount, 12u);
  const PARTITION_INFORMATION* e = l.layout->partitionEntry;
  EXPECT_EQ(e[0].partitionNumber, 1u);
  EXPECT_EQ(e[0].bootIndicator, 1);
  EXPECT_EQ(e[1].partitionNumber, 0u);  // links carry no number
  EXPECT_EQ(e[1].recognizedPartition, 0);
  // A logical partition counts from its own EBR, here 1000, unlike the link in e[5].
  EXPECT_EQ(e[4].startingOffset, (1000 + 63) * 512);
  // The primary took number 1 and the extended partition took none, so the first logical is 2.
  EXPECT_EQ(e[4].partitionNumber, 2u);
  EXPECT_EQ(e[4].hiddenSectors, 63u);
  EXPECT_EQ(e[5].startingOffset, (1000 + 2000) * 512);  // link relative to the extended partition
  EXPECT_EQ(e[8].startingOffset, (3000 + 63) * 512);
  EXPECT_EQ(e[8].partitionNumber, 3u);
}

// The EBR at sector 3000 is filled in so that following the first link would raise the count. The
// result of 6 is the MBR's 4 slots plus the logical and the first link, so the table that ends the
// chain is not padded to four.
TEST(MbrLayout, SecondLinkInOneEbrEndsTheChain) {
  Bytes d(4 * kMiB);
  PutMbrEntry(d, 0, 0, 0x0F, 1000, 6000);
  PutMbrEntry(d, 1000 * 512, 0, 0x07, 63, 100);
  PutMbrEntry(d, 1000 * 512, 1, 0x05, 2000, 100);
  PutMbrEntry(d, 1000 * 512, 2, 0x05, 3000, 100);
  PutMbrEntry(d, 3000 * 512, 0, 0x07, 63, 100);
  Legacy l(d);
  ASSERT_EQ(l.status, 0u);
  // The MBR's four, then the EBR's entries before the second link.
  EXPECT_EQ(l.layout->partitionCount, 6u);
}

// Without loop detection these chains would run on until the table limit and repeat their
// logicals. The expected count is 4 slots for the MBR plus 4 for each EBR, with the repeated table
// not added again.
TEST(MbrLayout, ALinkBackToATableAlreadyReadEndsTheWalk) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> ebrs;  // sectors of the EBRs, in chain order
    std::uint32_t backTo;             // sector the last EBR links back to
    std::uint32_t expectedCount;
  } cases[] = {
      {"an EBR links to itself", {1000}, 1000, 8},
      {"the second EBR links to the first", {1000, 3000}, 1000, 12},
      {"the third EBR links to the second", {1000, 3000, 2000}, 3000, 16},
      {"the extended partition starts at the MBR", {}, 0, 4},
  };
  for (const Case& c : cases) {
    Bytes d(4 * kMiB);
    // With no EBRs the extended partition starts at sector 0, which makes the MBR itself the
    // repeated table.
    const std::uint32_t ext = c.ebrs.empty() ? 0 : c.ebrs[0];
    PutMbrEntry(d, 0, 0, 0x05, ext, 6000);
    for (std::size_t i = 0; i < c.ebrs.size(); ++i) {
      const std::uint64_t at = std::uint64_t{c.ebrs[i]} * 512;
      PutMbrEntry(d, at, 0, 0x07, 63, 10);
      const std::uint32_t next = i + 1 < c.ebrs.size() ? c.ebrs[i + 1] : c.backTo;
      // Every EBR sector used here is at or above `ext`, so the unsigned difference cannot wrap. A
      // link back to the first EBR is stored as start 0 and still has to count as a link.
      PutMbrEntry(d, at, 1, 0x05, next - ext, 100);
    }
    // Clearing the log keeps a message from an earlier case from satisfying the check below.
    Hooks().Clear();
    Legacy l(d);
    ASSERT_EQ(l.status, 0u) << c.what;
    // This must stop the test on a mismatch, because the loop below indexes up to entry 4 *
    // ebrs.size().
    ASSERT_EQ(l.layout->partitionCount, c.expectedCount) << c.what;
    // Each logical partition once, numbered in chain order.
    for (std::size_t i = 0; i < c.ebrs.size(); ++i) {
      const PARTITION_INFORMATION& e = l.layout->partitionEntry[4 * (i + 1)];
      EXPECT_EQ(e.startingOffset, (c.ebrs[i] + 63) * 512) << c.what;
      EXPECT_EQ(e.partitionNumber, i + 1) << c.what;
    }
    std::ostringstream line;
    // The sector is printed in hex and the table count in decimal, and the MBR counts as a table.
    // The first case gives 0x3e8 and 2.
    line << "Mbr: the EBR chain returns to table sector 0x" << std::hex << c.backTo << "; its first " << std::dec
         << c.ebrs.size() + 1 << " tables are kept";
    EXPECT_TRUE(Hooks().Logged(line.str())) << c.what << ": " << line.str();
  }
}

// The last EBR is at 100 + 64 * 199 = 12836, inside the 16384-sector image, so the table limit
// ends the walk and not the end of the disk. The limit includes the MBR, which leaves 127 EBRs and
// makes 127 the last logical number.
TEST(MbrLayout, TwoHundredChainedEbrsStopAfter128) {
  Bytes d(8 * kMiB);
  PutMbrEntry(d, 0, 0, 0x05, 100, 16000);
  for (std::uint32_t i = 0; i < 200; ++i) {
    const std::uint64_t ebr = (100 + 64ull * i) * 512;
    PutMbrEntry(d, ebr, 0, 0x83, 1, 10);
    if (i + 1 < 200) PutMbrEntry(d, ebr, 1, 0x05, 64 * (i + 1), 64);
  }
  Legacy l(d);
  EXPECT_EQ(l.layout->partitionCount, 128u * 4);
  EXPECT_EQ(l.layout->partitionEntry[127 * 4].partitionNumber, 127u);
}

// The parser is called directly to see its own status next to the partial layout. Only the EBR's
// sector fails, so the MBR's four entries are still returned, and the caller must free them
// despite the error.
TEST(MbrLayout, ReadFailureKeepsWhatWasRead) {
  Bytes d(4 * kMiB);
  PutMbrEntry(d, 0, 0, 0x83, 64, 100);
  PutMbrEntry(d, 0, 1, 0x0F, 1000, 6000);
  PutMbrEntry(d, 1000 * 512, 0, 0x07, 63, 100);
  testhost::HeapMemory memory;
  MemDisk disk(d);
  disk.FailReadsAt(1000 * 512, 512);
  DRIVE_LAYOUT_INFORMATION* l = nullptr;
  std::uint32_t size = 0;
  EXPECT_EQ(ParseMbrLayout(&disk, &memory, nullptr, nullptr, &l, &size), 0xA000100Cu);
  EXPECT_EQ(l->partitionCount, 4u);
  memory.Free(l);
}

// The same bytes are read twice and only the media type differs. Removable media gives one entry
// covering the whole disk, while fixed media gives the four empty slots of an ordinary MBR.
TEST(MbrLayout, SuperfloppyOnRemovableMedia) {
  Bytes d(kMiB);
  d[0] = 0xEB;
  PutSignature(d, 0);
  Legacy removable(d, kMediaRemovable);
  ASSERT_EQ(removable.layout->partitionCount, 1u);
  EXPECT_EQ(removable.layout->signature, 1u);
  EXPECT_EQ(removable.layout->partitionEntry[0].partitionType, 4);
  EXPECT_EQ(removable.layout->partitionEntry[0].startingOffset, 0);
  EXPECT_EQ(removable.layout->partitionEntry[0].partitionLength, static_cast<std::int64_t>(kMiB));
  Legacy fixed(d, kMediaFixed);
  EXPECT_EQ(fixed.layout->partitionCount, 4u);
}

TEST(MbrLayout, SfdiskImageMatchesSfdiskDump) {
  SKIP_WITHOUT("sfdisk");
  Bytes image = MbrWithLogicals();
  ASSERT_FALSE(image.empty());
  const std::string path = ScratchPath("mbr-check.img");
  WriteFile(path, image);
  std::istringstream dump(Capture("sfdisk --dump '" + path + "'"));
  // The dump is already held in the string stream, so the image can go before parsing and is not
  // left behind by a failing assertion.
  std::remove(path.c_str());
  std::vector<std::tuple<std::uint64_t, std::uint64_t, unsigned>> expected;
  for (std::string line; std::getline(dump, line);) {
    // Header lines of the dump have no start field and are skipped.
    const auto at = line.find(": start=");
    if (at == std::string::npos) continue;
    unsigned long long start = 0, size = 0;
    unsigned type = 0;
    // A blank in the format matches any run of spaces, so padded columns parse too. A line that
    // does not yield all three values fails the test instead of being dropped.
    ASSERT_EQ(std::sscanf(line.c_str() + at, ": start= %llu, size= %llu, type=%x", &start, &size, &type), 3) << line;
    expected.emplace_back(start, size, type);
  }
  // A fixed count keeps the final comparison from passing on two empty or shortened lists.
  ASSERT_EQ(expected.size(), 5u);
  auto l = Read(image);
  ASSERT_EQ(l->status, 0u);
  ASSERT_EQ(l->layout->partitionStyle, kStyleMbr);
  EXPECT_EQ(l->layout->mbrSignature, 0x12345678u);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, unsigned>> got;
  for (std::uint32_t i = 0; i < l->layout->partitionCount; ++i) {
    const auto& e = (*l)[i];
    if (!e.mbr.partitionType) continue;
    // The extended partition's own entry only: later links describe EBR spans.
    if (IsLinkType(e.mbr.partitionType) && i >= 4) continue;
    got.emplace_back(e.startingOffset / 512, e.partitionLength / 512, e.mbr.partitionType);
  }
  // Vector equality also checks order, so the reader has to list partitions in the same sequence
  // as sfdisk.
  EXPECT_EQ(got, expected);
  EXPECT_EQ((*l)[0].mbr.bootIndicator, 1);
}

TEST(AppleMap, PartedLabelMatchesPartedPrint) {
  SKIP_WITHOUT("parted");
  Bytes image = MakeImage("apm.img", 64 << 20, "parted -s @IMG@ mklabel mac mkpart p1 hfs+ 1MiB 20MiB mkpart p2 40MiB 60MiB");
  ASSERT_FALSE(image.empty());
  const std::string path = ScratchPath("apm-check.img");
  WriteFile(path, image);
  std::istringstream print(Capture("parted -s -m '" + path + "' unit s print"));
  std::remove(path.c_str());
  std::vector<std::tuple<unsigned, std::uint64_t, std::uint64_t, std::string>> expected;
  for (std::string line; std::getline(print, line);) {
    unsigned n;
    unsigned long long start, end, size;
    char name[64] = {};
    // The doubled colon expects an empty file system column, which fits a freshly labelled image
    // with nothing formatted in it.
    if (std::sscanf(line.c_str(), "%u:%llus:%llus:%llus::%63[^:]", &n, &start, &end, &size, name) == 5)
      expected.emplace_back(n, start, size, name);
  }
  // At least the map's own entry, p1 and p2 must have been parsed.
  ASSERT_GE(expected.size(), 3u);
  auto l = Read(image);
  ASSERT_EQ(l->status, 0u);
  ASSERT_EQ(l->layout->partitionStyle, kStyleApple);
  EXPECT_EQ(l->layout->aptDiskSize, 64ull << 20);
  std::vector<std::tuple<unsigned, std::uint64_t, std::uint64_t, std::string>> got;
  for (std::uint32_t i = 0; i < l->layout->partitionCount; ++i) {
    const auto& e = (*l)[i];
    if (!IsUsedEntry(e)) continue;
    // The length is capped at 32 because a name that fills its field has no terminator.
    got.emplace_back(e.partitionNumber, e.startingOffset / 512, e.partitionLength / 512,
                     std::string(e.apt.name, strnlen(e.apt.name, 32)));
  }
  EXPECT_EQ(got, expected);
  EXPECT_STREQ((*l)[0].apt.type, "Apple_partition_map");
}

// A minimal map: driver descriptor, the map's own entry and one HFS entry.
Bytes SmallAppleMap(std::uint32_t mapBlocks, bool blankPadded) {
  Bytes d(4 * kMiB);
  // Apple maps are big-endian, so values are stored byte by byte, whatever the host's byte order.
  auto be16 = [&](std::size_t at, std::uint16_t v) {
    d[at] = static_cast<std::uint8_t>(v >> 8);
    d[at + 1] = static_cast<std::uint8_t>(v);
  };
  auto be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  be16(0, 0x4552);
  be16(2, 512);
  // 8192 blocks of 512 bytes equal the 4 MiB image.
  be32(4, 8192);
  auto entry = [&](std::uint32_t block, std::uint32_t start, std::uint32_t count, const char* type) {
    const std::size_t b = 512 * block;
    be16(b, 0x504D);
    // Each entry repeats the size of the map. Passing 64 therefore claims far more blocks than the
    // two entries written here.
    be32(b + 4, mapBlocks);
    be32(b + 8, start);
    be32(b + 12, count);
    std::memcpy(&d[b + 16], "name", 4);
    // The fill has to come before the copy. "Apple_partition_map" has 19 characters, so 13 bytes
    // of padding remain, and with blanks the field has no terminator.
    std::memset(&d[b + 48], blankPadded ? ' ' : 0, 32);
    std::memcpy(&d[b + 48], type, std::strlen(type));
  };
  entry(1, 1, 63, "Apple_partition_map");
  entry(2, 2048, 4096, "Apple_HFS");
  return d;
}

// Trailing blanks must be trimmed from the type for the string comparison to hold. A map claiming
// 64 blocks is logged and the disk then reads as MBR style, not as an Apple map.
TEST(AppleMap, BlankPaddedTypeAcceptedAnd64MapBlocksRefused) {
  auto padded = Read(SmallAppleMap(2, true));
  ASSERT_EQ(padded->layout->partitionStyle, kStyleApple);
  ASSERT_EQ(padded->layout->partitionCount, 2u);
  EXPECT_STREQ((*padded)[0].apt.type, "Apple_partition_map");
  EXPECT_EQ((*padded)[1].startingOffset, 2048 * 512);

  Hooks().Clear();
  auto tooMany = Read(SmallAppleMap(64, false));
  EXPECT_EQ(tooMany->layout->partitionStyle, kStyleMbr);
  EXPECT_TRUE(Hooks().Logged("Apt: Invalid partition count : 0x40"));
}

TEST(SortLayout, OrdersUsedEntriesAndLeavesUnusedInPlace) {
  // The vector is zero-filled, so entry fields not set below are 0.
  std::vector<std::uint8_t> buf(LayoutExSize(4));
  auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  l->partitionStyle = kStyleMbr;
  l->partitionCount = 4;
  // Slot 1 is unused and its start of 0 would sort first if it took part. The used starts 300,
  // 100, 200 are spread over slots 0, 2 and 3 as 100, 200, 300.
  const std::int64_t starts[4] = {300, 0, 100, 200};
  const std::uint8_t types[4] = {7, 0, 7, 7};
  for (int i = 0; i < 4; ++i) {
    l->partitionEntry[i].partitionStyle = kStyleMbr;
    l->partitionEntry[i].startingOffset = starts[i];
    l->partitionEntry[i].mbr.partitionType = types[i];
  }
  EXPECT_TRUE(SortLayout(l));
  EXPECT_EQ(l->partitionEntry[0].startingOffset, 100);
  EXPECT_EQ(l->partitionEntry[1].startingOffset, 0);  // unused, stays
  EXPECT_EQ(l->partitionEntry[2].startingOffset, 200);
  EXPECT_EQ(l->partitionEntry[3].startingOffset, 300);
  // The result tells whether anything moved, so a second pass over sorted entries returns false.
  EXPECT_FALSE(SortLayout(l));
}

TEST(Helpers, CrcGuidTextShiftAndDecimal) {
  // This is the standard check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  char text[40];
  EXPECT_EQ(GuidToText(kGuidEfiSystem, text, sizeof text, true), 36u);
  EXPECT_STREQ(text, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  // The text takes 36 characters plus a terminator, so a 36-byte buffer is refused with 0.
  EXPECT_EQ(GuidToText(kGuidEfiSystem, text, 36, true), 0u);
  Guid g;
  ASSERT_TRUE(ParseGuidText("c12a7328-f81f-11d2-ba4b-00a0c93ec93b", 36, &g));
  EXPECT_TRUE(GuidEquals(g, kGuidEfiSystem));
  // Thirteen characters supply only the first six bytes. `g` still holds the full GUID from above,
  // so a zero in byte 8 proves that the rest is cleared.
  ASSERT_TRUE(ParseGuidText("C12A7328-F81F", 13, &g));
  EXPECT_EQ(g.bytes[8], 0);
  EXPECT_FALSE(ParseGuidText("C12A7328+F81F", 13, &g));
  // Powers of two up to 0x2000000 give their exponent. The others, including 0, 520 and 0x4000000,
  // fall back to 9, the shift of 512-byte sectors.
  const std::pair<std::uint32_t, std::uint32_t> shifts[] = {{512, 9}, {4096, 12}, {1, 0}, {520, 9}, {0, 9},
                                                            {0x2000000, 25}, {0x4000000, 9}};
  for (auto [size, shift] : shifts) EXPECT_EQ(SectorSizeToShift(size), shift) << size;
  // Leading blanks and tabs are skipped, the sign is honoured and parsing stops at the first
  // non-digit.
  EXPECT_EQ(ParseDecimal(" \t-42x", 6), -42);
  EXPECT_EQ(ParseDecimal("abc", 3), 0);
  // Both blanks and NUL bytes are trimmed from the end, which leaves "ab".
  EXPECT_EQ(TrimRight("ab \0 ", 5), 2u);
  const char16_t wide[] = u"Basic data";
  // 36 is an upper bound. The array has only 11 units, so the conversion has to stop at the
  // terminator.
  EXPECT_STREQ(NarrowName(wide, 36, nullptr), "Basic data");
}

}  // namespace
