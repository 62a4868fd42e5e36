// Dynamic-disk items built by the manager's scan over generated LDM disks:
// group, volume, plex, partition and disk records, block devices and extents.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IFDiskItem.h"
#include "LdmTestGenerator.h"
#include "MemDisk.h"
#include "unixfs/Endian.h"

namespace ldmtest {
namespace {

using namespace fdisk;

// Runs the manager's scan over generated disks. The images are kept beside the devices as a
// reference, so the destructor can show that scanning and reading changed no byte.
struct ScannedSet {
  testhost::HeapMemory memory;
  std::vector<std::unique_ptr<fdisktest::MemDisk>> disks;
  std::vector<std::vector<std::uint8_t>> images;
  IFDiskManager* manager = nullptr;

  // Scans the generated disks; those listed in absent are left out.
  ScannedSet(const ldmgen::GenSet& gen, const std::vector<int>& absent = {}) {
    images = ldmgen::BuildDisks(gen);
    std::vector<api::IDeviceRWBlock*> devices;
    for (std::size_t i = 0; i < images.size(); ++i) {
      bool gone = false;
      for (int a : absent) gone = gone || a == static_cast<int>(i);
      if (gone) continue;
      // The device gets a copy of the image and its generated index as disk number, so numbers
      // stay the same when another disk is left out.
      disks.push_back(std::make_unique<fdisktest::MemDisk>(images[i], gen.sectorSize, kMediaFixed,
                                                           static_cast<std::uint32_t>(i)));
      devices.push_back(disks.back().get());
    }
    EXPECT_EQ(CreateFDisk(devices.data(), static_cast<u32>(devices.size()), &memory, nullptr, &manager), 0u);
  }
  ~ScannedSet() {
    if (manager) {
      // A result of 0 means the last reference is gone. Block devices opened by a test have to be
      // released before this point, or the memory check below would count them.
      EXPECT_EQ(manager->Release(), 0);
    }
    EXPECT_EQ(memory.Live(), 0);
    // Disks and images are paired by position, which fits these tests because the only disk ever
    // left out is the last one.
    for (std::size_t i = 0; i < disks.size(); ++i) EXPECT_TRUE(disks[i]->Bytes() == images[i]) << "disk " << i;
  }
  // Searches the direct children of the root and returns the first dynamic group, or null when the
  // scan made none.
  IFDiskItem* Group() {
    for (IFDiskItem* c = manager->GetRoot()->GetFirstChild(); c; c = c->GetNextSibling()) {
      FDISK_ITEM_INFO info{};
      c->GetInfo(&info);
      if (info.type == FDISK_ITEM_DYN_GROUP) return c;
    }
    return nullptr;
  }
};

// A copy of an item's information with the byte count the call returned. Text expects a terminated
// string at the given payload offset.
struct Record {
  FDISK_ITEM_INFO info{};
  std::uint32_t size = 0;
  const std::uint8_t* p() const { return info.payload; }
  std::string Text(std::uint32_t at) const { return reinterpret_cast<const char*>(info.payload + at); }
};

// The record is returned even if the call fails; the failure is noted and the caller's own checks
// then see what was filled in.
Record InfoOf(IFDiskItem* item) {
  Record r;
  EXPECT_EQ(item->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &r.info, sizeof r.info, &r.size), 0u);
  return r;
}

// Collects the sibling chain in order, so that items can be compared by index with the generated
// volumes, plexes and partitions.
std::vector<IFDiskItem*> Children(IFDiskItem* item) {
  std::vector<IFDiskItem*> out;
  for (IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNextSibling()) out.push_back(c);
  return out;
}

class LdmItems : public ::testing::TestWithParam<std::uint32_t> {};

// Walks the tree from group to volume, plex, partition and disk, and compares each level with the
// generator's description. Generated sizes and starts are in 512-byte units whatever the sector
// size, while the records hold bytes, hence the factor 512 in the expectations.
TEST_P(LdmItems, TreeRecordsAndBlockDevices) {
  const std::uint32_t sectorSize = GetParam();
  const ldmgen::GenSet gen = ldmgen::SimpleSpannedMirrorSet(sectorSize);
  ScannedSet s(gen);
  IFDiskItem* group = s.Group();
  ASSERT_NE(group, nullptr);
  Record g = InfoOf(group);
  // The state takes 4 bytes, the name begins at 4 and the GUID text at 36, which leaves 48 bytes
  // up to the end at 84.
  EXPECT_EQ(g.size, 84u);
  EXPECT_EQ(TORV::LoadLe32(g.p()), 1u);  // every disk present
  EXPECT_EQ(g.Text(4), gen.groupName);
  EXPECT_EQ(g.Text(36), ldmgen::GroupGuidText(gen));
  api::IDeviceRWBlock* dev = nullptr;
  // A group has no data range of its own, so opening it as a block device must be refused; the
  // same holds for a plex further down.
  EXPECT_EQ(group->OpenRWBlock(&dev, true), 0xA0001001u);

  const std::vector<IFDiskItem*> volumes = Children(group);
  ASSERT_EQ(volumes.size(), gen.volumes.size());
  for (std::size_t vi = 0; vi < volumes.size(); ++vi) {
    const ldmgen::GenVolume& want = gen.volumes[vi];
    SCOPED_TRACE(want.name);
    Record v = InfoOf(volumes[vi]);
    EXPECT_EQ(v.size, 176u);
    EXPECT_EQ(v.info.type, static_cast<u32>(FDISK_ITEM_DYN_VOLUME));
    EXPECT_EQ(TORV::LoadLe64(v.p()), want.size * 512);
    EXPECT_EQ(TORV::LoadLe32(v.p() + 8), 1u);
    EXPECT_EQ(TORV::LoadLe32(v.p() + 16), want.plexes.size());
    EXPECT_EQ(v.Text(53), ldmgen::VolumeGuidText(gen, static_cast<int>(vi)));
    EXPECT_EQ(v.Text(101), want.name);
    // A mirror lists its own layout and then that of each plex. With a single plex, only that
    // plex's layout is given.
    const char* layout = want.plexes.size() == 2 ? "mirror,simple,simple"
                         : want.plexes[0].parts.size() == 2 ? "spanned" : "simple";
    EXPECT_EQ(v.Text(133), layout);

    // The whole volume reads back its pattern through the item's block device.
    ASSERT_EQ(volumes[vi]->OpenRWBlock(&dev, true), 0u);
    ASSERT_EQ(dev->GetSize(), want.size * 512);
    std::vector<std::uint8_t> data(dev->GetSize());
    std::uint64_t at = 0;
    ASSERT_EQ(dev->Read(&at, data.data(), static_cast<std::uint32_t>(data.size()), 0), 0u);
    // The generator's pattern depends on the position in the volume, so a partition mapped to the
    // wrong place would show up; ~0 stands for no mismatch.
    EXPECT_EQ(ldmgen::CheckPattern(data.data(), 0, data.size()), ~0ull);
    dev->Release();

    const std::vector<IFDiskItem*> plexes = Children(volumes[vi]);
    ASSERT_EQ(plexes.size(), want.plexes.size());
    for (std::size_t pi = 0; pi < plexes.size(); ++pi) {
      Record px = InfoOf(plexes[pi]);
      EXPECT_EQ(px.size, 48u);
      EXPECT_EQ(TORV::LoadLe32(px.p() + 4), want.plexes[pi].parts.size());
      EXPECT_EQ(px.Text(8), want.plexes[pi].name);
      EXPECT_EQ(plexes[pi]->OpenRWBlock(&dev, true), 0xA0001001u);
      const std::vector<IFDiskItem*> parts = Children(plexes[pi]);
      ASSERT_EQ(parts.size(), want.plexes[pi].parts.size());
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const ldmgen::GenPart& gp = want.plexes[pi].parts[k];
        SCOPED_TRACE(gp.name);
        Record pr = InfoOf(parts[k]);
        EXPECT_EQ(pr.size, 72u);
        EXPECT_EQ(TORV::LoadLe64(pr.p()), gp.volumeOffset * 512);
        EXPECT_EQ(TORV::LoadLe64(pr.p() + 8), gp.start * 512);
        EXPECT_EQ(TORV::LoadLe64(pr.p() + 16), gp.size * 512);
        EXPECT_EQ(pr.Text(24), gp.name);
        // First sector on the disk, counted in the disk's own sectors.
        std::uint8_t start[16];
        std::uint32_t returned = 0;
        ASSERT_EQ(parts[k]->IoCtl(FDISK_IOCTL_GET_START_SECTOR, nullptr, 0, start, 16, &returned), 0u);
        // Start units are turned into disk sectors: unit 4096 is sector 4096 of the logical disk
        // at 512 bytes, but sector 512 at 4096 bytes.
        EXPECT_EQ(TORV::LoadLe64(start), gen.LogicalStart() + gp.start * 512 / sectorSize);
        EXPECT_EQ(TORV::LoadLe32(start + 8), static_cast<std::uint32_t>(gp.disk));
        // The partition's own device starts at its volume offset's pattern.
        ASSERT_EQ(parts[k]->OpenRWBlock(&dev, true), 0u);
        EXPECT_EQ(dev->GetSize(), gp.size * 512);
        std::uint8_t block[512];
        at = 0;
        ASSERT_EQ(dev->Read(&at, block, 512, 0), 0u);
        // The pattern is checked from the partition's place in the volume. For a volume offset of
        // 2048 units, its first byte must be the one for volume byte 1048576.
        EXPECT_EQ(ldmgen::CheckPattern(block, gp.volumeOffset * 512, 512), ~0ull);
        dev->Release();

        // Each partition has one child, the disk it lies on, so a disk that carries several
        // partitions appears under each of them.
        const std::vector<IFDiskItem*> diskItems = Children(parts[k]);
        ASSERT_EQ(diskItems.size(), 1u);
        Record d = InfoOf(diskItems[0]);
        EXPECT_EQ(d.size, 304u);
        EXPECT_EQ(TORV::LoadLe32(d.p() + 20), sectorSize);  // bytes per sector of the drive record
        // The first 160 bytes are the drive record; the fields of the dynamic disk follow it. Here
        // start and size are in disk sectors, not bytes.
        EXPECT_EQ(TORV::LoadLe64(d.p() + 160), gen.LogicalStart());
        EXPECT_EQ(TORV::LoadLe64(d.p() + 168), gen.LogicalSize());
        EXPECT_EQ(TORV::LoadLe32(d.p() + 176), static_cast<std::uint32_t>(gp.disk));
        EXPECT_EQ(d.Text(180), ldmgen::DiskGuidText(gen, gp.disk));
        // Bit 0 is set when the disk is present; the test for an absent disk expects it clear.
        EXPECT_EQ(TORV::LoadLe32(d.p() + 292) & 1, 1u);
        // The item must hand out the very device given to the scan, not a wrapper. With no disk
        // left out, the position in disks equals the disk number.
        EXPECT_EQ(diskItems[0]->GetDiskRWBlock(), s.disks[gp.disk].get());
      }
    }
  }

