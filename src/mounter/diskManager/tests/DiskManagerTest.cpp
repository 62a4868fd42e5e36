// The disk manager over generated drive images: the tree it builds, mounts
// through the real FUSE layer, automount, attach and detach, unmount-all.
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "DiskManagerFixture.h"
#include "LdmTestGenerator.h"
#include "mounter/items/CMountThread.h"

namespace {

// The volumes holding a file system (free blocks of a GPT disk are volume
// items too, without one).
std::vector<std::shared_ptr<CVolume>> apfsVolumes(const std::shared_ptr<CGroup>& group) {
  std::vector<std::shared_ptr<CVolume>> found;
  for (const auto& volume : group->getVolumes())
    if (volume->fsType() != 0) found.push_back(volume);
  return found;
}

std::vector<GUID> groupGuids() {
  std::vector<GUID> guids;
  for (const auto& group : CDiskManager::instance().getGroups()) guids.push_back(group->guid());
  return guids;
}

}  // namespace

// Drives: GPT with APFS, MBR 0xAF, GPT with two APFS partitions, GPT without
// APFS, an empty file, a bare container, a copy of the first disk, an MBR disk
// without signature, an Apple partition map holding APFS. Only the MBR and GPT
// disks holding APFS stay, each once.
TEST_F(DiskManagerTest, TreeListsExactlyTheApfsVolumes) {
  useDrives({"gpt-apfs.img", "mbr-apfs.img", "gpt-two.img", "gpt-linux.img", "empty.img", "raw-apfs.img",
             "gpt-apfs-copy.img", "mbr-nosig.img", "apm-apfs.img"});
  CDiskManager& manager = CDiskManager::instance();
  ASSERT_EQ(manager.createTree(), 0u);

  const GUID noSignature = generatedDiskId(7);
  std::vector<GUID> expected = {gptDisk(), mbrDisk(), twoDisk(), noSignature};
  std::sort(expected.begin(), expected.end(), guidLess);
  EXPECT_EQ(groupGuids(), expected);

  struct Case {
    GUID group;
    std::uint32_t type;
    std::vector<GUID> volumes;
    std::int32_t drive;
  };
  const Case cases[] = {
      {gptDisk(), GROUP_TYPE_GPT, {gptVolume()}, 0},
      {mbrDisk(), GROUP_TYPE_MBR, {withLast(mbrDisk(), 1)}, 1},
      {twoDisk(), GROUP_TYPE_GPT, {twoVolume(1), twoVolume(2)}, 2},
      {noSignature, GROUP_TYPE_MBR, {withLast(noSignature, 1)}, 7},
  };
  for (const Case& c : cases) {
    std::shared_ptr<CGroup> group = manager.findGroup(c.group);
    ASSERT_TRUE(group) << platform::utf16ToUtf8(guidToString(c.group));
    EXPECT_EQ(group->type(), c.type);
    std::vector<GUID> volumes;
    for (const auto& volume : apfsVolumes(group)) {
      volumes.push_back(volume->guid());
      const VolumeRecord record = volume->volumeRecord();
      EXPECT_EQ(record.fsKind, FS_APFS);
      EXPECT_EQ(record.label, u"apfs_test");
      EXPECT_EQ(record.mounted, 0);
      EXPECT_EQ(record.stateBits & 3u, 3u);  // APFS cannot be written
      EXPECT_GT(record.totalBytes, record.freeBytes);
      EXPECT_EQ(volume->getDisks().size(), 1u);
      EXPECT_EQ(volume->firstDriveNumber(), c.drive);
    }
    EXPECT_EQ(volumes, c.volumes);
    // The group's key carries its name; the disk object shares its GUID.
    std::u16string label;
    EXPECT_EQ(regReadString(service(), guidToString(c.group), kValueGroupLabel, label), 0u);
    EXPECT_EQ(label, group->name());
    ASSERT_NE(manager.findDisk(c.group), nullptr);
  }
  EXPECT_EQ(apfsVolumes(manager.findGroup(twoDisk()))[1]->partitionNumber(), 2u);
  // The thinned group's key is gone again.
  EXPECT_FALSE(RegKeyExists(service(), guidToString(linuxDisk())));
  // The Apple map's group was thinned out, its key with it.
  EXPECT_FALSE(RegKeyExists(service(), guidToString(generatedDiskId(8))));
  // The empty drive has no medium and is watched for one.
  EXPECT_TRUE(manager.findDriveHandle(4).has_value());
  // The same build again finds everything present and adds nothing.
  const std::size_t managers = manager.managerCount();
  manager.createTree();
  EXPECT_EQ(groupGuids(), expected);
  EXPECT_EQ(manager.managerCount(), managers + 1);
}

