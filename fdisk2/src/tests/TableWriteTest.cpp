// Table writers and disk formats, checked by the real partitioning tools.
#include <cstring>

#include "DlUtil.h"
#include "DriveLayoutWrite.h"
#include "TestSupport.h"
#include "FileDisk.h"
#include "WritableDisk.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The (i >> 9) term moves the pattern on by one every 512 bytes, so neighbouring sectors differ:
// byte 0 is 0 and byte 512 is (3584 + 1) % 251 = 71. On this background even a stray write of
// zeros shows up when two images are compared, which a blank disk would hide.
Bytes Patterned(std::uint64_t bytes) {
  Bytes b(bytes);
  for (std::uint64_t i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 9)) % 251);
  return b;
}

// Table sectors a GPT write touches: MBR, primary header and array, backup array and header.
Ranges GptSectors(std::uint64_t bytes, std::uint32_t sector) {
  // The entry array takes 16384 bytes (128 entries of 128 bytes), rounded up to whole sectors: 32
  // sectors of 512 bytes or 4 of 4096.
  const std::uint64_t array = (16384 + sector - 1) / sector * sector;
  // Pairs are byte offset and length, the form Masked takes. With 64 MiB and 512-byte sectors the
  // last pair starts at 67108864 - 512 - 16384 = 67091968 and runs to the end of the disk.
  return {{0, sector}, {sector, sector + array}, {bytes - sector - array, array + sector}};
}

// Callers search for this text in sfdisk's output and read the version digit at index 14, so it
// has to be the bare 8-4-4-4-12 form without braces.
std::string GuidText(const Guid& g) {
  char text[40];
  GuidToText(g, text, sizeof text, true);
  return text;
}

// The log behind Hooks() is shared between tests, so a check for a message relies on the clearing
// in SetUp or on a Clear call just before the step under test.
class TableWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    Hooks().Clear();
    SKIP_WITHOUT_PARTITION_TOOLS();
  }
  std::unique_ptr<LayoutEx> Read(WritableDisk& disk) { return ReadEx(disk, memory); }
  // Layouts returned by Read keep a pointer to this allocator. As a fixture member it outlives the
  // local variables of a test body.
  testhost::HeapMemory memory;
};

// ---------------------------------------------------------------- formats

TEST_F(TableWrite, NewMbrIsEmptyDosTableWithBootProgramAndNewSignature) {
  // Starting from non-zero data proves two things at once: the entry table is really cleared, and
  // the sectors after the MBR are left as they were.
  WritableDisk disk(Patterned(64 << 20));
  const Bytes before = disk.Bytes();
  ASSERT_EQ(FormatMbr(&disk, &memory, nullptr, nullptr), 0u);
  const Bytes& after = disk.Bytes();
  // Bytes 440 to 443 hold the disk signature in little-endian order. sfdisk prints the same value
  // as its label-id, which ties the raw bytes to the tool's view below.
  const std::uint32_t sig = TORV::LoadLe32(after.data() + 440);
  EXPECT_NE(sig, 0u);
  EXPECT_EQ(after[0], 0xFA);  // the boot program
  EXPECT_EQ(after[510], 0x55);
  EXPECT_EQ(after[511], 0xAA);
  // The four 16-byte partition entries fill bytes 446 to 509, right up to the 55 AA mark.
  for (int i = 446; i < 510; ++i) ASSERT_EQ(after[i], 0) << i;
  // Blanking sector 0 in both copies leaves a comparison of all other sectors, so a write outside
  // the MBR fails here.
  EXPECT_EQ(Masked(before, {{0, 512}}), Masked(after, {{0, 512}}));

  const ToolView v = RunTools(after);
  char id[32];
  std::snprintf(id, sizeof id, "label-id: 0x%08x", sig);
  EXPECT_NE(v.sfdiskDump.find("label: dos"), std::string::npos) << v.sfdiskDump;
  EXPECT_NE(v.sfdiskDump.find(id), std::string::npos) << v.sfdiskDump;
  EXPECT_TRUE(SfdiskLines(v.sfdiskDump).empty());
  EXPECT_EQ(v.sfdiskJson.find("\"partitions\""), std::string::npos);
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  EXPECT_NE(v.parted.find(":msdos:"), std::string::npos) << v.parted;

  // A second disk must get a different signature, which rules out a constant or a value that
  // repeats from call to call.
  WritableDisk other(Bytes(1 << 20));
  ASSERT_EQ(FormatMbr(&other, &memory, nullptr, nullptr), 0u);
  EXPECT_NE(TORV::LoadLe32(other.Bytes().data() + 440), sig);
}

// Expected numbers for a 64 MiB disk. With 512-byte sectors there are 131072 of them: the MBR,
// header and 32 array sectors put the first usable one at 34, and the mirrored backup puts the
// last at 131072 - 34 = 131038. With 4096-byte sectors the array takes 4 of 16384, giving 6 and
// 16378. The reserved partition is 32 MiB in both cases.
struct GptCase {
  std::uint32_t sector;
  std::uint64_t firstLba, lastLba, msrSectors;
};

