// CreateFDisk, the manager, the scan and the item tree over real and synthetic disks.
#include <cstring>
#include <sstream>

#include "CFDiskManager.h"
#include "CItem.h"
#include "DlUtil.h"
#include "IFDiskItem.h"
#include "LvmLabel.h"
#include "TestSupport.h"
#include "VolumeManagers.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

// Runs CreateFDisk over a set of disks and keeps them alive for as long as the tree. The manager
// is released in the destructor's body, before the disks and then the memory are destroyed, so it
// can still use both while it shuts down.
struct Tree {
  testhost::HeapMemory memory;
  std::vector<std::unique_ptr<MemDisk>> disks;
  IFDiskManager* manager = nullptr;
  Status status = 0;

  // The device array is local and gone after the constructor; only the disks it points to stay
  // alive. A null slot goes in front and shifts the index of each disk by one. Clearing the log
  // first limits it to this scan.
  explicit Tree(std::vector<std::unique_ptr<MemDisk>> d, bool nullSlot = false) : disks(std::move(d)) {
    std::vector<api::IDeviceRWBlock*> devices;
    for (auto& disk : disks) devices.push_back(disk.get());
    if (nullSlot) devices.insert(devices.begin(), nullptr);
    Hooks().Clear();
    status = CreateFDisk(devices.data(), static_cast<u32>(devices.size()), &memory, nullptr, &manager);
  }
  ~Tree() {
    if (manager) {
      // Zero means that this was the last reference, so a test that calls AddRef must also
      // release. Item pointers from the tree must not be used afterwards.
      EXPECT_EQ(manager->Release(), 0);
    }
    EXPECT_EQ(memory.Live(), 0);
  }
  IFDiskItem* Root() { return manager->GetRoot(); }
};

std::unique_ptr<MemDisk> Disk(Bytes bytes, std::uint32_t sector = 512, std::uint32_t number = 0) {
  return std::make_unique<MemDisk>(std::move(bytes), sector, kMediaFixed, number);
}

// The returned size varies with the item type: the tests below see 28 bytes for the root, 176 for
// a primary MBR partition, 216 for a GPT disk and 152 for a GPT partition. The rest of the
// structure stays zero.
FDISK_ITEM_INFO Info(IFDiskItem* item, std::uint32_t* size = nullptr) {
  FDISK_ITEM_INFO info{};
  std::uint32_t returned = 0;
  EXPECT_EQ(item->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned), 0u);
  if (size) *size = returned;
  return info;
}

// One line per item: depth, type, start and length in sectors (partitions).
std::string Describe(IFDiskItem* item, int depth = 0) {
  std::ostringstream out;
  for (IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNextSibling()) {
    FDISK_ITEM_INFO info = Info(c);
    out << std::string(depth * 2, ' ') << info.type;
    // Stays at -1 for disks, which then print their type alone.
    std::int64_t start = -1, length = -1;
    // Relies on the MBR partition types being consecutive numbers; they print as 3 for primary, 4
    // for extended and 5 for logical.
    if (info.type >= FDISK_ITEM_MBR_PRIMARY && info.type <= FDISK_ITEM_MBR_LOGICAL) {
      PARTITION_INFORMATION p;
      // The payload is raw bytes whose meaning depends on the type, so it is copied into the
      // matching structure instead of being cast.
      std::memcpy(&p, info.payload, sizeof p);
      start = p.startingOffset;
      length = p.partitionLength;
      // The type is printed in hex; the switch back to decimal is needed because the stream keeps
      // its base for the numbers that follow.
      out << " t" << std::hex << unsigned(p.partitionType) << std::dec;
    } else if (info.type == FDISK_ITEM_GPT_PART || info.type == FDISK_ITEM_APT_PART) {
      PARTITION_INFORMATION_EX p;
      std::memcpy(&p, info.payload, sizeof p);
      start = p.startingOffset;
      length = p.partitionLength;
      out << " n" << p.partitionNumber;
    }
    if (start >= 0) out << " " << start / 512 << "+" << length / 512;
    out << "\n" << Describe(c, depth + 1);
  }
  return out.str();
}