// A volume whose snapshot tree names snapshots says so in its record, and the service's mount
// reaches each under .snapshots, a folder the root's listing does not show.
TEST_F(DiskManagerTest, AVolumeWithSnapshotsSaysSoAndItsMountReachesThem) {
  if (!std::filesystem::exists(image("gpt-snapshots.img"))) GTEST_SKIP() << "no disk with snapshots was made";
  useDrives({"gpt-apfs.img", "gpt-snapshots.img"});
  CDiskManager& manager = CDiskManager::instance();
  ASSERT_EQ(manager.createTree(), 0u);
  std::shared_ptr<CVolume> withSnapshots = volume(parseGuid("44444444-2222-3333-4444-555555555555"),
                                                  parseGuid("dddddddd-bbbb-cccc-dddd-000000000001"));
  std::shared_ptr<CVolume> without = volume(gptDisk(), gptVolume());
  ASSERT_TRUE(withSnapshots && without);
  EXPECT_EQ(withSnapshots->volumeRecord().stateBits & VOLUME_STATE_HAS_SNAPSHOTS, VOLUME_STATE_HAS_SNAPSHOTS);
  EXPECT_EQ(without->volumeRecord().stateBits & VOLUME_STATE_HAS_SNAPSHOTS, 0u);
  ASSERT_EQ(withSnapshots->mount(u"S:\\", false), MOUNTER_OK);
  const std::string root = letterDir(u'S');
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(root)) top.push_back(e.path().filename().string());
  EXPECT_EQ(std::count(top.begin(), top.end(), ".snapshots"), 0);
  EXPECT_EQ(std::count(top.begin(), top.end(), "z.txt"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/.snapshots/com.apple.TimeMachine.2024-05-01-103000.backup"));
  EXPECT_TRUE(std::filesystem::exists(root + "/.snapshots/before-edits/photos/p1.txt"));
  EXPECT_FALSE(std::filesystem::exists(root + "/photos/p1.txt"));
  EXPECT_EQ(withSnapshots->unmount(), MOUNTER_OK);
}

TEST_F(DiskManagerTest, MountsOnLetterAndFolderAndUnmounts) {
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  std::shared_ptr<CVolume> volume = this->volume(gptDisk(), gptVolume());
  ASSERT_TRUE(volume);

  ASSERT_EQ(volume->mount(u"d:\\", false), MOUNTER_OK);
  EXPECT_TRUE(volume->isMounted());
  EXPECT_EQ(volume->mountPoint(), u"D:\\");
  EXPECT_TRUE(platform::isMountPoint(letterDir(u'D')));
  EXPECT_EQ(fileDigest(letterDir(u'D') + "/a_directory/a_file"), kAFileDigest);
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(letterDir(u'D').c_str(), &fs), 0);
  EXPECT_TRUE(fs.f_flag & ST_RDONLY);
  // Always read-only for APFS; the stored setting keeps what was asked.
  EXPECT_TRUE(volume->isReadOnly());
  EXPECT_EQ(volumeValue(gptDisk(), gptVolume(), kValueVolumeReadOnly), u"0");
  EXPECT_EQ(volumeValue(gptDisk(), gptVolume(), kValueMountPoint), u"D:\\");
  EXPECT_EQ(volumeValue(gptDisk(), gptVolume(), kValueVolumeLabel), u"apfs_test");
  EXPECT_EQ(volume->mount(u"E:\\", false), MOUNTER_MOUNT_ERROR);
  EXPECT_EQ(volume->probeIfNotMounted(), MOUNTER_OK);  // mounted: not probed again
  EXPECT_EQ(volume->unmount(), MOUNTER_OK);
  EXPECT_EQ(volume->probeIfNotMounted(), MOUNTER_OK);
  EXPECT_EQ(volume->fsKind(), FS_APFS);
  EXPECT_FALSE(platform::isMountPoint(letterDir(u'D')));
  EXPECT_EQ(volume->unmount(), MOUNTER_NOT_MOUNTED);
  EXPECT_EQ(volume->mountPoint(), u"D:\\");  // kept for the next mount

  // A folder: an absolute directory, and one below a letter.
  const std::string folder = letterDir(u'Q') + "-folder";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(volume->mount(platform::utf8ToUtf16(folder), true), MOUNTER_OK);
  EXPECT_EQ(fileDigest(folder + "/a_directory/a_file"), kAFileDigest);
  EXPECT_EQ(volumeValue(gptDisk(), gptVolume(), kValueVolumeReadOnly), u"1");
  EXPECT_EQ(volume->unmount(), MOUNTER_OK);
  ASSERT_EQ(volume->mount(u"G:\\sub\\dir", false), MOUNTER_OK);
  EXPECT_EQ(fileDigest(letterDir(u'G') + "/sub/dir/a_directory/a_file"), kAFileDigest);
  EXPECT_EQ(volume->unmount(), MOUNTER_OK);
}