TEST_F(TableWrite, NewGptHasOnlyTheReservedPartitionOnBothSectorSizes) {
  const std::uint64_t bytes = 64 << 20;
  for (const GptCase c : {GptCase{512, 34, 131038, 65536}, GptCase{4096, 6, 16378, 8192}}) {
    SCOPED_TRACE(c.sector);
    WritableDisk disk(Patterned(bytes), c.sector);
    const Bytes before = disk.Bytes();
    ASSERT_EQ(FormatGpt(&disk, &memory, nullptr, nullptr), 0u);
    EXPECT_TRUE(Hooks().Logged("Formatting GPT partition style disk..."));
    EXPECT_TRUE(Hooks().Logged("Gpt partition table is updated successfully"));
    // The same ranges are blanked on both sides, so this covers every byte outside the MBR and the
    // two copies of the table.
    EXPECT_EQ(Masked(before, GptSectors(bytes, c.sector)), Masked(disk.Bytes(), GptSectors(bytes, c.sector)));

    auto l = Read(disk);
    ASSERT_EQ(l->status, 0u);
    ASSERT_EQ(l->layout->partitionStyle, kStyleGpt);
    ASSERT_EQ(l->layout->partitionCount, 1u);
    // The partition and disk GUIDs are new on each format, so they are read back through the
    // layout reader and then looked for in the tools' output. That also checks that reader and
    // tools agree on byte order.
    const std::string uuid = GuidText((*l)[0].gpt.partitionId);
    EXPECT_EQ(uuid[14], '4');  // version-4 GUIDs from the device
    const std::string diskId = GuidText(l->layout->gpt.diskId);

    const ToolView v = RunTools(disk.Bytes(), c.sector);
    EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
    EXPECT_NE(v.sfdiskDump.find("label-id: " + diskId), std::string::npos) << v.sfdiskDump;
    EXPECT_NE(v.sfdiskDump.find("first-lba: " + std::to_string(c.firstLba)), std::string::npos) << v.sfdiskDump;
    EXPECT_NE(v.sfdiskDump.find("last-lba: " + std::to_string(c.lastLba)), std::string::npos) << v.sfdiskDump;
    const auto lines = SfdiskLines(v.sfdiskDump);
    ASSERT_EQ(lines.size(), 1u) << v.sfdiskDump;
    char expected[256];
    // The 12-character padding matches sfdisk's column width. The text starts at the colon because
    // the device name before it differs between an image file and a loop device.
    std::snprintf(expected, sizeof expected,
                  ": start=%12llu, size=%12llu, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, uuid=%s, "
                  "name=\"Microsoft reserved partition\"",
                  static_cast<unsigned long long>(c.firstLba), static_cast<unsigned long long>(c.msrSectors),
                  uuid.c_str());
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_NE(v.sfdiskJson.find("\"label\": \"gpt\""), std::string::npos);
    // parted prints an inclusive end sector: 34 + 65536 - 1 = 65569 for 512-byte sectors. The
    // empty field is the file system.
    const std::string row = "1:" + std::to_string(c.firstLba) + "s:" +
                            std::to_string(c.firstLba + c.msrSectors - 1) + "s:" + std::to_string(c.msrSectors) +
                            "s::Microsoft reserved partition:msftres;";
    EXPECT_NE(v.parted.find(row), std::string::npos) << v.parted;
  }
}

