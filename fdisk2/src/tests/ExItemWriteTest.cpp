// Write codes of GPT and Apple-map partition items, checked by the real tools on
// copies of tool-made images: create, resize/move, delete, the retained MBR,
// and the undo of a failed write.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "CFDiskManager.h"
#include "DriveLayoutWrite.h"
#include "IFDiskItem.h"
#include "TestSupport.h"
#include "WritableDisk.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [start, end) in bytes

// One writable disk and the tree over it.
struct WriteTree {
  testhost::HeapMemory memory;
  std::unique_ptr<WritableDisk> disk;
  IFDiskManager* manager = nullptr;
  Status status = 0;

  WriteTree(Bytes image, std::uint32_t sector) : WriteTree(std::make_unique<WritableDisk>(std::move(image), sector)) {}
  explicit WriteTree(std::unique_ptr<WritableDisk> d) : disk(std::move(d)) {
    api::IDeviceRWBlock* device = disk.get();
    status = CreateFDisk(&device, 1, &memory, nullptr, &manager);
  }
  ~WriteTree() {
    if (manager) {
      EXPECT_EQ(manager->Release(), 0);
    }
    EXPECT_EQ(memory.Live(), 0);
  }
  IFDiskItem* Disk() { return manager->GetRoot()->GetFirstChild(); }
  IFDiskItem* Child(int index) {
    IFDiskItem* c = Disk()->GetFirstChild();
    while (c && index-- > 0) c = c->GetNextSibling();
    return c;
  }
  Status Rescan() { return Disk()->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr); }
  Bytes& Image() { return disk->Bytes(); }
};

PARTITION_INFORMATION_EX EntryOf(IFDiskItem* item) {
  FDISK_ITEM_INFO info{};
  EXPECT_EQ(item->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, nullptr), 0u);
  PARTITION_INFORMATION_EX e;
  std::memcpy(&e, info.payload, sizeof e);
  return e;
}

// The disk's children as "n<number> <start>+<length>" (or "p ..." without numbers) and "free ...", in bytes.
std::string Children(WriteTree& t, bool numbers = true) {
  std::ostringstream out;
  for (IFDiskItem* c = t.Disk()->GetFirstChild(); c; c = c->GetNextSibling()) {
    const PARTITION_INFORMATION_EX e = EntryOf(c);
    if (IsUsedEntry(e) && numbers)
      out << "n" << e.partitionNumber;
    else if (IsUsedEntry(e))
      out << "p";
    else
      out << "free";
    out << " " << e.startingOffset << "+" << e.partitionLength << "\n";
  }
  return out.str();
}

std::string Part(std::uint32_t number, std::uint64_t start, std::uint64_t end) {
  return (number ? "n" + std::to_string(number) : std::string("free")) + " " + std::to_string(start) + "+" +
         std::to_string(end - start) + "\n";
}

// A partition of an Apple map, whose numbers follow the map's order.
std::string Used(std::uint64_t start, std::uint64_t end) {
  return "p " + std::to_string(start) + "+" + std::to_string(end - start) + "\n";
}

Status Create(IFDiskItem* freeBlock, std::uint64_t offset, std::uint64_t bytes, std::uint32_t mib,
              PARTITION_INFORMATION_EX* made = nullptr) {
  std::uint8_t in[24] = {};
  std::memcpy(in, &offset, 8);
  std::memcpy(in + 8, &bytes, 8);
  std::memcpy(in + 16, &mib, 4);
  PARTITION_INFORMATION_EX out{};
  std::uint32_t returned = 0;
  const Status st = freeBlock->IoCtl(FDISK_IOCTL_CREATE, in, sizeof in, &out, sizeof out, &returned);
  if (made) *made = out;
  if (st == 0) {
    EXPECT_EQ(returned, sizeof out);
  }
  return st;
}

Status Resize(IFDiskItem* item, std::uint32_t code, std::int64_t change, std::uint64_t size,
              std::int64_t* outChange = nullptr, std::uint64_t* outSize = nullptr) {
  std::uint8_t in[16];
  std::memcpy(in, &change, 8);
  std::memcpy(in + 8, &size, 8);
  std::uint64_t out[2] = {};
  const Status st = item->IoCtl(code, in, sizeof in, out, sizeof out, nullptr);
  if (outChange) *outChange = static_cast<std::int64_t>(out[0]);
  if (outSize) *outSize = out[1];
  return st;
}

// The image with the ranges zeroed.
Bytes Masked(Bytes image, const Ranges& ranges) {
  for (auto [start, end] : ranges) std::memset(image.data() + start, 0, end - start);
  return image;
}

// Fills every sector outside the ranges with a pattern, so wiped or moved bytes show.
void Pattern(Bytes& image, const Ranges& keep) {
  for (std::uint64_t at = 0; at < image.size(); at += 512) {
    bool kept = false;
    for (auto [start, end] : keep) kept = kept || (at >= start && at < end);
    if (!kept) std::memset(image.data() + at, static_cast<int>(0x40 + (at >> 9) % 0x80), 512);
  }
}

bool IsZero(const Bytes& image, std::uint64_t start, std::uint64_t length) {
  for (std::uint64_t i = 0; i < length; ++i)
    if (image[start + i]) return false;
  return true;
}

// What the tools say about an image.
struct ToolView {
  std::string sgdisk, sfdisk, parted;
  Ranges partedRanges, sfdiskRanges;  // bytes
  std::vector<std::string> partedNames;
};