TEST_F(DiskManagerTest, RefusesBadMountPoints) {
  useDrives({"gpt-two.img"});
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  std::shared_ptr<CVolume> first = volume(twoDisk(), twoVolume(1));
  std::shared_ptr<CVolume> second = volume(twoDisk(), twoVolume(2));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->mount(u"D:\\", false), MOUNTER_OK);
  const std::string file = letterDir(u'Q') + "-file";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  { std::ofstream(file) << "x"; }
  struct Case {
    std::u16string point;
    MounterError expected;
  };
  const Case cases[] = {
      {u"", MOUNTER_BAD_MOUNT_POINT},
      {u"E", MOUNTER_BAD_MOUNT_POINT},
      {u"E:", MOUNTER_BAD_MOUNT_POINT},
      {u"E:/", MOUNTER_BAD_MOUNT_POINT},
      {u"1:\\", MOUNTER_BAD_DRIVE_LETTER},
      {u"D:\\", MOUNTER_BAD_DRIVE_LETTER},  // in use
      {u"C:\\", MOUNTER_BAD_DRIVE_LETTER},  // below D
      {u"D:\\", MOUNTER_BAD_DRIVE_LETTER},
      {platform::utf8ToUtf16(letterDir(u'D')), MOUNTER_BAD_MOUNT_POINT},  // a mount point already
      {u"/tmp/../tmp", MOUNTER_BAD_MOUNT_POINT},
      {u"E:\\a\\..\\b", MOUNTER_BAD_MOUNT_POINT},
      {platform::utf8ToUtf16(file), MOUNTER_BAD_MOUNT_POINT},  // not a directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(second->mount(c.point, false), c.expected) << platform::utf16ToUtf8(c.point);
    EXPECT_FALSE(second->isMounted());
  }
}

