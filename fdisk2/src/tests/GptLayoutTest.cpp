// GPT reading: real sgdisk images, damaged copies, 4096-byte sectors, hybrid MBRs.
#include <cstring>
#include <sstream>

#include "DlUtil.h"
#include "TestSupport.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

// One partition row in the terms sgdisk uses: start and end are sector numbers and end is
// inclusive. SgdiskPrint and FromLayout both produce it, so the defaulted comparison checks
// number, range, type code and name in one step.
struct SgdiskEntry {
  unsigned number;
  std::uint64_t start, end;
  unsigned code;
  std::string name;
  bool operator==(const SgdiskEntry&) const = default;
};

// Partitions as "sgdisk -p" prints them.
std::vector<SgdiskEntry> SgdiskPrint(const Bytes& image, std::uint32_t sectorSize = 512) {
  const std::string path = ScratchPath("sgdisk-p.img");
  WriteFile(path, image);
  std::string cmd = "sgdisk -p '" + path + "'";
  if (sectorSize != 512) {
    // The sector size belongs to a block device and not to an image file, so other sizes go
    // through a loop device. The detach follows a semicolon, so it runs even when sgdisk fails.
    cmd = "L=$(losetup -f --show -b " + std::to_string(sectorSize) + " '" + path + "') && sgdisk -p $L; losetup -d $L";
  }
  std::istringstream text(Capture(cmd + " 2>/dev/null"));
  std::remove(path.c_str());
  std::vector<SgdiskEntry> out;
  bool table = false;
  for (std::string line; std::getline(text, line);) {
    // The disk summary that precedes the column heading is skipped, since some of its lines could
    // otherwise be tried as rows.
    if (line.rfind("Number", 0) == 0) {
      table = true;
      continue;
    }
    if (!table) continue;
    SgdiskEntry e{};
    unsigned long long s, t;
    int used = 0;
    char size[16], unit[8];
    // The size column is two words, such as "8.0 MiB", so a full row gives six conversions; %n is
    // not counted in the result. The blank before %n makes used point at the first letter of the
    // name, which may itself contain blanks.
    if (std::sscanf(line.c_str(), "%u %llu %llu %15s %7s %x %n", &e.number, &s, &t, size, unit, &e.code, &used) < 6)
      continue;
    e.start = s;
    e.end = t;
    e.name = used ? line.substr(static_cast<std::size_t>(used)) : "";
    while (!e.name.empty() && e.name.back() == ' ') e.name.pop_back();
    out.push_back(e);
  }
  return out;
}

