// Write codes of MBR disk and partition items, checked by the real partitioning tools.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "DriveLayoutWrite.h"
#include "IFDiskItem.h"
#include "TestSupport.h"
#include "WritableDisk.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Table sectors of an MBR image: sector 0 and every EBR the chain links.
Ranges TableSectors(const Bytes& image) {
  // Reads the image back through ReadDriveLayout and adds the start of each link entry to sector
  // 0. If the read fails, the list stays at sector 0 alone.
  testhost::HeapMemory memory;
  MemDisk disk(image);
  DRIVE_LAYOUT_INFORMATION* l = nullptr;
  std::uint32_t size = 0;
  Ranges out{{0, 512}};
  if (ReadDriveLayout(&disk, &memory, nullptr, nullptr, &l, &size) == 0)
    for (std::uint32_t i = 0; i < l->partitionCount; ++i)
      if (IsLinkType(l->partitionEntry[i].partitionType))
        out.emplace_back(static_cast<std::uint64_t>(l->partitionEntry[i].startingOffset), 512);
  if (l) memory.Free(l);
  return out;
}

// The image with every byte outside its table sectors patterned, so that a
// stray write anywhere shows.
Bytes WithPattern(Bytes image) {
  // The tables must be located before the loop runs, because the image they are read from is the
  // one being overwritten.
  const Ranges tables = TableSectors(image);
  for (std::uint64_t i = 0; i < image.size(); ++i) {
    bool table = false;
    for (const auto& [o, n] : tables) table = table || (i >= o && i < o + n);
    // The values run from 0 to 250 and change with the sector: offset 0 gives 0, offset 512 gives
    // (6656 + 1) % 251 = 131 and offset 1024 gives 13314 % 251 = 11. Data written one sector off
    // therefore shows.
    if (!table) image[i] = static_cast<std::uint8_t>((i * 13 + (i >> 9)) % 251);
  }
  return image;
}