TEST_F(DiskManagerTest, AutoMountUsesStoredSettings) {
  useDrives({"gpt-apfs.img", "gpt-two.img", "mbr-apfs.img"});
  setGlobal(kValueAutoMount, 1);
  // The first disk's volume wants F:; the second disk's first volume stays out.
  setVolumeValue(gptDisk(), gptVolume(), kValueMountPoint, u"F:\\");
  setVolumeValue(gptDisk(), gptVolume(), kValueVolumeReadOnly, u"1");
  setVolumeValue(gptDisk(), gptVolume(), kValueNoAutomount, u"0");
  setVolumeValue(twoDisk(), twoVolume(1), kValueNoAutomount, u"1");
  setVolumeValue(twoDisk(), twoVolume(1), kValueMountPoint, u"");
  setVolumeValue(twoDisk(), twoVolume(1), kValueVolumeReadOnly, u"0");
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  std::shared_ptr<CVolume> stored = volume(gptDisk(), gptVolume());
  std::shared_ptr<CVolume> excluded = volume(twoDisk(), twoVolume(1));
  std::shared_ptr<CVolume> other = volume(twoDisk(), twoVolume(2));
  std::shared_ptr<CVolume> mbr = volume(mbrDisk(), withLast(mbrDisk(), 1));
  ASSERT_TRUE(stored && excluded && other && mbr);
  EXPECT_EQ(stored->mountPoint(), u"F:\\");
  EXPECT_TRUE(stored->isMounted());
  EXPECT_FALSE(excluded->isMounted());
  // Drives in build order: the two-volume disk's second volume, then the MBR disk.
  EXPECT_EQ(other->mountPoint(), u"D:\\");
  EXPECT_EQ(mbr->mountPoint(), u"E:\\");
  EXPECT_EQ(fileDigest(letterDir(u'F') + "/a_directory/a_file"), kAFileDigest);
  EXPECT_EQ(volumeValue(gptDisk(), gptVolume(), kValueVolumeReadOnly), u"1");
  EXPECT_EQ(volumeValue(twoDisk(), twoVolume(2), kValueVolumeReadOnly), u"0");

  // After unmount-all the stored points come back with a remount.
  EXPECT_EQ(manager.unmount(20000), MOUNTER_OK);
  EXPECT_FALSE(stored->isMounted());
  EXPECT_EQ(stored->mountPoint(), u"");
  EXPECT_EQ(manager.mount(), MOUNTER_OK);
  EXPECT_EQ(stored->mountPoint(), u"F:\\");
  EXPECT_TRUE(stored->isMounted() && other->isMounted() && mbr->isMounted());
  EXPECT_FALSE(excluded->isMounted());

  // A refresh while something else holds the stored letter: the first free
  // letter is used instead.
  EXPECT_EQ(manager.unmount(20000), MOUNTER_OK);
  manager.clearTree();
  EXPECT_TRUE(manager.getGroups().empty());
  EXPECT_EQ(excluded->mount(u"F:\\", false), MOUNTER_INVALID_PARAMETERS);  // detached by the clear
  std::filesystem::create_directories(letterDir(u'F'));
  ASSERT_EQ(drivetest::runCommand("mount -t tmpfs tessory-test '" + letterDir(u'F') + "' && echo ok"), "ok");
  struct Unmount {
    std::string dir;
    ~Unmount() { drivetest::runCommand("umount '" + dir + "'"); }
  } unmountLater{letterDir(u'F')};
  manager.createTree();
  std::shared_ptr<CVolume> again = volume(gptDisk(), gptVolume());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isMounted());
  EXPECT_EQ(again->mountPoint(), u"D:\\");
  EXPECT_EQ(fileDigest(letterDir(u'D') + "/a_directory/a_file"), kAFileDigest);
  // With AutoMount off a resume mounts nothing.
  EXPECT_EQ(manager.unmount(20000), MOUNTER_OK);
  setGlobal(kValueAutoMount, 0);
  EXPECT_EQ(manager.mount(), MOUNTER_OK);
  EXPECT_FALSE(again->isMounted());
}