FDISK_COMP_INFO Counters(IFDiskItem* root) {
  std::uint32_t size = 0;
  FDISK_ITEM_INFO info = Info(root, &size);
  EXPECT_EQ(size, 28u);
  FDISK_COMP_INFO c;
  std::memcpy(&c, info.payload, sizeof c);
  return c;
}

TEST(CreateFDisk, RefusesMissingArguments) {
  testhost::HeapMemory memory;
  MemDisk disk{Bytes(kMiB)};
  api::IDeviceRWBlock* devices[] = {&disk};
  // A marker value that is never dereferenced. It shows that refused calls leave the output
  // pointer untouched.
  IFDiskManager* out = reinterpret_cast<IFDiskManager*>(0x1);
  EXPECT_EQ(CreateFDisk(nullptr, 1, &memory, nullptr, &out), 0xA0001001u);
  EXPECT_EQ(CreateFDisk(devices, 0, &memory, nullptr, &out), 0xA0001001u);
  EXPECT_EQ(CreateFDisk(devices, 1, nullptr, nullptr, &out), 0xA0001001u);
  EXPECT_EQ(CreateFDisk(devices, 1, &memory, nullptr, nullptr), 0xA0001001u);
  EXPECT_EQ(out, reinterpret_cast<IFDiskManager*>(0x1));
  // Moves the simulated allocation failure one step further each time. Creation may succeed once
  // the failure lies beyond what it needs, so both outcomes are handled.
  for (long n = 0; n < 6; ++n) {
    memory.FailAfter(n);
    out = nullptr;
    const Status st = CreateFDisk(devices, 1, &memory, nullptr, &out);
    // The failure is switched off before anything is checked or released, so it cannot reach into
    // the next call.
    memory.FailAfter(-1);
    if (st == 0) {
      out->Release();
    } else {
      EXPECT_EQ(st, 0xA0001007u) << n;
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(memory.Live(), 0) << n;
  }
}

TEST(CreateFDisk, AllocationFailuresAnywhereLeaveNothingBehind) {
  SKIP_WITHOUT("sgdisk");
  SKIP_WITHOUT("sfdisk");
  const Bytes gpt = BasicGpt(), mbr = MbrWithLogicals();
  ASSERT_FALSE(gpt.empty());
  ASSERT_FALSE(mbr.empty());
  MemDisk a(gpt), b(mbr);
  api::IDeviceRWBlock* devices[] = {&a, &b};
  testhost::HeapMemory memory;
  long total = 0;
  {
    IFDiskManager* out = nullptr;
    // A run without failures counts the allocations of a full scan. The loop below then makes each
    // of them fail in turn, so new allocations in the scan are covered without changing a number
    // here.
    const long before = memory.TotalAllocs();
    ASSERT_EQ(CreateFDisk(devices, 2, &memory, nullptr, &out), 0u);
    total = memory.TotalAllocs() - before;
    out->Release();
  }
  for (long n = 0; n < total; ++n) {
    memory.FailAfter(n);
    IFDiskManager* out = nullptr;
    const Status st = CreateFDisk(devices, 2, &memory, nullptr, &out);
    memory.FailAfter(-1);
    // A failing read of one disk leaves it out; running out elsewhere fails the scan.
    EXPECT_TRUE(st == 0 || st == 0xA0001007u) << n << ": " << std::hex << st;
    // A scan that lost one disk can still succeed, and its manager must then be released before
    // the live count is checked.
    if (out) out->Release();
    EXPECT_EQ(memory.Live(), 0) << n;
  }
}

TEST(Manager, ManagerOperations) {
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(Bytes(kMiB)));
  Tree t(std::move(d));
  ASSERT_EQ(t.status, 0u);
  EXPECT_TRUE(Hooks().Logged("FDisk version 3.2 + Base + LDM + SCO + GPT + APT + LVM2 (Dec  6 2017, 14:13:48)"));
  // The major version sits above the low 16 bits and the minor version in them, so 3.2 gives
  // 0x30002.
  EXPECT_EQ(t.manager->GetVersion(), 0x30002u);
  EXPECT_EQ(t.manager->GetDisk(0), t.disks[0].get());
  EXPECT_EQ(t.manager->GetDisk(1), nullptr);
  EXPECT_FALSE(t.manager->Reserved(1, 2));
  // The count goes from 1 to 2 and back. AddRef reports the value before its increment, Release
  // the value after its decrement, so both give 1.
  EXPECT_EQ(t.manager->AddRef(), 1);
  EXPECT_EQ(t.manager->Release(), 1);
  EXPECT_EQ(t.manager->GetRefCount(), 1);
  EXPECT_EQ(t.Root()->GetNextSibling(), nullptr);
  EXPECT_EQ(t.Root()->GetParent(), nullptr);
}