TEST_F(TableWrite, ReservedPartitionSizeFollowsTheDiskSize) {
  // Only the layout matters here: a device that refuses every write shows what would be written.
  struct Case {
    std::uint64_t gib;
    std::uint64_t mib;
  };
  for (const Case c : {Case{16, 32}, Case{17, 64}, Case{40, 128}}) {
    // The drive info passed in supplies the size, so a 1 MiB disk object can stand for one of 16,
    // 17 or 40 GiB. The three sizes fall in different steps: 16 GiB still gets 32 MiB, 17 GiB gets
    // 64 and 40 GiB gets 128.
    FDISK_DRIVE_INFO info = DriveInfoFor(c.gib << 30, 512, kMediaFixed, 0);
    WritableDisk disk(Bytes(1 << 20));
    Hooks().Clear();
    // With the very first write refused, FormatGpt has to return an error, but by then it has
    // logged the planned layout, which is what gets inspected.
    disk.FailWritesFrom(0);
    EXPECT_NE(FormatGpt(&disk, &memory, nullptr, &info), 0u);
    char row[64];
    // The log shows lengths as sector counts in upper-case hex, 16 characters wide: 32 MiB / 512 =
    // 65536, printed as 10000. Name and length must sit on the same log line to count.
    std::snprintf(row, sizeof row, "%16llX", static_cast<unsigned long long>((c.mib << 20) / 512));
    bool found = false;
    for (const auto& line : Hooks().lines)
      if (line.find("Microsoft reserved partition") != std::string::npos && line.find(row) != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << c.gib << " GiB";
  }
}

TEST_F(TableWrite, NewAppleMapHoldsItsOwnEntryAndTheFreeRest) {
  WritableDisk disk(Patterned(64 << 20));
  const Bytes before = disk.Bytes();
  ASSERT_EQ(FormatApt(&disk, &memory, nullptr, nullptr), 0u);
  // The writer may touch blocks 0 to 63, which is 32768 bytes; the pattern after them must
  // survive.
  EXPECT_EQ(Masked(before, {{0, 32768}}), Masked(disk.Bytes(), {{0, 32768}}));
  const std::uint8_t* b = disk.Bytes().data();
  EXPECT_EQ(Be16(b), 0x4552);
  // Block 0 carries the disk size in blocks, 64 MiB / 512 = 131072, stored big-endian like the
  // other numbers in this format.
  EXPECT_EQ(Be32(b + 4), 131072u);
  // Map entry n sits in block n, so byte 1024 is the second entry. Its type text is at offset 48,
  // its start block at 8 and its block count at 12. The free entry begins at block 64, right after
  // the 63-block map.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 1024 + 48)), "Apple_Free");
  EXPECT_EQ(Be32(b + 1024 + 8), 64u);
  EXPECT_EQ(Be32(b + 1024 + 12), 131072u - 64);
  const ToolView v = RunTools(disk.Bytes());
  EXPECT_NE(v.parted.find(":mac:"), std::string::npos) << v.parted;
  EXPECT_NE(v.parted.find("1:1s:63s:63s::Apple_Corvane:;"), std::string::npos) << v.parted;
  auto l = Read(disk);
  ASSERT_EQ(l->layout->partitionStyle, kStyleApple);
  EXPECT_EQ(l->layout->partitionCount, 2u);
}

// ---------------------------------------------------------------- MBR writer

TEST_F(TableWrite, RewritingEveryMbrAndEbrEntryReproducesTheTable) {
  const Bytes image = MbrWithLogicals();
  ASSERT_FALSE(image.empty());
  const ToolView original = RunTools(image);
  WritableDisk disk(image);
  DRIVE_LAYOUT_INFORMATION* l = nullptr;
  std::uint32_t size = 0;
  // The basic layout comes back as a raw pointer from the allocator, not in a LayoutEx, so the
  // test frees it itself at the end.
  ASSERT_EQ(ReadDriveLayout(&disk, &memory, nullptr, nullptr, &l, &size), 0u);
  // Entries come in groups of four, one group for the MBR and one for each EBR, with unused slots
  // included. Sixteen entries therefore mean the MBR and three EBRs.
  ASSERT_EQ(l->partitionCount, 16u);
  for (std::uint32_t i = 0; i < l->partitionCount; ++i) l->partitionEntry[i].rewritePartition = 1;
  ASSERT_EQ(SetDriveLayout(&disk, &memory, nullptr, nullptr, l), 0u);
  EXPECT_EQ(RunTools(disk.Bytes()).sfdiskDump, original.sfdiskDump);

  // One logical partition retyped: only its entry changes.
  l->partitionEntry[8].rewritePartition = 1;
  ASSERT_EQ(l->partitionEntry[8].partitionType, 0x07);
  // Slot 8 is the first entry of the third group, so it describes the second logical partition.
  // That one is the fourth line of sfdisk's list, hence want[3] below.
  for (std::uint32_t i = 0; i < l->partitionCount; ++i) l->partitionEntry[i].rewritePartition = i == 8;
  l->partitionEntry[8].partitionType = 0x0C;
  const Bytes before = disk.Bytes();
  ASSERT_EQ(SetDriveLayout(&disk, &memory, nullptr, nullptr, l), 0u);
  const ToolView v = RunTools(disk.Bytes());
  auto want = SfdiskLines(original.sfdiskDump);
  ASSERT_EQ(want.size(), 5u);
  want[3].replace(want[3].find("type=7"), 6, "type=c");
  EXPECT_EQ(SfdiskLines(v.sfdiskDump), want);
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  // In this image the EBR lies 2048 sectors (1 MiB) before the partition it describes. Retyping
  // the partition may change that one sector and no other, not even the MBR.
  const std::uint64_t ebr = static_cast<std::uint64_t>(l->partitionEntry[8].startingOffset) - 2048 * 512;
  EXPECT_EQ(Masked(before, {{ebr, 512}}), Masked(disk.Bytes(), {{ebr, 512}}));
  memory.Free(l);
}

TEST_F(TableWrite, MbrWriterRefusesEntriesItCannotExpress) {
  WritableDisk disk(Bytes(8 << 20));
  const Bytes before = disk.Bytes();
  // The layout type is followed by room for more entries, so that a partitionCount of 4 still
  // stays inside this object. Zero initialisation leaves the extra entries unused.
  struct {
    DRIVE_LAYOUT_INFORMATION l;
    PARTITION_INFORMATION more[3];
  } rec{};
  // One entry over the whole disk from byte 0 is only accepted as a type-4 "superfloppy".
  rec.l.partitionCount = 1;
  rec.l.partitionEntry[0].partitionLength = 8 << 20;
  rec.l.partitionEntry[0].partitionType = 7;
  rec.l.partitionEntry[0].rewritePartition = 1;
  EXPECT_EQ(WriteMbrLayout(&disk, &memory, nullptr, nullptr, &rec.l), kErrInvalid);
  // A start beyond 32-bit sectors.
  rec.l.partitionCount = 4;
  // 2^42 bytes are 2^33 sectors of 512 bytes, which does not fit the 32-bit start field of an MBR
  // entry.
  rec.l.partitionEntry[0].startingOffset = static_cast<i64>(1ull << 42);
  EXPECT_EQ(WriteMbrLayout(&disk, &memory, nullptr, nullptr, &rec.l), kErrInvalid);
  // Both refusals come before any write, so the disk is still unchanged.
  EXPECT_EQ(disk.Bytes(), before);
}

TEST_F(TableWrite, FailedWritesReportTheirStepAndAFailedUpdateIsOnlyLogged) {
  WritableDisk disk(Bytes(64 << 20));
  ASSERT_EQ(FormatGpt(&disk, &memory, nullptr, nullptr), 0u);
  auto l = Read(disk);
  const Bytes before = disk.Bytes();
  (*l->layout).partitionEntry[0].partitionLength -= 1 << 20;
  // Refusing from offset 0 makes the first write fail. The logged step shows that the primary
  // table at sector 1 is attempted first, and the comparison that follows shows the old table
  // intact.
  disk.FailWritesFrom(0);
  Hooks().Clear();
  EXPECT_EQ(SetDriveLayoutEx(&disk, &memory, nullptr, nullptr, l->layout), 0xA000100Du);
  EXPECT_TRUE(Hooks().Logged("Unable to write primary partition table at sector 1. Error 0xa000100d"));
  EXPECT_EQ(disk.Bytes(), before);

  // The general failure is lifted and just the last sector refused. In 512-byte sectors that is
  // 131071, or 0x1ffff, the backup header, so the writes before it succeed.
  disk.FailWritesFrom(-1);
  disk.FailWritesAt((64 << 20) - 512, 512);
  EXPECT_EQ(SetDriveLayoutEx(&disk, &memory, nullptr, nullptr, l->layout), 0xA000100Du);
  EXPECT_TRUE(Hooks().Logged("Unable to write backup partition table header sector 0x1ffff. Error 0xa000100d"));

  // An empty range ends the write failure. What fails now is the notification of the device after
  // the table is written: the call still returns 0, and the message in the log is the one trace of
  // it.
  disk.FailWritesAt(0, 0);
  disk.FailUpdates(0xA0001024);
  Hooks().Clear();
  EXPECT_EQ(SetDriveLayoutEx(&disk, &memory, nullptr, nullptr, l->layout), 0u);
  EXPECT_TRUE(Hooks().Logged("Unable to update disk 0 properties."));
  EXPECT_TRUE(RunTools(disk.Bytes()).sgdiskClean());
}

// ---------------------------------------------------------------- GPT writer

PARTITION_INFORMATION_EX GptPart(std::uint64_t startSector, std::uint64_t sectors, std::uint32_t number) {
  PARTITION_INFORMATION_EX e{};
  e.partitionStyle = kStyleGpt;
  e.startingOffset = static_cast<i64>(startSector * 512);
  e.partitionLength = static_cast<i64>(sectors * 512);
  e.partitionNumber = number;
  e.rewritePartition = 1;
  e.gpt.partitionType = kGuidBasicData;
  // The start sector goes into the id so that entries with the same number still get different
  // GUIDs: number 3 at sector 2048 gives 0x13, number 3 at 4096 gives 0x23.
  e.gpt.partitionId.bytes[0] = static_cast<std::uint8_t>(number + 0x10 * startSector / 2048);
  // The third GUID field is stored little-endian, so byte 7 holds the version digit, here 4.
  e.gpt.partitionId.bytes[7] = 0x40;
  return e;
}

TEST_F(TableWrite, GptEntriesGoToTheirNumberedSlotsAndBadNumbersToFreeOnes) {
  WritableDisk disk(Bytes(64 << 20));
  ASSERT_EQ(FormatGpt(&disk, &memory, nullptr, nullptr), 0u);
  auto l = Read(disk);
  std::vector<std::uint8_t> buf(LayoutExSize(4));
  auto* n = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  // Copying the header brings over the disk GUID and the limits of the freshly formatted table. It
  // has to come before partitionCount is set, because the copy overwrites that field too.
  std::memcpy(n, l->layout, kLayoutExHeaderSize);
  n->partitionCount = 4;
  n->partitionEntry[0] = GptPart(2048, 2048, 3);
  n->partitionEntry[1] = GptPart(4096, 2048, 3);   // duplicate: first free slot (1)
  n->partitionEntry[2] = GptPart(6144, 2048, 0);   // incorrect: first free slot
  n->partitionEntry[3] = GptPart(8192, 2048, 200);
  Hooks().Clear();
  ASSERT_EQ(WritePartitionTableEx(&disk, &memory, nullptr, nullptr, n), 0u);
  EXPECT_TRUE(Hooks().Logged("PartitionEntry[3].PartitionNumber is already used"));
  EXPECT_TRUE(Hooks().Logged("PartitionEntry[2].PartitionNumber is incorrect (0)"));
  // The two entries with bad numbers are 0 and 200, the latter above the 128 slots of the table.
  // They are placed before the duplicate.
  EXPECT_TRUE(Hooks().Logged("Try to insert 2 partition entry(s) in empty slots"));
  EXPECT_TRUE(Hooks().Logged("Try to insert 1 duplicated partition entry(s) in empty slots"));
  const ToolView v = RunTools(disk.Bytes());
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  const auto lines = SfdiskLines(v.sfdiskDump);
  ASSERT_EQ(lines.size(), 4u) << v.sfdiskDump;
  // Number 3 keeps slot 3 for the entry at 2048. The bad numbers then take slots 1 and 2 in array
  // order (6144, 8192), and the duplicate at 4096 gets the next free slot, 4. The 34 characters
  // compared end two columns into the size field, so sizes are not checked here.
  EXPECT_EQ(lines[0].substr(0, 34), "IMG1 : start=        6144, size=  ");
  EXPECT_EQ(lines[1].substr(0, 34), "IMG2 : start=        8192, size=  ");
  EXPECT_EQ(lines[2].substr(0, 34), "IMG3 : start=        2048, size=  ");
  EXPECT_EQ(lines[3].substr(0, 34), "IMG4 : start=        4096, size=  ");

  const Bytes before = disk.Bytes();
  // The writer accepts a table of exactly 128 entries; 64 is refused before anything is written.
  n->gpt.maxPartitionCount = 64;
  EXPECT_EQ(WritePartitionTableEx(&disk, &memory, nullptr, nullptr, n), kErrInvalid);
  EXPECT_TRUE(Hooks().Logged("WritePartitionTableEx: MaxPartitionCount is not 0x80: 0x40"));
  EXPECT_EQ(disk.Bytes(), before);
}

// ---------------------------------------------------------------- Apple writer

PARTITION_INFORMATION_EX AptPart(std::uint64_t startBlock, std::uint64_t blocks, const char* type) {
  PARTITION_INFORMATION_EX e{};
  e.partitionStyle = kStyleApple;
  e.startingOffset = static_cast<i64>(startBlock * 512);
  e.partitionLength = static_cast<i64>(blocks * 512);
  // The entry starts zeroed, so type and name end in a zero byte as long as the text is shorter
  // than the field.
  std::strncpy(e.apt.type, type, sizeof e.apt.type);
  std::strncpy(e.apt.name, "part", sizeof e.apt.name);
  e.apt.dataCount = static_cast<std::uint32_t>(blocks);
  return e;
}

TEST_F(TableWrite, AppleMapGapsBecomeFreeEntriesAndOverlapsAreRefused) {
  WritableDisk disk(Bytes(64 << 20));
  std::vector<std::uint8_t> buf(LayoutExSize(4));
  auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  l->partitionStyle = kStyleApple;
  l->partitionCount = 4;
  // The entries are deliberately out of order. The writer has to sort them by start before it can
  // find the gaps.
  l->partitionEntry[0] = AptPart(40960, 20480, "Apple_HFS");
  l->partitionEntry[1] = AptPart(1, 63, "Apple_partition_map");
  l->partitionEntry[2] = AptPart(2048, 20480, "Apple_HFS");
  l->partitionEntry[3] = AptPart(64, 100, "Apple_Free");  // ignored
  ASSERT_EQ(WritePartitionTableEx(&disk, &memory, nullptr, nullptr, l), 0u);
  const std::uint8_t* b = disk.Bytes().data();
  const char* types[] = {"Apple_partition_map", "Apple_Free", "Apple_HFS", "Apple_Free", "Apple_HFS", "Apple_Free"};
  // Gaps are filled from the end of one entry to the start of the next: 1 + 63 = 64, 2048 + 20480
  // = 22528, 40960 + 20480 = 61440. The last free entry covers the rest of the disk.
  const std::uint32_t starts[] = {1, 64, 2048, 22528, 40960, 61440};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 512 * (k + 1) + 48)), types[k]) << k;
    EXPECT_EQ(Be32(b + 512 * (k + 1) + 8), starts[k]) << k;
  }
  // The block after the sixth entry has no entry signature, so the map ends there.
  EXPECT_EQ(Be16(b + 512 * 7), 0);
  const ToolView v = RunTools(disk.Bytes());
  EXPECT_NE(v.parted.find("3:2048s:22527s:20480s::part:;"), std::string::npos) << v.parted;
  EXPECT_NE(v.parted.find("5:40960s:61439s:20480s::part:;"), std::string::npos) << v.parted;

  const Bytes before = disk.Bytes();
  // 20000 + 20480 = 40480, so this entry covers [0x4e20,0x9e20) and overlaps the one at
  // [0x800,0x5800).
  l->partitionEntry[0] = AptPart(20000, 20480, "Apple_HFS");
  EXPECT_EQ(WritePartitionTableEx(&disk, &memory, nullptr, nullptr, l), kErrInvalid);
  EXPECT_TRUE(Hooks().Logged("WritePartitionTableEx: Partition [0x4e20,0x9e20) intersects with [0x800,0x5800)"));
  // 131000 + 100 = 131100 (0x2001c), which is 28 blocks past the end of a 131072-block disk.
  l->partitionEntry[0] = AptPart(131000, 100, "Apple_HFS");
  EXPECT_EQ(WritePartitionTableEx(&disk, &memory, nullptr, nullptr, l), kErrInvalid);
  EXPECT_TRUE(Hooks().Logged("WritePartitionTableEx: partition boundary 0x2001c out of disk 0x20000"));
  EXPECT_EQ(disk.Bytes(), before);
}

