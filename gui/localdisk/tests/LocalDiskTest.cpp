#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "enginehost/LocalDriveLayout.h"
#include "LocalVolumeScan.h"
#include "platform/LocalVolumes.h"
#include "platform/Unicode.h"
#include "platform/tests/DriveImage.h"
#include "platform/tests/TempRoot.h"

namespace {

using drivetest::DrivesEnv;
using drivetest::runCommand;

// Images made by sgdisk and sfdisk in a temporary folder.
class LocalDisks : public ::testing::Test {
 protected:
  std::string make(const std::string& name, const std::string& commands) {
    const std::string path = m_dir.path() + "/" + name;
    runCommand("truncate -s 64M '" + path + "' && " + commands + " '" + path + "' >/dev/null 2>&1");
    return path;
  }
  drivetest::TempDir m_dir;
};

TEST_F(LocalDisks, LayoutsGiveNumbersOffsetsAndBootFlags) {
  const std::string gpt = make("gpt.img", "sgdisk -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:af0a -n3:0:+8M -t3:8300");
  const std::string mbr = make("mbr.img",
                               "printf 'label: dos\\nlabel-id: 0x12345678\\n2048,16384,83,*\\n18432,32768,5\\n"
                               "20480,8192,83\\n' | sfdisk");
  const std::string raw = make("raw.img", "true");
  DrivesEnv env(gpt + ":" + mbr + ":" + raw);

  auto g = ReadLocalDriveLayout(0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->style, LayoutStyle::Gpt);
  ASSERT_EQ(g->partitions.size(), 3u);
  EXPECT_EQ(g->partitions[0].number, 1u);
  EXPECT_TRUE(g->partitions[0].bootable);  // EFI system partition
  EXPECT_FALSE(g->partitions[1].bootable);
  EXPECT_EQ(g->partitions[1].offset, (2048u + 16384u) * 512u);
  EXPECT_EQ(g->partitions[1].length, 16u << 20);
  const std::string diskGuid = runCommand("sgdisk -p '" + gpt + "' | sed -n 's/^Disk identifier (GUID): //p'");
  EXPECT_EQ(platform::utf16ToUtf8(guidToString(g->diskId)), "{" + diskGuid + "}");

  auto m = ReadLocalDriveLayout(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->style, LayoutStyle::Mbr);
  EXPECT_EQ(m->mbrSignature, 0x12345678u);
  // The extended container has no number and is no partition of its own;
  // numbers run on through the logical partitions, as the service counts them.
  ASSERT_EQ(m->partitions.size(), 2u);
  EXPECT_EQ(m->partitions[0].number, 1u);
  EXPECT_TRUE(m->partitions[0].bootable);
  EXPECT_EQ(m->partitions[1].number, 2u);
  EXPECT_EQ(m->partitions[1].offset, 20480u * 512u);

  auto r = ReadLocalDriveLayout(2);
  EXPECT_TRUE(!r || r->partitions.empty());
  EXPECT_FALSE(ReadLocalDriveLayout(3));

  // The disk tools' locator and the dialogs' check answer from the same layouts.
  ASSERT_TRUE(LocateDrivePartition(1, 2));
  EXPECT_EQ(LocateDrivePartition(1, 2)->offset, 20480u * 512u);
  EXPECT_FALSE(LocateDrivePartition(1, 3));
  std::string why;
  EXPECT_TRUE(ToolDeviceResolves("/dev/sda2", &why)) << why;
  EXPECT_TRUE(ToolDeviceResolves("\\\\?\\Harddisk1Partition2", &why)) << why;
  EXPECT_FALSE(ToolDeviceResolves("/dev/sdb3", &why));
  EXPECT_FALSE(ToolDeviceResolves("/dev/sdd1", &why));
  EXPECT_FALSE(ToolDeviceResolves("/dev/sd{1", &why));
}

// A scan over given layouts and file systems, so each rule shows on its own.
std::map<uint32_t, LocalDriveLayout> g_layouts;
std::map<uint64_t, platform::FileSystemFacts> g_fileSystems;  // by partition offset
std::optional<platform::DrivePartitionStart> g_system;

LocalScanSource fakeSource() {
  LocalScanSource s;
  s.layout = [](uint32_t drive) -> std::optional<LocalDriveLayout> {
    auto it = g_layouts.find(drive);
    if (it == g_layouts.end()) return std::nullopt;
    return it->second;
  };
  s.fileSystem = [](uint32_t, const platform::PartitionExtent& e) -> std::optional<platform::FileSystemFacts> {
    auto it = g_fileSystems.find(e.offset);
    if (it == g_fileSystems.end()) return std::nullopt;
    return it->second;
  };
  s.systemPartition = []() { return g_system; };
  s.driveOffline = [](uint32_t drive) { return drive == 1; };
  return s;
}

TEST(LocalVolumeScan, RowsLeaveOutTheSystemAndTheServicesPartitions) {
  DrivesEnv env("/img/a:/img/b");
  GUID diskId{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  GUID partId{0xAABBCCDD, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}};
  LocalDriveLayout gpt{LayoutStyle::Gpt, 0, diskId,
                       {{1, 1 << 20, 100 << 20, true, {}},          // the system partition
                        {2, 101 << 20, 50 << 20, false, partId},    // NTFS data
                        {3, 151 << 20, 30 << 20, false, {}}}};      // APFS, listed by the service
  LocalDriveLayout mbr{LayoutStyle::Mbr, 0xA1B2C3D4, {}, {{1, 2 << 20, 10 << 20, true, {}}, {2, 12 << 20, 3 << 20, false, {}}}};
  g_layouts = {{0, gpt}, {1, mbr}};
  g_fileSystems = {{101u << 20, {"NTFS", "Data", false}}, {2u << 20, {"FAT32", "BOOT", true}}};
  g_system = platform::DrivePartitionStart{0, 1 << 20};
  DisksControlItemData listed;
  listed.diskNumber = 0;
  listed.volumeNumber = 3;
  DisksControlItemData lvmRow = listed;  // an LVM row with the same numbers does not hide a partition
  lvmRow.isLvm = true;
  lvmRow.volumeNumber = 2;

  std::vector<DisksControlItemData> rows = ScanLocalVolumeRows({listed, lvmRow}, fakeSource());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].isDisk);
  EXPECT_EQ(rows[0].diskNumber, -1);
  EXPECT_EQ(rows[0].name, u"Unsupported FS");

  const DisksControlItemData& data = rows[1];
  EXPECT_FALSE(data.isDisk);
  EXPECT_EQ(data.diskNumber, 0);
  EXPECT_EQ(data.volumeNumber, 2);
  EXPECT_EQ(data.diskGuid, diskId);
  EXPECT_EQ(data.volumeGuid, partId);
  EXPECT_EQ(data.partitionScheme, u"GPT");
  EXPECT_EQ(data.deviceName, u"\\\\.\\Harddisk0Partition2");
  EXPECT_EQ(data.name, u"Data");
  EXPECT_EQ(data.fsName, u"NTFS");
  EXPECT_EQ(data.sizeMiB, 50u);
  EXPECT_FALSE(data.isDiskOffline);
  EXPECT_EQ(data.fsCode, 0u);

  // MBR: the signature in the disk GUID's first four bytes, the partition
  // number in the volume GUID's last byte.
  const DisksControlItemData& boot = rows[2];
  GUID mbrDisk;
  mbrDisk.Data1 = 0xA1B2C3D4;
  EXPECT_EQ(boot.diskGuid, mbrDisk);
  GUID mbrVolume = mbrDisk;
  mbrVolume.Data4[7] = 1;
  EXPECT_EQ(boot.volumeGuid, mbrVolume);
  EXPECT_EQ(boot.partitionScheme, u"MBR");
  EXPECT_TRUE(boot.isBootable);
  EXPECT_TRUE(boot.isReadOnly);
  EXPECT_TRUE(boot.isDiskOffline);

  // No file system: empty names, not read-only, whatever the row before said.
  const DisksControlItemData& blank = rows[3];
  EXPECT_EQ(blank.volumeNumber, 2);
  EXPECT_EQ(blank.name, u"");
  EXPECT_EQ(blank.fsName, u"");
  EXPECT_FALSE(blank.isReadOnly);
  EXPECT_EQ(blank.volumeGuid.Data4[7], 2);

  // Everything is either the system partition or listed: not even the header.
  g_layouts = {{0, gpt}};
  DisksControlItemData second = listed;
  second.volumeNumber = 2;
  EXPECT_TRUE(ScanLocalVolumeRows({listed, second}, fakeSource()).empty());
  // Layouts of another style contribute nothing.
  g_layouts = {{0, LocalDriveLayout{LayoutStyle::Other, 0, {}, gpt.partitions}}};
  EXPECT_TRUE(ScanLocalVolumeRows({}, fakeSource()).empty());
}