TEST(Scan, BlankDiskIsAnMbrDiskWithOneFreeBlockAndAnLdmCandidate) {
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(Bytes(64 * kMiB)));
  Tree t(std::move(d));
  ASSERT_EQ(t.status, 0u);
  // Free space from one track to the end of the disk.
  EXPECT_EQ(Describe(t.Root()), "2\n  3 t0 63+131009\n");
  const FDISK_COMP_INFO c = Counters(t.Root());
  EXPECT_EQ(c.diskSlots, 1u);
  EXPECT_EQ(c.ldmCandidates, 1u);
  EXPECT_EQ(c.gptDisks, 0u);
  std::uint32_t size = 0;
  Info(t.Root()->GetFirstChild(), &size);
  EXPECT_EQ(size, 176u);
}

TEST(Scan, NullSlotsAndFailingDrivesAreSkipped) {
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(Bytes(kMiB)));
  d.push_back(Disk(Bytes(kMiB), 512, 7));
  // Set before the disks move into the tree, because the scan runs inside the constructor. With
  // the null slot in front, this disk has index 1 of 3.
  d[0]->FailDriveInfo(0xA000100C);
  Tree t(std::move(d), true);
  ASSERT_EQ(t.status, 0u);
  EXPECT_TRUE(Hooks().Logged("Impossible to get drive info of disk 1 from 3. Error 0xa000100c"));
  IFDiskItem* disk = t.Root()->GetFirstChild();
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->GetNextSibling(), nullptr);
  std::uint32_t number = 0, returned = 0;
  EXPECT_EQ(disk->IoCtl(FDISK_IOCTL_GET_DISK_NUMBER, nullptr, 0, &number, 4, &returned), 0u);
  // The number 7 identifies the survivor as the second disk.
  EXPECT_EQ(number, 7u);
  // Skipped slots count too: one null, one failing and one working.
  EXPECT_EQ(Counters(t.Root()).diskSlots, 3u);
}