// ---------------------------------------------------------------- retained MBR

TEST_F(TableWrite, RetainMirrorsPartitionsInTheMbrAndUnretainRestoresTheProtectiveOne) {
  const Bytes image = BasicGpt();
  ASSERT_FALSE(image.empty());
  WritableDisk disk(image);
  auto l = Read(disk);
  ASSERT_EQ(l->layout->partitionCount, 3u);
  const Guid esp = (*l)[0].gpt.partitionId, data = (*l)[1].gpt.partitionId, apfs = (*l)[2].gpt.partitionId;

  const Guid none{};
  // Position in the array is the MBR slot. The refused sets are one with an empty first slot, one
  // with the data partition ahead of the ESP, and one with the ESP alone. CanRetain and RetainMbr
  // must agree on each.
  const Guid refused[][4] = {{none, data, none, none}, {data, esp, none, none}, {esp, none, none, none}};
  for (const auto& g : refused) {
    EXPECT_FALSE(CanRetain(&memory, l->layout, g));
    EXPECT_EQ(RetainMbr(&disk, &memory, nullptr, nullptr, l->layout, g), kErrInvalid);
  }
  EXPECT_EQ(disk.Bytes(), image);
  EXPECT_EQ(UnretainMbr(&disk, &memory, nullptr, nullptr, l->layout), kErrInvalid);
  EXPECT_TRUE(Hooks().Logged("Unable to unretain drive 0. Disk is not GPT or retained GPT."));

  // The gap in the third position is kept: sfdisk below lists entries 1, 2 and 4.
  const Guid guids[4] = {esp, data, none, apfs};
  ASSERT_TRUE(CanRetain(&memory, l->layout, guids));
  ASSERT_EQ(RetainMbr(&disk, &memory, nullptr, nullptr, l->layout, guids), 0u);
  EXPECT_TRUE(Hooks().Logged("Disk 0 has been retained successfully"));
  EXPECT_EQ(Masked(image, {{0, 512}}), Masked(disk.Bytes(), {{0, 512}}));
  ToolView v = RunTools(disk.Bytes());
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  // The first entry does not show the ESP under its own type. It is a single 0xEE area from sector
  // 1 up to the data partition, 1 + 18431 = 18432, and so covers both the GPT and the ESP.
  const std::vector<std::string> hybrid = {
      "IMG1 : start=           1, size=       18431, type=ee",
      "IMG2 : start=       18432, size=       32768, type=6",
      "IMG4 : start=       51200, size=        8192, type=6",
  };
  EXPECT_EQ(SfdiskLines(v.sfdiskMbr), hybrid) << v.sfdiskMbr;
  EXPECT_EQ(SfdiskLines(v.sfdiskDump).size(), 3u);

  // A new GPT layout keeps the mirror in step: the data partition shrinks by 1 MiB.
  auto r = Read(disk);
  // A retained disk still reads as GPT, so the ordinary layout calls keep working on it.
  ASSERT_EQ(r->layout->partitionStyle, kStyleGpt);
  r->layout->partitionEntry[1].partitionLength -= 1 << 20;
  ASSERT_EQ(SetDriveLayoutEx(&disk, &memory, nullptr, nullptr, r->layout), 0u);
  v = RunTools(disk.Bytes());
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  // 1 MiB is 2048 sectors, so the mirror goes from 32768 to 30720 without another call to
  // RetainMbr.
  EXPECT_EQ(SfdiskLines(v.sfdiskMbr)[1], "IMG2 : start=       18432, size=       30720, type=6");

  const Bytes retained = disk.Bytes();
  ASSERT_EQ(UnretainMbr(&disk, &memory, nullptr, nullptr, r->layout), 0u);
  EXPECT_TRUE(Hooks().Logged("Disk 0 has been unretained successfully"));
  // Undoing the mirror changes sector 0 alone; the GPT with its shortened partition stays.
  EXPECT_EQ(Masked(retained, {{0, 512}}), Masked(disk.Bytes(), {{0, 512}}));
  v = RunTools(disk.Bytes());
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  EXPECT_EQ(SfdiskLines(v.sfdiskMbr), std::vector<std::string>{"IMG1 : start=           1, size=  4294967295, type=ee"});
  const std::uint8_t* p = disk.Bytes().data() + 446;
  EXPECT_EQ(TORV::LoadLe32(p + 12), 0xFFFFFFFFu);  // protective entry length kept at 0xFFFFFFFF sectors
}