// Reduces a type GUID to the four-digit code sgdisk prints. The literals are upper case, so the
// text has to be as well. A type that is not listed gives 0 and will not equal sgdisk's code, so
// an image with a new type needs a line here.
unsigned CodeOf(const Guid& g) {
  char text[40];
  GuidToText(g, text, sizeof text, true);
  const std::string t = text;
  if (t == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B") return 0xEF00;
  if (t == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") return 0x0700;
  if (t == "7C3457EF-0000-11AA-AA11-00306543ECAC") return 0xAF0A;
  if (t == "0FC63DAF-8483-4772-8E79-3D69D8477DE4") return 0x8300;
  return 0;
}

// Turns byte offsets into sgdisk's inclusive sector ranges. With 512-byte sectors, offset 1048576
// and length 8388608 become start 2048 and end 2048 + 16384 - 1 = 18431. The sector argument must
// match the disk that was read, or both numbers are scaled wrongly.
std::vector<SgdiskEntry> FromLayout(const DRIVE_LAYOUT_INFORMATION_EX& l, std::uint32_t sector = 512) {
  std::vector<SgdiskEntry> out;
  for (std::uint32_t i = 0; i < l.partitionCount; ++i) {
    const auto& e = l.partitionEntry[i];
    const std::uint64_t start = static_cast<std::uint64_t>(e.startingOffset) / sector;
    out.push_back({e.partitionNumber, start, start + static_cast<std::uint64_t>(e.partitionLength) / sector - 1,
                   CodeOf(e.gpt.partitionType), NarrowName(e.gpt.name, 36, nullptr)});
  }
  return out;
}

// Number, type and name stay zero from the value initialization; callers set the partition type
// themselves.
PARTITION_INFORMATION_EX GptEntry(std::int64_t start, std::int64_t length) {
  PARTITION_INFORMATION_EX e{};
  e.partitionStyle = kStyleGpt;
  e.startingOffset = start;
  e.partitionLength = length;
  return e;
}

PARTITION_INFORMATION MbrEntry(std::int64_t start, std::int64_t length, std::uint8_t type) {
  PARTITION_INFORMATION e{};
  e.startingOffset = start;
  e.partitionLength = length;
  e.partitionType = type;
  return e;
}

// The image is built on the first call and kept, because running sgdisk for each test is slow.
// Returning a copy lets a test damage its image without affecting the next one. An empty result is
// kept too, which is why callers assert that it is not empty.
Bytes Gpt() {
  static Bytes image = BasicGpt();
  return image;
}

TEST(GptLayout, SgdiskImageMatchesSgdiskPrint) {
  SKIP_WITHOUT("sgdisk");
  Bytes image = Gpt();
  ASSERT_FALSE(image.empty());
  {
    const std::string path = ScratchPath("verify.img");
    WriteFile(path, image);
    // sgdisk has to accept the image first, so that a later mismatch points at the reader and not
    // at the fixture.
    EXPECT_NE(Capture("sgdisk -v '" + path + "'").find("No problems found"), std::string::npos);
    std::remove(path.c_str());
  }
  TrackingMemory memory;
  MemDisk disk(image);
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->status, 0u);
  ASSERT_EQ(l->layout->partitionStyle, kStyleGpt);
  EXPECT_EQ(FromLayout(*l->layout), SgdiskPrint(image));
  // LBA 0 holds the MBR, LBA 1 the header, and 128 entries of 128 bytes fill 32 sectors, LBA 2 to
  // 33. The first usable sector is therefore 34.
  EXPECT_EQ(l->layout->gpt.startingUsableOffset, 34 * 512);
  // The disk has 131072 sectors, of which the last 33 hold the backup array and header, so 131038
  // is the last usable one. Both ends count, hence the + 1.
  EXPECT_EQ(l->layout->gpt.usableLength, (131038 - 34 + 1) * 512);
  EXPECT_EQ(l->layout->gpt.maxPartitionCount, 128u);
}

// The message is a fragment that must appear in the log, which proves that the intended check
// rejected the header and not some other one.
struct DamageCase {
  const char* what;
  GptCorruption damage;
  const char* message;
};

TEST(GptLayout, DamagedPrimaryFallsBackToTheBackupWithoutWriting) {
  SKIP_WITHOUT("sgdisk");
  // The three entry counts reach different limits at 128 bytes an entry. 0x7FFFFFFF overflows a
  // 32-bit byte size, 0x00200000 needs 256 MiB on a 64 MiB disk, and 0x00040000 needs 32 MiB,
  // which would fit the disk but exceeds the 0x1000000 cap.
  const DamageCase cases[] = {
      {"header size 91", {.headerSize = 91}, "Header size is wrong (too little)"},
      {"header size 513", {.headerSize = 513}, "Header size is wrong (too big)"},
      {"entry size 136", {.entrySize = 136}, "does not support nonstandard SizeOfPartitionEntry"},
      {"entry size 132", {.entrySize = 132}, "must be a multiple of 8"},
      {"revision 2.0", {.revision = 0x00020000}, "unsupported version"},
      {"header crc", {.headerSize = 93, .fixHeaderCrc = false}, "Header CRC should be"},
      {"array bit", {.flipArrayBit = true}, "Entry Array CRC check failed"},
      {"signature", {.breakSignature = true}, "signature is wrong"},
      {"count beyond 32 bits", {.entryCount = 0x7FFFFFFF}, "too big to fit into 32 bit"},
      {"array larger than the disk", {.entryCount = 0x00200000}, "larger than the disk"},
      {"array above the 16 MiB cap", {.entryCount = 0x00040000}, "larger than the disk or 0x1000000"},
  };
  const Bytes good = Gpt();
  ASSERT_FALSE(good.empty());
  for (const DamageCase& c : cases) {
    Bytes image = good;
    // Only the header at LBA 1 is damaged; the backup in the last sector stays intact and has to
    // supply the layout.
    CorruptGpt(image, 1, c.damage);
    // The snapshot is taken after the damage, so the comparison below also shows that reading did
    // not repair the primary.
    const Bytes before = image;
    TrackingMemory memory;
    MemDisk disk(image, 512, kMediaFixed);
    // The disk accepts writes here, so a write count of zero is the reader's own restraint and not
    // the result of a refusal.
    disk.SetReadOnly(false);
    // The log is shared between cases; without clearing it, a line from an earlier case could
    // satisfy this one.
    Hooks().Clear();
    auto l = ReadEx(disk, memory);
    ASSERT_EQ(l->status, 0u) << c.what;
    EXPECT_TRUE(Hooks().Logged(c.message)) << c.what << ": " << Hooks().lines.size();
    EXPECT_TRUE(Hooks().Logged(" Not Valid primary partition table")) << c.what;
    EXPECT_TRUE(Hooks().Logged(" Valid backup partition table")) << c.what;
    ASSERT_EQ(l->layout->partitionStyle, kStyleGpt) << c.what;
    // The undamaged image is read with the same code to get the expected partitions. The temporary
    // disk and result live until the end of the full expression, so their memory is back before
    // Live is checked.
    EXPECT_EQ(FromLayout(*l->layout), FromLayout(*ReadEx(*std::make_unique<MemDisk>(good), memory)->layout))
        << c.what;
    EXPECT_EQ(disk.Writes(), 0) << c.what;
    EXPECT_TRUE(disk.Bytes() == before) << c.what;
    // The normal array takes 16 KiB, well within this bound, while the inflated entry counts would
    // ask for megabytes.
    EXPECT_LE(memory.Largest(), 64u << 10) << c.what;
    // The result holds memory from the tracker and must go before the live count can reach zero.
    l.reset();
    EXPECT_EQ(memory.Live(), 0) << c.what;
  }
}

TEST(GptLayout, BothCopiesDamagedReadsAsProtectiveMbr) {
  SKIP_WITHOUT("sgdisk");
  Bytes image = Gpt();
  ASSERT_FALSE(image.empty());
  CorruptGpt(image, 1, {.flipArrayBit = true});
  // The last sector holds the backup header. It gets a different kind of damage from the primary,
  // so two separate checks have to fail.
  CorruptGpt(image, image.size() / 512 - 1, {.revision = 0x00020000});
  testhost::HeapMemory memory;
  MemDisk disk(image);
  Hooks().Clear();
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->status, 0u);
  EXPECT_TRUE(Hooks().Logged(" Not Valid backup partition table"));
  ASSERT_EQ(l->layout->partitionStyle, kStyleMbr);
  // With no usable GPT the MBR is reported as it stands: four slots, empty ones included, with the
  // protective 0xEE entry in the first.
  ASSERT_EQ(l->layout->partitionCount, 4u);
  EXPECT_EQ((*l)[0].mbr.partitionType, 0xEE);
}