TEST_F(LocalDisks, ScanReadsLabelsAndFileSystemsOfRealPartitions) {
  const std::string gpt = make("gpt.img", "sgdisk -n1:2048:+16M -t1:8300 -n2:0:+16M -t2:0700");
  runCommand("mke2fs -q -t ext4 -L Linux -E offset=1048576 '" + gpt + "' 16M");
  runCommand("mkfs.vfat -n WINDATA --offset=34816 '" + gpt + "' 16384 >/dev/null 2>&1");
  const std::string before = drivetest::sha256(gpt);
  DrivesEnv env(gpt);
  std::vector<DisksControlItemData> rows = ScanLocalVolumeRows({});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].deviceName, u"\\\\.\\Harddisk0Partition1");
  EXPECT_EQ(rows[1].fsName, u"ext4");
  EXPECT_EQ(rows[1].name, u"Linux");
  EXPECT_EQ(rows[1].sizeMiB, 16u);
  if (!runCommand("command -v mkfs.vfat").empty()) {
    EXPECT_EQ(rows[2].fsName, u"FAT16");
    EXPECT_EQ(rows[2].name, u"WINDATA");
  }
  EXPECT_EQ(drivetest::sha256(gpt), before);
}

// A partition the kernel has mounted (through its own loop device over the
// drive's file) is a mounted row, which the format dialog does not offer, and
// the dialogs' check refuses it for writing only and it cannot be taken
// offline; the other partition is free.
TEST_F(LocalDisks, AKernelMountedPartitionIsAMountedRowAndNoWriteTarget) {
  const std::string gpt = make("gpt.img", "sgdisk -n1:2048:+8M -t1:8300 -n2:0:+8M -t2:8300");
  runCommand("mke2fs -q -t ext4 -L Busy -E offset=1048576 '" + gpt + "' 8M");
  const std::string before = drivetest::sha256(gpt);
  TempRoot root;
  DrivesEnv env(gpt);
  {
    drivetest::KernelMount mount(m_dir, gpt, 1 << 20, 8 << 20);
    if (!mount.mounted()) GTEST_SKIP() << "needs root and kernel ext4 mounts of loop devices";
    std::vector<DisksControlItemData> rows = ScanLocalVolumeRows({});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].name, u"Busy");
    EXPECT_TRUE(rows[1].isMounted);
    EXPECT_FALSE(rows[2].isMounted);
    std::string why;
    EXPECT_FALSE(ToolDeviceResolves("/dev/sda1", &why, platform::ToolAccess::ReadWrite));
    EXPECT_NE(why.find("mounted"), std::string::npos) << why;
    EXPECT_TRUE(ToolDeviceResolves("/dev/sda1", &why, platform::ToolAccess::ReadOnly)) << why;
    EXPECT_TRUE(ToolDeviceResolves("/dev/sda2", &why, platform::ToolAccess::ReadWrite)) << why;
    // Nor is it taken offline under the kernel's mount.
    EXPECT_FALSE(platform::dismountAndOfflineVolume("/dev/sda1", LocateDrivePartition));
    EXPECT_FALSE(platform::isVolumeOffline("/dev/sda1", LocateDrivePartition));
    EXPECT_TRUE(platform::dismountAndOfflineVolume("/dev/sda2", LocateDrivePartition));
  }
  EXPECT_FALSE(ScanLocalVolumeRows({})[1].isMounted);
  EXPECT_EQ(drivetest::sha256(gpt), before);
}