TEST_F(TableWrite, AHybridMbrOfAnotherShapeKeepsItsShapeWhenTheGptChanges) {
  // sgdisk's hybrid: 0xEE over the sectors before the first partition, then the mirrors.
  const Bytes image = MakeImage("hybrid.img", 64 << 20,
                                "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 -n3:0:+4M -t3:af0a @IMG@ && "
                                "sgdisk -h 1:2 @IMG@");
  ASSERT_FALSE(image.empty());
  WritableDisk disk(image);
  auto l = Read(disk);
  ASSERT_EQ(l->layout->partitionStyle, kStyleGpt);
  // Partition 2 is 16 MiB, 32768 sectors, and becomes 30720. The MBR must follow in that entry
  // while the separate ESP entry, the short 0xEE area and the types ef and 7 stay, rather than
  // turning into the shape RetainMbr writes.
  l->layout->partitionEntry[1].partitionLength -= 1 << 20;
  l->layout->partitionEntry[1].rewritePartition = 1;
  ASSERT_EQ(SetDriveLayoutEx(&disk, &memory, nullptr, nullptr, l->layout), 0u);
  const ToolView v = RunTools(disk.Bytes());
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  EXPECT_EQ(SfdiskLines(v.sfdiskMbr), (std::vector<std::string>{
                                          "IMG1 : start=           1, size=        2047, type=ee",
                                          "IMG2 : start=        2048, size=       16384, type=ef",
                                          "IMG3 : start=       18432, size=       30720, type=7",
                                      }))
      << v.sfdiskMbr;
}