Ranges Join(Ranges a, const Ranges& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// sfdisk line of a partition: "IMG<n> : start=..., size=..., type=..."
std::string Line(int n, std::uint64_t start, std::uint64_t size, const std::string& type, bool boot = false) {
  // The numbers are padded to 12 columns because the result is compared as text with the sfdisk
  // dump.
  char text[128];
  std::snprintf(text, sizeof text, "IMG%d : start=%12llu, size=%12llu, type=%s%s", n,
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(size), type.c_str(),
                boot ? ", bootable" : "");
  return text;
}

// A create request. offset counts bytes from the start of the free block, not of the disk. The
// size is given either in bytes or in mib, with the other one 0. kind is 0 for a primary, 1 for an
// extended and 2 for a logical partition.
struct Create {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint32_t mib = 0;
  std::uint32_t kind = 0;
};

// Fixture around one writable disk and the item tree over it. Tests act on items through IoCtl,
// then compare the tree and the raw bytes with what the outside tools report. Items are named by
// position, so an index must be worked out again whenever a create, delete or rescan changes the
// tree.
class MbrWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    Hooks().Clear();
    SKIP_WITHOUT_PARTITION_TOOLS();
  }
  void TearDown() override {
    if (manager) {
      // A result of 0 means that no other reference to the manager is left. The live count is
      // checked after this, because the tree stays allocated until then.
      EXPECT_EQ(manager->Release(), 0);
    }
    EXPECT_EQ(memory.Live(), 0);
  }
  // An earlier manager must be released first, as its pointer is overwritten and its device
  // destroyed here.
  void Open(Bytes image) {
    disk = std::make_unique<WritableDisk>(std::move(image));
    api::IDeviceRWBlock* d = disk.get();
    ASSERT_EQ(CreateFDisk(&d, 1, &memory, nullptr, &manager), 0u);
  }
  IFDiskItem* DiskItem() { return manager->GetRoot()->GetFirstChild(); }
  void Rescan() { ASSERT_EQ(DiskItem()->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u); }
  // The n-th item of the walk of the disk's subtree (0 = first child).
  IFDiskItem* Item(int n) {
    // Counts in the order of Walk, so nested items take numbers too: with the MbrWithLogicals
    // image, 0 is the primary, 1 the extended partition, 2 to 4 its logical partitions and 5 the
    // free block. An n past the end gives null.
    int i = 0;
    IFDiskItem* found = nullptr;
    Walk(DiskItem(), [&](IFDiskItem* item, int) {
      if (i++ == n) found = item;
    });
    return found;
  }
  template <typename F>
  void Walk(IFDiskItem* item, F f, int depth = 0) {
    for (IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNextSibling()) {
      f(c, depth);
      Walk(c, f, depth + 1);
    }
  }
  // One line per item: depth, type, partition type, start+length in sectors.
  std::string Tree() {
    std::ostringstream out;
    Walk(DiskItem(), [&](IFDiskItem* item, int depth) {
      FDISK_ITEM_INFO info{};
      item->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, nullptr);
      PARTITION_INFORMATION p;
      std::memcpy(&p, info.payload, sizeof p);
      // Types are in hex, offsets and lengths in units of 512 bytes whatever the sector size is. A
      // free block shows as t0.
      out << depth << " " << info.type << " t" << std::hex << unsigned(p.partitionType) << std::dec << " "
          << p.startingOffset / 512 << "+" << p.partitionLength / 512 << "\n";
    });
    return out.str();
  }
  Status DoCreate(IFDiskItem* item, const Create& c, PARTITION_INFORMATION_EX* out = nullptr) {
    // Packed input of 24 bytes: offset at 0, bytes at 8, mib at 16 and kind at 20, whatever
    // padding Create itself may have.
    std::uint8_t in[24];
    std::memcpy(in, &c.offset, 8);
    std::memcpy(in + 8, &c.bytes, 8);
    std::memcpy(in + 16, &c.mib, 4);
    std::memcpy(in + 20, &c.kind, 4);
    PARTITION_INFORMATION_EX x{};
    const Status st = item->IoCtl(FDISK_IOCTL_CREATE, in, sizeof in, &x, sizeof x, nullptr);
    if (out) *out = x;
    return st;
  }
  Status Code(IFDiskItem* item, std::uint32_t code, const void* in = nullptr, std::uint32_t inSize = 0) {
    return item->IoCtl(code, in, inSize, nullptr, 0, nullptr);
  }
  std::uint32_t U32(IFDiskItem* item, std::uint32_t code) {
    std::uint32_t v = 99;
    EXPECT_EQ(item->IoCtl(code, nullptr, 0, &v, 4, nullptr), 0u);
    return v;
  }

  testhost::HeapMemory memory;
  std::unique_ptr<WritableDisk> disk;
  IFDiskManager* manager = nullptr;
};

// The sfdisk view of the image from MbrWithLogicals. Tests replace entries by index, where [0] is
// the primary, [1] the extended partition and [2] to [4] are partitions 5 to 7, so the order here
// matters.
const std::vector<std::string> kLogicalsTable = {
    Line(1, 2048, 16384, "83", true), Line(2, 20480, 100000, "f"), Line(5, 22528, 10000, "83"),
    Line(6, 34816, 10000, "7"),       Line(7, 47104, 10000, "af"),
};