TEST(GptLayout, HugeEntryArrayIsRefusedBeforeAllocating) {
  // An entry count that fits 32 bits but describes 512 MiB: both copies refuse it
  // without allocating the array.
  SKIP_WITHOUT("sgdisk");
  Bytes image = Gpt();
  ASSERT_FALSE(image.empty());
  // 0x00400000 entries of 128 bytes make 536870912 bytes. That still fits 32 bits, so an overflow
  // check alone would let it through to the allocation.
  CorruptGpt(image, 1, {.entryCount = 0x00400000});
  CorruptGpt(image, image.size() / 512 - 1, {.entryCount = 0x00400000});
  TrackingMemory memory;
  MemDisk disk(image);
  Hooks().Clear();
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->status, 0u);
  EXPECT_EQ(l->layout->partitionStyle, kStyleMbr);
  EXPECT_LE(memory.Largest(), 64u << 10);
  // One error per header: the primary is refused, then the backup for the same reason.
  EXPECT_EQ(std::count(Hooks().errors.begin(), Hooks().errors.end(), 0xA0001006u), 2);
}

TEST(GptLayout, ZqwSignatureIsAcceptedAndFirstUsableIsRaised) {
  SKIP_WITHOUT("sgdisk");
  Bytes image = Gpt();
  ASSERT_FALSE(image.empty());
  // The header starts at byte 512 and its first usable LBA is at offset 40. The value 10 lies
  // inside the entry array, which runs to LBA 33.
  TORV::StoreLe64(image.data() + 512 + 40, 10);  // first usable LBA
  // No damage is requested; the call is there to bring the header checksum up to date after the
  // manual edit. It has to precede the signature change, or the checksum would cover "ZQW".
  CorruptGpt(image, 1, {});
  std::memcpy(image.data() + 512, "ZQW", 3);  // the checksum still covers "EFI"
  testhost::HeapMemory memory;
  MemDisk disk(image);
  Hooks().Clear();
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->layout->partitionStyle, kStyleGpt);
  EXPECT_TRUE(Hooks().Logged("Correct 'FirstUsableLba': must be 0x22"));
  EXPECT_EQ(l->layout->gpt.startingUsableOffset, 34 * 512);
  // The backup still says 34, so a fallback to it would give the same offset. This line and the
  // logged correction show that the primary was the copy used.
  EXPECT_FALSE(Hooks().Logged(" Not Valid primary partition table"));
}