TEST(Scan, SfdiskImageBuildsPrimaryExtendedAndLogicals) {
  SKIP_WITHOUT("sfdisk");
  Bytes image = MbrWithLogicals();
  ASSERT_FALSE(image.empty());
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(image));
  Tree t(std::move(d));
  ASSERT_EQ(t.status, 0u);
  // The free block at the end starts 63 sectors behind the last logical partition: 47104 + 10000 +
  // 63 = 57167. The extended partition ends at 20480 + 100000 = 120480, which leaves 63313
  // sectors.
  EXPECT_EQ(Describe(t.Root()),
            "2\n"
            "  3 t83 2048+16384\n"
            "  4 tf 20480+100000\n"
            "    5 t83 22528+10000\n"
            "    5 t7 34816+10000\n"
            "    5 taf 47104+10000\n"
            "    5 t0 57167+63313\n");
  IFDiskItem* extended = t.Root()->GetFirstChild()->GetFirstChild()->GetNextSibling();
  // Starts at 9 so that the 0 expected below must have been written by the call.
  std::uint32_t value = 9, returned = 0;
  EXPECT_EQ(extended->IoCtl(FDISK_IOCTL_CAN_DELETE, nullptr, 0, &value, 4, &returned), 0u);
  EXPECT_EQ(value, 0u);
  std::uint8_t start[16] = {};
  EXPECT_EQ(extended->IoCtl(FDISK_IOCTL_GET_START_SECTOR, nullptr, 0, start, 16, &returned), 0u);
  EXPECT_EQ(TORV::LoadLe64(start), 20480u);
  // Rescanning the extended partition rebuilds the same chain.
  EXPECT_EQ(extended->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_NE(Describe(t.Root()).find("    5 taf 47104+10000\n"), std::string::npos);
}

TEST(Scan, GptAndAppleDisksAndCountersSurviveARescan) {
  SKIP_WITHOUT("sgdisk");
  SKIP_WITHOUT("parted");
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(BasicGpt()));
  d.push_back(Disk(MakeImage("apm.img", 64 << 20, "parted -s @IMG@ mklabel mac mkpart p1 hfs+ 1MiB 20MiB")));
  // A tool that failed leaves an empty image; checking here keeps that apart from a scan error.
  ASSERT_GT(d[0]->GetSize(), 0u);
  ASSERT_GT(d[1]->GetSize(), 0u);
  Tree t(std::move(d));
  ASSERT_EQ(t.status, 0u);
  const std::string first = Describe(t.Root());
  // Number 0 marks free space. On the GPT disk it runs from 59392 to 131038, the last usable
  // sector; on the Apple disk from 40960 to the very end, 131072 sectors in. Entry 1 of the Apple
  // disk, 1+63, is the partition map itself.
  EXPECT_EQ(first,
            "13\n"
            "  14 n1 2048+16384\n"
            "  14 n2 18432+32768\n"
            "  14 n3 51200+8192\n"
            "  14 n0 59392+71647\n"
            "15\n"
            "  16 n1 1+63\n"
            "  16 n2 2048+38912\n"
            "  16 n0 40960+90112\n");
  FDISK_COMP_INFO c = Counters(t.Root());
  EXPECT_EQ(c.gptDisks, 1u);
  EXPECT_EQ(c.aptDisks, 1u);
  EXPECT_EQ(c.ldmCandidates, 0u);
  std::uint32_t size = 0;
  Info(t.Root()->GetFirstChild(), &size);
  EXPECT_EQ(size, 216u);
  Info(t.Root()->GetFirstChild()->GetFirstChild(), &size);
  EXPECT_EQ(size, 152u);

  ASSERT_EQ(t.Root()->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(Describe(t.Root()), first);
  const FDISK_COMP_INFO again = Counters(t.Root());
  // A rescan has to start its counters afresh; adding to the old ones would show two GPT disks
  // here.
  EXPECT_EQ(std::memcmp(&again, &c, sizeof c), 0);
  // The same rescan, started from the manager instead of the root item.
  ASSERT_EQ(t.manager->Rescan(), 0u);
  EXPECT_EQ(Describe(t.Root()), first);
}