TEST_F(MbrWrite, CreatePrimaryOnABlankDiskWritesBootSectorTableAndWipesOnlyTheNewPartition) {
  Bytes blank(64 << 20);
  // Filled with data so that the wipe can be seen. Bytes 510 and 511 become 510 % 251 = 8 and 511
  // % 251 = 9, which is not the 55 AA boot signature, so the disk counts as having no table.
  for (std::uint64_t i = 0; i < blank.size(); ++i) blank[i] = static_cast<std::uint8_t>(i % 251);
  Open(blank);
  // 64 MiB are 131072 sectors. The first track of 63 stays reserved for the table, which leaves
  // 131009.
  ASSERT_EQ(Tree(), "0 3 t0 63+131009\n");
  PARTITION_INFORMATION_EX made{};
  ASSERT_EQ(DoCreate(Item(0), {0, 0, 16, 0}, &made), 0u);
  EXPECT_EQ(made.startingOffset, 63 * 512);
  EXPECT_EQ(made.partitionLength, 16 << 20);
  EXPECT_EQ(made.mbr.partitionType, 4);
  EXPECT_EQ(U32(DiskItem(), FDISK_IOCTL_GET_CHANGED), 1u);
  const Bytes& after = disk->Bytes();
  EXPECT_EQ(Masked(blank, {{0, 512}, {63 * 512, 1536}}), Masked(after, {{0, 512}, {63 * 512, 1536}}));
  for (std::uint64_t i = 63 * 512; i < 66 * 512; ++i) ASSERT_EQ(after[i], 0) << i;
  EXPECT_EQ(after[0], 0xFA);  // boot program written because sector 0 had no signature
  EXPECT_NE(TORV::LoadLe32(after.data() + 440), 0u);

  ExpectToolsShow(after, {Line(1, 63, 32768, "4")});
  Rescan();
  // The free block now starts at 63 + 32768 = 32831 and keeps 131072 - 32831 = 98241 sectors. The
  // rescan also resets the changed flag that the create had set.
  EXPECT_EQ(Tree(), "0 3 t4 63+32768\n0 3 t0 32831+98241\n");
  EXPECT_EQ(U32(DiskItem(), FDISK_IOCTL_GET_CHANGED), 0u);

  // A file system lands in the first partition; a second partition, 20 MiB
  // into the free block, leaves it alone and keeps the head of the block free.
  std::fill(disk->Bytes().begin() + 63 * 512, disk->Bytes().begin() + 66 * 512, 0xAB);
  ASSERT_EQ(DoCreate(Item(1), {20 * kMiB, 0, 8, 0}), 0u);
  // 20 MiB are 40960 sectors, counted from the free block's start at 32831, so the partition lands
  // on 73791.
  const std::uint64_t second = 32831 + 40960;
  for (std::uint64_t i = 63 * 512; i < 66 * 512; ++i) ASSERT_EQ(disk->Bytes()[i], 0xAB) << i;
  for (std::uint64_t i = second * 512; i < (second + 3) * 512; ++i) ASSERT_EQ(disk->Bytes()[i], 0) << i;
  ExpectToolsShow(disk->Bytes(), {Line(1, 63, 32768, "4"), Line(2, second, 16384, "4")});
  Rescan();
  EXPECT_EQ(Tree(), "0 3 t4 63+32768\n0 3 t0 32831+40960\n0 3 t4 73791+16384\n0 3 t0 90175+40897\n");

  // Deleting the partition between two free blocks leaves one block over all three.
  ASSERT_EQ(Code(Item(2), FDISK_IOCTL_DELETE), 0u);
  // 40960 + 16384 + 40897 = 98241. No Rescan comes first, so this is the tree as the delete itself
  // left it.
  EXPECT_EQ(Tree(), "0 3 t4 63+32768\n0 3 t0 32831+98241\n");
  ExpectToolsShow(disk->Bytes(), {Line(1, 63, 32768, "4")});
  for (std::uint64_t i = 63 * 512; i < 66 * 512; ++i) ASSERT_EQ(disk->Bytes()[i], 0xAB) << i;
}