TEST(GptLayout, RestoreRewritesTheDamagedCopyOnlyWhenAsked) {
  SKIP_WITHOUT("sgdisk");
  const Bytes good = Gpt();
  ASSERT_FALSE(good.empty());
  const std::uint64_t last = good.size() / 512 - 1;
  struct Case {
    std::uint64_t damagedLba;
    const char* restoring;
  } cases[] = {{1, " Restore primary partition table by the backup"},
               {last, " Restore backup partition table by the primary"}};
  for (const Case& c : cases) {
    Bytes image = good;
    CorruptGpt(image, c.damagedLba, {.breakSignature = true});
    testhost::HeapMemory memory;
    MemDisk disk(image);
    disk.SetReadOnly(false);
    DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    std::uint32_t size = 0;
    Hooks().Clear();
    // The true argument asks for the restore. The layout comes from the passed memory and is freed
    // by the caller.
    ASSERT_EQ(ParseGptApmLayout(&disk, &memory, nullptr, nullptr, true, &layout, &size), 0u);
    memory.Free(layout);
    EXPECT_TRUE(Hooks().Logged(c.restoring)) << c.damagedLba;
    // The success line has the same wording in both directions, so the line that names the
    // direction is checked separately above.
    EXPECT_TRUE(Hooks().Logged(" Restore backup partition table success")) << c.damagedLba;
    // Both copies check out now and describe the same partitions.
    const DiskGeometry geo = GeometryOf(disk.Info());
    GptHeader primary, backup;
    ASSERT_EQ(CheckGptHeader(&disk, &memory, geo, 1, true, &primary), 0u);
    // The backup is located through the primary's own alternate LBA, so a restored primary with a
    // wrong pointer would fail here.
    ASSERT_EQ(CheckGptHeader(&disk, &memory, geo, primary.alternateLba, true, &backup), 0u);
    EXPECT_EQ(primary.alternateLba, last);
    EXPECT_EQ(backup.alternateLba, 1u);
    EXPECT_EQ(std::memcmp(primary.entries, backup.entries, primary.entryBytes), 0);
    // CheckGptHeader hands the entry arrays to the caller, who frees them through the same memory.
    memory.Free(primary.entries);
    memory.Free(backup.entries);
  }
}

TEST(GptLayout, PartitionNumbersFollowTheEntrySlots) {
  SKIP_WITHOUT("sgdisk");
  // Partition 5 takes sectors 2048 to 4095 and partition 2 is placed behind it, so slot order and
  // disk order differ.
  Bytes image = MakeImage("gaps.img", 16 << 20, "sgdisk -o -n5:2048:+1M -n2:0:+1M @IMG@");
  ASSERT_FALSE(image.empty());
  testhost::HeapMemory memory;
  MemDisk disk(image);
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->layout->partitionCount, 2u);
  EXPECT_EQ((*l)[0].partitionNumber, 2u);  // slot order, not disk order
  EXPECT_EQ((*l)[1].partitionNumber, 5u);
  EXPECT_EQ((*l)[1].startingOffset, 2048 * 512);
  SortLayout(l->layout);
  EXPECT_EQ((*l)[0].partitionNumber, 5u);
}