// ---------------------------------------------------------------- dynamic and basic

TEST_F(TableWrite, MakeDynamicOnAGptSplitsTheReservedPartition) {
  WritableDisk disk(Bytes(64 << 20));
  ASSERT_EQ(FormatGpt(&disk, &memory, nullptr, nullptr), 0u);
  ASSERT_EQ(MakeDynamic(&disk, &memory, nullptr, nullptr), 0u);
  const ToolView v = RunTools(disk.Bytes());
  EXPECT_TRUE(v.sgdiskClean()) << v.sgdiskVerify;
  const auto lines = SfdiskLines(v.sfdiskDump);
  ASSERT_EQ(lines.size(), 3u) << v.sfdiskDump;
  // The 65536-sector reserved partition gives up its first 2048 sectors for the LDM metadata
  // partition and keeps 63488. The LDM data partition takes what is left, 65570 + 65469 - 1 =
  // 131038, the last usable sector. Cutting at 87 characters ends the comparison after the type
  // GUID, before the partition ids, which are not predictable.
  EXPECT_EQ(lines[0].substr(0, 87),
            "IMG1 : start=          34, size=        2048, type=5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  EXPECT_EQ(lines[1].substr(0, 87),
            "IMG2 : start=        2082, size=       63488, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  EXPECT_EQ(lines[2].substr(0, 87),
            "IMG3 : start=       65570, size=       65469, type=AF9B60A0-1431-4F62-BC68-3311714A69AD");
}