  // The spanned volume's extents are byte ranges on both disks (the logical
  // disk start counted in the disk's own sectors); a record with room for one
  // entry stores the first and counts both.
  const ldmgen::GenVolume& spanned = gen.volumes[1];
  // Room for the 8-byte head and four entries of 24 bytes; two are used, so 56 bytes are returned.
  std::uint8_t record[8 + 24 * 4] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(volumes[1]->IoCtl(FDISK_IOCTL_GET_EXTENTS, nullptr, 0, record, sizeof record, &returned), 0u);
  ASSERT_EQ(TORV::LoadLe32(record), 2u);
  EXPECT_EQ(returned, 8u + 2 * 24);
  for (int e = 0; e < 2; ++e) {
    const ldmgen::GenPart& gp = spanned.plexes[0].parts[e];
    const std::uint8_t* entry = record + 8 + 24 * e;
    // The two terms have different units: the logical start counts disk sectors, the partition
    // start 512-byte units.
    EXPECT_EQ(TORV::LoadLe64(entry), gen.LogicalStart() * sectorSize + gp.start * 512) << e;
    EXPECT_EQ(TORV::LoadLe64(entry + 8), gp.size * 512) << e;
    EXPECT_EQ(TORV::LoadLe32(entry + 16), static_cast<std::uint32_t>(gp.disk)) << e;
  }
  // 32 bytes hold the head and one entry. The count still says 2, so a caller can work out the
  // size needed for a second call.
  std::uint8_t small[32];
  EXPECT_EQ(volumes[1]->IoCtl(FDISK_IOCTL_GET_EXTENTS, nullptr, 0, small, sizeof small, &returned), 0xA0001026u);
  EXPECT_EQ(TORV::LoadLe32(small), 2u);
  EXPECT_EQ(returned, 8u + 24);
}

