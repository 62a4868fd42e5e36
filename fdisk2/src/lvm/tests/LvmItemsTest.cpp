// LVM2 items built by the partition manager's scan over PVs held in memory:
// the tree's shape, information records, control codes, block devices and
// the extents helper's LVM2 part.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LvmItemRecords.h"
#include "LvmTestSupport.h"
#include "MemDisk.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace fdisk;
using namespace lvmtest;

namespace {

constexpr u64 kMdaOffset = 4096;

u32 TypeOf(IFDiskItem* item) {
  FDISK_ITEM_INFO info{};
  item->GetInfo(&info);
  return info.type;
}

// PVs pv0..pv(disks-1) on their own disks; the metadata may name more PVs
// than there are disks. edit may change a disk image before the scan.
class LvmItemsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLog(); }
  void TearDown() override {
    if (manager) {
      EXPECT_EQ(manager->Release(), 0);
    }
    EXPECT_EQ(memory.Live(), 0);
    for (std::size_t i = 0; i < disks.size(); ++i) EXPECT_TRUE(disks[i]->Bytes() == images[i]) << "disk " << i;
  }

  void Scan(u32 diskCount, u32 pvCount, const std::string& lvs,
            const std::function<void(u32, std::vector<std::uint8_t>&)>& edit = nullptr) {
    std::string pvSections;
    for (u32 i = 0; i < pvCount; ++i)
      pvSections += PvSection("pv" + std::to_string(i), Uuid("pv" + std::to_string(i)), 15, kPvSize / 512);
    const std::string text = VgText("vg", Uuid("vg"), kExtent / 512, pvSections, lvs);
    std::vector<api::IDeviceRWBlock*> devices;
    for (u32 i = 0; i < diskCount; ++i) {
      std::vector<std::uint8_t> bytes(kPvSize);
      PvLayout pv{.uuid = Uuid("pv" + std::to_string(i)), .deviceSize = kPvSize};
      WriteLabel(bytes, 0, pv);
      WriteMetadata(bytes, 0, pv, text);
      for (u64 off = 0; off < kPvSize - kData; off += 512) TORV::StoreLe64(bytes.data() + kData + off, Tag(i, off));
      if (edit) edit(i, bytes);
      images.push_back(bytes);
      disks.push_back(std::make_unique<fdisktest::MemDisk>(std::move(bytes), 512, kMediaFixed, 10 + i));
      devices.push_back(disks.back().get());
    }
    ASSERT_EQ(CreateFDisk(devices.data(), diskCount, &memory, nullptr, &manager), 0u);
  }

  // The LVM2 group items under the root.
  std::vector<IFDiskItem*> Groups() {
    std::vector<IFDiskItem*> out;
    for (IFDiskItem* c : ChildItems(manager->GetRoot()))
      if (TypeOf(c) == FDISK_ITEM_LVM_GROUP) out.push_back(c);
    return out;
  }

  IFDiskItem* Group() {
    const auto groups = Groups();
    EXPECT_EQ(groups.size(), 1u);
    return groups.empty() ? nullptr : groups[0];
  }

  static IFDiskItem* ChildNamed(IFDiskItem* parent, const std::string& name) {
    for (IFDiskItem* c : ChildItems(parent))
      if (TypeOf(c) == FDISK_ITEM_LVM_LV && InfoOfItem(c).Text(52) == name) return c;
    return nullptr;
  }

  testhost::HeapMemory memory;
  std::vector<std::unique_ptr<fdisktest::MemDisk>> disks;
  std::vector<std::vector<std::uint8_t>> images;
  IFDiskManager* manager = nullptr;
};