ToolView Tools(const Bytes& image, std::uint32_t sector, bool gpt) {
  const std::string path = ScratchPath("tools.img");
  WriteFile(path, image);
  std::string run = "D='" + path + "'; ";
  if (sector != 512) run = "D=$(losetup -f --show -b " + std::to_string(sector) + " '" + path + "') || exit 1; ";
  run += gpt ? "sgdisk -v $D; echo '@@'; sfdisk -J $D; echo '@@'; " : "echo '@@'; echo '@@'; ";
  run += "parted -s -m $D unit s print";
  if (sector != 512) run += "; losetup -d $D";
  const std::string all = Capture("(" + run + ") 2>/dev/null");
  std::remove(path.c_str());
  ToolView v;
  const std::size_t a = all.find("@@\n"), b = all.find("@@\n", a + 3);
  if (a == std::string::npos || b == std::string::npos) return v;
  v.sgdisk = all.substr(0, a);
  v.sfdisk = all.substr(a + 3, b - a - 3);
  v.parted = all.substr(b + 3);
  std::istringstream lines(v.parted);
  for (std::string line; std::getline(lines, line);) {
    unsigned n;
    unsigned long long s, e;
    if (std::sscanf(line.c_str(), "%u:%llus:%llus:", &n, &s, &e) != 3) continue;
    v.partedRanges.emplace_back(s * sector, (e + 1) * sector);
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, ':');) fields.push_back(field);
    v.partedNames.push_back(fields.size() > 5 ? fields[5] : "");
  }
  for (std::size_t at = 0; (at = v.sfdisk.find("\"start\": ", at)) != std::string::npos;) {
    const unsigned long long s = std::stoull(v.sfdisk.substr(at + 9));
    at = v.sfdisk.find("\"size\": ", at);
    if (at == std::string::npos) break;
    const unsigned long long n = std::stoull(v.sfdisk.substr(at + 8));
    v.sfdiskRanges.emplace_back(s * sector, (s + n) * sector);
  }
  return v;
}

// The tools accept the GPT and show exactly these partitions.
// (sfdisk lists the entries in slot order, parted by start.)
void ExpectGptTable(const Bytes& image, std::uint32_t sector, Ranges expected) {
  ToolView v = Tools(image, sector, true);
  EXPECT_NE(v.sgdisk.find("No problems found"), std::string::npos) << v.sgdisk;
  std::sort(expected.begin(), expected.end());
  std::sort(v.sfdiskRanges.begin(), v.sfdiskRanges.end());
  EXPECT_EQ(v.sfdiskRanges, expected) << v.sfdisk;
  EXPECT_EQ(v.partedRanges, expected) << v.parted;
}

// ---- GPT --------------------------------------------------------------------

class GptWrite : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT("sgdisk");
    SKIP_WITHOUT("sfdisk");
    SKIP_WITHOUT("parted");
    sector = GetParam();
    const std::uint64_t first = kMiB / sector;
    const std::string make = "sgdisk -o -n1:" + std::to_string(first) + ":+8M -t1:ef00 -n2:0:+16M -t2:0700 ";
    if (sector == 512) {
      image = MakeImage("gptw.img", kSize, make + "@IMG@");
    } else {
      image = MakeImage("gptw4k.img", kSize,
                        "L=$(losetup -f --show -b " + std::to_string(sector) + " @IMG@) && " + make +
                            "$L; R=$?; losetup -d $L; exit $R");
    }
    if (image.empty()) GTEST_SKIP() << "no GPT image of " << sector << "-byte sectors";
    const std::uint64_t array = 16384 / sector;
    tables = {{0, (2 + array) * sector}, {kSize - (1 + array) * sector, kSize}};
    areaEnd = kSize - (1 + array) * sector;
    Pattern(image, tables);
  }

  static constexpr std::uint64_t kSize = 128 * kMiB;
  std::uint32_t sector = 512;
  Bytes image;
  Ranges tables;
  std::uint64_t areaEnd = 0;
};