TEST_F(MbrWrite, LogicalPartitionsAreCreatedDeletedAndRetypedThroughTheEbrChain) {
  const Bytes image = WithPattern(MbrWithLogicals());
  ASSERT_GT(image.size(), 512u);
  Open(image);
  // The last logical partition ends at 47104 + 10000 = 57104. The free block starts one track
  // later, at 57167, which leaves room for a new EBR in front, and runs to the end of the extended
  // partition at 120480. The gaps of 2288 sectors between the logical partitions are not listed.
  ASSERT_EQ(Tree(),
            "0 3 t83 2048+16384\n0 4 tf 20480+100000\n1 5 t83 22528+10000\n1 5 t7 34816+10000\n"
            "1 5 taf 47104+10000\n1 5 t0 57167+63313\n");
  // Create: a logical partition at the head of the free block.
  ASSERT_EQ(DoCreate(Item(5), {0, 0, 8, 2}), 0u);
  Bytes after = disk->Bytes();
  std::vector<std::string> want = kLogicalsTable;
  want.push_back(Line(8, 57167, 16384, "4"));
  ExpectToolsShow(after, want);
  // An EBR may exist in just one of the two images, so the table sectors of both are masked, along
  // with the three wiped sectors of the new partition.
  Ranges changed = Join(TableSectors(image), TableSectors(after));
  changed.emplace_back(57167ull * 512, 1536);
  EXPECT_EQ(Masked(image, changed), Masked(after, changed));

  // Delete: the middle logical partition becomes free space; no partition data changes.
  Rescan();
  const Bytes beforeDelete = disk->Bytes();
  ASSERT_EQ(Code(Item(3), FDISK_IOCTL_DELETE), 0u);
  after = disk->Bytes();
  // Logical partitions are numbered by their place in the chain, so the two behind the deleted one
  // move up: 7 becomes 6 and 8 becomes 7.
  want = {kLogicalsTable[0], kLogicalsTable[1], Line(5, 22528, 10000, "83"), Line(6, 47104, 10000, "af"),
          Line(7, 57167, 16384, "4")};
  ExpectToolsShow(after, want);
  changed = Join(TableSectors(beforeDelete), TableSectors(after));
  EXPECT_EQ(Masked(beforeDelete, changed), Masked(after, changed));
  EXPECT_EQ(Tree(),
            "0 3 t83 2048+16384\n0 4 tf 20480+100000\n1 5 t83 22528+10000\n1 5 t0 34816+10000\n"
            "1 5 taf 47104+10000\n1 5 t4 57167+16384\n1 5 t0 73614+46866\n");

  // Retype the first logical partition; the same type again writes nothing.
  Rescan();
  const std::uint8_t fat = 0x0C;
  ASSERT_EQ(Code(Item(2), FDISK_IOCTL_SET_TYPE, &fat, 1), 0u);
  want[2] = Line(5, 22528, 10000, "c");
  const Bytes retyped = disk->Bytes();
  ExpectToolsShow(retyped, want);
  ASSERT_EQ(Code(Item(2), FDISK_IOCTL_SET_TYPE, &fat, 1), 0u);
  EXPECT_EQ(disk->Bytes(), retyped);
  const std::uint8_t none = 0;
  EXPECT_EQ(Code(Item(2), FDISK_IOCTL_SET_TYPE, &none, 1), kErrInvalid);

  // The extended partition cannot go while it holds logical partitions.
  EXPECT_EQ(U32(Item(1), FDISK_IOCTL_CAN_DELETE), 0u);
  EXPECT_EQ(Code(Item(1), FDISK_IOCTL_DELETE), kErrInvalid);
  EXPECT_EQ(disk->Bytes(), retyped);
}

TEST_F(MbrWrite, CreateAndDeleteOnA4096ByteSectorDisk) {
  SKIP_WITHOUT("losetup");
  disk = std::make_unique<WritableDisk>(Bytes(64 << 20), 4096);
  api::IDeviceRWBlock* d = disk.get();
  ASSERT_EQ(CreateFDisk(&d, 1, &memory, nullptr, &manager), 0u);
  ASSERT_EQ(DoCreate(Item(0), {0, 0, 16, 0}), 0u);  // at one track: 63 sectors of 4 KiB
  for (std::uint64_t i = 63 * 4096; i < 66 * 4096; ++i) ASSERT_EQ(disk->Bytes()[i], 0) << i;
  ExpectToolsShow(disk->Bytes(), {"IMGp1 : start=          63, size=        4096, type=4"}, 4096);
  Rescan();
  ASSERT_EQ(Code(Item(0), FDISK_IOCTL_DELETE), 0u);
  ExpectToolsShow(disk->Bytes(), {}, 4096);
}

TEST_F(MbrWrite, TightlyPackedLogicalPartitionsKeepTheirEbrs) {
  // Each EBR sits in the one sector before its logical partition.
  Bytes image(64 << 20);
  PutMbrEntry(image, 0, 0, 0x05, 2048, 40000);
  // In an EBR, entry 0 counts from that EBR and the link in entry 1 from the start of the extended
  // partition. So the first logical partition is at 2048 + 1 = 2049, the link leads to 2048 + 1001
  // = 3049, and the second partition is at 3049 + 1 = 3050.
  PutMbrEntry(image, 2048 * 512, 0, 0x83, 1, 1000);
  PutMbrEntry(image, 2048 * 512, 1, 0x05, 1001, 1001);
  PutMbrEntry(image, 3049 * 512, 0, 0x83, 1, 1000);
  const std::vector<std::string> table = {Line(1, 2048, 40000, "5"), Line(5, 2049, 1000, "83"),
                                          Line(6, 3050, 1000, "83")};
  ExpectToolsShow(image, table);
  Open(image);
  // Free space starts a track behind the last logical partition: 3050 + 1000 + 63 = 4113. The
  // block behind the extended partition has no such gap and starts right at 42048.
  ASSERT_EQ(Tree(),
            "0 4 t5 2048+40000\n1 5 t83 2049+1000\n1 5 t83 3050+1000\n1 5 t0 4113+37935\n0 3 t0 42048+89024\n");
  ASSERT_EQ(DoCreate(Item(3), {0, 0, 4, 2}), 0u);
  std::vector<std::string> want = table;
  want.push_back(Line(7, 4113, 8192, "4"));
  ExpectToolsShow(disk->Bytes(), want);
  EXPECT_EQ(TORV::LoadLe32(disk->Bytes().data() + 3049 * 512 + 446 + 8), 1u);  // the second EBR stayed
}