TEST_F(DiskManagerTest, DetachWhileMountedLeavesNoMountAndAttachRebuilds) {
  useDrives({"gpt-apfs.img", "gpt-two.img"});
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  std::shared_ptr<CVolume> held = volume(twoDisk(), twoVolume(2));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->mount(u"E:\\", false), MOUNTER_OK);
  ASSERT_EQ(volume(gptDisk(), gptVolume())->mount(u"D:\\", false), MOUNTER_OK);

  std::optional<DriveHandle> handle = manager.findDriveHandle(1);
  ASSERT_TRUE(handle);
  manager.detachDevice(*handle, true);
  EXPECT_EQ(manager.findGroup(twoDisk()), nullptr);
  EXPECT_FALSE(platform::isMountPoint(letterDir(u'E')));
  EXPECT_FALSE(held->isMounted());
  EXPECT_EQ(held->mount(u"E:\\", false), MOUNTER_INVALID_PARAMETERS);  // its partition is gone
  EXPECT_EQ(manager.findDisk(twoDisk()), nullptr);
  EXPECT_FALSE(manager.findDriveHandle(1));
  EXPECT_TRUE(manager.pendingDrives().empty());
  // The other disk's mount is untouched.
  EXPECT_EQ(fileDigest(letterDir(u'D') + "/a_directory/a_file"), kAFileDigest);
  // A second removal of the same drive is not registered any more.
  manager.detachDevice(*handle, true);

  // Arrival: the disk comes back once, however often it is announced.
  manager.attachDevice(1u);
  manager.attachDevice(DriveHandle{1});
  manager.attachDevice(platform::utf8ToUtf16(image("gpt-two.img")));
  ASSERT_NE(manager.findGroup(twoDisk()), nullptr);
  EXPECT_EQ(apfsVolumes(manager.findGroup(twoDisk())).size(), 2u);
  EXPECT_EQ(manager.getGroups().size(), 2u);
  EXPECT_TRUE(manager.findDriveHandle(1));
  std::shared_ptr<CVolume> back = volume(twoDisk(), twoVolume(2));
  ASSERT_EQ(back->mount(u"E:\\", false), MOUNTER_OK);
  EXPECT_EQ(fileDigest(letterDir(u'E') + "/a_directory/a_file"), kAFileDigest);

  // Numbers from outside that name no drive change nothing.
  const std::size_t managers = manager.managerCount();
  manager.attachDevice(0xFFFFFFFFu);
  manager.attachDevice(256u);
  manager.attachDevice(DriveHandle{});
  manager.attachDevice(u"/nonexistent/disk");
  manager.detachDevice(DriveHandle{200}, true);
  EXPECT_EQ(manager.managerCount(), managers);
  EXPECT_EQ(manager.getGroups().size(), 2u);
}

TEST_F(DiskManagerTest, UnmountAllWithAFileHeldOpenEndsInTime) {
  useDrives({"gpt-apfs.img", "gpt-two.img"});
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  EXPECT_EQ(manager.unmount(20000), MOUNTER_OK);  // nothing mounted
  ASSERT_EQ(volume(gptDisk(), gptVolume())->mount(u"D:\\", false), MOUNTER_OK);
  ASSERT_EQ(volume(twoDisk(), twoVolume(1))->mount(u"E:\\", false), MOUNTER_OK);
  const int fd = ::open((letterDir(u'D') + "/a_directory/a_file").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::read(fd, &byte, 1), 1);

  // Hang guards: the unmount must not wait for the file's close, which never comes.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.unmount(120000), MOUNTER_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  EXPECT_FALSE(platform::isMountPoint(letterDir(u'D')));
  EXPECT_FALSE(platform::isMountPoint(letterDir(u'E')));
  ::close(fd);
  // Clearing right after releases everything the mounts used.
  manager.clearTree();
  EXPECT_EQ(manager.managerCount(), 0u);
}

// A drive that leaves while a request is mounting one of its volumes: the
// mount, once made, is removed with the rest rather than left running on
// released partitions.
TEST_F(DiskManagerTest, DetachDuringAMountLeavesNoMount) {
  useDrives({"gpt-apfs.img", "gpt-two.img"});
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  for (int round = 0; round < 40; ++round) {
    std::shared_ptr<CVolume> held = volume(twoDisk(), twoVolume(2));
    ASSERT_TRUE(held) << round;
    std::optional<DriveHandle> handle = manager.findDriveHandle(1);
    ASSERT_TRUE(handle);
    auto mounting = std::async(std::launch::async, [&] { return held->mount(u"E:\\", false); });
    std::this_thread::sleep_for(std::chrono::microseconds(25 * round));
    manager.detachDevice(*handle, false);
    mounting.get();
    const bool left = held->isMounted();
    if (left) held->unmount();
    ASSERT_FALSE(left) << "round " << round;
    EXPECT_FALSE(platform::isMountPoint(letterDir(u'E'))) << round;
    manager.attachDevice(1u);
  }
  manager.clearTree();
}