TEST_P(GptWrite, CreateResizeMoveDeleteAsTheToolsSeeThem) {
  WriteTree t(image, sector);
  ASSERT_EQ(t.status, 0u);
  ASSERT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(2, 9 * kMiB, 25 * kMiB) + Part(0, 25 * kMiB, areaEnd));

  // Create 10 MiB at the start of the trailing block.
  Bytes before = t.Image();
  PARTITION_INFORMATION_EX made{};
  ASSERT_EQ(Create(t.Child(2), 0, 0, 10, &made), 0u);
  EXPECT_EQ(made.startingOffset, static_cast<i64>(25 * kMiB));
  EXPECT_EQ(made.partitionLength, static_cast<i64>(10 * kMiB));
  EXPECT_EQ(made.partitionNumber, 3u);
  EXPECT_EQ(made.rewritePartition, 0);
  EXPECT_TRUE(GuidEquals(made.gpt.partitionType, kGuidBasicData));
  EXPECT_FALSE(IsZeroGuid(made.gpt.partitionId));
  // The block that took the entry is gone; the rest of it stays free until the rescan.
  EXPECT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(2, 9 * kMiB, 25 * kMiB) + Part(0, 35 * kMiB, areaEnd));
  std::uint32_t changed = 0;
  ASSERT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_GET_CHANGED, nullptr, 0, &changed, 4, nullptr), 0u);
  EXPECT_EQ(changed & 0xFF, 1u);
  const Ranges p3 = {{25 * kMiB, 35 * kMiB}};
  ExpectGptTable(t.Image(), sector, {{1 * kMiB, 9 * kMiB}, {9 * kMiB, 25 * kMiB}, p3[0]});
  EXPECT_NE(Tools(t.Image(), sector, true).parted.find("Basic data partition"), std::string::npos);
  // Only the table sectors and the new partition's first three sectors changed.
  Ranges touched = tables;
  touched.emplace_back(25 * kMiB, 25 * kMiB + 3 * sector);
  EXPECT_TRUE(Masked(before, touched) == Masked(t.Image(), touched));
  EXPECT_TRUE(IsZero(t.Image(), 25 * kMiB, 3 * sector));
  EXPECT_FALSE(IsZero(t.Image(), 25 * kMiB + 3 * sector, sector));

  ASSERT_EQ(t.Rescan(), 0u);
  ASSERT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(2, 9 * kMiB, 25 * kMiB) + Part(3, 25 * kMiB, 35 * kMiB) +
                             Part(0, 35 * kMiB, areaEnd));
  ASSERT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_GET_CHANGED, nullptr, 0, &changed, 4, nullptr), 0u);
  EXPECT_EQ(changed, 0u);

  // Limits and check of the new partition: the partition before it is fixed, the free block after it is not.
  std::int64_t change = 0;
  std::uint64_t size = 0;
  ASSERT_EQ(Resize(t.Child(2), FDISK_IOCTL_GET_RESIZE_LIMITS, 0, 0, &change, &size), 0u);
  EXPECT_EQ(change, 0);
  EXPECT_EQ(size, areaEnd - 25 * kMiB);
  ASSERT_EQ(Resize(t.Child(2), FDISK_IOCTL_CHECK_RESIZE_MOVE, -static_cast<i64>(4 * kMiB), 1000 * kMiB, &change,
                   &size),
            0u);
  EXPECT_EQ(change, 0);  // cannot go below the end of partition 2
  EXPECT_EQ(size, areaEnd - 25 * kMiB);  // never over the backup table
  ASSERT_EQ(Resize(t.Child(2), FDISK_IOCTL_CHECK_RESIZE_MOVE, 100, 1, &change, &size), 0u);
  EXPECT_EQ(change, static_cast<i64>(sector));  // rounded up to a sector; the end stays
  EXPECT_EQ(size, 10 * kMiB - sector);

  // Move up by 1 MiB and grow to 12 MiB: no sector of the partition is touched.
  before = t.Image();
  ASSERT_EQ(Resize(t.Child(2), FDISK_IOCTL_RESIZE_MOVE, static_cast<i64>(kMiB), 12 * kMiB, &change, &size), 0u);
  EXPECT_EQ(change, static_cast<i64>(kMiB));
  EXPECT_EQ(size, 12 * kMiB);
  EXPECT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(2, 9 * kMiB, 25 * kMiB) + Part(0, 25 * kMiB, 26 * kMiB) +
                             Part(3, 26 * kMiB, 38 * kMiB) + Part(0, 38 * kMiB, areaEnd));
  ExpectGptTable(t.Image(), sector, {{1 * kMiB, 9 * kMiB}, {9 * kMiB, 25 * kMiB}, {26 * kMiB, 38 * kMiB}});
  EXPECT_TRUE(Masked(before, tables) == Masked(t.Image(), tables));
  EXPECT_EQ(EntryOf(t.Child(3)).rewritePartition, 0);  // so the next table write leaves its sectors alone

  // Delete partition 2: the free block after it starts where it started; the table is
  // written from the tree, and neither the moved partition 3 nor partition 1 loses a byte.
  before = t.Image();
  ASSERT_EQ(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(0, 9 * kMiB, 26 * kMiB) + Part(3, 26 * kMiB, 38 * kMiB) +
                             Part(0, 38 * kMiB, areaEnd));
  ExpectGptTable(t.Image(), sector, {{1 * kMiB, 9 * kMiB}, {26 * kMiB, 38 * kMiB}});
  EXPECT_TRUE(Masked(before, tables) == Masked(t.Image(), tables));

  // Delete partition 3 between two free blocks: one block spans all three.
  ASSERT_EQ(t.Child(2)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(0, 9 * kMiB, areaEnd));
  ExpectGptTable(t.Image(), sector, {{1 * kMiB, 9 * kMiB}});
  ASSERT_EQ(t.Rescan(), 0u);
  EXPECT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(0, 9 * kMiB, areaEnd));
  EXPECT_TRUE(Masked(image, touched) == Masked(t.Image(), touched));
}

TEST_P(GptWrite, FailedWritesLeaveImageAndTreeAsTheyWere) {
  WriteTree t(image, sector);
  ASSERT_EQ(t.status, 0u);
  const std::string tree = Children(t);
  t.disk->FailWritesFrom(0);  // every write fails
  ASSERT_NE(Create(t.Child(2), 0, 0, 10), 0u);
  EXPECT_EQ(Children(t), tree);
  ASSERT_NE(t.Child(0)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);  // merges with nothing
  ASSERT_NE(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);  // merges with the tail
  EXPECT_EQ(Children(t), tree);
  ASSERT_NE(Resize(t.Child(1), FDISK_IOCTL_RESIZE_MOVE, 0, 20 * kMiB), 0u);
  EXPECT_EQ(Children(t), tree);
  EXPECT_TRUE(t.Image() == image);
  t.disk->FailWritesFrom(-1);

  // Failures after part of the work was written: the backup header, the new partition's first sectors.
  const std::pair<std::uint64_t, const char*> late[] = {{kSize - sector, "backup header"},
                                                        {25 * kMiB, "wipe of the new partition"}};
  for (auto [offset, what] : late) {
    SCOPED_TRACE(what);
    t.disk->FailWritesAt(offset, sector);
    ASSERT_NE(Create(t.Child(2), 0, 0, 10), 0u);
    EXPECT_TRUE(t.Image() == image);
    if (offset != 25 * kMiB) {
      ASSERT_NE(Resize(t.Child(1), FDISK_IOCTL_RESIZE_MOVE, 0, 20 * kMiB), 0u);
      EXPECT_TRUE(t.Image() == image);
      ASSERT_NE(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
    }
    EXPECT_EQ(Children(t), tree);
    EXPECT_TRUE(t.Image() == image);
  }
  t.disk->FailWritesAt(0, 0);

  // After the failures the same tree still writes.
  ASSERT_EQ(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
  ExpectGptTable(t.Image(), sector, {{1 * kMiB, 9 * kMiB}});
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GptWrite, ::testing::Values(512u, 4096u),
                         [](const auto& param) { return std::to_string(param.param); });

TEST(GptItemWrite, RefusalsBeforeAnythingIsWritten) {
  SKIP_WITHOUT("sgdisk");
  Bytes image = MakeImage("gptr.img", 64 * kMiB, "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+8M @IMG@");
  ASSERT_FALSE(image.empty());
  WriteTree t(image, 512);
  IFDiskItem* part = t.Child(0);
  IFDiskItem* free = t.Child(2);
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(Create(part, 0, 0, 1), 0x80040403u);
  Hooks().Clear();
  EXPECT_EQ(Resize(free, FDISK_IOCTL_GET_RESIZE_LIMITS, 0, 0), 0xA0001001u);
  EXPECT_TRUE(Hooks().Logged("Impossible to resize free block"));
  EXPECT_EQ(Create(free, 1000 * kMiB, 0, 1), 0xA0001001u);  // offset beyond the block
  EXPECT_EQ(Create(free, 0, 0, 0), 0xA0001001u);            // no size
  std::uint8_t guids[32] = {};
  std::uint32_t answer = 0;
  EXPECT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_CAN_RETAIN, guids, sizeof guids, &answer, 4, nullptr), 0xA0001001u);
  EXPECT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_RETAIN, guids, sizeof guids, nullptr, 0, nullptr), 0xA0001001u);
  // A device that cannot make the new partition's GUID: its status, and nothing is written.
  const Bytes unchanged = t.Image();
  t.disk->FailGuid(0xA0001024);
  EXPECT_EQ(Create(free, 0, 0, 1), 0xA0001024u);
  EXPECT_TRUE(t.Image() == unchanged);
  t.disk->FailGuid(0);

  // The table changed behind the tree: nothing is written.
  Bytes other = MakeImage("gptr2.img", 64 * kMiB, "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+4M @IMG@");
  ASSERT_FALSE(other.empty());
  t.Image() = other;
  EXPECT_EQ(Create(free, 0, 0, 1), 0x80040406u);
  EXPECT_EQ(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0x80040406u);
  EXPECT_TRUE(t.Image() == other);
}