TEST_P(LdmItems, AbsentDiskKeepsItsDiskItem) {
  const ldmgen::GenSet gen = ldmgen::SimpleSpannedMirrorSet(GetParam());
  ScannedSet s(gen, {1});
  IFDiskItem* group = s.Group();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(TORV::LoadLe32(InfoOf(group).p()), 3u);
  // Volume2 spans both disks: its second partition lies on the missing disk.
  IFDiskItem* spanned = Children(group).at(1);
  // State 2 belongs to this volume, which has lost one of its partitions; the group's state is 3.
  EXPECT_EQ(TORV::LoadLe32(InfoOf(spanned).p() + 8), 2u);
  // The first child of the volume is its only plex, and the second partition of that plex lies on
  // the missing disk.
  IFDiskItem* part = Children(spanned->GetFirstChild()).at(1);
  IFDiskItem* disk = part->GetFirstChild();
  ASSERT_NE(disk, nullptr);
  Record d = InfoOf(disk);
  // With no device there is no drive record, so its 160 bytes must be zero. The GUID is still
  // known, because the database on the present disk lists both disks.
  const std::uint8_t zero[160] = {};
  EXPECT_EQ(std::memcmp(d.p(), zero, sizeof zero), 0);
  EXPECT_EQ(TORV::LoadLe32(d.p() + 176), 0xFFFFFFFFu);
  EXPECT_EQ(TORV::LoadLe32(d.p() + 292) & 1, 0u);
  EXPECT_EQ(d.Text(180), ldmgen::DiskGuidText(gen, 1));
  // Starts at 7 to show that the call stores a 0. This differs from the record above, which marks
  // the missing disk number with all bits set.
  std::uint32_t number = 7, returned = 0;
  EXPECT_EQ(disk->IoCtl(FDISK_IOCTL_GET_DISK_NUMBER, nullptr, 0, &number, 4, &returned), 0u);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(disk->GetDiskRWBlock(), nullptr);
  api::IDeviceRWBlock* dev = nullptr;
  // The partition cannot be opened without its disk, although its item is in the tree.
  EXPECT_EQ(part->OpenRWBlock(&dev, true), 0xA0001001u);
  // The mirror still reads from the plex on the present disk.
  IFDiskItem* mirror = Children(group).at(2);
  // One plex of the mirror is enough to open the volume and read all of its data.
  ASSERT_EQ(mirror->OpenRWBlock(&dev, true), 0u);
  std::vector<std::uint8_t> data(dev->GetSize());
  std::uint64_t at = 0;
  ASSERT_EQ(dev->Read(&at, data.data(), static_cast<std::uint32_t>(data.size()), 0), 0u);
  EXPECT_EQ(ldmgen::CheckPattern(data.data(), 0, data.size()), ~0ull);
  dev->Release();
}

// Names each run by its sector size, so a failure shows at once whether it concerns 512 or 4096.
INSTANTIATE_TEST_SUITE_P(Sectors, LdmItems, ::testing::Values(512u, 4096u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) { return std::to_string(p.param); });

}  // namespace
}  // namespace ldmtest