TEST_F(MbrWrite, LogicalsChainedOutOfDiskOrderKeepTheirSpace) {
  // sfdisk links a logical partition added in front of the others at the end of the chain.
  const Bytes image = WithPattern(
      MakeImage("unordered.img", 128 << 20,
                "printf 'label: dos\\nstart=2048, size=16384, type=83\\nstart=20480, size=200000, type=f\\n"
                "start=22528, size=10000, type=83\\nstart=100000, size=10000, type=7\\n' | sfdisk -q @IMG@ && "
                "echo 'start=59392, size=10000, type=af' | sfdisk -q --append @IMG@"));
  ASSERT_GT(image.size(), 512u);
  const std::vector<std::string> table = {Line(1, 2048, 16384, "83"), Line(2, 20480, 200000, "f"),
                                          Line(5, 22528, 10000, "83"), Line(6, 100000, 10000, "7"),
                                          Line(7, 59392, 10000, "af")};
  ExpectToolsShow(image, table);
  Open(image);
  // Logical partitions in disk order; free blocks only where nothing lies.
  ASSERT_EQ(Tree(),
            "0 3 t83 2048+16384\n0 4 tf 20480+200000\n1 5 t83 22528+10000\n1 5 t0 32591+24753\n"
            "1 5 taf 59392+10000\n1 5 t0 69455+28497\n1 5 t7 100000+10000\n1 5 t0 110063+110417\n"
            "0 3 t0 220480+41664\n");
  // A partition made in the last free block leaves every other one in place.
  ASSERT_EQ(DoCreate(Item(7), {0, 0, 8, 2}), 0u);
  const Bytes after = disk->Bytes();
  // Writing the table links the chain in disk order, so 59392 turns from 7 into 6 and 100000 from
  // 6 into 7. Starts and sizes stay as they were.
  ExpectToolsShow(after, {table[0], table[1], Line(5, 22528, 10000, "83"), Line(6, 59392, 10000, "af"),
                          Line(7, 100000, 10000, "7"), Line(8, 110063, 16384, "4")});
  Ranges changed = Join(TableSectors(image), TableSectors(after));
  changed.emplace_back(110063ull * 512, 1536);
  EXPECT_EQ(Masked(image, changed), Masked(after, changed));
}