TEST(GptItemWrite, CreateOffsetsAndTheFirstUsableSector) {
  SKIP_WITHOUT("sgdisk");
  // One partition far up the disk, a free block in front of it from the first usable sector.
  Bytes image = MakeImage("gpto.img", 128 * kMiB, "sgdisk -o -n1:100M:+8M @IMG@");
  ASSERT_FALSE(image.empty());
  const std::uint64_t cylinder = 256ull * 63 * 512;
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::uint64_t start;  // of the new partition
    bool freeBefore;
  } cases[] = {
      {"offset 0 starts at the first usable sector", 0, 17408, false},
      {"a small offset is used without a free block", 4096 + 100, 17408 + 4096, false},
      {"an offset of two cylinders keeps the part before free", 2 * cylinder, 17408 + 2 * cylinder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTree t(image, 512);
    IFDiskItem* free = t.Child(0);
    ASSERT_EQ(EntryOf(free).startingOffset, 17408);
    PARTITION_INFORMATION_EX made{};
    ASSERT_EQ(Create(free, c.offset, 3 * kMiB, 0, &made), 0u);
    EXPECT_EQ(made.startingOffset, static_cast<i64>(c.start));
    EXPECT_EQ(made.partitionLength, static_cast<i64>(3 * kMiB));
    EXPECT_EQ(made.partitionNumber, 2u);
    EXPECT_EQ(EntryOf(t.Child(0)).partitionNumber == 0 && EntryOf(t.Child(0)).startingOffset == 17408,
              c.freeBefore);
    if (HaveTool("parted") && HaveTool("sfdisk"))
      ExpectGptTable(t.Image(), 512, {{100 * kMiB, 108 * kMiB}, {c.start, c.start + 3 * kMiB}});
  }
}

// A hybrid MBR (ESP and basic data mirrored) follows creates, moves and deletes.
TEST(GptItemWrite, RetainedMbrKeptInStep) {
  SKIP_WITHOUT("sgdisk");
  SKIP_WITHOUT("parted");
  SKIP_WITHOUT("sfdisk");
  Bytes image = MakeImage("gpth.img", 128 * kMiB, "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 @IMG@");
  ASSERT_FALSE(image.empty());
  WriteTree t(image, 512);
  // Mirror the ESP and the data partition (codes 287 and 288).
  Guid guids[4] = {EntryOf(t.Child(0)).gpt.partitionId, EntryOf(t.Child(1)).gpt.partitionId, {}, {}};
  std::uint32_t can = 0;
  ASSERT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_CAN_RETAIN, guids, sizeof guids, &can, 4, nullptr), 0u);
  EXPECT_EQ(can, 1u);
  ASSERT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_RETAIN, guids, sizeof guids, nullptr, 0, nullptr), 0u);
  FDISK_ITEM_INFO info{};
  auto retained = [&] {
    EXPECT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, nullptr), 0u);
    FDISK_GPT_DISK_INFO d;
    std::memcpy(&d, info.payload, sizeof d);
    return d.retained;
  };
  ASSERT_EQ(retained(), 1u);
  // MBR entries besides the GPT's own (0xEE) one, as [start, end) in bytes.
  auto mirrored = [&] {
    Ranges out;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* e = t.Image().data() + 446 + 16 * i;
      if (e[4] == 0 || e[4] == 0xEE) continue;
      out.emplace_back(TORV::LoadLe32(e + 8) * 512ull, (TORV::LoadLe32(e + 8) + TORV::LoadLe32(e + 12)) * 512ull);
    }
    return out;
  };
  ASSERT_EQ(mirrored(), (Ranges{{9 * kMiB, 25 * kMiB}}));
  ASSERT_EQ(t.Rescan(), 0u);

  // Two more partitions: each is mirrored in the MBR.
  ASSERT_EQ(Create(t.Child(2), 0, 0, 10), 0u);
  ASSERT_EQ(t.Rescan(), 0u);
  EXPECT_EQ(retained(), 1u);
  ExpectGptTable(t.Image(), 512, {{1 * kMiB, 9 * kMiB}, {9 * kMiB, 25 * kMiB}, {25 * kMiB, 35 * kMiB}});
  auto has = [&](std::uint64_t start, std::uint64_t end) {
    const Ranges m = mirrored();
    return std::find(m.begin(), m.end(), std::pair{start, end}) != m.end();
  };
  EXPECT_TRUE(has(9 * kMiB, 25 * kMiB));
  EXPECT_TRUE(has(25 * kMiB, 35 * kMiB));
  ASSERT_EQ(Create(t.Child(3), 0, 0, 10), 0u);
  ASSERT_EQ(t.Rescan(), 0u);
  EXPECT_EQ(retained(), 1u);
  ExpectGptTable(t.Image(), 512,
                 {{1 * kMiB, 9 * kMiB}, {9 * kMiB, 25 * kMiB}, {25 * kMiB, 35 * kMiB}, {35 * kMiB, 45 * kMiB}});
  EXPECT_TRUE(has(35 * kMiB, 45 * kMiB));
  // A fifth partition would find no MBR slot.
  const Bytes full = t.Image();
  EXPECT_EQ(Create(t.Child(4), 0, 0, 10), 0x80040404u);
  EXPECT_TRUE(t.Image() == full);

  // Moving a mirrored partition moves its MBR entry.
  ASSERT_EQ(Resize(t.Child(2), FDISK_IOCTL_RESIZE_MOVE, static_cast<i64>(kMiB), 1), 0u);
  ExpectGptTable(t.Image(), 512,
                 {{1 * kMiB, 9 * kMiB}, {9 * kMiB, 25 * kMiB}, {26 * kMiB, 35 * kMiB}, {35 * kMiB, 45 * kMiB}});
  EXPECT_TRUE(has(26 * kMiB, 35 * kMiB));
  EXPECT_FALSE(has(25 * kMiB, 35 * kMiB));

  // A deleted partition leaves the MBR too.
  ASSERT_EQ(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
  ExpectGptTable(t.Image(), 512, {{1 * kMiB, 9 * kMiB}, {26 * kMiB, 35 * kMiB}, {35 * kMiB, 45 * kMiB}});
  EXPECT_FALSE(has(9 * kMiB, 25 * kMiB));
  EXPECT_TRUE(has(26 * kMiB, 35 * kMiB));
  EXPECT_EQ(retained(), 1u);

  // Dropping the hybrid leaves a protective MBR the tools accept.
  ASSERT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_UNRETAIN, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(retained(), 0u);
  EXPECT_TRUE(mirrored().empty());
  ExpectGptTable(t.Image(), 512, {{1 * kMiB, 9 * kMiB}, {26 * kMiB, 35 * kMiB}, {35 * kMiB, 45 * kMiB}});
}