TEST(Scan, LdmCandidates) {
  SKIP_WITHOUT("sgdisk");
  // In sgdisk's codes 4200 is LDM data and 4201 LDM metadata. The first data partition of the last
  // two cases ends at sector 20479. Placed directly behind it, the second merges with it and the
  // disk counts; started near sector 30000 it stays separate and the disk does not.
  struct Case {
    const char* what;
    std::string command;
    std::uint32_t candidates;
    const char* logged;
  } cases[] = {
      {"data and metadata", "sgdisk -o -n1:2048:+1M -t1:4200 -n2:0:+8M -t2:4201 @IMG@", 1,
       "Looks like dynamic gpt: LdmData 1, LdmMeta 1"},
      {"two adjacent data", "sgdisk -o -n1:2048:+1M -t1:4201 -n2:0:+8M -t2:4200 -n3:0:+8M -t3:4200 @IMG@", 1,
       "Merge Ldm partitions 1 and 2"},
      {"two apart", "sgdisk -o -n1:2048:+1M -t1:4201 -n2:0:+8M -t2:4200 -n3:30000:+8M -t3:4200 @IMG@", 0,
       "Looks like dynamic gpt: LdmData 2, LdmMeta 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<MemDisk>> d;
    d.push_back(Disk(MakeImage("ldm.img", 64 << 20, c.command)));
    ASSERT_GT(d[0]->GetSize(), 0u) << c.what;
    Tree t(std::move(d));
    EXPECT_EQ(Counters(t.Root()).ldmCandidates, c.candidates) << c.what;
    EXPECT_TRUE(Hooks().Logged(c.logged)) << c.what;
  }
  // Type 0x42 marks a dynamic disk. A 0x07 partition beside it rules the disk out, while 0x27 is
  // tolerated.
  const std::pair<std::uint8_t, std::uint32_t> mbr[] = {{0x07, 0}, {0x27, 1}};
  for (auto [other, candidates] : mbr) {
    Bytes image(8 * kMiB);
    PutMbrEntry(image, 0, 0, 0x42, 63, 1000);
    PutMbrEntry(image, 0, 1, other, 2048, 1000);
    std::vector<std::unique_ptr<MemDisk>> d;
    d.push_back(Disk(image));
    Tree t(std::move(d));
    EXPECT_EQ(Counters(t.Root()).ldmCandidates, candidates) << int(other);
  }
}

TEST(Scan, LvmLabelMarksACandidate) {
  Bytes image(8 * kMiB);
  PutMbrEntry(image, 0, 0, 0x8E, 2048, 4096);
  std::uint8_t* label = image.data() + 2048 * 512 + 512;  // sector 1 of the partition
  std::memcpy(label, "LABELONE", 8);
  // The label carries its own sector number, which must agree with where it is stored: sector 1 of
  // the partition.
  TORV::StoreLe64(label + 8, 1);
  std::memcpy(label + 24, "LVM2 001", 8);
  // The checksum covers byte 20 to the end of the sector, 512 - 20 = 492 bytes. It must be
  // computed after the type text at byte 24 is in place.
  TORV::StoreLe32(label + 16, LvmLabelCrc(label + 20, 492));
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(image));
  Tree t(std::move(d));
  EXPECT_EQ(Counters(t.Root()).lvmCandidates, 1u);
  // Byte 30 lies in the type text and in the checksummed range, and the checksum is not renewed.
  // The first tree is unaffected because its disk has its own copy of the image.
  label[30] ^= 1;
  std::vector<std::unique_ptr<MemDisk>> d2;
  d2.push_back(Disk(image));
  Tree t2(std::move(d2));
  EXPECT_EQ(Counters(t2.Root()).lvmCandidates, 0u);
}