TEST_F(MbrWrite, PrimaryTableRulesAndAStaleTreeRefuseCreate) {
  Open(MakeImage("three.img", 64 << 20,
                 "printf 'label: dos\\nstart=2048,size=20480,type=83\\nstart=22528,size=20480,type=83\\n"
                 "start=43008,size=20480,type=5\\n' | sfdisk -q @IMG@"));
  ASSERT_EQ(Tree(),
            "0 3 t83 2048+20480\n0 3 t83 22528+20480\n0 4 t5 43008+20480\n1 5 t0 43071+20417\n0 3 t0 63488+67584\n");
  IFDiskItem* free = Item(4);
  std::uint8_t options[6];
  ASSERT_EQ(free->IoCtl(FDISK_IOCTL_GET_CREATE_OPTIONS, nullptr, 0, options, 6, nullptr), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(options, options + 6), (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0}));
  std::uint32_t kind = 0;
  std::uint64_t limits[2];
  ASSERT_EQ(free->IoCtl(FDISK_IOCTL_GET_CREATE_LIMITS, &kind, 4, limits, 16, nullptr), 0u);
  // The minimum is one cylinder, 256 heads of 63 sectors or 16128 sectors; the maximum is the
  // whole free block.
  EXPECT_EQ(limits[0], 256u * 63 * 512);
  EXPECT_EQ(limits[1], 67584u * 512);
  kind = 3;
  EXPECT_EQ(free->IoCtl(FDISK_IOCTL_GET_CREATE_LIMITS, &kind, 4, limits, 16, nullptr), kErrInvalid);

  const Bytes image = disk->Bytes();
  // Kind 1 is refused because an extended partition already exists, kind 2 because the block lies
  // outside it, and Item(0) because it is a partition and not free space.
  EXPECT_EQ(DoCreate(free, {0, 0, 8, 1}), kErrExtendedExists);
  EXPECT_EQ(DoCreate(free, {0, 0, 8, 2}), kErrInvalid);
  EXPECT_EQ(DoCreate(Item(0), {0, 0, 8, 0}), kErrNotFreeBlock);
  EXPECT_EQ(DoCreate(free, {68000ull * 512, 0, 8, 0}), kErrInvalid);  // offset beyond the block
  // The table changes behind the tree.
  disk->Bytes()[446 + 12] ^= 1;
  // The flipped bit is in the sector count of the first entry, so the table on disk no longer
  // matches the tree. Flipping it back and comparing shows that none of the refused calls wrote
  // anything.
  EXPECT_EQ(DoCreate(free, {0, 0, 8, 0}), kErrTableChanged);
  disk->Bytes()[446 + 12] ^= 1;
  EXPECT_EQ(disk->Bytes(), image);

  // The fourth primary partition, away from the block's start: the head stays free.
  ASSERT_EQ(DoCreate(free, {20 * kMiB, 8 * kMiB, 0, 0}), 0u);
  Rescan();
  EXPECT_EQ(Tree(),
            "0 3 t83 2048+20480\n0 3 t83 22528+20480\n0 4 t5 43008+20480\n1 5 t0 43071+20417\n0 3 t0 63488+40960\n"
            "0 3 t4 104448+16384\n");  // the 10240 sectors after it are less than a cylinder
  EXPECT_EQ(SfdiskLines(RunTools(disk->Bytes()).sfdiskDump).back(), Line(4, 104448, 16384, "4"));
  // Free space is left, but all four slots of the table are in use now.
  EXPECT_EQ(DoCreate(Item(4), {0, 0, 8, 0}), kErrNoPrimarySlot);
  // Inside the empty extended partition only logical partitions go.
  ASSERT_EQ(Item(3)->IoCtl(FDISK_IOCTL_GET_CREATE_OPTIONS, nullptr, 0, options, 6, nullptr), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(options, options + 6), (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(DoCreate(Item(3), {0, 0, 8, 0}), kErrInvalid);
  ASSERT_EQ(DoCreate(Item(3), {0, 0, 8, 2}), 0u);
  // The logical partition begins a track into the extended one, at 43008 + 63 = 43071, and logical
  // numbers start at 5, after the four primary slots.
  ExpectToolsShow(disk->Bytes(), {Line(1, 2048, 20480, "83"), Line(2, 22528, 20480, "83"), Line(3, 43008, 20480, "5"),
                                  Line(4, 104448, 16384, "4"), Line(5, 43071, 16384, "4")});
}

TEST_F(MbrWrite, AFailedWriteLeavesImageAndTreeAsTheyWere) {
  const Bytes image = WithPattern(MbrWithLogicals());
  Open(image);
  const std::string tree = Tree();
  disk->FailWritesAt(0, 512);  // the MBR sector: after the wipe and the EBR writes
  EXPECT_EQ(DoCreate(Item(5), {0, 0, 8, 2}), 0xA000100Du);
  // The wipe and the EBR writes had already reached the disk, so the image can be equal again only
  // if their old contents were put back.
  EXPECT_EQ(disk->Bytes(), image);
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(Code(Item(3), FDISK_IOCTL_DELETE), 0xA000100Du);
  EXPECT_EQ(Code(Item(0), FDISK_IOCTL_DELETE), 0xA000100Du);
  EXPECT_EQ(disk->Bytes(), image);
  EXPECT_EQ(Tree(), tree);

  disk->FailWritesAt(0, 0);
  ASSERT_EQ(DoCreate(Item(5), {0, 0, 8, 2}), 0u);  // tree and table still agree
  EXPECT_TRUE(RunTools(disk->Bytes()).sgdiskClean());
}

TEST_F(MbrWrite, ResizeAndMoveStayWithinTheNeighbours) {
  const Bytes image = WithPattern(MbrWithLogicals());
  Open(image);
  IFDiskItem* primary = Item(0);
  std::int64_t out[2];
  ASSERT_EQ(primary->IoCtl(FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, 16, nullptr), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 16384 * 512);  // the extended partition follows directly
  // Input is the shift of the start and the new length, both in bytes. The 20000 sectors asked for
  // would run into the extended partition at 20480, so the answer is cut to 20480 - 2048 = 18432.
  // The check only reports and writes nothing.
  std::int64_t in[2] = {0, 20000 * 512};
  ASSERT_EQ(primary->IoCtl(FDISK_IOCTL_CHECK_RESIZE_MOVE, in, 16, out, 16, nullptr), 0u);
  EXPECT_EQ(out[1], (20480 - 2048) * 512);
  EXPECT_EQ(disk->Bytes(), image);

  in[0] = 2048 * 512;
  in[1] = 1;  // keep the end
  ASSERT_EQ(primary->IoCtl(FDISK_IOCTL_RESIZE_MOVE, in, 16, out, 16, nullptr), 0u);
  EXPECT_EQ(out[0], 2048 * 512);
  // The start moves up by 2048 sectors while the end at 18432 stays, so the length drops from
  // 16384 to 14336.
  EXPECT_EQ(out[1], 14336 * 512);
  std::vector<std::string> want = kLogicalsTable;
  want[0] = Line(1, 4096, 14336, "83", true);
  ExpectToolsShow(disk->Bytes(), want);
  EXPECT_EQ(Masked(image, {{0, 512}}), Masked(disk->Bytes(), {{0, 512}}));

  // A logical partition shrinks and moves within its own EBR's reach.
  std::int64_t logical[2] = {1024 * 512, 8000 * 512};
  ASSERT_EQ(Item(4)->IoCtl(FDISK_IOCTL_RESIZE_MOVE, logical, 16, out, 16, nullptr), 0u);
  want[4] = Line(7, 48128, 8000, "af");
  ExpectToolsShow(disk->Bytes(), want);

  const Bytes moved = disk->Bytes();
  EXPECT_EQ(primary->IoCtl(FDISK_IOCTL_RESIZE_MOVE, nullptr, 0, out, 16, nullptr), kErrBufferTooSmall);
  EXPECT_EQ(Code(Item(5), FDISK_IOCTL_RESIZE_MOVE, in, 16), kErrInvalid);  // a free block
  EXPECT_TRUE(Hooks().Logged("Impossible to resize free block"));
  // Growing needs the device, which cannot do it.
  const std::uint64_t grow = 20000 * 512;
  // The value is the new total size, not an increment: 20000 sectors are more than the present
  // 10000 and get as far as the device, while 512 bytes are less and are refused.
  EXPECT_EQ(Code(Item(2), FDISK_IOCTL_GROW, &grow, 8), kErrNotImplemented);
  const std::uint64_t shrink = 512;
  EXPECT_EQ(Code(Item(2), FDISK_IOCTL_GROW, &shrink, 8), kErrInvalid);
  EXPECT_EQ(disk->Bytes(), moved);
}

// A disk that grows primary partitions itself (device code 518), as a drive
// with its own table support would.
class GrowingDisk : public WritableDisk {
 public:
  using WritableDisk::WritableDisk;
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned) override {
    if (code != FDISK_DEV_GROW_PARTITION) return WritableDisk::IoControl(code, in, inSize, out, outSize, returned);
    std::uint32_t number = 0;
    std::uint64_t add = 0;
    // The request has the one-based partition number at 0 and the number of bytes to add at 8, so
    // in must hold at least 16 bytes.
    std::memcpy(&number, in, 4);
    std::memcpy(&add, static_cast<const std::uint8_t*>(in) + 8, 8);
    if (fail) {
      std::memcpy(out, &fail, 4);  // the out flag: the table may have changed
      return 0xA000100D;
    }
    // Entry n starts at 446 + 16 * (n - 1) with its sector count at 12, so partition 1 has it at
    // byte 458. This reaches sector 0 only, hence primary numbers 1 to 4.
    std::uint8_t* count = Bytes().data() + 446 + 16 * (number - 1) + 12;
    TORV::StoreLe32(count, TORV::LoadLe32(count) + static_cast<std::uint32_t>(add / 512));
    return 0;
  }
  std::uint32_t fail = 0;
};