// A disk that grows partitions itself (device code 518), by rewriting its GPT.
class GrowingDisk : public WritableDisk {
 public:
  using WritableDisk::WritableDisk;
  std::uint32_t fail = 0;       // answer 518 with this status
  std::uint32_t askRewrite = 0;  // the out flag on failure
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned) override {
    if (code != FDISK_DEV_GROW_PARTITION) return WritableDisk::IoControl(code, in, inSize, out, outSize, returned);
    if (!in || inSize < 16 || !out || outSize < 4) return kErrInvalid;
    std::memcpy(out, &askRewrite, 4);
    if (fail) return fail;
    std::uint32_t number = 0;
    std::uint64_t add = 0;
    std::memcpy(&number, in, 4);
    std::memcpy(&add, static_cast<const std::uint8_t*>(in) + 8, 8);
    testhost::HeapMemory memory;
    auto l = ReadEx(*this, memory);
    if (l->status) return l->status;
    for (std::uint32_t i = 0; i < l->layout->partitionCount; ++i)
      if (l->layout->partitionEntry[i].partitionNumber == number)
        l->layout->partitionEntry[i].partitionLength += static_cast<i64>(add);
    return WritePartitionTableEx(this, &memory, nullptr, nullptr, l->layout);
  }
};

TEST(GptItemWrite, GrowFollowsTheDevice) {
  SKIP_WITHOUT("sgdisk");
  SKIP_WITHOUT("sfdisk");
  SKIP_WITHOUT("parted");
  const Bytes image = MakeImage("gptg.img", 64 * kMiB, "sgdisk -o -n1:1M:+8M -n2:20M:+8M @IMG@");
  ASSERT_FALSE(image.empty());
  auto owned = std::make_unique<GrowingDisk>(image, 512);
  GrowingDisk* disk = owned.get();
  WriteTree t(std::move(owned));
  const std::uint64_t areaEnd = 64 * kMiB - 33 * 512;
  ASSERT_EQ(Children(t), Part(1, 1 * kMiB, 9 * kMiB) + Part(0, 9 * kMiB, 20 * kMiB) + Part(2, 20 * kMiB, 28 * kMiB) +
                             Part(0, 28 * kMiB, areaEnd));
  auto grow = [&](int child, std::uint64_t size) {
    return t.Child(child)->IoCtl(FDISK_IOCTL_GROW, &size, 8, nullptr, 0, nullptr);
  };
  EXPECT_EQ(grow(0, 4 * kMiB), 0xA0001001u);  // smaller than the partition
  Hooks().Clear();
  ASSERT_EQ(grow(0, 12 * kMiB + 100), 0u);  // rounded down to a sector
  EXPECT_TRUE(Hooks().Logged("Try to grow partition 1 to 12583012 bytes"));
  EXPECT_EQ(Children(t), Part(1, 1 * kMiB, 13 * kMiB) + Part(0, 13 * kMiB, 20 * kMiB) + Part(2, 20 * kMiB, 28 * kMiB) +
                             Part(0, 28 * kMiB, areaEnd));
  ExpectGptTable(t.Image(), 512, {{1 * kMiB, 13 * kMiB}, {20 * kMiB, 28 * kMiB}});
  // Growing over the whole free block takes it out of the tree.
  ASSERT_EQ(grow(0, 19 * kMiB), 0u);
  EXPECT_EQ(Children(t), Part(1, 1 * kMiB, 20 * kMiB) + Part(2, 20 * kMiB, 28 * kMiB) + Part(0, 28 * kMiB, areaEnd));
  ExpectGptTable(t.Image(), 512, {{1 * kMiB, 20 * kMiB}, {20 * kMiB, 28 * kMiB}});

  // A device that fails: its status; with its flag set the table is written again from the tree.
  const std::string tree = Children(t);
  const Bytes grown = t.Image();
  disk->fail = 0xA000100Du;
  EXPECT_EQ(grow(1, 30 * kMiB), 0xA000100Du);
  EXPECT_TRUE(t.Image() == grown);
  disk->askRewrite = 1;
  const long writes = disk->Writes();
  EXPECT_EQ(grow(1, 30 * kMiB), 0xA000100Du);
  EXPECT_GT(disk->Writes(), writes);
  EXPECT_EQ(Children(t), tree);
  ExpectGptTable(t.Image(), 512, {{1 * kMiB, 20 * kMiB}, {20 * kMiB, 28 * kMiB}});
}