TEST(GptLayout, EntryEndingBeforeItStartsIsLeftOut) {
  SKIP_WITHOUT("sgdisk");
  Bytes image = Gpt();
  ASSERT_FALSE(image.empty());
  // Entry 2 of both copies: last LBA below the first; the array CRCs are fixed up.
  for (std::uint64_t header : {std::uint64_t{1}, image.size() / 512 - 1}) {
    std::uint8_t* h = image.data() + header * 512;
    // The array is found through the header's field at offset 72, because the backup array lies at
    // a different LBA from the primary one.
    std::uint8_t* array = image.data() + TORV::LoadLe64(h + 72) * 512;
    // Entry 2 starts at byte 128 of the array and its last LBA is at offset 40. The new value 100
    // is below its first LBA, 18432, which the log shows as 0x64 and 0x4800.
    TORV::StoreLe64(array + 128 + 40, 100);
    // The array checksum is stored in the header, so it must be written before CorruptGpt renews
    // the header checksum that covers it.
    TORV::StoreLe32(h + 88, Crc32(array, 128 * 128));
    CorruptGpt(image, header, {});
  }
  testhost::HeapMemory memory;
  MemDisk disk(image);
  Hooks().Clear();
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->layout->partitionStyle, kStyleGpt);
  ASSERT_EQ(l->layout->partitionCount, 2u);
  EXPECT_EQ((*l)[0].partitionNumber, 1u);
  EXPECT_EQ((*l)[1].partitionNumber, 3u);
  // The log counts slots from zero, so entry 1 is partition number 2.
  EXPECT_TRUE(Hooks().Logged("GPT entry 1: LastLba 0x64 is below FirstLba 0x4800. Ignore"));
}

// A device that answers the layout codes by asking for ever larger buffers.
class GreedyDisk : public MemDisk {
 public:
  using MemDisk::MemDisk;
  // Reports a short buffer whatever its size and gives no hint of the size needed, so a caller
  // that simply retries would never finish. Both layout codes share one counter.
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned) override {
    if (code == FDISK_DEV_GET_LAYOUT || code == FDISK_DEV_GET_LAYOUT_EX) {
      ++asks;
      if (returned) *returned = 0;
      return kErrBufferTooSmall;
    }
    return MemDisk::IoControl(code, in, inSize, out, outSize, returned);
  }
  int asks = 0;
};

TEST(DeviceLayout, EndlessBufferRequestsAreBounded) {
  TrackingMemory memory;
  GreedyDisk disk{Bytes(1 << 20)};
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->status, 0u);
  // Once the device has been given up on, the reader looks at the disk itself; a blank one reads
  // as MBR style.
  EXPECT_EQ(l->layout->partitionStyle, kStyleMbr);
  EXPECT_LE(memory.Largest(), 16u << 20);
  EXPECT_LT(disk.asks, 40);
}

// A device that answers code 516 itself with a prepared MBR-style layout.
class AnsweringDisk : public MemDisk {
 public:
  AnsweringDisk(fdisktest::Bytes bytes, std::vector<PARTITION_INFORMATION> mbr) : MemDisk(std::move(bytes)) {
    // At least one entry is reserved even for an empty list. The resize also zeroes the fields
    // that are not set below.
    answer.resize(LayoutExSize(mbr.size() ? mbr.size() : 1));
    auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(answer.data());
    l->partitionStyle = kStyleMbr;
    l->partitionCount = static_cast<std::uint32_t>(mbr.size());
    for (std::size_t i = 0; i < mbr.size(); ++i) {
      PARTITION_INFORMATION_EX& e = l->partitionEntry[i];
      e.partitionStyle = kStyleMbr;
      e.startingOffset = mbr[i].startingOffset;
      e.partitionLength = mbr[i].partitionLength;
      e.mbr.partitionType = mbr[i].partitionType;
    }
  }
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned) override {
    // Other codes, sector reads among them, still reach MemDisk. For the layout code, fail is
    // tested before the buffer size, and a short buffer gets no partial data.
    if (code != FDISK_DEV_GET_LAYOUT_EX) return MemDisk::IoControl(code, in, inSize, out, outSize, returned);
    if (fail) return kErrNotImplemented;
    if (outSize < answer.size()) return kErrBufferTooSmall;
    std::memcpy(out, answer.data(), answer.size());
    if (returned) *returned = static_cast<std::uint32_t>(answer.size());
    return 0;
  }
  fdisktest::Bytes answer;
  // Looked at on each call, so a test can switch the device from answering to failing while it is
  // in use.
  bool fail = false;
};