TEST_F(MbrWrite, GrowTakesRoomFromTheFreeBlockAfter) {
  Bytes image(64 << 20);
  PutMbrEntry(image, 0, 0, 0x07, 2048, 16384);
  auto growing = std::make_unique<GrowingDisk>(image);
  GrowingDisk* g = growing.get();
  disk = std::move(growing);
  api::IDeviceRWBlock* d = disk.get();
  ASSERT_EQ(CreateFDisk(&d, 1, &memory, nullptr, &manager), 0u);
  ASSERT_EQ(Tree(), "0 3 t7 2048+16384\n0 3 t0 18432+112640\n");
  const std::uint64_t size = 24 * kMiB;
  ASSERT_EQ(Code(Item(0), FDISK_IOCTL_GROW, &size, 8), 0u);
  // 24 MiB are 49152 sectors. The device adds the difference to the old 16384, that is 32768, and
  // the free block shrinks by the same amount, from 112640 to 79872.
  EXPECT_EQ(Tree(), "0 3 t7 2048+49152\n0 3 t0 51200+79872\n");
  ExpectToolsShow(disk->Bytes(), {Line(1, 2048, 49152, "7")});

  // The device fails after touching the table: the table is written again from the tree.
  g->fail = 1;
  // This is the second byte of the sector count: 49152, or 0xC000, turns into 0x1000, 4096
  // sectors, so a table that was not written back would show.
  disk->Bytes()[446 + 13] = 0x10;  // what the device left behind
  const std::uint64_t more = 30 * kMiB;
  EXPECT_EQ(Code(Item(0), FDISK_IOCTL_GROW, &more, 8), 0xA000100Du);
  ExpectToolsShow(disk->Bytes(), {Line(1, 2048, 49152, "7")});
}