TEST_F(LvmItemsTest, TreeRecordsAndBlockDevices) {
  // s: 2 stripes of 64 KiB on pv0 PE 2 and pv1 PE 5; lin: pv0 PEs 0-1, then pv1 PEs 0-2;
  // hidden: not visible, so not under the group.
  Scan(2, 2,
       LvSection("s", Uuid("lvs"), {StripedSegment(1, 0, 8, {{"pv0", 2}, {"pv1", 5}}, 128)}) +
           LvSection("lin", Uuid("lvlin"),
                     {StripedSegment(1, 0, 2, {{"pv0", 0}}, 0), StripedSegment(2, 2, 3, {{"pv1", 0}}, 0)}) +
           LvSection("hidden", Uuid("lvh"), {StripedSegment(1, 0, 1, {{"pv0", 14}}, 0)}, "[\"READ\", \"WRITE\"]"));
  ItemRecord root = InfoOfItem(manager->GetRoot());
  EXPECT_EQ(root.U32(16), 2u);  // LVM2 candidates
  IFDiskItem* group = Group();
  ASSERT_TRUE(group);
  EXPECT_EQ(group->GetNextSibling(), nullptr);  // LVM2 groups come last
  ItemRecord g = InfoOfItem(group);
  EXPECT_EQ(g.size, 84u);
  EXPECT_EQ(g.info.type, u32{FDISK_ITEM_LVM_GROUP});
  EXPECT_EQ(g.U32(0), 0x304u);  // RESIZEABLE, READ, WRITE
  EXPECT_EQ(g.Text(4), "vg");
  EXPECT_EQ(g.Text(36), Dashed(Uuid("vg")));

  // Visible LVs in metadata order, then the free PE runs of pv0 (6-13) and pv1 (3-4, 9-14).
  const auto kids = ChildItems(group);
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(InfoOfItem(kids[0]).Text(52), "s");
  EXPECT_EQ(InfoOfItem(kids[1]).Text(52), "lin");
  struct FreeRun {
    u32 disk, startPe, peCount;
  } const freeRuns[] = {{0, 6, 8}, {1, 3, 2}, {1, 9, 6}};
  for (u32 i = 0; i < 3; ++i) {
    ItemRecord r = InfoOfItem(kids[2 + i]);
    EXPECT_EQ(r.info.type, u32{FDISK_ITEM_LVM_PE});
    EXPECT_EQ(r.U32(16), freeRuns[i].disk);
    EXPECT_EQ(r.U32(20), freeRuns[i].startPe);
    EXPECT_EQ(r.U32(24), freeRuns[i].peCount);
  }

  // LV record, its segment and its two PE runs, each with its PV disk.
  ItemRecord lv = InfoOfItem(kids[0]);
  EXPECT_EQ(lv.size, 96u);
  EXPECT_EQ(lv.U64(0), 8 * kExtent);
  EXPECT_EQ(lv.U32(8) & 0x340, 0x340u);
  EXPECT_EQ(lv.Text(12), Dashed(Uuid("lvs")));
  const auto segs = ChildItems(kids[0]);
  ASSERT_EQ(segs.size(), 1u);
  ItemRecord seg = InfoOfItem(segs[0]);
  EXPECT_EQ(seg.size, 24u);
  EXPECT_EQ(seg.U32(0), 5u);  // striped
  EXPECT_EQ(seg.U32(4), 0u);
  EXPECT_EQ(seg.U32(8), 8u);
  EXPECT_EQ(seg.U32(12), 128u);
  const auto runs = ChildItems(segs[0]);
  ASSERT_EQ(runs.size(), 2u);
  for (u32 i = 0; i < 2; ++i) {
    ItemRecord r = InfoOfItem(runs[i]);
    EXPECT_EQ(r.size, 112u);
    const u64 startPe = i == 0 ? 2 : 5;
    EXPECT_EQ(r.U64(0), kData / 512 + startPe * (kExtent / 512));
    EXPECT_EQ(r.U64(8), 4 * kExtent / 512);
    EXPECT_EQ(r.U32(16), i);
    EXPECT_EQ(r.U32(20), startPe);
    EXPECT_EQ(r.U32(24), 4u);
    EXPECT_EQ(r.Text(28), Dashed(Uuid("pv" + std::to_string(i))));
    EXPECT_EQ(r.Text(68), "pv" + std::to_string(i));
    const auto pvDisk = ChildItems(runs[i]);
    ASSERT_EQ(pvDisk.size(), 1u);
    ItemRecord d = InfoOfItem(pvDisk[0]);
    EXPECT_EQ(d.size, 232u);
    EXPECT_EQ(d.info.type, u32{FDISK_ITEM_LVM_DISK});
    FDISK_DRIVE_INFO drive = disks[i]->Info();
    EXPECT_EQ(std::memcmp(d.info.payload, &drive, sizeof drive), 0);
    EXPECT_EQ(d.U64(160), 0u);
    EXPECT_EQ(d.U64(168), kPvSize / 512);
    EXPECT_EQ(d.U32(176), i);
    EXPECT_EQ(d.U32(180), 0u);
    EXPECT_EQ(d.Text(184), Dashed(Uuid("pv" + std::to_string(i))));
    EXPECT_EQ(pvDisk[0]->GetDiskRWBlock(), disks[i].get());
    EXPECT_EQ(runs[i]->GetDiskRWBlock(), nullptr);
    // The PE run answers the disk's number and sector size through its PV disk.
    u32 value = 0, returned = 0;
    EXPECT_EQ(runs[i]->IoCtl(FDISK_IOCTL_GET_DISK_NUMBER, nullptr, 0, &value, 4, &returned), 0u);
    EXPECT_EQ(value, 10 + i);
    EXPECT_EQ(runs[i]->IoCtl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &value, 4, &returned), 0u);
    EXPECT_EQ(value, 512u);
    // The PV disk opens over the PV: its label is in sector 1.
    api::IDeviceRWBlock* pv = nullptr;
    ASSERT_EQ(pvDisk[0]->OpenRWBlock(&pv, true), 0u);
    EXPECT_EQ(pv->GetSize(), kPvSize);
    std::uint8_t sector[512];
    const u64 at = 512;
    EXPECT_EQ(pv->Read(&at, sector, 512, 0), 0u);
    EXPECT_EQ(std::memcmp(sector, "LABELONE", 8), 0);
    pv->Release();
  }

  // lin reads through both segments; s through its stripes.
  api::IDeviceRWBlock* dev = nullptr;
  ASSERT_EQ(kids[1]->OpenRWBlock(&dev, true), 0u);
  EXPECT_EQ(dev->GetSize(), 5 * kExtent);
  std::vector<std::uint8_t> buf(512);
  for (const auto& [at, tag] : std::vector<std::pair<u64, u64>>{
           {0, Tag(0, 0)}, {2 * kExtent - 512, Tag(0, 2 * kExtent - 512)}, {2 * kExtent, Tag(1, 0)}}) {
    ASSERT_EQ(dev->Read(&at, buf.data(), 512, 0), 0u);
    EXPECT_EQ(TORV::LoadLe64(buf.data()), tag) << at;
  }
  const u64 end = dev->GetSize();
  EXPECT_EQ(dev->Read(&end, buf.data(), 512, 0), 0xA000100Cu);
  dev->Release();
  ASSERT_EQ(kids[0]->OpenRWBlock(&dev, true), 0u);
  const u64 at = 200 << 10;  // chunk 3: column 1, row 1
  ASSERT_EQ(dev->Read(&at, buf.data(), 512, 0), 0u);
  EXPECT_EQ(TORV::LoadLe64(buf.data()), Tag(1, 5 * kExtent + (72 << 10)));
  EXPECT_EQ(dev->Write(&at, buf.data(), 512, 0), 0xA0001020u);
  dev->Release();
}