TEST_F(TableWrite, MakeDynamicRefusesAGptWithOtherPartitionsAndLeavesTheTable) {
  const Bytes image = BasicGpt();
  ASSERT_FALSE(image.empty());
  WritableDisk disk(image);
  EXPECT_EQ(MakeDynamic(&disk, &memory, nullptr, nullptr), kErrDynUnexpectedEntry);
  const ToolView before = RunTools(image), after = RunTools(disk.Bytes());
  EXPECT_EQ(after.sfdiskDump, before.sfdiskDump);
  EXPECT_TRUE(after.sgdiskClean()) << after.sgdiskVerify;
}

TEST_F(TableWrite, MakeDynamicOnAnMbrRetypesPartitionsInsideTheArea) {
  const Bytes image = MakeImage("ntfs.img", 64 << 20, "printf 'label: dos\\nstart=2048, size=65536, type=7\\n' | sfdisk -q @IMG@");
  ASSERT_FALSE(image.empty());
  WritableDisk disk(image);
  ASSERT_EQ(MakeDynamic(&disk, &memory, nullptr, nullptr), 0u);
  ToolView v = RunTools(disk.Bytes());
  // Start and size stay the same; the type byte alone goes from 7 to 42, and the change is
  // confined to sector 0.
  EXPECT_EQ(SfdiskLines(v.sfdiskDump), std::vector<std::string>{"IMG1 : start=        2048, size=       65536, type=42"});
  EXPECT_EQ(Masked(image, {{0, 512}}), Masked(disk.Bytes(), {{0, 512}}));

  // Back to basic: the dynamic entry is dropped, nothing else changes.
  ASSERT_EQ(RevertToBasic(&disk, &memory, nullptr, nullptr), 0u);
  v = RunTools(disk.Bytes());
  EXPECT_TRUE(SfdiskLines(v.sfdiskDump).empty()) << v.sfdiskDump;
  EXPECT_NE(v.sfdiskDump.find("label: dos"), std::string::npos);
  EXPECT_EQ(Masked(image, {{0, 512}}), Masked(disk.Bytes(), {{0, 512}}));

  // An empty disk gets one dynamic partition over the area: one track up to 1 MiB before the last cylinder ends.
  ASSERT_EQ(MakeDynamic(&disk, &memory, nullptr, nullptr), 0u);
  v = RunTools(disk.Bytes());
  // 63 + 126913 = 126976. Adding the 2048 sectors kept free gives 129024, which is 2048 whole
  // tracks of 63 sectors.
  EXPECT_EQ(SfdiskLines(v.sfdiskDump), std::vector<std::string>{"IMG1 : start=          63, size=      126913, type=42"});
}

