// SCO division tables: a hand-made type-0x63 partition with its divisions.
#include <cstring>

#include "IFDiskItem.h"
#include "ScoItems.h"
#include "TestSupport.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

constexpr std::uint32_t kStart = 63;

// 16 MiB disk, one type-0x63 partition from sector 63. Divisions (1 KiB
// blocks): 0 HTFS "root", 1 AFS "u", 2 without a file system, 7 EAFS (the
// eighth division never becomes an item). The marker's track count is 0.
// With the geometry record, heads = 16 instead of the drive's 256.
Bytes ScoDisk(std::uint32_t divisionOffset, bool geometryRecord, std::uint32_t sectors = 32705) {
  Bytes d(16 << 20);
  PutMbrEntry(d, 0, 0, 0x63, kStart, sectors);
  if (geometryRecord) {
    // The word at byte 2 points to the geometry record at 0x40, whose 16 heads and 63 sectors make
    // a cylinder of 1008 sectors.
    TORV::StoreLe16(d.data() + 2, 0x40);
    d[0x40] = 0x10;
    d[0x44] = 16;
    d[0x50] = 63;
  }
  // The table sits 42 sectors into the partition, at absolute sector 105: a signature word, then
  // eight entries of first block and block count, 8 bytes each. Entry 7 is at 2 + 56 = 58.
  std::uint8_t* table = d.data() + (kStart + 42) * 512;
  TORV::StoreLe16(table, 0x1234);
  const std::uint32_t divisions[8][2] = {{0, 1000}, {1000, 500}, {1500, 100}, {}, {}, {}, {}, {2000, 100}};
  for (int i = 0; i < 8; ++i) {
    TORV::StoreLe32(table + 2 + 8 * i, divisions[i][0]);
    TORV::StoreLe32(table + 6 + 8 * i, divisions[i][1]);
  }
  TORV::StoreLe16(d.data() + (kStart + 44) * 512, 0x4321);
  const struct {
    std::uint32_t division;
    std::uint32_t magic;
    const char* label;
  } supers[] = {{0, 0xA060492A, "root"}, {1, 0xFD187E20, "u"}, {7, 0xFD187E21, "x"}};
  for (const auto& s : supers) {
    // Blocks are 1 KiB and sectors 512 bytes, hence the factor 2. With an offset of 16065,
    // division 1 has its superblock at sector 63 + 16065 + 2 * 1000 = 18128.
    std::uint8_t* sb = d.data() + (kStart + divisionOffset + 2ull * divisions[s.division][0]) * 512;
    TORV::StoreLe32(sb + 1016, s.magic);
    std::memcpy(sb + 950, s.label, std::strlen(s.label));
  }
  return d;
}

// Builds the tree over an image and takes it down again, checking for leaks. memory is declared
// first, so it outlives the disk.
struct Scanned {
  testhost::HeapMemory memory;
  std::unique_ptr<MemDisk> disk;
  IFDiskManager* manager = nullptr;
  explicit Scanned(Bytes image, std::uint32_t sector = 512) : disk(std::make_unique<MemDisk>(std::move(image), sector)) {
    api::IDeviceRWBlock* d = disk.get();
    EXPECT_EQ(CreateFDisk(&d, 1, &memory, nullptr, &manager), 0u);
  }
  ~Scanned() {
    if (manager) {
      EXPECT_EQ(manager->Release(), 0);
    }
    EXPECT_EQ(memory.Live(), 0);
  }
  // Goes from the root to the disk and on to its first item, the partition at kStart. The disk
  // item must exist.
  IFDiskItem* First() { return manager->GetRoot()->GetFirstChild()->GetFirstChild(); }
};

// The item's information; size (null or not) goes to the item as it is.
FDISK_ITEM_INFO ItemInfo(IFDiskItem* item, std::uint32_t* size) {
  FDISK_ITEM_INFO info{};
  EXPECT_EQ(item->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, size), 0u);
  return info;
}

std::vector<SCO_DIVISION> Divisions(IFDiskItem* sco) {
  std::vector<SCO_DIVISION> out;
  for (IFDiskItem* c = sco->GetFirstChild(); c; c = c->GetNextSibling()) {
    std::uint32_t size = 0;
    const FDISK_ITEM_INFO info = ItemInfo(c, &size);
    EXPECT_EQ(info.type, FDISK_ITEM_SCO_SLICE);
    EXPECT_EQ(size, 28u);
    SCO_DIVISION d;
    std::memcpy(&d, info.payload, sizeof d);
    out.push_back(d);
  }
  return out;
}