// What a mount thread reads through (its partition device) holds the drive
// below it: a mount still running when the tree is cleared (an unmount-all
// that ran out of time) reads on safely.
TEST_F(DiskManagerTest, MountDeviceOutlivesAClearedTree) {
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  std::shared_ptr<CVolume> volume = this->volume(gptDisk(), gptVolume());
  ASSERT_TRUE(volume);
  api::IDeviceRWBlock* device = nullptr;
  ASSERT_EQ(volume->createBlockDevice(&device, false), 0u);
  EXPECT_TRUE(device->IsReadOnly());
  std::uint8_t block[512] = {};
  const std::uint64_t start = 0;
  EXPECT_NE(device->Write(&start, block, sizeof block, 0), 0u);
  manager.clearTree();
  EXPECT_EQ(manager.managerCount(), 0u);
  const std::uint64_t offset = 32;  // the container's magic "NXSB"
  ASSERT_EQ(device->Read(&offset, block, sizeof block, 0), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 4), "NXSB");
  device->Release();
  // The cleared volume cannot be opened again.
  EXPECT_NE(volume->createBlockDevice(&device, false), 0u);
}

TEST_F(DiskManagerTest, SetUgmChangesOnlyGivenFields) {
  CDiskManager& manager = CDiskManager::instance();
  const UgmRecord before = manager.getUgm();
  EXPECT_EQ(before.uid, 0xFFFE);
  EXPECT_EQ(before.mode, 438);
  manager.setUgm(UgmRecord{-1, 5, -1});
  const UgmRecord after = manager.getUgm();
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, 5);
  EXPECT_EQ(after.mode, before.mode);
  std::uint32_t gid = 0;
  EXPECT_EQ(regReadDword(service(), kUgmSubkey, kValueGid, gid), 0u);
  EXPECT_EQ(gid, 5u);
}

// A physical volume of LVM on a whole disk: nothing to list, nothing breaks.
TEST_F(DiskManagerTest, LvmPhysicalVolumeIsNotListed) {
  drivetest::TempDir dir;
  const std::string file = dir.image("pv.img", 16 << 20);
  {
    drivetest::LoopDevice loop(file);
    if (loop.path().empty() || drivetest::runCommand("command -v pvcreate").empty())
      GTEST_SKIP() << "no loop device or LVM tools";
    drivetest::runCommand("pvcreate -qq -ff -y " + loop.path() + " >/dev/null 2>&1");
  }
  if (drivetest::runCommand("dd if='" + file + "' bs=8 count=1 skip=64 status=none") != "LABELONE")
    GTEST_SKIP() << "pvcreate did not write its label";
  ::setenv("TESSORY_DRIVES", (file + ":" + image("gpt-apfs.img")).c_str(), 1);
  platform::DriveTable::instance().reset();
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  EXPECT_EQ(groupGuids(), std::vector<GUID>{gptDisk()});
}

// A disk whose drive cannot be watched stays registered, and its caller's
// pointer stays good.
TEST_F(DiskManagerTest, RegisterDiskKeepsADiskItCannotWatch) {
  CDiskManager& manager = CDiskManager::instance();
  const GUID guid = parseGuid("44444444-0000-0000-0000-000000000001");
  EXPECT_TRUE(manager.registerDisk(std::make_unique<CGptDisk>(1 << 20, 200, guid, nullptr)));
  ASSERT_NE(manager.findDisk(guid), nullptr);
  EXPECT_EQ(manager.findDisk(guid)->driveNumber(), 200);
  EXPECT_FALSE(manager.findDriveHandle(200));
  // The same GUID again, or a negative drive number: not taken.
  EXPECT_FALSE(manager.registerDisk(std::make_unique<CGptDisk>(1 << 20, 201, guid, nullptr)));
  EXPECT_FALSE(manager.registerDisk(std::make_unique<CGptDisk>(1 << 20, -1, parseGuid("55555555-0000-0000-0000-000000000001"), nullptr)));
  EXPECT_EQ(manager.findDiskByNumber(200), manager.findDisk(guid));
  manager.eraseDisk(guid);
  EXPECT_EQ(manager.findDisk(guid), nullptr);
}