// An APFS container made by the other system, wrapped in a partition: its first
// block is read through the partition's block device.
TEST(Scan, ApfsContainerInsideGptAndMbrPartitions) {
  SKIP_WITHOUT("sgdisk");
  const std::string containerPath = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
  SKIP_WITHOUT_SHARED_FIXTURE(containerPath);
  const Bytes container = ReadFile(containerPath);
  ASSERT_FALSE(container.empty()) << containerPath;
  const std::uint64_t start = 2048;
  // Rounded up, so that a container whose size is not a multiple of 512 still fits into the
  // partition.
  const std::uint64_t sectors = (container.size() + 511) / 512;
  const std::string gptCmd = "sgdisk -o -n1:2048:+" + std::to_string(sectors) +
                             " -t1:7C3457EF-0000-11AA-AA11-00306543ECAC @IMG@";
  Bytes gpt = MakeImage("apfs-gpt.img", 16 << 20, gptCmd);
  ASSERT_FALSE(gpt.empty());
  Bytes mbr(16 * kMiB);
  PutMbrEntry(mbr, 0, 0, 0xAF, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(sectors));
  // Both images have the partition at the same sector, so the same checks serve GPT and MBR.
  for (Bytes* image : {&gpt, &mbr}) {
    std::copy(container.begin(), container.end(), image->begin() + static_cast<std::ptrdiff_t>(start * 512));
    // Compared at the end to show that scanning, opening and reading left the disk unchanged.
    const std::string before = Sha256(*image);
    std::vector<std::unique_ptr<MemDisk>> d;
    d.push_back(Disk(*image));
    Tree t(std::move(d));
    IFDiskItem* disk = t.Root()->GetFirstChild();
    ASSERT_NE(disk, nullptr);
    // The first child is a free block before 1 MiB on GPT; find the partition at 2048.
    IFDiskItem* part = disk->GetFirstChild();
    for (; part; part = part->GetNextSibling()) {
      std::uint8_t s[16];
      std::uint32_t r = 0;
      ASSERT_EQ(part->IoCtl(FDISK_IOCTL_GET_START_SECTOR, nullptr, 0, s, 16, &r), 0u);
      if (TORV::LoadLe64(s) == start) break;
    }
    ASSERT_NE(part, nullptr);
    // This gives the whole disk, whereas OpenRWBlock below gives a device that covers the
    // partition alone.
    EXPECT_EQ(part->GetDiskRWBlock(), t.disks[0].get());
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(part->OpenRWBlock(&dev, true), 0u);
    std::uint8_t block[4096];
    // Offsets on the opened device count from the start of the partition, so 0 is the container's
    // first byte.
    std::uint64_t at = 0;
    ASSERT_EQ(dev->Read(&at, block, sizeof block, 0), 0u);
    // The magic follows the 32-byte object header of the container's first block.
    EXPECT_EQ(std::memcmp(block + 32, "NXSB", 4), 0);
    EXPECT_EQ(dev->GetSize(), sectors * 512);
    // The first offset past the end is refused with an error and does not return a short read.
    std::uint64_t past = dev->GetSize();
    EXPECT_EQ(dev->Read(&past, block, 512, 0), 0xA0001001u);
    // The caller owns the opened device and must release it before the tree goes, or the live
    // count there will not be zero.
    dev->Release();
    EXPECT_EQ(Sha256(t.disks[0]->Bytes()), before);
  }
}