TEST_F(MbrWrite, DiskCodesFormatAndConvertABlankDisk) {
  Open(Bytes(64 << 20));
  // An all-zero disk comes up as an MBR disk, so formatting it as MBR is not on offer while GPT
  // is.
  EXPECT_EQ(U32(DiskItem(), FDISK_IOCTL_CAN_FORMAT_GPT), 1u);
  EXPECT_EQ(U32(DiskItem(), FDISK_IOCTL_CAN_FORMAT_MBR), 0u);
  EXPECT_EQ(Code(DiskItem(), FDISK_IOCTL_FORMAT_MBR), kErrInvalid);
  ASSERT_EQ(Code(DiskItem(), FDISK_IOCTL_FORMAT_GPT), 0u);
  FDISK_ITEM_INFO info{};
  ASSERT_EQ(DiskItem()->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, nullptr), 0u);
  EXPECT_EQ(info.type, FDISK_ITEM_GPT_DISK);
  EXPECT_TRUE(RunTools(disk->Bytes()).sgdiskClean());
}

TEST_F(MbrWrite, DiskCodesWriteAnAppleMapAndMakeTheDiskDynamic) {
  Open(Bytes(64 << 20));
  ASSERT_EQ(Code(DiskItem(), FDISK_IOCTL_FORMAT_APT), 0u);
  FDISK_ITEM_INFO info{};
  ASSERT_EQ(DiskItem()->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, nullptr), 0u);
  EXPECT_EQ(info.type, FDISK_ITEM_APT_DISK);
  EXPECT_NE(RunTools(disk->Bytes()).parted.find(":mac:"), std::string::npos);
  // The first tree has to go before Open overwrites manager; otherwise its memory would still be
  // live in TearDown.
  manager->Release();
  manager = nullptr;

  Open(Bytes(64 << 20));
  ASSERT_EQ(Code(DiskItem(), FDISK_IOCTL_MAKE_DYNAMIC), 0u);
  EXPECT_EQ(manager->GetRoot()->GetFirstChild(), nullptr);  // the disk item left the tree
  // The partition ends at 63 + 126913 = 126976, which leaves the last 4096 sectors of the disk
  // outside it.
  EXPECT_EQ(SfdiskLines(RunTools(disk->Bytes()).sfdiskDump),
            std::vector<std::string>{Line(1, 63, 126913, "42")});
}

}  // namespace