TEST_F(DiskManagerTest, GroupListsVolumesByPartitionNumberAndKeepsAnExistingKey) {
  const GUID guid = parseGuid("66666666-0000-0000-0000-000000000001");
  ASSERT_EQ(regCreateKey(service(), guidToString(guid)), 0u);
  ASSERT_EQ(regWriteString(service(), guidToString(guid), kValueGroupLabel, u"old"), 0u);
  CDiskGroup group(guid, u"Disk\n", nullptr, GROUP_TYPE_MBR);
  std::u16string label;
  EXPECT_EQ(regReadString(service(), guidToString(guid), kValueGroupLabel, label), 0u);
  EXPECT_EQ(label, u"old");
  // Volumes without an item: no file system, still ordered.
  for (std::uint32_t number : {5u, 1u, 2u}) {
    PartitionRecord partition;
    partition.number = number;
    EXPECT_TRUE(group.addVolume(std::make_shared<CMbrVolume>(&group, partition, nullptr)));
  }
  PartitionRecord again;
  again.number = 5;
  EXPECT_FALSE(group.addVolume(std::make_shared<CMbrVolume>(&group, again, nullptr)));
  std::vector<std::uint32_t> numbers;
  for (const auto& volume : group.getVolumes()) {
    numbers.push_back(volume->partitionNumber());
    EXPECT_EQ(volume->fsType(), 0u);
    EXPECT_EQ(volume->mount(u"D:\\", false), MOUNTER_INVALID_PARAMETERS);
    EXPECT_EQ(volume->probeIfNotMounted(), MOUNTER_UNKNOWN_ERROR);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_FALSE(group.hasKnownFileSystem());
  group.destroy();
  EXPECT_TRUE(group.getVolumes().empty());
}

// A dynamic-disk group of two disks whose volumes hold no file system: it is
// thinned out with the basic disks below it; only the APFS disk is listed.
TEST_F(DiskManagerTest, DynamicDiskGroupIsNotListed) {
  drivetest::TempDir dir;
  const std::vector<std::vector<std::uint8_t>> disks = ldmgen::BuildDisks(ldmgen::SimpleSpannedMirrorSet(512));
  std::string list;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const std::string file = dir.path() + "/ldm" + std::to_string(i) + ".img";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(disks[i].data()), static_cast<std::streamsize>(disks[i].size()));
    list += file + ":";
  }
  ::setenv("TESSORY_DRIVES", (list + image("gpt-apfs.img")).c_str(), 1);
  platform::DriveTable::instance().reset();
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();
  EXPECT_EQ(groupGuids(), std::vector<GUID>{gptDisk()});
  EXPECT_FALSE(RegKeyExists(service(), guidToString(parseGuid(ldmgen::GroupGuidText(ldmgen::SimpleSpannedMirrorSet(512))))));
  manager.clearTree();
  manager.createTree();
  EXPECT_EQ(groupGuids(), std::vector<GUID>{gptDisk()});
}