TEST_F(LvmItemsTest, ControlCodes) {
  Scan(1, 1, LvSection("lin", Uuid("lvlin"), {StripedSegment(1, 0, 2, {{"pv0", 0}}, 0)}));
  IFDiskItem* group = Group();
  ASSERT_TRUE(group);
  IFDiskItem* lv = group->GetFirstChild();
  IFDiskItem* seg = lv->GetFirstChild();
  IFDiskItem* run = seg->GetFirstChild();
  IFDiskItem* pvDisk = run->GetFirstChild();
  ASSERT_TRUE(pvDisk);
  std::uint8_t out[64] = {};
  std::uint8_t in[16] = {};
  u32 returned = 7;
  struct Case {
    const char* what;
    IFDiskItem* item;
    u32 code;
    u32 inSize, outSize;
    u32 status;
  } const cases[] = {
      {"group info, short", group, FDISK_IOCTL_GET_INFO, 0, 64, 0xA0001025},
      {"group disk number", group, FDISK_IOCTL_GET_DISK_NUMBER, 0, 4, 0xA0001001},
      {"LV extents", lv, FDISK_IOCTL_GET_EXTENTS, 0, 32, 0xA0001024},
      {"LV extents, short", lv, FDISK_IOCTL_GET_EXTENTS, 0, 16, 0xA0001025},
      {"LV sector map", lv, FDISK_IOCTL_MAP_SECTORS, 16, 32, 0xA0001024},
      {"LV sector map, short in", lv, FDISK_IOCTL_MAP_SECTORS, 8, 32, 0xA0001025},
      {"LV sector map, short out", lv, FDISK_IOCTL_MAP_SECTORS, 16, 24, 0xA0001025},
      {"LV start sector", lv, FDISK_IOCTL_GET_START_SECTOR, 0, 16, 0xA0001001},
      {"segment rescan", seg, FDISK_IOCTL_RESCAN, 0, 0, 0xA0001001},
      {"run rescan", run, FDISK_IOCTL_RESCAN, 0, 0, 0xA0001001},
      {"PV disk rescan", pvDisk, FDISK_IOCTL_RESCAN, 0, 0, 0},
      {"PV disk sector size, short", pvDisk, FDISK_IOCTL_GET_SECTOR_SIZE, 0, 2, 0xA0001025},
      {"PV disk changed flag", pvDisk, FDISK_IOCTL_GET_CHANGED, 0, 4, 0},
  };
  for (const Case& c : cases) {
    returned = 7;
    EXPECT_EQ(c.item->IoCtl(c.code, in, c.inSize, out, c.outSize, &returned), c.status) << c.what;
    if (c.status) {
      EXPECT_EQ(returned, 0u) << c.what;
    }
  }
  // A sector count of 2^32 or more is refused.
  TORV::StoreLe64(in + 8, 1ull << 32);
  EXPECT_EQ(lv->IoCtl(FDISK_IOCTL_MAP_SECTORS, in, 16, out, 32, nullptr), 0xA0001001u);

  // Groups, segments and PE runs are not block devices.
  for (IFDiskItem* item : {group, seg, run}) {
    api::IDeviceRWBlock* dev = reinterpret_cast<api::IDeviceRWBlock*>(1);
    EXPECT_EQ(item->OpenRWBlock(&dev, true), 0xA0001001u);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(item->GetDiskRWBlock(), nullptr);
  }

  // Rescans rebuild the same subtree.
  EXPECT_EQ(group->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(ChildItems(group).size(), 2u);  // lin, free run
  lv = group->GetFirstChild();
  EXPECT_EQ(InfoOfItem(lv).Text(52), "lin");
  EXPECT_EQ(lv->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(ChildItems(lv).size(), 1u);
  EXPECT_EQ(ChildItems(lv->GetFirstChild()).size(), 1u);
  // Scanning the whole tree again gives the same group.
  EXPECT_EQ(manager->GetRoot()->IoCtl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
  ASSERT_TRUE(Group());
  EXPECT_EQ(InfoOfItem(Group()).Text(4), "vg");
}

TEST_F(LvmItemsTest, MirrorImagesAndLoopingLvAreas) {
  const std::string images =
      LvSection("m_0", Uuid("lvm0"), {StripedSegment(1, 0, 2, {{"pv0", 10}}, 0)}, "[\"READ\", \"WRITE\"]") +
      LvSection("m_1", Uuid("lvm1"), {StripedSegment(1, 0, 2, {{"pv1", 10}}, 0)}, "[\"READ\", \"WRITE\"]");
  Scan(2, 2,
       LvSection("m", Uuid("lvm"), {MirrorSegment(1, 0, 2, {{"m_0", 0}, {"m_1", 0}})}) + images +
           LvSection("x", Uuid("lvx"), {StripedSegment(1, 0, 1, {{"y", 0}}, 0)}) +
           LvSection("y", Uuid("lvy"), {StripedSegment(1, 0, 1, {{"x", 0}}, 0)}));
  IFDiskItem* group = Group();
  ASSERT_TRUE(group);
  // The mirror's segment holds its images as LV items, each down to its PV disk.
  IFDiskItem* m = ChildNamed(group, "m");
  ASSERT_TRUE(m);
  IFDiskItem* seg = m->GetFirstChild();
  ASSERT_TRUE(seg);
  EXPECT_EQ(InfoOfItem(seg).U32(0), 2u);
  const auto imageItems = ChildItems(seg);
  ASSERT_EQ(imageItems.size(), 2u);
  for (u32 i = 0; i < 2; ++i) {
    ItemRecord r = InfoOfItem(imageItems[i]);
    EXPECT_EQ(r.Text(52), "m_" + std::to_string(i));
    EXPECT_EQ(r.U32(8) & 0x40000, 0x40000u);  // mirror image
    IFDiskItem* run = imageItems[i]->GetFirstChild()->GetFirstChild();
    ASSERT_TRUE(run);
    EXPECT_EQ(InfoOfItem(run).U32(20), 10u);
    EXPECT_EQ(TypeOf(run->GetFirstChild()), u32{FDISK_ITEM_LVM_DISK});
  }
  EXPECT_FALSE(ChildNamed(group, "m_0"));  // images are not visible

  // x and y use each other: each shows the other once, then the loop stops.
  for (const char* name : {"x", "y"}) {
    IFDiskItem* top = ChildNamed(group, name);
    ASSERT_TRUE(top) << name;
    IFDiskItem* inner = top->GetFirstChild()->GetFirstChild();
    ASSERT_TRUE(inner) << name;
    EXPECT_EQ(TypeOf(inner), u32{FDISK_ITEM_LVM_LV});
    ASSERT_TRUE(inner->GetFirstChild());
    EXPECT_EQ(inner->GetFirstChild()->GetFirstChild(), nullptr) << name;
  }

  // The mirror reads through its first image.
  api::IDeviceRWBlock* dev = nullptr;
  ASSERT_EQ(m->OpenRWBlock(&dev, true), 0u);
  std::uint8_t buf[512];
  const u64 at = kExtent + 512;
  ASSERT_EQ(dev->Read(&at, buf, 512, 0), 0u);
  EXPECT_EQ(TORV::LoadLe64(buf), Tag(0, 11 * kExtent + 512));
  dev->Release();
}

TEST_F(LvmItemsTest, GroupWithAMissingPv) {
  // pv1 has no disk: the LV on it keeps its segment without PE runs and cannot be read.
  Scan(1, 2,
       LvSection("onA", Uuid("lva"), {StripedSegment(1, 0, 2, {{"pv0", 0}}, 0)}) +
           LvSection("onB", Uuid("lvb"), {StripedSegment(1, 0, 2, {{"pv1", 0}}, 0)}));
  IFDiskItem* group = Group();
  ASSERT_TRUE(group);
  EXPECT_EQ(InfoOfItem(group).U32(0) & 1, 1u);  // PARTIAL
  EXPECT_TRUE(Logged("Can't find device for " + Dashed(Uuid("pv1"))));
  const auto kids = ChildItems(group);
  ASSERT_EQ(kids.size(), 3u);  // onA, onB, pv0's free run
  EXPECT_EQ(ChildItems(kids[0]->GetFirstChild()).size(), 1u);
  ASSERT_TRUE(kids[1]->GetFirstChild());
  EXPECT_EQ(kids[1]->GetFirstChild()->GetFirstChild(), nullptr);
  EXPECT_EQ(InfoOfItem(kids[2]).U32(16), 0u);
  api::IDeviceRWBlock* dev = nullptr;
  ASSERT_EQ(kids[1]->OpenRWBlock(&dev, true), 0u);
  std::uint8_t buf[512];
  const u64 at = 0;
  EXPECT_EQ(dev->Read(&at, buf, 512, 0), 0x8004041Eu);
  dev->Release();
}

// Metadata that one PV gets wrong makes the whole LVM2 discovery fail: the
// scan still succeeds and shows the disks, but no group at all.
TEST_F(LvmItemsTest, OneBadPvLeavesOutEveryGroup) {
  const std::string lv = LvSection("lin", Uuid("lvlin"), {StripedSegment(1, 0, 2, {{"pv0", 0}}, 0)});
  struct Case {
    const char* what;
    std::function<void(u32, std::vector<std::uint8_t>&)> edit;
  } const cases[] = {
      {"text checksum on pv1", [](u32 i, std::vector<std::uint8_t>& b) {
         if (i == 1) b[kMdaOffset + 512 + 3] ^= 0x20;
       }},
      {"unknown segment type on pv1", [](u32 i, std::vector<std::uint8_t>& b) {
         if (i != 1) return;
         PvLayout pv{.uuid = Uuid("pv1"), .deviceSize = kPvSize};
         std::string pvs = PvSection("pv0", Uuid("pv0"), 15, kPvSize / 512) +
                           PvSection("pv1", Uuid("pv1"), 15, kPvSize / 512);
         std::string raid = "r {\nid = \"" + Dashed(Uuid("lvr")) +
                            "\"\nstatus = [\"READ\"]\nsegment1 {\nstart_extent = 0\nextent_count = 1\n"
                            "type = \"raid1\"\n}\n}\n";
         WriteMetadata(b, 0, pv, VgText("vg2", Uuid("vg2"), kExtent / 512, pvs, raid));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scan(2, 2, lv, c.edit);
    EXPECT_EQ(ChildItems(manager->GetRoot()).size(), 2u);  // the two disk items
    EXPECT_TRUE(Groups().empty());
    TearDown();
    manager = nullptr;
    disks.clear();
    images.clear();
  }
}

TEST_F(LvmItemsTest, ExtentsHelperAddsLabelAndMetadataAreas) {
  Scan(2, 2, LvSection("lin", Uuid("lvlin"), {StripedSegment(1, 0, 2, {{"pv0", 0}}, 0)}));
  std::vector<std::uint8_t> record(8 + 16 * 16);
  ASSERT_EQ(manager->GetFDiskExtentsHlp(1, record.data(), static_cast<u32>(record.size())), 0u);
  std::vector<std::pair<u64, u64>> extents;
  for (u32 i = 0; i < TORV::LoadLe32(record.data()); ++i)
    extents.push_back({TORV::LoadLe64(record.data() + 8 + 16 * i), TORV::LoadLe64(record.data() + 16 + 16 * i)});
  // The first MiB, the MBR, then the PV's sector 0, label area and metadata area.
  const std::vector<std::pair<u64, u64>> want = {
      {0, 0x100000}, {0, 512}, {0, 512}, {0, 2048}, {kMdaOffset, kData - kMdaOffset}};
  EXPECT_EQ(extents, want);
  // Too small a record tells how many entries there are.
  EXPECT_EQ(manager->GetFDiskExtentsHlp(1, record.data(), 8 + 16 * 2), 0xA0001026u);
  EXPECT_EQ(TORV::LoadLe32(record.data()), 5u);
}

}  // namespace