TEST(DeviceLayout, OwnReaderAgainstTheDevicesAnswer) {
  SKIP_WITHOUT("sgdisk");
  const Bytes gpt = Gpt();
  const Bytes hybrid = MakeImage("hybrid-dev.img", 64 << 20,
                                 "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 @IMG@ && sgdisk -h 1:2 @IMG@");
  ASSERT_FALSE(gpt.empty());
  ASSERT_FALSE(hybrid.empty());
  // This entry starts at sector 1, where neither image has a GPT partition, so it cannot be taken
  // for a copy of one.
  const auto unrelated = std::vector<PARTITION_INFORMATION>{MbrEntry(512, 4096, 0x07)};
  // The hybrid's MBR as the device would report it: EFI partition, basic data, protective.
  const auto retained = std::vector<PARTITION_INFORMATION>{MbrEntry(2048 * 512, 16384 * 512, 0xEF),
                                                           MbrEntry(18432 * 512, 32768 * 512, 0x07),
                                                           MbrEntry(512, 2047 * 512, 0xEE), MbrEntry(0, 0, 0)};
  // Shows which side wins. The own GPT is kept when the device fails or when its MBR mirrors that
  // GPT; an unrelated MBR from the device takes precedence. A null image stands for a blank 1 MiB
  // disk.
  struct Case {
    const char* what;
    const Bytes* image;
    std::vector<PARTITION_INFORMATION> answer;
    bool deviceFails;
    std::uint32_t style;
  } cases[] = {
      {"device fails", &gpt, unrelated, true, kStyleGpt},
      {"device MBR beside a GPT", &gpt, unrelated, false, kStyleMbr},
      {"device reports the retained MBR", &hybrid, retained, false, kStyleGpt},
      {"own MBR, device MBR", nullptr, unrelated, false, kStyleMbr},
  };
  for (const Case& c : cases) {
    AnsweringDisk disk(c.image ? *c.image : Bytes(1 << 20), c.answer);
    disk.fail = c.deviceFails;
    testhost::HeapMemory memory;
    auto l = ReadEx(disk, memory);
    ASSERT_EQ(l->status, 0u) << c.what;
    EXPECT_EQ(l->layout->partitionStyle, c.style) << c.what;
  }
  // The own reader failing: the device's answer, or its failure, is the result.
  AnsweringDisk broken(gpt, unrelated);
  // Without sector 0 the own reader cannot produce a layout, so the single entry expected below
  // must come from the device.
  broken.FailReadsAt(0, 512);
  testhost::HeapMemory memory;
  auto l = ReadEx(broken, memory);
  EXPECT_EQ(l->status, 0u);
  EXPECT_EQ(l->layout->partitionCount, 1u);
  broken.fail = true;
  EXPECT_EQ(ReadEx(broken, memory)->status, 0xA0001024u);
}

TEST(GptLayout, FourKSectorImageFromLosetup) {
  SKIP_WITHOUT("sgdisk");
  // The exit status of sgdisk is saved before the detach, whose own status would otherwise hide a
  // failure.
  Bytes image = MakeImage("g4k.img", 64 << 20,
                          "L=$(losetup -f --show -b 4096 @IMG@) && sgdisk -o -n1:0:+8M -t1:af0a -n2:0:+16M -c2:data $L; "
                          "r=$?; losetup -d $L; exit $r");
  if (image.empty()) GTEST_SKIP() << "losetup -b 4096 is not available";
  testhost::HeapMemory memory;
  MemDisk disk(image, 4096);
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->status, 0u);
  ASSERT_EQ(l->layout->partitionStyle, kStyleGpt);
  // The array of 16384 bytes takes four sectors of 4096, LBA 2 to 5, so the first usable sector is
  // 6 instead of 34.
  EXPECT_EQ(l->layout->gpt.startingUsableOffset, 6 * 4096);
  const auto expected = SgdiskPrint(image, 4096);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(FromLayout(*l->layout, 4096), expected);
}

TEST(GptLayout, HybridMbrKeepsTheGpt) {
  SKIP_WITHOUT("sgdisk");
  Bytes image = MakeImage("hybrid.img", 64 << 20,
                          "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 -n3:0:+4M -t3:af0a @IMG@ && "
                          "sgdisk -h 1:2 @IMG@");
  ASSERT_FALSE(image.empty());
  testhost::HeapMemory memory;
  MemDisk disk(image);
  Hooks().Clear();
  auto l = ReadEx(disk, memory);
  ASSERT_EQ(l->layout->partitionStyle, kStyleGpt);
  EXPECT_EQ(l->layout->partitionCount, 3u);
  EXPECT_TRUE(Hooks().Logged("Gpt + Mbr mixed layout:"));

  DRIVE_LAYOUT_INFORMATION* mbr = nullptr;
  std::uint32_t size = 0;
  // Reads the old-style layout, which shows the MBR side of the same disk without the GPT taking
  // over.
  ASSERT_EQ(ReadDriveLayout(&disk, &memory, nullptr, nullptr, &mbr, &size), 0u);
  std::uint32_t others = 0;
  EXPECT_TRUE(IsProtectiveMbr(mbr, nullptr, &others));
  // Partitions 1 and 2 were copied into the MBR by "-h 1:2"; they are the two entries beside the
  // protective one.
  EXPECT_EQ(others, 2u);
  EXPECT_TRUE(IsRetainedMbr(mbr, l->layout));
  memory.Free(mbr);
}