// An LVM2 volume group over two drives (made by lvm2 for the service's tests),
// its container in a volume that continues from one drive onto the other.
// Removing one drive takes the group and its mount away and leaves the other
// drive pending; the drive's arrival brings the group back, mounted again by
// the settings its volume stored.
TEST_F(DiskManagerTest, LogicalVolumeGroupFollowsItsDrives) {
  // The service's volume-group test makes the same folder: asked with other
  // images, the script would make it again under the other test's feet.
  const std::string disks = TESSORY_BINARY_DIR "/volume-group-disks";
  const int rc = std::system(("bash '" TESSORY_SOURCE_DIR "/src/service/tests/make-volume-group-disks' '" + disks +
                              "' '" TESSORY_APFS_FIXTURES_DIR "/basic.img' '" TESSORY_BINARY_DIR
                              "/tests/make-ldm-disk' '" TESSORY_APFS_FIXTURES_DIR
                              "/two-volumes.img' '" TESSORY_APFS_FIXTURES_DIR "/gen-mac.img'")
                                 .c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "needs root, loop devices and lvm2";
  ASSERT_EQ(rc, 0) << "see " << disks << "/lvm.log";
  const std::string a = disks + "/span-a.img", b = disks + "/span-b.img";
  // The images are mostly holes: their digest covers the data runs and where they lie.
  auto imageDigest = [](const std::string& path) {
    return drivetest::runCommand("python3 '" TESSORY_SOURCE_DIR "/src/service/tests/image-digest' '" + path + "'");
  };
  const std::string digestA = imageDigest(a), digestB = imageDigest(b);
  constexpr const char* kHello = "a84be6290056e0e8b367719cfe37810e8842a447fcc0dbea61efeb08fa6999d0";
  constexpr const char* kFragmented = "4b8f852cc958f791261f946c26dc55feacee95b86f1ebf2bf13afb894a4ed890";
  ::setenv("TESSORY_DRIVES", (a + ":" + b).c_str(), 1);
  platform::DriveTable::instance().reset();
  CDiskManager& manager = CDiskManager::instance();
  manager.createTree();

  ASSERT_EQ(manager.getGroups().size(), 1u);
  const std::shared_ptr<CGroup> group = manager.getGroups().front();
  EXPECT_EQ(group->type(), GROUP_TYPE_LVM);
  const std::vector<std::shared_ptr<CVolume>> found = apfsVolumes(group);
  ASSERT_EQ(found.size(), 1u);
  const std::shared_ptr<CVolume> held = found.front();
  EXPECT_EQ(held->partitionNumber(), 2u);  // after the pad volume
  EXPECT_EQ(held->totalSize(), 1ull << 30);
  EXPECT_EQ(held->getDisks().size(), 2u);
  // Both drives are watched, though the partition tables' groups on them
  // were thinned out.
  EXPECT_TRUE(manager.findDriveHandle(0));
  EXPECT_TRUE(manager.findDriveHandle(1));
  ASSERT_EQ(held->mount(u"F:\\", true), MOUNTER_OK);
  EXPECT_EQ(fileDigest(letterDir(u'F') + "/frag8m.bin"), kFragmented);
  EXPECT_EQ(volumeValue(group->guid(), held->guid(), kValueMountPoint), u"F:\\");

  std::shared_ptr<CVolume> current = held;
  for (std::uint32_t gone : {1u, 0u}) {
    SCOPED_TRACE(gone);
    std::optional<DriveHandle> handle = manager.findDriveHandle(gone);
    ASSERT_TRUE(handle);
    manager.detachDevice(*handle, true);
    EXPECT_TRUE(manager.getGroups().empty());
    EXPECT_FALSE(current->isMounted());
    EXPECT_FALSE(platform::isMountPoint(letterDir(u'F')));
    EXPECT_EQ(manager.pendingDrives(), std::vector<std::uint32_t>{1 - gone});

    setGlobal(kValueAutoMount, 1);
    manager.attachDevice(gone);
    setGlobal(kValueAutoMount, 0);
    ASSERT_EQ(manager.getGroups().size(), 1u);
    std::shared_ptr<CVolume> back = volume(group->guid(), held->guid());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isMounted());
    EXPECT_EQ(back->mountPoint(), u"F:\\");
    EXPECT_EQ(fileDigest(letterDir(u'F') + "/hello.txt"), kHello);
    current = back;
  }

  // A device opened on the volume still reads across both drives once the
  // tree (and with it the partition manager's map of the volume) is cleared.
  api::IDeviceRWBlock* device = nullptr;
  ASSERT_EQ(current->createBlockDevice(&device, false), 0u);
  EXPECT_EQ(manager.unmount(CDiskManager::kInfinite), MOUNTER_OK);
  manager.clearTree();
  const std::uint64_t across = (16u << 20) - 2048;  // where the first drive's extents end
  std::vector<char> got(4096), want(4096);
  EXPECT_EQ(device->Read(&across, got.data(), 4096, 0), 0u);
  device->Release();
  std::ifstream container(TESSORY_APFS_FIXTURES_DIR "/basic.img", std::ios::binary);
  container.seekg(static_cast<std::streamoff>(across));
  container.read(want.data(), 4096);
  EXPECT_EQ(got, want);
  EXPECT_EQ(imageDigest(a), digestA);
  EXPECT_EQ(imageDigest(b), digestB);
}