// ---------------------------------------------------------------- file-backed disks

TEST_F(TableWrite, ImageFilesAndBlockDevicesAreWrittenInPlace) {
  SKIP_WITHOUT("losetup");
  const std::string path = ScratchPath("file-disk.img");
  ASSERT_TRUE(fdisktest::Run("truncate -s 64M '" + path + "'"));
  {
    // The inner scope ends the FileDisk before the file is read back for the tools.
    FileDisk image(path);
    ASSERT_TRUE(image.Ok());
    ASSERT_EQ(FormatGpt(&image, &memory, nullptr, nullptr), 0u);
    EXPECT_FALSE(Hooks().Logged("Unable to update disk 0 properties."));  // nothing to tell for an image
  }
  EXPECT_TRUE(RunTools(ReadFile(path)).sgdiskClean());
  // The same file as a block device of 4096-byte sectors: the table change is
  // announced to the kernel; whatever it answers, the write stands.
  std::string loop = Capture("losetup -f --show -b 4096 '" + path + "' 2>/dev/null");
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  if (loop.empty()) GTEST_SKIP() << "no loop device";
  {
    FileDisk device(loop);
    ASSERT_TRUE(device.Ok());
    EXPECT_EQ(device.GetSectorSize(), 4096u);
    ASSERT_EQ(FormatGpt(&device, &memory, nullptr, nullptr), 0u);
  }
  // RunTools works on a copy of the bytes, so sgdisk is run on the loop device itself here. The
  // result is captured first, then the device is detached, and it is checked last so that a
  // mismatch does not leave the device attached.
  const std::string verify = Capture("sgdisk -v " + loop + " 2>&1");
  fdisktest::Run("losetup -d " + loop);
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- helpers

TEST_F(TableWrite, WipeZeroesThreeAlignedSectorsAndSignaturesDiffer) {
  for (const std::uint32_t sector : {512u, 4096u}) {
    WritableDisk disk(Patterned(1 << 20), sector);
    const Bytes before = disk.Bytes();
    // The offset must be a multiple of the sector size: 1024 is fine for 512-byte sectors, but
    // 4608 is not for 4096 and must leave the disk untouched.
    EXPECT_EQ(WipeSectors(&disk, &memory, sector + 512), sector == 512 ? 0u : kErrUnalignedOffset);
    if (sector == 4096) {
      EXPECT_EQ(disk.Bytes(), before);
    }
    ASSERT_EQ(WipeSectors(&disk, &memory, 4ull * sector), 0u);
    // Two ranges are masked because the first call also wiped three sectors, bytes 1024 to 2559,
    // in the 512-byte case.
    EXPECT_EQ(Masked(before, {{4ull * sector, 3ull * sector}, {1024, 1536}}),
              Masked(disk.Bytes(), {{4ull * sector, 3ull * sector}, {1024, 1536}}));
    for (std::uint64_t i = 4ull * sector; i < 7ull * sector; ++i) ASSERT_EQ(disk.Bytes()[i], 0) << i;
  }
  WritableDisk a(Bytes(4096)), b(Bytes(4096));
  // With the GUID source of the device failing, and even with no device at all, a non-zero
  // signature must still come out, and two disks must not share one.
  a.FailGuid(0xA0001024);
  b.FailGuid(0xA0001024);
  EXPECT_NE(NewMbrSignature(&a), 0u);
  EXPECT_NE(NewMbrSignature(&a), NewMbrSignature(&b));
  EXPECT_NE(NewMbrSignature(nullptr), 0u);
}

}  // namespace