TEST_F(LocalDisks, VolumeRequestsOnNamesThatResolveToNothingFail) {
  const std::string gpt = make("gpt.img", "sgdisk -n1:2048:+8M -t1:8300");
  TempRoot root;
  DrivesEnv env(gpt);
  for (const char* path : {"\\\\?\\Harddisk0Partition2",    // no such partition
                           "\\\\?\\Harddisk3Partition1",    // no such drive
                           "C:\\", ""}) {
    EXPECT_FALSE(platform::dismountAndOfflineVolume(path, LocateDrivePartition)) << path;
    EXPECT_FALSE(platform::isVolumeOffline(path, LocateDrivePartition)) << path;
    EXPECT_FALSE(platform::onlineVolume(path, LocateDrivePartition)) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/run/tessory/offline"));
}

// Offline is Tessory's own record of one partition: it holds under either
// name of the partition and for nobody else, shows in the local scan, goes
// with the online request, and does not outlive a change of the partition.
TEST_F(LocalDisks, OfflineIsARecordPerPartitionUntilOnline) {
  const std::string gpt = make("gpt.img", "sgdisk -n1:2048:+8M -t1:8300 -n2:0:+8M -t2:8300");
  const std::string other = make("other.img", "sgdisk -n1:2048:+8M -t1:8300");
  const std::string before = drivetest::sha256(gpt);
  TempRoot root;
  DrivesEnv env(gpt + ":" + other);
  const char* first = "\\\\?\\Harddisk0Partition1";
  auto offline = [](const char* path) { return platform::isVolumeOffline(path, LocateDrivePartition); };

  EXPECT_FALSE(offline(first));
  EXPECT_TRUE(platform::onlineVolume(first, LocateDrivePartition)) << "already online is no failure";
  ASSERT_TRUE(platform::dismountAndOfflineVolume(first, LocateDrivePartition));
  EXPECT_TRUE(offline(first));
  EXPECT_TRUE(offline("\\\\.\\Harddisk0Partition1"));
  EXPECT_TRUE(offline("/dev/sda1"));
  EXPECT_FALSE(offline("\\\\?\\Harddisk0Partition2"));
  EXPECT_FALSE(offline("\\\\?\\Harddisk1Partition1")) << "the same start on another drive";
  std::vector<DisksControlItemData> rows = ScanLocalVolumeRows({});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[1].isVolumeOffline);
  EXPECT_FALSE(rows[2].isVolumeOffline);
  EXPECT_FALSE(rows[3].isVolumeOffline);
  // Taking it offline twice is one record, and one online request ends it.
  ASSERT_TRUE(platform::dismountAndOfflineVolume(first, LocateDrivePartition));
  EXPECT_TRUE(platform::onlineVolume(first, LocateDrivePartition));
  EXPECT_FALSE(offline(first));
  EXPECT_FALSE(ScanLocalVolumeRows({})[1].isVolumeOffline);
  EXPECT_EQ(drivetest::sha256(gpt), before) << "the record is kept beside the drive, never on it";

  // A record from before the partition was resized is no record.
  ASSERT_TRUE(platform::dismountAndOfflineVolume(first, LocateDrivePartition));
  runCommand("sgdisk -d1 -n1:2048:+4M -t1:8300 '" + gpt + "' >/dev/null 2>&1");
  EXPECT_FALSE(offline(first));
  EXPECT_TRUE(platform::dismountAndOfflineVolume(first, LocateDrivePartition));
  EXPECT_TRUE(offline(first));
}

}  // namespace