// ---- Apple partition map ----------------------------------------------------

class AptWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT("parted");
    image = MakeImage("apmw.img", kSize, "parted -s @IMG@ mklabel mac mkpart p1 hfs+ 1MiB 20MiB");
    if (image.empty()) GTEST_SKIP() << "no Apple map image";
    Pattern(image, {kMap});
  }
  // The tools accept the map and show exactly these partitions (the map itself first).
  static void ExpectMap(const Bytes& image, const Ranges& partitions) {
    const ToolView v = Tools(image, 512, false);
    Ranges expected = {{512, 32768}};
    expected.insert(expected.end(), partitions.begin(), partitions.end());
    EXPECT_EQ(v.partedRanges, expected) << v.parted;
  }
  static constexpr std::uint64_t kSize = 64 * kMiB;
  static constexpr std::pair<std::uint64_t, std::uint64_t> kMap{0, 32768};  // descriptor and 63 map blocks
  Bytes image;
};

TEST_F(AptWrite, CreateResizeMoveDeleteAsTheToolsSeeThem) {
  WriteTree t(image, 512);
  ASSERT_EQ(t.status, 0u);
  ASSERT_EQ(Children(t, false), Used(512, 32768) + Used(1 * kMiB, 20 * kMiB) + Part(0, 20 * kMiB, kSize));
  const std::uint64_t halfCylinder = 256ull * 63 * 512 / 2;

  Bytes before = t.Image();
  PARTITION_INFORMATION_EX made{};
  ASSERT_EQ(Create(t.Child(2), 0, 10 * kMiB, 0, &made), 0u);
  const std::uint64_t end = 30 * kMiB + halfCylinder;  // sector aligned already
  EXPECT_EQ(made.startingOffset, static_cast<i64>(20 * kMiB));
  EXPECT_EQ(made.partitionLength, static_cast<i64>(end - 20 * kMiB));
  EXPECT_EQ(made.partitionNumber, 3u);
  EXPECT_STREQ(made.apt.type, "Apple_HFS");
  EXPECT_STREQ(made.apt.name, "Corvane Drive");
  ExpectMap(t.Image(), {{1 * kMiB, 20 * kMiB}, {20 * kMiB, end}});
  EXPECT_NE(Tools(t.Image(), 512, false).parted.find("Corvane Drive"), std::string::npos);
  Ranges touched = {kMap, {20 * kMiB, 20 * kMiB + 1536}};
  EXPECT_TRUE(Masked(before, touched) == Masked(t.Image(), touched));
  EXPECT_TRUE(IsZero(t.Image(), 20 * kMiB, 1536));
  ASSERT_EQ(t.Rescan(), 0u);
  ASSERT_EQ(Children(t, false), Used(512, 32768) + Used(1 * kMiB, 20 * kMiB) + Used(20 * kMiB, end) +
                             Part(0, end, kSize));

  // An offset of two cylinders keeps a free block in front.
  const std::uint64_t cylinder = 2 * halfCylinder;
  ASSERT_EQ(Create(t.Child(3), 2 * cylinder, kMiB, 0, &made), 0u);
  EXPECT_EQ(made.startingOffset, static_cast<i64>(end + 2 * cylinder));
  ExpectMap(t.Image(), {{1 * kMiB, 20 * kMiB}, {20 * kMiB, end},
                        {end + 2 * cylinder, end + 2 * cylinder + kMiB + halfCylinder}});
  ASSERT_EQ(t.Rescan(), 0u);

  // Move partition 3 up by 1 MiB, keeping its end: a free block appears in front.
  before = t.Image();
  ASSERT_EQ(Resize(t.Child(2), FDISK_IOCTL_RESIZE_MOVE, static_cast<i64>(kMiB), 1), 0u);
  EXPECT_EQ(Children(t, false).substr(0, Children(t, false).find("p " + std::to_string(end + 2 * cylinder))),
            Used(512, 32768) + Used(1 * kMiB, 20 * kMiB) + Part(0, 20 * kMiB, 21 * kMiB) +
                Used(21 * kMiB, end) + Part(0, end, end + 2 * cylinder));
  ExpectMap(t.Image(), {{1 * kMiB, 20 * kMiB}, {21 * kMiB, end},
                        {end + 2 * cylinder, end + 2 * cylinder + kMiB + halfCylinder}});
  EXPECT_TRUE(Masked(before, {kMap}) == Masked(t.Image(), {kMap}));

  // Deleting partition 3 between two free blocks; the map shows Apple_Free there.
  ASSERT_EQ(t.Child(3)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
  ExpectMap(t.Image(), {{1 * kMiB, 20 * kMiB}, {end + 2 * cylinder, end + 2 * cylinder + kMiB + halfCylinder}});
  testhost::HeapMemory memory;
  auto layout = ReadEx(*t.disk, memory);
  ASSERT_EQ(layout->status, 0u);
  bool freeEntry = false;
  for (std::uint32_t i = 0; i < layout->layout->partitionCount; ++i)
    freeEntry = freeEntry || ((*layout)[i].startingOffset == static_cast<i64>(20 * kMiB) &&
                              std::strcmp((*layout)[i].apt.type, "Apple_Free") == 0);
  EXPECT_TRUE(freeEntry);
  ASSERT_EQ(t.Rescan(), 0u);
  EXPECT_EQ(Children(t, false), Used(512, 32768) + Used(1 * kMiB, 20 * kMiB) + Part(0, 20 * kMiB, end + 2 * cylinder) +
                             Used(end + 2 * cylinder, end + 2 * cylinder + kMiB + halfCylinder) +
                             Part(0, end + 2 * cylinder + kMiB + halfCylinder, kSize));
}

TEST_F(AptWrite, SmallOffsetIsDroppedAndFailedWritesUndo) {
  WriteTree t(image, 512);
  PARTITION_INFORMATION_EX made{};
  t.disk->FailWritesFrom(0);
  const std::string tree = Children(t, false);
  EXPECT_NE(Create(t.Child(2), 4096, kMiB, 0), 0u);
  EXPECT_NE(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_NE(Resize(t.Child(1), FDISK_IOCTL_RESIZE_MOVE, 0, 30 * kMiB), 0u);
  EXPECT_EQ(Children(t, false), tree);
  EXPECT_TRUE(t.Image() == image);
  t.disk->FailWritesFrom(-1);
  t.disk->FailWritesAt(20 * kMiB, 512);  // the new partition's first sector: the map goes back too
  EXPECT_NE(Create(t.Child(2), 4096, kMiB, 0), 0u);
  EXPECT_EQ(Children(t, false), tree);
  EXPECT_TRUE(t.Image() == image);
  t.disk->FailWritesAt(0, 0);
  ASSERT_EQ(Create(t.Child(2), 4096, kMiB, 0, &made), 0u);
  EXPECT_EQ(made.startingOffset, static_cast<i64>(20 * kMiB));
  ExpectMap(t.Image(), {{1 * kMiB, 20 * kMiB}, {20 * kMiB, static_cast<std::uint64_t>(20 * kMiB + made.partitionLength)}});
}

// The APFS container in a partition of an Apple map is read through the partition item.
TEST(AptRead, ApfsContainerInsideAnAppleMap) {
  SKIP_WITHOUT("parted");
  const std::string containerPath = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
  SKIP_WITHOUT_SHARED_FIXTURE(containerPath);
  const Bytes container = ReadFile(containerPath);
  ASSERT_FALSE(container.empty()) << containerPath;
  const std::uint64_t sectors = (container.size() + 511) / 512;
  Bytes image = MakeImage("apfs-apm.img", container.size() + 4 * kMiB,
                          "parted -s @IMG@ mklabel mac mkpart apfs 2048s " + std::to_string(2048 + sectors - 1) + "s");
  ASSERT_FALSE(image.empty());
  std::copy(container.begin(), container.end(), image.begin() + 2048 * 512);
  WriteTree t(image, 512);
  const std::string before = Sha256(t.Image());
  IFDiskItem* part = t.Disk()->GetFirstChild();
  while (part && EntryOf(part).startingOffset != 2048 * 512) part = part->GetNextSibling();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(static_cast<std::uint64_t>(EntryOf(part).partitionLength), sectors * 512);
  api::IDeviceRWBlock* dev = nullptr;
  ASSERT_EQ(part->OpenRWBlock(&dev, true), 0u);
  std::uint8_t block[4096];
  std::uint64_t at = 0;
  ASSERT_EQ(dev->Read(&at, block, sizeof block, 0), 0u);
  EXPECT_EQ(std::memcmp(block, container.data(), sizeof block), 0);
  EXPECT_EQ(std::memcmp(block + 32, "NXSB", 4), 0);
  dev->Release();
  EXPECT_EQ(Sha256(t.Image()), before);
}

TEST_F(AptWrite, SixtyThirdPartitionIsRefused) {
  // Maps of the map entry and 61 or 62 partitions, written by the table writer, free space after them.
  for (const std::uint32_t count : {62u, 63u}) {
    SCOPED_TRACE(count);
    testhost::HeapMemory memory;
    WritableDisk disk(image, 512);
    std::vector<std::uint8_t> buffer(LayoutExSize(count));
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
    layout->partitionStyle = kStyleApple;
    layout->partitionCount = count;
    layout->aptDiskSize = kSize;
    for (std::uint32_t i = 0; i < count; ++i) {
      PARTITION_INFORMATION_EX& e = layout->partitionEntry[i];
      e.partitionStyle = kStyleApple;
      e.startingOffset = i == 0 ? 512 : static_cast<i64>(i * kMiB / 2);
      e.partitionLength = i == 0 ? 32256 : static_cast<i64>(kMiB / 2);
      e.partitionNumber = i + 1;
      e.rewritePartition = 1;
      std::strcpy(e.apt.type, i == 0 ? "Apple_partition_map" : "Apple_HFS");
    }
    layout->partitionEntry[1].startingOffset = 32768;
    layout->partitionEntry[1].partitionLength = kMiB / 2 - 32768;
    for (std::uint32_t i = 0; i < count; ++i) {
      layout->partitionEntry[i].apt.dataCount = static_cast<std::uint32_t>(layout->partitionEntry[i].partitionLength / 512);
      layout->partitionEntry[i].apt.status = 0x7F;
    }
    ASSERT_EQ(WritePartitionTableEx(&disk, &memory, nullptr, nullptr, layout), 0u);
    WriteTree t(disk.Bytes(), 512);
    IFDiskItem* last = t.Disk()->GetFirstChild();
    std::uint32_t partitions = 0;
    for (IFDiskItem* c = last; c; c = c->GetNextSibling()) {
      last = c;
      partitions += IsUsedEntry(EntryOf(c)) ? 1 : 0;
    }
    ASSERT_EQ(partitions, count);
    ASSERT_FALSE(IsUsedEntry(EntryOf(last)));
    const Bytes written = t.Image();
    if (count == 62) {
      // The 62nd partition fills the map (parted does not read maps of 63 partitions; the reader does).
      EXPECT_EQ(Create(last, 0, 0, 1), 0u);
      auto l = ReadEx(*t.disk, memory);
      ASSERT_EQ(l->status, 0u);
      EXPECT_EQ(l->layout->partitionCount, 63u);
    } else {
      EXPECT_EQ(Create(last, 0, 0, 1), 0x80040421u);
      EXPECT_TRUE(t.Image() == written);
    }
  }
}

// A hybrid MBR in sgdisk's shape (0xEE entry up to the first partition, mirrors after it).
TEST(GptItemWrite, HybridMbrOfAnotherShapeFollowsToo) {
  SKIP_WITHOUT("sgdisk");
  SKIP_WITHOUT("parted");
  SKIP_WITHOUT("sfdisk");
  const Bytes image = MakeImage("gpth2.img", 128 * kMiB,
                                "sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 @IMG@ && sgdisk -h 1:2 @IMG@");
  ASSERT_FALSE(image.empty());
  WriteTree t(image, 512);
  ASSERT_EQ(Create(t.Child(2), 0, 0, 10), 0u);
  ExpectGptTable(t.Image(), 512, {{1 * kMiB, 9 * kMiB}, {9 * kMiB, 25 * kMiB}, {25 * kMiB, 35 * kMiB}});
  const std::string verify = Tools(t.Image(), 512, true).sgdisk;
  EXPECT_EQ(verify.find("More than one 0xEE"), std::string::npos) << verify;
  int protective = 0;
  bool mirrored = false;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = t.Image().data() + 446 + 16 * i;
    protective += e[4] == 0xEE;
    mirrored = mirrored || (e[4] != 0 && TORV::LoadLe32(e + 8) == 25 * 2048 && TORV::LoadLe32(e + 12) == 10 * 2048);
  }
  EXPECT_EQ(protective, 1);
  EXPECT_TRUE(mirrored);
}

struct Listener : IFDiskItemListener {
  std::vector<std::pair<u32, u32>> events;
  i32 AddRef() override { return 1; }
  i32 Release() override { return 1; }
  i32 GetRefCount() override { return 1; }
  void OnItemEvent(u32 removed, u32 reserved) override { events.emplace_back(removed, reserved); }
};
using Events = std::vector<std::pair<u32, u32>>;

TEST(GptItemWrite, ListenersHearWhatLeftAndWhatChanged) {
  SKIP_WITHOUT("sgdisk");
  const Bytes image = MakeImage("gptl.img", 64 * kMiB, "sgdisk -o -n1:1M:+8M -n2:0:+8M @IMG@");
  ASSERT_FALSE(image.empty());
  WriteTree t(image, 512);
  Listener deleted, tail, disk, made, block;
  t.Child(1)->AddListener(&deleted);
  t.Child(2)->AddListener(&tail);
  t.Disk()->AddListener(&disk);
  ASSERT_EQ(t.Child(1)->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(deleted.events, (Events{{1, 0}}));
  EXPECT_EQ(tail.events, (Events{{0, 0}}));  // grew down to the deleted partition's start
  std::uint32_t changed = 1;
  ASSERT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_GET_CHANGED, nullptr, 0, &changed, 4, nullptr), 0u);
  EXPECT_EQ(changed, 0u);  // the tree already shows the free block

  // Resize: the partition and the shrinking free block are told.
  t.Child(0)->AddListener(&made);
  ASSERT_EQ(Resize(t.Child(0), FDISK_IOCTL_RESIZE_MOVE, 0, 10 * kMiB), 0u);
  EXPECT_EQ(made.events, (Events{{0, 0}}));
  EXPECT_EQ(tail.events, (Events{{0, 0}, {0, 0}}));
  EXPECT_EQ(EntryOf(t.Child(1)).startingOffset, static_cast<i64>(11 * kMiB));

  // Create: the block that took the entry leaves.
  t.Child(1)->AddListener(&block);
  ASSERT_EQ(Create(t.Child(1), 0, 0, 2), 0u);
  EXPECT_EQ(block.events, (Events{{1, 0}}));

  // Converting to a dynamic disk takes the disk item out of the tree whatever the result.
  const Status st = t.Disk()->IoCtl(FDISK_IOCTL_MAKE_DYNAMIC, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_NE(st, 0u);  // basic data partitions only: refused
  EXPECT_EQ(t.manager->GetRoot()->GetFirstChild(), nullptr);
  EXPECT_EQ(disk.events.back(), (std::pair<u32, u32>(1, 0)));
}

// ---- disk codes ---------------------------------------------------------------

// A new table of another style replaces the disk item in place.
TEST(ExDiskWrite, NewTablesRebuildTheDiskItem) {
  SKIP_WITHOUT("sgdisk");
  SKIP_WITHOUT("parted");
  const Bytes gpt = MakeImage("gptf.img", 64 * kMiB, "sgdisk -o -n1:2048:+8M @IMG@");
  const Bytes apm = MakeImage("apmf.img", 64 * kMiB, "parted -s @IMG@ mklabel mac mkpart p1 hfs+ 1MiB 20MiB");
  ASSERT_FALSE(gpt.empty());
  ASSERT_FALSE(apm.empty());
  struct Case {
    const char* what;
    const Bytes& image;
    std::uint32_t code;
    std::uint32_t type;  // of the disk item afterwards
    const char* label;   // parted's name of the table
  } cases[] = {
      {"GPT to MBR", gpt, FDISK_IOCTL_FORMAT_MBR, FDISK_ITEM_MBR_DISK, ":msdos:"},
      {"GPT to Apple map", gpt, FDISK_IOCTL_FORMAT_APT, FDISK_ITEM_APT_DISK, ":mac:"},
      {"Apple map to MBR", apm, FDISK_IOCTL_FORMAT_MBR, FDISK_ITEM_MBR_DISK, ":msdos:"},
      {"Apple map to GPT", apm, FDISK_IOCTL_FORMAT_GPT, FDISK_ITEM_GPT_DISK, ":gpt:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTree t(c.image, 512);
    std::uint32_t can = 2;
    ASSERT_EQ(t.Disk()->IoCtl(c.code - 1, nullptr, 0, &can, 4, nullptr), 0u);
    EXPECT_EQ(can, 1u);
    ASSERT_EQ(t.Disk()->IoCtl(c.code, nullptr, 0, nullptr, 0, nullptr), 0u);
    FDISK_ITEM_INFO info{};
    ASSERT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, nullptr), 0u);
    EXPECT_EQ(info.type, c.type);
    const ToolView v = Tools(t.Image(), 512, false);
    EXPECT_NE(v.parted.find(c.label), std::string::npos) << v.parted;
  }
  // The codes a disk does not answer.
  WriteTree t(gpt, 512);
  EXPECT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_FORMAT_GPT, nullptr, 0, nullptr, 0, nullptr), 0xA0001001u);
  EXPECT_EQ(t.Disk()->IoCtl(FDISK_IOCTL_REVERT_BASIC, nullptr, 0, nullptr, 0, nullptr), 0xA0001001u);
  EXPECT_TRUE(t.Image() == gpt);
}

}  // namespace