TEST(GptLayout, RetainedMbrNeedsASystemPartitionAndAMatchingEnd) {
  std::vector<std::uint8_t> gptBuf(LayoutExSize(2)), mbrBuf(LegacyLayoutSize(4));
  auto* gpt = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(gptBuf.data());
  auto* mbr = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(mbrBuf.data());
  gpt->partitionStyle = kStyleGpt;
  gpt->partitionCount = 2;
  gpt->partitionEntry[0] = GptEntry(1 << 20, 8 << 20);
  gpt->partitionEntry[0].gpt.partitionType = kGuidEfiSystem;
  gpt->partitionEntry[1] = GptEntry(9 << 20, 16 << 20);
  gpt->partitionEntry[1].gpt.partitionType = kGuidBasicData;
  mbr->partitionCount = 4;
  mbr->partitionEntry[0] = MbrEntry(512, (1 << 20) - 512, 0xEE);
  // Same start and length as the second GPT entry, so both end at 25 MiB.
  mbr->partitionEntry[1] = MbrEntry(9 << 20, 16 << 20, 0x07);
  EXPECT_TRUE(IsRetainedMbr(mbr, gpt));
  // One sector less moves the end to 25 MiB - 512, which is enough to break the match.
  mbr->partitionEntry[1].partitionLength -= 512;
  EXPECT_FALSE(IsRetainedMbr(mbr, gpt));
  // The length is put back first, so the next check differs from the accepted layout in the
  // missing system partition alone.
  mbr->partitionEntry[1].partitionLength += 512;
  gpt->partitionEntry[0].gpt.partitionType = kGuidBasicData;
  EXPECT_FALSE(IsRetainedMbr(mbr, gpt));
  gpt->partitionEntry[0].gpt.partitionType = kGuidEfiSystem;
  // The matching entry is still in the buffer but lies beyond the count, so it must not be
  // considered.
  gpt->partitionCount = 1;
  EXPECT_FALSE(IsRetainedMbr(mbr, gpt));
}

TEST(GptLayout, LdmPartitionsOfAGptLayout) {
  std::vector<std::uint8_t> buf(LayoutExSize(4));
  auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  l->partitionStyle = kStyleGpt;
  l->partitionCount = 3;
  l->partitionEntry[0] = GptEntry(1 << 20, 1 << 20);
  l->partitionEntry[0].gpt.partitionType = kGuidLdmMetadata;
  l->partitionEntry[1] = GptEntry(2 << 20, 4 << 20);
  l->partitionEntry[1].gpt.partitionType = kGuidLdmData;
  l->partitionEntry[2] = GptEntry(6 << 20, 4 << 20);
  l->partitionEntry[2].gpt.partitionType = kGuidLdmData;
  testhost::HeapMemory memory;
  PARTITION_INFORMATION_EX *data = nullptr, *meta = nullptr;
  ASSERT_EQ(GetLdmGptPartitions(l, &memory, nullptr, &data, &meta), 0u);
  // The data partitions cover 2 to 6 and 6 to 10 MiB. They touch, so they come back as one of 8
  // MiB.
  EXPECT_EQ(data->partitionLength, 8 << 20);
  EXPECT_EQ(meta->startingOffset, 1 << 20);
  memory.Free(data);
  memory.Free(meta);
  // Moving the second one to 7 MiB leaves a gap of 1 MiB, and the two can no longer be joined.
  l->partitionEntry[2].startingOffset = 7 << 20;
  Hooks().Clear();
  EXPECT_EQ(GetLdmGptPartitions(l, &memory, nullptr, &data, &meta), 0x80040411u);
  EXPECT_TRUE(Hooks().Logged("GPT: Found 2 \"LDM Data Partition\". Must be ONE"));
  // The variable still held the pointer freed above, so the failing call has to clear it. The live
  // count then shows that nothing was left allocated.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(memory.Live(), 0);
}

}  // namespace