TEST(Sco, DivisionsWithAFileSystemBecomeItemsOverTheirArea) {
  struct Case {
    bool geometryRecord;
    std::uint32_t divisionOffset;  // area rounded up to a cylinder of the geometry in use
  };
  // The area starts at a cylinder boundary of the disk: absolute sector 16128 with 256 heads,
  // which is 16065 from the partition's start, or 1008 with 16 heads, which is 945.
  for (const Case c : {Case{false, 256 * 63 - kStart}, Case{true, 16 * 63 - kStart}}) {
    SCOPED_TRACE(c.geometryRecord);
    // Cleared on each pass so that the log line checked below comes from this scan.
    Hooks().Clear();
    Scanned s(ScoDisk(c.divisionOffset, c.geometryRecord));
    IFDiskItem* sco = s.First();
    std::uint32_t size = 0;
    const FDISK_ITEM_INFO info = ItemInfo(sco, &size);
    ASSERT_EQ(info.type, FDISK_ITEM_SCO);
    EXPECT_EQ(size, 208u);
    SCO_DIVISION_RECORD r;
    std::memcpy(&r, info.payload, sizeof r);
    EXPECT_EQ(r.divisionOffset, c.divisionOffset);
    EXPECT_EQ(r.entry.startingOffset, kStart * 512);
    EXPECT_EQ(r.entry.partitionType, 0x63);
    EXPECT_EQ(std::string(r.divisions[2].fileSystem, 4), std::string(4, '\0'));
    EXPECT_EQ(r.divisions[2].index, 2);  // read, but no known magic
    EXPECT_TRUE(Hooks().Logged("====================== Sco partition ====================================="));

    const auto d = Divisions(sco);
    // Division 2 has no known magic, and division 7 is left out although its superblock has one,
    // so 0 and 1 remain.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(std::string(d[0].fileSystem, 4), "HTFS");
    EXPECT_EQ(std::string(d[0].label), "root");
    EXPECT_EQ(d[1].index, 1);
    EXPECT_EQ(std::string(d[1].fileSystem, 3), "AFS");

    // The division's device starts at its superblock; its size counts 1 KiB blocks.
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(sco->GetFirstChild()->GetNextSibling()->OpenRWBlock(&dev, true), 0u);
    EXPECT_EQ(dev->GetSize(), 500u * 1024);
    std::uint8_t sb[1024];
    std::uint64_t at = 0;
    ASSERT_EQ(dev->Read(&at, sb, sizeof sb, 0), 0u);
    EXPECT_EQ(TORV::LoadLe32(sb + 1016), 0xFD187E20u);
    // Must be released before s goes, whose destructor expects no live allocation.
    dev->Release();
  }
}

TEST(Sco, CodesAndRescanWithoutReadingTheDisk) {
  Scanned s(ScoDisk(256 * 63 - kStart, false));
  IFDiskItem* sco = s.First();
  std::uint32_t v = 0;
  EXPECT_EQ(sco->IoCtl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &v, 4, nullptr), 0u);
  EXPECT_EQ(v, 512u);
  EXPECT_EQ(sco->GetFirstChild()->IoCtl(FDISK_IOCTL_GET_DISK_NUMBER, nullptr, 0, &v, 4, nullptr), 0u);
  EXPECT_EQ(sco->IoCtl(FDISK_IOCTL_GET_CHANGED, nullptr, 0, &v, 4, nullptr), kErrInvalid);
  EXPECT_EQ(sco->IoCtl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, nullptr), kErrInvalid);
  EXPECT_EQ(sco->GetFirstChild()->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  // The read count stands still across the rescan, so the divisions come from data already held in
  // memory.
  const long reads = s.disk->Reads();
  ASSERT_EQ(sco->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(s.disk->Reads(), reads);
  EXPECT_EQ(Divisions(sco).size(), 2u);
}

TEST(Sco, NoDivisionsForShortPartitionsAndLargeSectors) {
  {
    // 43 sectors cover the table at sector 42 but not the marker at 44, so the partition stays an
    // ordinary primary.
    Scanned s(ScoDisk(256 * 63 - kStart, false, 43));
    EXPECT_EQ(ItemInfo(s.First(), nullptr).type, FDISK_ITEM_MBR_PRIMARY);
  }
  {
    // The entry ends at 63 + 2000 = 2063, within the 4096 sectors of this disk; the default 32705
    // would not fit.
    Scanned s(ScoDisk(256 * 63 - kStart, false, 2000), 4096);  // the entry fits the disk in 4 KiB sectors
    ASSERT_NE(s.First(), nullptr);
    EXPECT_EQ(ItemInfo(s.First(), nullptr).type, FDISK_ITEM_MBR_PRIMARY);
  }
  {
    Bytes image = ScoDisk(256 * 63 - kStart, false);
    // Clearing the low byte turns 0x1234 into 0x1200.
    image[(kStart + 42) * 512] = 0;  // no table signature
    Scanned s(image);
    EXPECT_EQ(ItemInfo(s.First(), nullptr).type, FDISK_ITEM_MBR_PRIMARY);
  }
}

}  // namespace