TEST(Items, ListenersAndControlCodeBasics) {
  // The reference methods return a constant because these listeners live on the stack and must not
  // be deleted by a release.
  struct Listener : IFDiskItemListener {
    std::vector<std::pair<u32, u32>> events;
    i32 AddRef() override { return 1; }
    i32 Release() override { return 1; }
    i32 GetRefCount() override { return 1; }
    void OnItemEvent(u32 removed, u32 reserved) override { events.emplace_back(removed, reserved); }
  } listener, stranger;
  Bytes image(64 * kMiB);
  PutMbrEntry(image, 0, 0, 0x07, 2048, 8192);
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(image));
  Tree t(std::move(d));
  IFDiskItem* disk = t.Root()->GetFirstChild();
  IFDiskItem* part = disk->GetFirstChild();
  ASSERT_EQ(part->AddListener(&listener), 0u);
  EXPECT_EQ(part->RemoveListener(&stranger), 0xA0001001u);

  // Set to 5 to show that a refused call resets the returned size to 0.
  std::uint32_t returned = 5, value = 0;
  EXPECT_EQ(part->IoCtl(999, nullptr, 0, &value, 4, &returned), 0xA0001001u);
  EXPECT_EQ(returned, 0u);
  // Disks and partitions answer an unknown code differently: 0xA0001024 here, 0xA0001001 for the
  // partition above.
  EXPECT_EQ(disk->IoCtl(999, nullptr, 0, &value, 4, nullptr), 0xA0001024u);
  EXPECT_EQ(part->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &value, 4, &returned), 0xA0001025u);
  EXPECT_EQ(part->IoCtl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &value, 4, nullptr), 0u);
  EXPECT_EQ(value, 512u);
  std::uint8_t extents[32];
  ASSERT_EQ(part->IoCtl(FDISK_IOCTL_GET_EXTENTS, nullptr, 0, extents, 32, &returned), 0u);
  EXPECT_EQ(returned, 32u);
  // The extent is given in bytes, not sectors, with the start at offset 8 and the length at offset
  // 16.
  EXPECT_EQ(TORV::LoadLe64(extents + 8), 2048u * 512);
  EXPECT_EQ(TORV::LoadLe64(extents + 16), 8192u * 512);
  EXPECT_EQ(disk->IoCtl(FDISK_IOCTL_CAN_FORMAT_GPT, nullptr, 0, &value, 4, nullptr), 0u);
  EXPECT_EQ(value, 0u);

  // A disk rescan releases the old children and tells their listeners.
  ASSERT_EQ(disk->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(listener.events.size(), 1u);
  // The item is gone after this event, so part must not be used from here on.
  EXPECT_EQ(listener.events[0], (std::pair<u32, u32>(1, 0)));
  EXPECT_EQ(t.Root()->IoCtl(FDISK_IOCTL_GET_CHANGED, nullptr, 0, &value, 4, nullptr), 0xA0001001u);
}

TEST(Items, GptPartitionCodesAndReadOnlyAttribute) {
  SKIP_WITHOUT("sgdisk");
  std::vector<std::unique_ptr<MemDisk>> d;
  // Attribute bit 60 is the read-only flag of a basic data partition; it is set on partition 1 and
  // left clear on partition 2.
  d.push_back(Disk(MakeImage("ro.img", 16 << 20, "sgdisk -o -n1:2048:+1M -n2:0:+1M -A 1:set:60 @IMG@")));
  Tree t(std::move(d));
  IFDiskItem* first = t.Root()->GetFirstChild()->GetFirstChild();
  IFDiskItem* second = first->GetNextSibling();
  IFDiskItem* free = second->GetNextSibling();
  ASSERT_NE(free, nullptr);
  for (auto [item, readOnly] : {std::pair{first, true}, std::pair{second, false}}) {
    api::IDeviceRWBlock* dev = nullptr;
    // Both partitions are opened with the same argument on the same disk, so the difference in
    // IsReadOnly comes from the attribute.
    ASSERT_EQ(item->OpenRWBlock(&dev, false), 0u);
    EXPECT_EQ(dev->IsReadOnly(), readOnly);
    dev->Release();
  }
  std::uint8_t options[6];
  std::uint32_t returned = 0;
  // Create options exist for free blocks; an occupied partition refuses the code.
  EXPECT_EQ(first->IoCtl(FDISK_IOCTL_GET_CREATE_OPTIONS, nullptr, 0, options, 6, &returned), 0xA0001001u);
  ASSERT_EQ(free->IoCtl(FDISK_IOCTL_GET_CREATE_OPTIONS, nullptr, 0, options, 6, &returned), 0u);
  EXPECT_EQ(options[0], 1);
  EXPECT_EQ(options[2], 1);
  std::uint64_t limits[2];
  ASSERT_EQ(free->IoCtl(FDISK_IOCTL_GET_CREATE_LIMITS, nullptr, 0, limits, 16, &returned), 0u);
  EXPECT_EQ(limits[0], 1u << 20);
  // The partitions end at sector 6143. Of 32768 sectors the last 33 hold the backup array and
  // header, which leaves 26591.
  EXPECT_EQ(limits[1], (32768u - 33 - 6144) * 512);  // up to the last usable sector
}

TEST(Manager, RebuildDiskAfterTheTableChanged) {
  SKIP_WITHOUT("sgdisk");
  const Bytes gpt = BasicGpt();
  ASSERT_FALSE(gpt.empty());
  std::vector<std::unique_ptr<MemDisk>> d;
  // Blank but exactly as large as the GPT image, so that the bytes can be swapped later without
  // changing the disk's size.
  d.push_back(Disk(Bytes(gpt.size())));
  d.push_back(Disk(Bytes(kMiB)));
  // Taken before the vector is moved; the disk object itself stays where it is, owned by the tree.
  MemDisk* first = d[0].get();
  Tree t(std::move(d));
  ASSERT_EQ(Counters(t.Root()).gptDisks, 0u);
  first->Bytes() = gpt;  // a new table was written
  auto* manager = static_cast<CFDiskManager*>(t.manager);
  auto* old = static_cast<CItem*>(t.Root()->GetFirstChild());
  // The old item is replaced, so the first child is fetched again below instead of reusing the
  // pointer.
  ASSERT_EQ(manager->RebuildDisk(old), 0u);
  IFDiskItem* disk = t.Root()->GetFirstChild();
  EXPECT_EQ(Info(disk).type, static_cast<u32>(FDISK_ITEM_GPT_DISK));
  EXPECT_EQ(Info(disk->GetNextSibling()).type, static_cast<u32>(FDISK_ITEM_MBR_DISK));  // position kept
  EXPECT_EQ(Counters(t.Root()).gptDisks, 1u);
  // Only a disk item can be rebuilt; a partition is refused.
  EXPECT_EQ(manager->RebuildDisk(static_cast<CItem*>(disk->GetFirstChild())), 0xA0001001u);
}

TEST(Extents, GptDiskAreasAndTooSmallRecords) {
  SKIP_WITHOUT("sgdisk");
  std::vector<std::unique_ptr<MemDisk>> d;
  d.push_back(Disk(BasicGpt()));
  Tree t(std::move(d));
  std::uint8_t small[8];
  // Eight bytes hold the record's header without any extent. The call fails, but stores the number
  // of extents needed in the first four bytes.
  EXPECT_EQ(t.manager->GetFDiskExtentsHlp(0, small, 8), 0xA0001026u);
  EXPECT_GT(TORV::LoadLe32(small), 0u);
  EXPECT_EQ(t.manager->GetFDiskExtentsHlp(1, small, 8), 0xA0001001u);
  // Three bytes cannot hold even that count, so a different error comes back.
  EXPECT_EQ(t.manager->GetFDiskExtentsHlp(0, small, 3), 0xA0001025u);
  std::uint8_t rec[8 + 16 * 8];
  ASSERT_EQ(t.manager->GetFDiskExtentsHlp(0, rec, sizeof rec), 0u);
  // The first MiB; sector 0 with the header and array merged behind it; the backup
  // array with the backup header.
  ASSERT_EQ(TORV::LoadLe32(rec), 3u);
  const std::uint64_t total = 131072;
  // The second extent is sector 0, the header and the array: 512 + 512 + 16384 = 17408 bytes. The
  // third starts at sector 131039 and has 16384 + 512 = 16896 bytes.
  const std::uint64_t expected[3][2] = {{0, 1u << 20}, {0, 512 + 512 + 128 * 128}, {(total - 33) * 512, 128 * 128 + 512}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TORV::LoadLe64(rec + 8 + 16 * i), expected[i][0]) << i;
    EXPECT_EQ(TORV::LoadLe64(rec + 16 + 16 * i), expected[i][1]) << i;
  }
  // With room for exactly three the last extent may not merge into the third:
  // four are needed.
  EXPECT_EQ(t.manager->GetFDiskExtentsHlp(0, rec, 8 + 16 * 3), 0xA0001026u);
  EXPECT_EQ(TORV::LoadLe32(rec), 4u);
}

}  // namespace
